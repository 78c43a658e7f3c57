"""SHOW TABLES keeps each collection's payload bytes as writes change them: after every kind of
write, in every open mode, its rows equal the rows of a fresh sum over the members (trim_memory
drops the kept sums), and in memory the bytes are those of the members' texts as get() gives them."""

import json
import random

import pytest

from varnoke import DB


def tables(db):
    return [json.loads(r.payload) for r in db.show("SHOW TABLES")]


def text_bytes(db):
    """Per collection, the count and bytes of its members' texts."""
    out = {}
    for row in tables(db):
        slugs = [h.slug for h in db.query(f"SELECT * FROM {row['name']}")]
        out[row["name"]] = (len(slugs), sum(len(db.get(s).encode()) for s in slugs))
    return out


def check(db, memory):
    kept = tables(db)
    db.trim_memory()
    assert kept == tables(db)
    if memory:
        assert {t["name"]: (t["count"], t["size_bytes"]) for t in kept} == text_bytes(db)


def doc(rng, i, collection="c"):
    d = {"_collection": collection, "rank": i % 5, "name": f"n{i}", "pad": "x" * rng.randrange(40)}
    if i % 7 == 0:
        d["note"] = "é\\\"✓"  # texts the coded form leaves as text
    return d


def put_some(db, rng, lo, hi, collection="c"):
    db.put_many([(f"{collection}/{i}", json.dumps(doc(rng, i, collection))) for i in range(lo, hi)])


# Each write, in turn; every one is followed by a check.
WRITES = [
    ("new members", lambda db, rng: put_some(db, rng, 0, 300)),
    ("another collection", lambda db, rng: put_some(db, rng, 0, 40, "d")),
    ("re-puts", lambda db, rng: [db.put(f"c/{i}", json.dumps(doc(rng, i + 1))) for i in range(0, 300, 9)]),
    ("moves between collections", lambda db, rng: [db.put(f"c/{i}", json.dumps(doc(rng, i, "d")))
                                                   for i in range(5, 300, 31)]),
    ("removals", lambda db, rng: [db.remove(f"c/{i}") for i in range(1, 300, 13)] + [db.remove("d/3")]),
    ("UPDATE of a member", lambda db, rng: db.execute("UPDATE c SET rank = 17 WHERE rank = 1")),
    ("UPDATE adding a member", lambda db, rng: db.execute("UPDATE c SET extra = 'yes' WHERE rank = 2")),
    ("INSERT", lambda db, rng: db.execute("INSERT INTO d (_key, rank) VALUES ('i1', 1), ('i2', 2)")),
    ("a collection emptied and refilled", lambda db, rng: [db.remove(f"d/{i}") for i in range(40)] +
     [db.remove(f"c/{i}") for i in range(5, 300, 31)] + [db.remove("d/i1"), db.remove("d/i2")] +
     [put_some(db, rng, 100, 103, "d")]),
]


def write_all(db, rng, memory):
    for _, write in WRITES:
        write(db, rng)
        check(db, memory)


def test_memory():
    db = DB()
    write_all(db, random.Random(1), True)


@pytest.mark.parametrize("compact", [False, True], ids=["log", "compacted"])
def test_directory_reopened_in_every_mode(tmp_path, compact):
    rng = random.Random(2)
    path = str(tmp_path / "db")
    with DB(path) as db:
        write_all(db, rng, False)
        if compact:
            db.compact()
            check(db, False)
            write_all(db, rng, False)
    with DB(path) as db:
        check(db, False)
        write_all(db, rng, False)
    with DB.open_read_only(path) as db:
        check(db, False)


def test_paged_with_writes_over_the_files(tmp_path):
    rng = random.Random(3)
    path = str(tmp_path / "db")
    with DB(path) as db:
        put_some(db, rng, 0, 300)
        put_some(db, rng, 0, 40, "d")
        db.compact()
    with DB.open_paged(path) as db:
        check(db, False)
        write_all(db, rng, False)
