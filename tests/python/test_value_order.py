"""ORDER BY over fields that mix kinds: one order for every sort (absent, null, false, true, numbers,
strings bytewise, then arrays and objects, which tie), reversed whole for DESC, the same through an
ordered index as through the general sort, in memory and in every open mode of a directory."""

import json

import pytest

from open_modes import open_copy
from varnoke import DB

# (key, value of x); MISSING leaves x out. Listed in ascending order; no two tie.
MISSING = object()
ASCENDING = [
    ("absent", MISSING),
    ("null", None),
    ("false", False),
    ("true", True),
    ("neg", -7),
    ("zero", 0.0),
    ("half", 0.5),
    ("two", 2),
    ("big", 10 ** 20),
    ("empty", ""),
    ("digits", "10"),
    ("B", "B"),
    ("a", "a"),
    ("a space", "a "),
    ("ab", "ab"),
    ("accent", "é"),
    ("array", [1, 2]),
]
# The order in which the documents are stored: no order of kinds or values.
STORED = ["two", "a", "null", "array", "big", "true", "B", "absent", "zero", "ab", "neg", "accent", "false",
          "digits", "a space", "half", "empty"]


def document(key, value):
    doc = {"_collection": "c", "y": len(key)}
    if value is not MISSING:
        doc["x"] = value
    return doc


def load(db, indexed):
    values = dict(ASCENDING)
    for key in STORED:
        db.put(f"c/{key}", json.dumps(document(key, values[key])))
    if indexed:
        db.execute("CREATE INDEX ON c USING btree (x)")


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


def page(order, limit, offset):
    start = offset or 0
    return order[start:] if limit is None else order[start:start + limit]


def ordered_answers(db):
    """Every ORDER BY x shape, with the keys it must give."""
    ascending = [key for key, _ in ASCENDING]
    descending = ascending[::-1]
    cases = []
    for direction, want in (("", ascending), (" DESC", descending)):
        for limit, offset in ((None, None), (3, None), (1, None), (4, 2), (40, None)):
            tail = direction + (f" LIMIT {limit}" if limit is not None else "") + (
                f" OFFSET {offset}" if offset is not None else "")
            expected = page(want, limit, offset)
            cases.append((f"SELECT _key, x FROM c ORDER BY x{tail}", expected))
            cases.append((f"SELECT * FROM c ORDER BY x{tail}", expected))
            cases.append((f"SELECT _key FROM c WHERE y > 0 ORDER BY x{tail}", expected))
    return [(sql, keys(db, sql), want) for sql, want in cases]


def handles(tmp_path, indexed):
    """(name, handle) in memory and over one directory in each open mode, the paged one after a
    compaction with a later write on top."""
    memory = DB()
    load(memory, indexed)
    yield "memory", memory
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db, indexed)
    for mode in ("writable", "read-only"):
        with open_copy(path, mode, tmp_path, f"copy-{mode}") as db:
            yield mode, db
    with DB(path) as db:
        db.compact()
        db.put("c/zero", json.dumps(document("zero", 0.0)))
    with DB.open_paged(path) as db:
        yield "paged", db


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "btree"])
def test_mixed_kinds_sort_in_one_order(tmp_path, indexed):
    for name, db in handles(tmp_path, indexed):
        for sql, got, want in ordered_answers(db):
            assert got == want, f"{name}: {sql}"


def test_arrays_and_objects_tie_in_input_order():
    with DB() as db:
        for key, value in [("o", {"k": 1}), ("n", 3), ("a", [0]), ("s", "z"), ("e", [])]:
            db.put(f"c/{key}", json.dumps({"_collection": "c", "x": value}))
        assert keys(db, "SELECT _key FROM c ORDER BY x") == ["n", "s", "o", "a", "e"]
        assert keys(db, "SELECT _key FROM c ORDER BY x DESC") == ["o", "a", "e", "s", "n"]
        assert keys(db, "SELECT _key FROM c ORDER BY x DESC LIMIT 2") == ["o", "a"]


@pytest.mark.parametrize("sql, want", [
    ("SELECT _key FROM c ORDER BY flag", ["f1", "f2", "f3", "t1", "t2"]),
    ("SELECT _key FROM c ORDER BY flag DESC", ["t1", "t2", "f1", "f2", "f3"]),
    ("SELECT _key FROM c ORDER BY flag LIMIT 2", ["f1", "f2"]),
    ("SELECT _key FROM c ORDER BY flag DESC LIMIT 2", ["t1", "t2"]),
    ("SELECT _key FROM c ORDER BY flag DESC LIMIT 3 OFFSET 1", ["t2", "f1", "f2"]),
    ("SELECT _key FROM c ORDER BY flag, n DESC", ["f3", "f2", "f1", "t2", "t1"]),
])
def test_booleans_alone(sql, want):
    with DB() as db:
        for i, (key, flag) in enumerate([("t1", True), ("f1", False), ("f2", False), ("t2", True), ("f3", False)]):
            db.put(f"c/{key}", json.dumps({"_collection": "c", "flag": flag, "n": i}))
        assert keys(db, sql) == want


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "btree"])
def test_grouped_rows_in_one_order(indexed):
    with DB() as db:
        for i, value in enumerate(["a", 3, None, True, "B", -1, [1], False, 2.5, "a"]):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "x": value, "n": i}))
        if indexed:
            db.execute("CREATE INDEX ON c USING btree (x)")
        # SUM over an unindexed field keeps the general group path.
        sql = "SELECT x, SUM(n) AS s FROM c GROUP BY x ORDER BY x"
        want = [None, False, True, -1, 2.5, 3, "B", "a", [1]]
        assert [json.loads(h.payload)["x"] for h in db.query(sql)] == want
        assert [json.loads(h.payload)["x"] for h in db.query(sql + " DESC LIMIT 4")] == want[::-1][:4]


def test_two_keys_mixed():
    with DB() as db:
        rows = [("p", 1, "b"), ("q", None, 2), ("r", 1, None), ("s", "1", 0), ("t", None, "a"), ("u", 1, "a")]
        for key, a, b in rows:
            db.put(f"c/{key}", json.dumps({"_collection": "c", "a": a, "b": b}))
        assert keys(db, "SELECT _key FROM c ORDER BY a, b DESC") == ["t", "q", "p", "u", "r", "s"]
        assert keys(db, "SELECT _key FROM c ORDER BY a DESC, b LIMIT 4") == ["s", "r", "u", "p"]


# (slug, document text). A node whose `_key` is its slug's key (the document brings none, or brings
# that key) has it read from its slug by ORDER BY _key, the others from their payloads: one order
# over both. A repeated member counts by its last value.
SLUG_KEYED = [
    ("c/m", '{"_collection": "c"}'),
    ("c/b", '{"_collection": "c", "_key": "zz"}'),
    ("c/a", '{"_key": "a", "_collection": "c"}'),
    ("c/q", '{"_collection": "c", "_key": 7}'),
    ("c/Z", '{"_collection":"c","_key":"Z"}'),
    ("c/é", '{"_collection": "c"}'),
    ("c/k", '{"_collection": "c", "_key": "a"}'),
    ("c/a b", '{"_collection": "c", "_key": "a b", "x": 1}'),
    ("c/n", '{"_key": "n", "_collection": "c", "_key": "y"}'),
    ("c/p", '{"_key": "o", "_collection": "c", "_key": "p"}'),
    ("c/r", '{"_collection": "c", "\\u005fkey": "s"}'),
]


def slug_key_order(descending):
    """The slugs in the value order of their keys (numbers before strings, strings bytewise), DESC
    reversing it; ties in put order either way."""
    def key(entry):
        slug, text = entry
        value = json.loads(text).get("_key", slug.split("/", 1)[1])
        return (0, value, b"") if isinstance(value, (int, float)) else (1, 0, value.encode())
    return [slug for slug, _ in sorted(SLUG_KEYED, key=key, reverse=descending)]


def put_slug_keyed(db):
    """The first half one by one, the rest in one batch."""
    half = len(SLUG_KEYED) // 2
    for slug, text in SLUG_KEYED[:half]:
        db.put(slug, text)
    db.put_many(SLUG_KEYED[half:])


def test_key_order_from_slugs_and_payloads(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        put_slug_keyed(db)
        db.compact()
        db.put(*SLUG_KEYED[-2])  # a later write over the compacted files
    memory = DB()
    put_slug_keyed(memory)
    dbs = [("memory", memory)] + [(mode, open_copy(path, mode, tmp_path, mode))
                                  for mode in ("writable", "read-only", "paged")]
    for name, db in dbs:
        for descending in (False, True):
            want = slug_key_order(descending)
            for limit in (None, 1, 3, 20):
                sql = "SELECT _key FROM c ORDER BY _key" + (" DESC" if descending else "") + (
                    f" LIMIT {limit}" if limit else "")
                assert [h.slug for h in db.query(sql)] == want[:limit], f"{name}: {sql}"
        assert {h.slug: json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM c")} == {
            slug: json.loads(text).get("_key", slug.split("/", 1)[1]) for slug, text in SLUG_KEYED}, name
        db.close()
