"""MATCH and FROM-list queries within bounded memory: allocation failures surface as MemoryError
(never a signal) with the handle still answering, recorded paths count against the expansion
budget, and FROM products are walked rather than built."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from varnoke import DB

from open_modes import DIRECTORY_MODES, needs_address_space_limit, open_copy

BUILD = os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]

# The child builds a graph of `p` nodes with 2 KB payloads, each linked to every node, then runs
# the query under an address-space limit this many MB above what it uses after the build.
CHILD = textwrap.dedent(
    """
    import json, resource, sys
    from varnoke import DB

    nodes, query, extra_mb = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    db = DB()
    pad = "x" * 2000
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "v": i % 7, "pad": pad})) for i in range(nodes)])
    db.link_many([(f"p/{i}", f"p/{j}", "e") for i in range(nodes) for j in range(nodes)])
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    rows = None
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra_mb * 2**20, hard))
    try:
        rows = db.query(query)
        outcome = f"rows {len(rows)}"
    except MemoryError:
        outcome = "memory"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    del rows
    (after,) = db.query("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:e]->(b)")
    print(outcome, json.loads(after.payload)["n"])
    """
)

HEAVY_QUERIES = {
    "match rows": "SELECT a, b FROM MATCH (a:p)-[:e]->(b)",
    "match order by": "SELECT a, b._key AS k FROM MATCH (a:p)-[:e]->(b) ORDER BY b.v DESC",
    "match union": "SELECT a, b FROM MATCH (a:p)-[:e]->(b) UNION SELECT b, a FROM MATCH (a:p)-[:e]->(b)",
    "from list": "SELECT x, y._key AS k FROM p AS x, p AS y, p AS z",
    "from list order by": "SELECT x, y FROM p AS x, MATCH (a:p)-[:e]->(y) ORDER BY y.v",
}


@needs_address_space_limit
@pytest.mark.parametrize("name", sorted(HEAVY_QUERIES))
def test_allocation_failure_raises_memory_error_and_keeps_the_handle(name):
    nodes = 120
    seen = set()
    for extra_mb in (8, 24, 64, 160):
        env = dict(os.environ, PYTHONPATH=BUILD)
        done = subprocess.run([sys.executable, "-c", CHILD, str(nodes), HEAVY_QUERIES[name], str(extra_mb)],
                              capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, f"{name} at +{extra_mb} MB: exit {done.returncode}\n{done.stderr[-2000:]}"
        outcome, after = done.stdout.split()[0], done.stdout.split()[-1]
        assert after == str(nodes * nodes)
        seen.add(outcome)
    assert "memory" in seen


def cycle_db():
    db = DB()
    db.put_many([(f"p/{k}", json.dumps({"_collection": "p"})) for k in "xyz"])
    db.link_many([("p/x", "p/y", "a"), ("p/y", "p/z", "a"), ("p/z", "p/x", "a")])
    return db


def test_recorded_paths_count_against_the_budget():
    db = cycle_db()
    plain = "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:a*1..{}]->(b)"
    recorded = "SELECT length(r) AS n FROM MATCH r = (a:p)-[:a*1..{}]->(b)"
    rows = db.query(recorded.format(200))
    assert len(rows) == 600
    assert sorted(json.loads(h.payload)["n"] for h in rows) == sorted(list(range(1, 201)) * 3)
    assert len(db.query("SELECT b FROM MATCH (a:p)-[:a*1..20000]->(b)")) == 60000
    for query in (recorded.format(20000), "SELECT graph FROM MATCH (a:p)-[:a*1..20000]->(b)"):
        with pytest.raises(OSError, match=r"MATCH expansion exceeds its budget of 5000000 paths"):
            db.query(query)
    assert json.loads(db.query(plain.format(3))[0].payload) == {"n": 9}


def product_db(nodes):
    db = DB()
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "v": i % 3})) for i in range(nodes)])
    db.link_many([(f"p/{i}", f"p/{(i + 1) % nodes}", "a") for i in range(nodes)])
    db.link_many([(f"p/{i}", f"p/{(i + 7) % nodes}", "a") for i in range(nodes)])
    return db


def payloads(rows):
    return [json.loads(h.payload) for h in rows]


def test_from_products_are_counted_and_cut_without_being_built():
    db = product_db(60)
    # 60 * 60 * (60 walks of one hop, 120 of two, 240 of three) rows
    query = "SELECT COUNT(*) AS n FROM p AS a, p AS b, MATCH (c:p)-[:a*1..3]->(d)"
    assert payloads(db.query(query)) == [{"n": 60 * 60 * 840}]
    first = payloads(db.query("SELECT a._key AS a, b._key AS b, d._key AS d FROM p AS a, p AS b, "
                              "MATCH (c:p)-[:a*1..3]->(d) LIMIT 2"))
    assert len(first) == 2 and first[0]["a"] == first[1]["a"] and first[0]["b"] == first[1]["b"]
    assert payloads(db.query("SELECT COUNT(*) AS n FROM p AS a, p AS b WHERE a.v = 1 LIMIT 0")) == []


def expected_pairs(nodes, wanted_v):
    return sum(1 for i in range(nodes) for j in range(nodes) if i % 3 == wanted_v)


@pytest.mark.parametrize(
    "query, check",
    [
        ("SELECT COUNT(*) AS n FROM p AS a, p AS b WHERE a.v = 1", lambda rows: rows == [{"n": expected_pairs(12, 1)}]),
        ("SELECT a._key AS k, b.v AS w FROM p AS a, p AS b WHERE b.v = 2 ORDER BY a._key DESC LIMIT 3",
         lambda rows: rows == [{"k": "9", "w": 2}, {"k": "9", "w": 2}, {"k": "9", "w": 2}]),
        ("SELECT SUM(a.v) AS s FROM p AS a, p AS b", lambda rows: rows == [{"s": 12.0 * 12}]),
        ("SELECT COUNT(*) AS n FROM MATCH (x:p)-[:a]->(a), p AS a WHERE a.v = 0", lambda rows: rows == [{"n": 48}]),
    ],
)
def test_from_products_in_every_open_mode(tmp_path, query, check):
    path = str(tmp_path / "src")
    db = DB(path)
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "v": i % 3})) for i in range(12)])
    db.link_many([(f"p/{i}", f"p/{(i + 1) % 12}", "a") for i in range(12)])
    assert check(payloads(db.query(query)))
    db.close()
    for mode in DIRECTORY_MODES:
        other = open_copy(path, mode, tmp_path, name=f"db-{mode}")
        if mode == "paged":
            other.compact()
            other.put("p/extra", json.dumps({"_collection": "q"}))
        assert check(payloads(other.query(query))), mode
        other.close()


def test_long_from_lists():
    db = DB()
    db.put("one/a", json.dumps({"_collection": "one", "v": 1}))
    db.put("two/a", json.dumps({"_collection": "two", "v": 1}))
    db.put("two/b", json.dumps({"_collection": "two", "v": 2}))
    items = ", ".join(f"one AS a{i}" for i in range(20000))
    assert payloads(db.query(f"SELECT COUNT(*) AS n FROM {items}, two AS t")) == [{"n": 2}]
    assert payloads(db.query(f"SELECT a0.v AS x, t._key AS k FROM {items}, two AS t WHERE t.v = 2")) == [{"x": 1, "k": "b"}]
