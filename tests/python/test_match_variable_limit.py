"""MATCH with a variable-length last hop and LIMIT: the rows are the leading rows of the same query
without LIMIT, in its order (every row of the first depth, start by start, before any deeper row),
whether the first depth gives them or the deeper ones are needed. Random graphs (nodes without
edges, hubs, loops, edges to nodes of another collection and to slugs never stored) and random
queries (hop ranges, directions, a single hop before, conditions on the start and the end, paths)
from fixed seeds, in memory and in every directory open mode after a compaction with later writes."""

import json
import random
import shutil

import pytest

from varnoke import DB

NODES = 120


def slug(rng):
    roll = rng.random()
    if roll < 0.03:
        return f"e/{rng.randrange(5)}"  # never stored
    return f"{'c' if roll < 0.85 else 'd'}/{rng.randrange(NODES)}"


def document(rng, collection):
    return json.dumps({"_collection": collection, "rank": rng.randrange(4)})


def first_writes(db, rng):
    db.put_many([(f"c/{i}", document(rng, "c")) for i in range(NODES)])
    db.put_many([(f"d/{i}", document(rng, "d")) for i in range(NODES // 4)])
    links = []
    for i in range(NODES):
        # Most nodes have no edge: the first depth often falls short of the LIMIT.
        links += [(f"c/{i}", slug(rng), "k") for _ in range(rng.choice([0, 0, 0, 0, 1, 1, 2]))]
    links += [("c/7", f"c/{j}", "k") for j in range(0, NODES, 9)]  # a hub
    links += [("c/3", "c/3", "k"), (f"c/{rng.randrange(NODES)}", f"c/{rng.randrange(NODES)}", "other")]
    db.link_many(links)


def later_writes(db, rng):
    for _ in range(NODES // 10):
        db.put(f"c/{rng.randrange(NODES + 10)}", document(rng, "c"))
    for _ in range(NODES // 30):
        db.remove(f"c/{rng.randrange(NODES)}")
    for _ in range(NODES // 6):
        db.link(f"c/{rng.randrange(NODES + 10)}", slug(rng), "k")


def random_query(rng):
    hops = rng.choice(["*1..2", "*1..3", "*2", "*2..3", "*..2", "*1..2", "*3..4"])
    hop = rng.choice(["-[:k{}]->", "-[:k{}]->", "-[:k{}]->", "<-[:k{}]-", "-[:k{}]-", "-[{}]->"]).format(hops)
    before = rng.random() < 0.25
    pattern = f"(a:c)-[:k]->(m){hop}(b)" if before else f"(a:c){hop}(b)"
    where = []
    if rng.random() < 0.3:
        where.append(f"a.rank = {rng.randrange(4)}")
    if rng.random() < 0.3:
        where.append(f"b.rank {rng.choice(['=', '<>', '<'])} {rng.randrange(4)}")
    path = rng.random() < 0.15
    if path:
        text = f"SELECT a._key AS a, b._key AS b, length(p) AS n FROM MATCH p = {pattern}"
    else:
        text = f"SELECT a._key AS a, b._key AS b FROM MATCH {pattern}"
    return text + (f" WHERE {' AND '.join(where)}" if where else "")


def rows(db, text):
    return [h.payload for h in db.query(text)]


def build(mode, path, seed):
    rng = random.Random(seed)
    if mode == "memory":
        db = DB()
        first_writes(db, rng)
        later_writes(db, rng)
        return db
    db = DB(path)
    first_writes(db, rng)
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.compact()
    later_writes(db, rng)
    db.close()
    db = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
    if mode == "paged":
        later_writes(db, rng)
    return db


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_limited_rows_lead_the_unlimited_ones(tmp_path, mode):
    db = build(mode, str(tmp_path / "db"), f"var-{mode}")
    rng = random.Random(f"queries-{mode}")
    try:
        for _ in range(50):
            text = random_query(rng)
            every = rows(db, text)
            for limit in sorted({0, 1, 3, 10, 40, len(every) - 1, len(every), len(every) + 1} - {-1}):
                assert rows(db, f"{text} LIMIT {limit}") == every[:limit], f"{text} LIMIT {limit}"
    finally:
        db.close()
    shutil.rmtree(tmp_path, ignore_errors=True)


def test_deeper_rows_follow_every_start_s_first_depth():
    """A chain a -> b -> c and a node x -> y: the rows of depth 1 of every start come first, so a
    LIMIT past them takes the rows of depth 2 in start order."""
    db = DB()
    db.put_many([(f"c/{k}", json.dumps({"_collection": "c"})) for k in "abcxyz"])
    db.link_many([("c/a", "c/b", "k"), ("c/b", "c/c", "k"), ("c/x", "c/y", "k"), ("c/y", "c/z", "k")])
    text = "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k*1..2]->(b)"
    every = [(json.loads(r)["a"], json.loads(r)["b"]) for r in rows(db, text)]
    assert every == [("a", "b"), ("b", "c"), ("x", "y"), ("y", "z"), ("a", "c"), ("x", "z")]
    for limit in range(8):
        assert [(json.loads(r)["a"], json.loads(r)["b"]) for r in rows(db, f"{text} LIMIT {limit}")] == every[:limit]
