"""Scans that read members of every document (filters, sorts, groups, aggregates, DISTINCT, LIKE)
give the same rows in memory and over a compacted directory with later writes, opened writable,
read-only and paged, where the compacted payloads are read member by member from their packed form.
The member `v` takes every kind and form: numbers written in every way, strings with escapes and
non-ASCII text, nested values, a name written escaped, repeated names and documents without it."""

import json

import pytest

from open_modes import OPENERS, open_copy
from varnoke import DB

MISSING = object()

VALUES = [1, -1, 0, -0.0, 1.0, 1.5, 2.5e-7, 1e21, -3e-5, 123456789012345678, -123456789012345678,
          1234567890123456789, 2**64 - 1, -(2**63), 0.30000000000000004, 9007199254740993.0,
          "a", "", "a\"b", "back\\slash", "tab\there", "\u0001", "é", "éa", "\U0001F600", "n12",
          None, True, False, [], [1, "x"], {}, {"v": 2, "a": [None]}, MISSING]


def document_text(i, value):
    """Document i's JSON text; some name `v` escaped or twice (the last one counts)."""
    members = {"_collection": "c", "_key": str(i), "name": f"n{i}", "rank": i % 7, "score": (i * 37) % 1009 / 7.0,
               "tag": "abcd"[i % 4], "body": "x" * (i % 50)}
    text = json.dumps(members)[:-1]
    if value is MISSING:
        return text + "}"
    v = json.dumps(value, ensure_ascii=i % 2 == 0)
    if i % 5 == 0:
        return text + f', "\\u0076": {v}}}'
    if i % 5 == 1:
        return text + f', "v": "replaced", "v": {v}}}'
    return text + f', "v": {v}}}'


FIRST = [(f"c/{i}", document_text(i, VALUES[i % len(VALUES)])) for i in range(300)]
# After the compaction: changed values, removals, new documents, a document put back.
LATER = ([("put", f"c/{i}", document_text(i, VALUES[(i * 7) % len(VALUES)])) for i in range(0, 300, 11)] +
         [("remove", f"c/{i}", None) for i in range(3, 300, 17)] +
         [("put", f"c/{i}", document_text(i, VALUES[i % len(VALUES)])) for i in range(300, 340)] +
         [("put", "c/3", document_text(3, "back"))])

QUERIES = [
    "SELECT COUNT(*) FROM c WHERE name = 'n5'",
    "SELECT name FROM c ORDER BY name LIMIT 5",
    "SELECT name FROM c ORDER BY name DESC LIMIT 5",
    "SELECT name FROM c ORDER BY score, name LIMIT 5",
    "SELECT name FROM c ORDER BY rank, name LIMIT 5",
    "SELECT name FROM c ORDER BY name LIMIT 5 OFFSET 100",
    "SELECT tag, COUNT(*) FROM c GROUP BY tag",
    "SELECT rank, COUNT(*) FROM c GROUP BY rank",
    "SELECT SUM(score), AVG(rank), MIN(name), MAX(name) FROM c",
    "SELECT DISTINCT tag FROM c",
    "SELECT COUNT(*) FROM c WHERE score > 10 AND score < 20",
    "SELECT COUNT(*) FROM c WHERE name LIKE 'n12%'",
    "SELECT COUNT(*) FROM c WHERE tag IN ('a','c') AND rank < 3",
    "SELECT name, score FROM c WHERE rank = 6",
    "SELECT * FROM c WHERE rank = 6",
    "SELECT name FROM c WHERE rank < 3 ORDER BY score DESC, name LIMIT 10",
    "SELECT _key FROM c LIMIT 10000",
    "SELECT COUNT(DISTINCT rank) FROM c",
    # the member of every kind
    "SELECT v, COUNT(*) FROM c GROUP BY v",
    "SELECT DISTINCT v FROM c",
    "SELECT COUNT(DISTINCT v) FROM c",
    "SELECT SUM(v), AVG(v), MIN(v), MAX(v), COUNT(v) FROM c",
    "SELECT _key, v FROM c ORDER BY v, _key LIMIT 60",
    "SELECT _key, v FROM c ORDER BY v DESC, _key LIMIT 60",
    "SELECT _key FROM c WHERE v = 'a\"b' OR v = 'é' OR v = 1 OR v IS NULL",
    "SELECT _key, v FROM c WHERE v > 0 AND v < 100000000000000000000",
    "SELECT _key, v FROM c WHERE v LIKE 'é%' OR v LIKE 'n1%'",
    "SELECT tag, SUM(v), COUNT(v), MAX(v) FROM c GROUP BY tag",
]


def rounded(value):
    """Floats to 12 digits: a sum's last bits follow the order members are met in."""
    if isinstance(value, float):
        return ("float", float(f"{value:.12g}") + 0.0)
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return (type(value).__name__, value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, dict):
        return ("object", tuple(sorted((k, rounded(v)) for k, v in value.items())))
    return ("array", tuple(rounded(v) for v in value))


def answer(db, sql):
    """The rows' payloads (no slugs: DISTINCT and groups name the first member they meet); in
    order where the query orders them totally, sorted otherwise."""
    out = []
    for hit in db.query(sql):
        payload = json.loads(hit.payload)
        for stamp in ("_created_unix", "_updated_unix"):
            payload.pop(stamp, None)
        if "GROUP BY" in sql:
            payload.setdefault(sql.split("GROUP BY ")[1], None)  # the null group may not show its field
        out.append(repr(rounded(payload)))
    return out if "ORDER BY" in sql else sorted(out)


def apply(db, operations):
    for op, slug, text in operations:
        if op == "put":
            db.put(slug, text)
        else:
            db.remove(slug)


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("members") / "db")
    with DB(path) as db:
        db.put_many(FIRST)
        db.compact()
        apply(db, LATER)
    return path


@pytest.fixture(scope="module")
def in_memory():
    with DB() as db:
        db.put_many(FIRST)
        apply(db, LATER)
        yield {sql: answer(db, sql) for sql in QUERIES}


@pytest.mark.parametrize("mode", list(OPENERS))
def test_member_scans_agree_across_modes(directory, in_memory, mode, tmp_path):
    with open_copy(directory, mode, tmp_path) as db:
        for sql in QUERIES:
            assert answer(db, sql) == in_memory[sql], sql


def test_compacted_payloads_are_read_by_member(tmp_path):
    """Right after a compaction every payload is packed: the member reads see each value as the
    document holds it, in every mode."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many(FIRST)
        db.compact()
    with DB() as memory:
        memory.put_many(FIRST)
        want = {sql: answer(memory, sql) for sql in QUERIES}
    for mode in OPENERS:
        with open_copy(path, mode, tmp_path, mode) as db:
            for sql in QUERIES:
                assert answer(db, sql) == want[sql], (mode, sql)
