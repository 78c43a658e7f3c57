"""The parts of the BM25 index build of bench/text_bench.py, timed for two or more builds of the
module side by side in one process (e.g. main's and a branch's), so that a change shows against the
same load: `put_many` alone, CREATE INDEX after it, and `put_many` with the index declared first,
each in a fresh database on the bench's corpus (its JSON texts made once, outside the time). After a
warm call of each, the modules take turns part by part for `--rounds` rounds; best and median of
time.perf_counter per part. Each module's index is checked against the first's (the hits and scores
of a few queries). The process's CPU affinity is left as the caller set it (`taskset -c 4,5`).

Run: python3 bench/text_build_parts.py --rounds 8 main=/path/to/varnoke/__init__.abi3.so change=build/varnoke/__init__.abi3.so
"""

import argparse
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import load_modules  # noqa: E402
from text_bench import make_corpus, varnoke_docs  # noqa: E402

CREATE = "CREATE INDEX ON docs USING bm25 (body)"


def timed(setup, call):
    gc.collect()
    gc.disable()
    try:
        db = setup()
        start = time.perf_counter()
        call(db)
        return time.perf_counter() - start, db
    finally:
        gc.enable()


def parts(module, texts):
    def fresh():
        return module.DB()

    def indexed():
        db = module.DB()
        db.execute(CREATE)
        return db

    def stored():
        db = module.DB()
        db.put_many(texts)
        return db

    return {
        "put_many, no index": lambda: timed(fresh, lambda db: db.put_many(texts)),
        "CREATE INDEX after put_many": lambda: timed(stored, lambda db: db.execute(CREATE)),
        "put_many, index declared first": lambda: timed(indexed, lambda db: db.put_many(texts)),
    }


def answers(db, queries):
    return [db.bm25_search("body", q, 10) for q in queries]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("modules", nargs="+", help="name=path of a build's varnoke/__init__.abi3.so")
    args = parser.parse_args()
    modules = load_modules(args.modules)
    docs, queries, _ = make_corpus(args.docs, 20)
    texts = varnoke_docs(docs)
    runs = {name: parts(module, texts) for name, module in modules.items()}
    times = {(part, name): [] for name in runs for part in runs[name]}
    expected = {}
    for name, by_part in runs.items():  # warm calls, answers compared
        for part, run in by_part.items():
            got = answers(run()[1], queries)
            expected.setdefault(part, got)
            if got != expected[part]:
                raise SystemExit(f"{name}: {part} gives other hits or scores")
    for _ in range(args.rounds):
        for part in next(iter(runs.values())):
            for name, by_part in runs.items():
                times[(part, name)].append(by_part[part]()[0] * 1000)
    print(f"{args.docs:,} documents, CPUs {sorted(os.sched_getaffinity(0))}, {args.rounds} rounds")
    for (part, name), values in times.items():
        print(f"  {part:<32} {name:<8} best {min(values):7.1f} ms  median {statistics.median(values):7.1f} ms")


if __name__ == "__main__":
    main()
