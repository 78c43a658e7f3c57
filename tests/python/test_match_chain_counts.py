"""Counts, sums and groups over every path of a chain, counted per node rather than per row, and
chains walked from the end their conditions narrow: the answers equal a brute-force walk of the
test's own copy of the graph, written from either end, in memory and in every directory open mode
after a compaction and later writes. EXPLAIN names the variable a turned walk starts from."""

import json
import random
from collections import Counter

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

NODES = 40


def build_model(seed=5):
    rng = random.Random(seed)
    numbers = {i: rng.randrange(10) for i in range(NODES)}
    numbers[3] = 2.5  # a fraction: its sums must round as the rows' own sums do
    numbers[39] = None  # stored without a number
    edges = [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(120)]
    edges += [(1, NODES + 5), (NODES + 5, 2)]  # a node never stored
    return numbers, edges


def load(db, numbers, edges):
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p", **({} if n is None else {"n": n})}))
                 for i, n in numbers.items()])
    db.link_many([(f"p/{a}", f"p/{b}", "k") for a, b in edges])


def later_writes(db, numbers, edges):
    """New numbers, a removed node (its edges go with it), a new node and new edges."""
    db.put("p/4", json.dumps({"_collection": "p", "n": 7}))
    numbers[4] = 7
    db.remove("p/6")
    del numbers[6]
    edges[:] = [(a, b) for a, b in edges if 6 not in (a, b)]
    db.put(f"p/{NODES}", json.dumps({"_collection": "p", "n": 1}))
    numbers[NODES] = 1
    new = [(NODES, 0), (0, NODES), (2, 4), (4, 2)]
    db.link_many([(f"p/{a}", f"p/{b}", "k") for a, b in new])
    edges += new


def paths(numbers, edges, hops):
    """Every walk of `hops` out-steps from the stored nodes, over stored nodes only."""
    out = {}
    for a, b in edges:
        out.setdefault(a, []).append(b)
    live = set(numbers)
    walks = [(a,) for a in live]
    for _ in range(hops):
        walks = [w + (b,) for w in walks for b in out.get(w[-1], []) if b in live]
    return walks


def value(numbers, i):
    return numbers.get(i)


# (forward form, the same written from its other end, its answer over the walks)
def expected_forms(numbers, edges):
    n = lambda i: value(numbers, i)
    lt = lambda i, t: n(i) is not None and n(i) < t
    two = paths(numbers, edges, 2)
    one = paths(numbers, edges, 1)
    kept = [w for w in two if lt(w[2], 4)]
    middle = [w for w in two if lt(w[1], 5) and lt(w[2], 8)]
    sum_a = sum(n(a) or 0 for a, b in one if lt(b, 5))
    by_key = Counter(f"{b}" for a, b, c in two if lt(a, 8) and lt(c, 6))
    by_n = Counter(n(b) for a, b in one if lt(a, 7))
    return [
        ("SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE c.n < 4",
         "SELECT COUNT(*) AS c FROM MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) WHERE c.n < 4",
         [{"c": len(kept)}]),
        ("SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE b.n < 5 AND c.n < 8",
         "SELECT COUNT(*) AS c FROM MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) WHERE b.n < 5 AND c.n < 8",
         [{"c": len(middle)}]),
        ("SELECT SUM(a.n) AS s, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) WHERE b.n < 5",
         "SELECT SUM(a.n) AS s, COUNT(*) AS c FROM MATCH (b:p)<-[:k]-(a:p) WHERE b.n < 5",
         [{"s": float(sum_a), "c": sum(1 for a, b in one if lt(b, 5))}]),
        ("SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) "
         "WHERE a.n < 8 AND c.n < 6 GROUP BY b._key",
         "SELECT b._key AS k, COUNT(*) AS c FROM MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) "
         "WHERE a.n < 8 AND c.n < 6 GROUP BY b._key",
         sorted(by_key.items())),
        ("SELECT b.n AS k, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) WHERE a.n < 7 GROUP BY b.n",
         "SELECT b.n AS k, COUNT(*) AS c FROM MATCH (b:p)<-[:k]-(a:p) WHERE a.n < 7 GROUP BY b.n",
         sorted(by_n.items(), key=lambda kv: json.dumps(kv))),
    ]


def answer(db, text):
    rows = [json.loads(h.payload) for h in db.query(text)]
    if "GROUP BY b.n" in text:
        return sorted(((r.get("k"), r["c"]) for r in rows), key=lambda kv: json.dumps(kv))
    if "GROUP BY" in text:
        return sorted((r["k"], r["c"]) for r in rows)
    return rows


def check(db, numbers, edges):
    for forward, backward, want in expected_forms(numbers, edges):
        assert answer(db, forward) == want, forward
        assert answer(db, backward) == want, backward


def test_chain_counts_in_memory_before_and_after_writes():
    numbers, edges = build_model()
    with DB() as db:
        load(db, numbers, edges)
        check(db, numbers, edges)
        later_writes(db, numbers, edges)
        check(db, numbers, edges)


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_chain_counts_in_every_open_mode(tmp_path, mode):
    numbers, edges = build_model()
    path = str(tmp_path / "src")
    with DB(path) as db:
        load(db, numbers, edges)
        db.compact()
    with open_copy(path, mode, tmp_path) as db:
        check(db, numbers, edges)
        if mode != "read-only":
            later_writes(db, numbers, edges)
            check(db, numbers, edges)


@pytest.mark.parametrize("text, start", [
    ("SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE c.n < 4", "c"),
    ("SELECT SUM(a.n) AS s FROM MATCH (a:p)-[:k]->(b:p) WHERE b.n < 5 ORDER BY s LIMIT 1", "b"),
    ("SELECT COUNT(*) AS c FROM MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) WHERE c.n < 4", None),
    ("SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) WHERE a.n < 4 AND b.n < 4", None),
    ("SELECT MIN(a.n) AS m FROM MATCH (a:p)-[:k]->(b:p) WHERE b.n < 5", None),
    ("SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) WHERE b.n < 5 GROUP BY b._key", None),
])
def test_explain_names_the_start_of_a_turned_walk(text, start):
    numbers, edges = build_model()
    with DB() as db:
        load(db, numbers, edges)
        (row,) = [json.loads(h.payload) for h in db.explain(text)]
        assert row.get("start") == start
        assert row["step"] == "MATCH Aggregate"
    with DB() as db:
        db.put("q/1", json.dumps({"_collection": "q", "n": 1}))  # hops may reach nodes outside p
        load(db, numbers, edges)
        (row,) = [json.loads(h.payload) for h in db.explain(text)]
        assert "start" not in row


# Hops as (direction, type): the count of the walks from every node, from the test's own edges.
EVERY_NODE_CHAINS = {
    "(a:p)-[:k]->(b)": [("out", "k")],
    "(a:p)<-[:k]-(b)": [("in", "k")],
    "(a:p)-[:k]-(b)": [("both", "k")],
    "(a:p)-[:k]->(b)-[:k]->(c)": [("out", "k"), ("out", "k")],
    "(a:p)-[:k]->(b)<-[:k]-(c)": [("out", "k"), ("in", "k")],
    "(a:p)<-[]-(b)-[]->(c)": [("in", None), ("out", None)],
    "(a:p)<-[:k]-(b)<-[:k]-(c)": [("in", "k"), ("in", "k")],
}


def walk_count(edges, nodes, hops):
    ends = [(a, None) for a in nodes]
    for direction, kind in hops:
        steps = []
        for at, _ in ends:
            for a, b, t in edges:
                if kind is not None and t != kind:
                    continue
                if direction in ("out", "both") and a == at:
                    steps.append((b, None))
                if direction in ("in", "both") and b == at:
                    steps.append((a, None))
        ends = steps
    return len(ends)


@pytest.mark.parametrize("others", ["none", "collection", "type"])
def test_counts_from_every_node(others):
    """Every node a start, every edge between live nodes: the counts come from list sizes alone
    unless another collection or edge type is stored."""
    rng = random.Random(9)
    nodes = list(range(12))
    edges = [(rng.randrange(12), rng.randrange(12), "k") for _ in range(30)] + [(3, 3, "k"), (4, 5, "k"), (4, 5, "k")]
    with DB() as db:
        db.put_many([(f"p/{i}", json.dumps({"_collection": "p"})) for i in nodes])
        if others == "collection":
            db.put("q/0", json.dumps({"_collection": "q"}))
            edges.append((0, "q0", "k"))
        if others == "type":
            edges.append((1, 2, "j"))
        db.link_many([(f"p/{a}", "q/0" if b == "q0" else f"p/{b}", t) for a, b, t in edges])
        db.unlink("p/4", "p/5", "k")  # the model keeps the parallel edges that are left
        left = db.edges_between("p/4", "p/5")
        edges = [e for e in edges if e[:2] != (4, 5)] + [(4, 5, "k")] * len(left)
        for chain, hops in EVERY_NODE_CHAINS.items():
            got = json.loads(db.query(f"SELECT COUNT(*) AS n FROM MATCH {chain}")[0].payload)["n"]
            assert got == walk_count(edges, nodes, hops), chain
