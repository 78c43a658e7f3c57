"""A failed or refused write leaves nothing of itself. A writing call that a full disk stops part way
(the log cannot grow: RLIMIT_FSIZE in a child process) leaves the handle answering what a reopen
answers, the log holding nothing of the call, and the handle writable; a COMMIT whose statement is
refused leaves nothing of its transaction on a directory; put_many and link_many check every item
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
    before, log_before = answers(db), log_bytes(path)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(os.path.join(path, "wal.log")), hard))
    try:
        exec(call)
        failure = None
    except BaseException as error:
        failure = type(error).__name__
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    case = {"failure": failure, "kept": answers(db) == before, "log kept": log_bytes(path) == log_before}
    try:
        db.put("c/next", json.dumps({"_collection": "c", "price": 0.25}))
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
    want = {"failure": "PanicException", "kept": True, "log kept": True, "next": "ok", "reopened alike": True}
    assert {name: case for name, case in said.items() if case != want} == {}


# ---- COMMIT -------------------------------------------------------------------------------------

TRANSACTION = [
    "BEGIN",
    "INSERT INTO c (_key, price) VALUES ('good', 1.0)",
    "UPDATE c SET price = 9.0 WHERE _key = 'k0'",
    "INSERT INTO c (_key, price) VALUES ('bad', 'not a number')",
]
REFUSED = "invalid value: field 'price': expected Real, got \"not a number\""


def priced(db):
    db.execute(TABLE)
    db.execute("INSERT INTO c (_key, price) VALUES ('k0', 0.5), ('k1', 1.5)")


@pytest.mark.parametrize("opener", OPENERS)
def test_a_commit_whose_statement_is_refused_leaves_nothing_of_its_transaction(tmp_path, opener):
    path = str(tmp_path / "db")
    with DB(path) as db:
        priced(db)
        db.compact()
    with OPENERS[opener](path) as db:
        before, log_before = answers(db), log_bytes(path)
        for sql in TRANSACTION:
            db.execute(sql)
        with pytest.raises(OSError) as refused:
            db.execute("COMMIT")
        assert str(refused.value) == REFUSED
        assert answers(db) == before
        assert log_bytes(path) == log_before
        with pytest.raises(OSError, match="COMMIT without an active transaction"):
            db.execute("COMMIT")
        db.execute("INSERT INTO c (_key, price) VALUES ('after', 2.0)")  # the handle writes on
        live = answers(db)
    with OPENERS[opener](path) as db:
        assert answers(db) == live
        assert [h.slug for h in db.query("SELECT _key FROM c ORDER BY _key")] == ["c/after", "c/k0", "c/k1"]


def test_in_memory_a_refused_statement_ends_commit_with_the_statements_before_it_applied():
    # A database without a directory has no state to go back to (see docs/SQL.md, Transactions).
    with DB() as db:
        priced(db)
        for sql in TRANSACTION:
            db.execute(sql)
        with pytest.raises(OSError, match="expected Real"):
            db.execute("COMMIT")
        assert [(h.slug, json.loads(h.payload)["price"]) for h in db.query("SELECT _key, price FROM c ORDER BY _key")] \
            == [("c/good", 1.0), ("c/k0", 9.0), ("c/k1", 1.5)]


# ---- put_many and link_many ---------------------------------------------------------------------

def batch(size, bad_at, bad_text):
    pairs = [(f"b/{i}", json.dumps({"_collection": "b", "i": i})) for i in range(size)]
    pairs[bad_at] = (pairs[bad_at][0], bad_text)
    return pairs


@pytest.mark.parametrize("size, bad_at, bad_text, message", [
    (5, 3, "{x: 1}", "pair 3 ('b/3'): key must be a string at line 1 column 2"),
    (5, 0, "[1, 2]", "pair 0 ('b/0'): payload must be a JSON object"),
    (5, 4, '{"a": 1', "pair 4 ('b/4'): EOF while parsing an object at line 1 column 7"),
    # A large batch is read in shares on several threads: the first refused pair is the one named.
    (10000, 3000, "{x: 1}", "pair 3000 ('b/3000'): key must be a string at line 1 column 2"),
])
@pytest.mark.parametrize("opener", ["memory", "writable"])
def test_put_many_with_a_refused_pair_stores_nothing_and_names_it(tmp_path, opener, size, bad_at, bad_text, message):
    path = str(tmp_path / "db")
    pairs = batch(size, bad_at, bad_text)
    if size > 10:
        pairs[size - 1] = (pairs[size - 1][0], "[]")  # a later refusal is not the one named
    with (DB() if opener == "memory" else DB(path)) as db:
        db.put("b/0", '{"_collection": "b", "old": true}')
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
