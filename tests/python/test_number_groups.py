"""GROUP BY and COUNT(DISTINCT) over a member of every kind, on sets large enough for the kept member
columns, give the answers of the documents' own texts, in every open mode and after writes: one group
per value as written (1, 1.0 and "1" apart; 1.0 and 1e0 together, as the reader makes both the float
1.0), groups in the order of their first documents, each keyed by its value as written, null and a
missing member in one group (written null when a document holds null). The answers are checked against the table of forms below and
against the same grouping by two fields (the second missing everywhere), which reads every payload."""

import json
import random

import pytest

from open_modes import check_after_writes, check_directory_mode, compacted_directory, opened_after_writes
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
    """One row per key text in the order of first documents: v as written (in the null group only
    when a document holds it), the count and the sum of w."""
    groups = {}
    for slug in (h.slug for h in db.query("SELECT _key FROM t")):
        key, has_v, w = docs[slug]
        row = groups.setdefault(key, {"n": 0, "s": 0.0})
        if has_v:
            row["v"] = as_written(key)
        row["n"] += 1
        row["s"] += w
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


# ---- One answer with and without an index, whatever the ORDER BY -------------------------------

MODES = ["memory", "writable", "read-only", "paged"]


def payloads(db, sql):
    return [h.payload for h in db.query(sql)]


NULL_GROUPS = [("g/1", {"b": 1}), ("g/2", {"a": None, "b": 1}), ("g/3", {"a": None, "b": 2}), ("g/4", {"b": 2}),
               ("g/5", {"a": "x", "b": 1})]


@pytest.mark.parametrize("mode", MODES)
def test_the_null_group_is_written_alike_under_every_order(tmp_path, mode):
    """Nulls and missing members are one group, which shows the member as null when any of its
    nodes holds an explicit null, whichever comes first, and leaves it out when none does: an ORDER
    BY sorts the rows, never the nodes a group is first met by."""
    def later(db):
        for slug, doc in NULL_GROUPS:
            db.put(slug, json.dumps(dict(doc, _collection="g")))

    rows = {"(1)": '{"a":null,"b":1,"n":2}', "(2)": '{"a":null,"b":2,"n":2}', "x": '{"a":"x","b":1,"n":1}'}
    with opened_after_writes(tmp_path, mode, lambda db: db.put("h/0", "{}"), later) as db:
        sql = "SELECT a, b, COUNT(*) AS n FROM g GROUP BY a, b"
        assert payloads(db, sql) == [rows["(1)"], rows["(2)"], rows["x"]]
        assert payloads(db, sql + " ORDER BY a, b") == [rows["(1)"], rows["(2)"], rows["x"]]
        assert payloads(db, sql + " ORDER BY a DESC, b") == [rows["x"], rows["(1)"], rows["(2)"]]
        assert payloads(db, sql + " ORDER BY b DESC, a") == [rows["(2)"], rows["(1)"], rows["x"]]
        # A score ordering puts the groups in the order of their first nodes in it.
        assert payloads(db, sql + " ORDER BY b * 2") == [rows["(2)"], rows["(1)"], rows["x"]]
        assert payloads(db, sql + " ORDER BY b * 2 ASC") == [rows["(1)"], rows["x"], rows["(2)"]]
        assert payloads(db, "SELECT a, COUNT(*) AS n FROM g GROUP BY a ORDER BY a DESC") == \
            ['{"a":"x","n":1}', '{"a":null,"n":4}']
        assert payloads(db, "SELECT c, COUNT(*) AS n FROM g GROUP BY c") == ['{"n":5}']


@pytest.mark.parametrize("mode", MODES)
def test_spellings_of_a_number_stay_two_groups_with_an_index(tmp_path, mode):
    """2014 written by a SQL literal (a float) and by an integer parameter: two groups with and
    without a btree index; once both are integers the index's one key is their group, written as
    they write it."""
    def first(db):
        db.execute("INSERT INTO m (_key, y) VALUES ('a', 2014)")

    def later(db):
        db.execute("INSERT INTO m (_key, y) VALUES ($1, $2)", ["b", 2014])

    sql = "SELECT y, COUNT(*) AS n FROM m GROUP BY y ORDER BY y"
    apart = ['{"n":1,"y":2014.0}', '{"n":1,"y":2014}']
    with opened_after_writes(tmp_path / "plain", mode, first, later) as db:
        assert payloads(db, sql) == apart
    with opened_after_writes(tmp_path / "indexed", mode,
                             lambda db: (db.execute("CREATE INDEX ON m USING btree (y)"), first(db)), later) as db:
        assert payloads(db, sql) == apart
        assert payloads(db, "SELECT COUNT(DISTINCT y) AS d FROM m") == ['{"d":2}']
        assert [h.slug for h in db.query("SELECT * FROM m WHERE y = 2014")] != []
        if mode != "read-only":
            db.execute("INSERT INTO m (_key, y) VALUES ($1, $2)", ["a", 2014])
            assert payloads(db, sql) == ['{"n":2,"y":2014}']
            step = json.loads(db.explain(sql)[1].payload)
            assert (step["step"], step.get("index")) == ("GroupBy", "btree")


def random_grouped(rng, count, mixed):
    """Documents whose v holds a few numbers (`mixed`: in integer and float spellings, and -0.0;
    else as integers), nulls, strings and missing members; w an integer (sums exact in any order), u a float whose sums and
    signed zeros depend on the order the numbers come in."""
    docs = []
    for i in range(count):
        doc = {"w": rng.randrange(-5, 50), "u": rng.choice([0.1, 0.2, 0.3, 0.7, 1.1, 0.0, -0.0])}
        roll = rng.random()
        if roll < 0.7:
            x = rng.randrange(4)
            doc["v"] = float(x) if mixed and rng.random() < 0.3 else x
            if mixed and x == 0 and rng.random() < 0.2:
                doc["v"] = -0.0
        elif roll < 0.8:
            doc["v"] = None
        elif roll < 0.9:
            doc["v"] = rng.choice(["a", "b"])
        docs.append(doc)
    return docs


def group_set(db, collection, order="", where="", aggregates="SUM(w) AS s, MIN(w) AS lo, COUNT(v) AS c"):
    """The group rows as written, in the order they come."""
    sql = f"SELECT v, COUNT(*) AS n, {aggregates} FROM {collection}{where} GROUP BY v{order}"
    return [h.payload for h in db.query(sql)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", range(4))
def test_groups_with_and_without_an_index_agree(tmp_path, mode, seed):
    """The same random documents in a collection with btree indexes on the group and aggregated
    members and in one without: the same groups, counts and aggregates, before and after later
    writes, in every open mode; in the value order under ORDER BY v. Seeds 0 and 1 write v one way
    (the index serves the grouping), 2 and 3 in both spellings (it must not)."""
    rng = random.Random(seed)
    mixed = seed >= 2
    docs = random_grouped(rng, 120, mixed)
    later_docs = random_grouped(rng, 30, mixed)

    def put_all(db, batch, start):
        for i, doc in enumerate(batch, start):
            for collection in ("ix", "nx"):
                db.put(f"{collection}/{i % 100}", json.dumps(dict(doc, _collection=collection)))

    def first(db):
        # Built over the data on odd seeds: the index then lists each key's nodes in its own order.
        if seed % 2:
            put_all(db, docs, 0)
        for member in ("v", "w", "u"):
            db.execute(f"CREATE INDEX ON ix USING btree ({member})")
        if seed % 2 == 0:
            put_all(db, docs, 0)

    with opened_after_writes(tmp_path, mode, first, lambda db: put_all(db, later_docs, 60)) as db:
        assert sorted(group_set(db, "ix")) == sorted(group_set(db, "nx"))
        ordered = [json.loads(r).get("v") for r in group_set(db, "ix", " ORDER BY v")]
        assert ordered == [json.loads(r).get("v") for r in group_set(db, "nx", " ORDER BY v")]
        # A WHERE keeps the index route out: the one collection's groups, exactly, float sums and
        # the sign of a zero MIN or MAX included.
        floats = "SUM(u) AS s, MIN(u) AS lo, MAX(u) AS hi, AVG(u) AS a"
        by_index = sorted(group_set(db, "ix", aggregates=floats))
        assert by_index == sorted(group_set(db, "ix", where=" WHERE zz IS NULL", aggregates=floats))
        step = json.loads(db.explain("SELECT v, COUNT(*) AS n, SUM(u) AS s FROM ix GROUP BY v")[1].payload)
        assert (step["step"], step.get("index")) == ("GroupBy", None if mixed else "btree")
