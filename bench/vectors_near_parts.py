"""VECTOR_NEAR through SQL for two or more builds of the module side by side, each in its own process
(builds.py; e.g. main's and a branch's), so that a change of the query path shows against the same
load. The first build fills a directory database with the clustered vectors of
bench/vectors_bench.py, builds the HNSW graph, compacts and closes it (the graph goes into the
snapshot); each build then opens its own copy of that directory, without the compact index, so
every build searches the one graph. Per breadth, after a warm pass of each, the builds take turns for `--rounds` rounds
of `--queries` queries, one `db.query` each with the vector bound as $1 (rows returned to Python,
kept as the bench keeps them); best and median of time.perf_counter per build, taken in its process.
Every build's answers (the rows' slugs in order) are checked against the first's. The processes'
CPU affinity is left as the caller set it.

Run: python3 bench/vectors_near_parts.py --rounds 10 main=/path/to/varnoke/__init__.abi3.so change=build/varnoke/__init__.abi3.so
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builds import Builds  # noqa: E402
from vectors_bench import fill, make_data  # noqa: E402

QUERY = "SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, {k})"


def build_directory(state, path, data, m, ef_construction):
    with state.varnoke.DB(path) as db:
        fill(db, data)
        db.execute(f"CREATE INDEX ON v USING hnsw (emb) WITH (metric = 'l2', m = {m}, "
                   f"ef_construction = {ef_construction})")
        db.compact()


def open_copy(state, source, folder):
    """The build's handle (state.db) on its own copy of `source`, which then searches the snapshot's
    graph."""
    path = os.path.join(folder, state.name)
    shutil.copytree(source, path)
    os.remove(os.path.join(path, "vecidx.bin"))
    state.db = state.varnoke.DB(path)


def set_ef(state, ef):
    state.db.set_hnsw_ef_search(ef)


def near_pass(state, text, vectors):
    return [state.db.query(text, [v]) for v in vectors]


def slugs(rows):
    return [[h.slug for h in r] for r in rows]


def close_db(state):
    state.db.close()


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
    data, queries = make_data(n, args.queries, dim, np.random.default_rng(1))
    vectors = [q.tolist() for q in queries]
    text = QUERY.format(k=args.k)
    print(f"{len(os.sched_getaffinity(0))} processor(s), {n}x{dim}, {args.queries} queries, k={args.k}, "
          f"{args.rounds} rounds", flush=True)
    with tempfile.TemporaryDirectory() as tmp, Builds(args.modules) as builds:
        source = os.path.join(tmp, "source")
        next(iter(builds.values())).call(build_directory, source, data, 16, 200)
        builds.call(open_copy, source, tmp)
        for ef in (int(t) for t in args.efs.split(",")):
            builds.call(set_ef, ef)
            times = {name: [] for name in builds}
            answers = {name: build.timed(near_pass, text, vectors, digest=slugs)[1]
                       for name, build in builds.items()}
            first = next(iter(answers.values()))
            for name, found in answers.items():
                if found != first:
                    sys.exit(f"ef {ef}: {name}'s answers differ from the first build's")
            for _ in range(args.rounds):
                for name, build in builds.items():
                    times[name].append(build.timed(near_pass, text, vectors, digest=slugs)[0])
            base = min(next(iter(times.values())))
            for name, t in times.items():
                print(f"ef {ef} {name}: best {min(t) / args.queries * 1e6:.2f} µs/query, median "
                      f"{statistics.median(t) / args.queries * 1e6:.2f}, first's best / this best "
                      f"{base / min(t):.3f}", flush=True)
        builds.call(close_db)


if __name__ == "__main__":
    main()
