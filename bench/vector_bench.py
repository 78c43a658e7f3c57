#!/usr/bin/env python3
"""HNSW insert and k-nearest search: varnoke's engine against hnswlib on the same data.

Needs, for this benchmark only: `pip install hnswlib numpy` (not part of the project's bootstrap),
g++ and a configured build of the engine (default /work/main/build; `--build-dir` to change it).

The engine is driven through bench/vector_bench_driver.cpp, compiled here against the engine's
static library; hnswlib gets the whole batch in one call. Both sides run on one thread, insert the
vectors one after another and answer the queries one after another, with no Python in the loop.
Times are processor seconds of the process (a busy machine distorts wall time far more). Reported:
seconds for each side, the ratio varnoke/hnswlib (above 1 means varnoke is slower) and the recall@k
of each against exact brute force; then, since the two graphs reach different recall at the same
breadth, hnswlib's search time at the smallest breadth where it matches varnoke's recall.
`--repeat` runs each side several times and keeps the fastest times.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SPACES = {"Cosine": "cosine", "L2": "l2"}


def build_driver(build_dir, out_path):
    lib = os.path.join(build_dir, "libvarnoke_engine.a")
    if not os.path.exists(lib):
        sys.exit(f"engine library not found: {lib} (build first or pass --build-dir)")
    absl = subprocess.run(["pkg-config", "--libs", "absl_raw_hash_set", "absl_hash"],
                          capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"),
                    os.path.join(HERE, "vector_bench_driver.cpp"), lib, *absl, "-lpthread", "-o", out_path],
                   check=True)


def exact_neighbours(metric, data, queries, k):
    if metric == "Cosine":
        dn = data / np.maximum(np.linalg.norm(data, axis=1, keepdims=True), 1e-30)
        qn = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
        dist = 1.0 - qn @ dn.T
    else:
        dist = (queries ** 2).sum(1)[:, None] - 2 * queries @ data.T + (data ** 2).sum(1)[None, :]
    return np.argsort(dist, axis=1)[:, :k]


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def run_varnoke(driver, data_path, metric, m, ef_construction, k, ef):
    out = subprocess.run([driver, data_path, metric, str(m), str(ef_construction), str(k), str(ef)],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    insert_s, search_s = map(float, out[0].split())
    found = [list(map(int, line.split())) for line in out[1:]]
    return insert_s, search_s, found


def build_hnswlib(data, metric, m, ef_construction):
    import hnswlib
    index = hnswlib.Index(space=SPACES[metric], dim=data.shape[1])
    index.init_index(max_elements=len(data), ef_construction=ef_construction, M=m)
    index.set_num_threads(1)
    start = time.process_time()
    index.add_items(data, np.arange(len(data)), num_threads=1)
    return index, time.process_time() - start


def search_hnswlib(index, queries, k, ef, repeat):
    """The least processor seconds of `repeat` runs of the queries, and the ids found."""
    index.set_ef(ef)
    best = None
    for _ in range(max(repeat, 1)):
        start = time.process_time()
        labels, _ = index.knn_query(queries, k=k, num_threads=1)
        seconds = time.process_time() - start
        best = seconds if best is None else min(best, seconds)
    return best, labels.tolist()


def hnswlib_at_recall(index, queries, truth, k, ef, target, repeat):
    """The smallest breadth from `ef` up (steps of 5) at which hnswlib reaches `target` recall."""
    for breadth in range(ef, 10 * ef + 1, 5):
        seconds, labels = search_hnswlib(index, queries, k, breadth, repeat)
        if recall(labels, truth) >= target:
            return breadth, seconds
    return None, None


def fastest(repeat, run):
    """Runs `run` `repeat` times: the least insert and search seconds, and the last run's ids."""
    runs = [run() for _ in range(max(repeat, 1))]
    return min(r[0] for r in runs), min(r[1] for r in runs), runs[-1][2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("-n", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--ef", type=int, default=50, help="search breadth (the engine's default for k=10)")
    parser.add_argument("-m", type=int, default=16)
    parser.add_argument("--ef-construction", type=int, default=200)
    parser.add_argument("--metrics", default="Cosine,L2")
    parser.add_argument("--repeat", type=int, default=1, help="runs per side; the fastest times count")
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    data = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)

    with tempfile.TemporaryDirectory() as tmp:
        driver = os.path.join(tmp, "vector_bench_driver")
        build_driver(args.build_dir, driver)
        data_path = os.path.join(tmp, "vectors.bin")
        with open(data_path, "wb") as f:
            f.write(np.array([args.n, args.queries, args.dim], dtype=np.uint32).tobytes())
            f.write(data.tobytes())
            f.write(queries.tobytes())

        print(f"n={args.n} dim={args.dim} queries={args.queries} k={args.k} ef={args.ef} "
              f"m={args.m} ef_construction={args.ef_construction}, one thread")
        print(f"{'metric':7} {'phase':7} {'varnoke s':>10} {'hnswlib s':>10} {'ratio':>7}")
        for metric in args.metrics.split(","):
            truth = exact_neighbours(metric, data, queries, args.k)
            ours = fastest(args.repeat, lambda: run_varnoke(driver, data_path, metric, args.m,
                                                            args.ef_construction, args.k, args.ef))
            builds = [build_hnswlib(data, metric, args.m, args.ef_construction) for _ in range(max(args.repeat, 1))]
            index, insert_s = builds[-1][0], min(b[1] for b in builds)
            search_s, labels = search_hnswlib(index, queries, args.k, args.ef, args.repeat)
            for phase, a, b in (("insert", ours[0], insert_s), ("search", ours[1], search_s)):
                print(f"{metric:7} {phase:7} {a:10.3f} {b:10.3f} {a / b:7.2f}")
            our_recall = recall(ours[2], truth)
            print(f"{metric:7} recall@{args.k}: varnoke {our_recall:.3f}  hnswlib {recall(labels, truth):.3f}")
            # The two graphs differ, so equal breadths need not give equal recall: compare the search
            # also against hnswlib at the breadth where it first reaches varnoke's recall.
            breadth, seconds = hnswlib_at_recall(index, queries, truth, args.k, args.ef, our_recall, args.repeat)
            if breadth is not None:
                print(f"{metric:7} search at equal recall: hnswlib ef={breadth} {seconds:.3f} s, "
                      f"ratio {ours[1] / seconds:.2f}")


if __name__ == "__main__":
    main()
