"""How MATCH queries with conditions on pattern variables grow with the collection, in each open mode.

One collection `c` of N documents (`rank` = i % 1000 with a btree index, a name, a random `v` with a
btree index, a tag) and one `k` edge from each node i to node (7i + 1) % N; in the directory modes
compacted, reopened, and (writable and paged) given one more document after the reopen. Rows:

  key + range   SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE a._key = '5' AND b.rank > 3
                one start, one edge, one row; the index's range holds most of the collection
  eq + limit    SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE b.rank = 5 LIMIT 5
                every node a start; the rows pass one in a thousand

Timing: warm, then the best of `--rounds` rounds of `--reps` calls (time.perf_counter), one process
per mode. Pin it with taskset. Answers are asserted: the key + range row is ['36'], and the eq + limit
rows are the leading five rows of the same query without LIMIT, each a node of rank 5.
Run with PYTHONPATH naming the module to measure; `--json` writes the times for a later comparison.
"""

import argparse
import json
import math
import random
import shutil
import sys
import tempfile
import time

from varnoke import DB

QUERIES = {
    "key + range": "SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE a._key = '5' AND b.rank > 3",
    "eq + limit": "SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE b.rank = 5 LIMIT 5",
}
MODES = ["memory", "writable", "read-only", "paged"]


def build(db, n):
    rng = random.Random(0)
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}",
                                        "v": rng.random(), "tag": "abc"[i % 3]})) for i in range(n)])
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.execute("CREATE INDEX ON c USING btree (v)")
    db.link_many([(f"c/{i}", f"c/{(i * 7 + 1) % n}", "k") for i in range(n)])


def open_db(mode, n, root):
    if mode == "memory":
        db = DB()
        build(db, n)
        return db
    path = tempfile.mkdtemp(dir=root)
    with DB(path) as db:
        build(db, n)
        db.compact()
    db = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
    if mode != "read-only":
        db.put("c/zz", json.dumps({"_collection": "c", "rank": 7, "v": 0.5}))
    return db


def keys(db, text):
    return [json.loads(h.payload)["b._key"] for h in db.query(text)]


def check(db):
    assert keys(db, QUERIES["key + range"]) == ["36"]
    got = keys(db, QUERIES["eq + limit"])
    every = keys(db, QUERIES["eq + limit"].replace(" LIMIT 5", ""))
    assert got == every[:5] and len(got) == 5 and all(int(k) % 1000 == 5 for k in got), got


def best(call, reps, rounds):
    call()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(reps):
            call()
        times.append((time.perf_counter() - start) / reps)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--root", default=None, help="where the directories are made (a temporary one by default)")
    parser.add_argument("--json", default=None, help="writes {mode: {row: [seconds per size]}} here")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    root = args.root or tempfile.mkdtemp()
    results = {}
    try:
        for mode in args.modes.split(","):
            for n in sizes:
                db = open_db(mode, n, root)
                check(db)
                for row, text in QUERIES.items():
                    seconds = best(lambda text=text: db.query(text), args.reps, args.rounds)
                    results.setdefault(mode, {}).setdefault(row, []).append(seconds)
                db.close()
    finally:
        if args.root is None:
            shutil.rmtree(root, ignore_errors=True)
    print(f"{'mode':10s} {'row':12s} " + " ".join(f"{n:>12d}" for n in sizes) + "  per 10x")
    for mode, rows in results.items():
        for row, times in rows.items():
            per10 = (times[-1] / times[0]) ** (1 / math.log10(sizes[-1] / sizes[0]))
            print(f"{mode:10s} {row:12s} " + " ".join(f"{t * 1e6:10.1f}us" for t in times) + f"  x{per10:.2f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"sizes": sizes, "results": results}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
