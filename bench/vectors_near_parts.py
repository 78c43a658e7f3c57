"""VECTOR_NEAR through SQL for two or more builds of the module side by side in one process (e.g.
main's and a branch's), so that a change of the query path shows against the same load. The first
module fills a directory database with the clustered vectors of bench/vectors_bench.py, builds the
HNSW graph and closes it (the graph goes into the snapshot); each module then opens its own copy of
that directory, without the compact index, so every module searches the one graph. Per breadth,
after a warm pass of each, the modules take turns for `--rounds` rounds of `--queries` queries,
one `db.query` each with the vector bound as $1 (rows returned to Python, kept as the bench keeps
them); best and median of time.perf_counter per module. Every module's answers (the rows' slugs in
order) are checked against the first's. The process's CPU affinity is left as the caller set it.

Run: python3 bench/vectors_near_parts.py --rounds 10 main=/path/to/varnoke/__init__.abi3.so change=build/varnoke/__init__.abi3.so
"""

import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import load_modules  # noqa: E402
from vectors_bench import fill, make_data  # noqa: E402

QUERY = "SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, {k})"


def build_directory(module, path, data, m, ef_construction):
    with module.DB(path) as db:
        fill(db, data)
        db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = {m}, "
                   f"ef_construction = {ef_construction})")


def opened_copy(module, source, path):
    """The module's handle on its own copy of `source`, which then searches the snapshot's graph."""
    shutil.copytree(source, path)
    os.remove(os.path.join(path, "vecidx.bin"))
    return module.DB(path)


def timed_pass(db, text, vectors):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        rows = [db.query(text, [v]) for v in vectors]
        return time.perf_counter() - start, rows
    finally:
        gc.enable()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="20000x64")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--efs", default="14,24", help="search breadths, comma-separated")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("modules", nargs="+", help="name=path of a build's varnoke/__init__.abi3.so")
    args = parser.parse_args()
    n, dim = (int(t) for t in args.size.lower().split("x"))
    modules = load_modules(args.modules)
    data, queries = make_data(n, args.queries, dim, np.random.default_rng(1))
    vectors = [q.tolist() for q in queries]
    text = QUERY.format(k=args.k)
    print(f"{len(os.sched_getaffinity(0))} processor(s), {n}x{dim}, {args.queries} queries, k={args.k}, "
          f"{args.rounds} rounds", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source")
        build_directory(next(iter(modules.values())), source, data, 16, 200)
        dbs = {name: opened_copy(module, source, os.path.join(tmp, name)) for name, module in modules.items()}
        try:
            for ef in (int(t) for t in args.efs.split(",")):
                times = {name: [] for name in dbs}
                answers = {}
                for name, db in dbs.items():
                    db.set_hnsw_ef_search(ef)
                    answers[name] = [[h.slug for h in r] for r in timed_pass(db, text, vectors)[1]]
                first = next(iter(answers.values()))
                for name, found in answers.items():
                    if found != first:
                        sys.exit(f"ef {ef}: {name}'s answers differ from the first module's")
                for _ in range(args.rounds):
                    for name, db in dbs.items():
                        times[name].append(timed_pass(db, text, vectors)[0])
                base = min(next(iter(times.values())))
                for name, t in times.items():
                    print(f"ef {ef} {name}: best {min(t) / args.queries * 1e6:.2f} µs/query, median "
                          f"{statistics.median(t) / args.queries * 1e6:.2f}, first's best / this best "
                          f"{base / min(t):.3f}", flush=True)
        finally:
            for db in dbs.values():
                db.close()


if __name__ == "__main__":
    main()
