"""Random write histories for the index differential test.

A history is a list of operations over one collection: puts and overwrites of documents that mix
kinds in their fields (absent, null, booleans, numbers in both written forms, strings, arrays,
objects) beside a field of booleans only, some with a `_key` of their own or in another collection
under a slug of this one, removals, links and unlinks, vectors, CREATE / DROP / REINDEX of every index
kind, compactions and reopens in each open mode. `Runner` plays a history on a directory database
with the indexes and on an in-memory twin fed the same writes without any index, and at every
check compares each index-served answer with the twin's (or, for ranked text search, which needs
its index, with a database built afresh from the twin's documents with the same indexes).

Comparisons are grouped by area, which a mismatch names.
"""

import json
import math
import random
import shutil
from dataclasses import dataclass, field

from twin_histories import TwinRunner
from varnoke import DB

COLLECTION = "h"
WORDS = ["apple", "pear", "plum", "grape", "graph", "lemon", "melon", "kiwi"]
NUMBERS = [0, 1, 1.0, 2.5, 3, -3, 4, 5, -0.0, 7.25, 10]
OTHER_KEYS = [None, True, False, "two", "3", "", [1], {"k": 1}]
STRINGS = ["a", "b", "B", "", "a ", "ab", "é"]
# `_key`s a document may bring: another slug's key, one no slug has, a number.
OWN_KEYS = ["3", "4", "q", 3]
VECTOR_DIM = 4

# (kind, field) of every index a history may create.
INDEXES = [
    ("btree", "n"),
    ("btree", "_key"),
    ("btree", "v"),
    ("btree", "f"),
    ("hash", "s"),
    ("btree", "s"),
    ("gin", "t"),
    ("gist", "t"),
    ("bm25", "t"),
    ("search", "t"),
    ("spatial", "geometry"),
    ("hnsw", "emb"),
]
# GIN and gist on one field are one declaration: dropping either drops both. (A btree and a hash
# declaration share one ordered index, which dropping the btree declaration removes only when no
# hash declaration is left to ask for it.)
SHARED_DECLARATIONS = {(kind, "t"): [("gin", "t"), ("gist", "t")] for kind in ("gin", "gist")}
MODES = ["path", "read-only", "paged"]


def random_document(rng, key):
    doc = {"_collection": COLLECTION, "k": key}
    roll = rng.random()
    if roll < 0.08:
        doc["_key"] = rng.choice(OWN_KEYS)  # not its slug's key, or a number
    elif roll < 0.1:
        doc["_collection"] = "g"  # a slug of h held by another collection
    roll = rng.random()
    if roll < 0.65:
        doc["n"] = rng.choice(NUMBERS)
    elif roll < 0.9:
        doc["n"] = rng.choice(OTHER_KEYS)
    if rng.random() < 0.85:
        doc["s"] = rng.choice(STRINGS) if rng.random() < 0.9 else rng.choice([3, None, 1.0])
    if rng.random() < 0.9:
        doc["v"] = round(rng.uniform(-5, 5), 2) if rng.random() < 0.8 else rng.choice([2, "x", None, [], {}])
    if rng.random() < 0.9:
        doc["f"] = rng.random() < 0.5
    if rng.random() < 0.9:
        doc["t"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
    geometry = random_geometry(rng)
    if geometry is not None:
        doc["geometry"] = geometry
    return doc


def random_point(rng):
    roll = rng.random()
    if roll < 0.85:
        return [round(rng.uniform(-20, 20), 4), round(rng.uniform(-20, 20), 4)]
    if roll < 0.97:  # near a pole or the antimeridian
        return [rng.choice([-179.99, 179.99, round(rng.uniform(-180, 180), 3)]), rng.choice([-89.95, 89.95, 0.5])]
    return [rng.choice([1e7, -1e9]), rng.choice([1e8, 45.0])]  # far outside the lat/lon ranges


def random_geometry(rng):
    """Mostly points; some nodes without a geometry, and wide lines and polygons, some with a hole."""
    roll = rng.random()
    if roll < 0.75:
        return {"type": "Point", "coordinates": random_point(rng)}
    if roll < 0.85:
        return None
    a, b = random_point(rng), random_point(rng)
    if roll < 0.93:
        return {"type": "LineString", "coordinates": [a, b]}
    lo = [min(a[0], b[0]), min(a[1], b[1])]
    hi = [max(a[0], b[0]) + 0.5, min(max(a[1], b[1]) + 0.5, 90.0)]
    box = lambda lo, hi: [lo, [hi[0], lo[1]], hi, [lo[0], hi[1]], lo]
    rings = [box(lo, hi)]
    if rng.random() < 0.5:
        inner = lambda f: [lo[0] + f * (hi[0] - lo[0]), lo[1] + f * (hi[1] - lo[1])]
        rings.append(box(inner(0.25), inner(0.75)))
    return {"type": "Polygon", "coordinates": rings}


def random_vector(rng):
    if rng.random() < 0.05:
        return [float("nan")] + [round(rng.uniform(-1, 1), 5) for _ in range(VECTOR_DIM - 1)]
    return [round(rng.uniform(-1, 1), 5) for _ in range(VECTOR_DIM)]


def generate_history(seed, length):
    """Operations as tuples: ("put", key, doc), ("remove", key), ("link", a, b), ("unlink", a, b),
    ("vector", key, values), ("create" | "drop" | "reindex", kind, field), ("compact",),
    ("reopen", mode), ("check",)."""
    rng = random.Random(seed)
    keys = [f"{COLLECTION}/{i}" for i in range(14)]
    ops = []
    for _ in range(length):
        roll = rng.random()
        key = rng.choice(keys)
        if roll < 0.38:
            ops.append(("put", key, random_document(rng, key)))
        elif roll < 0.48:
            ops.append(("remove", key))
        elif roll < 0.53:
            ops.append(("link", key, rng.choice(keys)))
        elif roll < 0.56:
            ops.append(("unlink", key, rng.choice(keys)))
        elif roll < 0.64:
            ops.append(("vector", key, random_vector(rng)))
        elif roll < 0.76:
            ops.append(("create",) + rng.choice(INDEXES))
        elif roll < 0.8:
            ops.append(("drop",) + rng.choice(INDEXES))
        elif roll < 0.83:
            ops.append(("reindex",) + rng.choice(INDEXES))
        elif roll < 0.9:
            ops.append(("compact",))
        else:
            ops.append(("reopen", rng.choice(MODES)))
            ops.append(("check",))
    ops.append(("check",))
    return ops


# ---- Answers and their normal forms ----------------------------------------------------------


def typed(value):
    """A value with its JSON kind kept: 1 and 1.0, 0.0 and -0.0 stay apart."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return (type(value).__name__, value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", value, math.copysign(1.0, value))
    if isinstance(value, dict):
        return ("object", tuple(sorted((k, typed(v)) for k, v in value.items())))
    return ("array", tuple(typed(v) for v in value))


def rows(db, sql):
    out = []
    for hit in db.query(sql):
        payload = json.loads(hit.payload) if hit.payload is not None else None
        if isinstance(payload, dict):
            payload.pop("_created_unix", None)
            payload.pop("_updated_unix", None)
        out.append((hit.slug, payload))
    return out


def typed_rows(found):
    return [repr((slug, typed(payload))) for slug, payload in found]


MISSING = object()


def member(payload, fld):
    return payload.get(fld, MISSING) if isinstance(payload, dict) else MISSING


def order_key(value):
    """A value's place in the value order of every sort: absent, null, false, true, numbers as
    floats, strings bytewise, then arrays and objects, all equal."""
    if value is MISSING:
        return (0,)
    if value is None:
        return (1,)
    if isinstance(value, bool):
        return (2, value)
    if isinstance(value, (int, float)):
        return (3, float(value) + 0.0)  # 0.0 and -0.0 tie
    if isinstance(value, str):
        return (4, value.encode())
    return (5,)


def in_value_order(found, fields, descending):
    """Rows sorted stably by their members `fields` in the value order, reversed whole when
    descending."""
    return sorted(found, key=lambda r: [order_key(member(r[1], f)) for f in fields], reverse=descending)


def key_runs(found, fields, cut):
    """Rows grouped into runs of one sort key, each run's rows as a sorted list; a run cut by
    LIMIT only by its length."""
    runs = []
    for slug, payload in found:
        k = [order_key(member(payload, f)) for f in fields]
        row = repr((slug, typed(payload)))
        if runs and runs[-1][0] == k:
            runs[-1][1].append(row)
        else:
            runs.append((k, [row]))
    out = [(repr(k), sorted(rs)) for k, rs in runs]
    if cut and out:
        out[-1] = (out[-1][0], len(out[-1][1]))
    return out


def order_free(found, group):
    """Group rows without what depends on the order the members are met in, which a reopen
    changes (a float sum's last bits, and whether the null group of null and missing values shows
    its field: only when its first member holds an explicit null), and with a number under the group
    field as a float, as the ordered-index group route writes its key. Groups stay apart as they
    are: 1 and 1.0, or 0 and -0.0, are two rows of one key here, never one row of both counts."""
    out = []
    for slug, payload in found:
        payload = {k: float(f"{v:.12g}") + 0.0 if isinstance(v, float) and k != group else v for k, v in payload.items()}
        key = payload.setdefault(group, None)
        if isinstance(key, (int, float)) and not isinstance(key, bool):
            payload[group] = float(key) + 0.0
        out.append((slug, payload))
    return out


def close_numbers(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    return a == b


# ---- Playing a history -----------------------------------------------------------------------


@dataclass
class Runner(TwinRunner):
    indexes: set = field(default_factory=set)
    RNG_SALT = 1

    def play(self, ops):
        for self.step, op in enumerate(ops):
            getattr(self, "op_" + op[0])(*op[1:])

    def both(self, write):
        """A write on the subject and the twin: either both take it or both refuse it."""
        outcomes = []
        for db in (self.writable(), self.twin):
            try:
                write(db)
                outcomes.append(None)
            except (OSError, ValueError) as e:
                outcomes.append(str(e))
        if outcomes[0] != outcomes[1]:
            self.mismatch("writes", repr(write), outcomes[1], outcomes[0])

    def op_put(self, key, doc):
        text = json.dumps(doc)
        self.both(lambda db: db.put(key, text))

    def op_remove(self, key):
        self.writable().remove(key)
        self.twin.remove(key)

    def op_link(self, a, b):
        self.writable().link(a, b, "rel")
        self.twin.link(a, b, "rel")

    def op_unlink(self, a, b):
        self.writable().unlink(a, b, "rel")
        self.twin.unlink(a, b, "rel")

    def op_vector(self, key, values):
        db = self.writable()
        if not db.contains(key):
            return
        self.both(lambda db: db.put_vector(key, "emb", values))

    def op_create(self, kind, fld):
        if (kind, fld) in self.indexes:
            return
        self.writable().execute(f"CREATE INDEX ON {COLLECTION} USING {kind} ({fld})")
        self.indexes.add((kind, fld))

    def op_drop(self, kind, fld):
        if (kind, fld) not in self.indexes:
            return
        self.writable().execute(f"DROP INDEX IF EXISTS ON {COLLECTION} USING {kind} ({fld})")
        self.indexes -= set(SHARED_DECLARATIONS.get((kind, fld), [(kind, fld)]))

    def op_reindex(self, kind, fld):
        if (kind, fld) not in self.indexes:
            return
        self.writable().execute(f"REINDEX ON {COLLECTION} USING {kind} ({fld})")

    # ---- Checks ----

    def compare(self, area, sql, normal=typed_rows):
        expected, got = normal(rows(self.twin, sql)), normal(rows(self.subject, sql))
        if expected != got:
            self.mismatch(area, sql, expected, got)

    def has(self, kind, fld):
        return (kind, fld) in self.indexes

    def op_check(self):
        self.check_keys()
        self.check_ordered()
        self.check_groups()
        self.check_like()
        self.check_text()
        self.check_spatial()
        self.check_vectors()

    def check_keys(self):
        """Conditions on `_key` against the same condition with an OR branch no lookup bounds (every
        member tested), in the twin: as sets, as a reopen lists the members in another order."""
        c = COLLECTION
        for cond in ["_key = '3'", "_key = 'q'", "_key != '3'", "_key IN ('4', 'q')", "_key = 3",
                     "NOT (_key != '4')", "_key = '3' AND n IS NOT NULL"]:
            sql = f"SELECT _key FROM {c} WHERE {cond}"
            expected = sorted(typed_rows(rows(self.twin, f"SELECT _key FROM {c} WHERE ({cond}) OR zz_never = 1")))
            got = sorted(typed_rows(rows(self.subject, sql)))
            if expected != got:
                self.mismatch("keys", sql, expected, got)
        for cond in ["_key = '3'", "_key = 'q'"]:
            self.compare("keys", f"SELECT COUNT(*) AS k FROM {c} WHERE {cond}")

    def check_ordered(self):
        c = COLLECTION
        for sql in [f"SELECT _key FROM {c} WHERE n = 3", f"SELECT _key FROM {c} WHERE n = 'two'",
                    f"SELECT _key FROM {c} WHERE n > 1", f"SELECT _key FROM {c} WHERE n >= 0 AND n < 4",
                    f"SELECT _key FROM {c} WHERE n BETWEEN -3 AND 3 AND v > 0", f"SELECT _key FROM {c} WHERE n != 3",
                    f"SELECT _key FROM {c} WHERE n IN (1, 'two', true)", f"SELECT _key FROM {c} WHERE n IS NULL",
                    f"SELECT _key FROM {c} WHERE s = 'a'", f"SELECT _key FROM {c} WHERE s IN ('b', 'a ', 3)",
                    f"SELECT COUNT(*) AS k, SUM(n) AS t, MIN(v) AS lo FROM {c}",
                    f"SELECT COUNT(*) AS k FROM {c} WHERE n > 0"]:
            self.compare("ordered", sql, normal=lambda r: sorted(typed_rows(r)))
        for direction in ["ASC", "DESC"]:
            for limit in [None, 3, 1]:
                for fields, select, where in [(["n"], "_key, n", ""), (["v"], "*", ""), (["s"], "_key, s", ""),
                                              (["f"], "_key, f", ""), (["f"], "*", " WHERE f IS NOT NULL"),
                                              (["n"], "_key, n", " WHERE n > -100"), (["n"], "*", " WHERE k != ''"),
                                              (["s"], "_key, s", " WHERE s LIKE '%'"), (["f", "n"], "*", ""),
                                              (["n", "s"], "_key, n, s", "")]:
                    self.compare_ordered(f"SELECT {select} FROM {c}{where}", fields, direction, limit)

    def compare_ordered(self, sql, fields, direction, limit):
        """ORDER BY one or two fields, with or without an ordered index: the value order, in
        runs of one key. Rows of one key may come in any order (members are listed in another
        order after a reopen)."""
        keys = ", ".join(f"{f} {direction}" for f in fields)
        tail = f" ORDER BY {keys}" + (f" LIMIT {limit}" if limit is not None else "")
        full = in_value_order(rows(self.twin, sql), fields, direction == "DESC")
        got = rows(self.subject, sql + tail)
        expected = full if limit is None else full[:limit]
        cut = limit is not None and len(full) > limit
        want, have = key_runs(expected, fields, cut), key_runs(got, fields, cut)
        if want != have:
            self.mismatch("ordered", sql + tail, want, have)

    def check_groups(self):
        """GROUP BY with and without the ordered indexes the ordered-index group route reads: the
        same groups with the same counts and aggregates."""
        c = COLLECTION
        shapes = [
            ("n", [("k", "COUNT", "*")], None, None),
            ("n", [("k", "COUNT", "*"), ("t", "SUM", "v"), ("lo", "MIN", "v"), ("hi", "MAX", "v")], "ASC", None),
            ("s", [("k", "COUNT", "*"), ("c", "COUNT", "n"), ("t", "SUM", "n")], "DESC", 3),
            ("s", [("k", "COUNT", "*")], "ASC", None),
            ("n", [("k", "COUNT", "*"), ("t", "SUM", "s")], "DESC", None),
            ("f", [("k", "COUNT", "*")], "DESC", 1),
            ("v", [("k", "COUNT", "*")], "ASC", 3),
        ]
        for group, aggregates, order, limit in shapes:
            columns = ", ".join(f"{fn}({f}) AS {name}" for name, fn, f in aggregates)
            sql = f"SELECT {group}, {columns} FROM {c} GROUP BY {group}"
            sql += f" ORDER BY {group} {order}" if order else ""
            sql += f" LIMIT {limit}" if limit is not None else ""
            self.compare_groups(sql, group, order, limit)
        self.compare("group", f"SELECT s, COUNT(*) AS k FROM {c} GROUP BY s HAVING COUNT(*) > 1",
                     normal=lambda r: sorted(typed_rows(order_free(r, "s"))))

    def compare_groups(self, sql, group, order, limit):
        """Group rows: in the value order of their group values, in runs of one value (1 and 1.0 are
        two groups of one value), else as a set (or only their count, under a LIMIT)."""
        expected, got = order_free(rows(self.twin, sql), group), order_free(rows(self.subject, sql), group)
        if order is not None:
            whole = expected if limit is None else order_free(rows(self.twin, sql[:sql.rindex(" LIMIT ")]), group)
            cut = limit is not None and len(whole) > limit
            expected = key_runs(in_value_order(whole, [group], order == "DESC")[:limit], [group], cut)
            got = key_runs(got, [group], cut)
        elif limit is None:
            expected, got = sorted(typed_rows(expected)), sorted(typed_rows(got))
        else:
            expected, got = len(expected), len(got)
        if expected != got:
            self.mismatch("group", sql, expected, got)

    def check_like(self):
        c = COLLECTION
        for pattern in ["%ap%", "gra%", "%on", "%pl_m%", "%APP%", "%e l%"]:
            for op in ["LIKE", "ILIKE"]:
                self.compare("like", f"SELECT _key FROM {c} WHERE t {op} '{pattern}'",
                             normal=lambda r: sorted(typed_rows(r)))
        self.compare("like", f"SELECT _key FROM {c} WHERE t LIKE '%a%' LIMIT 2", normal=len)

    def fresh(self):
        """A database built from the twin's documents (those of other collections too: a field's
        BM25 statistics cover them) with the subject's text indexes."""
        db = DB()
        for slug, payload in rows(self.twin, "SELECT * FROM ALL"):
            db.put(slug, json.dumps(payload))
        for kind, fld in sorted(self.indexes):
            if kind in ("bm25", "search"):
                db.execute(f"CREATE INDEX ON {COLLECTION} USING {kind} ({fld})")
        return db

    def check_text(self):
        if not (self.has("bm25", "t") or self.has("search", "t")):
            return
        reference = self.fresh()
        try:
            c = COLLECTION
            queries = []
            if self.has("bm25", "t"):
                for words in ["apple", "pear graph", "kiwi kiwi melon", "none"]:
                    queries.append(f"SELECT _key, BM25(t, '{words}') AS sc FROM {c} WHERE BM25(t, '{words}') > 0")
            if self.has("search", "t"):
                for words in ["aple", "graph", "lemn melon", "kiwi pear"]:
                    queries.append(f"SELECT _key FROM {c} WHERE SEARCH('{words}')")
                    queries.append(f"SELECT _key, SEARCH_SCORE('{words}') AS sc FROM {c} WHERE SEARCH('{words}')")
            for sql in queries:
                expected, got = scored(rows(reference, sql)), scored(rows(self.subject, sql))
                if not same_scores(expected, got):
                    self.mismatch("text", sql, expected, got)
        finally:
            reference.close()

    def check_spatial(self):
        c = COLLECTION
        for _ in range(2):
            lon, lat = round(self.rng.uniform(-20, 20), 3), round(self.rng.uniform(-20, 20), 3)
            radius = self.rng.choice([100000.0, 600000.0, 2000000.0])
            self.compare("spatial", f"SELECT _key FROM {c} WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), {radius})",
                         normal=lambda r: sorted(typed_rows(r)))
            self.compare_nearest(lon, lat)
        self.compare("spatial", f"SELECT _key FROM {c} WHERE ST_WITHIN(geometry, POLYGON((0 0, 15 0, 15 15, 0 15, 0 0)))",
                     normal=lambda r: sorted(typed_rows(r)))

    def compare_nearest(self, lon, lat):
        """ORDER BY distance with LIMIT over points, lines, polygons with holes and nodes without a
        geometry. Through the grid (which a database may hold without a spatial index) the rows are
        those the ordering of every member gives: the subject's own ordering exactly (an OFFSET
        keeps the grid out; ties keep the listing order, which a reopen changes), and the twin's
        distances, nodes at one distance counting as a set, or by number where LIMIT cuts them."""
        c = COLLECTION
        distance = f"ST_DISTANCE(geometry, POINT({lon} {lat}))"
        sql = f"SELECT _key, {distance} AS d FROM {c} ORDER BY {distance} ASC"
        ranked = [(slug, row["d"]) for slug, row in rows(self.twin, sql)]
        for limit in (1, 4):
            got = [(slug, row["d"]) for slug, row in rows(self.subject, f"{sql} LIMIT {limit}")]
            scan = [(slug, row["d"]) for slug, row in rows(self.subject, f"{sql} LIMIT {limit} OFFSET 0")]
            if got != scan:
                self.mismatch("spatial", f"{sql} LIMIT {limit}", scan, got)
            cut = len(ranked) > limit
            expected, runs = distance_runs(ranked[:limit], cut), distance_runs(got, cut)
            if expected != runs:
                self.mismatch("spatial", f"{sql} LIMIT {limit}", expected, runs)

    def compare_vector_order(self, sql, query):
        """Nearest first by the squared L2 distance; a node without a vector, or whose vector holds
        a NaN, has no distance and comes last. Equal distances keep the listing order, which changes
        with a reopen, so the expected answer is a stable sort of the subject's own listing by the
        twin's vectors."""
        limit = 5
        listed = [slug for slug, _ in rows(self.subject, f"SELECT _key FROM {COLLECTION}")]
        twin_listed = [slug for slug, _ in rows(self.twin, f"SELECT _key FROM {COLLECTION}")]
        if sorted(listed) != sorted(twin_listed):
            self.mismatch("vector-order", f"SELECT _key FROM {COLLECTION}", sorted(twin_listed), sorted(listed))
            return

        def distance(slug):
            vector = self.twin.get_vector(slug, "emb")
            d = FAR if vector is None else sum((a - b) ** 2 for a, b in zip(query, vector))
            return FAR if math.isnan(d) else d

        expected = sorted(listed, key=distance)[:limit]
        got = [slug for slug, _ in rows(self.subject, f"{sql} LIMIT {limit}")]
        if expected != got:
            self.mismatch("vector-order", sql, expected, got)

    def check_vectors(self):
        c = COLLECTION
        for _ in range(2):
            query = [round(self.rng.uniform(-1, 1), 5) for _ in range(VECTOR_DIM)]
            literal = "[" + ", ".join(f"{x:.5f}" for x in query) + "]"
            self.compare("hnsw", f"SELECT _key FROM {c} WHERE VECTOR_NEAR(emb, {literal}, 3)")
            self.compare_vector_order(f"SELECT _key FROM {c} ORDER BY emb <-> {literal}", query)


# The distance the vector sort gives a node without one: the largest finite f32.
FAR = 3.4028234663852886e38


def distance_runs(ranked, cut):
    """(slug, distance) pairs grouped into runs of one distance, each run's slugs as a sorted list;
    a run cut by LIMIT only by its length."""
    runs = []
    for slug, distance in ranked:
        if runs and runs[-1][0] == distance:
            runs[-1][1].append(slug)
        else:
            runs.append((distance, [slug]))
    out = [(distance, sorted(slugs)) for distance, slugs in runs]
    if cut and out:
        out[-1] = (out[-1][0], len(out[-1][1]))
    return out


def scored(found):
    return sorted((slug, payload.get("sc") if isinstance(payload, dict) else None) for slug, payload in found)


def same_scores(expected, got):
    if [slug for slug, _ in expected] != [slug for slug, _ in got]:
        return False
    return all(close_numbers(a, b) or (a is None and b is None) for (_, a), (_, b) in zip(expected, got))


def run_history(tmp_path, seed, length):
    """Plays one history; returns its mismatches."""
    directory = tmp_path / f"history-{seed}"
    if directory.exists():
        shutil.rmtree(directory)
    runner = Runner(str(directory), seed)
    try:
        runner.play(generate_history(seed, length))
    finally:
        runner.close()
    return runner.mismatches
