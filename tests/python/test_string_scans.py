"""String equality and GROUP BY of a string member over sets large enough for the kept text columns
answer as the documents do, in every open mode and after writes: the rows and their order are checked
against the documents of a whole scan, evaluated here."""

import json

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory
from varnoke import DB

COUNT = 5000  # above the size from which scans keep member columns

#Member texts of x : escapes, unicode, duplicate names(the later one counts), and values that are no
#string at all.
X_FORMS = [
    '"x":"city7"',
    '"x":"city\\u0037"',
    '"x":"caf\\u00e9"',
    '"x":"café"',
    '"x":"a\\"b"',
    '"x":""',
    '"x":"city7","x":"city8"',
    '"x":7,"x":"city7"',
    '"x":7',
    '"x":null',
    '"x":["city7"]',
    '"x":{"v":"city7"}',
    '"x":true',
    None,
    '"x":"city8"',
]
Y_FORMS = ['"y":{}', '"y":{}.25', '"y":"{}"', None, '"y":-{}']

QUERIES = [
    "SELECT * FROM t WHERE x = 'city7'",
    "SELECT * FROM t WHERE x != 'city7'",
    "SELECT * FROM t WHERE x = 'café'",
    "SELECT * FROM t WHERE x IN ('a\"b', '', 'city8')",
    "SELECT x, COUNT(*) AS n, SUM(y) AS s, AVG(y) AS m, MIN(y) AS lo, COUNT(y) AS c FROM t GROUP BY x",
]


def document(i, round_=0):
    members = ['"_collection":"t"']
    for forms, k in ((X_FORMS, i + round_), (Y_FORMS, i // 3)):
        form = forms[k % len(forms)]
        if form is not None:
            members.append(form.replace("{}", str(i % 97)))
    return "{" + ",".join(members) + "}"


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def expected(db, sql):
    """The answer evaluated over the documents of a whole scan, in its order."""
    docs = [(h.slug, json.loads(h.payload)) for h in db.query("SELECT * FROM t")]
    if "GROUP BY" not in sql:
        wanted = {
            "x = 'city7'": lambda v: v == "city7",
            "x != 'city7'": lambda v: v != "city7",
            "x = 'café'": lambda v: v == "café",
            "x IN": lambda v: v in ('a"b', "", "city8"),
        }
        test = next(t for text, t in wanted.items() if text in sql)
        return [slug for slug, d in docs if test(d.get("x"))]
    groups = {}
    for _, d in docs:
        key = json.dumps(d.get("x"), separators=(",", ":"), sort_keys=True)
        g = groups.setdefault(key, {"x": d.get("x"), "held": False, "n": 0, "numbers": []})
        g["n"] += 1
        g["held"] |= "x" in d  # the group of null and missing members shows null if one holds it
        if is_number(d.get("y")):
            g["numbers"].append(d["y"])
    rows = []
    for g in groups.values():
        numbers = g["numbers"]
        row = {
  "n" : g["n"],
        "c" : len(numbers),
              "s" : float(sum(numbers, 0.0)),
                    "m" : sum(numbers, 0.0) / len(numbers) if numbers else None,
                    "lo" : min(numbers) if numbers else None}
        if g["held"]:
            row["x"] = g["x"]
        rows.append(row)
    return rows


def answer(db, sql):
    hits = db.query(sql)
    if "GROUP BY" in sql:
        return [json.loads(h.payload) for h in hits]
    return [h.slug for h in hits]


def later_writes(db, round_):
    """Rewrites, removals and new nodes; a node whose x changes kind or text included."""
    for i in range(round_, COUNT, 211):
        db.put(f"t/n{i}", document(i, round_ + 1))
    for i in range(round_ + 5, COUNT, 503):
        db.remove(f"t/n{i}")
    db.put(f"t/new{round_}", document(round_, 3))


def load(db):
    for i in range(COUNT):
        db.put(f"t/n{i}", document(i))


def check(db):
    for sql in QUERIES:
        want = expected(db, sql)
        assert answer(db, sql) == want, sql
        assert answer(db, sql) == want, sql  # from the columns the first run kept


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    return compacted_directory(tmp_path_factory, load, "scans")


def test_in_memory_with_writes_between_scans():
    db = DB()
    load(db)
    check_after_writes(db, check, later_writes, 3)


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_directory_modes(compacted, tmp_path, mode):
    check_directory_mode(compacted, mode, tmp_path, check, later_writes, 1)
