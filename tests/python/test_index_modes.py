"""An ordered index never changes an answer, wherever its entries live and however the directory is
opened. Every index query shape runs over numbers, strings and mixed kinds, with the entries in the
field index file only (compacted), in memory only (never compacted) and in both (compacted, then
puts and removes), in every open mode. Each answer must be the row path's: exactly what the same
directory without the index gives in the same open mode (rows, values, Python types, and the order
where ORDER BY defines one), and what an in-memory database without an index gives for the same
operations, up to what depends on the order of the set (see `order_free`). A GROUP BY that the
ordered-index group route answers gives the same groups, counts and aggregates, its key written as
the index holds it (a number as a float, the null group as null: see `float_keys`)."""

import json
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass
from typing import Optional

import pytest

from index_histories import rows as answer, typed
from open_modes import OPENERS, open_copy
from varnoke import DB

MISSING = object()  # a document without the field

DATASETS = {
    "numbers": [3, 1, 3, 1.0, 2.5, -7, 0, -0.0, -1.5, 2**53, 2**53 + 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 10,
                7.25, 1],
    "strings": ["b", "a", "", "ab", "B", "é", "a", "zz", "a ", "10", "9", "b"],
    "mixed": [3, "3", True, False, None, MISSING, 1.0, "a", 1, None, MISSING, True, -0.0, "", 2.5, 0],
}


def document(i, value):
    doc = {"_collection": "c", "i": i}
    if value is not MISSING:
        doc["n"] = value
    return json.dumps(doc)


def first_operations(values):
    return [("put", f"c/{i}", v) for i, v in enumerate(values)]


def later_operations(values):
    """Writes after the compaction: a changed key, removals, a new node, a rewrite with the same
    value, a removed node put again, and a node that loses the field."""
    return [
        ("put", "c/0", values[-1]),
        ("remove", "c/1", None),
        ("put", "c/new", values[2]),
        ("put", "c/3", values[3]),
        ("remove", "c/5", None),
        ("put", "c/5", values[0]),
        ("put", "c/2", MISSING),
        ("remove", "c/4", None),
    ]


def apply(db, operations):
    db.begin_bulk()  # one log write instead of one per operation
    for op, slug, value in operations:
        if op == "put":
            db.put(slug, document(slug, value))
        else:
            db.remove(slug)
    db.end_bulk()


def create_index(db):
    db.execute("CREATE INDEX ON c USING btree (n)")


@dataclass(frozen=True)
class Query:
    select: str
    where: str = ""
    group: bool = False
    order: str = ""  # "ASC" or "DESC" on n
    limit: Optional[int] = None
    offset: Optional[int] = None
    numbers_only: bool = False  # the WHERE keeps numbers only, so ORDER BY is a total order

    def sql(self, paged=True):
        text = f"SELECT {self.select} FROM c"
        if self.where:
            text += f" WHERE {self.where}"
        if self.group:
            text += " GROUP BY n"
        if self.order:
            text += f" ORDER BY n {self.order}"
        if paged and self.limit is not None:
            text += f" LIMIT {self.limit}"
        if paged and self.offset is not None:
            text += f" OFFSET {self.offset}"
        return text


AGGREGATES = "COUNT(*) AS k, COUNT(n) AS kn, SUM(n) AS s, MIN(n) AS lo, MAX(n) AS hi, AVG(n) AS a"


def shapes(lo, hi, eq, ne, inside):
    """The query shapes over one data set: number bounds `lo` < `hi`, values `eq`, `ne` and the list
    `inside` as SQL literals."""
    return [
        Query("*", order="ASC"),
        Query("*", order="DESC"),
        Query("n", order="ASC", limit=3),
        Query("n", order="DESC", limit=3),
        Query("*", order="ASC", limit=4, offset=2),
        Query("n, _key", order="DESC", limit=4, offset=3),
        Query("n", order="DESC", limit=0),
        Query("n", where=f"n > {lo}", order="ASC", numbers_only=True),
        Query("n", where=f"n >= {lo}", order="DESC", limit=2, numbers_only=True),
        Query("n", where=f"n BETWEEN {lo} AND {hi}", order="ASC", limit=3, offset=1, numbers_only=True),
        Query("n", where=f"n > {lo}"),
        Query("n", where=f"n >= {lo}"),
        Query("n", where=f"n < {hi}"),
        Query("n", where=f"n <= {hi}"),
        Query("n", where=f"n BETWEEN {lo} AND {hi}"),
        Query("n", where=f"n > {lo} AND n < {hi}"),
        Query("n", where=f"n = {eq}"),
        Query("*", where=f"n != {ne}"),
        Query("n", where=f"n IN ({inside})"),
        Query("n", where=f"n = {eq}", order="ASC"),
        Query("n", where="n IS NULL"),
        Query(AGGREGATES),
        Query(AGGREGATES, where=f"n BETWEEN {lo} AND {hi}"),
        Query(AGGREGATES, where=f"n != {ne}"),
        Query("n, COUNT(*) AS k", group=True),
        Query("n, " + AGGREGATES, group=True),
        Query("n, COUNT(*) AS k", group=True, order="ASC"),
        Query("n, COUNT(*) AS k, MIN(n) AS lo", group=True, order="DESC", limit=2),
        Query("n AS m, COUNT(*) AS k", group=True),
        Query("n, COUNT(*) AS k", where=f"n >= {lo}", group=True),
        Query("DISTINCT n"),
        Query("DISTINCT n", order="ASC"),
        Query("DISTINCT n", order="DESC", limit=2),
    ]


QUERIES = {
    # Sums stay exact whatever the order of the additions: the huge values are summed apart.
    "numbers": shapes("1", "3", "1", "3", "1, 2.5, 9223372036854775807") + [
        Query(AGGREGATES, where="n > 1000000000000000000"),
        Query(AGGREGATES, where="n < -1000000000000000000"),
        Query("COUNT(*) AS k, COUNT(n) AS kn, MIN(n) AS lo, MAX(n) AS hi"),
        Query("n", where="n = 9007199254740993"),
        Query("n", where="n = 0"),
        Query("n", where="n >= 9007199254740992", order="DESC", numbers_only=True),
        Query("n", where="n < -1000000000000000000", order="ASC", limit=1, numbers_only=True),
    ],
    # Range conditions take numbers only: over strings they select nothing.
    "strings": shapes("1", "3", "'a'", "'b'", "'a', 'zz', 'nope'"),
    "mixed": shapes("1", "3", "3", "1", "1, 'a', 3") + [
        Query("n", where="n = '3'"),
        Query("n", where="n != '3'"),
        Query("n", where="n = TRUE"),
        Query("n, COUNT(*) AS k", where="n < 0.5", group=True),
    ],
}


# ---- answers --------------------------------------------------------------------------------------

def row_key(row):
    return repr((row[0], typed(row[1])))


def without_slugs(rows):
    """DISTINCT keeps the row of the first node of each value; which node that is depends on the
    set's order, which no ORDER BY fixes: the values are the answer."""
    return [("", payload) for _, payload in rows]


def float_keys(rows, query):
    """Group rows with a number under the group column as a float and the null group showing its
    null, as the ordered-index group route writes its key; other rows as they are."""
    if not query.group:
        return rows
    key = query.select.split(",")[0].split()[-1]  # "n" or its alias
    out = []
    for slug, payload in rows:
        payload = dict(payload)
        value = payload.setdefault(key, None)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            payload[key] = float(value) + 0.0
        out.append((slug, payload))
    return out


def order_free(rows, query):
    """What stays of aggregate and group rows when the set's order is not the same: a reopened
    directory lists the members in another order than the database that wrote them. A float sum
    depends on the order of its additions, MIN and MAX of 0 and -0.0 on which comes first, and the
    null group (null and missing values) shows the field as its first member holds it."""
    if "COUNT(" not in query.select:
        return rows
    key = query.select.split(",")[0].split()[-1] if query.group else None  # "n" or its alias
    out = []
    for slug, payload in rows:
        payload = {k: float(f"{v:.12g}") + 0.0 if isinstance(v, float) and k != key else v for k, v in payload.items()}
        if key:
            payload.setdefault(key, None)
        out.append((slug, payload))
    return out


def order_key(row):
    """The row path's order of n within one kind: absent first, numbers as floats, strings
    bytewise, false before true."""
    payload = row[1]
    if not isinstance(payload, dict) or "n" not in payload:
        return (0,)
    value = payload["n"]
    if isinstance(value, bool):
        return (1, value)
    if isinstance(value, (int, float)):
        return (2, float(value))
    if isinstance(value, str):
        return (3, value.encode())
    return (4,)


def ordered_mismatch(got, full, query):
    """Compares an ordered answer with the whole ordered reference: the keys must follow the
    reference's keys in its window, rows of equal keys may come in any order, and a run of equal
    keys that the window cuts may be any part of that run."""
    start = query.offset or 0
    stop = len(full) if query.limit is None else start + query.limit
    window = full[start:stop]
    if [order_key(r) for r in got] != [order_key(r) for r in window]:
        return "order differs"
    runs = {}
    for row in full:
        runs.setdefault(order_key(row), Counter())[row_key(row)] += 1
    taken = {}
    for row in got:
        taken.setdefault(order_key(row), Counter())[row_key(row)] += 1
    whole = {order_key(r) for i, r in enumerate(full) if start <= i < stop}
    for key, rows in taken.items():
        cut = any(order_key(r) == key for i, r in enumerate(full) if not start <= i < stop)
        if (rows - runs[key]) or (not cut and key in whole and rows != runs[key]):
            return "rows of one key differ"
    return None


def ordered(query, dataset):
    """Whether ORDER BY defines the order: over kinds that compare equal it does not."""
    return bool(query.order) and (dataset != "mixed" or query.numbers_only)


def mismatch(got, reference, query, dataset):
    """`reference` is the whole ordered answer for an ordered query, else the query's own answer."""
    if ordered(query, dataset):
        return ordered_mismatch(got, reference, query)
    if query.limit is not None and query.limit > 0:
        return None if len(got) == len(reference[:query.limit]) else "row count differs"
    return None if Counter(map(row_key, got)) == Counter(map(row_key, reference)) else "rows differ"


def checked_queries(dataset):
    """The queries whose answer is defined: a LIMIT after an ORDER BY that defines no order picks
    undefined rows."""
    for query in QUERIES[dataset]:
        if query.order and query.limit and not ordered(query, dataset):
            continue
        yield query


def answers(db, dataset, whole):
    """The answer of every checked query; with `whole`, an ordered query's answer without its
    LIMIT and OFFSET (what an ordered answer is compared with)."""
    out = {}
    for q in checked_queries(dataset):
        rows = answer(db, q.sql(paged=not (whole and ordered(q, dataset))))
        out[q] = without_slugs(rows) if q.select.startswith("DISTINCT") else rows
    return out


def in_memory_answers(dataset, index):
    values = DATASETS[dataset]
    with DB() as db:
        if index:
            create_index(db)
        apply(db, first_operations(values) + later_operations(values))
        return answers(db, dataset, whole=not index)


def failures(got, twin, in_memory, dataset):
    """Each query's answer against the same directory's without the index, and against the
    in-memory database's up to what depends on the set's order."""
    out = []
    for query, rows in got.items():
        rows = float_keys(rows, query)
        compared = [("without index", rows, float_keys(twin[query], query)),
                    ("in memory", order_free(rows, query), order_free(float_keys(in_memory[query], query), query))]
        for name, mine, want in compared:
            problem = mismatch(mine, want, query, dataset)
            if problem:
                out.append(f"{query.sql()}: {problem} ({name})\n    got  {mine}\n    want {want}")
    return out


# ---- directories -----------------------------------------------------------------------------------

LAYOUTS = ["file", "memory", "both"]


def build(path, dataset, layout, index):
    """A directory of the data set's operations: "first" holds the first ones alone, compacted."""
    values = DATASETS[dataset]
    with DB(path) as db:
        if index:
            create_index(db)
        apply(db, first_operations(values))
        if layout != "memory":
            db.compact()
        if layout == "first":
            return
        apply(db, later_operations(values))
        if layout == "file":
            db.compact()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Per data set: the in-memory database's answers, and per layout a directory with the index
    and its twin without."""
    root = tmp_path_factory.mktemp("index_modes")
    out = {}
    for dataset in DATASETS:
        dirs = {}
        for layout in LAYOUTS + ["first"]:
            for index in (True, False):
                dirs[layout, index] = str(root / f"{dataset}-{layout}-{index}")
                build(dirs[layout, index], dataset, layout, index)
        out[dataset] = (in_memory_answers(dataset, index=False), dirs)
    return out


def directory_answers(dirs, dataset, layout, mode, index, tmp_path):
    later = mode == "paged after writes"
    source = dirs["first" if later else layout, index]
    with open_copy(source, "paged" if later else mode, tmp_path, f"db-{index}") as db:
        if later:
            apply(db, later_operations(DATASETS[dataset]))
        return answers(db, dataset, whole=not index)


CASES = [(d, layout, mode) for d in DATASETS for layout in LAYOUTS for mode in ("writable", "read-only", "paged")]
CASES += [(d, "both", "paged after writes") for d in DATASETS] + [(d, "-", "in memory") for d in DATASETS]


@pytest.mark.parametrize("dataset,layout,mode", CASES)
def test_indexed_answers_match_the_row_path(built, tmp_path, dataset, layout, mode):
    in_memory, dirs = built[dataset]
    if mode == "in memory":
        got, twin = in_memory_answers(dataset, index=True), in_memory
    else:
        got = directory_answers(dirs, dataset, layout, mode, True, tmp_path)
        twin = directory_answers(dirs, dataset, layout, mode, False, tmp_path)
    problems = failures(got, twin, in_memory, dataset)
    assert not problems, "\n".join(problems)


# ---- reported faults ------------------------------------------------------------------------------

DESCENDING = [
    "SELECT * FROM c ORDER BY n DESC",
    "SELECT * FROM c ORDER BY n DESC LIMIT 2",
    "SELECT * FROM c ORDER BY n DESC LIMIT 2 OFFSET 1",
    "SELECT s FROM c ORDER BY s DESC",
    "SELECT n FROM c ORDER BY n DESC LIMIT 3",
]

PAGED_DESCENDING = """
import json, sys
from varnoke import DB
with DB.open_paged(sys.argv[1]) as db:
    print(json.dumps([[h.payload for h in db.query(q)] for q in json.loads(sys.argv[2])]))
"""


def test_paged_open_walks_a_compacted_index_downwards(tmp_path):
    # The descending walk of an index file with no entries in memory used to kill the process; the
    # paged open runs in a child process so that a crash fails this test only.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON c USING btree (n)")
        db.execute("CREATE INDEX ON c USING btree (s)")
        for i, (n, s) in enumerate([(3, "x"), (1, "a"), (2, "b"), (5, "é")]):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "n": n, "s": s}))
        db.compact()
    with DB(path) as db:
        want = [[h.payload for h in db.query(q)] for q in DESCENDING]
    run = subprocess.run([sys.executable, "-c", PAGED_DESCENDING, path, json.dumps(DESCENDING)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == want
    assert [json.loads(p)["n"] for p in want[0]] == [5, 3, 2, 1]
    assert [json.loads(p)["s"] for p in want[3]] == ["é", "x", "b", "a"]


def as_read(n):
    """A stored number as a query reads it: an integer beyond 64 bits as the nearest float (the
    stored text, which get() returns, keeps it exact)."""
    return float(n) if isinstance(n, int) and not -(2**63) <= n < 2**64 else n


def test_paged_and_writable_opens_group_and_show_values_alike(tmp_path):
    path = str(tmp_path / "db")
    stored = {"c/0": 3, "c/1": 1, "c/2": 3, "c/3": 1.0, "d/0": -(2**63), "d/1": -(2**63) - 1, "d/2": 5}
    with DB(path) as db:
        db.execute("CREATE INDEX ON c USING btree (n)")
        db.execute("CREATE INDEX ON d USING btree (n)")
        for slug, n in stored.items():
            db.put(slug, json.dumps({"_collection": slug[0], "n": n}))
        db.compact()
    first_groups = []
    for open_db in (DB, DB.open_read_only, DB.open_paged):
        with open_db(path) as db:
            # One index key holds 1 and 1.0, and -2^63 and the float that -2^63-1 is stored as: the
            # index does not serve the grouping, which keeps each spelling a group of its own.
            expected = {"c": [(1, 1), (1.0, 1), (3, 2)], "d": [(-(2**63), 1), (float(-(2**63)), 1), (5, 1)]}
            for collection, groups in expected.items():
                rows = db.query(f"SELECT n, COUNT(*) AS k FROM {collection} GROUP BY n")
                got = sorted(repr(typed(json.loads(h.payload))) for h in rows)
                assert got == sorted(repr(typed({"n": n, "k": k})) for n, k in groups)
            first_groups.append([h.payload for h in db.query("SELECT n, COUNT(*) AS k FROM c GROUP BY n LIMIT 1")])
            # An index key holds every spelling of its number; a row shows its own node's.
            for sql in ("SELECT n FROM c ORDER BY n LIMIT 1", "SELECT n FROM c ORDER BY n DESC LIMIT 3",
                        "SELECT n FROM d ORDER BY n LIMIT 2", "SELECT n, _key FROM d ORDER BY n DESC LIMIT 3"):
                hits = db.query(sql)
                assert hits
                for hit in hits:
                    assert typed(json.loads(hit.payload)["n"]) == typed(as_read(json.loads(db.get(hit.slug))["n"])), sql
    # One directory lists its members in one order, so the first group is the same in every mode.
    assert first_groups[0] == first_groups[1] == first_groups[2]


def group_rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def test_paged_group_route_keeps_writes_over_a_compaction(tmp_path):
    # The index route used to drop the in-memory rows once a row of the last compaction was gone.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO b (_key, s) VALUES ('9', 'x')")
        db.compact()
        db.execute("DELETE FROM b")
    sql = "SELECT s, COUNT(*) AS k FROM b GROUP BY s"
    with DB.open_paged(path) as db:
        db.put("b/2", json.dumps({"_collection": "b", "n": -3}))
        assert group_rows(db, sql) == [{"k": 1}]
        db.execute("CREATE INDEX ON b USING hash (s)")
        assert group_rows(db, sql) == [{"k": 1}]
        db.compact()
        assert group_rows(db, sql) == [{"k": 1}]
    for mode in ("writable", "read-only", "paged"):
        with open_copy(path, mode, tmp_path, f"copy-{mode}") as db:
            assert group_rows(db, sql) == [{"k": 1}], mode


@pytest.mark.parametrize("mode", ["in memory", "writable", "read-only", "paged", "paged after writes"])
def test_group_route_lists_index_keys_in_key_order(tmp_path, mode):
    path = str(tmp_path / "db")
    # 5 written one way by both nodes: the index's key is their group, written as they write it.
    values = {"gi/1": "b", "gi/2": 5, "gi/3": "a", "gi/4": 5}
    later = mode == "paged after writes"
    with (DB() if mode == "in memory" else DB(path)) as db:
        db.execute("CREATE INDEX ON gi USING btree (v)")
        for slug, v in values.items():
            if not (later and slug == "gi/4"):
                db.put(slug, json.dumps({"_collection": "gi", "v": v}))
        if mode != "in memory":
            db.compact()
        else:
            got = group_rows(db, "SELECT v, COUNT(*) FROM gi GROUP BY v ORDER BY v")
    if mode != "in memory":
        with OPENERS[mode if not later else "paged"](path) as db:
            if later:
                db.put("gi/4", json.dumps({"_collection": "gi", "v": 5}))
            got = group_rows(db, "SELECT v, COUNT(*) FROM gi GROUP BY v ORDER BY v")
    assert [repr(typed(row)) for row in got] == [repr(typed(row)) for row in [
        {"v": 5, "count": 2}, {"v": "a", "count": 1}, {"v": "b", "count": 1}]]


def test_paged_order_by_mixed_kinds_follows_the_key_order(tmp_path):
    # Writes through a paged handle and a compaction from it: the file run and the in-memory
    # entries merge in the one key order, as in every other mode.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON t USING btree (v)")
        for i, v in enumerate([3, None, 0, "two", 5]):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "v": v}))
        db.compact()
    sql = "SELECT v FROM t ORDER BY v"
    want = [None, 0, 1, 2.5, 3, 4, 5, "two"]
    with DB.open_paged(path) as db:
        for i, v in [(5, 1), (6, 2.5), (7, 4)]:
            db.put(f"t/{i}", json.dumps({"_collection": "t", "v": v}))
        db.compact()
        assert [json.loads(h.payload).get("v") for h in db.query(sql)] == want
        assert [json.loads(h.payload).get("v") for h in db.query(sql + " DESC LIMIT 3")] == ["two", 5, 4]
        for mode in ("writable", "read-only", "paged"):
            with open_copy(path, mode, tmp_path, f"copy-{mode}") as copy:
                assert [json.loads(h.payload).get("v") for h in copy.query(sql)] == want, mode


def test_a_hash_declaration_leaves_its_ordered_index_behind(tmp_path):
    # Btree and hash declarations share one ordered index: dropping the hash declaration keeps it,
    # dropping the btree declaration removes it, and every open agrees.
    path = str(tmp_path / "db")
    sql = "SELECT s, COUNT(*) AS k FROM h GROUP BY s"
    indexed = [{"k": 1, "s": 3.0}, {"k": 1, "s": "a"}, {"k": 1, "s": "b"}]
    general = [{"k": 1, "s": "b"}, {"k": 1, "s": 3}, {"k": 1, "s": "a"}]
    with DB(path) as db:
        for i, v in enumerate(["b", 3, "a"]):
            db.put(f"h/{i}", json.dumps({"_collection": "h", "s": v}))
        db.execute("CREATE INDEX ON h USING btree (s)")
        db.execute("CREATE INDEX ON h USING hash (s)")
        db.execute("DROP INDEX ON h USING hash (s)")
        assert group_rows(db, sql) == indexed
    for mode in ("writable", "read-only", "paged"):
        with open_copy(path, mode, tmp_path, f"kept-{mode}") as db:
            assert group_rows(db, sql) == indexed, mode
    with DB(path) as db:
        db.execute("DROP INDEX ON h USING btree (s)")
        assert group_rows(db, sql) == general
    for mode in ("writable", "read-only", "paged"):
        with open_copy(path, mode, tmp_path, f"dropped-{mode}") as db:
            assert group_rows(db, sql) == general, mode


def test_a_btree_drop_keeps_the_index_a_hash_declaration_shares(tmp_path):
    # The btree declaration's drop leaves the ordered index the hash declaration still asks for, so
    # a REINDEX of the hash (which logs nothing) finds what a replay of the log rebuilds; and the
    # index route orders the groups as the unindexed route does (null first).
    path = str(tmp_path / "db")
    sql = "SELECT s, COUNT(*) AS k FROM h GROUP BY s ORDER BY s"
    indexed = [repr(typed(r)) for r in [{"k": 1, "s": None}, {"k": 1, "s": 3}, {"k": 1, "s": "a"},
                                        {"k": 2, "s": "b"}]]

    def answer(db):
        return [repr(typed(r)) for r in group_rows(db, sql)]

    with DB(path) as db:
        for i, v in enumerate(["b", None, 3, "a", "b"]):
            db.put(f"h/{i}", json.dumps({"_collection": "h", "s": v}))
        assert [r["s"] for r in group_rows(db, sql)] == [None, 3, "a", "b"]
        for statement in ["CREATE INDEX ON h USING btree (s)", "CREATE INDEX ON h USING hash (s)",
                          "DROP INDEX ON h USING btree (s)", "REINDEX ON h USING hash (s)"]:
            db.execute(statement)
            assert answer(db) == indexed, statement
        assert [r["s"] for r in group_rows(db, sql + " DESC LIMIT 2")] == ["b", "a"]
    for compacted in (False, True):
        if compacted:
            with DB(path) as db:
                db.compact()
        for mode in ("writable", "read-only", "paged"):
            with open_copy(path, mode, tmp_path, f"{mode}-{compacted}") as db:
                assert answer(db) == indexed, (mode, compacted)
