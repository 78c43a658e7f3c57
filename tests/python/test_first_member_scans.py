"""The first member scan on a fresh handle fills the kept columns from the payloads, which over a
compacted directory lie in another order than the collection's. The first and the repeated scans
(ORDER BY, aggregates, LIKE, DISTINCT, equality) give what the documents say, in memory and in every
open mode, for a member of mixed kinds, missing, non-ASCII text, in large documents stored as text
beside packed ones, and after later writes and removals; a payload found damaged is the one a scan
in the collection's order meets first, wherever it lies in the file."""

import json
import os
import random
import shutil

import pytest

from open_modes import OPENERS, check_after_writes, check_directory_mode, compacted_directory
from test_sort_columns import MISSING, order_key
from varnoke import DB

COUNT = 4500  # above the size from which scans keep member columns
BIG = 10 ** 9
LARGE = "y" * 70_000  # a document past the size compaction packs: stored as its text
TEXTS = ["k1", "k12", "k2", "é", "éa", "\u4e2d", "\U0001F600x", "a\"b", "", "K1"]


def member(rng):
    """Mostly texts that repeat; now and then a number, null, a boolean, a list or nothing."""
    if rng.random() < 0.85:
        return rng.choice(TEXTS) + str(rng.randrange(40))
    return rng.choice([MISSING, None, True, 7, -3, [1, "k1"], {"k": 1}])


def is_large(i):
    return i % 900 == 450


def document(i, rng):
    doc = {"_collection": "t", "mark": f"mark{i:05d}", "n": rng.randrange(-500, 500)}
    s = member(rng) if i > 0 else "k1"  # the first node's member is a text: the columns apply
    if s is not MISSING:
        doc["s"] = s
    if rng.random() < 0.05:
        doc["n"] = rng.choice(["7", None, 2.5])
    if is_large(i):
        doc["body"] = LARGE
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5)


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def check(db):
    """Each scan twice, the first on whatever the columns hold, against the documents."""
    docs = rows(db, "SELECT * FROM t")  # in the collection's order; fills no column
    s = [d.get("s", MISSING) for d in docs]
    numbers = [d["n"] for d in docs if isinstance(d.get("n"), (int, float))]
    for _ in range(2):
        for direction in ("", " DESC"):
            marks = [r["mark"] for r in rows(db, f"SELECT mark FROM t ORDER BY s{direction} LIMIT 40")]
            ordered = sorted(range(len(docs)), key=lambda i: order_key(s[i]), reverse=bool(direction))
            assert marks == [docs[i]["mark"] for i in ordered[:40]]
        (got,) = rows(db, "SELECT SUM(n) AS a, MIN(n) AS b, MAX(n) AS c, COUNT(n) AS d FROM t")
        assert got == {"a": sum(numbers), "b": min(numbers), "c": max(numbers), "d": len(numbers)}
        for prefix in ("k1", "é", "\u4e2d"):
            want = [d["mark"] for d, v in zip(docs, s) if isinstance(v, str) and v.startswith(prefix)]
            assert [r["mark"] for r in rows(db, f"SELECT mark FROM t WHERE s LIKE '{prefix}%'")] == want
        text = next(v for v in s if isinstance(v, str) and v.startswith("é"))
        assert rows(db, f"SELECT COUNT(*) AS c FROM t WHERE s = '{text}'") == [{"c": s.count(text)}]
        assert rows(db, "SELECT DISTINCT s FROM t") == rows(db, f"SELECT DISTINCT s FROM t LIMIT {BIG}")


def later_writes(db, round_):
    """Rewrites that change a member's kind or text, removals and new nodes."""
    rng = random.Random(round_)
    for i in range(round_, COUNT, 37):
        db.put(f"t/{i}", document(i + 1, rng))
    for i in range(round_ + 5, COUNT, 211):
        db.remove(f"t/{i}")
    db.put_many([(f"t/new{round_}-{i}", document(i, rng)) for i in range(1, 60)])


def load(db):
    rng = random.Random(3)
    db.put_many([(f"t/{i}", document(i, rng)) for i in range(COUNT)])


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    return compacted_directory(tmp_path_factory, load, "fill")


def test_in_memory_with_writes_between_scans():
    with DB() as db:
        load(db)
        check_after_writes(db, check, later_writes, 2)


@pytest.mark.parametrize("mode", list(OPENERS))
def test_directory_modes(compacted, tmp_path, mode):
    check_directory_mode(compacted, mode, tmp_path, check, later_writes, 1)


def marks_in_file(path):
    """Each node's mark by where its payload lies in payloads.bin."""
    with open(os.path.join(path, "payloads.bin"), "rb") as f:
        data = f.read()
    return sorted((data.find(f"mark{i:05d}".encode()), i) for i in range(COUNT)), data


@pytest.mark.parametrize("mode", list(OPENERS))
@pytest.mark.parametrize("sql", ["SELECT mark FROM t ORDER BY s LIMIT 3", "SELECT SUM(n) FROM t"])
def test_the_damaged_payload_named_is_the_first_in_the_collection(compacted, tmp_path, mode, sql):
    with DB.open_read_only(compacted) as db:
        order = [int(r["mark"][4:]) for r in rows(db, "SELECT mark FROM t")]
    position = {i: at for at, i in enumerate(order)}
    placed, data = marks_in_file(compacted)
    # Two packed payloads that lie in the file the other way round from the collection's order.
    packed = [i for i in order if not is_large(i)]
    first = packed[len(packed) // 2]
    later = next(i for _, i in placed if position[i] > position[first] and not is_large(i))
    assert data.find(f"mark{later:05d}".encode()) < data.find(f"mark{first:05d}".encode())
    path = str(tmp_path / "db")
    shutil.copytree(compacted, path)
    damaged = bytearray(data)
    for i in (first, later):
        damaged[data.find(f"mark{i:05d}".encode())] ^= 1
    with open(os.path.join(path, "payloads.bin"), "wb") as f:
        f.write(damaged)
    with OPENERS[mode](path) as db:
        with pytest.raises(OSError) as error:
            db.query(sql)
        assert str(error.value) == f"payloads.bin is damaged: the payload of node 't/{first}' fails its checksum"
