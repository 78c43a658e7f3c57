"""Opening a compacted directory whose only index is an HNSW graph: the graph is read from the
snapshot at every open, in every open mode; with writes in the log after the compaction, the open
replays them into that graph.

  build   N nodes with one vector each (dim 16, seeded), an HNSW index (l2, m 16), compacted; built
          once with the first module and reused while the directory exists
  log     (--logs) a copy of the compacted directory with writes in its log, made once by a live
          handle of the first module: "put" one node put without a vector (every replayed write
          marks the open's state changed alike), "K" or "P%" that many new nodes put with their
          vectors; the live handle's writes are timed (the live inserts: the node puts and
          put_vector calls, inside one begin_bulk / end_bulk so that one sync is counted) and its
          answers kept; the live inserts are timed again with every build, the builds taking turns
  open    DB(path), DB.open_read_only(path) or DB.open_paged(path), then VECTOR_NEAR (k 10) for
          --queries seeded queries; each open runs in a fresh process (the writable opens on a
          fresh copy of the directory, which the open may write), the builds taking turns; best
          and mean of the rounds. Answers: of a compacted directory, equal for every build and
          open; with a log, the recall against the exact answers (numpy) of every open next to
          the live handle's, and how many answers equal the live handle's

Run: python3 bench/hnsw_open_bench.py --module main=PATH --module new=PATH [--sizes 100000]
     [--logs none,put,1%] [--modes paged,full,read-only] [--rounds 5] [--queries 20] --dir PATH
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

import numpy

DIM = 16
M = 16
K = 10

LOAD = r"""
import importlib.util, json, sys, time
def load(so):
    spec = importlib.util.spec_from_file_location("varnoke", so)
    varnoke = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(varnoke)
    return varnoke
def near(db, queries):
    return [[h.slug for h in db.query(f"SELECT * FROM item WHERE VECTOR_NEAR(emb, $1, {K})", [q])]
            for q in queries]
""".replace("{K}", str(K))

CHILD = LOAD + r"""
so, mode, path, queries = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
DB = load(so).DB
t0 = time.perf_counter()
db = {"full": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
seconds = time.perf_counter() - t0
keys = near(db, queries)
db.close()
print(json.dumps({"seconds": seconds, "keys": keys}))
"""

# Writes the log of a copy of the compacted directory: nodes put, then their vectors, timed in one
# bulk load (one sync, as the replay makes none: what is left is the work the replay repeats).
WRITER = LOAD + r"""
so, path, first, vectors, queries = (sys.argv[1], sys.argv[2], int(sys.argv[3]), json.load(open(sys.argv[4])),
                                     json.loads(sys.argv[5]))
db = load(so).DB(path)
slugs = [f"item/{first + i}" for i in range(max(len(vectors), 1))]
t0 = time.perf_counter()
db.begin_bulk()
db.put_many([(s, json.dumps({"_collection": "item", "rank": first + i})) for i, s in enumerate(slugs)])
for slug, v in zip(slugs, vectors):
    db.put_vector(slug, "emb", v)
db.end_bulk()
seconds = time.perf_counter() - t0
keys = near(db, queries)
db.close()
print(json.dumps({"seconds": seconds, "keys": keys}))
"""


def vectors_of(seed, count):
    rng = random.Random(seed)
    return [[rng.uniform(-1.0, 1.0) for _ in range(DIM)] for _ in range(count)]


def load_module(so):
    import importlib.util
    spec = importlib.util.spec_from_file_location("varnoke", so)
    varnoke = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(varnoke)
    return varnoke


def build(so, path, n):
    """The directory, built with the module at `so`."""
    varnoke = load_module(so)
    vectors = vectors_of(n, n)
    with varnoke.DB(path) as db:
        db.execute("CREATE TABLE item (rank INTEGER)")
        chunk = 50_000
        for lo in range(0, n, chunk):
            db.put_many([(f"item/{i}", json.dumps({"_collection": "item", "rank": i}))
                         for i in range(lo, min(n, lo + chunk))])
        db.begin_bulk()
        for i, v in enumerate(vectors):
            db.put_vector(f"item/{i}", "emb", v)
        db.end_bulk()
        db.execute(f"CREATE INDEX ON item USING hnsw (emb) WITH (metric = 'l2', m = {M})")
        db.compact()


def log_count(spec, n):
    """Nodes with vectors the log spec puts; None for a single put without a vector."""
    if spec == "put":
        return None
    return max(1, round(n * float(spec[:-1]) / 100)) if spec.endswith("%") else int(spec)


def run_writer(so, base, path, n, vectors, queries):
    """Writes the log of `vectors` into a copy of `base` at `path`: the live handle's timing and answers."""
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(base, path)
    listing = path + ".vectors.json"
    with open(listing, "w") as f:
        json.dump(vectors, f)
    out = subprocess.run([sys.executable, "-c", WRITER, so, path, str(n), listing, json.dumps(queries)], check=True,
                         capture_output=True, text=True)
    os.remove(listing)
    assert os.path.getsize(os.path.join(path, "wal.log")) > 0, "the writer compacted its log away"
    return json.loads(out.stdout)


def write_log(so, base, path, n, spec, queries):
    """A copy of `base` with the log of `spec`; the live handle's timing and answers."""
    vectors = vectors_of(n + 1, log_count(spec, n) or 0)
    live = run_writer(so, base, path, n, vectors, queries)
    live["vectors"] = vectors
    with open(path + ".live.json", "w") as f:
        json.dump(live, f)
    return live


def exact_answers(base_vectors, log_vectors, n, queries):
    data = numpy.asarray(base_vectors + log_vectors, dtype=numpy.float32)
    slugs = [f"item/{i}" for i in range(len(data))]
    answers = []
    for q in numpy.asarray(queries, dtype=numpy.float32):
        d = ((data - q) ** 2).sum(axis=1)
        answers.append([slugs[i] for i in numpy.argsort(d, kind="stable")[:K]])
    return answers


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / sum(len(t) for t in truth)


def open_once(so, mode, path, queries, scratch):
    """One open in a fresh process; a writable one on a fresh copy of the directory."""
    where = path
    if mode != "read-only":
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(path, scratch)
        where = scratch
    out = subprocess.run([sys.executable, "-c", CHILD, so, mode, where, json.dumps(queries)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="100000")
    parser.add_argument("--logs", default="none", help="none, put, K or P%%, comma-separated")
    parser.add_argument("--modes", default="paged,full,read-only")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    builds = dict(spec.split("=", 1) for spec in args.module)
    writer = next(iter(builds.values()))
    queries = vectors_of(7, args.queries)
    scratch = os.path.join(args.dir, f"scratch-{os.getpid()}")
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for n in (int(x) for x in args.sizes.split(",")):
        base = os.path.join(args.dir, f"hnsw{n}")
        if not os.path.exists(base):
            build(writer, base, n)
        graph_bytes = os.path.getsize(os.path.join(base, "snapshot.json"))
        print(f"{n:,} vectors, snapshot.json {graph_bytes / 1e6:.0f} MB", flush=True)
        base_vectors = None
        for spec in args.logs.split(","):
            path, live = base, None
            if spec != "none":
                path = os.path.join(args.dir, f"hnsw{n}-log{spec.replace('%', 'pc')}")
                if os.path.exists(path):
                    with open(path + ".live.json") as f:
                        live = json.load(f)
                else:
                    live = write_log(writer, base, path, n, spec, queries)
                if base_vectors is None:
                    base_vectors = vectors_of(n, n)
                truth = exact_answers(base_vectors, live["vectors"], n, queries)
                print(f" log {spec}: {os.path.getsize(os.path.join(path, 'wal.log')):,} bytes; live writes in bulk "
                      f"{live['seconds']:.3f} s, live recall {recall(live['keys'], truth):.3f}", flush=True)
            else:
                print(" compacted, no log", flush=True)
            if live is not None and live["vectors"]:
                # The live inserts again on every build, taking turns as the opens do.
                inserts = {name: [] for name in builds}
                for _ in range(args.rounds):
                    for name, so in builds.items():
                        inserts[name].append(run_writer(so, base, scratch, n, live["vectors"], queries)["seconds"])
                for name, ts in inserts.items():
                    print(f"  live inserts {name:6s} best {min(ts):7.3f} s  mean {statistics.mean(ts):7.3f} s",
                          flush=True)
            for mode in args.modes.split(","):
                times = {name: [] for name in builds}
                recalls = {name: [] for name in builds}
                as_live = {name: [] for name in builds}
                answer = None
                for _ in range(args.rounds):
                    for name, so in builds.items():
                        got = open_once(so, mode, path, queries, scratch)
                        times[name].append(got["seconds"])
                        if live is None:
                            answer = answer or got["keys"]
                            if got["keys"] != answer:
                                raise AssertionError(f"{name} {mode}: answers differ from the first open's")
                        else:
                            recalls[name].append(recall(got["keys"], truth))
                            as_live[name].append(sum(a == b for a, b in zip(got["keys"], live["keys"])))
                for name, ts in times.items():
                    line = (f"  {mode:9s} {name:6s} best {min(ts):7.3f} s  mean {statistics.mean(ts):7.3f} s  "
                            f"({len(ts)} opens)")
                    if live is not None:
                        line += (f"  recall {min(recalls[name]):.3f}-{max(recalls[name]):.3f}, answers as live "
                                 f"{min(as_live[name])}-{max(as_live[name])} of {len(queries)}")
                    print(line, flush=True)
        shutil.rmtree(scratch, ignore_errors=True)
        print(f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
