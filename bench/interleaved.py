"""The timing rule the benches share: one warm call per engine, then rounds in which the engines
take turns, each timed on time.perf_counter; the best round counts. As timeit does, the cyclic garbage
collector is off inside each timed call (and run before it), so a collection that the previous engine's
objects set off is not charged to the next one."""

import gc
import importlib.util
import time


def best_of(engines, rounds):
    """engines: name -> callable. Returns name -> (best seconds, answer of the last call)."""
    answers = {name: fn() for name, fn in engines.items()}
    best = {name: float("inf") for name in engines}
    for _ in range(rounds):
        for name, fn in engines.items():
            answers[name] = None
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                answer = fn()
                best[name] = min(best[name], time.perf_counter() - start)
            finally:
                gc.enable()
            answers[name] = answer
    return {name: (best[name], answers[name]) for name in engines}


def load_modules(specs):
    """specs: "name=path" of builds of the extension module (e.g. main's and a branch's). Returns
    name -> module, each loaded under the name varnoke beside the others, for side-by-side runs."""
    modules = {}
    for name, path in (spec.split("=", 1) for spec in specs):
        spec = importlib.util.spec_from_file_location("varnoke", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules[name] = module
    return modules
