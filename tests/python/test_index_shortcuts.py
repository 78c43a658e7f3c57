"""Queries that an index answers without listing the collection answer exactly as the listing does:
MIN and MAX read at an end of an ordered index, ORDER BY with LIMIT and OFFSET walked in the index,
IN and OR of equalities read under the index's keys.
Random histories over a field that mixes every kind (ints, floats, both zeros, strings, booleans,
null, missing, arrays, many duplicates) are played on a collection whose field has an ordered index
(made before the data or after the first writes); every query must give, byte for byte and in the
same order (ties included), the rows of the same query with a condition every member passes, which
the shortcuts do not take. Each history runs in memory and on a directory opened writable, read-only
and paged, with writes after its compaction."""

import json
import random

import pytest

from varnoke import DB

MISSING = object()
NUMBERS = [0, 0, -0.0, 1, 1.0, 2, 2.5, -3, 7, 7, 2**53 + 1, 1e300, -1e300, 0.1]
OTHERS = ["a", "b", "", "10", "é", True, False, None, MISSING, MISSING]
MODES = ["memory", "writable", "read-only", "paged"]


def random_value(rng, palette):
    return rng.choice(palette)


def palette_of(rng):
    """A value pool: numbers only, numbers without negatives (MIN then lands on a zero), or mixed
    kinds, with or without arrays (which the index does not list)."""
    numbers = NUMBERS if rng.random() < 0.6 else [x for x in NUMBERS if not x < 0 and x != 0.1]
    kind = rng.choice(["numbers", "mixed", "mixed", "arrays"])
    if kind == "numbers":
        return numbers
    pool = numbers + OTHERS
    return pool + [[1], [0, 2]] if kind == "arrays" else pool


def history(seed):
    """The first writes (before a compaction) and the later ones, as (op, key, value) triples."""
    rng = random.Random(seed)
    palette = palette_of(rng)
    count = rng.randrange(1, 40)
    first = [("put", str(i), random_value(rng, palette)) for i in range(count)]
    later = []
    for _ in range(rng.randrange(0, 15)):
        key = str(rng.randrange(count + 5))
        later.append(("remove", key, None) if rng.random() < 0.3 else ("put", key, random_value(rng, palette)))
    return first, later


def play(db, operations):
    db.begin_bulk()  # one log write instead of one per operation
    for op, key, value in operations:
        if op == "remove":
            db.remove(f"c/{key}")
            continue
        doc = {"_collection": "c", "i": int(key)}
        if value is not MISSING:
            doc["n"] = value
        db.put(f"c/{key}", json.dumps(doc))
    db.end_bulk()


def create_index(db):
    db.execute("CREATE INDEX ON c USING btree (n)")


def opened(mode, seed, index_first, tmp_path):
    """A handle on the history of `seed` in `mode`: in memory, or a directory compacted after the
    first writes with the later ones on top (written by a writable handle, the read-only open
    replaying them from the log; written by the paged handle itself)."""
    first, later = history(seed)
    if mode == "memory":
        db = DB()
        if index_first:
            create_index(db)
        play(db, first)
        if not index_first:
            create_index(db)
        play(db, later)
        return db
    path = str(tmp_path / f"db-{seed}-{index_first}")
    with DB(path) as db:
        if index_first:
            create_index(db)
        play(db, first)
        if not index_first:
            create_index(db)
        db.compact()
    if mode == "paged":
        db = DB.open_paged(path)
        play(db, later)
        return db
    db = DB(path)
    play(db, later)
    if mode == "writable":
        return db
    db.close()
    return DB.open_read_only(path)


def rows(db, sql):
    return [(hit.slug, hit.payload) for hit in db.query(sql)]


def paging_queries(rng):
    out = []
    for _ in range(12):
        direction = rng.choice(["", " ASC", " DESC"])
        columns = rng.choice(["_key, n", "_key, i", "n", "_key, n, i"])
        limit, offset = rng.randrange(0, 8), rng.randrange(0, 45)
        out.append(f"SELECT {columns} FROM c{{where}} ORDER BY n{direction} LIMIT {limit} OFFSET {offset}")
    return out


AGGREGATES = [
    "SELECT MIN(n) AS lo FROM c{where}",
    "SELECT MAX(n) AS hi FROM c{where}",
    "SELECT MIN(n) AS lo, MAX(n) AS hi, COUNT(*) AS k FROM c{where}",
    "SELECT MAX(n), MIN(n), MAX(n) AS again FROM c{where}",
    "SELECT _key, n FROM c{where} ORDER BY n",
    "SELECT _key, i FROM c{where} ORDER BY n DESC",
]

# Literals of the values the histories store (and NULL, which the index cannot answer).
LITERALS = ["0", "-0.0", "1", "1.0", "2", "2.5", "-3", "7", "9007199254740993", "'a'", "''", "'10'", "TRUE", "FALSE",
            "NULL"]


def key_queries(rng):
    """An IN or an OR of equalities on n, alone or beside a test of another field, with or without a
    LIMIT; the reference puts it in an OR with a test no member passes."""
    out = []
    for _ in range(10):
        literals = [rng.choice(LITERALS) for _ in range(rng.randrange(1, 4))]
        if rng.random() < 0.5:
            keys = f"n IN ({', '.join(literals)})"
        else:  # one equality alone is the equality route's, in the index's stored order
            keys = " OR ".join(f"n = {literal}" for literal in literals + [rng.choice(LITERALS)])
        also = rng.choice(["", " AND i > 3", " AND i < 20"])
        limit = rng.choice(["", " LIMIT 1", " LIMIT 3", " LIMIT 10"])
        fast = f"SELECT _key, n FROM c WHERE {f'({keys})' if also else keys}{also}{limit}"
        out.append((fast, f"SELECT _key, n FROM c WHERE ({keys} OR i < 0){also}{limit}"))
    return out


SEEDS = range(12)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("index_first", [True, False], ids=["index-first", "index-after"])
def test_index_ends_and_offset_walks_answer_as_the_listing(mode, index_first, tmp_path):
    for seed in SEEDS:
        rng = random.Random(seed * 7 + 1)
        with opened(mode, seed, index_first, tmp_path) as db:
            for sql in AGGREGATES + paging_queries(rng):
                got = rows(db, sql.format(where=""))
                want = rows(db, sql.format(where=" WHERE i >= 0"))
                assert got == want, (seed, history(seed), sql)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("index_first", [True, False], ids=["index-first", "index-after"])
def test_in_and_or_of_keys_answer_in_member_order(mode, index_first, tmp_path):
    for seed in SEEDS:
        rng = random.Random(seed * 11 + 5)
        with opened(mode, seed, index_first, tmp_path) as db:
            for fast, reference in key_queries(rng):
                assert rows(db, fast) == rows(db, reference), (seed, history(seed), fast)
