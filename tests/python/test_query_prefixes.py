"""LIMIT/OFFSET, COUNT(*) and ORDER BY … LIMIT answered from part of a collection give what the
straightforward queries give: the same query without LIMIT sliced here, the rows counted here, the
whole sort sliced here (and, where every key holds one kind of value, a stable sort done here). Random
documents (ties, missing members, mixed kinds) and random query shapes from fixed seeds, in memory
and in a paged database written to after its open."""

import functools
import json
import random

import pytest

from varnoke import DB

STRINGS = ["a", "b", "ab", "B", "", "é", 'q"t']


def random_value(rng, profile):
    if rng.random() < 0.15:
        return None  # the member is left out
    if profile == "numbers":
        return rng.choice([rng.randrange(6), rng.randrange(6) + 0.5, float(rng.randrange(6))])
    if profile == "strings":
        return rng.choice(STRINGS)
    return rng.choice([rng.randrange(4), rng.choice(STRINGS), True, False, [1], {"k": 1}, "null"])


def random_doc(rng, profile):
    doc = {"_collection": "t"}
    for field, kind in (("v", profile), ("s", "strings"), ("n", "numbers")):
        value = random_value(rng, kind)
        if value is not None:
            doc[field] = None if value == "null" else value
    return doc


def populate(db, rng, profile, count):
    for i in range(count):
        db.put(f"t/k{i}", json.dumps(random_doc(rng, profile)))
    db.put("u/other", json.dumps({"_collection": "u", "v": 1, "s": "a"}))


def write_more(db, rng, profile, count):
    """Overwrites (moving members to the end), removals, new members and a member leaving."""
    for _ in range(count // 4):
        db.put(f"t/k{rng.randrange(count)}", json.dumps(random_doc(rng, profile)))
    for _ in range(count // 10):
        db.remove(f"t/k{rng.randrange(count)}")
    for i in range(count // 10):
        db.put(f"t/new{i}", json.dumps(random_doc(rng, profile)))
    db.put("t/k1", json.dumps({"_collection": "u", "v": 2}))


def sql_literal(value):
    return "'" + value.replace("'", "''") + "'" if isinstance(value, str) else json.dumps(value)


def random_where(rng):
    conds = [
        lambda: f"s = {sql_literal(rng.choice(STRINGS))}",
        lambda: f"s != {sql_literal(rng.choice(STRINGS))}",
        lambda: f"s IN ({sql_literal(rng.choice(STRINGS))}, {sql_literal(rng.choice(STRINGS))})",
        lambda: f"n >= {rng.randrange(6)}",
        lambda: f"v = {rng.randrange(4)}",
        lambda: f"NOT (n < {rng.randrange(6)})",
        lambda: f"(s = {sql_literal(rng.choice(STRINGS))} OR n > {rng.randrange(6)})",
    ]
    picked = [rng.choice(conds)() for _ in range(rng.randrange(3))]
    return " WHERE " + " AND ".join(picked) if picked else ""


def paging(rng):
    limit = rng.choice([0, 1, 3, 10, 50, 1000])
    offset = rng.choice([None, 0, 2, 40])
    return limit, offset, f" LIMIT {limit}" + ("" if offset is None else f" OFFSET {offset}")


def window(rows, limit, offset):
    start = offset or 0
    return rows[start:start + limit]


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def kind_rank(value):
    """The classes the sort orders within; values of two classes compare equal."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return "string" if isinstance(value, str) else "other"


def reference_sort(docs, keys):
    """A stable sort by the keys, for keys that each hold one class of value (missing aside)."""
    def compare(a, b):
        for field, ascending in keys:
            x, y = a[1].get(field, KeyError), b[1].get(field, KeyError)
            if x is KeyError or y is KeyError:
                c = (x is not KeyError) - (y is not KeyError)
            elif kind_rank(x) == "other":
                c = 0
            else:
                c = (x > y) - (x < y)
            if c:
                return c if ascending else -c
        return 0
    return [slug for slug, _ in sorted(docs, key=functools.cmp_to_key(compare))]


def check_queries(db, rng, rounds):
    listed = slugs(db, "SELECT * FROM t")
    docs = [(slug, json.loads(db.get(slug))) for slug in listed]
    for _ in range(rounds):
        where = random_where(rng)
        limit, offset, page = paging(rng)
        everything = slugs(db, "SELECT * FROM t" + where)
        assert slugs(db, "SELECT * FROM t" + where + page) == window(everything, limit, offset), where + page
        count = json.loads(db.query("SELECT COUNT(*) AS c FROM t" + where + page)[0].payload)["c"]
        assert count == len(window(everything, limit, offset)), where + page

        fields = rng.sample(["v", "s", "n"], rng.choice([1, 2]))
        keys = [(f, rng.random() < 0.6) for f in fields]
        order = " ORDER BY " + ", ".join(f + ("" if asc else " DESC") for f, asc in keys)
        whole = slugs(db, "SELECT * FROM t" + where + order)
        assert sorted(whole) == sorted(everything)
        assert slugs(db, "SELECT * FROM t" + where + order + page) == window(whole, limit, offset), where + order + page
        if not where and all(len({kind_rank(d[f]) for _, d in docs if f in d}) <= 1 for f, _ in keys):
            assert whole == reference_sort(docs, keys), order
    assert json.loads(db.query("SELECT COUNT(*) AS c FROM t")[0].payload)["c"] == len(listed)


PROFILES = ["numbers", "strings", "mixed"]


@pytest.mark.parametrize("profile", PROFILES)
def test_in_memory_answers_match_the_straightforward_queries(profile):
    rng = random.Random(f"memory-{profile}")
    db = DB()
    populate(db, rng, profile, 300)
    check_queries(db, rng, 40)
    write_more(db, rng, profile, 300)
    check_queries(db, rng, 40)
    db.execute("CREATE TABLE t (n REAL)")
    db.execute("CREATE INDEX ON t USING btree (n)")
    check_queries(db, rng, 20)


@pytest.mark.parametrize("profile", PROFILES)
def test_paged_answers_match_the_straightforward_queries(tmp_path, profile):
    rng = random.Random(f"paged-{profile}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate(db, rng, profile, 200)
        db.compact()
    with DB.open_paged(path) as db:
        check_queries(db, rng, 10)
        write_more(db, rng, profile, 200)
        check_queries(db, rng, 25)


@pytest.mark.parametrize("profile", PROFILES)
def test_directory_and_read_only_answers_match_the_straightforward_queries(tmp_path, profile):
    rng = random.Random(f"directory-{profile}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate(db, rng, profile, 200)
        db.execute("CREATE TABLE t (n REAL)")
        db.execute("CREATE INDEX ON t USING btree (n)")
        db.compact()
        write_more(db, rng, profile, 200)
        check_queries(db, rng, 15)
    with DB(path) as db:
        check_queries(db, rng, 15)
    with DB.open_read_only(path) as db:
        check_queries(db, rng, 15)
