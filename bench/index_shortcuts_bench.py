"""Growth of queries whose answer is a few rows, by collection size, in each open mode: MIN and MAX
of an indexed field, ORDER BY with LIMIT and OFFSET, and IN / OR of equalities on an indexed field.
Each query's answer is asserted against the same query written so that no index shortcut takes it.

  PYTHONPATH=build taskset -c 4,5 python bench/index_shortcuts_bench.py [sizes] [modes]

sizes: comma-separated (default 20000,200000); modes: memory,writable,read-only,paged (default all).
Prints, per mode and query, the best time per query at each size and the ratio per 10x of size.
"""

import json
import math
import os
import random
import shutil
import sys
import tempfile
import time

from varnoke import DB

# (query, the same query in a form no shortcut takes)
QUERIES = [
    ("SELECT MAX(v) FROM c", "SELECT MAX(v) FROM c WHERE i >= 0"),
    ("SELECT MIN(rank) FROM c", "SELECT MIN(rank) FROM c WHERE i >= 0"),
    ("SELECT _key, v FROM c ORDER BY v DESC LIMIT 1 OFFSET 5",
     "SELECT _key, v FROM c WHERE i >= 0 ORDER BY v DESC LIMIT 1 OFFSET 5"),
    ("SELECT _key FROM c WHERE rank IN (1, 2) LIMIT 10", "SELECT _key FROM c WHERE (rank IN (1, 2) OR i < 0) LIMIT 10"),
    ("SELECT _key FROM c WHERE rank = 5 OR rank = 6 LIMIT 10",
     "SELECT _key FROM c WHERE rank = 5 OR rank = 6 OR i < 0 LIMIT 10"),
]


def documents(n, start=0):
    rng = random.Random(start)
    return [(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "i": i, "rank": i % 1000, "name": f"n{i}",
                                   "v": rng.random()})) for i in range(start, start + n)]


def later_writes(db, n):
    """Writes after the compaction: overwrites and new members."""
    db.put_many(documents(max(1, n // 100), start=n))
    db.put_many(documents(max(1, n // 100), start=0))


def opened(mode, n, root):
    if mode == "memory":
        db = DB()
        db.put_many(documents(n))
        db.execute("CREATE INDEX ON c USING btree (rank)")
        db.execute("CREATE INDEX ON c USING btree (v)")
        later_writes(db, n)
        return db
    path = os.path.join(root, f"db-{n}")
    if not os.path.exists(path):
        with DB(path) as db:
            db.put_many(documents(n))
            db.execute("CREATE INDEX ON c USING btree (rank)")
            db.execute("CREATE INDEX ON c USING btree (v)")
            db.compact()
    copy = os.path.join(root, f"{mode}-{n}")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    if mode == "paged":
        db = DB.open_paged(copy)
        later_writes(db, n)
        return db
    db = DB(copy)
    later_writes(db, n)
    if mode == "writable":
        return db
    db.close()
    return DB.open_read_only(copy)


def best(db, sql, reps=int(os.environ.get("REPS", "5"))):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(reps):
            db.query(sql)
        times.append((time.perf_counter() - start) / reps)
    return min(times)


def main():
    sizes = [int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "20000,200000").split(",")]
    modes = (sys.argv[2] if len(sys.argv) > 2 else "memory,writable,read-only,paged").split(",")
    root = tempfile.mkdtemp()
    try:
        for mode in modes:
            results = {}
            for n in sizes:
                with opened(mode, n, root) as db:
                    for sql, reference in QUERIES:
                        got = [(h.slug, h.payload) for h in db.query(sql)]
                        assert got == [(h.slug, h.payload) for h in db.query(reference)], (mode, n, sql)
                        results.setdefault(sql, []).append(best(db, sql))
            for sql, times in results.items():
                per_10x = (times[-1] / times[0]) ** (1 / math.log10(sizes[-1] / sizes[0])) if len(times) > 1 else 1
                cells = " ".join(f"{t * 1e6:10.1f} us" for t in times)
                print(f"{mode:10s} {sql[:58]:58s} {cells}  x{per_10x:.2f} per 10x", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
