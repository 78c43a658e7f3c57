"""How the opens of a compacted graph grow with its size, beside sqlite3 on the same data.

For each size N (`--sizes`, 100k, 300k and 1M by default) a directory holds N nodes of one
collection `item` ({"rank": a unique number, "name": ...}, a btree index on rank) and 5N `rel`
edges (put_many + link_many), compacted; sqlite3 a file database with the same nodes (key primary
key, an index on rank, the JSON text) and the edges (an index on the source).

Rows, each open in a fresh process (best of `--rounds`, the modes and sqlite3 taking turns):
  full              DB(path)
  read-only         DB.open_read_only(path)
  paged + query     DB.open_paged(path) and its first indexed query
                    (SELECT _key FROM item WHERE rank = r: one row, or N / RANKS with --ranks)
  sqlite3           connect + the same query on the index of rank
Every open's query (for full and read-only it runs after the timed open) must return what
sqlite3 returns, and every open answers a 2-hop count from one node as sqlite3 does (untimed).

The growth per 10x is that of the time per node (1.0: linear in the data) for the three opens,
and that of the time itself for sqlite3, which reads only what its query needs. The ratio is
sqlite3's time / varnoke's (below 1: sqlite3 faster).

Run: PYTHONPATH=build taskset -c 2,3 python3 bench/open_growth_bench.py [--sizes 100000,300000,1000000]
         [--rounds 5] [--dir PATH] [--keep]
"""

import argparse
import json
import math
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

EDGES = 5
PRIME = 7919  # rank = i * PRIME mod N: a permutation while N is no multiple of PRIME
RANKS = None  # --ranks: rank = i mod RANKS instead (N / RANKS nodes share each rank)

CHILD = r"""
import json, sys, time
mode, path, rank, key = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
out = {}
if mode == "sqlite3":
    import sqlite3
    t0 = time.perf_counter()
    con = sqlite3.connect(path)
    keys = [k for (k,) in con.execute("SELECT key FROM item WHERE rank = ?", (rank,)).fetchall()]
    out["seconds"] = time.perf_counter() - t0
    out["hop2"] = con.execute("SELECT COUNT(*) FROM rel a JOIN rel b ON b.src = a.dst WHERE a.src = ?",
                              (int(key),)).fetchone()[0]
else:
    import varnoke
    t0 = time.perf_counter()
    if mode == "paged":
        db = varnoke.DB.open_paged(path)
        rows = db.query(f"SELECT _key FROM item WHERE rank = {rank}")
    else:
        db = varnoke.DB.open_read_only(path) if mode == "read-only" else varnoke.DB(path)
    out["seconds"] = time.perf_counter() - t0
    if mode != "paged":
        rows = db.query(f"SELECT _key FROM item WHERE rank = {rank}")
    keys = [h.slug.rsplit("/", 1)[1] for h in rows]
    hop = db.query(f"SELECT COUNT(*) AS n FROM MATCH (a:item)-[:rel]->(b)-[:rel]->(c) WHERE a._key = '{key}'")
    out["hop2"] = json.loads(hop[0].payload)["n"]
    db.close()
out["keys"] = keys
print(json.dumps(out))
"""


def rank_of(i, n):
    return i % RANKS if RANKS else i * PRIME % n


def build_varnoke(path, n):
    import varnoke

    with varnoke.DB(path) as db:
        db.execute("CREATE TABLE item (rank INTEGER)")
        db.execute("CREATE INDEX ON item USING btree (rank)")
        chunk = 50_000
        for lo in range(0, n, chunk):
            db.put_many([(f"item/{i}", json.dumps({"_collection": "item", "rank": rank_of(i, n), "name": f"n{i}"}))
                         for i in range(lo, min(n, lo + chunk))])
        for lo in range(0, n, chunk):
            db.link_many([(f"item/{i}", f"item/{(i * 7 + k * 13 + 1) % n}", "rel")
                          for i in range(lo, min(n, lo + chunk)) for k in range(EDGES)])
        db.compact()


def build_sqlite(path, n):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE item (key TEXT PRIMARY KEY, rank INTEGER, payload TEXT)")
    con.execute("CREATE TABLE rel (src INTEGER, dst INTEGER)")
    with con:
        con.executemany("INSERT INTO item VALUES (?, ?, ?)",
                        ((str(i), rank_of(i, n), json.dumps({"rank": rank_of(i, n), "name": f"n{i}"}))
                         for i in range(n)))
        con.executemany("INSERT INTO rel VALUES (?, ?)",
                        ((i, (i * 7 + k * 13 + 1) % n) for i in range(n) for k in range(EDGES)))
    con.execute("CREATE INDEX item_rank ON item (rank)")
    con.execute("CREATE INDEX rel_src ON rel (src)")
    con.commit()
    con.close()


def dir_size(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))


def child(mode, path, rank, key):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, str(rank), key], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout)


MODES = ("full", "read-only", "paged", "sqlite3")


def measure(vpath, spath, n, rounds):
    i = n // 2
    rank = rank_of(i, n)
    expected = [str(k) for k in range(n) if rank_of(k, n) == rank]
    best = {}
    for _ in range(rounds):
        for mode in MODES:
            got = child(mode, spath if mode == "sqlite3" else vpath, rank, str(i))
            if sorted(got["keys"], key=int) != expected:
                raise AssertionError(f"{n} {mode}: the query returned {got['keys']}")
            best.setdefault("hop2", {})[mode] = got["hop2"]
            best[mode] = min(best.get(mode, float("inf")), got["seconds"])
    hops = best.pop("hop2")
    if len(set(hops.values())) != 1:
        raise AssertionError(f"{n}: 2-hop counts differ: {hops}")
    return best


def fmt(seconds):
    return f"{seconds:.2f} s" if seconds >= 0.1 else f"{seconds * 1e3:.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,300000,1000000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where the databases are built")
    parser.add_argument("--ranks", type=int, default=None,
                        help="distinct ranks (rank = i mod RANKS); default: every node its own rank")
    parser.add_argument("--keep", action="store_true",
                        help="keep the databases in --dir and reuse those found there")
    args = parser.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    global RANKS
    RANKS = args.ranks
    print(f"CPUs {sorted(os.sched_getaffinity(0))}, best of {args.rounds}, sqlite3 {sqlite3.sqlite_version}, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    root = args.dir if args.keep and args.dir else tempfile.mkdtemp(prefix="open_growth_", dir=args.dir)
    os.makedirs(root, exist_ok=True)
    results = {}
    try:
        for n in sizes:
            vpath, spath = os.path.join(root, f"v{n}"), os.path.join(root, f"s{n}.db")
            if not (args.keep and os.path.exists(spath)):
                shutil.rmtree(vpath, ignore_errors=True)
                if os.path.exists(spath):
                    os.remove(spath)
                build_varnoke(vpath, n)
                build_sqlite(spath, n)
            results[n] = measure(vpath, spath, n, args.rounds)
            print(f"{n:,} nodes, {EDGES * n:,} edges: {dir_size(vpath) / 1e6:.0f} MB; load average "
                  f"{os.getloadavg()[0]:.1f}", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    head = "".join(f"{f'{n:,}':>11}" for n in sizes)
    print(f"\n{'open':<16}{head}  {'per 10x':>8}  {'sqlite3/varnoke':>16}")
    span = math.log10(sizes[-1] / sizes[0]) if len(sizes) > 1 else None
    for mode in MODES:
        col = [results[n][mode] for n in sizes]
        g = (col[-1] / col[0]) ** (1 / span) if span else None
        if g is not None and mode != "sqlite3":
            g /= 10.0  # per node
        ratio = results[sizes[-1]]["sqlite3"] / col[-1]
        print(f"{mode:<16}" + "".join(f"{fmt(t):>11}" for t in col) + f"  {'-' if g is None else f'{g:.2f}':>8}"
              f"  {ratio:>16.4f}")


if __name__ == "__main__":
    main()
