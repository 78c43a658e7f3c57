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
        lambda: f"n < {rng.randrange(1, 7)}",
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


def sort_values(db, slugs_, keys):
    docs = [json.loads(db.get(slug)) for slug in slugs_]
    return [tuple(repr(d.get(f, KeyError)) for f, _ in keys) for d in docs]


def check_queries(db, rng, rounds, tie_order=True):
    """tie_order: the rows of equal sort keys come in the same order with and without LIMIT; when
    off, a page is held to the sort values of the whole sort's window only."""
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
        paged_rows = slugs(db, "SELECT * FROM t" + where + order + page)
        if tie_order:
            assert paged_rows == window(whole, limit, offset), where + order + page
        else:
            assert sort_values(db, paged_rows, keys) == sort_values(db, window(whole, limit, offset), keys), \
                where + order + page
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


@pytest.mark.parametrize("indexed", [False, True], ids=["members", "index file"])
@pytest.mark.parametrize("profile", PROFILES)
def test_paged_answers_match_the_straightforward_queries(tmp_path, profile, indexed):
    """The members a scan reads from the files, and with an ordered index on `n` its field index
    file, both under later writes."""
    rng = random.Random(f"paged-{profile}-{indexed}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate(db, rng, profile, 200)
        if indexed:
            db.execute("CREATE TABLE t (n REAL)")
            db.execute("CREATE INDEX ON t USING btree (n)")
        db.compact()
    with DB.open_paged(path) as db:
        # Over an index file, rows of one key may come in another order with LIMIT than without.
        check_queries(db, rng, 10, tie_order=not indexed)
        write_more(db, rng, profile, 200)
        check_queries(db, rng, 25, tie_order=not indexed)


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


@pytest.mark.parametrize("where", ["n > 18", "n >= 2 AND n < 40", "n < 35", "n = 7", "n = 33"])
def test_paged_index_pages_merge_file_keys_and_later_ones(tmp_path, where):
    """An equality or range over a field index file with later writes on top: every LIMIT window is
    the window of the whole answer, also when the later keys lie past the file's last one or the
    file holds fewer ids than the window."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE t (n REAL)")
        db.execute("CREATE INDEX ON t USING btree (n)")
        db.put_many([(f"t/k{i}", json.dumps({"_collection": "t", "n": i % 20})) for i in range(60)])
        db.compact()
    with DB.open_paged(path) as db:
        for i in range(0, 60, 7):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "n": 30 + i % 11}))
        for i in range(10):
            db.put(f"t/new{i}", json.dumps({"_collection": "t", "n": i * 4 + 0.5}))
        db.remove("t/k5")
        everything = slugs(db, f"SELECT _key FROM t WHERE {where}")
        low, high = {"n > 18": (18.5, 99), "n >= 2 AND n < 40": (2, 39.9), "n < 35": (-1, 34.9),
                     "n = 7": (7, 7), "n = 33": (33, 33)}[where]
        assert sorted(everything) == sorted(slug for slug in slugs(db, "SELECT _key FROM t")
                                            if low <= json.loads(db.get(slug))["n"] <= high)
        for limit, offset in [(1, 0), (3, 0), (5, 2), (10, 0), (25, 10), (100, 0), (0, 0)]:
            assert slugs(db, f"SELECT _key FROM t WHERE {where} LIMIT {limit} OFFSET {offset}") == \
                everything[offset:offset + limit], (limit, offset)
