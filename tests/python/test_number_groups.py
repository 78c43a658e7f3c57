"""GROUP BY and COUNT(DISTINCT) over a member of every kind, on sets large enough for the kept member
columns, give the answers of the documents' own texts, in every open mode and after writes: one group
per value as written (1, 1.0 and "1" apart; 1.0 and 1e0 together, as the reader makes both the float
1.0), groups in the order of their first documents, each keyed by its first document's value, null
and a missing member in one group. The answers are checked against the table of forms below and
against the same grouping by two fields (the second missing everywhere), which reads every payload."""

import json
import random

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory
from varnoke import DB

COUNT = 5000  # above the size from which scans keep member columns

# (member text, the group key's text), {m} a small number and {p} = {m} + 1: integers and their
# float spellings, -0, fractions, integers near and past 2^53 and 2^64, strings that look like
# numbers, literals, arrays, objects, a repeated name (the later counts) and none at all.
FORMS = [
    ('"v":{m}', "{m}"), ('"v":{m}.0', "{m}.0"), ('"v":{m}e0', "{m}.0"), ('"v":-{p}', "-{p}"),
    ('"v":-{p}.0', "-{p}.0"), ('"v":{m}.5', "{m}.5"), ('"v":{p}5e-1', "{p}.5"), ('"v":0', "0"),
    ('"v":-0', "-0.0"), ('"v":-0.0', "-0.0"), ('"v":1e2', "100.0"), ('"v":100', "100"),
    ('"v":1.5e300', "1.5e+300"), ('"v":9007199254740991', "9007199254740991"),
    ('"v":9007199254740993', "9007199254740993"), ('"v":-9223372036854775808', "-9223372036854775808"),
    ('"v":18446744073709551615', "18446744073709551615"), ('"v":"{m}"', '"{m}"'), ('"v":"{m}.0"', '"{m}.0"'),
    ('"v":true', "true"), ('"v":false', "false"), ('"v":null', "null"), ('"v":[{m}]', "[{m}]"),
    ('"v":{{"a":{m}}}', '{{"a":{m}}}'), ('"v":"x","v":{m}', "{m}"), (None, "null"),
]

GROUPS = "SELECT v, COUNT(*) AS n, SUM(w) AS s FROM t GROUP BY v"


def as_written(text):
    """A JSON text parsed with its numbers kept as written (1 and 1.0 apart)."""
    return json.loads(text, parse_int=lambda s: ("int", s), parse_float=lambda s: ("float", s))


def document(rng):
    """A document's text and what grouping by v reads of it: v's key text, whether v is there, w."""
    member, key = FORMS[rng.randrange(len(FORMS))]
    m, w = rng.randrange(6), rng.randrange(100)
    members = ['"_collection":"t"', f'"w":{w}']
    if member is not None:
        members.append(member.format(m=m, p=m + 1))
    return "{" + ",".join(members) + "}", (key.format(m=m, p=m + 1), member is not None, w)


def expected_groups(db, docs):
    """One row per key text in the order of first documents: the first one's v (none when it has
    none), the count and the sum of w."""
    groups = {}
    for slug in (h.slug for h in db.query("SELECT _key FROM t")):
        key, has_v, w = docs[slug]
        if key not in groups:
            groups[key] = {"v": as_written(key)} if has_v else {}
            groups[key].update(n=0, s=0.0)
        groups[key]["n"] += 1
        groups[key]["s"] += w
    return list(groups.values())


def with_numbers(row):
    """The row with its aggregate columns as plain numbers."""
    return {name: (float(value[1]) if name != "v" else value) for name, value in row.items()}


def check(db, docs):
    want = expected_groups(db, docs)
    distinct = len({key for key, _, _ in docs.values() if key != "null"})
    for _ in range(2):  # the second time from the columns the first kept
        got = [as_written(h.payload) for h in db.query(GROUPS)]
        assert [with_numbers(row) for row in got] == want
        by_two = [as_written(h.payload) for h in db.query(GROUPS + ", nothere")]
        assert got == by_two
        (row,) = [as_written(h.payload) for h in db.query("SELECT COUNT(DISTINCT v) AS d, COUNT(*) AS n FROM t")]
        assert row == {"d": ("int", str(distinct)), "n": ("int", str(len(docs)))}


def load(db, docs):
    rng = random.Random(3)
    pairs = []
    for i in range(COUNT):
        text, read = document(rng)
        docs[f"t/n{i}"] = read
        pairs.append((f"t/n{i}", text))
    db.put_many(pairs)


def later_writes(db, docs, rng):
    """Rewrites (v changing form or kind), removals and new documents."""
    for i in range(rng.randrange(50), COUNT, 97):
        text, docs[f"t/n{i}"] = document(rng)
        db.put(f"t/n{i}", text)
    for i in range(rng.randrange(50), COUNT, 401):
        db.remove(f"t/n{i}")
        docs.pop(f"t/n{i}", None)
    text, docs["t/new"] = document(rng)
    db.put("t/new", text)


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    docs = {}
    path = compacted_directory(tmp_path_factory, lambda db: load(db, docs), "groups")
    return path, docs


def test_in_memory_with_writes_between_scans():
    rng, docs = random.Random(5), {}
    with DB() as db:
        load(db, docs)
        check_after_writes(db, lambda db: check(db, docs), lambda db, _: later_writes(db, docs, rng), 3)


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_directory_modes(compacted, tmp_path, mode):
    path, loaded = compacted
    rng, docs = random.Random(7), dict(loaded)
    check_directory_mode(path, mode, tmp_path, lambda db: check(db, docs),
                         lambda db, _: later_writes(db, docs, rng), 1)
