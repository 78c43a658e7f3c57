// The method table of DB: one row per method, in the order Python lists them.
#include "methods.h"

namespace varnoke::py {

namespace {

namespace m = db_methods;
// For rows that are static methods: the openers run without a DB handle, so there is nothing to
// borrow. An Interruptible built in such a call stores a null handle, and its signal poll then
// skips the borrow swap. A body on such a row must not count on call.handle().
constexpr Borrow kStatic = Borrow::None;
// For bodies that read the database, as get does through a const Database reference. The borrow
// lasts for the whole call, waits included. If a signal handler runs during an interruptible get,
// the poll raises the count to kExclusiveBorrow and restores it afterwards, so the handler cannot
// use the same handle even though this row is shared.
constexpr Borrow kShared = Borrow::Shared;
// For bodies that change the database or the handle, such as put, begin_bulk and close. When a
// body starts to modify state, its row must move here as well, since the borrow comes from the row
// and not from the body. A shared row would let the change overlap with other shared calls on the
// same handle.
constexpr Borrow kExclusive = Borrow::Exclusive;

// Text after the signature line, which comes from the row's params string, so names and defaults
// under Args have to be kept in step with that string by hand. The budget is in bytes: the first
// example passes 256 * 1024 * 1024 = 268435456, the second 10 * 1024 ** 3 = 10737418240. Both pass
// four strings by position and the budget by keyword, matching the parameter order.
constexpr const char* kOpenS3Doc =
    "Open a read-only database backed by S3.\n"
    "\n"
    "Payloads are fetched on demand via S3 ``GET_RANGE`` and cached in an\n"
    "LRU cache bounded by ``cache_budget_bytes``.\n"
    "\n"
    "If ``cache_dir`` is provided, evicted blocks are spilled to disk\n"
    "(bounded by ``cache_budget_bytes``). Otherwise blocks are cached in\n"
    "RAM only.\n"
    "\n"
    "Args:\n"
    "    url: S3 URL, e.g. ``\"s3://bucket/prefix\"``.\n"
    "    access_key_id: AWS access key.\n"
    "    secret_access_key: AWS secret key.\n"
    "    region: AWS region, e.g. ``\"ap-southeast-1\"``.\n"
    "    cache_budget_bytes: Cache size in bytes (RAM or disk depending on ``cache_dir``).\n"
    "    cache_dir (str, optional): Directory for disk-backed block cache.\n"
    "    endpoint (str, optional): Custom S3 endpoint (for MinIO, R2, etc.).\n"
    "    allow_http (bool): Allow plain HTTP connections. Default ``False``.\n"
    "\n"
    "Example::\n"
    "\n"
    "    # RAM cache (256 MB)\n"
    "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIA...\", \"secret...\", \"ap-southeast-1\",\n"
    "                    cache_budget_bytes=256 * 1024 * 1024)\n"
    "\n"
    "    # Disk cache (10 GB)\n"
    "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIA...\", \"secret...\", \"ap-southeast-1\",\n"
    "                    cache_budget_bytes=10 * 1024 ** 3, cache_dir=\"/tmp/varnoke-cache\")";

// The dashes and ellipsis are spelled as UTF-8 bytes. A hex escape swallows every hex digit that
// follows, so the space after \xa6 matters: without it the b of "bindings" would join the escape.
// The long Python examples rely on joining adjacent literals, and the space before each inner
// closing quote keeps words apart, as in "(b:people) " followed by "GROUP BY". Placeholders count
// from 1 while the list counts from 0: in the last example $1 takes 30 and $2 takes "Oslo".
constexpr const char* kQueryDoc =
    "Execute a SQL query. Returns a list of :class:`Hit`.\n"
    "\n"
    "Each ``hit.payload`` is a raw JSON string \xe2\x80\x94 use ``json.loads(hit.payload)``.\n"
    "\n"
    "Supported forms::\n"
    "\n"
    "    # Standard SELECT\n"
    "    db.query(\"SELECT * FROM people WHERE age > 30\")\n"
    "\n"
    "    # Graph aggregate\n"
    "    db.query(\"SELECT a._key, COUNT(*) AS fans FROM MATCH (a:people)<-[:follows]-(b:people) \"\n"
    "             \"GROUP BY a._key ORDER BY fans DESC LIMIT 10\")\n"
    "\n"
    "    # Multi-stage graph query with WITH chaining\n"
    "    db.query(\"SELECT c.name, COUNT(n) AS residents FROM MATCH (p:people)-[:lives_in]->(c:cities) \"\n"
    "             \"WHERE p._key = 'alice' WITH c MATCH (c)<-[:lives_in]-(n:people) \"\n"
    "             \"GROUP BY c.name ORDER BY residents DESC LIMIT 5\")\n"
    "\n"
    "    # SELECT ... FROM MATCH (also via query())\n"
    "    db.query(\"SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b:people)\")\n"
    "\n"
    "    # PATH_* aggregates \xe2\x80\x94 operate on path intrinsic arrays\n"
    "    db.query(\"SELECT a.name, c.name, PATH_PRODUCT(r2.weights) AS score \"\n"
    "             \"FROM MATCH (a:cities)-[r1:road]->(b:cities)-[r2:road]->(c:cities)\")\n"
    "\n"
    "    # CASE WHEN\n"
    "    db.query(\"SELECT f.name, CASE WHEN f.age >= 18 THEN 'adult' ELSE 'minor' END AS age_group \"\n"
    "             \"FROM MATCH (p:people)-[:knows]->(f:people)\")\n"
    "\n"
    "    # MATCH SHORTEST \xe2\x80\x94 returns a row with path fields\n"
    "    db.query(\"SELECT length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b) \"\n"
    "             \"WHERE a._key = 'people/alice' AND b._key = 'people/dave'\")\n"
    "\n"
    "    # Multi-FROM cross-join\n"
    "    db.query(\"SELECT p.name, b.name FROM places AS p, MATCH ('people/alice')-[:knows]->(b)\")\n"
    "\n"
    "Optionally pass ``params`` for ``$1``, ``$2``, \xe2\x80\xa6 bindings.\n"
    "\n"
    "Example::\n"
    "\n"
    "    db.query(\"SELECT * FROM people WHERE age > $1 AND city = $2\", [30, \"Oslo\"])";

// The prepare row has no params entry, so values first appear in query_prepared, and one statement
// can serve several lists: the example binds $1 to 18, then to 65. A single value still goes in a
// list. The space after the first dash escape also has to stay, because the a that follows is a
// hex digit.
constexpr const char* kPrepareDoc =
    "Compile a query once for repeated execution \xe2\x80\x94 a **prepared statement**.\n"
    "Parse the SQL now; run it many times with different ``$1``, ``$2``, \xe2\x80\xa6 values.\n"
    "\n"
    "Example::\n"
    "\n"
    "    stmt = db.prepare(\"SELECT * FROM people WHERE age > $1\")\n"
    "    adults = db.query_prepared(stmt, [18])\n"
    "    seniors = db.query_prepared(stmt, [65])";

// The default analyze=False is repeated in the row's params string, and the two must agree. The
// row takes a shared borrow for both settings, although analyze=True runs the statement. That fits
// the SELECT and MATCH forms named here; statements that change data belong to execute, whose row
// is exclusive.
constexpr const char* kExplainDoc =
    "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n"
    "\n"
    "Each hit's ``payload`` is a JSON string describing one plan step. Use\n"
    "``analyze=True`` to actually execute the query and include per-step row\n"
    "counts and timings (``EXPLAIN ANALYZE`` semantics).\n"
    "\n"
    "Example::\n"
    "\n"
    "    for step in db.explain(\"SELECT * FROM people WHERE age > 30\"):\n"
    "        print(step.payload)";

// Values bind by position, not by column name: in the example $1 puts "alice" in _key, $2 puts
// "Alice" in name and $3 puts 30 in age. Swapping two list items would therefore swap the columns
// they reach. This text goes with an exclusive row, unlike the one for query.
constexpr const char* kExecuteDoc =
    "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n"
    "\n"
    "Returns the number of rows affected. Optionally pass ``params`` for ``$1``, ``$2``, \xe2\x80\xa6 bindings.\n"
    "\n"
    "Example::\n"
    "\n"
    "    db.execute(\"INSERT INTO people (_key, name, age) VALUES ($1, $2, $3)\", [\"alice\", \"Alice\", 30])";

// The bracketed notes give the JSON fields by form, and they differ: with FROM alone the
// documented fields have no "to", while plain SHOW EDGES and FROM ... TO list it. The row takes
// sql alone, so there is no params list for $1 values here, and names go into the statement text.
constexpr const char* kShowDoc =
    "Execute a ``SHOW`` introspection statement.\n"
    "\n"
    "Supported forms::\n"
    "\n"
    "    db.show(\"SHOW TABLES\")                      # [{name, count}, ...]\n"
    "    db.show(\"SHOW EDGES\")                       # [{from, type, to, count}, ...]\n"
    "    db.show(\"SHOW EDGES FROM collection\")       # [{from, type, count}, ...]\n"
    "    db.show(\"SHOW EDGES FROM col1 TO col2\")     # [{from, type, to, count}, ...]\n"
    "    db.show(\"SHOW collection\")                  # [{field, type, source, ...}, ...]\n"
    "\n"
    "Each hit's ``payload`` is a JSON string \xe2\x80\x94 use ``json.loads(hit.payload)``.";

}  // namespace

// Position in params is the index the body uses: for "key, json", put reads call.str(0) and
// call.str(1), and in open_s3 index 4 is cache_budget_bytes. Reordering a list without its body
// would hand over the wrong arguments. The array size is fixed at kDbMethodCount: an extra row
// fails to compile, but a missing one leaves a trailing row with a null name, so change the count
// together with the rows. The edge rows name a parameter "from", a Python keyword, so callers
// cannot write from=... and normally pass it by position.
const std::array<MethodRow, kDbMethodCount> kDbMethods = {{
    {"open_s3",
     "url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, endpoint=None, "
     "allow_http=False",
     kStatic, m::open_s3, kOpenS3Doc},
    {"open_paged", "path", kStatic, m::open_paged,
     "Open an existing database in paged mode: identity and topology are\n"
     "served from memory-mapped files, so open time and resident memory stay\n"
     "small regardless of database size. Read-heavy workloads only."},
    {"open_read_only", "path", kStatic, m::open_read_only,
     "Open an existing database read-only (no lock contention with a writer)."},

    {"put", "key, json", kExclusive, m::put, "Store a node. ``json`` must contain ``_collection`` and ``_key``."},
    {"get", "key", kShared, m::get, "Retrieve a node's raw JSON string, or ``None``."},
    {"remove", "key", kExclusive, m::remove, "Delete a node (and its edges)."},
    {"contains", "key", kShared, m::contains, "Return ``True`` if the node exists."},
    {"put_many", "pairs", kExclusive, m::put_many,
     "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
     "One disk sync for the whole batch \xe2\x80\x94 the fast path for bulk loads."},
    {"begin_bulk", "", kExclusive, m::begin_bulk,
     "Begin a bulk-load scope: defers the per-write disk sync until\n"
     ":meth:`end_bulk`. Wrap large streams of ``put`` / ``put_vector`` /\n"
     "``link`` calls in a bulk scope to avoid one sync per write."},
    {"end_bulk", "", kExclusive, m::end_bulk,
     "End a bulk-load scope: one disk sync for everything since\n"
     ":meth:`begin_bulk`."},
    {"put_vector", "key, field, data", kExclusive, m::put_vector, "Store a vector under a named field of a node."},
    {"get_vector", "key, field", kShared, m::get_vector, "Retrieve the stored vector for a node's field, or ``None``."},

    {"link", "from, to, edge_type", kExclusive, m::link, "Create a directed edge: ``from -[edge_type]-> to``."},
    {"link_meta", "from, to, edge_type, meta_json", kExclusive, m::link_meta,
     "Create a directed edge with JSON metadata. Primitive attributes route to\n"
     "the fast lane; the rest ride the JSON bag."},
    {"unlink", "from, to, edge_type", kExclusive, m::unlink, "Remove a directed edge."},
    {"link_many", "edges", kExclusive, m::link_many,
     "Create many edges in one batch: a list of ``(from, to, edge_type)``.\n"
     "One disk sync for the whole batch."},
    {"unlink_where", "from, to, edge_type, props_json", kExclusive, m::unlink_where,
     "Remove edges matching attribute values (``props_json`` is a JSON object\n"
     "of attribute equality conditions). Returns how many were removed."},
    {"update_edge", "from, to, edge_type, props_json, sets_json", kExclusive, m::update_edge,
     "Update attributes on matching edges: ``props_json`` selects (equality\n"
     "conditions), ``sets_json`` assigns. Returns how many were updated."},
    {"edges_from", "key", kShared, m::edges_from,
     "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,\n"
     "``to_slug``, ``edge_type``, and ``meta_json`` (attributes as JSON, or ``None``)."},
    {"edges_to", "key", kShared, m::edges_to, "All edges arriving at a node."},
    {"edges_between", "from_collection, to_collection", kShared, m::edges_between,
     "All edges from one collection to another."},

    {"query", "sql, params=None", kShared, m::query, kQueryDoc},
    {"prepare", "sql", kShared, m::prepare, kPrepareDoc},
    {"query_prepared", "stmt, params=None", kShared, m::query_prepared,
     "Run a prepared statement (from :meth:`prepare`), binding ``$1``, ``$2``, \xe2\x80\xa6."},
    {"explain", "sql, analyze=False", kShared, m::explain, kExplainDoc},
    {"execute", "sql, params=None", kExclusive, m::execute, kExecuteDoc},
    {"show", "sql", kShared, m::show, kShowDoc},

    {"collection_names", "", kShared, m::collection_names, "List all collection names in the database."},
    {"edge_schema", "", kShared, m::edge_schema,
     "Return distinct ``(from_collection, edge_type, to_collection)`` triples."},
    {"edge_types_from_collection", "collection", kShared, m::edge_types_from_collection,
     "Return distinct edge type names leaving a collection."},
    {"schema_ddl", "collection", kShared, m::schema_ddl, "DDL string for a collection schema, or ``None``."},
    {"node_count", "", kShared, m::node_count, "Total number of nodes."},
    {"edge_count", "", kShared, m::edge_count, "Total number of edges."},
    {"all_slugs", "", kShared, m::all_slugs, "Every node key in the database."},
    {"bm25_search", "field, query, top_k", kShared, m::bm25_search,
     "Ranked text search over a BM25-indexed field. Returns\n"
     "``(key, score)`` pairs, best first."},
    {"compact", "", kExclusive, m::compact, "Flush WAL snapshot and truncate the log."},
    {"trim_memory", "", kExclusive, m::trim_memory,
     "Shrink resident memory to the live working set (also runs inside\n"
     ":meth:`compact`). Never drops indexes."},
    {"memory_report", "", kShared, m::memory_report, "Per-structure resident-memory estimate: ``{name: bytes}``."},
    {"set_hnsw_ef_search", "ef=None", kExclusive, m::set_hnsw_ef_search,
     "Override HNSW search breadth (``ef_search``). Higher = better recall,\n"
     "slower queries. ``None`` restores the per-query default."},

    {"close", "", kExclusive, m::close, ""},
    {"__enter__", "", kShared, m::enter, ""},
    {"__exit__", "_et, _ev, _tb", kExclusive, m::exit, ""},
}};

}  // namespace varnoke::py
