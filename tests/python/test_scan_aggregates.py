"""Aggregates, DISTINCT of one member and LIKE over sets large enough for the kept member columns
answer as the documents do, in every open mode and after writes. The member takes every kind: ints,
floats, large numbers, strings with escapes and unicode, bools, null, arrays, objects, or is
missing. Aggregates are checked against their evaluation here over the documents of a whole scan;
DISTINCT and LIKE also against the same query under a LIMIT no result reaches, which reads each
node's payload."""

import json
import math
import random

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory
from varnoke import DB

COUNT = 5000  # above the size from which scans keep member columns
BIG = 10 ** 9  # a LIMIT no result reaches

V_FORMS = [
    '"v":{i}', '"v":-{i}', '"v":{i}.5', '"v":-0.0', '"v":0', '"v":1e2', '"v":9007199254740993',
    '"v":-9223372036854775808', '"v":18446744073709551615', '"v":1.5e300', '"v":"city{m}"',
    '"v":"city\\u0037"', '"v":"caf\\u00e9"', '"v":"CAFÉ{m}"', '"v":"a\\"b%_"', '"v":""', '"v":"{i}"',
    '"v":"x","v":"city{m}"', '"v":7,"v":"city7"', '"v":"city7","v":7', '"v":true', '"v":false',
    '"v":null', '"v":[{m}]', '"v":{{"w":{m}}}', None,
]

AGGREGATES = ("SELECT SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi, COUNT(v) AS c, "
              "COUNT(*) AS n, SUM(w) AS sw FROM t")
LIKES = ["v LIKE 'city7%'", "v LIKE '%ty1%'", "v ILIKE 'café%'", "v LIKE 'a\"b%_%'", "v LIKE '%'",
         "v LIKE '1%'"]


def document(i, rng):
    members = ['"_collection":"t"']
    form = V_FORMS[rng.randrange(len(V_FORMS))]
    if form is not None:
        members.append(form.format(i=i, m=i % 13))
    if rng.random() < 0.9:
        members.append(f'"w":{rng.choice([i, i / 8, -i])}')
    return "{" + ",".join(members) + "}"


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def finite_or_none(x):
    return x if x is not None and math.isfinite(x) else None


def expected_aggregates(docs):
    """Numbers are fed as 64-bit floats in the scan's order; other kinds count only for COUNT(*)."""
    row = {"n": len(docs)}
    for name, alias in (("v", ""), ("w", "w")):
        numbers = [float(d[name]) for d in docs if is_number(d.get(name))]
        total = 0.0
        for x in numbers:
            total += x
        row["s" + alias] = finite_or_none(total)
        if name == "v":
            row["a"] = finite_or_none(total / len(numbers)) if numbers else None
            row["lo"] = finite_or_none(min(numbers)) if numbers else None
            row["hi"] = finite_or_none(max(numbers)) if numbers else None
            row["c"] = len(numbers)
    return row


def expected_distinct(docs):
    seen, rows = set(), []
    for d in docs:
        row = {"v": d["v"]} if "v" in d else {}
        key = compact(row)
        if key not in seen:
            seen.add(key)
            rows.append(key)
    return rows


def same_number(a, b):
    """Equal, and of one sign for zeros (MIN and MAX keep the first zero fed)."""
    if a is None or b is None:
        return a is b
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def check(db):
    docs = [json.loads(h.payload) for h in db.query("SELECT * FROM t")]
    for _ in range(2):  # the second time from the columns the first kept
        got = json.loads(db.query(AGGREGATES)[0].payload)
        want = expected_aggregates(docs)
        assert got.keys() == want.keys()
        for name, value in want.items():
            assert same_number(got[name], value), (name, got[name], value)

        distinct = [compact(json.loads(h.payload)) for h in db.query("SELECT DISTINCT v FROM t")]
        assert distinct == expected_distinct(docs)
        assert distinct == [compact(json.loads(h.payload)) for h in db.query(f"SELECT DISTINCT v FROM t LIMIT {BIG}")]
        # COUNT(DISTINCT) counts the distinct texts of the values that are there and not null.
        counted = json.loads(db.query("SELECT COUNT(DISTINCT v) AS d FROM t")[0].payload)["d"]
        assert counted == len({compact(d["v"]) for d in docs if d.get("v") is not None})
        assert json.loads(db.query("SELECT COUNT(DISTINCT w) AS d FROM t")[0].payload)["d"] == len(
            {compact(d["w"]) for d in docs if "w" in d})

        for cond in LIKES:
            keys = [h.slug for h in db.query(f"SELECT _key FROM t WHERE {cond}")]
            assert keys == [h.slug for h in db.query(f"SELECT _key FROM t WHERE {cond} LIMIT {BIG}")], cond
            count = json.loads(db.query(f"SELECT COUNT(*) AS n FROM t WHERE {cond}")[0].payload)["n"]
            assert count == len(keys), cond
        # Plain LIKE is containment of the pattern's pieces in order, on strings only.
        keys = [h.slug for h in db.query("SELECT _key FROM t WHERE v LIKE 'city7%'")]
        assert len(keys) == sum(isinstance(d.get("v"), str) and "city7" in d["v"] for d in docs)


def later_writes(db, rng):
    """Rewrites (a member changing kind or text), removals and new nodes."""
    for i in range(rng.randrange(50), COUNT, 97):
        db.put(f"t/n{i}", document(i, rng))
    for i in range(rng.randrange(50), COUNT, 401):
        db.remove(f"t/n{i}")
    db.put(f"t/new{rng.randrange(1000)}", document(7, rng))


def load(db):
    rng = random.Random(11)
    db.put_many([(f"t/n{i}", document(i, rng)) for i in range(COUNT)])


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    return compacted_directory(tmp_path_factory, load, "aggregates")


def test_in_memory_with_writes_between_scans():
    rng = random.Random(5)
    with DB() as db:
        load(db)
        check_after_writes(db, check, lambda db, _: later_writes(db, rng), 3)


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_directory_modes(compacted, tmp_path, mode):
    rng = random.Random(7)
    check_directory_mode(compacted, mode, tmp_path, check, lambda db, _: later_writes(db, rng), 1)
