"""A failed or refused write leaves nothing of itself. A writing call that a full disk stops part way
(the log cannot grow: RLIMIT_FSIZE in a child process) leaves the handle answering what a reopen
answers, the log holding nothing of the call, and the handle writable; a COMMIT whose statement is
refused leaves nothing of its transaction, in memory as on a directory; put_many and link_many check every item
before the first is stored, and name the one they refuse."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from varnoke import DB

OPENERS = {"writable": DB, "paged": DB.open_paged}
KEYS = [f"k{i}" for i in range(8)]
SLUGS = [f"c/{k}" for k in KEYS] + ["c/n1", "c/n2", "c/next"]
TABLE = "CREATE TABLE c (_key TEXT PRIMARY KEY, price REAL, name TEXT)"


def answers(db):
    """Rows, edges, vectors and counts: what a failed call must not have changed."""
    return {
        "rows": [[h.slug, h.payload] for h in db.query("SELECT * FROM c ORDER BY _key")],
        "edges": sorted([s, e.to_slug, e.edge_type, e.meta_json] for s in SLUGS for e in db.edges_from(s)),
        "vectors": {s: db.get_vector(s, "emb") for s in SLUGS},
        "counts": [db.node_count(), db.edge_count()],
    }


def log_bytes(path):
    with open(os.path.join(path, "wal.log"), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Eight priced rows (two below 2.0) with edges and vectors, compacted (a paged open serves the
    compacted files), then more rows and edges: the log is the largest file the calls below grow."""
    path = str(tmp_path_factory.mktemp("failed_writes") / "db")
    with DB(path) as db:
        db.execute(TABLE)
        for i, key in enumerate(KEYS[:4]):
            db.execute(f"INSERT INTO c (_key, price, name, emb) VALUES ($1, $2, $3, [1.0, 2.0, {i}.0])",
                       [key, 0.5 + i, f"name {i}"])
        db.link("c/k0", "c/k1", "e")
        db.compact()
        for i, key in enumerate(KEYS[4:], 4):
            db.execute("INSERT INTO c (_key, price, name) VALUES ($1, $2, $3)", [key, 0.5 + i, f"name {i}"])
        for i in range(60):
            db.link(f"c/k{i % 8}", f"c/k{(i * 3 + 1) % 8}", f"t{i}")
    return path


# name: (statements run before the limit is set, the call the full log stops).
CALLS = {
    "put": ([], "db.put('c/n1', json.dumps({'_collection': 'c', 'price': 5.0}))"),
    "put_many": ([], "db.put_many([('c/n1', '{\"_collection\": \"c\"}'), ('c/n2', '{\"_collection\": \"c\"}')])"),
    "remove": ([], "db.remove('c/k1')"),
    "link": ([], "db.link('c/k0', 'c/k5', 'x')"),
    "link_meta": ([], "db.link_meta('c/k0', 'c/k5', 'x', '{\"w\": 1}')"),
    "link_many": ([], "db.link_many([('c/k0', 'c/k5', 'x'), ('c/k1', 'c/k6', 'x')])"),
    "update_edge": ([], "db.update_edge('c/k0', 'c/k1', 'e', '{}', '{\"w\": 2}')"),
    "put_vector": ([], "db.put_vector('c/k0', 'emb', [9.0, 9.0, 9.0])"),
    "insert": ([], "db.execute(\"INSERT INTO c (_key, price) VALUES ('n1', 1.5)\")"),
    "insert 2 rows": ([], "db.execute(\"INSERT INTO c (_key, price) VALUES ('n1', 1.5), ('n2', 2.5)\")"),
    "insert a vector": ([], "db.execute(\"INSERT INTO c (_key, price, emb) VALUES ('n1', 1.5, [3.0, 2.0, 1.0])\")"),
    "update 2 rows": ([], "db.execute('UPDATE c SET price = 9.5 WHERE price < 2')"),
    "update 2 vectors": ([], "db.execute('UPDATE c SET emb = [7.0, 7.0, 7.0] WHERE price < 2')"),
    "delete 2 rows": ([], "db.execute('DELETE FROM c WHERE price < 2')"),
    "insert edges": ([], "db.execute(\"INSERT ('c/k0')-[:x {w: 1}]->('c/k2'), ('c/k1')-[:x]->('c/k3')\")"),
    "commit a delete": (["BEGIN", "DELETE FROM c WHERE price < 2"], "db.execute('COMMIT')"),
    "commit": (["BEGIN", "INSERT INTO c (_key, price) VALUES ('n1', 1.5)", "UPDATE c SET price = 8.5 WHERE _key = 'k0'",
                "DELETE FROM c WHERE _key = 'k7'"], "db.execute('COMMIT')"),
    "commit a new vector field": (["BEGIN", "INSERT INTO c (_key, price, w) VALUES ('n1', 1.5, [1.0, 2.0, 3.0])",
                                   "UPDATE c SET price = 8.5 WHERE _key = 'k0'"], "db.execute('COMMIT')"),
}

# Runs every call of CALLS on its own copy of the built directory: the call under a file-size limit
# at the log's length (a write past it fails with EFBIG), then the limit lifted, one more write, and
# a reopen.
FULL_LOG_CHILD = r"""
import json, os, resource, shutil, signal, sys
from varnoke import DB
from test_failed_writes import CALLS, OPENERS, answers, log_bytes

built, work, opener, wal_mode = sys.argv[1:5]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
said = {}
for name, (setup, call) in CALLS.items():
    path = os.path.join(work, name.replace(" ", "_"))
    shutil.copytree(built, path)
    db = OPENERS[opener](path)
    db.execute(f"SET WAL_MODE = {wal_mode}")
    for sql in setup:
        db.execute(sql)
    before, log_before, files_before = answers(db), log_bytes(path), sorted(os.listdir(path))
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(os.path.join(path, "wal.log")), hard))
    try:
        exec(call)
        failure = None
    except BaseException as error:
        failure = type(error).__name__
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    case = {"failure": failure, "kept": answers(db) == before, "log kept": log_bytes(path) == log_before,
            "files kept": sorted(os.listdir(path)) == files_before}
    try:
        db.put("c/next", json.dumps({"_collection": "c", "price": 0.25}))
        db.put_vector("c/next", "w", [1.0, 2.0])  # w holds no vector: any length goes
        case["next"] = "ok"
    except BaseException as error:
        case["next"] = f"{type(error).__name__}: {error}"
    live = answers(db)
    db.close()
    with OPENERS[opener](path) as again:
        case["reopened alike"] = answers(again) == live
    said[name] = case
print(json.dumps(said))
"""


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
def test_a_call_the_full_log_stops_leaves_what_a_reopen_reads(built, tmp_path, opener, wal_mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    done = subprocess.run([sys.executable, "-c", FULL_LOG_CHILD, built, str(tmp_path), opener, wal_mode],
                          capture_output=True, text=True, env=env, check=True)
    said = json.loads(done.stdout)
    want = {"failure": "PanicException", "kept": True, "log kept": True, "files kept": True, "next": "ok",
            "reopened alike": True}
    assert {name: case for name, case in said.items() if case != want} == {}


# ---- COMMIT -------------------------------------------------------------------------------------

# name: the changes of a transaction. Between them, at each position, goes a statement refused
# whatever the state: the whole transaction must leave nothing.
TRANSACTIONS = {
    # A new row with a vector, an UPDATE that moves its row to the end of the scan, a removal with
    # edges and a vector, edges linked, updated and removed, a keyed edge's metadata replaced, and
    # an index declared.
    "rows and edges": [
        "INSERT INTO c (_key, price, name, emb) VALUES ('good', 1.0, 'fresh words', [0.5, 0.5, 0.5])",
        "UPDATE c SET price = 9.0, name = 'renamed words' WHERE _key = 'k0'",
        "DELETE FROM c WHERE _key = 'k2'",
        "INSERT ('c/k3')-[:e {w: 5, z: true}]->('c/good'), ('c/k5')-[:e]->('c/k6')",
        "UPDATE ('c/k0')-[:e]->('c/k1') SET w = 7",
        "DELETE ('c/k4')-[:e]->('c/k5')",
        "INSERT ('c/k7')-[:tag {_key: 'one', w: 2, note: 'new'}]->('c/k0')",
        "CREATE INDEX ON c USING btree (name)",
    ],
    # Tables declared, altered and dropped, indexes dropped and declared.
    "tables": [
        "CREATE TABLE d (_key TEXT PRIMARY KEY, n INTEGER)",
        "INSERT INTO d (_key, n) VALUES ('x', 1), ('y', 2)",
        "DROP INDEX ON c USING bm25 (name)",
        "CREATE INDEX ON c USING gin (name)",
        "ALTER TABLE c ADD COLUMN extra TEXT",
        "DELETE FROM c WHERE price < 2",
        "DROP TABLE c",
    ],
}
REFUSED_INSERT = "INSERT INTO e (_key, v) VALUES ('a', [1, 2, 3]), ('b', [1, 2])"
COMMIT_OPENERS = {"memory": None, **OPENERS}


def transaction_db(opener, path):
    """Eight rows with names, vectors and edges (one keyed), ordered, BM25 and HNSW indexes, one row
    rewritten (the scan lists it last); compacted and reopened for a paged open."""
    db = DB() if opener == "memory" else DB(path)
    db.execute(TABLE)
    db.execute("CREATE INDEX ON c USING btree (price)")
    db.execute("CREATE INDEX ON c USING bm25 (name)")
    db.execute("CREATE INDEX ON c USING hnsw (emb)")
    for i, key in enumerate(KEYS):
        db.execute("INSERT INTO c (_key, price, name, emb) VALUES ($1, $2, $3, $4)",
                   [key, 0.5 + i % 4, f"name {i} words", [1.0, 2.0, float(i)]])
    for i in range(7):
        db.execute(f"INSERT ('c/k{i}')-[:e {{w: {i}}}]->('c/k{i + 1}')")
    db.execute("INSERT ('c/k7')-[:tag {_key: 'one', w: 1}]->('c/k0')")
    db.execute("UPDATE c SET price = 2.5 WHERE _key = 'k1'")
    if opener == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(path)
    return db


def full_state(db):
    """Rows in scan order, every edge list in its order, vectors, declarations, and answers the
    indexes serve."""
    slugs = SLUGS + ["c/good", "d/x", "d/y"]
    return {
        "scan": [[h.slug, h.payload] for h in db.query("SELECT * FROM c")],
        "d": [[h.slug, h.payload] for h in db.query("SELECT * FROM d")],
        "edges": [[s, [[e.to_slug, e.edge_type, e.meta_json] for e in db.edges_from(s)],
                   [[e.from_slug, e.edge_type, e.meta_json] for e in db.edges_to(s)]] for s in slugs],
        "vectors": {s: db.get_vector(s, "emb") for s in slugs},
        "counts": [db.node_count(), db.edge_count()],
        "tables": [db.schema_ddl(c) for c in ("c", "d")],
        "by price": [h.slug for h in db.query("SELECT _key FROM c WHERE price > 1 ORDER BY price LIMIT 5")],
        "by name": [h.slug for h in db.query("SELECT _key FROM c WHERE name = 'name 3 words'")],
        "like": [h.slug for h in db.query("SELECT _key FROM c WHERE name LIKE '%3 w%'")],
        "bm25": db.bm25_search("name", "words", 5),
        "near": [h.slug for h in db.query("SELECT _key FROM c WHERE VECTOR_NEAR(emb, [1.0, 2.0, 2.5], 3)")],
    }


@pytest.mark.parametrize("refused_at", ["first", "middle", "last"])
@pytest.mark.parametrize("transaction", TRANSACTIONS)
@pytest.mark.parametrize("opener", COMMIT_OPENERS)
def test_a_commit_whose_statement_is_refused_leaves_nothing_of_its_transaction(tmp_path, opener, transaction,
                                                                                refused_at):
    path = str(tmp_path / "db")
    on_disk = opener != "memory"
    changes = TRANSACTIONS[transaction]
    at = {"first": 0, "middle": len(changes) // 2, "last": len(changes)}[refused_at]
    with transaction_db(opener, path) as db:
        before, log_before = full_state(db), log_bytes(path) if on_disk else None
        db.execute("BEGIN")
        for sql in changes[:at] + [REFUSED_INSERT] + changes[at:]:
            db.execute(sql)
        with pytest.raises(OSError, match="vector has 2 elements"):
            db.execute("COMMIT")
        assert full_state(db) == before
        if on_disk:
            assert log_bytes(path) == log_before
        with pytest.raises(OSError, match="COMMIT without an active transaction"):
            db.execute("COMMIT")
        db.execute("BEGIN")  # the same changes, committed whole, then go in
        for sql in changes:
            db.execute(sql)
        db.execute("COMMIT")
        live = full_state(db)
        assert live != before
    if on_disk:
        with OPENERS[opener](path) as db:
            assert full_state(db) == live


# Statements that make the vector file of a field the directory did not hold, before the refused
# one: the refused COMMIT leaves no file behind, and the field then takes vectors of any length, as
# in a database that never ran the transaction.
NEW_FILE_CHANGES = {
    "insert": ["INSERT INTO c (_key, price, w) VALUES ('n1', 1.5, [1.0, 2.0, 3.0])"],
    "update": ["UPDATE c SET w = [1.0, 2.0, 3.0] WHERE _key = 'k0'"],
    "new table": ["CREATE TABLE d (_key TEXT PRIMARY KEY, z VECTOR)", "INSERT INTO d (_key, z) VALUES ('a', [1.0])",
                  "INSERT INTO c (_key, w) VALUES ('n1', [1.0, 2.0, 3.0])"],
}


@pytest.mark.parametrize("changes", NEW_FILE_CHANGES)
@pytest.mark.parametrize("opener", OPENERS)
def test_a_refused_commit_leaves_no_file_it_made(tmp_path, opener, changes):
    path = str(tmp_path / "db")
    with transaction_db(opener, path) as db:
        files = sorted(os.listdir(path))
        db.execute("BEGIN")
        for sql in NEW_FILE_CHANGES[changes] + [REFUSED_INSERT]:
            db.execute(sql)
        with pytest.raises(OSError, match="vector has 2 elements"):
            db.execute("COMMIT")
        assert sorted(os.listdir(path)) == files
        db.put_vector("c/k1", "w", [1.0, 2.0])
    with OPENERS[opener](path) as db:
        assert db.get_vector("c/k1", "w") == [1.0, 2.0]
        db.put_vector("c/k2", "w", [3.0, 4.0])


# A list of 600 members keeps an index and leaves holes where members moved out; once the holes
# outnumber the members it is squeezed. A refused COMMIT still puts every member back in its place.
@pytest.mark.parametrize("changes", [
    ["UPDATE c SET n = -1 WHERE n >= 0"],
    [f"UPDATE c SET n = -1 WHERE _key = 'k{i}'" for i in range(599, 500, -3)]
    + ["DELETE FROM c WHERE n < 40", "INSERT INTO c (_key, n) VALUES ('new', 5)", "UPDATE c SET n = 7 WHERE n > 550"],
], ids=["every member moved", "members moved one by one, removed and added"])
@pytest.mark.parametrize("opener", ["memory", "writable"])
def test_a_refused_commit_puts_a_long_member_list_back_in_order(tmp_path, opener, changes):
    with DB() if opener == "memory" else DB(str(tmp_path / "db")) as db:
        db.execute("CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("CREATE INDEX ON c USING btree (n)")
        db.put_many([(f"c/k{i}", json.dumps({"_collection": "c", "n": i % 50})) for i in range(600)])
        db.execute("UPDATE c SET n = 60 WHERE n = 10")  # some members already moved to the end
        scan = "SELECT _key, n FROM c"
        before = [[h.slug, h.payload] for h in db.query(scan)]
        by_n = [h.slug for h in db.query("SELECT _key FROM c WHERE n >= 0 ORDER BY n LIMIT 100")]
        db.execute("BEGIN")
        for sql in changes + [REFUSED_INSERT]:
            db.execute(sql)
        with pytest.raises(OSError, match="vector has 2 elements"):
            db.execute("COMMIT")
        assert [[h.slug, h.payload] for h in db.query(scan)] == before
        assert [h.slug for h in db.query("SELECT _key FROM c WHERE n >= 0 ORDER BY n LIMIT 100")] == by_n


# ---- put_many and link_many ---------------------------------------------------------------------

def batch(size, bad_at, bad_text):
    pairs = [(f"b/{i}", json.dumps({"_collection": "b", "i": i})) for i in range(size)]
    pairs[bad_at] = (pairs[bad_at][0], bad_text)
    return pairs


def open_with_one_node(opener, path):
    """A handle holding b/0: in memory, or on a directory, compacted for a paged open (whose node is
    then served from the topology files)."""
    db = DB() if opener == "memory" else DB(path)
    db.put("b/0", '{"_collection": "b", "old": true}')
    if opener == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(path)
    return db


@pytest.mark.parametrize("size, bad_at, bad_text, message", [
    (5, 3, "{x: 1}", "pair 3 ('b/3'): key must be a string at line 1 column 2"),
    (5, 0, "[1, 2]", "pair 0 ('b/0'): payload must be a JSON object"),
    (5, 4, '{"a": 1', "pair 4 ('b/4'): EOF while parsing an object at line 1 column 7"),
    # A large batch is read in shares on several threads: the first refused pair is the one named.
    (10000, 3000, "{x: 1}", "pair 3000 ('b/3000'): key must be a string at line 1 column 2"),
])
@pytest.mark.parametrize("opener", ["memory", "writable", "paged"])
def test_put_many_with_a_refused_pair_stores_nothing_and_names_it(tmp_path, opener, size, bad_at, bad_text, message):
    path = str(tmp_path / "db")
    pairs = batch(size, bad_at, bad_text)
    if size > 10:
        pairs[size - 1] = (pairs[size - 1][0], "[]")  # a later refusal is not the one named
    with open_with_one_node(opener, path) as db:
        before = (db.node_count(), db.get("b/0"), log_bytes(path) if opener != "memory" else None)
        with pytest.raises(OSError) as refused:
            db.put_many(pairs)
        assert str(refused.value) == message
        assert (db.node_count(), db.get("b/0"), log_bytes(path) if opener != "memory" else None) == before
        assert db.put_many(batch(3, 0, "{}")) == 3
    if opener != "memory":
        with DB(path) as db:
            assert db.node_count() == 3


def test_put_many_names_a_long_slug_by_its_start():
    slug = "b/" + "s" * 100
    with DB() as db:
        with pytest.raises(OSError) as refused:
            db.put_many([("b/1", "{}"), (slug, "{")])
        assert db.node_count() == 0
    assert str(refused.value) == f"pair 1 ('{slug[:64]}...'): EOF while parsing an object at line 1 column 1"


def test_link_many_with_an_edge_too_large_for_the_log_links_nothing_and_names_it(tmp_path):
    path = str(tmp_path / "db")
    huge = "t" * (64 << 20)
    with DB(path) as db:
        db.link("a", "b", "old")
        before = (db.edge_count(), log_bytes(path))
        with pytest.raises(OSError) as refused:
            db.link_many([("a", "b", "x"), ("a", "c", "y"), ("c", "d", huge)])
        message = str(refused.value)
        assert message.startswith("edge 2 ('c', 'd', '" + "t" * 64 + "...'): WAL entry too large")
        assert len(message) < 300
        assert (db.edge_count(), log_bytes(path)) == before
    with DB(path) as db:
        assert db.edge_count() == 1
