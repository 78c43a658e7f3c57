"""The general sort (no index on the sort field) of a collection: ORDER BY one numeric key and one text
key, ascending and descending, whole and with LIMIT 10, over two builds of the module side by side, each
in its own process (builds.py; the timing rule of interleaved.py: warm, rounds taken in turn, best
round).

    PYTHONPATH=build python bench/sort_bench.py --module main=<a copy of main's varnoke/__init__.abi3.so> \\
        --module branch=build/varnoke/__init__.abi3.so [--rows 100000] [--rounds 3]

Reports each query's best time per build and the ratio of each build to the first one, after
checking that the builds give the same rows.
"""

import argparse
import json
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from builds import Builds  # noqa: E402
from interleaved import best_of  # noqa: E402

QUERIES = [
    "SELECT _key FROM s ORDER BY x",
    "SELECT _key FROM s ORDER BY x DESC",
    "SELECT _key FROM s ORDER BY t",
    "SELECT _key FROM s ORDER BY t DESC",
    "SELECT _key FROM s ORDER BY x LIMIT 10",
    "SELECT _key FROM s ORDER BY t DESC LIMIT 10",
]


def documents(rows, seed=7):
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(3, 12))) for _ in range(5000)]
    return [(f"s/{i}", json.dumps({"_collection": "s", "x": rng.uniform(-1e6, 1e6), "t": rng.choice(words) + str(i),
                                   "n": i})) for i in range(rows)]


def fill(state, docs):
    state.db = state.varnoke.DB()
    state.db.put_many(docs)


def slugs(state, sql):
    return [h.slug for h in state.db.query(sql)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    docs = documents(args.rows)
    with Builds(args.module) as builds:
        builds.call(fill, docs)
        names = list(builds)
        print(f"{args.rows} rows, best of {args.rounds}")
        print(f"{'query':48}" + "".join(f"{n:>12}" for n in names) +
              "".join(f"{n + '/' + names[0]:>16}" for n in names[1:]))
        for sql in QUERIES:
            results = best_of(builds.calls(slugs, sql), args.rounds)
            answers = {n: a for n, (_, a) in results.items()}
            assert all(a == answers[names[0]] for a in answers.values()), f"builds disagree on {sql}"
            times = {n: t for n, (t, _) in results.items()}
            line = f"{sql:48}" + "".join(f"{times[n] * 1000:10.1f}ms" for n in names)
            line += "".join(f"{times[n] / times[names[0]]:16.3f}" for n in names[1:])
            print(line)


if __name__ == "__main__":
    main()
