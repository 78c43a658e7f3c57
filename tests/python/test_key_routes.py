"""Conditions on `_key` and `_id` (=, IN and OR of them, alone or with other conditions) answered by
slug lookups (a lone `_key = 'x'` too: the node of the slug "c/x" may hold another `_key`, or lie in
another collection), and LIKE ... LIMIT answered by testing members until the page is full, give what a
scan of the members gives: the same rows in member order, each once, cut at the same place. The
reference is the same condition with an OR branch no lookup can bound (so every member is tested),
and for plain sets the members' own `_key`s and `_id`s. Random documents (odd `_key`s: another
document's key, a number, a slug outside the collection's name, a slug of the collection held by
another one; odd `_id`s: another member's slug, a number, another collection's slug, one repeated
in the text; rows of INSERT, which bring their own `_id`; mixed kinds in `name`) and random queries
from fixed seeds, in memory, in a directory reopened writable and read-only after a compaction with
later writes, and in a paged database written to after its open, in a directory rebuilt from its log
alone, and with more odd members than are worth listing; indexes made before and after the data.
UPDATE and DELETE by `_id` change exactly the rows a scan names."""

import json
import random

import pytest

from open_modes import opened_after_writes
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


def doc(rng, i, key=None, collection="c", own_id=None):
    d = {"_collection": collection, "rank": rng.randrange(5)}
    if key is not None:
        d["_key"] = key
    if own_id is not None:
        d["_id"] = own_id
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
    put(db, "c/i1", doc(rng, 9, own_id="c/5"))  # another member's slug
    put(db, "c/i2", doc(rng, 10, own_id=7))  # a number
    put(db, "c/i3", doc(rng, 11, own_id="d/8"))  # a slug of another collection's name
    put(db, "c/i4", doc(rng, 12, own_id="c/i4"))  # its own slug, written by the document
    db.put("c/i5", '{"_collection": "c", "_id": "c/i4", "rank": 1, "_id": "c/i6"}')  # the last one counts
    db.execute("INSERT INTO c (_key, rank, name) VALUES ('ins1', 2, 'n1'), ('ins2', 3, 'n12')")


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
    put(db, "c/i1", doc(rng, 13))  # no longer odd
    put(db, f"c/{rng.randrange(count)}", doc(rng, 14, own_id="c/late"))
    db.execute("INSERT INTO c (_key, rank) VALUES ('ins3', 4)")


def literal(key):
    return "'" + key.replace("'", "''") + "'" if isinstance(key, str) else json.dumps(key)


def random_keys(rng, count, field="_key"):
    pool = [str(rng.randrange(count + 20)) for _ in range(6)] + ["5", "7", "8", "3", "9x", "o4", "o1", "late",
                                                                 "new1", "12", "11", "nope", "it's", "i1", "i4",
                                                                 "i5", "i6", "ins1", "ins3"]
    keys = [rng.choice(pool) for _ in range(rng.randrange(1, 5))]
    if field == "_id":
        keys = [rng.choice(["c/", "c/", "c/", "d/", ""]) + k for k in keys]
    if rng.random() < 0.2:
        keys.append(rng.choice([7, 5, 7.0]))
    return keys


def key_condition(rng, keys, field="_key", other=None):
    """`other`: a condition on the other member, joined as an OR branch."""
    shape = rng.randrange(5 if len(keys) == 1 else 4)
    if shape == 4:
        cond = f"{field} = {literal(keys[0])}"
    elif shape == 0 or (shape == 1 and len(keys) == 1):
        cond = f"{field} IN (" + ", ".join(literal(k) for k in keys) + ")"
    elif shape == 1:
        cond = " OR ".join(f"{field} = {literal(k)}" for k in keys)
    elif shape == 2 and len(keys) > 1:
        cond = f"{field} = {literal(keys[0])} OR {field} IN (" + ", ".join(literal(k) for k in keys[1:]) + ")"
    else:
        cond = f"({field} = {literal(keys[0])} AND rank < 4) OR {field} IN (" + ", ".join(literal(k) for k in keys) + ")"
    return cond if other is None else f"{cond} OR {other}"


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def members_with_keys(db, keys, field="_key"):
    """The members whose `_key` (`_id`) is one of `keys` (numbers equal as numbers), in member order."""
    listed = slugs(db, "SELECT * FROM c")
    wanted = [k for k in keys if isinstance(k, str)]
    numbers = [k for k in keys if not isinstance(k, str)]
    out = []
    for slug in listed:
        key = json.loads(db.get(slug)).get(field)
        if (isinstance(key, str) and key in wanted) or (
                isinstance(key, (int, float)) and not isinstance(key, bool) and key in numbers):
            out.append(slug)
    return out


def check_queries(db, rng, count, rounds):
    for _ in range(rounds):
        field = rng.choice(["_key", "_id", "_id"])
        keys = random_keys(rng, count, field)
        other = None
        if rng.random() < 0.25:
            other_field = "_key" if field == "_id" else "_id"
            other = key_condition(rng, random_keys(rng, count, other_field), other_field)
        cond = key_condition(rng, keys, field, other)
        extra = rng.choice(["", " AND rank > 0", " AND name LIKE 'n1%'"])
        where = f" WHERE ({cond}){extra}"
        general = f" WHERE ({cond} OR zz_never = 1){extra}"
        tail = rng.choice(["", " LIMIT 2", " LIMIT 3 OFFSET 1", " ORDER BY rank", " ORDER BY rank DESC LIMIT 2"])
        assert slugs(db, "SELECT _key FROM c" + where + tail) == slugs(db, "SELECT _key FROM c" + general + tail), \
            where + tail
        if not extra and not cond.startswith("(") and other is None:
            assert slugs(db, "SELECT * FROM c" + where) == members_with_keys(db, keys, field), where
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


@pytest.mark.parametrize("mode", ["writable", "read-only"])
def test_answers_after_a_log_replay_match_a_scan(tmp_path, mode):
    """A directory never compacted: its nodes come from the log alone, odd ones, removals and moves
    included, and later writes keep what the replay found."""
    rng = random.Random(f"replay-{mode}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate(db, rng, 200)
        write_more(db, rng, 200)
    with (DB(path) if mode == "writable" else DB.open_read_only(path)) as db:
        check_queries(db, rng, 200, 15)
        if mode == "writable":
            write_more(db, rng, 200)
            check_queries(db, rng, 200, 10)


@pytest.mark.parametrize("history", ["odd first", "plain first", "odd removed"])
def test_answers_as_odd_members_pass_the_listing_limit(history):
    """More odd members than are worth listing (their own `_id`s, number `_key`s), put before or
    after the plain ones, and most of them removed again."""
    rng = random.Random(history)
    db = DB()
    odd = [(f"c/o{i}", json.dumps(doc(rng, i, i, own_id=f"c/{i}"))) for i in range(100)]
    plain = [(f"c/{i}", json.dumps(doc(rng, i, str(i)))) for i in range(400)]
    db.put_many(plain + odd if history == "plain first" else odd + plain)
    check_queries(db, rng, 400, 15)
    if history == "odd removed":
        for i in range(95):
            db.remove(f"c/o{i}")
        check_queries(db, rng, 400, 10)
        write_more(db, rng, 400)
        check_queries(db, rng, 400, 10)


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


def test_a_later_odd_id_is_found_by_the_next_lookup(tmp_path):
    """The same for `_id`: a member given another member's slug as `_id` after a lookup (by a put or
    a row of INSERT), and one removed or moved to another collection."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many([(f"c/{i}", json.dumps({"_collection": "c"})) for i in range(50)])
        db.compact()
    with DB.open_paged(path) as db:
        query = "SELECT _key FROM c WHERE _id = 'c/3' OR _id = 'c/4'"
        assert slugs(db, query) == ["c/3", "c/4"]
        put(db, "c/x", {"_collection": "c", "_id": "c/4"})
        db.execute("INSERT INTO c (_key, _id) VALUES ('y', 'c/3')")
        assert slugs(db, query) == ["c/3", "c/4", "c/x", "c/y"]
        db.remove("c/3")
        put(db, "c/4", {"_collection": "d"})
        put(db, "c/x", {"_collection": "c"})
        assert slugs(db, query) == ["c/y"]
        assert slugs(db, "SELECT _key FROM c WHERE _id = 'c/x'") == ["c/x"]


def id_writes_db(mode, path):
    rng = random.Random(f"writes-{mode}")
    if mode == "memory":
        db = DB()
        populate(db, rng, 120)
        return db
    with DB(path) as db:
        populate(db, rng, 120)
        db.compact()
        write_more(db, rng, 120)
    db = DB.open_paged(path) if mode == "paged" else DB(path)
    write_more(db, rng, 120)
    return db


@pytest.mark.parametrize("mode", ["memory", "writable", "paged"])
def test_update_and_delete_by_id_change_the_rows_a_scan_names(tmp_path, mode):
    """UPDATE and DELETE whose WHERE names `_id`s change the rows the same condition names when
    every member is tested, and report their count."""
    looked_up = id_writes_db(mode, str(tmp_path / "a"))
    scanned = id_writes_db(mode, str(tmp_path / "b"))
    conds = ["_id = 'c/5'", "_id IN ('c/i6', 'c/late', 'c/7', 'd/8', 7)", "_id = 'c/ins1' OR _id = 'c/nope'",
             "(_id = 'c/12' OR _id IN ('c/13', 'c/14')) AND rank < 3", "_id = 'c/i4' OR _key = '9x'"]
    try:
        for n, cond in enumerate(conds):
            touched = looked_up.execute(f"UPDATE c SET touched = {n} WHERE {cond}")
            assert touched == scanned.execute(f"UPDATE c SET touched = {n} WHERE ({cond}) OR zz_never = 1"), cond
            assert slugs(looked_up, f"SELECT * FROM c WHERE touched = {n}") == \
                slugs(scanned, f"SELECT * FROM c WHERE touched = {n}"), cond
        for cond in reversed(conds):
            removed = looked_up.execute(f"DELETE FROM c WHERE {cond}")
            assert removed == scanned.execute(f"DELETE FROM c WHERE ({cond}) OR zz_never = 1"), cond
            assert slugs(looked_up, "SELECT * FROM c") == slugs(scanned, "SELECT * FROM c"), cond
    finally:
        looked_up.close()
        scanned.close()


@pytest.mark.parametrize("query, steps", [
    ("SELECT _key FROM c WHERE _key = '1' OR _key = '2'",
     [("Seq Scan", "collection (50 rows)"), ("Filter", "OR (2 branches)"), ("Project", "_key")]),
    ("SELECT _key FROM c WHERE _key IN ('1','2','3')",
     [("Seq Scan", "collection (50 rows)"), ("Index Scan", "_key IN (3 values)"), ("Project", "_key")]),
    ("SELECT _key FROM c WHERE _id = 'c/1'",
     [("Seq Scan", "collection (50 rows)"), ("Index Scan", '_id = "c/1" (index: false)'), ("Project", "_key")]),
    ("SELECT _key FROM c WHERE _id IN ('c/1','c/2') AND name = 'n1'",
     [("Seq Scan", "collection (50 rows)"), ("Index Scan", "_id IN (2 values)"),
      ("Index Scan", 'name = "n1" (index: false)'), ("Project", "_key")]),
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


# ---- `_key` equality answers by the members --------------------------------------------------

# Documents whose `_key` is not their slug's key: another text, a number, a name written twice (the
# later counts), a name written with an escape; one under a slug of c held by collection d; and a
# plain member whose slug's key is another's `_key`.
ODD_KEYED = [("c/k5", '{"_collection":"c","_key":"q5"}'), ("c/k7", '{"_collection":"c","_key":7}'),
             ("c/k8", '{"_collection":"c","_key":"k8","_key":"q8"}'), ("c/k9", '{"_collection":"c","_\\u006bey":"q9"}'),
             ("c/x", '{"_collection":"d"}'), ("c/q5", '{"_collection":"c"}')]
# condition -> (collection, the slugs it names)
KEY_ANSWERS = {
    "_key = 'q5'": ("c", {"c/k5", "c/q5"}), "_key = 'k5'": ("c", set()), "_key = 'k7'": ("c", set()),
    "_key = 7": ("c", {"c/k7"}), "_key = 'q8'": ("c", {"c/k8"}), "_key = 'k8'": ("c", set()),
    "_key = 'q9'": ("c", {"c/k9"}), "_key = 'k9'": ("c", set()), "_key = 'x'": ("c", set()),
    "_key = 'p1' AND rank = 1": ("c", {"c/p1"}), "_key = 'p1' AND rank = 2": ("c", set()),
}
D_ANSWERS = {"_key = 'x'": {"c/x"}, "_key = 'y'": set(), "_key LIKE 'x'": {"c/x"}}


def keyed_handle(tmp_path, mode):
    """Plain members, then the odd ones: in memory; or compacted into a directory with half of them
    written after (through the handle, or into the log before a read-only open)."""
    plain = [(f"c/p{i}", json.dumps({"_collection": "c", "rank": i % 3})) for i in range(40)]
    if mode == "memory":
        db = DB()
        db.put_many(plain + ODD_KEYED)
        return db
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many(plain + ODD_KEYED[:3])
        db.compact()
    if mode == "read-only":
        with DB(path) as db:
            db.put_many(ODD_KEYED[3:])
        return DB.open_read_only(path)
    db = DB.open_paged(path) if mode == "paged" else DB(path)
    db.put_many(ODD_KEYED[3:])
    return db


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_key_equality_finds_the_members_holding_the_key(tmp_path, mode):
    """`_key = v` names the members whose `_key` is v, as every other form of the condition does, in
    SELECT and COUNT; `_key != v` names the others."""
    with keyed_handle(tmp_path, mode) as db:
        members = slugs(db, "SELECT * FROM c")
        for cond, (collection, want) in KEY_ANSWERS.items():
            found = slugs(db, f"SELECT _key FROM {collection} WHERE {cond}")
            assert found == [s for s in members if s in want], cond
            assert found == slugs(db, f"SELECT _key FROM {collection} WHERE ({cond}) OR zz_never = 1"), cond
            count = json.loads(db.query(f"SELECT COUNT(*) AS n FROM {collection} WHERE {cond}")[0].payload)
            assert count == {"n": len(want)}, cond
        for cond, want in D_ANSWERS.items():
            assert slugs(db, f"SELECT * FROM d WHERE {cond}") == sorted(want), cond
        for key in ["q5", "k5", "q8", "k9", "x"]:
            equal, unequal = slugs(db, f"SELECT * FROM c WHERE _key = '{key}'"), \
                slugs(db, f"SELECT * FROM c WHERE _key != '{key}'")
            assert sorted(equal + unequal) == sorted(members), key
            assert equal == slugs(db, f"SELECT * FROM c WHERE NOT (_key != '{key}')") == \
                slugs(db, f"SELECT * FROM c WHERE _key IN ('{key}')"), key


@pytest.mark.parametrize("mode", ["memory", "writable", "paged"])
def test_update_and_delete_by_key_change_the_members_holding_it(tmp_path, mode):
    with keyed_handle(tmp_path, mode) as db:
        assert db.execute("UPDATE c SET hit = 1 WHERE _key = 'q5'") == 2
        assert db.execute("UPDATE c SET hit = 2 WHERE _key = 'k8'") == 0
        assert db.execute("UPDATE d SET hit = 3 WHERE _key = 'x'") == 1
        assert sorted(slugs(db, "SELECT * FROM ALL WHERE hit = 1")) == ["c/k5", "c/q5"]
        assert slugs(db, "SELECT * FROM ALL WHERE hit = 3") == ["c/x"]
        assert db.execute("DELETE FROM c WHERE _key = 'k9'") == 0
        assert db.execute("DELETE FROM c WHERE _key = 'x'") == 0
        assert db.execute("DELETE FROM c WHERE _key = 7") == 1
        assert db.execute("DELETE FROM c WHERE _key = 'q9'") == 1
        assert db.execute("DELETE FROM d WHERE _key = 'x'") == 1
        assert sorted(slugs(db, "SELECT * FROM ALL WHERE _key LIKE 'q%' OR _key = 'x' OR _key = 7")) == \
            ["c/k5", "c/k8", "c/q5"]


# ---- `_key` conditions on MATCH nodes ------------------------------------------------------

# Members of p: own `_key`s equal to another member's slug key (p/a holds "zz", the key of p/zz), a
# number, a member under a slug of q (q/m2) and a slug of p held by q (p/x); later writes remove
# one, remove and put one again with another key, give one a new own `_key` and add one holding
# another member's slug key.
GRAPH_FIRST = {
    "p/a": {"_key": "zz", "name": "A"}, "p/zz": {"name": "Z"}, "p/b": {"name": "B"}, "p/c": {"name": "C"},
    "p/x": {"_collection": "q", "name": "X"}, "q/m2": {"name": "M2"}, "p/n": {"_key": 7, "name": "N"},
    "p/d": {"name": "D"}, "p/e": {"name": "E"}, "p/u": {"_key": "u1", "name": "U"},
}
GRAPH_EDGES = [("p/a", "p/b", 1), ("p/zz", "p/b", 2), ("p/b", "p/c", 3), ("p/b", "p/zz", 4), ("p/a", "p/x", 5),
               ("p/x", "p/a", 6), ("q/m2", "p/zz", 7), ("p/n", "p/a", 8), ("p/d", "p/b", 9), ("p/e", "p/b", 10),
               ("p/u", "p/c", 11), ("p/c", "p/n", 12)]


def graph_first(db):
    db.put("o/1", json.dumps({"_collection": "one"}))
    for slug, doc in GRAPH_FIRST.items():
        put(db, slug, {"_collection": "p", **doc})
    for source, target, w in GRAPH_EDGES:
        db.link_meta(source, target, "knows", json.dumps({"w": w}))


def graph_later(db):
    db.remove("p/e")
    db.remove("p/d")
    put(db, "p/d", {"_collection": "p", "_key": "zz", "name": "D2"})
    db.link_meta("p/d", "p/c", "knows", json.dumps({"w": 20}))
    put(db, "p/u", {"_collection": "p", "_key": "b", "name": "U2"})
    put(db, "p/f", {"_collection": "p", "_key": "c", "name": "F"})
    db.link_meta("p/f", "p/zz", "knows", json.dumps({"w": 21}))
    db.link_meta("p/c", "p/u", "knows", json.dumps({"w": 22}))  # reaches odd members
    db.link_meta("p/zz", "p/d", "knows", json.dumps({"w": 23}))


def graph_handle(tmp_path, mode):
    """The graph in memory; or compacted into a directory with the later writes after (through the
    handle, or into the log before a read-only open)."""
    return opened_after_writes(tmp_path, mode, graph_first, graph_later)


LABELLED_KEYS = [("p", k) for k in ["zz", "a", "b", "c", "m2", "x", "u1", "d", "e", "nope", 7]] + [("q", "x")]

# form -> (query, the same question through a condition no key route serves); {L} the label, {v} the
# key. A form marked ordered compares rows in order.
MATCH_KEY_FORMS = {
    "start where": ("SELECT a._key AS k, a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v}",
                    "SELECT a._key AS k, a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) "
                    "WHERE a._key BETWEEN {v} AND {v}"),
    "start map": ("SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L} {{_key: {v}}})-[:knows]->(b)",
                  "SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key BETWEEN {v} AND {v}"),
    "start alone": ("SELECT a.name AS an FROM MATCH (a:{L}) WHERE a._key = {v}",
                    "SELECT a.name AS an FROM MATCH (a:{L}) WHERE a._key BETWEEN {v} AND {v}"),
    "start limit, ordered": (
        "SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v} LIMIT 1",
        "SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key BETWEEN {v} AND {v} LIMIT 1"),
    "count": ("SELECT COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v}",
              "SELECT COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key BETWEEN {v} AND {v}"),
    "count two hops": ("SELECT COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b)-[:knows]->(c) WHERE a._key = {v}",
                       "SELECT COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b)-[:knows]->(c) "
                       "WHERE a._key BETWEEN {v} AND {v}"),
    "distinct ends": ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:{L})-[:knows]->(b)-[:knows]->(c) "
                      "WHERE a._key = {v} AND c.name != 'C'",
                      "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:{L})-[:knows]->(b)-[:knows]->(c) "
                      "WHERE a._key BETWEEN {v} AND {v} AND c.name != 'C'"),
    "grouped by start": ("SELECT a.name AS an, COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v} "
                         "GROUP BY a.name",
                         "SELECT a.name AS an, COUNT(*) AS n FROM MATCH (a:{L})-[:knows]->(b) "
                         "WHERE a._key BETWEEN {v} AND {v} GROUP BY a.name"),
    "edge aggregate": ("SELECT COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:{L})-[r:knows]->(b) WHERE a._key = {v}",
                       "SELECT COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:{L})-[r:knows]->(b) "
                       "WHERE a._key BETWEEN {v} AND {v}"),
    "end where": ("SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key = {v}",
                  "SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key BETWEEN {v} AND {v}"),
    "end map": ("SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L} {{_key: {v}}})",
                "SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key BETWEEN {v} AND {v}"),
    "end count": ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key = {v}",
                  "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key BETWEEN {v} AND {v}"),
    # A hop's node: its label restricts nothing, the `_key` is its own or its slug's key.
    "end unlabelled": ("SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = {v}",
                       "SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b) "
                       "WHERE b._key BETWEEN {v} AND {v}"),
    "end and another": ("SELECT a.name AS an FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key = {v} AND b.name != 'C'",
                        "SELECT a.name AS an FROM MATCH (a:p)-[:knows]->(b:{L}) "
                        "WHERE b._key BETWEEN {v} AND {v} AND b.name != 'C'"),
    "end limit, ordered": (
        "SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key = {v} LIMIT 2",
        "SELECT a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b:{L}) WHERE b._key BETWEEN {v} AND {v} LIMIT 2"),
    "middle": ("SELECT a.name AS an, c.name AS cn FROM MATCH (a:p)-[:knows]->(b:{L})-[:knows]->(c) WHERE b._key = {v}",
               "SELECT a.name AS an, c.name AS cn FROM MATCH (a:p)-[:knows]->(b:{L})-[:knows]->(c) "
               "WHERE b._key BETWEEN {v} AND {v}"),
    "end of two hops": ("SELECT a.name AS an FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c:{L} {{_key: {v}}})",
                        "SELECT a.name AS an FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c:{L}) "
                        "WHERE c._key BETWEEN {v} AND {v}"),
    "end of a variable hop": ("SELECT b.name AS bn FROM MATCH (a:p)-[:knows*1..2]->(b:{L}) WHERE b._key = {v}",
                              "SELECT b.name AS bn FROM MATCH (a:p)-[:knows*1..2]->(b:{L}) "
                              "WHERE b._key BETWEEN {v} AND {v}"),
    "end from a node": ("SELECT b.name AS bn FROM MATCH ('p/b')-[:knows]->(b:{L}) WHERE b._key = {v}",
                        "SELECT b.name AS bn FROM MATCH ('p/b')-[:knows]->(b:{L}) WHERE b._key BETWEEN {v} AND {v}"),
    "stage end": ("SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:p)-[:knows]->(c:{L}) WHERE c._key = {v}",
                  "SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:p)-[:knows]->(c:{L}) "
                  "WHERE c._key BETWEEN {v} AND {v}"),
    "before a stage": ("SELECT c.name AS cn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v} "
                       "WITH b MATCH (b)-[:knows]->(c)",
                       "SELECT c.name AS cn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key BETWEEN {v} AND {v} "
                       "WITH b MATCH (b)-[:knows]->(c)"),
    "stage start": ("SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:{L} WHERE _key = {v})-[:knows]->(c)",
                    "SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:{L} WHERE _key >= {v} AND _key <= {v})"
                    "-[:knows]->(c)"),
    "stage where": ("SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:{L})-[:knows]->(c) WHERE a._key = {v}",
                    "SELECT c.name AS cn FROM MATCH (o:one) WITH o MATCH (a:{L})-[:knows]->(c) "
                    "WHERE a._key BETWEEN {v} AND {v}"),
    "from list": ("SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key = {v}, one AS o",
                  "SELECT a.name AS an, b.name AS bn FROM MATCH (a:{L})-[:knows]->(b) WHERE a._key BETWEEN {v} AND {v}"),
}


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def unordered(found):
    return sorted(json.dumps(r, sort_keys=True) for r in found)


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
@pytest.mark.parametrize("form", MATCH_KEY_FORMS)
def test_match_key_conditions_answer_as_a_scan(tmp_path, mode, form):
    """Every form of a `_key` equality on a MATCH node names the nodes whose `_key` (their own, or
    their slug's key) is the value, as the same question through BETWEEN does; the start's label
    holds the members of its collection, whatever their slugs."""
    query, reference = MATCH_KEY_FORMS[form]
    with graph_handle(tmp_path, mode) as db:
        for label, key in LABELLED_KEYS:
            got = rows(db, query.format(L=label, v=literal(key)))
            want = rows(db, reference.format(L=label, v=literal(key)))
            if "ordered" not in form:
                got, want = unordered(got), unordered(want)
            assert got == want, (label, key)


def check_match_forms(db, keys):
    for form, (query, reference) in MATCH_KEY_FORMS.items():
        for label, key in keys:
            got = rows(db, query.format(L=label, v=literal(key)))
            want = rows(db, reference.format(L=label, v=literal(key)))
            if "ordered" not in form:
                got, want = unordered(got), unordered(want)
            assert got == want, (form, label, key)


@pytest.mark.parametrize("mode", ["memory", "writable", "paged"])
def test_match_keys_follow_later_writes_and_many_odd_members(tmp_path, mode):
    """Keyed MATCH forms asked again after writes that make members odd (another member's key), plain
    again, move them to another collection or remove them, and after more odd members than are worth
    listing joined, answer as BETWEEN does: the members known to hold their slug's key change with
    the writes."""
    keys = [("p", k) for k in ["zz", "b", "c", "g", "a", "k3", 7]] + [("q", "zz")]
    with graph_handle(tmp_path, mode) as db:
        check_match_forms(db, keys)
        put(db, "p/b", {"_collection": "p", "_key": "zz", "name": "B2"})
        put(db, "p/a", {"_collection": "p", "name": "A2"})
        put(db, "p/zz", {"_collection": "q", "name": "Z2"})
        put(db, "p/g", {"_collection": "p", "_key": "c", "name": "G"})
        db.link_meta("p/g", "p/b", "knows", json.dumps({"w": 30}))
        db.remove("p/c")
        check_match_forms(db, keys)
        for i in range(100):
            put(db, f"p/m{i}", {"_collection": "p", "_key": f"k{i % 10}", "name": f"M{i}"})
            db.link_meta(f"p/m{i}", ["p/b", "p/zz", "p/a", "p/m3", "p/g"][i % 5], "knows", json.dumps({"w": i}))
        check_match_forms(db, keys)


# Holders of the key "k" in two collections besides the starts' own: r's and s's slug-keyed nodes,
# odd members of both (own `_key`s; s/y lies in r), members of r and s holding other keys, and
# starts whose edges reach holders and others interleaved, some twice, in both directions.
HOP_KEY_NODES = {
    "r/k": {"_collection": "r"}, "r/o1": {"_collection": "r", "_key": "k"}, "r/k2": {"_collection": "r", "_key": "j"},
    "s/k": {"_collection": "s"}, "s/o2": {"_collection": "s", "_key": "k"}, "s/y": {"_collection": "r", "_key": "k"},
    "s/j": {"_collection": "s"}, "p/k": {"_collection": "p"},
}
HOP_KEY_STARTS = ["p/5", "p/2", "p/9", "p/1", "p/7"]
HOP_KEY_EDGES = [("p/5", "s/j"), ("p/5", "s/k"), ("p/5", "r/k"), ("p/2", "r/k2"), ("p/9", "r/o1"), ("p/9", "s/o2"),
                 ("p/9", "r/o1"), ("p/1", "s/y"), ("p/1", "p/k"), ("p/7", "s/j"), ("s/o2", "p/7"), ("r/k", "p/2"),
                 ("p/2", "p/5"), ("p/k", "p/1")]
HOP_KEY_FORMS = [
    "SELECT a.name AS an, b._id AS bi FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = {v}{limit}",
    "SELECT a.name AS an, b._id AS bi FROM MATCH (a:p)-[:knows]->(b:r) WHERE b._key = {v} AND b.n != 3{limit}",
    "SELECT a.name AS an, b._id AS bi FROM MATCH (a:p)-[:knows]->(b {{_key: {v}}}) WHERE a.name != 'P1'{limit}",
    "SELECT a.name AS an, b._id AS bi, e.w AS w FROM MATCH (a:p)<-[e:knows]-(b) WHERE b._key = {v}{limit}",
    "SELECT a.name AS an, b._id AS bi FROM MATCH (a:p)-[:knows]-(b) WHERE b._key = {v}{limit}",
    "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = {v}{limit}",
]


def hop_key_graph(db):
    for slug in HOP_KEY_STARTS:
        put(db, slug, {"_collection": "p", "name": "P" + slug[2:]})
    for slug, doc in HOP_KEY_NODES.items():
        put(db, slug, {**doc, "n": len(slug)})
    for i, (source, target) in enumerate(HOP_KEY_EDGES):
        db.link_meta(source, target, "knows", json.dumps({"w": i}))


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_hop_end_keys_over_collections_keep_the_walk_order(tmp_path, mode):
    """A single hop's end `_key` equality finds the holders of the key in every collection (slug-keyed
    nodes and odd members of two collections) and gives the rows, LIMIT cut included, in the order
    the walk over every start gives, as BETWEEN does; a node in no collection holding the key is
    found too."""
    path = str(tmp_path / "db")
    if mode == "memory":
        db = DB()
        hop_key_graph(db)
    else:
        with DB(path) as db:
            hop_key_graph(db)
            db.compact()
        db = DB.open_read_only(path) if mode == "read-only" else DB.open_paged(path) if mode == "paged" else DB(path)

    def check():
        for form in HOP_KEY_FORMS:
            for key in ["k", "j", "zz", 7]:
                for limit in ["", " LIMIT 2", " LIMIT 4"]:
                    got = rows(db, form.format(v=literal(key), limit=limit))
                    want = rows(db, form.replace("_key = {v}", "_key BETWEEN {v} AND {v}")
                                .replace("(b {{_key: {v}}}) WHERE", "(b) WHERE b._key BETWEEN {v} AND {v} AND")
                                .format(v=literal(key), limit=limit))
                    assert got == want, (form, key, limit)

    with db:
        check()
        found = rows(db, "SELECT a.name AS an FROM MATCH (a:p)-[:knows]->(b) WHERE b._key = 'k'")
        assert sorted(r["an"] for r in found) == ["P1", "P1", "P5", "P5", "P9", "P9", "P9"]
        if mode != "read-only":
            put(db, "loose", {"_key": "k"})
            db.link_meta("p/7", "loose", "knows", "{}")
            db.link_meta("p/2", "r/o1", "knows", "{}")
            check()


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_match_start_keys_are_the_projected_keys(tmp_path, mode):
    """The rows a start `_key` equality keeps are those whose projected `a._key` is the value."""
    with graph_handle(tmp_path, mode) as db:
        every = rows(db, "SELECT a._key AS k, a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b)")
        assert {r["an"] for r in every if r["k"] == "zz"} == {"A", "Z", "D2"}
        for _, key in LABELLED_KEYS:
            found = rows(db, f"SELECT a._key AS k, a.name AS an, b.name AS bn FROM MATCH (a:p)-[:knows]->(b) "
                             f"WHERE a._key = {literal(key)}")
            assert unordered(found) == unordered([r for r in every if r["k"] == key]), key


def nearest(db, starts, ends):
    """The fewest hops over every pair of the slugs, by shortest paths between nodes named by slug."""
    lengths = []
    for a in starts:
        for b in ends:
            found = rows(db, f"SELECT length(r) AS h FROM MATCH SHORTEST (s)-[r:knows*]->(e) "
                             f"WHERE s._key = '{a}' AND e._key = '{b}'")
            lengths += [r["h"] for r in found]
    return min(lengths, default=None)


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_shortest_between_labelled_keys_takes_every_member_holding_them(tmp_path, mode):
    """A labelled end of a shortest path is every member holding the key: the path is the shortest
    between any two of them, and its ends' `_key`s are the keys."""
    with graph_handle(tmp_path, mode) as db:
        for (la, ka), (lb, kb) in [(("p", "zz"), ("p", "c")), (("p", "c"), ("p", "zz")), (("p", "zz"), ("p", "x")),
                                   (("p", "b"), ("q", "x")), (("p", "m2"), ("p", 7)), (("p", "a"), ("p", "b")),
                                   (("p", "zz"), ("p", "zz")), (("p", "e"), ("p", "b"))]:
            starts = slugs(db, f"SELECT * FROM {la} WHERE _key = {literal(ka)} OR zz_never = 1")
            ends = slugs(db, f"SELECT * FROM {lb} WHERE _key = {literal(kb)} OR zz_never = 1")
            want = nearest(db, starts, ends)
            where = f"WHERE a._key = {literal(ka)} AND b._key = {literal(kb)}"
            direct = rows(db, f"SELECT length(r) AS h, a._key AS ka, b._key AS kb "
                              f"FROM MATCH SHORTEST (a:{la})-[r:knows*]->(b:{lb}) {where}")
            bound = rows(db, f"SELECT length(r) AS h, a._key AS ka, b._key AS kb, nodes(r) AS n "
                             f"FROM MATCH SHORTEST (a:{la})-[r:knows*]->(b:{lb}) {where}")
            if want is None:
                assert direct == bound == [], (ka, kb)
                continue
            assert direct == [{"h": want, "ka": ka, "kb": kb}], (ka, kb)
            assert [{k: v for k, v in r.items() if k != "n"} for r in bound] == direct, (ka, kb)
            assert [type(bound[0][k]) for k in direct[0]] == [type(v) for v in direct[0].values()], (ka, kb)
            path = bound[0]["n"]
            assert path[0] in starts and path[-1] in ends and len(path) == want + 1, (ka, kb)
