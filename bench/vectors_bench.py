#!/usr/bin/env python3
"""HNSW insert and k-nearest search: varnoke's engine against hnswlib on the same data.

Needs hnswlib and numpy (`scripts/bootstrap --bench` installs them), g++ and a configured build of
the engine (default build/ in the project; `--build-dir` to change it).

Data: n vectors of `--dim` float32 components, random (standard normal) and clustered (points
scattered around a few hundred centres, queries drawn the same way), with the same m and
ef_construction on both sides. The engine is driven through bench/vectors_bench_driver.cpp,
compiled here against the engine's static library; hnswlib gets the whole batch in one call. Both
sides run on one thread, insert the vectors one after another and answer the queries one after
another, with no Python in the loop. Times are processor seconds of the process (a busy machine
distorts wall time far more).

Reported per data set and metric: insert throughput of each side and the ratio hnswlib/varnoke time
(below 1 means varnoke is slower); then the two graphs differ, so the search is compared at equal
recall: each side is searched over a ladder of breadths (steps of about a tenth where the target is
usually met, so that a coarse step does not decide the ratio), and its queries per second are taken
at the smallest breadth reaching `--target` recall@k against exact brute force (when a side never
reaches it, both are taken at the lower of the two best recalls instead). The QPS ratio is
varnoke/hnswlib (at least 1 means varnoke is as fast or faster).

With `--sql` the whole path through the Python binding is measured instead, on clustered data:
the bulk build of CREATE INDEX ... USING hnsw with 1, 2 and 8 threads (`--threads`; each run in a child process
whose processor affinity holds that many processors, which sizes the engine's thread pool) against
hnswlib and usearch (when installed) with the same thread counts on the same processors (wall time); VECTOR_NEAR queries
per second through SQL at recall 0.95 and 0.99 (the query vector bound as $1; searched over the set_hnsw_ef_search ladder)
against hnswlib's raw QPS at the same recall (its
batch call, and one Python call per query as the SQL path makes); resident bytes per vector of the stores and graph;
and the compact index (vecidx.bin after compaction, used by a reopened database): its size against
the float vectors, its recall and QPS at the default breadth.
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
SPACES = {"Cosine": "cosine", "L2": "l2", "Dot": "ip"}
BREADTHS = [10, 12, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 45, 50, 56, 64, 72, 80, 90, 100, 128, 160, 200, 256, 320, 400,
            512, 640, 800, 900, 1000, 1100, 1200, 1300, 1400, 1600, 1800, 2000]


def build_driver(build_dir, out_path):
    lib = os.path.join(build_dir, "libvarnoke_engine.a")
    if not os.path.exists(lib):
        sys.exit(f"engine library not found: {lib} (build first or pass --build-dir)")
    absl = subprocess.run(["pkg-config", "--libs", "absl_raw_hash_set", "absl_hash"],
                          capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"),
                    os.path.join(HERE, "vectors_bench_driver.cpp"), lib, *absl, "-lpthread", "-o", out_path],
                   check=True)


def make_data(kind, n, queries, dim, rng):
    if kind == "random":
        return (rng.standard_normal((n, dim), dtype=np.float32),
                rng.standard_normal((queries, dim), dtype=np.float32))
    centres = rng.standard_normal((max(n // 500, 8), dim), dtype=np.float32) * 4.0

    def around(count):
        picks = rng.integers(0, len(centres), count)
        return (centres[picks] + rng.standard_normal((count, dim), dtype=np.float32)).astype(np.float32)

    return around(n), around(queries)


def exact_neighbours(metric, data, queries, k):
    """Row numbers of the k nearest vectors of each query, by blocks of queries."""
    out = []
    if metric == "Cosine":
        data = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
    norms = (data ** 2).sum(1)[None, :]
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256]
        if metric == "Cosine":
            q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-30)
            dist = -(q @ data.T)
        elif metric == "Dot":
            dist = -(q @ data.T)
        else:
            dist = norms - 2 * q @ data.T
        part = np.argpartition(dist, k, axis=1)[:, :k]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1)
        out.append(np.take_along_axis(part, order, axis=1))
    return np.concatenate(out)


def recall(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def run_varnoke(driver, data_path, metric, m, ef_construction, k, breadths, queries):
    """Insert seconds and {ef: (search seconds, ids per query)}."""
    lines = subprocess.run([driver, data_path, metric, str(m), str(ef_construction), str(k),
                            ",".join(map(str, breadths))],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    insert_s = float(lines[0].split()[1])
    searches, i = {}, 1
    while i < len(lines):
        _, ef, seconds = lines[i].split()
        ids = [list(map(int, line.split())) for line in lines[i + 1:i + 1 + queries]]
        searches[int(ef)] = (float(seconds), ids)
        i += 1 + queries
    return insert_s, searches


def build_hnswlib(data, metric, m, ef_construction):
    import hnswlib
    index = hnswlib.Index(space=SPACES[metric], dim=data.shape[1])
    index.init_index(max_elements=len(data), ef_construction=ef_construction, M=m)
    index.set_num_threads(1)
    start = time.process_time()
    index.add_items(data, np.arange(len(data)), num_threads=1)
    return index, time.process_time() - start


def search_hnswlib(index, queries, k, ef):
    index.set_ef(max(ef, k))
    start = time.process_time()
    labels, _ = index.knn_query(queries, k=k, num_threads=1)
    return time.process_time() - start, labels.tolist()


def at_target(search, truth, target):
    """(breadth, seconds, recall) at the smallest breadth reaching `target`, else the best recall seen."""
    best = None
    for ef in BREADTHS:
        seconds, ids = search(ef)
        r = recall(ids, truth)
        if r >= target:
            return ef, seconds, r
        best = (ef, seconds, r)
    return best[0], best[1], best[2]


def sql_fill(db, data):
    db.begin_bulk()
    for i, v in enumerate(data):
        db.put(f"v/{i}", '{"_collection":"v"}')
        db.put_vector(f"v/{i}", "emb", v.tolist())
    db.end_bulk()


def sql_build_child(args, threads, path):
    """Runs in a child restricted to `threads` processors; prints the build's wall seconds."""
    from varnoke import DB
    os.sched_setaffinity(0, set(range(threads)))
    data = np.load(path)
    with DB() as db:
        sql_fill(db, data)
        start = time.perf_counter()
        db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = {args.m}, "
                   f"ef_construction = {args.ef_construction})")
        print(time.perf_counter() - start)


def sql_queries(db, queries, k):
    """The query vector goes in as the parameter $1, as an application passes one: formatting a
    vector literal in Python costs more than the search itself and would be timed with it."""
    vectors = [q.tolist() for q in queries]
    text = f"SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, {k})"
    best = None
    for _ in range(3):
        start = time.perf_counter()
        hits = [db.query(text, [v]) for v in vectors]
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return [[int(h.slug[2:]) for h in row] for row in hits], best


def hnswlib_per_call(index, queries, k, ef):
    """hnswlib answering one query per Python call, each vector a list as ours are: the same
    per-query call overhead the SQL path pays."""
    index.set_ef(max(ef, k))
    vectors = [q.tolist() for q in queries]
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for v in vectors:
            index.knn_query(v, k=k, num_threads=1)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def sql_main(args):
    from varnoke import DB
    rng = np.random.default_rng(1)
    data, queries = make_data("clustered", args.n, args.queries, args.dim, rng)
    truth = exact_neighbours("L2", data, queries, args.k)
    print(f"SQL path: n={args.n} dim={args.dim} queries={args.queries} k={args.k} m={args.m} "
          f"ef_construction={args.ef_construction}, L2, clustered data")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.npy")
        np.save(path, data)
        print(f"{'threads':>7} | {'build s varnoke':>15} {'hnswlib':>8} {'usearch':>8} | {'ratio v/h':>9}")
        for threads in args.threads:
            out = subprocess.run([sys.executable, __file__, "--sql-build-child", str(threads), path,
                                  "-n", str(args.n), "--dim", str(args.dim), "-m", str(args.m),
                                  "--ef-construction", str(args.ef_construction)],
                                 capture_output=True, text=True, check=True)
            ours = float(out.stdout.strip())
            # The peers get the same processors: on a shared machine the first ones may be the busy ones.
            all_cpus = os.sched_getaffinity(0)
            os.sched_setaffinity(0, set(range(threads)))
            start = time.perf_counter()
            index = hnswlib.Index(space="l2", dim=args.dim)
            index.init_index(max_elements=args.n, M=args.m, ef_construction=args.ef_construction)
            index.add_items(data, np.arange(args.n), num_threads=threads)
            theirs = time.perf_counter() - start
            usearch_s = float("nan")
            try:
                from usearch.index import Index
                start = time.perf_counter()
                u = Index(ndim=args.dim, metric="l2sq", connectivity=args.m, expansion_add=args.ef_construction)
                u.add(np.arange(args.n), data, threads=threads)
                usearch_s = time.perf_counter() - start
            except ImportError:
                pass
            os.sched_setaffinity(0, all_cpus)
            print(f"{threads:7} | {ours:15.2f} {theirs:8.2f} {usearch_s:8.2f} | {ours / theirs:9.2f}", flush=True)

        db_dir = os.path.join(tmp, "db")
        with DB(db_dir) as db:
            sql_fill(db, data)
            db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = {args.m}, "
                       f"ef_construction = {args.ef_construction})")
            report = db.memory_report()
            vector_bytes = sum(v for k, v in report.items() if "vector" in k or "hnsw" in k)
            print(f"memory per vector (stores + graph): {vector_bytes / args.n:.0f} bytes "
                  f"(float vector alone: {4 * args.dim})")
            index = hnswlib.Index(space="l2", dim=args.dim)
            index.init_index(max_elements=args.n, M=args.m, ef_construction=args.ef_construction)
            index.add_items(data, np.arange(args.n), num_threads=8)
            for target in (0.95, 0.99):
                best = None
                for ef in BREADTHS:
                    db.set_hnsw_ef_search(ef)
                    found, seconds = sql_queries(db, queries, args.k)
                    r = recall(found, truth)
                    if r >= target:
                        best = (ef, r, args.queries / seconds)
                        break
                their_ef, their_s, their_r = at_target(lambda ef: search_hnswlib(index, queries, args.k, ef), truth,
                                                       target)
                per_call_qps = args.queries / hnswlib_per_call(index, queries, args.k, their_ef)
                if best:
                    print(f"recall {target}: SQL QPS {best[2]:.0f} (ef {best[0]}, {best[1]:.3f}) | hnswlib raw "
                          f"{args.queries / their_s:.0f} (ef {their_ef}, {their_r:.3f}) | ratio "
                          f"{best[2] / (args.queries / their_s):.2f} | hnswlib one call per query "
                          f"{per_call_qps:.0f}, ratio {best[2] / per_call_qps:.2f}", flush=True)
                else:
                    print(f"recall {target}: not reached through SQL")
            db.set_hnsw_ef_search(None)
            db.compact()
        size = os.path.getsize(os.path.join(db_dir, "vecidx.bin"))
        with DB(db_dir) as db:
            found, seconds = sql_queries(db, queries, args.k)
        print(f"compact index: vecidx.bin {size / args.n:.0f} bytes per vector "
              f"({4 * args.n * args.dim / size:.2f}x smaller than the float vectors), recall "
              f"{recall(found, truth):.3f}, SQL QPS {args.queries / seconds:.0f}")
        print(f"compact index against the float32 index (stores + graph, {vector_bytes / args.n:.0f} bytes per "
              f"vector): {vector_bytes / size:.2f}x smaller")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sql-build-child":
        threads, path = int(sys.argv[2]), sys.argv[3]
        sys.argv = [sys.argv[0]] + sys.argv[4:]
        sql_build_child(parse_args(), threads, path)
        return
    args = parse_args()
    if args.sql:
        sql_main(args)
        return
    one_thread_main(args)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("-n", "--n", type=int, default=100000, help="vectors (e.g. --n 20000 for a quick run)")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("-m", type=int, default=16)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--target", type=float, default=0.95, help="recall@k at which the searches are compared")
    parser.add_argument("--metrics", default="L2,Cosine")
    parser.add_argument("--data", default="random,clustered")
    parser.add_argument("--sql", action="store_true", help="measure the SQL path (see above)")
    parser.add_argument("--threads", default="1,2,8", type=lambda text: [int(t) for t in text.split(",") if t],
                        help="thread counts of the SQL path's build rows (empty: no build rows)")
    return parser.parse_args()


def one_thread_main(args):

    rng = np.random.default_rng(1)
    print(f"n={args.n} dim={args.dim} queries={args.queries} k={args.k} m={args.m} "
          f"ef_construction={args.ef_construction} target recall@{args.k}={args.target}, one thread")
    print(f"{'data':9} {'metric':6} | {'insert/s varnoke':>16} {'hnswlib':>8} {'ratio':>6} | "
          f"{'QPS varnoke (ef, recall)':>26} {'hnswlib (ef, recall)':>24} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        driver = os.path.join(tmp, "vectors_bench_driver")
        build_driver(args.build_dir, driver)
        for kind in args.data.split(","):
            data, queries = make_data(kind, args.n, args.queries, args.dim, rng)
            data_path = os.path.join(tmp, f"{kind}.bin")
            with open(data_path, "wb") as f:
                f.write(np.array([args.n, args.queries, args.dim], dtype=np.uint32).tobytes())
                f.write(data.tobytes())
                f.write(queries.tobytes())
            for metric in args.metrics.split(","):
                truth = exact_neighbours(metric, data, queries, args.k)
                insert_s, ours = run_varnoke(driver, data_path, metric, args.m, args.ef_construction, args.k,
                                             BREADTHS, args.queries)
                index, their_insert_s = build_hnswlib(data, metric, args.m, args.ef_construction)
                their_search = lambda ef: search_hnswlib(index, queries, args.k, ef)
                our_ef, our_s, our_r = at_target(lambda ef: ours[ef], truth, args.target)
                their_ef, their_s, their_r = at_target(their_search, truth, args.target)
                short = ""
                if min(our_r, their_r) < args.target:
                    # Equal recall all the same: the lower of the two best recalls.
                    common = min(our_r, their_r)
                    our_ef, our_s, our_r = at_target(lambda ef: ours[ef], truth, common)
                    their_ef, their_s, their_r = at_target(their_search, truth, common)
                    short = f"  (target not reached: compared at recall {common:.3f})"
                our_qps, their_qps = args.queries / our_s, args.queries / their_s
                print(f"{kind:9} {metric:6} | {args.n / insert_s:16.0f} {args.n / their_insert_s:8.0f} "
                      f"{their_insert_s / insert_s:6.2f} | {our_qps:10.0f} ({our_ef:4}, {our_r:.3f})"
                      f"{'':6} {their_qps:8.0f} ({their_ef:4}, {their_r:.3f}) {our_qps / their_qps:6.2f}{short}",
                      flush=True)


if __name__ == "__main__":
    main()
