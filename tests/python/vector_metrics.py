"""The four vector distances in plain Python, as the tests' reference for nearest-neighbour answers."""

import math


def distance(metric, a, b):
    if metric == "l2":
        return sum((x - y) ** 2 for x, y in zip(a, b))
    if metric == "l1":
        return sum(abs(x - y) for x, y in zip(a, b))
    dot = sum(x * y for x, y in zip(a, b))
    if metric == "dot":
        return -dot
    norms = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return 1 - max(-1.0, min(1.0, dot / norms)) if norms else 1.0
