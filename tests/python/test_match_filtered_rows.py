"""MATCH conditions on pattern variables: rows narrowed by an ordered index, or tested on their values
when the index would list far more ids than the rows it narrows, and rows cut at LIMIT while the
starts are still walked. Random graphs whose tested members mix kinds (ints, floats, strings,
booleans, null, missing, duplicates) and random queries of those shapes give the rows, in their
order, that the same writes give without any index, and under LIMIT the leading rows of the same
query without it; in memory and in every directory open mode, with writes after the compaction and
indexes declared before the data, after it, or after the reopen."""

import json
import random
import shutil

import pytest

from varnoke import DB

MEMBER_VALUES = [0, 1, 2, 3, 3, 5, 5, 5, 7, -4, 2.5, 3.0, 1e300, 9007199254740993, 9007199254740992.0, "3", "5", "a",
                 "ab", "Ab", "b", "", True, False, None, [1], {"x": 1}]
LITERALS = [0, 3, 5, 2.5, -4, 9007199254740992, "3", "a", "ab", "", "true", True, False, None]
OPS = ["=", "<>", "<", ">", "<=", ">="]
INDEXES = ["CREATE INDEX ON c USING btree (rank)", "CREATE INDEX ON c USING btree (name)",
           "CREATE INDEX ON d USING hash (rank)"]
NODES = 160


def sql_literal(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "null"
    if isinstance(value, str):
        return "'" + value + "'"
    return repr(value)


def document(rng, collection):
    doc = {"_collection": collection}
    for field in ("rank", "name"):
        if rng.random() < 0.85:
            doc[field] = rng.choice(MEMBER_VALUES)
    return json.dumps(doc)


def slug(rng):
    """Mostly c nodes, some d nodes, now and then one never stored."""
    roll = rng.random()
    if roll < 0.04:
        return f"e/{rng.randrange(5)}"
    return f"{'c' if roll < 0.8 else 'd'}/{rng.randrange(NODES)}"


def first_writes(db, rng):
    db.put_many([(f"c/{i}", document(rng, "c")) for i in range(NODES)])
    db.put_many([(f"d/{i}", document(rng, "d")) for i in range(NODES // 4)])
    links = []
    for i in range(NODES):
        links += [(f"c/{i}", slug(rng), "k") for _ in range(rng.choice([0, 1, 1, 2, 3]))]
    links += [(f"c/{rng.randrange(NODES)}", f"c/{rng.randrange(NODES)}", "other") for _ in range(NODES // 4)]
    db.link_many(links)


def later_writes(db, rng):
    """Rewrites that change a member's kind, removals, new nodes and edges."""
    for _ in range(NODES // 5):
        db.put(f"c/{rng.randrange(NODES + 20)}", document(rng, "c"))
    for _ in range(NODES // 20):
        db.remove(f"c/{rng.randrange(NODES)}")
    for _ in range(NODES // 4):
        db.link(f"c/{rng.randrange(NODES + 20)}", slug(rng), "k")


def conds(rng, var, count):
    out = []
    for _ in range(count):
        field = rng.choice(["rank", "rank", "name"])
        if field == "name" and rng.random() < 0.3:
            out.append(f"{var}.name ILIKE '{rng.choice(['a%', '%b', '%', 'A_'])}'")
        else:
            out.append(f"{var}.{field} {rng.choice(OPS)} {sql_literal(rng.choice(LITERALS))}")
    return out


def random_query(rng):
    """A shape and its query text without LIMIT: one start by key, or every c node; one hop, two, or
    a variable-length last hop; conditions on any pattern variable."""
    shape = rng.choice(["one start", "all starts", "two hops", "variable hop", "incoming"])
    key = f"a._key = '{rng.randrange(NODES)}'"
    if shape == "one start":
        text = "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k]->(b)"
        where = [key] + conds(rng, "b", rng.choice([1, 1, 2]))
    elif shape == "all starts":
        text = "SELECT a._key AS a, b._key AS b, b.rank AS r FROM MATCH (a:c)-[:k]->(b)"
        where = conds(rng, "b", rng.choice([1, 1, 2]))
    elif shape == "two hops":
        text = "SELECT a._key AS a, b._key AS b, x._key AS x FROM MATCH (a:c)-[:k]->(b)-[:k]->(x)"
        where = conds(rng, rng.choice(["b", "x"]), 1) + conds(rng, "x", rng.choice([0, 1]))
    elif shape == "variable hop":
        text = "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k*1..2]->(b)"
        where = conds(rng, "b", 1)
    else:
        text = "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)<-[:k]-(b)"
        where = conds(rng, "b", rng.choice([1, 2]))
    return f"{text} WHERE {' AND '.join(where)}"


def rows(db, text):
    return [h.payload for h in db.query(text)]


def make(mode, path):
    if mode == "memory":
        return DB()
    return DB(path)


def reopen(db, mode, path):
    """The handle the queries run on, and whether later writes and declarations go to it."""
    if mode == "memory":
        return db
    db.compact()
    db.close()
    return {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)


def build(mode, path, seed, declare):
    """The writes of one seed, with the indexes declared at `declare` (None: no index)."""
    rng = random.Random(seed)
    db = make(mode, path)
    if declare == "before":
        for statement in INDEXES:
            db.execute(statement)
    first_writes(db, rng)
    if declare == "after":
        for statement in INDEXES:
            db.execute(statement)
    if mode == "read-only":
        later_writes(db, rng)  # logged after the compaction the read-only open finds
        return reopen(db, mode, path)
    db = reopen(db, mode, path)
    if declare == "reopened":
        for statement in INDEXES:
            db.execute(statement)
    later_writes(db, rng)
    return db


CASES = [(mode, declare) for mode in ("memory", "writable", "read-only", "paged")
         for declare in ("before", "after", "reopened") if not (declare == "reopened" and mode == "read-only")]


@pytest.mark.parametrize("mode,declare", CASES)
def test_filtered_rows_equal_those_without_an_index(tmp_path, mode, declare):
    seed = sum(map(ord, mode + declare))
    indexed = build(mode, str(tmp_path / "indexed"), seed, declare)
    plain = build(mode, str(tmp_path / "plain"), seed, None)
    rng = random.Random(seed)
    try:
        for _ in range(60):
            text = random_query(rng)
            want = rows(plain, text)
            assert rows(indexed, text) == want, text
            for limit in (0, 1, 2, 5, 40):
                cut = f"{text} LIMIT {limit}"
                assert rows(indexed, cut) == want[:limit], cut
                assert rows(plain, cut) == want[:limit], cut
    finally:
        indexed.close()
        plain.close()
    shutil.rmtree(tmp_path, ignore_errors=True)


def test_a_limit_stops_at_rows_past_a_long_run_that_fails():
    """Passing rows only at the end of the start list, and a hub with more rows than any LIMIT asked:
    the rows under LIMIT are still the leading ones of all rows."""
    db = DB()
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "rank": 1 if i >= 990 else 0})) for i in range(1000)])
    db.link_many([(f"c/{i}", f"c/{(i + 1) % 1000}", "k") for i in range(1000)] +
                 [("c/500", f"c/{j}", "k") for j in range(1000)])
    text = "SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k]->(b) WHERE b.rank = 1"
    every = rows(db, text)
    assert [json.loads(r)["a"] for r in every[:10]] == ["500"] * 10
    assert len(every) == 10 + 10
    for limit in (1, 9, 10, 11, 19, 20, 21):
        assert rows(db, f"{text} LIMIT {limit}") == every[:limit]
    for where in ("b.rank > 0", "b.rank <> 0", "b.rank >= 1"):
        assert rows(db, f"SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k]->(b) WHERE {where} LIMIT 3") == every[:3]


def test_a_limit_cuts_the_rows_a_spatial_filter_keeps_in_their_order():
    """Function filters beside the conditions: the rows kept under LIMIT are the leading ones the
    filters and conditions keep without it."""
    db = DB()
    db.execute("CREATE INDEX ON c USING btree (rank)")
    rng = random.Random(7)
    for i in range(400):
        doc = {"_collection": "c", "rank": rng.choice([0, 1, "1", None]),
               "geometry": {"type": "Point", "coordinates": [rng.uniform(0, 2), rng.uniform(0, 2)]}}
        db.put(f"c/{i}", json.dumps(doc))
    db.link_many([(f"c/{i}", f"c/{rng.randrange(400)}", "k") for i in range(400) for _ in range(rng.randrange(3))])
    for where in ("ST_DWITHIN(b.geometry, POINT(1 1), 40000)",
                  "b.rank = 1 AND ST_DWITHIN(b.geometry, POINT(0.5 0.5), 60000)",
                  "b.rank <> 0 AND ST_DWITHIN(b.geometry, POINT(1.5 1), 30000)"):
        text = f"SELECT a._key AS a, b._key AS b FROM MATCH (a:c)-[:k]->(b) WHERE {where}"
        every = rows(db, text)
        assert len(every) > 5, where
        for limit in (1, 3, len(every) - 1, len(every) + 1):
            assert rows(db, f"{text} LIMIT {limit}") == every[:limit], (where, limit)
