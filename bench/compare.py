#!/usr/bin/env python3
"""The headline benches for two builds of the module side by side: a base build (e.g. the merge base
of a change) and the working tree's, so that a slowdown shows before it lands.

    make bench-compare BASE=<commit> [COMPARE_SIZE=large] [CORES=0,1]

builds BASE's module in a git worktree (scripts/build_base) and the working tree's module, then runs

    taskset -c 0,1 python bench/compare.py --module base=<path> --module new=<path> [--size large]

Each build runs in a process of its own (bench/builds.py), every process pinned to the same cores;
each row builds the same data in each build's process, then times the builds in turn, one process
running at a time (a warm call each, then `--rounds` rounds, the best round counts, each call timed
in its build's process around the call alone: bench/interleaved.py). A timed call is a batch of
operations; the table gives the time per operation of each build, the ratio base/new (below 1: the
working tree is slower) and flags a row whose new time is more than 10 % above the base's
("slower"). The builds' answers are compared row by row ("differs" flags a mismatch and the run
ends with status 1): equal rows, counts and scores; for VECTOR_NEAR, whose HNSW graph a parallel
build makes a little differently each time, k rows per query and a recall against exact neighbours
no more than 0.01 below the base's.

Rows (`--size small`, the default, in brackets the sizes of `--size large`):
  graph 2-hop          COUNT(*) of a 2-hop MATCH from one person, 20k persons, 200k knows edges [100k, 1M]
  BM25 top-10 API/SQL  bm25_search(..., 10) and SELECT ... ORDER BY BM25 DESC LIMIT 10, 20k docs [100k]
  LIKE with GIN        SELECT * ... WHERE body LIKE '%abc%' with a GIN index, the same docs
  VECTOR_NEAR          SELECT * ... WHERE VECTOR_NEAR(emb, $1, 10), 20k x 64 [100k x 128], memory and a
                       directory before and after compaction (compact() on the same handle)
  rows, get            SELECT * ... WHERE i >= $1 LIMIT 10 over a btree and get(), 20k docs [100k], in
                       memory, a directory before compaction, reopened before compaction (its log
                       replayed) and after compaction
  spatial              ST_DWITHIN radius (20 km) and ORDER BY ST_DISTANCE LIMIT 10, 50k points [200k]
  UPDATE               UPDATE ... SET score = $1 WHERE rank < 100 (10 % of 20k rows) [100k]
  bulk put             put_many of 20k docs [100k] into a new database in memory
  numbers              over 20k docs [100k] in memory: number filters from the kept number column and
                       through a btree range, 64-bit ids looked up through a btree, COUNT over a range of
                       5 % of the 64-bit ids and of the small integers, 50 ids of a 64-bit range, the 10
                       64-bit ids above one (WHERE id > x ORDER BY id LIMIT 10) and the 10 lowest and
                       highest, ORDER BY a number
                       (general sort and btree walk, LIMIT 10), GROUP BY with aggregates (general path
                       and btree group path), an aggregate row from btrees; then the first GROUP BY
                       with MIN and MAX over btrees on a fresh handle of a compacted directory
                       (DB(path), paged)
  open                 DB(path), DB.open_read_only(path), DB.open_paged(path) of a compacted directory of
                       20k docs [100k] with btrees on i and score and 60k edges with a log tail, each
                       with one query and close()
  first ... after the  on a fresh handle of that directory in each mode (the open untimed): the first
  open                 SELECT * ... WHERE _key = '<k>', the first MATCH (a:d)-[:k]->(b) WHERE
                       a._key = '<k>' and the first GROUP BY score over its btree; "later" rows time 19
                       more of the first two and 5 more GROUP BYs on one handle
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builds import Builds  # noqa: E402
from interleaved import best_of  # noqa: E402

SIZES = {
    "small": dict(persons=20_000, knows=200_000, docs=20_000, vectors=20_000, dim=64, points=50_000, queries=200),
    "large": dict(persons=100_000, knows=1_000_000, docs=100_000, vectors=100_000, dim=128, points=200_000,
                  queries=500),
}
SLOWER = 1.10  # a new time above this many times the base time is flagged
GROUPS = ("graph", "text", "vectors", "docs", "spatial", "writes", "numbers", "open")


class Results:
    """Per row: each build's seconds per operation and whether the answers agree."""

    def __init__(self, builds):
        self.builds = builds
        self.rows = []
        self.failed_checks = []

    def add(self, row, seconds, same, note=""):
        self.rows.append((row, seconds, same, note))
        base, new = (seconds[b] for b in self.builds)
        print(f"  {row}: {self.builds[0]} {base * 1e6:.1f} us, {self.builds[1]} {new * 1e6:.1f} us, "
              f"ratio {base / new:.2f}{'' if same else ', ANSWERS DIFFER'}{note}", flush=True)

    def check(self, what, same):
        """An answer compared outside a timed row."""
        if not same:
            self.failed_checks.append(what)
            print(f"  {what}: ANSWERS DIFFER", flush=True)

    def table(self):
        base, new = self.builds
        lines = [f"| row | {base} | {new} | {base}/{new} | flag |", "|---|---|---|---|---|"]
        for row, seconds, same, note in self.rows:
            ratio = seconds[base] / seconds[new]
            flags = ([] if same else ["differs"]) + (["slower"] if seconds[new] > SLOWER * seconds[base] else [])
            lines.append(f"| {row} | {show(seconds[base])} | {show(seconds[new])} | {ratio:.2f} | "
                         f"{', '.join(flags)}{note} |")
        return "\n".join(lines)

    def differ(self):
        return [row for row, _, same, _ in self.rows if not same] + self.failed_checks

    def slower(self):
        base, new = self.builds
        return [row for row, seconds, _, _ in self.rows if seconds[new] > SLOWER * seconds[base]]


def show(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"


def batched(builds, function, args, least=0.03):
    """How often a call is repeated to fill `least` seconds (each build's call timed once, which also
    warms it), so that a round is long enough for the clock and short stalls."""
    each = sum(build.timed(function, *args)[0] for build in builds.values()) / len(builds)
    return max(1, int(least / max(each, 1e-9)))


def best_times(builds, function, args, repeats, rounds, per_call):
    """Seconds per operation of each build and the answers, best of `rounds` rounds in turn."""
    timings = best_of(builds.calls(function, *args, repeat=repeats), rounds)
    return {name: timings[name][0] / per_call for name in builds}, {name: timings[name][1] for name in builds}


def timed_row(results, builds, rounds, row, function, args, per_call, answer=lambda a: a, compare=None, note=None):
    """function(state, *args), run in each build's process, runs `per_call` operations and returns
    their answer. A row that comes out slower than the flag's bound is timed again with twice the
    rounds, each build keeping its better time, so that a stall during one run is not taken for a
    slowdown. `compare`: answers -> whether the builds agree (equal answers by default); `note`:
    answers -> text for the table."""
    repeats = batched(builds, function, args)
    per_call *= repeats
    seconds, answers = best_times(builds, function, args, repeats, rounds, per_call)
    base, new = results.builds
    if seconds[new] > SLOWER * seconds[base]:
        again, answers = best_times(builds, function, args, repeats, 2 * rounds, per_call)
        seconds = {name: min(seconds[name], again[name]) for name in seconds}
    got = {name: same_content(answer(answers[name])) for name in answers}
    same = compare(got) if compare else got[base] == got[new]
    results.add(row, seconds, same, note(got) if note else "")


def payloads(hits):
    return [(h.slug, h.payload) for h in hits]


def same_content(answer):
    """An answer with every JSON text in it read, less the times a put stamps, which differ between
    builds."""
    if isinstance(answer, (list, tuple)):
        return [same_content(a) for a in answer]
    if isinstance(answer, str) and answer.startswith("{"):
        doc = json.loads(answer)
        doc.pop("_created_unix", None)
        doc.pop("_updated_unix", None)
        return doc
    return answer


# ---- what each build's process runs (bench/builds.py): its handle is state.db --------------------------

def open_db(state, folder=None, stem=None):
    """A new handle in memory, or on the build's own directory `stem`-<build> under `folder`."""
    state.db = state.varnoke.DB(os.path.join(folder, f"{stem}-{state.name}")) if folder else state.varnoke.DB()


def compact_db(state):
    state.db.compact()


def close_db(state):
    state.db.close()


def query_payloads(state, texts):
    return [payloads(state.db.query(t)) for t in texts]


def bound_payloads(state, text, params):
    return [payloads(state.db.query(text, [p])) for p in params]


# ---- graph ------------------------------------------------------------------------------------------

def graph_rows(builds, results, args, size):
    rng = random.Random(7)
    persons, knows = size["persons"], size["knows"]
    edges = set()
    while len(edges) < knows:
        # Squared draws skew both ends to low ids: a few hubs and a long tail (as bench/graph_bench.py).
        a, b = int(persons * rng.random() ** 2), int(persons * rng.random() ** 2)
        if a != b:
            edges.add((a, b))
    docs = [(f"person/{i}", json.dumps({"_collection": "person", "age": 18 + i % 60})) for i in range(persons)]
    links = [(f"person/{a}", f"person/{b}", "knows") for a, b in sorted(edges)]
    starts = [str(persons // 2 + i * 37) for i in range(20)]
    texts = [f"SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '{s}'"
             for s in starts]
    builds.call(open_db)
    builds.call(graph_fill, docs, links)
    timed_row(results, builds, args.rounds, "graph 2-hop (memory)", first_payloads, (texts,), len(texts))
    builds.call(close_db)


def graph_fill(state, docs, links):
    state.db.put_many(docs)
    state.db.link_many(links)


def first_payloads(state, texts):
    return [state.db.query(t)[0].payload for t in texts]


# ---- text -------------------------------------------------------------------------------------------

def text_rows(builds, results, args, size):
    rng = random.Random(42)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = sorted({"".join(rng.choice(letters) for _ in range(rng.randint(3, 10))) for _ in range(20_000)})
    weights = [1.0 / (r ** 1.07) for r in range(1, len(words) + 1)]
    docs = [(f"docs/{i}", json.dumps({"_collection": "docs",
                                      "body": " ".join(rng.choices(words, weights, k=rng.randint(8, 40)))}))
            for i in range(size["docs"])]
    queries = [" ".join(rng.choice(words[20:2000]) for _ in range(rng.randint(1, 3))) for _ in range(size["queries"])]
    patterns = [rng.choice(words[50:3000])[:5] for _ in range(50)]
    builds.call(open_db)
    builds.call(text_fill, docs)
    top = [f"SELECT _key, BM25(body, '{q}') AS s FROM docs ORDER BY BM25(body, '{q}') DESC LIMIT 10" for q in queries]
    like = [f"SELECT * FROM docs WHERE body LIKE '%{p}%'" for p in patterns]
    timed_row(results, builds, args.rounds, "BM25 top-10, bm25_search", bm25_searches, (queries,), len(queries))
    timed_row(results, builds, args.rounds, "BM25 top-10, SQL", query_payloads, (top,), len(top))
    timed_row(results, builds, args.rounds, "LIKE '%...%' with GIN, SELECT *", query_payloads, (like,), len(like),
              answer=lambda answers: [sorted(a) for a in answers])
    builds.call(close_db)


def text_fill(state, docs):
    state.db.put_many(docs)
    state.db.execute("CREATE INDEX ON docs USING bm25 (body)")
    state.db.execute("CREATE INDEX ON docs USING gin (body)")


def bm25_searches(state, queries):
    return [state.db.bm25_search("body", q, 10) for q in queries]


# ---- vectors ----------------------------------------------------------------------------------------

def vector_rows(builds, results, args, size, scratch):
    n, dim, k = size["vectors"], size["dim"], 10
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((max(n // 500, 8), dim), dtype=np.float32) * 4.0

    def around(count):
        picks = rng.integers(0, len(centres), count)
        return (centres[picks] + rng.standard_normal((count, dim), dtype=np.float32)).astype(np.float32)

    data, queries = around(n), around(size["queries"])
    norms = (data.astype(np.float64) ** 2).sum(1)[None, :]
    dist = norms - 2 * queries.astype(np.float64) @ data.T.astype(np.float64)
    truth = [set(row.tolist()) for row in np.argpartition(dist, k, axis=1)[:, :k]]
    vectors = [q.tolist() for q in queries]
    text = f"SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, {k})"

    def recall(answers):
        if any(len(rows) != k for rows in answers):
            return -1.0
        found = sum(len(truth[i] & {int(slug[2:]) for slug, _ in rows}) for i, rows in enumerate(answers))
        return found / (k * len(answers))

    def row(mode):
        base, new = results.builds
        timed_row(results, builds, args.rounds, f"VECTOR_NEAR SELECT * ({mode})", bound_payloads, (text, vectors),
                  len(vectors), answer=recall,
                  compare=lambda got: got[new] >= 0 and got[new] >= got[base] - 0.01,
                  note=lambda got: f" recall {got[base]:.3f} / {got[new]:.3f}")

    through_modes(builds, scratch, "vectors", vector_fill, data, row)


def through_modes(builds, scratch, name, fill, data, row, reopened=False):
    """Times `row` on the filled data in memory, then in a directory before compaction (and, with
    `reopened`, once more after a reopen that replays the log) and after compaction."""
    builds.call(open_db)
    builds.call(fill, data)
    row("memory")
    builds.call(close_db)
    builds.call(open_db, scratch, name)
    builds.call(fill, data)
    row("directory before compaction")
    if reopened:
        builds.call(close_db)
        builds.call(open_db, scratch, name)
        row("directory reopened before compaction")
    builds.call(compact_db)
    row("directory after compaction")
    builds.call(close_db)


def vector_fill(state, data):
    db = state.db
    db.begin_bulk()
    for i, v in enumerate(data):
        db.put(f"v/{i}", json.dumps({"_collection": "v", "i": i}))
        db.put_vector(f"v/{i}", "emb", v.tolist())
    db.end_bulk()
    db.execute("CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = 16, ef_construction = 200)")


# ---- documents: rows and get ------------------------------------------------------------------------

def doc_texts(count):
    return [(f"d/{i}", json.dumps({"_collection": "d", "i": i, "name": f"n{i}", "city": f"city{i % 100}",
                                   "score": (i * 37 % 1000) / 10.0})) for i in range(count)]


def doc_rows(builds, results, args, size, scratch):
    count = size["docs"]
    docs = doc_texts(count)
    rng = random.Random(3)
    keys = [f"d/{rng.randrange(count)}" for _ in range(20_000)]
    starts = [rng.randrange(count) for _ in range(size["queries"])]
    rows_text = "SELECT * FROM d WHERE i >= $1 LIMIT 10"

    def rows(mode):
        timed_row(results, builds, args.rounds, f"rows, btree LIMIT 10 ({mode})", bound_payloads,
                  (rows_text, starts), len(starts))
        timed_row(results, builds, args.rounds, f"get ({mode})", gets, (keys,), len(keys))

    through_modes(builds, scratch, "docs", doc_fill, docs, rows, reopened=True)


def doc_fill(state, docs):
    state.db.execute("CREATE INDEX ON d USING btree (i)")
    state.db.put_many(docs)


def gets(state, keys):
    return [state.db.get(key) for key in keys]


# ---- spatial ----------------------------------------------------------------------------------------

def spatial_rows(builds, results, args, size):
    rng = random.Random(1)
    points = [(rng.uniform(35.0, 60.0), rng.uniform(-10.0, 30.0)) for _ in range(size["points"])]
    docs = [(f"pt/{i}", json.dumps({"_collection": "pt", "geometry": {"type": "Point", "coordinates": [lon, lat]}}))
            for i, (lat, lon) in enumerate(points)]
    centres = [(rng.uniform(36.0, 59.0), rng.uniform(-9.0, 29.0)) for _ in range(size["queries"])]
    radius = [f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), 20000.0)" for lat, lon in centres]
    nearest = [f"SELECT _key FROM pt ORDER BY ST_DISTANCE(geometry, POINT({lon!r} {lat!r})) ASC LIMIT 10"
               for lat, lon in centres]
    builds.call(open_db)
    builds.call(spatial_fill, docs)
    for row, texts in (("spatial radius 20 km", radius), ("spatial nearest 10", nearest)):
        timed_row(results, builds, args.rounds, row, query_slugs, (texts,), len(texts))
    builds.call(close_db)


def spatial_fill(state, docs):
    state.db.execute("CREATE INDEX ON pt USING spatial (geometry)")
    state.db.put_many(docs)


def query_slugs(state, texts):
    return [[h.slug for h in state.db.query(t)] for t in texts]


# ---- writes -----------------------------------------------------------------------------------------

def write_rows(builds, results, args, size):
    count = size["docs"]
    people = [(f"people/p{i}", json.dumps({"_collection": "people", "name": f"person {i}", "rank": (i * 7919) % 1000,
                                           "city": f"city{i % 100}", "score": (i * 37 % 100_000) / 100.0,
                                           "active": i % 3 == 0})) for i in range(count)]
    builds.call(open_db)
    builds.call(write_fill, people)
    timed_row(results, builds, args.rounds, "UPDATE of 10 % of the rows (memory), a statement", update_scores, (), 1)
    after = builds.call(query_payloads, ["SELECT * FROM people WHERE rank < 100"])
    changed = [sorted(rows) for (rows,) in after.values()]
    results.check("UPDATE: the rows after the rounds", same_content(changed[0]) == same_content(changed[1]))
    builds.call(close_db)
    timed_row(results, builds, args.rounds, "bulk put_many of every doc into DB()", bulk_put, (), 1)
    builds.call(open_db)
    builds.call(hub_fill, HUB_EDGES)
    for committed, how in ((False, "alone"), (True, "BEGIN ... COMMIT")):
        timed_row(results, builds, args.rounds, f"one edge to a hub of {HUB_EDGES:,} edges (memory), {how}", hub_edge,
                  (committed,), 1)
    builds.call(close_db)


def write_fill(state, people):
    state.db.put_many(people)
    state.people = people
    state.turn = 0


def update_scores(state):
    state.turn += 1
    return state.db.execute("UPDATE people SET score = $1 WHERE rank < 100", [state.turn * 0.25])


# A node with this many edges takes one more, outside a transaction and in one: a COMMIT costs what
# it changes, not what the nodes it touches hold.
HUB_EDGES = 100_000


def hub_fill(state, count):
    state.db.put("hub/0", '{"_collection": "hub"}')
    state.db.link_many([("hub/0", f"leaf/{i}", "e") for i in range(count)])
    state.turn = 0


def hub_edge(state, committed):
    state.turn += 1
    link = f"INSERT ('hub/0')-[:e]->('leaf/more{state.turn}')"
    if not committed:
        return state.db.execute(link)
    state.db.execute("BEGIN")
    state.db.execute(link)
    return state.db.execute("COMMIT")


def bulk_put(state):
    db = state.varnoke.DB()
    db.put_many(state.people)
    n = db.node_count()
    db.close()
    return n


# ---- numbers ----------------------------------------------------------------------------------------

def number_docs(count):
    """Docs with an integer `rank` of 1000 values, a float `score`, a unique 64-bit `id` beyond 2^53
    (each its own double, so that both builds find one node per id) and a city."""
    return [(f"n/{i}", json.dumps({"_collection": "n", "i": i, "rank": (i * 7919) % 1000,
                                   "score": (i * 37 % 100_000) / 100.0, "id": 1_800_000_000_000_000_000 + i * 1024,
                                   "city": f"city{i % 100}"})) for i in range(count)]


def number_rows(builds, results, args, size, scratch):
    count = size["docs"]
    docs = number_docs(count)
    rng = random.Random(5)
    bounds = [rng.uniform(0, 1000) for _ in range(20)]
    ranks = [rng.randrange(1000) for _ in range(50)]
    ids = [1_800_000_000_000_000_000 + rng.randrange(count) * 1024 for _ in range(200)]
    queries = {
        "number filter, number column": (query_payloads, ([f"SELECT _key FROM n WHERE score > {b!r}" for b in bounds],)),
        "number filter, btree range": (query_payloads, ([f"SELECT _key FROM n WHERE rank >= {r} AND rank < {r + 20}"
                                                         for r in ranks],)),
        "64-bit id, btree lookup": (bound_payloads, ("SELECT _key, id FROM n WHERE id = $1", ids)),
        "64-bit id range COUNT, btree": (query_payloads, ([f"SELECT COUNT(*) AS c FROM n WHERE id >= {lo} AND id < "
                                                           f"{lo + 1024 * count // 20}" for lo in ids[:20]],)),
        "64-bit id range of 50, btree": (query_payloads, ([f"SELECT _key FROM n WHERE id >= {lo} AND id < {lo + 1024 * 50}"
                                                           for lo in ids[:20]],)),
        "64-bit id > x ORDER BY id LIMIT 10, btree": (query_payloads, ([f"SELECT _key, id FROM n WHERE id > {lo} "
                                                                        "ORDER BY id LIMIT 10" for lo in ids[:20]],)),
        "small-integer range COUNT, btree": (query_payloads, ([f"SELECT COUNT(*) AS c FROM n WHERE i >= {r} AND i < "
                                                               f"{r + count // 20}" for r in ranks[:20]],)),
        "ORDER BY number LIMIT 10, general sort": (query_payloads, ([f"SELECT _key, score FROM n WHERE rank < {r} "
                                                                     "ORDER BY score DESC LIMIT 10" for r in ranks[:10]],)),
        "ORDER BY number LIMIT 10, btree walk": (query_payloads, (["SELECT _key, rank FROM n ORDER BY rank LIMIT 10",
                                                                  "SELECT _key, rank FROM n ORDER BY rank DESC LIMIT 10",
                                                                  "SELECT * FROM n ORDER BY i DESC LIMIT 10"],)),
        "ORDER BY 64-bit id LIMIT 10, btree walk": (query_payloads, (["SELECT _key, id FROM n ORDER BY id LIMIT 10",
                                                                     "SELECT _key, id FROM n ORDER BY id DESC LIMIT 10"],)),
        "GROUP BY, general": (query_payloads, (["SELECT city, COUNT(*) AS n, SUM(score) AS s, MIN(score) AS lo, "
                                                "MAX(rank) AS hi FROM n GROUP BY city"],)),
        "GROUP BY, btree": (query_payloads, (["SELECT rank, COUNT(*) AS n, MIN(i) AS lo, MAX(i) AS hi, SUM(i) AS s "
                                              "FROM n GROUP BY rank"],)),
        "aggregate row, btrees": (query_payloads, (["SELECT COUNT(*) AS n, MIN(i) AS lo, MAX(rank) AS hi FROM n",
                                                    "SELECT SUM(i) AS s, MIN(rank) AS lo FROM n WHERE rank < 100"],)),
    }
    builds.call(open_db)
    builds.call(number_fill, docs)
    for row, (function, call_args) in queries.items():
        timed_row(results, builds, args.rounds, f"{row} (memory)", function, call_args, len(call_args[-1]))
    builds.call(close_db)
    builds.call(open_db, scratch, "numbers")
    builds.call(number_fill, docs)
    builds.call(compact_db)
    builds.call(close_db)
    group = "SELECT rank, COUNT(*) AS n, MIN(i) AS lo, MAX(i) AS hi FROM n GROUP BY rank"
    for how in ("DB(path)", "open_paged"):
        first_call_row(results, builds, args.rounds, f"first GROUP BY with MIN and MAX over btrees after the open, {how}",
                       (scratch, how, "numbers"), group)


def number_fill(state, docs):
    for field in ("i", "rank", "id"):
        state.db.execute(f"CREATE INDEX ON n USING btree ({field})")
    state.db.put_many(docs)


# ---- open -------------------------------------------------------------------------------------------

def open_rows(builds, results, args, size, scratch):
    count = size["docs"]
    docs = doc_texts(count)
    links = [(f"d/{i}", f"d/{(i * 7 + j) % count}", "k") for i in range(count) for j in (1, 2, 3)]
    builds.call(open_db, scratch, "open")
    builds.call(open_fill, docs, links, count)
    builds.call(close_db)
    for how in ("DB(path)", "open_read_only", "open_paged"):
        timed_row(results, builds, args.rounds, f"open, {how}", opened, (scratch, how), 1)
    keys = [str(count // 3 + 7919 * j) for j in range(20)]
    texts = {"_key lookup": [f"SELECT * FROM d WHERE _key = '{k}'" for k in keys],
             "MATCH from a _key start": [f"SELECT b._key AS k FROM MATCH (a:d)-[:k]->(b) WHERE a._key = '{k}'"
                                         for k in keys],
             "GROUP BY over a btree": ["SELECT score, COUNT(*) AS n FROM d GROUP BY score"] * 6}
    for how in ("DB(path)", "open_read_only", "open_paged"):
        for row, queries in texts.items():
            first_call_row(results, builds, args.rounds, f"first {row} after the open, {how}", (scratch, how),
                           queries[0])
        builds.call(open_fresh, scratch, how)
        for row, queries in texts.items():
            timed_row(results, builds, args.rounds, f"later {row}, {how}", fresh_payloads, (queries[1:],),
                      len(queries) - 1, answer=lambda answers: [sorted(a) for a in answers])
        builds.call(close_fresh)


def first_call_row(results, builds, rounds, row, where, query):
    """The first query on a fresh handle (the open untimed), best of `rounds` opens of each build in
    turn; timed again with twice the rounds when it comes out slower than the flag's bound."""
    def best(count):
        seconds = {name: float("inf") for name in builds}
        answers = {}
        for _ in range(count):
            for name, build in builds.items():
                build.call(open_fresh, *where)
                took, answers[name] = build.timed(fresh_payloads, [query])
                build.call(close_fresh)
                seconds[name] = min(seconds[name], took)
        return seconds, answers
    seconds, answers = best(rounds)
    base, new = results.builds
    if seconds[new] > SLOWER * seconds[base]:
        again, answers = best(2 * rounds)
        seconds = {name: min(seconds[name], again[name]) for name in seconds}
    got = {name: same_content([sorted(a) for a in answers[name]]) for name in answers}
    results.add(row, seconds, got[base] == got[new])


def open_fill(state, docs, links, count):
    db = state.db
    db.execute("CREATE INDEX ON d USING btree (i)")
    db.execute("CREATE INDEX ON d USING btree (score)")
    db.put_many(docs)
    db.link_many(links)
    db.compact()
    for i in range(0, count, 100):  # a log tail over the compacted files, every member still in both indexes
        doc = json.loads(docs[i][1])
        doc["name"] = f"late{i}"
        db.put(f"d/{i}", json.dumps(doc))


def open_fresh(state, folder, how, stem="open"):
    DB = state.varnoke.DB
    state.fresh = {"DB(path)": DB, "open_read_only": DB.open_read_only, "open_paged": DB.open_paged}[how](
        os.path.join(folder, f"{stem}-{state.name}"))


def close_fresh(state):
    state.fresh.close()


def fresh_payloads(state, texts):
    return [payloads(state.fresh.query(t)) for t in texts]


def opened(state, folder, how):
    DB = state.varnoke.DB
    db = {"DB(path)": DB, "open_read_only": DB.open_read_only, "open_paged": DB.open_paged}[how](
        os.path.join(folder, f"open-{state.name}"))
    try:
        return db.node_count(), payloads(db.query("SELECT * FROM d WHERE i = 4242")), db.get("d/500")
    finally:
        db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", action="append", required=True,
                        help="name=path of a build of the module: the base first, then the new one")
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default=",".join(GROUPS), help="groups of rows: " + ",".join(GROUPS))
    parser.add_argument("--dir", default=None, help="scratch directory for the directory databases")
    args = parser.parse_args()
    if len(args.module) != 2:
        sys.exit("give two builds: --module base=<path> --module new=<path>")
    size = SIZES[args.size]
    cpus = sorted(os.sched_getaffinity(0))
    print(f"builds: {', '.join(args.module)}, each in its own process; size {args.size}; processors {cpus}; "
          f"best of {args.rounds} interleaved rounds", flush=True)
    scratch = tempfile.mkdtemp(prefix="varnoke-compare-", dir=args.dir)
    try:
        with Builds(args.module) as builds:
            results = Results(list(builds))
            for group in args.only.split(","):
                print(f"{group} ({time.strftime('%H:%M:%S')}):", flush=True)
                if group == "graph":
                    graph_rows(builds, results, args, size)
                elif group == "text":
                    text_rows(builds, results, args, size)
                elif group == "vectors":
                    vector_rows(builds, results, args, size, scratch)
                elif group == "docs":
                    doc_rows(builds, results, args, size, scratch)
                elif group == "spatial":
                    spatial_rows(builds, results, args, size)
                elif group == "writes":
                    write_rows(builds, results, args, size)
                elif group == "numbers":
                    number_rows(builds, results, args, size, scratch)
                elif group == "open":
                    open_rows(builds, results, args, size, scratch)
                else:
                    sys.exit(f"unknown group {group!r}: one of {', '.join(GROUPS)}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print()
    print(results.table())
    slower, differ = results.slower(), results.differ()
    print(f"\n{len(slower)} row(s) more than {round((SLOWER - 1) * 100)} % slower than {results.builds[0]}"
          + (f": {', '.join(slower)}" if slower else ""))
    if differ:
        print(f"answers differ: {', '.join(differ)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
