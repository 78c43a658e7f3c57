"""Opening a large compacted directory: the full open against open_read_only and open_paged, and
each against sqlite3.

  build            put_many + link_many of N nodes and 5N edges, then compact (compaction time)
  open             DB(path), DB.open_read_only(path) and DB.open_paged(path): open time and resident
                   memory after the open
  first query      an indexed WHERE and a get right after the open
  sqlite3          the same nodes in a table with an index on the same field: open + first query

Every open runs in a fresh process, so resident memory is that process's own (VmRSS after the
open minus VmRSS before it) and no page cache of an earlier open is shared through the heap.

Run: PYTHONPATH=build python3 bench/open_bench.py [--nodes N] [--dir PATH]
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, sys, time
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
mode, path, key = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "sqlite":
    import sqlite3
    base = rss()
    t0 = time.perf_counter()
    con = sqlite3.connect(path)
    rows = con.execute("SELECT slug, payload FROM item WHERE rank = 7 LIMIT 20").fetchall()
    t1 = time.perf_counter()
    got = con.execute("SELECT payload FROM item WHERE slug = ?", (key,)).fetchone()
    t2 = time.perf_counter()
    print(json.dumps({"open": 0.0, "where": t1 - t0, "get": t2 - t1, "rss": rss() - base, "rows": len(rows)}))
else:
    from varnoke import DB
    base = rss()
    t0 = time.perf_counter()
    db = {"paged": DB.open_paged, "read-only": DB.open_read_only}.get(mode, DB)(path)
    t1 = time.perf_counter()
    open_rss = rss() - base
    hits = db.query("SELECT * FROM item WHERE rank = 7 LIMIT 20")
    t2 = time.perf_counter()
    got = db.get(key)
    t3 = time.perf_counter()
    assert got is not None
    print(json.dumps({"open": t1 - t0, "where": t2 - t1, "get": t3 - t2, "rss": open_rss,
                      "rss_after": rss() - base, "rows": len(hits)}))
"""


def build(path, n, edges_per_node):
    from varnoke import DB

    start = time.perf_counter()
    with DB(path) as db:
        db.execute("CREATE TABLE item (rank INTEGER)")
        db.execute("CREATE INDEX ON item USING btree (rank)")
        chunk = 50000
        for lo in range(0, n, chunk):
            db.put_many([(f"item/{i}", json.dumps({"_collection": "item", "rank": i % 1000, "name": f"n{i}"}))
                         for i in range(lo, min(n, lo + chunk))])
        for lo in range(0, n, chunk):
            db.link_many([(f"item/{i}", f"item/{(i * 7 + k * 13 + 1) % n}", "rel")
                          for i in range(lo, min(n, lo + chunk)) for k in range(edges_per_node)])
        loaded = time.perf_counter() - start
        start = time.perf_counter()
        db.compact()
        compacted = time.perf_counter() - start
    return loaded, compacted


def build_sqlite(path, n):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE item (slug TEXT PRIMARY KEY, rank INTEGER, payload TEXT)")
    con.executemany("INSERT INTO item VALUES (?, ?, ?)",
                    ((f"item/{i}", i % 1000, json.dumps({"rank": i % 1000, "name": f"n{i}"})) for i in range(n)))
    con.execute("CREATE INDEX item_rank ON item (rank)")
    con.commit()
    con.close()


def drop_caches_hint():
    # Page cache stays warm between runs; every contender gets the same warm files.
    pass


def child(mode, path, key):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, key], check=True, capture_output=True, text=True,
                         env=os.environ)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges-per-node", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="open_bench_", dir=args.dir)
    try:
        path = os.path.join(root, "db")
        loaded, compacted = build(path, args.nodes, args.edges_per_node)
        lite = os.path.join(root, "lite.db")
        build_sqlite(lite, args.nodes)
        key = f"item/{args.nodes // 2}"
        print(f"{args.nodes} nodes, {args.nodes * args.edges_per_node} edges: load {loaded:.2f}s, compact {compacted:.2f}s")
        results = {}
        for mode, target in (("full", path), ("read-only", path), ("paged", path), ("sqlite", lite)):
            runs = [child(mode, target, key) for _ in range(args.repeat)]
            best = {k: min(r[k] for r in runs) for k in runs[0]}
            results[mode] = best
        print(f"{'':10}{'open s':>10}{'WHERE ms':>10}{'get ms':>10}{'open+WHERE ms':>15}{'RSS MiB':>10}")
        for mode, r in results.items():
            print(f"{mode:10}{r['open']:>10.3f}{r['where'] * 1e3:>10.2f}{r['get'] * 1e3:>10.3f}"
                  f"{(r['open'] + r['where']) * 1e3:>15.1f}{r['rss'] / 2**20:>10.1f}")
        full, paged = results["full"], results["paged"]
        print(f"paged RSS / full RSS: {paged['rss'] / max(full['rss'], 1):.1%}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
