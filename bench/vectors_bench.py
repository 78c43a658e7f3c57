#!/usr/bin/env python3
"""VECTOR_NEAR through SQL against hnswlib, and the engine's HNSW core against hnswlib's.

Needs hnswlib and numpy (`scripts/bootstrap --bench` installs them) and a build of the engine
(default build/ in the project; `--build-dir` to change it).

Fairness rules of every row: the caller's processor affinity is kept (never re-pinned): thread
counts come from os.sched_getaffinity, so `taskset -c 0,1 python bench/vectors_bench.py` measures
both engines on those two processors. Both sides are timed with time.perf_counter, after a warm
call, in interleaved rounds (varnoke, hnswlib, varnoke, ...), and the best round of each counts.
Answers are checked: every query returns k rows, and recall@k is taken against exact brute force.

Data: per size NxD (`--sizes 20000x64,100000x128`), N clustered float32 vectors (points scattered
around N/500 centres) and `--queries` queries drawn the same way; L2 metric.

Default (SQL) rows, per size:
- build: CREATE INDEX ... USING hnsw against hnswlib add_items, the same m and ef_construction,
  as many threads as the caller's affinity holds (the engine's pool sizes itself from it).
- VECTOR_NEAR at each `--targets` recall: `SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, k)`, one
  db.query per query with the vector bound as $1 (rows built and returned to Python), against
  hnswlib's batch knn_query over all queries on one thread. Both indexes have the same m and
  ef_construction; the search breadth ef is walked up one ladder (set_hnsw_ef_search / set_ef;
  every integer up to 64), and each side is timed at the smallest ef at which it reaches the target
  (equal recall), and again both at the larger of those two (equal ef). Ratio = hnswlib time /
  varnoke time.
- memory per vector, and the compact index (vecidx.bin after compaction, used by a reopened
  database): its size, recall and QPS at the default breadth.
- `--modes` where the VECTOR_NEAR rows run: `memory` (DB()), `dir` (the directory the build rows
  ran in, before compaction: payloads written since the open), `compacted` (the same handle after
  compact()) and `reopened` (DB(path) after the compaction: the compact index), each against the
  same hnswlib index; all four by default.

`--core`: the engine's graph without SQL or Python (bench/vectors_bench_driver.cpp compiled against
the engine's static library), one thread, inserting one vector after another, against hnswlib on
one thread; rounds interleave one driver run with one hnswlib build and search.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import hnswlib
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# Every breadth up to 64, so that neither side is timed a step above the smallest breadth that reaches
# a target (a coarser ladder favours whichever side its steps happen to hit); coarser beyond.
LADDER = list(range(10, 64)) + [64, 72, 80, 90, 100, 128, 160, 200, 256, 320, 400, 512, 640, 800, 1000, 1200, 1400,
                                1600, 1800, 2000]


def parse_size(text):
    n, dim = text.lower().split("x")
    return int(n), int(dim)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="20000x64,100000x128",
                        type=lambda text: [parse_size(t) for t in text.split(",") if t], help="NxD[,NxD...]")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("-m", type=int, default=16)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--targets", default="0.95,0.99", type=lambda text: [float(t) for t in text.split(",") if t])
    parser.add_argument("--rounds", type=int, default=3, help="interleaved timed rounds per engine (best counts)")
    parser.add_argument("--core", action="store_true", help="the engine's HNSW core instead of the SQL path")
    parser.add_argument("--modes", default="memory,dir,compacted,reopened",
                        type=lambda text: [m for m in text.split(",") if m], help="where VECTOR_NEAR runs")
    return parser.parse_args()


def threads_available():
    return len(os.sched_getaffinity(0))


def make_data(n, queries, dim, rng):
    centres = rng.standard_normal((max(n // 500, 8), dim), dtype=np.float32) * 4.0

    def around(count):
        picks = rng.integers(0, len(centres), count)
        return (centres[picks] + rng.standard_normal((count, dim), dtype=np.float32)).astype(np.float32)

    return around(n), around(queries)


def exact_neighbours(data, queries, k):
    """Row numbers of the k nearest vectors (L2) of each query, by blocks of queries."""
    out = []
    norms = (data.astype(np.float64) ** 2).sum(1)[None, :]
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256].astype(np.float64)
        dist = norms - 2 * q @ data.T.astype(np.float64)
        part = np.argpartition(dist, k, axis=1)[:, :k]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1)
        out.append(np.take_along_axis(part, order, axis=1))
    return np.concatenate(out)


def recall(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def interleaved_best(rounds, *runs):
    """Best seconds of each run over `rounds` interleaved rounds, after one warm call of each."""
    for run in runs:
        run()
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


# ---- SQL path ----------------------------------------------------------------------------------

def create_index_sql(args):
    return (f"CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = {args.m}, "
            f"ef_construction = {args.ef_construction})")


def fill(db, data):
    db.begin_bulk()
    for i, v in enumerate(data):
        db.put(f"v/{i}", '{"_collection":"v"}')
        db.put_vector(f"v/{i}", "emb", v.tolist())
    db.end_bulk()


def hnswlib_index(args, data, threads):
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=args.m, ef_construction=args.ef_construction)
    index.add_items(data, np.arange(len(data)), num_threads=threads)
    return index


def build_row(args, db, data):
    """Builds both indexes `--rounds` times interleaved; returns hnswlib's last index."""
    threads = threads_available()
    built = {}

    def ours():
        db.execute("DROP INDEX IF EXISTS ON v USING hnsw (emb)")
        db.execute(create_index_sql(args))

    def theirs():
        built["index"] = hnswlib_index(args, data, threads)

    # A build is long enough to need no warm call beyond the first round's.
    best = [float("inf"), float("inf")]
    for _ in range(args.rounds):
        for i, run in enumerate((ours, theirs)):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    print(f"build, {threads} thread(s): varnoke {best[0]:.2f} s, hnswlib {best[1]:.2f} s, "
          f"ratio {best[1] / best[0]:.2f}", flush=True)
    return built["index"]


class SqlSide:
    """VECTOR_NEAR through db.query, one call per query, the vector bound as $1."""

    def __init__(self, db, queries, k):
        self.db, self.k = db, k
        self.vectors = [q.tolist() for q in queries]
        self.text = f"SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, {k})"

    def set_ef(self, ef):
        self.db.set_hnsw_ef_search(ef)

    def run(self):
        return [self.db.query(self.text, [v]) for v in self.vectors]

    def answers(self):
        rows = self.run()
        if any(len(r) != self.k for r in rows):
            sys.exit("VECTOR_NEAR returned a row count other than k")
        return [[int(h.slug[2:]) for h in r] for r in rows]


class HnswlibSide:
    """hnswlib's batch knn_query over all queries, on one thread as the SQL calls run."""

    def __init__(self, index, queries, k):
        self.index, self.queries, self.k = index, queries, k

    def set_ef(self, ef):
        self.index.set_ef(max(ef, self.k))

    def run(self):
        return self.index.knn_query(self.queries, k=self.k, num_threads=1)[0]

    def answers(self):
        return self.run().tolist()


def recalls_up_the_ladder(side, truth, target):
    """{ef: recall} up to the first ef reaching `target` (all of the ladder when none does)."""
    seen = {}
    for ef in LADDER:
        side.set_ef(ef)
        seen[ef] = recall(side.answers(), truth)
        if seen[ef] >= target:
            break
    return seen


def timed_pair(args, ours, theirs, our_ef, their_ef):
    def run_ours():
        ours.set_ef(our_ef)
        ours.run()

    def run_theirs():
        theirs.set_ef(their_ef)
        theirs.run()

    return interleaved_best(args.rounds, run_ours, run_theirs)


def query_rows(args, ours, theirs, truth):
    q = args.queries
    for target in args.targets:
        our_recalls = recalls_up_the_ladder(ours, truth, target)
        their_recalls = recalls_up_the_ladder(theirs, truth, target)
        our_ef, their_ef = max(our_recalls), max(their_recalls)
        if our_recalls[our_ef] < target or their_recalls[their_ef] < target:
            print(f"recall {target}: not reached (varnoke {our_recalls[our_ef]:.3f}, "
                  f"hnswlib {their_recalls[their_ef]:.3f} at ef {LADDER[-1]})")
            continue
        ours_s, theirs_s = timed_pair(args, ours, theirs, our_ef, their_ef)
        same_ef = max(our_ef, their_ef)
        same_ours_s, same_theirs_s = timed_pair(args, ours, theirs, same_ef, same_ef)
        print(f"recall {target}: equal recall: varnoke {q / ours_s:7.0f} q/s (ef {our_ef}, "
              f"{our_recalls[our_ef]:.3f}), hnswlib {q / theirs_s:7.0f} q/s (ef {their_ef}, "
              f"{their_recalls[their_ef]:.3f}), ratio {theirs_s / ours_s:.2f} | equal ef {same_ef}: varnoke "
              f"{q / same_ours_s:7.0f} q/s, hnswlib {q / same_theirs_s:7.0f} q/s, ratio "
              f"{same_theirs_s / same_ours_s:.2f}", flush=True)


def sql_size(args, n, dim):
    from varnoke import DB
    rng = np.random.default_rng(1)
    data, queries = make_data(n, args.queries, dim, rng)
    truth = exact_neighbours(data, queries, args.k)
    print(f"== {n}x{dim}: queries={args.queries} k={args.k} m={args.m} ef_construction={args.ef_construction}, "
          f"L2, clustered", flush=True)

    def near_rows(mode, db, index):
        if mode in args.modes:
            print(f"-- {mode}", flush=True)
            query_rows(args, SqlSide(db, queries, args.k), HnswlibSide(index, queries, args.k), truth)
            db.set_hnsw_ef_search(None)

    with tempfile.TemporaryDirectory() as tmp:
        db_dir = os.path.join(tmp, "db")
        with DB(db_dir) as db:
            fill(db, data)
            index = build_row(args, db, data)
            report = db.memory_report()
            vector_bytes = sum(v for key, v in report.items() if "vector" in key or "hnsw" in key)
            print(f"memory per vector (stores + graph): {vector_bytes / n:.0f} bytes "
                  f"(float vector alone: {4 * dim})")
            if "memory" in args.modes:
                with DB() as memory:
                    fill(memory, data)
                    memory.execute(create_index_sql(args))
                    near_rows("memory", memory, index)
            near_rows("dir", db, index)
            db.compact()
            near_rows("compacted", db, index)
        size = os.path.getsize(os.path.join(db_dir, "vecidx.bin"))
        with DB(db_dir) as db:
            side = SqlSide(db, queries, args.k)
            r = recall(side.answers(), truth)
            (seconds,) = interleaved_best(args.rounds, side.run)
            print(f"compact index: vecidx.bin {size / n:.0f} bytes per vector ({vector_bytes / size:.2f}x smaller "
                  f"than the float32 index), recall {r:.3f}, {args.queries / seconds:.0f} q/s at the default ef",
                  flush=True)
            near_rows("reopened", db, index)


# ---- core (no SQL, no Python in the loop) ------------------------------------------------------

def build_driver(build_dir, out_path):
    lib = os.path.join(build_dir, "libvarnoke_engine.a")
    if not os.path.exists(lib):
        sys.exit(f"engine library not found: {lib} (build first or pass --build-dir)")
    absl = subprocess.run(["pkg-config", "--libs", "absl_raw_hash_set", "absl_hash"],
                          capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"),
                    os.path.join(HERE, "vectors_bench_driver.cpp"), lib, *absl, "-lpthread", "-o", out_path],
                   check=True)


def run_driver(driver, data_path, args, breadths):
    """Insert seconds and {ef: (search seconds, ids per query)} of one driver run."""
    lines = subprocess.run([driver, data_path, "L2", str(args.m), str(args.ef_construction), str(args.k),
                            ",".join(map(str, breadths))],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    insert_s = float(lines[0].split()[1])
    searches, i = {}, 1
    while i < len(lines):
        _, ef, seconds = lines[i].split()
        ids = [list(map(int, line.split())) for line in lines[i + 1:i + 1 + args.queries]]
        searches[int(ef)] = (float(seconds), ids)
        i += 1 + args.queries
    return insert_s, searches


def run_hnswlib_core(args, data, queries, breadths):
    """The same as run_driver for hnswlib on one thread: one build, each breadth warm then timed."""
    start = time.perf_counter()
    index = hnswlib_index(args, data, 1)
    insert_s = time.perf_counter() - start
    searches = {}
    for ef in breadths:
        index.set_ef(max(ef, args.k))
        index.knn_query(queries, k=args.k, num_threads=1)
        start = time.perf_counter()
        labels = index.knn_query(queries, k=args.k, num_threads=1)[0]
        searches[ef] = (time.perf_counter() - start, labels.tolist())
    return insert_s, searches


def best_of(runs):
    """Per key the best seconds over runs of (insert seconds, {ef: (seconds, ids)})."""
    insert_s = min(r[0] for r in runs)
    searches = {ef: (min(r[1][ef][0] for r in runs), runs[0][1][ef][1]) for ef in runs[0][1]}
    return insert_s, searches


def smallest_reaching(searches, truth, target):
    for ef in sorted(searches):
        r = recall(searches[ef][1], truth)
        if r >= target:
            return ef, searches[ef][0], r
    return None


def core_size(args, n, dim, driver, tmp):
    rng = np.random.default_rng(1)
    data, queries = make_data(n, args.queries, dim, rng)
    truth = exact_neighbours(data, queries, args.k)
    data_path = os.path.join(tmp, f"{n}x{dim}.bin")
    with open(data_path, "wb") as f:
        f.write(np.array([n, args.queries, dim], dtype=np.uint32).tobytes())
        f.write(data.tobytes())
        f.write(queries.tobytes())
    ours, theirs = [], []
    for _ in range(args.rounds):
        ours.append(run_driver(driver, data_path, args, LADDER))
        theirs.append(run_hnswlib_core(args, data, queries, LADDER))
    our_insert, our_searches = best_of(ours)
    their_insert, their_searches = best_of(theirs)
    print(f"== {n}x{dim} core, one thread: insert varnoke {n / our_insert:.0f}/s, hnswlib {n / their_insert:.0f}/s, "
          f"ratio {their_insert / our_insert:.2f}", flush=True)
    for target in args.targets:
        a = smallest_reaching(our_searches, truth, target)
        b = smallest_reaching(their_searches, truth, target)
        if a is None or b is None:
            print(f"recall {target}: not reached")
            continue
        print(f"recall {target}: varnoke {args.queries / a[1]:.0f} q/s (ef {a[0]}, {a[2]:.3f}), hnswlib "
              f"{args.queries / b[1]:.0f} q/s (ef {b[0]}, {b[2]:.3f}), ratio {b[1] / a[1]:.2f}", flush=True)


def main():
    args = parse_args()
    print(f"{threads_available()} processor(s) in this process's affinity, {args.rounds} interleaved rounds")
    if not args.core:
        for n, dim in args.sizes:
            sql_size(args, n, dim)
        return
    with tempfile.TemporaryDirectory() as tmp:
        driver = os.path.join(tmp, "vectors_bench_driver")
        build_driver(args.build_dir, driver)
        for n, dim in args.sizes:
            core_size(args, n, dim, driver, tmp)


if __name__ == "__main__":
    main()
