"""Opening a compacted directory whose only index is an HNSW graph: the graph is read from the
snapshot at every open, in every open mode.

  build   N nodes with one vector each (dim 16, seeded), an HNSW index (l2, m 16), compacted; built
          once with the first module and reused while the directory exists
  open    DB(path), DB.open_read_only(path) or DB.open_paged(path), then one VECTOR_NEAR query whose
          answer every build must give alike; each open runs in a fresh process, the builds taking
          turns; best and mean of the rounds

Run: python3 bench/hnsw_open_bench.py --module main=PATH --module new=PATH [--sizes 100000]
     [--modes paged,full,read-only] [--rounds 5] --dir PATH
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys

DIM = 16
M = 16

CHILD = r"""
import importlib.util, json, sys, time
so, mode, path, query = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
spec = importlib.util.spec_from_file_location("varnoke", so)
varnoke = importlib.util.module_from_spec(spec)
spec.loader.exec_module(varnoke)
DB = varnoke.DB
t0 = time.perf_counter()
db = {"full": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
seconds = time.perf_counter() - t0
keys = [h.slug for h in db.query(f"SELECT * FROM item WHERE VECTOR_NEAR(emb, {query}, 10)")]
db.close()
print(json.dumps({"seconds": seconds, "keys": keys}))
"""


def vector(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def build(so, path, n):
    """The directory, built with the module at `so`."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("varnoke", so)
    varnoke = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(varnoke)
    rng = random.Random(n)
    with varnoke.DB(path) as db:
        db.execute("CREATE TABLE item (rank INTEGER)")
        chunk = 50_000
        for lo in range(0, n, chunk):
            db.put_many([(f"item/{i}", json.dumps({"_collection": "item", "rank": i}))
                         for i in range(lo, min(n, lo + chunk))])
        db.begin_bulk()
        for i in range(n):
            db.put_vector(f"item/{i}", "emb", vector(rng))
        db.end_bulk()
        db.execute(f"CREATE INDEX ON item USING hnsw (emb) WITH (metric = 'l2', m = {M})")
        db.compact()


def open_once(so, mode, path, query):
    out = subprocess.run([sys.executable, "-c", CHILD, so, mode, path, query], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="100000")
    parser.add_argument("--modes", default="paged,full,read-only")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    builds = dict(spec.split("=", 1) for spec in args.module)
    query = json.dumps(vector(random.Random(7)))
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for n in (int(x) for x in args.sizes.split(",")):
        path = os.path.join(args.dir, f"hnsw{n}")
        if not os.path.exists(path):
            build(next(iter(builds.values())), path, n)
        graph_bytes = os.path.getsize(os.path.join(path, "snapshot.json"))
        print(f"{n:,} vectors, snapshot.json {graph_bytes / 1e6:.0f} MB", flush=True)
        for mode in args.modes.split(","):
            times = {name: [] for name in builds}
            answer = None
            for _ in range(args.rounds):
                for name, so in builds.items():
                    got = open_once(so, mode, path, query)
                    if answer is None:
                        answer = got["keys"]
                    if got["keys"] != answer or len(answer) != 10:
                        raise AssertionError(f"{name} {mode}: {got['keys']} != {answer}")
                    times[name].append(got["seconds"])
            for name, ts in times.items():
                print(f"  {mode:9s} {name:6s} best {min(ts):7.3f} s  mean {statistics.mean(ts):7.3f} s  "
                      f"({len(ts)} opens)", flush=True)
        print(f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
