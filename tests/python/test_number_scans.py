"""Numeric filters over a whole collection large enough for the kept number columns answer as the
documents do, in every open mode and after writes that move members to the end of the list
(re-puts, UPDATE), remove them, move them to another collection, or rewrite most of the list: the
rows and their order are checked against the documents of a whole scan, evaluated here."""

import json

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory
from varnoke import DB

COUNT = 5000  # above the size from which scans keep member columns

# Member texts of y: integers and their float spellings, -0, large integers, strings, literals,
# arrays, a repeated name (the later one counts) and none at all.
Y_FORMS = [
    '"y":{}',
    '"y":{}.0',
    '"y":{}.25',
    '"y":-{}',
    '"y":-0',
    '"y":9007199254740993',
    '"y":"{}"',
    '"y":null',
    '"y":true',
    '"y":[{}]',
    '"y":"a","y":{}',
    '"y":{},"y":"a"',
    None,
]

QUERIES = {
    "SELECT * FROM t WHERE y > 50": lambda v: v > 50,
    "SELECT * FROM t WHERE y <= 0": lambda v: v <= 0,
    "SELECT * FROM t WHERE y BETWEEN 10 AND 20.25": lambda v: 10 <= v <= 20.25,
    "SELECT * FROM t WHERE y = 40": lambda v: v == 40,
    "SELECT * FROM t WHERE y >= 9007199254740992": lambda v: v >= 9007199254740992,
}
NOT_EQUAL = "SELECT * FROM t WHERE y != 7"


def document(i, round_=0):
    members = ['"_collection":"t"']
    form = Y_FORMS[(i + round_) % len(Y_FORMS)]
    if form is not None:
        members.append(form.replace("{}", str((i * 37 + round_) % 101)))
    return "{" + ",".join(members) + "}"


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def expected(db, sql):
    """The slugs the filter keeps, evaluated over the documents of a whole scan, in its order."""
    docs = [(h.slug, json.loads(h.payload).get("y")) for h in db.query("SELECT * FROM t")]
    if sql == NOT_EQUAL:
        return [slug for slug, y in docs if not (is_number(y) and float(y) == 7)]
    test = QUERIES[sql]
    return [slug for slug, y in docs if is_number(y) and test(float(y))]


def check(db):
    for sql in [*QUERIES, NOT_EQUAL]:
        want = expected(db, sql)
        assert [h.slug for h in db.query(sql)] == want, sql
        assert [h.slug for h in db.query(sql)] == want, sql  # from the columns the first run kept


def later_writes(db, round_):
    """Re-puts, an UPDATE of members found by a number, removals, a member moving to another
    collection and new members; the last round rewrites most of the list (its slots renumbered)."""
    step = 2 if round_ == 2 else 211
    for i in range(round_, COUNT, step):
        db.put(f"t/n{i}", document(i, round_ + 1))
    db.execute(f"UPDATE t SET z = {round_} WHERE y < 20")
    db.execute(f"UPDATE t SET y = {round_ + 60} WHERE y > 95")
    for i in range(round_ + 5, COUNT, 503):
        db.remove(f"t/n{i}")
    db.put(f"t/n{round_ + 7}", '{"_collection":"u","y":1000}')
    db.put(f"t/new{round_}", document(round_, 3))


def load(db):
    for i in range(COUNT):
        db.put(f"t/n{i}", document(i))


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    return compacted_directory(tmp_path_factory, load, "scans")


def test_in_memory_with_writes_between_scans():
    db = DB()
    load(db)
    check_after_writes(db, check, later_writes, 3)


@pytest.mark.parametrize("mode", ["writable", "read-only", "paged"])
def test_directory_modes(compacted, tmp_path, mode):
    check_directory_mode(compacted, mode, tmp_path, check, later_writes, 3)
