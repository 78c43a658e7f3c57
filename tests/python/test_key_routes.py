"""Conditions on `_key` (=, IN and OR of them) answered by key lookups, and LIKE ... LIMIT answered by
testing members until the page is full, give what a scan of the members gives: the same rows in
member order, each once, cut at the same place. The reference is the same condition with an OR
branch no lookup can bound (so every member is tested), and for plain key sets the members' own
`_key`s. Random documents (odd `_key`s: another document's key, a number, a slug outside the
collection's name, a slug of the collection held by another one; mixed kinds in `name`) and random
queries from fixed seeds, in memory, in a directory reopened writable and read-only after a
compaction with later writes, and in a paged database written to after its open; indexes made
before and after the data."""

import json
import random

import pytest

from varnoke import DB

NAMES = ["n1", "n12", "n120", "n2", "N12", "", "n1%", "n_1"]


def random_name(rng, i):
    pick = rng.random()
    if pick < 0.1:
        return None  # the member is left out
    if pick < 0.2:
        return rng.choice([i, i + 0.5, True, False, "null"])
    if pick < 0.4:
        return rng.choice(NAMES)  # duplicates
    return f"n{i}"


def doc(rng, i, key=None, collection="c"):
    d = {"_collection": collection, "rank": rng.randrange(5)}
    if key is not None:
        d["_key"] = key
    name = random_name(rng, i)
    if name is not None:
        d["name"] = None if name == "null" else name
    return d


def put(db, slug, d):
    db.put(slug, json.dumps(d))


def populate(db, rng, count):
    """Members keyed by their slugs (with and without `_key` in the document) and odd ones."""
    db.put_many([(f"c/{i}", json.dumps(doc(rng, i, str(i) if i % 3 else None))) for i in range(count)])
    put(db, "c/o1", doc(rng, 1, "5"))  # another member's key
    put(db, "c/o2", doc(rng, 2, 7))  # a number
    put(db, "d/8", doc(rng, 3))  # a member of c under another name: `_key` "8"
    put(db, "c/9x", doc(rng, 4, "9x", collection="d"))  # a slug of c, a member of d
    put(db, "c/o3", doc(rng, 5, "o4"))


def write_more(db, rng, count):
    """Re-puts (moving members to the end), removals, new members, odd members, members leaving."""
    for _ in range(count // 5):
        i = rng.randrange(count)
        put(db, f"c/{i}", doc(rng, i, str(i) if rng.random() < 0.5 else None))
    for _ in range(count // 10):
        db.remove(f"c/{rng.randrange(count)}")
    for i in range(count // 10):
        put(db, f"c/new{i}", doc(rng, count + i))
    put(db, "c/late", doc(rng, 6, "3"))
    put(db, "e/11", doc(rng, 7))
    put(db, "c/12", doc(rng, 12, "12", collection="d"))
    put(db, "c/o1", doc(rng, 8, "o1"))  # no longer odd


def literal(key):
    return "'" + key.replace("'", "''") + "'" if isinstance(key, str) else json.dumps(key)


def random_keys(rng, count):
    pool = [str(rng.randrange(count + 20)) for _ in range(6)] + ["5", "7", "8", "3", "9x", "o4", "o1", "late",
                                                                 "new1", "12", "11", "nope", "it's"]
    keys = [rng.choice(pool) for _ in range(rng.randrange(1, 5))]
    if rng.random() < 0.2:
        keys.append(rng.choice([7, 5, 7.0]))
    return keys


def key_condition(rng, keys):
    """Never a lone `_key = x`: that one names the node of its slug straight away."""
    shape = rng.randrange(4)
    if shape == 0 or (shape == 1 and len(keys) == 1):
        return "_key IN (" + ", ".join(literal(k) for k in keys) + ")"
    if shape == 1:
        return " OR ".join(f"_key = {literal(k)}" for k in keys)
    if shape == 2 and len(keys) > 1:
        return f"_key = {literal(keys[0])} OR _key IN (" + ", ".join(literal(k) for k in keys[1:]) + ")"
    return f"(_key = {literal(keys[0])} AND rank < 4) OR _key IN (" + ", ".join(literal(k) for k in keys) + ")"


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def members_with_keys(db, keys):
    """The members whose `_key` is one of `keys` (numbers equal as numbers), in member order."""
    listed = slugs(db, "SELECT * FROM c")
    wanted = [k for k in keys if isinstance(k, str)]
    numbers = [k for k in keys if not isinstance(k, str)]
    out = []
    for slug in listed:
        key = json.loads(db.get(slug)).get("_key")
        if (isinstance(key, str) and key in wanted) or (
                isinstance(key, (int, float)) and not isinstance(key, bool) and key in numbers):
            out.append(slug)
    return out


def check_queries(db, rng, count, rounds):
    for _ in range(rounds):
        keys = random_keys(rng, count)
        cond = key_condition(rng, keys)
        extra = rng.choice(["", " AND rank > 0", " AND name LIKE 'n1%'"])
        where = f" WHERE ({cond}){extra}"
        general = f" WHERE ({cond} OR zz_never = 1){extra}"
        tail = rng.choice(["", " LIMIT 2", " LIMIT 3 OFFSET 1", " ORDER BY rank", " ORDER BY rank DESC LIMIT 2"])
        assert slugs(db, "SELECT _key FROM c" + where + tail) == slugs(db, "SELECT _key FROM c" + general + tail), \
            where + tail
        if not extra and not cond.startswith("("):
            assert slugs(db, "SELECT * FROM c" + where) == members_with_keys(db, keys), where
        count_row = json.loads(db.query("SELECT COUNT(*) AS n FROM c" + where)[0].payload)
        assert count_row["n"] == len(slugs(db, "SELECT * FROM c" + general)), where

        pattern = rng.choice(["n1%", "n12%", "%1", "N%", "n_%", "n1\\%%", "%"])
        op = rng.choice(["LIKE", "ILIKE"])
        like = f" WHERE name {op} '{pattern}'" + rng.choice(["", " AND rank < 3"])
        whole = slugs(db, "SELECT _key FROM c" + like)
        limit, offset = rng.choice([0, 1, 5, 40]), rng.choice([0, 3])
        assert slugs(db, f"SELECT _key FROM c{like} LIMIT {limit} OFFSET {offset}") == \
            whole[offset:offset + limit], like
        assert slugs(db, f"SELECT _key FROM c{like} LIMIT {limit}") == whole[:limit], like


INDEXES = {
    "none": [],
    "rank": ["CREATE INDEX ON c USING btree (rank)"],
    "key and name": ["CREATE INDEX ON c USING btree (_key)", "CREATE INDEX ON c USING gin (name)"],
}


def make_indexes(db, which):
    for statement in INDEXES[which]:
        db.execute(statement)


@pytest.mark.parametrize("indexes", INDEXES)
@pytest.mark.parametrize("before", [True, False], ids=["indexed first", "indexed after"])
def test_memory_answers_match_a_scan(indexes, before):
    rng = random.Random(f"memory-{indexes}-{before}")
    db = DB()
    if before:
        make_indexes(db, indexes)
    populate(db, rng, 300)
    check_queries(db, rng, 300, 25)
    write_more(db, rng, 300)
    if not before:
        make_indexes(db, indexes)
    check_queries(db, rng, 300, 25)


@pytest.mark.parametrize("indexes", INDEXES)
def test_directory_and_read_only_answers_match_a_scan(tmp_path, indexes):
    rng = random.Random(f"directory-{indexes}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        make_indexes(db, indexes)
        populate(db, rng, 200)
        db.compact()
        check_queries(db, rng, 200, 10)
        write_more(db, rng, 200)
        check_queries(db, rng, 200, 10)
    with DB(path) as db:
        check_queries(db, rng, 200, 10)
        write_more(db, rng, 200)
        check_queries(db, rng, 200, 10)
    with DB.open_read_only(path) as db:
        check_queries(db, rng, 200, 10)


@pytest.mark.parametrize("indexes", INDEXES)
def test_paged_answers_match_a_scan(tmp_path, indexes):
    rng = random.Random(f"paged-{indexes}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate(db, rng, 200)
        make_indexes(db, indexes)
        db.compact()
    with DB.open_paged(path) as db:
        check_queries(db, rng, 200, 10)
        write_more(db, rng, 200)
        check_queries(db, rng, 200, 15)


def test_a_later_odd_member_is_found_by_the_next_lookup(tmp_path):
    """A lookup answered once lists the odd members it found; a member made odd after it (a
    document with another member's `_key`, a member under another name) is found too."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i)})) for i in range(50)])
        db.compact()
    with DB.open_paged(path) as db:
        query = "SELECT _key FROM c WHERE _key = '3' OR _key = '4'"
        assert slugs(db, query) == ["c/3", "c/4"]
        put(db, "c/x", {"_collection": "c", "_key": "4"})
        put(db, "d/3", {"_collection": "c"})
        assert slugs(db, query) == ["c/3", "c/4", "c/x", "d/3"]
        db.remove("c/3")
        put(db, "c/4", {"_collection": "d", "_key": "4"})
        assert slugs(db, query) == ["c/x", "d/3"]


@pytest.mark.parametrize("query, steps", [
    ("SELECT _key FROM c WHERE _key = '1' OR _key = '2'",
     [("Seq Scan", "collection (50 rows)"), ("Filter", "OR (2 branches)"), ("Project", "_key")]),
    ("SELECT _key FROM c WHERE _key IN ('1','2','3')",
     [("Seq Scan", "collection (50 rows)"), ("Index Scan", "_key IN (3 values)"), ("Project", "_key")]),
    ("SELECT _key FROM c WHERE name LIKE 'n12%' LIMIT 5",
     [("Seq Scan", "collection (50 rows)"), ("Filter", "name LIKE 'n12%'"), ("Limit", "5"), ("Project", "_key")]),
])
def test_explain_shows_the_steps_as_written(query, steps):
    """The lookups and the early stop are how the steps run, not other steps: no index is named."""
    db = DB()
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "name": f"n{i}"})) for i in range(50)])
    rows = [json.loads(r.payload) for r in db.explain(query)]
    assert [(r["step"], r["detail"]) for r in rows] == steps
    assert all("index" not in r for r in rows)
