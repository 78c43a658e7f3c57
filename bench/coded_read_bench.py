"""Reads of documents held coded in memory mode: `get`, `SELECT *` and `SELECT geometry` at LIMIT 10000,
over builds of the module side by side, each in its own process (builds.py; the timing rule of
interleaved.py: warm, rounds taken in turn, best round).

The documents are memory_bench.py's (a unique `rank`, a `body` of Zipf words, a GeoJSON point; about
188 bytes of JSON each), loaded by `put_many` in batches of 50,000 into `DB()`.

    PYTHONPATH=build python bench/coded_read_bench.py --module main=<a copy of another build's .so> \\
        --module branch=build/varnoke/__init__.abi3.so [--docs 100000] [--rounds 9]

Reports each operation's best time per build and its ratio to the first build's, after checking that
the builds give the same texts byte for byte (the put times taken out).
"""

import argparse
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from builds import Builds  # noqa: E402
from interleaved import best_of  # noqa: E402
from memory_bench import BATCH, make_texts  # noqa: E402

GETS = 10_000
TIMES = re.compile(r'"_(?:created|updated)_unix":\s*-?\d+')


def operations(db, keys):
    def gets():
        get = db.get
        return [get(k) for k in keys]

    return {
        f"{len(keys):,} get": gets,
        "SELECT * LIMIT 10000": lambda: db.query("SELECT * FROM item LIMIT 10000"),
        "SELECT geometry LIMIT 10000": lambda: db.query("SELECT geometry FROM item LIMIT 10000"),
    }


def texts_of(answer):
    return [TIMES.sub("", a if isinstance(a, str) else a.payload) for a in answer]


def fill(state, texts, keys):
    """The build's database and its operations; returns their names."""
    state.db = state.varnoke.DB()
    for lo in range(0, len(texts), BATCH):
        state.db.put_many(texts[lo:lo + BATCH])
    state.operations = operations(state.db, keys)
    return list(state.operations)


def run(state, op):
    return state.operations[op]()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    texts = make_texts(args.docs)
    step = max(1, args.docs // GETS)
    keys = [texts[i][0] for i in range(0, args.docs, step)][:GETS]
    with Builds(args.module) as builds:
        ops = next(iter(builds.call(fill, texts, keys).values()))
        names = list(builds)
        print(f"{args.docs:,} documents, best of {args.rounds}, processes {[b.process.pid for b in builds.values()]}")
        print(f"{'operation':30}" + "".join(f"{n:>12}" for n in names) +
              "".join(f"{n + '/' + names[0]:>16}" for n in names[1:]))
        for op in ops:
            results = best_of(builds.calls(run, op, digest=texts_of), args.rounds)
            answers = {n: a for n, (_, a) in results.items()}
            assert all(a == answers[names[0]] for a in answers.values()), f"builds disagree on {op}"
            times = {n: t for n, (t, _) in results.items()}
            line = f"{op:30}" + "".join(f"{times[n] * 1000:10.2f}ms" for n in names)
            line += "".join(f"{times[n] / times[names[0]]:16.3f}" for n in names[1:])
            print(line, flush=True)


if __name__ == "__main__":
    main()
