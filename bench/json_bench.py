"""Compares the engine's JSON reader and writer with orjson on the same documents.

Usage: python3 bench/json_bench.py [path/to/json_bench]
The C++ program is built with -DVARNOKE_BUILD_BENCH=ON (target json_bench); by default it is looked
for in the build directories under the project root.
"""
import glob
import os
import random
import subprocess
import sys
import tempfile
import time

import orjson

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def record(rng, i):
    return {
        "_id": f"users/{i:08d}",
        "name": rng.choice(["Ada Lovelace", "Grace Hopper", "Edsger Dijkstra", "Zoë Ørsted"]),
        "email": f"user{i}@example.com",
        "age": rng.randint(18, 90),
        "score": round(rng.uniform(0, 100), 3),
        "ratio": rng.random(),
        "active": rng.random() < 0.5,
        "manager": None,
        "tags": [rng.choice(["admin", "staff", "guest", "ops", "dev"]) for _ in range(4)],
        "address": {
            "street": f"{rng.randint(1, 999)} Main Street",
            "city": rng.choice(["Berlin", "Paris", "Kyoto", "Lagos"]),
            "zip": f"{rng.randint(10000, 99999)}",
            "geo": {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)},
        },
        "bio": "Line one\nLine \"two\" with a tab\tand some text to make the record longer. " * 2,
        "history": [{"ts": 1700000000000 + k * 1000, "delta": rng.randint(-500, 500)} for k in range(5)],
        "embedding": [round(rng.uniform(-1, 1), 6) for _ in range(12)],
        "limits": {"daily": 2.5e-7 * rng.randint(1, 9), "monthly": 1e16 * rng.random(), "burst": 1.0},
        "note": "ünïcödé text, emoji \U0001F600, and a control \x01 byte",
    }


def documents():
    rng = random.Random(7)
    small = record(rng, 0)
    large = {"rows": [record(rng, i) for i in range(1, 111)], "count": 110}
    return [("small", small), ("large", large)]


def mb_per_s(fn, nbytes, budget=1.0):
    runs, start = 0, time.perf_counter()
    while True:
        for _ in range(16):
            fn()
        runs += 16
        elapsed = time.perf_counter() - start
        if elapsed >= budget:
            return nbytes * runs / elapsed / 1e6


def find_binary():
    if len(sys.argv) > 1:
        return sys.argv[1]
    found = sorted(glob.glob(os.path.join(ROOT, "build*", "json_bench")), key=os.path.getmtime)
    if not found:
        sys.exit("json_bench not found: configure with -DVARNOKE_BUILD_BENCH=ON and build target json_bench")
    return found[-1]


def main():
    binary = find_binary()
    with tempfile.TemporaryDirectory() as tmp:
        paths, ours = [], {}
        theirs = {}
        for name, doc in documents():
            data = orjson.dumps(doc)
            path = os.path.join(tmp, f"{name}.json")
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
            obj = orjson.loads(data)
            theirs[name] = (mb_per_s(lambda: orjson.loads(data), len(data)),
                            mb_per_s(lambda: orjson.dumps(obj), len(data)), len(data))
        out = subprocess.run([binary, *paths], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            fields = line.split()
            name = os.path.splitext(os.path.basename(fields[0]))[0]
            values = dict(f.split("=") for f in fields[1:])
            ours[name] = (float(values["parse_mb_s"]), float(values["write_mb_s"]))
    print(f"{'doc':<6} {'bytes':>8} {'parse MB/s':>11} {'orjson':>8} {'ratio':>6} "
          f"{'write MB/s':>11} {'orjson':>8} {'ratio':>6}")
    for name, (their_parse, their_write, size) in theirs.items():
        our_parse, our_write = ours[name]
        print(f"{name:<6} {size:>8} {our_parse:>11.1f} {their_parse:>8.1f} {our_parse / their_parse:>6.2f} "
              f"{our_write:>11.1f} {their_write:>8.1f} {our_write / their_write:>6.2f}")
    print("ratio = ours / orjson (above 1 means faster than orjson)")


if __name__ == "__main__":
    main()
