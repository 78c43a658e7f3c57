"""The timing rule the benches share: one warm call per engine, then rounds in which the engines
take turns, each timed on time.perf_counter; the best round counts."""

import time


def best_of(engines, rounds):
    """engines: name -> callable. Returns name -> (best seconds, answer of the last call)."""
    answers = {name: fn() for name, fn in engines.items()}
    best = {name: float("inf") for name in engines}
    for _ in range(rounds):
        for name, fn in engines.items():
            start = time.perf_counter()
            answers[name] = fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return {name: (best[name], answers[name]) for name in engines}
