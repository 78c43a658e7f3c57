"""The timing rule the benches share: one warm call per engine, then rounds in which the engines
take turns, each timed on time.perf_counter; the best round counts. As timeit does, the cyclic garbage
collector is off inside each timed call (and run before it), so a collection that the previous engine's
objects set off is not charged to the next one. Builds of the module side by side run each in its own
process (bench/builds.py), where their calls are timed by the same rule."""

import argparse
import gc
import math
import time


def timed_call(fn, repeat=1):
    """(seconds, answer of the last call) of `repeat` calls of fn timed together."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(repeat):
            answer = fn()
        return time.perf_counter() - start, answer
    finally:
        gc.enable()


def best_of(engines, rounds):
    """engines: name -> a callable, timed here, or an engine with a timed() method giving (seconds,
    answer), such as a build's call (bench/builds.py), which is timed in the build's process. Returns
    name -> (best seconds, answer of the last call)."""
    def timed(engine):
        return engine.timed() if hasattr(engine, "timed") else timed_call(engine)

    answers = {name: timed(engine)[1] for name, engine in engines.items()}
    best = {name: float("inf") for name in engines}
    for _ in range(rounds):
        for name, engine in engines.items():
            answers[name] = None
            seconds, answers[name] = timed(engine)
            best[name] = min(best[name], seconds)
    return {name: (best[name], answers[name]) for name in engines}


def growth_arguments(modes, reps):
    """The arguments of a side-by-side growth bench: builds (--module name=path), collection sizes,
    open modes, rounds, calls per round and the folder the databases are built in. Returns (args,
    sizes)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--modes", default=modes)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=reps)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    return args, [int(x) for x in args.sizes.split(",")]


def print_growth(results, sizes, builds, rows, row_width):
    """results: (mode, row, build, size) -> seconds per call; one line per mode, row and build with
    the growth per 10x of the collection from the smallest size to the largest."""
    print(f"{'mode':6s} {'row':{row_width}s} {'build':8s} " + " ".join(f"{n:>12d}" for n in sizes) + "  per 10x")
    for mode, row in rows:
        for name in builds:
            times = [results[(mode, row, name, n)] for n in sizes]
            growth = (times[-1] / times[0]) ** (1 / max(1e-9, math.log10(sizes[-1] / sizes[0])))
            print(f"{mode:6s} {row:{row_width}s} {name:8s} " + " ".join(f"{t * 1e6:10.1f}us" for t in times) +
                  f"  x{growth:.2f}")
