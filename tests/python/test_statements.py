"""UPDATE, multi-row INSERT, DROP TABLE, ALTER TABLE, the edge statements and SHOW, end to end:
what each statement leaves behind, in memory, after a reopen (log replay) and after compaction."""

import json

import pytest
from open_modes import DIRECTORY_MODES, open_copy

from varnoke import DB


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def user_fields(d):
    return {k: v for k, v in d.items() if not k.startswith("_")}


def rows(hits):
    return [json.loads(h.payload) for h in hits]


def fill(db, n=20, table="people"):
    values = ", ".join(f"('p{i}', {i % 5}, 'c{i % 3}')" for i in range(n))
    return db.execute(f"INSERT INTO {table} (_key, age, city) VALUES {values}")


def reopened(path, compact=False):
    if compact:
        with DB(path) as db:
            db.compact()
    return DB(path)


# ---- UPDATE -----------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["physical", "logical"])
@pytest.mark.parametrize("compact", [False, True])
def test_update_with_and_without_index_alike_and_replayed(tmp_path, mode, compact):
    results = []
    for indexed in (False, True):
        path = str(tmp_path / f"{indexed}")
        with DB(path) as db:
            if indexed:
                db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER, city TEXT)")
                db.execute("CREATE INDEX ON people USING btree (age)")
            db.execute(f"SET WAL_MODE = {mode}")
            fill(db)
            assert db.execute("UPDATE people SET city = 'moved', age = 9 WHERE age = 3") == 4
            assert db.execute("UPDATE people SET extra = 'x', age = 4 WHERE _key = 'p0'") == 1
            assert db.execute("UPDATE people SET age = 1 WHERE age = 77") == 0
            live = sorted(h.slug for h in db.query("SELECT * FROM people WHERE age = 9"))
        with reopened(path, compact) as db:
            assert sorted(h.slug for h in db.query("SELECT * FROM people WHERE age = 9")) == live
            state = {f"people/p{i}": user_fields(doc(db, f"people/p{i}")) for i in range(20)}
            assert state["people/p0"]["extra"] == "x"
            results.append((live, state))
    assert results[0] == results[1]
    assert results[0][0] == ["people/p13", "people/p18", "people/p3", "people/p8"]


def test_update_splices_top_level_members_only(tmp_path):
    db = DB()
    db.put("t/a", '{"_collection": "t", "inner": {"name": "deep"}, "name": "top", "z": {"name": 1}}')
    db.put("t/b", '{"_collection":"t","list":[{"name":"x"}]}')
    db.put("t/c", '{"_collection":"t","n\\u0061me":"escaped key"}')
    assert db.execute("UPDATE t SET name = 'new'") == 3
    a, b, c = doc(db, "t/a"), doc(db, "t/b"), doc(db, "t/c")
    assert a["name"] == "new" and a["inner"] == {"name": "deep"} and a["z"] == {"name": 1}
    assert b["name"] == "new" and b["list"] == [{"name": "x"}]
    assert c["name"] == "new"
    # _updated_unix is the statement's time, also when assigned
    assert db.execute("UPDATE t SET _updated_unix = 5") == 3
    assert doc(db, "t/a")["_updated_unix"] != 5


@pytest.mark.parametrize("field", ["_key", "_id", "_collection"])
def test_update_refuses_identity_members(field):
    db = DB()
    fill(db, 3)
    with pytest.raises(OSError, match=f"UPDATE cannot set {field}"):
        db.execute(f"UPDATE people SET {field} = 'other'")
    assert doc(db, "people/p1")["_key"] == "p1"


def test_update_type_check_changes_nothing():
    db = DB()
    db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER)")
    fill(db, 3)
    with pytest.raises(OSError, match="""field 'age': expected Integer, got "x\""""):
        db.execute("UPDATE people SET age = 'x'")
    assert [doc(db, f"people/p{i}")["age"] for i in range(3)] == [0, 1, 2]


@pytest.mark.parametrize("text", ['{"_collection" : "t", "n" : 1}', '{"_coll\\u0065ction":"t","n":1}'])
def test_update_type_check_reads_the_collection_however_it_is_written(text):
    db = DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.put("t/a", text)
    with pytest.raises(OSError, match="""field 'n': expected Integer, got "x\""""):
        db.execute("UPDATE t SET n = 'x'")
    assert doc(db, "t/a")["n"] == 1


def test_update_of_vectors_and_generated_columns_takes_the_row_route():
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT, b TEXT, ab TEXT GENERATED ALWAYS AS (a || b) STORED)")
    db.execute("INSERT INTO t (_key, a, b) VALUES ('x', 'p', 'q'), ('y', 'r', 's')")
    assert db.execute("UPDATE t SET a = 'z', emb = [0.5, 1, 2]") == 2
    x = doc(db, "t/x")
    assert x["ab"] == "zq" and "emb" not in x
    assert db.get_vector("t/x", "emb") == pytest.approx([0.5, 1.0, 2.0])


# A value given for a column, as a literal and as a parameter, with what INSERT and UPDATE both store
# in an undeclared column: a member, or VECTOR (a vector of the field, no member). A GEO column keeps
# a list of numbers as the member (through 32-bit floats) and refuses a string; a JSON column takes all.
VECTOR = object()
GEOJSON = '{"type": "Point", "coordinates": [10.5, 50.25]}'
VALUES = [
    ("object", """'{"city": "Lima", "n": [1]}'""", '{"city": "Lima", "n": [1]}', {"city": "Lima", "n": [1]}),
    ("object with space", """' {"city": "Lima"} '""", ' {"city": "Lima"} ', {"city": "Lima"}),
    ("array", """'[1, "a", null]'""", '[1, "a", null]', [1, "a", None]),
    ("list of numbers as text", "'[1, 2.5]'", "[1, 2.5]", [1, 2.5]),
    ("GeoJSON", f"'{GEOJSON}'", GEOJSON, json.loads(GEOJSON)),
    ("vector", "[0.5, 1, 2]", [0.5, 1, 2], VECTOR),
    ("coordinates", "[10.1, 50.2, 0.3]", [10.1, 50.2, 0.3], VECTOR),  # as long as the vector above
    ("bracketed text that does not parse", "'[oops]'", "[oops]", "[oops]"),
    ("object text with more after it", """'{"a": 1} x'""", '{"a": 1} x', '{"a": 1} x'),
    ("plain text", "'Lima'", "Lima", "Lima"),
    ("empty list", "[]", [], []),
]
VALUE_COLUMNS = [("free", "v"), ("free", "geometry"), ("decl", "v"), ("decl", "geometry")]


def write_values(db):
    """Each value into each column by INSERT (key i-...) and by UPDATE of a row INSERT made first
    (key u-...); returns the keys each statement refused, which must be the same."""
    db.execute("CREATE TABLE decl (_key TEXT PRIMARY KEY, v JSON, geometry GEO)")
    refused = {"insert": [], "update": []}
    for table, column in VALUE_COLUMNS:
        for name, literal, param, _ in VALUES:
            for how, text, params in (("literal", literal, None), ("param", "$1", [param])):
                key = f"{column}-{name}-{how}"
                try:
                    db.execute(f"INSERT INTO {table} (_key, {column}) VALUES ('i-{key}', {text})", params)
                except OSError:
                    refused["insert"].append((table, key))
                db.execute(f"INSERT INTO {table} (_key) VALUES ('u-{key}')")
                try:
                    db.execute(f"UPDATE {table} SET {column} = {text} WHERE _key = 'u-{key}'", params)
                except OSError:
                    refused["update"].append((table, key))
    return refused


def stored_values(db):
    """(table, column, value, form) -> what the INSERT row holds and what the UPDATE row holds."""
    out = {}
    for table, column in VALUE_COLUMNS:
        for name, _, _, _ in VALUES:
            for how in ("literal", "param"):
                key = f"{column}-{name}-{how}"
                pair = []
                for row in (f"{table}/i-{key}", f"{table}/u-{key}"):
                    d = doc(db, row) or {}
                    pair.append((d.get(column, "absent"), db.get_vector(row, column)))
                out[(table, key)] = pair
    return out


@pytest.mark.parametrize("mode", ["memory", "physical", "logical"])
def test_insert_and_update_store_one_value_as_the_same_member(tmp_path, mode):
    path = str(tmp_path / "db")
    db = DB() if mode == "memory" else DB(path)
    if mode != "memory":
        db.execute(f"SET WAL_MODE = {mode}")
    refused = write_values(db)
    assert refused["insert"] == refused["update"]
    assert refused["insert"] == [("decl", f"geometry-{name}-{how}") for name, _, _, want in VALUES
                                 if isinstance(want, str) for how in ("literal", "param")]
    stored = stored_values(db)
    for (table, key), (inserted, updated) in stored.items():
        assert inserted == updated, (table, key)
    for name, _, _, want in VALUES:
        member, vector = stored[("free", f"v-{name}-param")][0]
        assert (vector is not None, member) == ((True, "absent") if want is VECTOR else (False, want)), name
    assert stored[("decl", "geometry-vector-literal")][0] == ([0.5, 1.0, 2.0], None)
    assert stored[("decl", "geometry-coordinates-param")][0] == ([10.100000381469727, 50.20000076293945, 0.30000001192092896], None)
    if mode != "memory":
        db.close()
        db = DB(path)
        assert stored_values(db) == stored
    db.close()


@pytest.mark.parametrize("grid", [False, True])
def test_filters_find_what_update_wrote_as_what_insert_wrote(grid):
    db = DB()
    write_values(db)
    objects = sorted(f"{p}-v-{name}-{how}" for name, _, _, want in VALUES if isinstance(want, dict)
                     and want.get("city") == "Lima" for how in ("literal", "param") for p in ("i", "u"))
    for table in ("free", "decl"):
        assert sorted(h.slug.split("/")[1] for h in db.query(f"SELECT _key FROM {table} WHERE v->>'city' = 'Lima'")) \
            == objects
        assert sorted(json.loads(h.payload)["c"] for h in db.query(
            f"SELECT v->>'city' AS c FROM {table} WHERE _key IN ($1, $2)", ["i-v-object-literal", "u-v-object-param"])) \
            == ["Lima", "Lima"]
        if grid:
            db.execute(f"CREATE INDEX ON {table} USING spatial (geometry)")
        near = db.query(f"SELECT _key FROM {table} WHERE ST_DWITHIN(geometry, POINT(10.5 50.25), 1000)")
        # A node's geometry is the GeoJSON it holds, under either member.
        assert sorted(h.slug.split("/")[1] for h in near) == sorted(
            f"{p}-{column}-GeoJSON-{how}" for p in ("i", "u") for column in ("v", "geometry")
            for how in ("literal", "param"))


def test_logical_update_refuses_what_the_log_cannot_read_back(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db, 3)
        db.execute("SET WAL_MODE = logical")
        huge = "1" + "0" * 320
        with pytest.raises(OSError, match="cannot be logged"):
            db.execute(f"UPDATE people SET x = 1 WHERE age BETWEEN 0 AND {huge}")
        with pytest.raises(OSError, match="cannot be logged"):
            db.execute("UPDATE people SET x = 1 WHERE " + "NOT " * 130 + "age = 1")
        assert db.execute("UPDATE people SET x = 2 WHERE age BETWEEN 0 AND 1") == 2
    with DB(path) as db:
        assert [doc(db, f"people/p{i}").get("x") for i in range(3)] == [2, 2, None]


# ---- Multi-row INSERT ---------------------------------------------------------------------------


def test_insert_many_dedupes_and_stores_nothing_on_a_failing_row(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        assert db.execute("INSERT INTO t (_key, v) VALUES ('a', 1), ('b', 2), ('a', 3)") == 3
        assert doc(db, "t/a")["v"] == 3
        assert sorted(h.slug for h in db.query("SELECT * FROM t")) == ["t/a", "t/b"]
        assert rows(db.query("SELECT COUNT(*) FROM t")) == [{"count": 2}]
        db.execute("CREATE TABLE typed (_key TEXT PRIMARY KEY, n INTEGER)")
        with pytest.raises(OSError, match="field 'n': expected Integer"):
            db.execute("INSERT INTO typed (_key, n) VALUES ('a', 1), ('b', 'two')")
        assert db.query("SELECT * FROM typed") == []
        with pytest.raises(OSError, match="INSERT requires a `_key` field"):
            db.execute("INSERT INTO u (v) VALUES (1), (2)")
    with DB(path) as db:
        assert sorted(h.slug for h in db.query("SELECT * FROM t")) == ["t/a", "t/b"]
        assert [d["_updated_unix"] for d in rows(db.query("SELECT * FROM t"))][0] == doc(db, "t/b")["_updated_unix"]


def compact_text(db, slug, members):
    """The text a multi-row INSERT stores: compact JSON, every member in key order."""
    stored = json.loads(db.get(slug))
    key = slug.split("/", 1)[1]
    document = {"_collection": slug.split("/")[0], "_id": slug, "_key": key, **members,
                "_created_unix": stored["_created_unix"], "_updated_unix": stored["_updated_unix"]}
    return json.dumps(document, separators=(",", ":"), sort_keys=True)


INSERT_MANY = "INSERT INTO t (_key, z, a) VALUES ('{0}1', 1, 'p'), ('{0}2', 2, 'q')"


def check_insert_many_texts(db, prefixes):
    for prefix in prefixes:
        for i, a in ((1, "p"), (2, "q")):
            slug = f"t/{prefix}{i}"
            assert db.get(slug) == compact_text(db, slug, {"z": float(i), "a": a}), slug  # SQL numbers are floats
        assert doc(db, f"t/{prefix}1")["_updated_unix"] == doc(db, f"t/{prefix}2")["_updated_unix"]
    assert db.get("s/k1") == compact_text(db, "s/k1", {"b": True, "n": 7.0})


def test_insert_many_stores_compact_documents_in_key_order_in_every_open_mode(tmp_path):
    def write(db, prefix):
        db.execute(INSERT_MANY.format(prefix))
        if prefix == "m":
            db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, n INTEGER, b BOOLEAN)")
            db.execute("INSERT INTO s (_key, n, b) VALUES ('k1', 7, true), ('k2', 8, false)")

    memory = DB()
    write(memory, "m")
    check_insert_many_texts(memory, "m")
    # a single row into a table without a schema keeps its text as given, the time members appended
    memory.execute("INSERT INTO t (_key, z, a) VALUES ('one', 1, 'p')")
    single = json.loads(memory.get("t/one"))
    assert list(single)[-2:] == ["_updated_unix", "_created_unix"]
    assert memory.get("t/one") != compact_text(memory, "t/one", {"z": 1.0, "a": "p"})

    path = str(tmp_path / "db")
    with DB(path) as db:
        write(db, "m")
        check_insert_many_texts(db, "m")
        db.compact()
    with DB.open_paged(path) as db:
        created = doc(db, "t/m1")["_created_unix"]
        write(db, "p")  # written over the files
        db.execute("INSERT INTO t (_key, z, a) VALUES ('m1', 1, 'p'), ('m2', 2, 'q')")  # again: keeps creation
        check_insert_many_texts(db, "mp")
        assert doc(db, "t/m1")["_created_unix"] == created
    for opener in (DB.open_read_only, DB):
        with opener(path) as db:
            check_insert_many_texts(db, "mp")


# ---- DROP TABLE ---------------------------------------------------------------------------------


def test_drop_table_removes_nodes_edges_schema_and_replays(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER)")
        db.execute("CREATE INDEX ON people USING btree (age)")
        fill(db, 5)
        db.put("other/o", '{"_collection":"other"}')
        db.link("other/o", "people/p1", "knows")
        assert db.execute("DROP TABLE IF EXISTS ghost") == 0
        with pytest.raises(OSError, match="table 'ghost' does not exist"):
            db.execute("DROP TABLE ghost")
        assert db.execute("DROP TABLE people") == 5
        assert db.query("SELECT * FROM people WHERE age = 1") == []
        assert db.edges_from("other/o") == []
        db.execute("CREATE TABLE empty (_key TEXT PRIMARY KEY)")
        assert db.execute("DROP TABLE empty") == 0
    for compact in (False, True):
        with reopened(path, compact) as db:
            assert db.get("people/p1") is None and db.edges_from("other/o") == []
            assert [r["name"] for r in rows(db.show("SHOW TABLES"))] == ["other"]


# ---- ALTER TABLE --------------------------------------------------------------------------------


@pytest.mark.parametrize("compact", [False, True])
def test_alter_table_rewrites_are_visible_and_replayed(tmp_path, compact):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER, city TEXT)")
        db.execute("CREATE INDEX ON people USING btree (age)")
        fill(db, 6)
        assert db.execute("ALTER TABLE people ADD COLUMN email TEXT") == 0
        assert db.execute("ALTER TABLE people RENAME COLUMN age TO years") == 6
        assert db.execute("ALTER TABLE people DROP COLUMN city") == 6
        assert db.execute("ALTER TABLE people DROP COLUMN IF EXISTS nothing") == 0
        with pytest.raises(OSError, match="column 'nothing' does not exist in 'people'"):
            db.execute("ALTER TABLE people DROP COLUMN nothing")
        with pytest.raises(OSError, match="table 'ghost' does not exist"):
            db.execute("ALTER TABLE ghost ADD x TEXT")
        assert db.execute("ALTER TABLE people RENAME TO folks") == 6

    def check(db):
        d = doc(db, "people/p2")
        assert user_fields(d) == {"years": 2} and d["_collection"] == "folks"
        assert sorted(h.slug for h in db.query("SELECT * FROM folks WHERE years = 2")) == ["people/p2"]
        assert db.query("SELECT * FROM people") == []
        assert [r["field"] for r in rows(db.show("SHOW folks"))] == [
            "_key", "years", "_created_unix", "_updated_unix", "email"]
        assert rows(db.show("SHOW CREATE TABLE people")) == [{"ddl": "-- no CREATE TABLE declared for 'people'"}]

    with reopened(path, compact) as db:
        check(db)


def test_alter_rename_onto_an_undeclared_collection_merges():
    db = DB()
    db.execute("CREATE TABLE a (_key TEXT PRIMARY KEY)")
    db.execute("INSERT INTO a (_key) VALUES ('x'), ('y')")
    db.put("b/z", '{"_collection":"b"}')
    assert db.execute("ALTER TABLE a RENAME TO b") == 2
    assert sorted(h.slug for h in db.query("SELECT * FROM b")) == ["a/x", "a/y", "b/z"]
    assert rows(db.show("SHOW TABLES")) == [{"name": "b", "count": 3, "size_bytes": rows(db.show("SHOW TABLES"))[0]["size_bytes"]}]
    db.execute("CREATE TABLE c (_key TEXT PRIMARY KEY)")
    with pytest.raises(OSError, match="table 'c' already exists"):
        db.execute("ALTER TABLE b RENAME TO c")


# ---- Edge statements ----------------------------------------------------------------------------


def test_edge_statements_visible_through_edges_from(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for k in ("a", "b", "c"):
            db.put(f"n/{k}", '{"_collection":"n"}')
        assert db.execute("INSERT ('n/a')-[:knows {since: 2020}]->('n/b'), ('n/a')-[:knows]->('n/c')") == 2
        assert db.execute("UPDATE ('n/a')-[:knows]->('n/b') SET weight = 2 WHERE since = 2020") == 1
        assert db.execute("UPDATE ('n/a')-[:knows]->('n/b') SET weight = 3 WHERE since = 1999") == 0
        assert db.execute("DELETE ('n/a')-[:knows {since: 1999}]->('n/b')") == 0
        assert db.execute("INSERT ('n/a')-[:knows]->('n/c')") == 1
        assert db.execute("DELETE ('n/a')-[:knows]->('n/c')") == 2
        with pytest.raises(OSError, match="end of statement"):
            db.execute("DELETE ('n/a')-[:knows]->('n/b') WHER since = 1")
    with DB(path) as db:
        edges = db.edges_from("n/a")
        assert [(e.to_slug, e.edge_type, json.loads(e.meta_json)) for e in edges] == [
            ("n/b", "knows", {"since": 2020, "weight": 2})
        ]


# ---- SHOW -----------------------------------------------------------------------------------------


def test_show_forms_rows_and_orders():
    db = DB()
    db.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER)")
    db.execute("CREATE TABLE empty (_key TEXT PRIMARY KEY)")
    db.execute("INSERT INTO users (_key, name, age) VALUES ('u1', 'ann', 30), ('u2', 'bob', 40)")
    db.put("posts/p1", '{"_collection":"posts","title":"t","score":1.5,"tags":["a"],"emb":[1,2],"none":null}')
    db.link("users/u1", "posts/p1", "wrote")
    db.link("users/u1", "posts/p1", "wrote")
    db.link("users/u2", "posts/p1", "likes")
    db.link("users/u2", "ghost/g", "likes")
    tables = rows(db.query("SHOW tables;"))
    assert [(t["name"], t["count"]) for t in tables] == [("empty", 0), ("posts", 1), ("users", 2)]
    assert tables[0]["size_bytes"] == 0 and tables[2]["size_bytes"] > 0
    assert rows(db.show("SHOW TABLE")) == tables
    assert rows(db.show("SHOW TABLE users"))[0]["ddl"].startswith("CREATE TABLE")
    assert rows(db.show("SHOW users")) == [
        {"field": "_key", "type": "TEXT", "primary_key": True, "source": "declared"},
        {"field": "name", "type": "TEXT", "primary_key": False, "source": "declared"},
        {"field": "age", "type": "INTEGER", "primary_key": False, "source": "declared"},
        {"field": "_created_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
        {"field": "_updated_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
    ]
    assert rows(db.show("SHOW posts")) == [
        {"field": "_key", "type": "TEXT", "source": "inferred"},
        {"field": "emb", "type": "VECTOR", "source": "inferred"},
        {"field": "score", "type": "REAL", "source": "inferred"},
        {"field": "tags", "type": "JSON", "source": "inferred"},
        {"field": "title", "type": "TEXT", "source": "inferred"},
    ]
    assert sorted(map(json.dumps, rows(db.show("SHOW EDGES")))) == sorted(
        map(json.dumps, [
            {"count": 2, "from": "users", "to": "posts", "type": "wrote"},
            {"count": 1, "from": "users", "to": "posts", "type": "likes"},
        ])
    )
    assert rows(db.show("SHOW EDGES FROM users")) == [
        {"count": 2, "from": "users", "type": "likes"},
        {"count": 2, "from": "users", "type": "wrote"},
    ]
    assert rows(db.show("SHOW EDGES FROM users TO posts")) == [
        {"count": 1, "from": "users", "to": "posts", "type": "likes"},
        {"count": 2, "from": "users", "to": "posts", "type": "wrote"},
    ]
    assert rows(db.show("SHOW CREATE TABLE ghost")) == [{"ddl": "-- no CREATE TABLE declared for 'ghost'"}]
    for text, message in [
        ("SHOW", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"),
        ("SHOW 'users'", "expected TABLES, CREATE TABLE, EDGES, or a collection name"),
        ("SHOW CREATE", "expected TABLE, got `Eof`"),
        ("SHOW CREATE TABLE", "unexpected end of input, expected identifier"),
    ]:
        with pytest.raises(OSError) as err:
            db.show(text)
        assert message in str(err.value)


def social(db, later):
    """Users, posts and their edges; the `later` part is written over the files of a paged handle."""
    if not later:
        db.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT)")
        db.execute("INSERT INTO users (_key, name) VALUES ('u1', 'ann'), ('u2', 'bob')")
        db.put("posts/p1", '{"_collection":"posts","title":"t","score":1.5}')
        db.link("users/u1", "posts/p1", "wrote")
        db.link("users/u2", "posts/p1", "likes")
        db.link("users/u1", "users/u2", "follows")
        db.link("users/u2", "ghost/g", "likes")
    else:
        db.execute("INSERT INTO users (_key, name) VALUES ('u3', 'cy')")
        db.put("posts/p2", '{"_collection":"posts","title":"u","tags":["x"]}')
        db.link("users/u3", "posts/p2", "wrote")
        db.link("users/u3", "users/u1", "follows")
        db.link("users/u1", "posts/p2", "likes")


SHOWS = ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM users", "SHOW EDGES FROM users TO posts",
         "SHOW EDGES FROM users TO users", "SHOW posts", "SHOW users"]


def show_answers(db):
    answers = {text: rows(db.show(text)) for text in SHOWS}
    answers["SHOW EDGES"] = sorted(answers["SHOW EDGES"], key=json.dumps)  # equal `from` rows have no order
    sizes = [t.pop("size_bytes") for t in answers["SHOW TABLES"]]
    assert all(size > 0 for size in sizes)
    return answers


def test_show_reads_the_merged_data_in_every_open_mode(tmp_path):
    memory = DB()
    social(memory, False)
    social(memory, True)
    expected = show_answers(memory)
    assert expected["SHOW TABLES"] == [{"name": "posts", "count": 2}, {"name": "users", "count": 3}]
    assert expected["SHOW EDGES FROM users"] == [
        {"count": 2, "from": "users", "type": "follows"}, {"count": 3, "from": "users", "type": "likes"},
        {"count": 2, "from": "users", "type": "wrote"}]
    assert expected["SHOW posts"] == [
        {"field": "_key", "type": "TEXT", "source": "inferred"}, {"field": "score", "type": "REAL", "source": "inferred"},
        {"field": "tags", "type": "JSON", "source": "inferred"}, {"field": "title", "type": "TEXT", "source": "inferred"}]
    path = str(tmp_path / "db")
    with DB(path) as db:
        social(db, False)
        db.compact()
    sizes = []
    with DB.open_paged(path) as db:
        social(db, True)
        assert show_answers(db) == expected
        sizes.append(rows(db.show("SHOW TABLES")))
    for opener in (DB.open_read_only, DB, DB.open_paged):
        with opener(path) as db:
            assert show_answers(db) == expected, opener
            sizes.append(rows(db.show("SHOW TABLES")))
            if opener is DB:
                db.compact()  # the last paged handle reads everything from the files
    assert sizes[0] == sizes[1] == sizes[2]


# ---- Paged handles --------------------------------------------------------------------------------


def test_paged_handles_include_file_members(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER, city TEXT)")
        fill(db, 6)
        fill(db, 3, table="gone")
        db.compact()
    with DB.open_paged(path) as db:
        assert [(t["name"], t["count"]) for t in rows(db.show("SHOW TABLES"))] == [("gone", 3), ("people", 6)]
        assert db.execute("UPDATE people SET city = 'x' WHERE age < 2") == 3
        assert db.execute("ALTER TABLE people RENAME COLUMN city TO town") == 6
        assert db.execute("DROP TABLE gone") == 3
        assert doc(db, "people/p1")["town"] == "x"
    tables = []
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert sorted(h.slug for h in db.query("SELECT * FROM people WHERE town = 'x'")) == [
                "people/p0", "people/p1", "people/p5"]
            assert db.query("SELECT * FROM gone") == [] and db.get("gone/p1") is None
            tables.append([(t["name"], t["count"]) for t in rows(db.show("SHOW TABLES"))])
    assert tables == [[("people", 6)]] * 2


# ---- EXPLAIN ---------------------------------------------------------------------------------------


def test_explain_labels_index_rule_and_analyze(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db, 10)
        query = "SELECT city FROM people WHERE age > 3 AND city = 'c1' ORDER BY age DESC LIMIT 5"
        plan = rows(db.explain(query))
        assert plan == [
            {"detail": "collection (10 rows)", "seq": 0, "step": "Seq Scan"},
            {"detail": "age > 3", "seq": 1, "step": "Index Scan"},
            {"detail": 'city = "c1" (index: false)', "seq": 2, "step": "Index Scan"},
            {"detail": "age DESC", "seq": 3, "step": "Sort"},
            {"detail": "5", "seq": 4, "step": "Limit"},
            {"detail": "city", "seq": 5, "step": "Project"},
        ]
        db.execute("CREATE INDEX ON people USING btree (city)")
        indexed = rows(db.explain(query))[2]
        assert indexed == {"detail": 'city = "c1" (index: true)', "index": "btree", "seq": 2, "step": "Index Scan"}
        assert rows(db.explain("SELECT * FROM people WHERE age BETWEEN 1.5 AND 2"))[1]["detail"] == "age BETWEEN 1.5 AND 2"
        with pytest.raises(OSError, match="out of range"):
            db.explain("SELECT * FROM people WHERE age = $1")
        with pytest.raises(OSError):
            db.explain("SHOW TABLES")
    with DB.open_read_only(path) as ro:
        analyzed = rows(ro.explain("SELECT * FROM people WHERE city = 'c1'", analyze=True))
        last = analyzed[-1]
        assert last["step"] == "Actual Results" and last["rows"] == 3
        assert len(last["time_ms"].split(".")[1]) == 3
        # a data statement is not a query: it is neither explained nor run
        for analyze in (False, True):
            with pytest.raises(OSError, match="expected SELECT"):
                ro.explain("UPDATE people SET age = 100", analyze=analyze)
    with DB(path) as db:
        with pytest.raises(OSError, match="expected SELECT"):
            db.explain("DELETE FROM people", analyze=True)
        assert len(db.query("SELECT * FROM people")) == 10
        assert db.query("SELECT * FROM people WHERE age = 100") == []



def fill_route_tables(db):
    """c: 5000 rows, `a` distinct and indexed; odd: 100 rows, each with a `_key` of its own."""
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "a": i * 7919 % 5000, "u": i % 50,
                                        "v": i % 100})) for i in range(5000)])
    db.put_many([(f"odd/x{i}", json.dumps({"_collection": "odd", "_key": f"k{i}"})) for i in range(100)])
    db.execute("CREATE INDEX ON c USING btree (a)")


def write_over_route_tables(db):
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "a": 5000 + i, "u": 3, "v": 99}))
                 for i in range(0, 50, 7)])
    db.remove("c/8")


# (query, its "route" members by "seq", the same query in a form that takes none of those routes)
ROUTE_CASES = [
    ("SELECT _key FROM c WHERE v > 97", {1: "number column"}, "SELECT _key FROM c WHERE _key != '-' AND v > 97"),
    ("SELECT _key FROM c WHERE u = 3 ORDER BY a", {1: "number column", 2: "sort"},
     "SELECT _key FROM c WHERE _key != '-' AND u = 3 ORDER BY a, zz"),
    ("SELECT _key FROM c WHERE u < 40 ORDER BY a DESC LIMIT 5", {1: "number column", 2: "index walk"},
     "SELECT _key FROM c WHERE _key != '-' AND u < 40 ORDER BY a DESC, zz LIMIT 5"),
    ("SELECT _key FROM c WHERE _key = '17'", {0: "key lookup"}, "SELECT _key FROM c WHERE _key = '17' OR zz = 1"),
    ("SELECT _key FROM odd WHERE _key = 'k5'", {0: "members"}, "SELECT _key FROM odd WHERE _key = 'k5' OR zz = 1"),
]


@pytest.fixture(scope="module")
def route_directory(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("routes") / "db")
    with DB(path) as db:
        fill_route_tables(db)
        db.compact()
        write_over_route_tables(db)
    return path


@pytest.mark.parametrize("mode", ["memory"] + DIRECTORY_MODES)
def test_explain_analyze_names_the_route_each_step_ran(route_directory, tmp_path, mode):
    """A Sort an index could serve walks it or sorts a small set, `_key` is looked up or the
    members listed, a numeric test over a large collection reads the number column: ANALYZE names
    which on the step's row, alike in every open mode over files with writes on top, and the rows
    are those of forms that take no such route. EXPLAIN names none."""
    if mode == "memory":
        db = DB()
        fill_route_tables(db)
        write_over_route_tables(db)
    else:
        db = open_copy(route_directory, mode, tmp_path)
    with db:
        for query, routes, unrouted in ROUTE_CASES:
            analyzed = rows(db.explain(query, analyze=True))
            assert {r["seq"]: r["route"] for r in analyzed if "route" in r} == routes, query
            assert [{k: v for k, v in r.items() if k != "route"} for r in analyzed[:-1]] == rows(db.explain(query))
            assert not any("route" in r for r in rows(db.explain(unrouted, analyze=True))), unrouted
            assert [h.slug for h in db.query(query)] == [h.slug for h in db.query(unrouted)], query


def test_explain_shows_encoded_columns_as_written():
    db = DB()
    db.execute("INSERT INTO people (_key, city, score, data) VALUES ('a', 'x', 2, '{\"a\": 5}')")
    query = "SELECT city, COUNT(*) AS n, SUM(score), data->>'a' FROM people GROUP BY city HAVING SUM(score) > 1"
    project = rows(db.explain(query))[-1]
    assert project == {"detail": "city, __AS__n\x01__AGG__COUNT__*, __AGG__SUM__score, __JP_TEXT__data__a",
                       "seq": 3, "step": "Project"}
    assert [h.payload for h in db.query(query)] == ['{"a":"5","city":"x","n":1,"sum":2.0}']

# ---- Materialized views ----------------------------------------------------------------------------


def test_view_create_refresh_and_refusals(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db, 6)
        assert db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age >= 3") == 2
        assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p3", "older/p4"]
        assert doc(db, "older/p3")["_collection"] == "older" and doc(db, "older/p3")["age"] == 3
        db.execute("UPDATE people SET age = 4 WHERE _key = 'p0'")
        db.put("older/manual", '{"_collection":"older"}')
        assert db.execute("REFRESH VIEW older") == 3
        assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p0", "older/p3", "older/p4"]
        # a failing REFRESH removes nothing: the rows are computed before the old ones go
        db.put("people/bad", '{"_collection":"people","age":9,"_key":7}')
        with pytest.raises(OSError, match="projection must include an 'id'"):
            db.execute("REFRESH MATERIALIZED VIEW older")
        assert len(db.query("SELECT * FROM older")) == 3
        # a view may not take over a table: its REFRESH would empty it
        for table in ("people", "declared"):
            if table == "declared":
                db.execute("CREATE TABLE declared (_key TEXT PRIMARY KEY)")
            with pytest.raises(OSError, match=f"materialized view '{table}': a table of that name exists"):
                db.execute(f"CREATE MATERIALIZED VIEW {table} AS SELECT * FROM people")
        assert len(db.query("SELECT * FROM people")) == 7
        with pytest.raises(OSError, match="no materialized view named 'ghost'"):
            db.execute("REFRESH VIEW ghost")
    with DB(path) as db:
        assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p0", "older/p3", "older/p4"]
        with pytest.raises(OSError, match="no materialized view named 'older'"):
            db.execute("REFRESH VIEW older")


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
def test_view_of_an_earlier_process_can_be_created_again(tmp_path, opener):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db, 6)
        assert db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age >= 3") == 2
        db.compact()
        db.execute("UPDATE people SET age = 4 WHERE _key = 'p0'")  # a later write, over the files when paged
    with opener(path) as db:
        # the definition is gone with the process; its rows are the view's to replace
        with pytest.raises(OSError, match="no materialized view named 'older'"):
            db.execute("REFRESH VIEW older")
        assert db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age >= 4") == 2
        assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p0", "older/p4"]
        db.execute("UPDATE people SET age = 4 WHERE _key = 'p1'")
        assert db.execute("REFRESH VIEW older") == 3
        # a table no view wrote is still refused
        with pytest.raises(OSError, match="materialized view 'people': a table of that name exists"):
            db.execute("CREATE MATERIALIZED VIEW people AS SELECT * FROM people")
    for reader in (DB.open_read_only, DB):
        with reader(path) as db:
            assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p0", "older/p1", "older/p4"]
    with DB(path) as db:
        assert db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age = 3") == 1
        assert sorted(h.slug for h in db.query("SELECT * FROM older")) == ["older/p3"]
        # once dropped, a table made under the name is nobody's view
        db.execute("DROP TABLE older")
        db.execute("INSERT INTO older (_key, hand) VALUES ('h', 1)")
    with opener(path) as db:
        with pytest.raises(OSError, match="materialized view 'older': a table of that name exists"):
            db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people")
        assert [h.slug for h in db.query("SELECT * FROM older")] == ["older/h"]


@pytest.mark.parametrize("compact", [False, True])
def test_the_automatic_indexes_of_a_view_outlast_a_reopen(tmp_path, compact):
    # They were built without a log entry, and a reopen went without them.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO people (_key, age, city) VALUES ('p2', 2, 'oslo'), ('p3', 3, 'oslo bergen')")
        db.execute("CREATE MATERIALIZED VIEW older AUTOINDEX AS SELECT _key, city FROM people WHERE age >= 3")
        live = db.bm25_search("city", "oslo", 5)
        assert sorted(slug for slug, _ in live) == ["older/p3", "people/p2", "people/p3"]
    with reopened(path, compact) as db:
        assert db.bm25_search("city", "oslo", 5) == live


@pytest.mark.parametrize("damage", [b"", b"{not json", b'["older", 7]', b'{"older": true}'])
def test_a_damaged_view_record_lets_no_view_take_a_table(tmp_path, damage):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        fill(db, 6)
        db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people WHERE age >= 3")
    (path / "views.json").write_bytes(damage)
    with DB(str(path)) as db:
        with pytest.raises(OSError, match="materialized view 'older': a table of that name exists"):
            db.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM people")
        assert db.execute("CREATE MATERIALIZED VIEW young AS SELECT * FROM people WHERE age < 1") == 2
    assert json.loads((path / "views.json").read_bytes()) == ["young"]


# ---- REINDEX ----------------------------------------------------------------------------------

REINDEXED = ["btree (age)", "hash (age)", "gin (city)", "gist (city)", "bm25 (city)", "spatial (geo)",
             "hnsw (emb)", "search (city)"]


@pytest.mark.parametrize("index", REINDEXED)
def test_reindex_rebuilds_only_what_is_declared(tmp_path, index):
    """REINDEX writes no log entry, so it refuses an index that no declaration asks for (which a
    reopen would not have) and changes nothing; a declared one it rebuilds, also after a reopen."""
    path = str(tmp_path / "db")
    field = index.split(" ", 1)[1].strip("()")
    with DB(path) as db:
        fill(db)
        db.execute("CREATE INDEX ON people USING btree (city)")
        with pytest.raises(OSError, match=rf"^invalid value: index on '{field}' does not exist for table 'people'$"):
            db.execute(f"REINDEX ON people USING {index}")
        with pytest.raises(OSError, match=rf"^invalid value: index on '{field}' does not exist for table 'nobody'$"):
            db.execute(f"REINDEX ON nobody USING {index}")
        assert rows(db.show("SHOW CREATE TABLE nobody")) == [{"ddl": "-- no CREATE TABLE declared for 'nobody'"}]
        db.execute(f"CREATE INDEX ON people USING {index}")
        assert db.execute(f"REINDEX ON people USING {index}") == 1
    with DB(path) as db:
        assert db.execute(f"REINDEX ON people USING {index}") == 1


def test_reindex_of_bm25_answers_after_reopen(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO people (_key, city) VALUES ('a', 'oslo'), ('b', 'bergen'), ('c', 'oslo east')")
        with pytest.raises(OSError, match="index on 'city' does not exist for table 'people'"):
            db.execute("REINDEX ON people USING bm25 (city)")
        assert db.bm25_search("city", "oslo", 50) == []
        db.execute("CREATE INDEX ON people USING bm25 (city)")
        db.execute("REINDEX ON people USING bm25 (city)")
        want = db.bm25_search("city", "oslo", 50)
        assert [slug for slug, _ in want] == ["people/a", "people/c"]
    with DB(path) as db:
        assert db.bm25_search("city", "oslo", 50) == want


def test_reindex_of_search_needs_the_declared_field_list():
    with DB() as db:
        fill(db)
        db.execute("CREATE INDEX ON people USING search (city, _key)")
        for fields, named in [("(city)", "city"), ("(_key, city)", "_key"), ("(city, age)", "age")]:
            with pytest.raises(OSError, match=f"index on '{named}' does not exist for table 'people'"):
                db.execute(f"REINDEX ON people USING search {fields}")
        assert db.execute("REINDEX ON people USING search (city, _key)") == 1
