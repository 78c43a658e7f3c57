"""The parts of the BM25 index build of bench/text_bench.py, timed for two or more builds of the
module side by side, each in its own process (builds.py), so that a change shows against the same
load: `put_many` alone, CREATE INDEX after it, and `put_many` with the index declared first, each in
a fresh database on the bench's corpus (its JSON texts made once, outside the time). After a warm
call of each, the builds take turns part by part for `--rounds` rounds; best and median of
time.perf_counter per part, taken in the build's process around the timed step alone. Each build's
index is checked against the first's (the hits and scores of a few queries). The processes' CPU
affinity is left as the caller set it (`taskset -c 4,5`).

Run: python3 bench/text_build_parts.py --rounds 8 main=/path/to/varnoke/__init__.abi3.so change=build/varnoke/__init__.abi3.so
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from builds import Builds  # noqa: E402
from text_bench import make_corpus, varnoke_docs  # noqa: E402

CREATE = "CREATE INDEX ON docs USING bm25 (body)"
# part -> (what its fresh database holds before the clock starts, the timed step)
PARTS = {
    "put_many, no index": (None, "put"),
    "CREATE INDEX after put_many": ("put", "index"),
    "put_many, index declared first": ("index", "put"),
}


def keep_texts(state, texts):
    state.texts = texts


def step(state, what):
    if what == "put":
        state.db.put_many(state.texts)
    else:
        state.db.execute(CREATE)


def fresh(state, part):
    """The part's fresh database (state.db), the previous one dropped first."""
    state.db = None
    state.db = state.varnoke.DB()
    before = PARTS[part][0]
    if before:
        step(state, before)


def timed_step(state, part):
    step(state, PARTS[part][1])


def answers(state, queries):
    return [state.db.bm25_search("body", q, 10) for q in queries]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("modules", nargs="+", help="name=path of a build's varnoke/__init__.abi3.so")
    args = parser.parse_args()
    docs, queries, _ = make_corpus(args.docs, 20)
    texts = varnoke_docs(docs)
    with Builds(args.modules) as builds:
        builds.call(keep_texts, texts)
        times = {(part, name): [] for name in builds for part in PARTS}
        expected = {}
        for name, build in builds.items():  # warm calls, answers compared
            for part in PARTS:
                build.call(fresh, part)
                build.timed(timed_step, part)
                got = build.call(answers, queries)
                expected.setdefault(part, got)
                if got != expected[part]:
                    raise SystemExit(f"{name}: {part} gives other hits or scores")
        for _ in range(args.rounds):
            for part in PARTS:
                for name, build in builds.items():
                    build.call(fresh, part)
                    times[(part, name)].append(build.timed(timed_step, part)[0] * 1000)
    print(f"{args.docs:,} documents, CPUs {sorted(os.sched_getaffinity(0))}, {args.rounds} rounds")
    for (part, name), values in times.items():
        print(f"  {part:<32} {name:<8} best {min(values):7.1f} ms  median {statistics.median(values):7.1f} ms")


if __name__ == "__main__":
    main()
