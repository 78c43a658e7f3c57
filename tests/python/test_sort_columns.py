"""ORDER BY without an index over sets large enough for the kept member columns gives the value order
of the documents, evaluated here: members of every kind (strings with escapes and non-ASCII text,
numbers, booleans, null, absent, arrays, objects), many ties, ASC and DESC, two keys, LIMIT and
OFFSET; the first run fills the columns and the second reads them. In memory and in every open mode
of a compacted directory, before and after writes that change kinds, remove nodes and add new ones."""

import json
import random

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory
from varnoke import DB

COUNT = 5000  # above the size from which scans keep member columns
MISSING = object()

QUERIES = [
    ("s",), ("s DESC",), ("n",), ("n DESC",), ("s", "n DESC"), ("n", "s"), ("s DESC", "n"), ("_key",),
]
PAGES = [(None, None), (5, None), (1, None), (7, 1000), (40, 4990)]


def value(rng, favoured):
    """Mostly the favoured kind, from a small pool so that values repeat; any kind now and then."""
    if rng.random() < 0.8:
        return favoured(rng)
    return rng.choice([
        MISSING, None, True, False, -0.0, 0, 2.5, 10 ** 20, "", "a", "é", "a\nb", "\u00ff\U0001f600", [1], [],
        {"k": "v"}, {},
    ])


def text(rng):
    return rng.choice(["", "a", "ab", "b", "B", "é", "e\u0301", "z\"q", "tab\t", "\u4e2d", "10", "9"]) + str(
        rng.randrange(50))


def number(rng):
    return rng.choice([rng.randrange(-20, 20), rng.randrange(100) / 4, -0.0, 1e300])


def document(rng, i):
    doc = {"_collection": "t", "i": i}
    for name, favoured in (("s", text), ("n", number)):
        v = value(rng, favoured) if i > 0 else favoured(rng)  # the first node is of the favoured kinds
        if v is not MISSING:
            doc[name] = v
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5)


def order_key(v):
    """Absent, null, false, true, numbers, strings bytewise, then arrays and objects tied."""
    if v is MISSING:
        return (0,)
    if v is None:
        return (1,)
    if isinstance(v, bool):
        return (2, v)
    if isinstance(v, (int, float)):
        return (3, float(v))
    if isinstance(v, str):
        return (4, v.encode())
    return (5,)


def expected(docs, keys, limit, offset):
    """The stable sort of the documents (a whole scan's order) by the keys, paged."""
    rows = list(docs)
    for key in reversed(keys):
        name, _, direction = key.partition(" ")
        rows.sort(key=lambda row: order_key(row[1].get(name, MISSING)), reverse=direction == "DESC")
    start = offset or 0
    return [slug for slug, _ in (rows[start:] if limit is None else rows[start:start + limit])]


def check(db):
    docs = [(h.slug, json.loads(h.payload)) for h in db.query("SELECT * FROM t")]
    for keys in QUERIES:
        for limit, offset in PAGES:
            sql = "SELECT _key FROM t ORDER BY " + ", ".join(keys) + (
                f" LIMIT {limit}" if limit is not None else "") + (f" OFFSET {offset}" if offset else "")
            want = expected(docs, keys, limit, offset)
            assert [h.slug for h in db.query(sql)] == want, sql
            assert [h.slug for h in db.query(sql)] == want, sql  # from the columns the first run kept


def load(db):
    rng = random.Random(7)
    db.put_many([(f"t/k{i}", document(rng, i)) for i in range(COUNT)])


def later_writes(db, round_):
    """Re-puts that change kinds, an UPDATE, removals and new nodes."""
    rng = random.Random(round_)
    for i in range(1 + round_, COUNT, 97):
        db.put(f"t/k{i}", document(rng, i))
    db.execute(f"UPDATE t SET s = 'u{round_}' WHERE n > 20")
    db.execute("UPDATE t SET n = 'text' WHERE n = 0")
    for i in range(3 + round_, COUNT, 401):
        db.remove(f"t/k{i}")
    db.put(f"t/new{round_}", document(rng, round_ + 1))


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    """Compacted, with later writes on top."""
    path = compacted_directory(tmp_path_factory, load, "sorts")
    with DB(path) as db:
        later_writes(db, 9)
    return path


def test_in_memory_with_writes_between_sorts():
    db = DB()
    load(db)
    check_after_writes(db, check, later_writes, 2)


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_directory_modes(compacted, tmp_path, mode):
    check_directory_mode(compacted, mode, tmp_path, check, later_writes, 2)
