"""64-bit integers compare, sort, group and index exactly, in every open mode, with and without a
btree index: a differential test over random integers near +-2^53, +-2^63 and 2^64 - 1 mixed with
floats, against sqlite3 (an INTEGER column, exact for integers of a signed 64-bit range and floats)
and, for integers above 2^63 - 1, which sqlite3 keeps as floats, against Python's own exact
arithmetic; then the snowflake ids, and the group rows written alike on every path."""

import json
import random
import sqlite3
from collections import Counter

import pytest

from open_modes import opened_after_writes
from sql_model import number_end
from varnoke import DB

P53, P63, P64 = 2 ** 53, 2 ** 63, 2 ** 64

# Values a signed 64-bit integer or a float holds (sqlite3 compares them exactly), and, for the
# second collection, integers up to 2^64 - 1 besides.
SIGNED = ([P53 + d for d in range(-2, 4)] + [-P53 + d for d in range(-3, 3)] + [P63 - 1 - d for d in range(3)] +
          [-P63 + d for d in range(3)] + [0, 1, 2, -1, 5])
FLOATS = [float(P53), float(P53 + 2), -float(P53), float(P63), -float(P63), float(P64), 1.5, -0.0, 0.0, 1.0,
          2.0, 9007199254740991.5, 1e300]
UNSIGNED = [P63 + d for d in range(3)] + [P64 - 1 - d for d in range(3)] + [P63 + 2048, P64 - 2048]
COUNT = 4500  # above the size from which scans keep member columns


def pool(name):
    return SIGNED + FLOATS + (UNSIGNED if name == "u" else [])


def spelling(v):
    """How a number is written: integers and floats of one value apart, -0.0 apart from 0.0."""
    return isinstance(v, int), repr(v)


def history(seed, name):
    """A seeded history of writes for collection `name`: a first load and, later, rewrites, removals
    and new documents. Returns both as lists of ("put", slug, value) / ("remove", slug)."""
    rng = random.Random(seed)
    values = pool(name)
    first = [("put", f"{name}/k{i}", rng.choice(values)) for i in range(COUNT)]
    later = []
    for _ in range(300):
        roll = rng.random()
        slug = f"{name}/k{rng.randrange(COUNT + 100)}"
        later.append(("remove", slug) if roll < 0.2 else ("put", slug, rng.choice(values)))
    return first, later


def apply(db, writes, name):
    db.begin_bulk()  # one sync at the end
    for w in writes:
        if w[0] == "put":
            db.put(w[1], json.dumps({"_collection": name, "v": w[2]}))
        elif db.get(w[1]) is not None:
            db.remove(w[1])
    db.end_bulk()


def final_values(first, later):
    """Slug -> value after the writes."""
    values = {}
    for w in first + later:
        if w[0] == "put":
            values[w[1]] = w[2]
        else:
            values.pop(w[1], None)
    return values


def bounds(rng, name, n):
    """Values to compare with: the pool's, their neighbours, and values between."""
    values = pool(name)
    out = []
    for _ in range(n):
        v = rng.choice(values)
        out.append(rng.choice([v, v, v + 1 if isinstance(v, int) else v, v - 1 if isinstance(v, int) else -v]))
    return [b for b in out if not isinstance(b, int) or (-P63 <= b < P64)]


OPS = {"=": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b, "<=": lambda a, b: a <= b,
       ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params or [])]


def slugs_of(db, sql, params=None):
    return Counter(h.slug for h in db.query(sql, params or []))


def runs(ordered):
    """Rows in order as their runs of equal values, each the sorted (spelling, key) of its rows."""
    out = []
    for r in ordered:
        if out and out[-1][0] == r["v"]:
            out[-1][1].append((spelling(r["v"]), r["_key"]))
        else:
            out.append((r["v"], [(spelling(r["v"]), r["_key"])]))
    return [sorted(members) for _, members in out]


def same_spelling(a, b):
    return spelling(a) == spelling(b)


class Checker:
    """The queries of one collection against the model (and against sqlite3 for the signed one);
    every answer of a handle is also recorded, so handles can be compared with each other."""

    def __init__(self, name, values, seed):
        self.name, self.values, self.seed = name, values, seed
        self.memo = {}  # the model's and the peer's answers, made once for every handle
        self.sqlite = None
        if name == "s":
            self.sqlite = sqlite3.connect(":memory:")
            self.sqlite.execute("CREATE TABLE t (k TEXT, v INTEGER)")
            self.sqlite.executemany("INSERT INTO t VALUES (?, ?)", sorted(values.items()))  # k: the slug

    def remembered(self, label, make):
        if label not in self.memo:
            self.memo[label] = make()
        return self.memo[label]

    def peer_keys(self, where, params):
        return self.remembered(("peer", where, params), lambda: Counter(
            k for (k,) in self.sqlite.execute(f"SELECT k FROM t WHERE {where}", params)))

    def model_keys(self, label, test):
        return self.remembered(("model", label), lambda: Counter(k for k, v in self.values.items() if test(v)))

    def run(self, db):
        answers = []
        rng = random.Random(self.seed)
        t = self.name
        for b in bounds(rng, t, 8):
            for op, test in OPS.items():
                got = slugs_of(db, f"SELECT _key FROM {t} WHERE v {op} $1", [b])
                assert got == self.model_keys((op, b), lambda v: test(v, b)), (op, b)
                if self.sqlite is not None and (isinstance(b, float) or b < P63):
                    assert got == self.peer_keys(f"v {op} ?", (b,)), (op, b)
                answers.append(sorted(got.items()))
        for _ in range(6):
            lo, hi = sorted(bounds(rng, t, 2) + [0, 0])[1:3]
            got = slugs_of(db, f"SELECT _key FROM {t} WHERE v BETWEEN $1 AND $2", [lo, hi])
            assert got == self.model_keys(("between", lo, hi), lambda v: lo <= v <= hi), (lo, hi)
            listed = bounds(rng, t, 3) + [P53 + 1]
            marks = ", ".join(f"${i + 1}" for i in range(len(listed)))
            got_in = slugs_of(db, f"SELECT _key FROM {t} WHERE v IN ({marks})", listed)
            assert got_in == self.model_keys(("in", *listed), lambda v: any(v == x for x in listed)), listed
            answers += [sorted(got.items()), sorted(got_in.items())]
        # Integer literals written in the text compare as the integers they are.
        for literal in ("9007199254740993", "-9007199254740993", "9223372036854775807", "-9223372036854775808"):
            for op in ("=", ">", "<="):
                got = slugs_of(db, f"SELECT _key FROM {t} WHERE v {op} {literal}")
                assert got == self.model_keys((op, int(literal)), lambda v: OPS[op](v, int(literal))), literal
        answers += self.orders(db) + self.groups(db)
        return answers

    def orders(self, db):
        """The values in order; what the handles are compared by: each run of equal values with its
        keys and spellings (rows of equal values keep the order of the set the sort is given, which
        an index route lists in its own order), or under a LIMIT only the values."""
        t, answers = self.name, []
        ascending = self.remembered("sorted", lambda: sorted(self.values.values()))
        for direction, want in (("", ascending), (" DESC", ascending[::-1])):
            for limit in ("", " LIMIT 25"):
                got = rows(db, f"SELECT _key, v FROM {t} ORDER BY v{direction}{limit}")
                assert [r["v"] for r in got] == want[:len(got)] and len(got) == (25 if limit else len(want))
                answers.append([r["v"] for r in got] if limit else runs(got))
            b = float(P53) if t == "s" else P63
            got = rows(db, f"SELECT _key, v FROM {t} WHERE v >= $1 ORDER BY v{direction} LIMIT 40", [b])
            assert [r["v"] for r in got] == [v for v in want if v >= b][:40]
            answers.append([r["v"] for r in got])
            if self.sqlite is not None:
                peer = [v for (v,) in self.sqlite.execute(f"SELECT v FROM t ORDER BY v{direction}")]
                assert [r["v"] for r in rows(db, f"SELECT v FROM {t} ORDER BY v{direction}")] == peer
        return answers

    def groups(self, db):
        t, answers = self.name, []
        written = Counter(spelling(v) for v in self.values.values())
        got = rows(db, f"SELECT v, COUNT(*) AS n FROM {t} GROUP BY v")
        assert Counter({spelling(r["v"]): r["n"] for r in got}) == written
        assert len(got) == len(written)
        distinct = rows(db, f"SELECT DISTINCT v FROM {t}")
        assert sorted(spelling(r["v"]) for r in distinct) == sorted(written)
        (row,) = rows(db, f"SELECT COUNT(DISTINCT v) AS d, MIN(v) AS lo, MAX(v) AS hi FROM {t}")
        assert row["d"] == len(written)
        values = list(self.values.values())
        assert same_spelling(row["lo"], number_end(values, False)) and same_spelling(row["hi"], number_end(values, True))
        above = [v for v in values if v > P53]
        (row,) = rows(db, f"SELECT MIN(v) AS lo, MAX(v) AS hi FROM {t} WHERE v > $1", [P53])
        assert same_spelling(row["lo"], number_end(above, False)) and same_spelling(row["hi"], number_end(above, True))
        if self.sqlite is not None:
            # sqlite3 groups the spellings of one number together.
            by_value = Counter()
            for r in got:
                by_value[r["v"]] += r["n"]
            peer = dict(self.sqlite.execute("SELECT v, COUNT(*) FROM t GROUP BY v"))
            assert by_value == Counter(peer)
            assert (number_end(values, False), number_end(values, True)) == \
                self.sqlite.execute("SELECT MIN(v), MAX(v) FROM t").fetchone()
        answers += [sorted(map(json.dumps, got)), sorted(map(json.dumps, distinct))]
        return answers


@pytest.fixture(scope="module")
def histories():
    return {name: history(seed, name) for name, seed in (("s", 11), ("u", 12))}


@pytest.fixture(scope="module")
def checkers(histories):
    """One per collection, for every handle: the model's and the peer's answers are made once."""
    return [Checker(name, final_values(*writes), seed=len(name) + 3) for name, writes in histories.items()]


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_against_sqlite_and_exact_arithmetic(tmp_path, histories, checkers, mode):
    """Every mode, without and with a btree index: each answer checked, and the indexed handle's
    answers equal the plain one's."""
    recorded = {}
    for indexed in (False, True):
        def first(db):
            for name, (writes, _) in histories.items():
                if indexed:
                    db.execute(f"CREATE INDEX ON {name} USING btree (v)")
                apply(db, writes, name)

        def later(db):
            for name, (_, writes) in histories.items():
                apply(db, writes, name)

        with opened_after_writes(tmp_path / str(indexed), mode, first, later) as db:
            recorded[indexed] = [checker.run(db) for checker in checkers]
    assert recorded[True] == recorded[False]


SNOWFLAKES = [1800000000000000001, 1800000000000000002, 1800000000000000100]


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_snowflake_ids(tmp_path, mode, indexed):
    """Three 64-bit ids that one double holds: each is found alone, and they sort and group apart."""
    def first(db):
        if indexed:
            db.execute("CREATE INDEX ON t USING btree (id)")
        db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "id": x})) for i, x in enumerate(SNOWFLAKES[:2])])

    def later(db):
        db.put("t/2", json.dumps({"_collection": "t", "id": SNOWFLAKES[2]}))

    with opened_after_writes(tmp_path, mode, first, later) as db:
        for x in SNOWFLAKES:
            assert [h.payload for h in db.query("SELECT id FROM t WHERE id = $1", [x])] == [f'{{"id":{x}}}']
            assert [h.payload for h in db.query(f"SELECT id FROM t WHERE id = {x}")] == [f'{{"id":{x}}}']
        assert [r["id"] for r in rows(db, "SELECT id FROM t WHERE id > $1", [SNOWFLAKES[0]])] == SNOWFLAKES[1:]
        assert [r["id"] for r in rows(db, "SELECT id FROM t WHERE id IN ($1, $2)", SNOWFLAKES[1:])] == SNOWFLAKES[1:]
        assert [r["id"] for r in rows(db, "SELECT id FROM t WHERE id != $1", [SNOWFLAKES[1]])] == \
            [SNOWFLAKES[0], SNOWFLAKES[2]]
        assert [r["id"] for r in rows(db, "SELECT id FROM t ORDER BY id DESC LIMIT 2")] == SNOWFLAKES[:0:-1]
        assert rows(db, "SELECT MIN(id) AS lo, MAX(id) AS hi FROM t") == [{"lo": SNOWFLAKES[0], "hi": SNOWFLAKES[2]}]
        assert sorted(r["id"] for r in rows(db, "SELECT id, COUNT(*) AS n FROM t GROUP BY id")) == SNOWFLAKES
        for x in SNOWFLAKES:
            assert rows(db, "SELECT a.id AS id FROM MATCH (a:t) WHERE a.id = $1", [x]) == [{"id": x}]
        assert rows(db, f"SELECT a.id AS id FROM MATCH (a:t) WHERE a.id > {SNOWFLAKES[1]}") == [{"id": SNOWFLAKES[2]}]
        if mode != "read-only":
            assert db.execute(f"UPDATE t SET seen = true WHERE id = {SNOWFLAKES[1]}") == 1
            assert [r["id"] for r in rows(db, "SELECT id FROM t WHERE seen = true")] == [SNOWFLAKES[1]]
            assert db.execute("DELETE FROM t WHERE id = $1", [SNOWFLAKES[0]]) == 1
            assert sorted(r["id"] for r in rows(db, "SELECT id FROM t")) == SNOWFLAKES[1:]


# ---- ranges over ids that share a double ----------------------------------------------------------

# Ids close enough that one double holds several of them (near 2^53 two, near 2^60 a few, near
# 2^63 - 1 several), below 2^53 one each, written in a shuffled order so that stored order is not
# value order.
DENSE = ([P53 - 3 + d for d in range(8)] + [2 ** 60 + 37 * d for d in range(40)] + [P63 - 1 - 100 * d for d in range(12)]
         + [1000 + d for d in range(10)])
# Bounds of two sides, each equal as a double to an id it is not, or an id itself: (lower, upper).
DENSE_RANGES = [(P53 - 1, P53 + 2), (P53, P53 + 3), (2 ** 60 + 37 * 5, 2 ** 60 + 37 * 30), (2 ** 60 + 37 * 5 + 1,
                2 ** 60 + 37 * 30 - 1), (2 ** 60 + 100, P63 - 1), (P63 - 1 - 550, P63 - 2), (1003, P53 + 1),
                (1003, 2 ** 60 + 36), (1003, 1007)]


@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_ranges_over_ids_sharing_a_double(tmp_path, mode):
    """A range, ORDER BY, LIMIT, COUNT and equality over ids that one double holds several of answer
    the exact ids, the bounds included or excluded exactly where a bound and an id are equal as
    doubles only, and an indexed handle answers what a plain one does."""
    order = list(range(len(DENSE)))
    random.Random(4).shuffle(order)

    def writes(indexed, part):
        def write(db):
            if indexed and part == 0:
                db.execute("CREATE INDEX ON t USING btree (id)")
            db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "id": DENSE[i]})) for i in order[part::2]])
        return write

    answers = {}
    for indexed in (False, True):
        with opened_after_writes(tmp_path / str(indexed), mode, writes(indexed, 0), writes(indexed, 1)) as db:
            got = []
            for lo, hi in DENSE_RANGES:
                for low_op, high_op in ((">=", "<"), (">", "<="), (">=", "<="), (">", "<")):
                    want = sorted(v for v in DENSE if OPS[low_op](v, lo) and OPS[high_op](v, hi))
                    where = f"id {low_op} $1 AND id {high_op} $2"
                    case = (lo, low_op, hi, high_op)
                    assert rows(db, f"SELECT COUNT(*) AS n FROM t WHERE {where}", [lo, hi]) == [{"n": len(want)}], case
                    assert sorted(r["id"] for r in rows(db, f"SELECT id FROM t WHERE {where}", [lo, hi])) == want, case
                    for direction, ordered in (("", want), (" DESC", want[::-1])):
                        listed = [r["id"] for r in rows(db, f"SELECT id FROM t WHERE {where} ORDER BY id{direction}",
                                                        [lo, hi])]
                        assert listed == ordered, case
                        limited = rows(db, f"SELECT id FROM t WHERE {where} ORDER BY id{direction} LIMIT 3", [lo, hi])
                        assert [r["id"] for r in limited] == ordered[:3], case
                    got.append(want)
                above = [r["id"] for r in rows(db, "SELECT id FROM t WHERE id > $1 ORDER BY id LIMIT 4", [lo])]
                assert above == sorted(v for v in DENSE if v > lo)[:4], lo
            for direction, ordered in (("", sorted(DENSE)), (" DESC", sorted(DENSE, reverse=True))):
                assert [r["id"] for r in rows(db, f"SELECT id FROM t ORDER BY id{direction} LIMIT 5")] == ordered[:5]
            for x in [v + d for v in DENSE[::3] for d in (-1, 0, 1)]:
                assert [r["id"] for r in rows(db, "SELECT id FROM t WHERE id = $1", [x])] == \
                    [v for v in DENSE if v == x], x
            answers[indexed] = got
    assert answers[True] == answers[False]


# ---- GROUP BY rows written alike ------------------------------------------------------------------

# The -7 group and the null group each hold a missing and a null member, one on either side of the
# compaction: in the forward order the missing one comes first, in the reverse order the null one.
GROUP_DOCS = [{"y": 2015, "z": 1}, {"y": 2015, "z": 1}, {"y": -0.0}, {"y": -0.0}, {"y": 1.5}, {"y": -7}, {},
              {"y": -7, "z": None}, {"y": 1.0}, {"y": 1.0}, {"y": 2}, {"y": None}]
GROUP_QUERIES = ["SELECT y, COUNT(*) AS n FROM c GROUP BY y", "SELECT y, z, COUNT(*) AS n FROM c GROUP BY y, z"]


def group_rows(db):
    return [sorted(h.payload for h in db.query(sql)) for sql in GROUP_QUERIES]


@pytest.mark.parametrize("order", ["forward", "reverse"])
@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_group_rows_written_alike(tmp_path, mode, order):
    """A group mixing a missing and a null member writes the member as null, whichever comes first;
    without a null member it leaves it out. Keys are written as the documents write them (2015, -7,
    -0.0, 1.0) with and without an index on the group field, and again once the log is compacted."""
    docs = GROUP_DOCS if order == "forward" else GROUP_DOCS[::-1]
    answers = {}
    for indexed in (False, True):
        def first(db):
            if indexed:
                db.execute("CREATE INDEX ON c USING btree (y)")
            for i, doc in enumerate(docs[:7]):
                db.put(f"c/{i}", json.dumps(dict(doc, _collection="c")))

        def later(db):
            for i, doc in enumerate(docs[7:], start=7):
                db.put(f"c/{i}", json.dumps(dict(doc, _collection="c")))

        with opened_after_writes(tmp_path / str(indexed), mode, first, later) as db:
            answers[indexed] = group_rows(db)
            if mode == "writable":
                db.compact()
        if mode == "writable":
            with DB.open_read_only(str(tmp_path / str(indexed) / "db")) as db:
                assert group_rows(db) == answers[indexed]
    assert answers[True] == answers[False]
    assert answers[False][0] == sorted(['{"n":2,"y":2015}', '{"n":2,"y":-7}', '{"n":2,"y":-0.0}', '{"n":1,"y":1.5}',
                                        '{"n":2,"y":1.0}', '{"n":1,"y":2}', '{"n":2,"y":null}'])
    assert answers[False][1] == sorted(['{"n":2,"y":2015,"z":1}', '{"n":2,"y":-7,"z":null}', '{"n":2,"y":-0.0}',
                                        '{"n":1,"y":1.5}', '{"n":2,"y":1.0}', '{"n":1,"y":2}', '{"n":2,"y":null}'])


# ---- a list parameter holds its numbers exactly ------------------------------------------------------

P24 = 2 ** 24
LISTED = [P24 - 1, P24, P24 + 1, float(P24), P53, P53 + 1, float(P53), P63 - 1, P63 - 2, float(P63), -P53 - 1, 0.1,
          0.10000000149011612, -0.0, 0.0, -7, -7.5, 123456789, 1800000000000000001, 1800000000000000002]
# Lists to look for: each stored value alone, the neighbours a 32-bit or 64-bit float would merge
# with it, and mixed lists.
PROBES = ([[v] for v in LISTED] + [[P24 + 3], [float(P24 + 2)], [P53 + 2], [9223372036854775806.0], [0.2], [-0.0, 7],
          [P24 + 1, 0.1, -7], [P63 - 1, 1800000000000000002, -7.5], [1, 2, 3]])


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_any_of_a_list_parameter(tmp_path, mode, indexed):
    """`x = ANY($1)` with a Python list finds what `x IN ($1, $2, ...)` and the model find: each
    number compared by its exact value, none narrowed to a 32-bit float (0.1, 2^24 + 1, 2^63 - 1 and
    a 64-bit id are found, 2^24 + 1 does not find 2^24); `@> $1` holds a list's numbers as they are
    written. Half the rows in the files, half written after, with and without a btree on x."""
    def put(db, pairs):
        db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "x": v, "tags": [v]})) for i, v in pairs])

    def first(db):
        if indexed:
            db.execute("CREATE INDEX ON t USING btree (x)")
        put(db, list(enumerate(LISTED))[::2])

    def later(db):
        put(db, list(enumerate(LISTED))[1::2])

    with opened_after_writes(tmp_path, mode, first, later) as db:
        for probe in PROBES:
            want = Counter(f"t/{i}" for i, v in enumerate(LISTED) if any(v == p for p in probe))
            assert slugs_of(db, "SELECT _key FROM t WHERE x = ANY($1)", [probe]) == want, probe
            marks = ", ".join(f"${i + 1}" for i in range(len(probe)))
            assert slugs_of(db, f"SELECT _key FROM t WHERE x IN ({marks})", probe) == want, probe
            if all(isinstance(p, int) for p in probe):
                assert slugs_of(db, f"SELECT _key FROM t WHERE x = ANY([{', '.join(map(str, probe))}])") == want
        for probe, want in (([0.1], [LISTED.index(0.1)]), ([P53 + 1], [LISTED.index(P53 + 1)]), ([P53], [4]),
                            ([1800000000000000002], [19]), ([float(P53 + 2)], [])):
            assert slugs_of(db, "SELECT _key FROM t WHERE tags @> $1", [probe]) == Counter(f"t/{i}" for i in want)


# ---- CASE and path predicates ------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_case_and_path_predicates_compare_integers_exactly(tmp_path, mode):
    """`=` and `!=` of a CASE (plain and MATCH) and of the node predicates of SHORTEST tell 2^53
    from 2^53 + 1 and one 64-bit id from the next, written in the text or passed as parameters."""
    def first(db):
        db.put("t/a", json.dumps({"_collection": "t", "n": P53, "id": SNOWFLAKES[0]}))

    def later(db):
        db.put("t/b", json.dumps({"_collection": "t", "n": P53 + 1, "id": SNOWFLAKES[1]}))
        db.link("t/a", "t/b", "e")

    with opened_after_writes(tmp_path, mode, first, later) as db:
        for op, hits in (("=", ["b"]), ("!=", ["a"])):
            for right, params in ((str(P53 + 1), None), ("$1", [P53 + 1])):
                case = f"CASE WHEN n {op} {right} THEN 'hit' ELSE 'miss' END"
                got = rows(db, f"SELECT _key, {case} AS c FROM t", params)
                assert {r["_key"]: r["c"] for r in got} == {k: "hit" if k in hits else "miss" for k in "ab"}, (op, right)
                got = rows(db, f"SELECT a._key AS k, {case.replace('n ', 'a.n ')} AS c FROM MATCH (a:t)", params)
                assert {r["k"]: r["c"] for r in got} == {k: "hit" if k in hits else "miss" for k in "ab"}, (op, right)
            case = f"CASE WHEN a.id {op} {SNOWFLAKES[1]} THEN 'hit' ELSE 'miss' END"
            got = rows(db, f"SELECT a._key AS k, {case} AS c FROM MATCH (a:t)")
            assert {r["k"]: r["c"] for r in got} == {k: "hit" if k in hits else "miss" for k in "ab"}, op
        shortest = ("SELECT nodes(p) AS path FROM MATCH SHORTEST (a:t)-[p*]->(b:t) "
                    "WHERE a._key = 'a' AND b._key = 'b' AND ")
        for predicate, found in ((f"SINGLE(n IN nodes(p) WHERE n.n = {P53})", True),
                                 (f"NONE(n IN nodes(p) WHERE n.n != {P53 + 1})", False),
                                 (f"ALL(n IN nodes(p) WHERE n.id != {SNOWFLAKES[2]})", True),
                                 (f"ANY(n IN nodes(p) WHERE n.id = {SNOWFLAKES[1] + 1})", False)):
            assert rows(db, shortest + predicate) == ([{"path": ["t/a", "t/b"]}] if found else []), predicate
