#!/usr/bin/env python3
"""ORDER BY an indexed field with LIMIT as the collection grows, in every open mode.

For each size (`--sizes`, default 20k and 200k) one collection `c` of documents {rank: i % 1000,
name, v: a random float} with ordered indexes on `rank` and `v` is built in memory and in a
directory; the directory is compacted, reopened (`DB(path)`, `DB.open_paged`, or read-only after the
writes), and 20 documents are then written again with new values of `v` (in memory too), so the
directory modes answer from the files with writes on top. Queries:

  range asc   SELECT _key FROM c WHERE v > 0.5 ORDER BY v LIMIT 10
  range desc  SELECT _key FROM c WHERE v > 0.5 ORDER BY v DESC LIMIT 10
  order desc  SELECT _key FROM c ORDER BY v DESC LIMIT 10
  order asc   SELECT _key FROM c ORDER BY v LIMIT 10
  eq desc     SELECT _key FROM c WHERE rank = 5 ORDER BY v DESC LIMIT 3

Every answer is checked against the documents' own order (the values are distinct). Each query
runs warm, then `--rounds` batches of `--reps` calls; the best batch gives the time per call, and the
table the growth from the smallest to the largest size.

Run: PYTHONPATH=build python3 bench/ordered_walk_bench.py [--modes memory,dir,read-only,paged]
         [--sizes 20000,200000] [--dir /dev/shm/vk_walks] [--rounds 5] [--reps 20]
"""
import argparse
import json
import os
import random
import shutil
import tempfile
import time

from varnoke import DB

QUERIES = {
    "range asc": ("SELECT _key FROM c WHERE v > 0.5 ORDER BY v LIMIT 10",
                  lambda d: sorted((x for x in d if x[1] > 0.5), key=lambda x: x[1])[:10]),
    "range desc": ("SELECT _key FROM c WHERE v > 0.5 ORDER BY v DESC LIMIT 10",
                   lambda d: sorted((x for x in d if x[1] > 0.5), key=lambda x: -x[1])[:10]),
    "order desc": ("SELECT _key FROM c ORDER BY v DESC LIMIT 10", lambda d: sorted(d, key=lambda x: -x[1])[:10]),
    "order asc": ("SELECT _key FROM c ORDER BY v LIMIT 10", lambda d: sorted(d, key=lambda x: x[1])[:10]),
    "eq desc": ("SELECT _key FROM c WHERE rank = 5 ORDER BY v DESC LIMIT 3",
                lambda d: sorted((x for x in d if x[2] == 5), key=lambda x: -x[1])[:3]),
}


def documents(n):
    r = random.Random(n)
    return {str(i): {"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}", "v": r.random()}
            for i in range(n)}


def build(db, docs):
    db.put_many([(f"c/{k}", json.dumps(d)) for k, d in docs.items()])
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.execute("CREATE INDEX ON c USING btree (v)")


def rewrite(db, docs):
    r = random.Random(len(docs) + 1)
    for i in range(20):
        key = str((i * 7919) % len(docs))
        docs[key] = dict(docs[key], v=r.random(), name="x")
        db.put(f"c/{key}", json.dumps(docs[key]))


def open_db(mode, n, root):
    docs = documents(n)
    if mode == "memory":
        db = DB()
        build(db, docs)
        rewrite(db, docs)
        return db, docs
    path = os.path.join(root, f"{mode}-{n}")
    shutil.rmtree(path, ignore_errors=True)
    with DB(path) as db:
        build(db, docs)
        db.compact()
        if mode == "read-only":
            rewrite(db, docs)
    if mode == "read-only":
        return DB.open_read_only(path), docs
    db = DB(path) if mode == "dir" else DB.open_paged(path)
    rewrite(db, docs)
    return db, docs


def timed(db, sql, rounds, reps):
    db.query(sql)
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(reps):
            db.query(sql)
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--modes", default="memory,dir,read-only,paged")
    ap.add_argument("--sizes", default="20000,200000")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=20)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    root = args.dir or tempfile.mkdtemp()
    os.makedirs(root, exist_ok=True)
    print(f"{'mode':10s} {'query':11s} " + " ".join(f"{n:>10d}" for n in sizes) + "   growth")
    for mode in args.modes.split(","):
        times = {name: [] for name in QUERIES}
        for n in sizes:
            db, docs = open_db(mode, n, root)
            rows = [(k, d["v"], d["rank"]) for k, d in docs.items()]
            for name, (sql, want) in QUERIES.items():
                got = [json.loads(h.payload)["_key"] for h in db.query(sql)]
                assert got == [k for k, _, _ in want(rows)], (mode, n, name)
                times[name].append(timed(db, sql, args.rounds, args.reps))
            db.close()
        for name, t in times.items():
            print(f"{mode:10s} {name:11s} " + " ".join(f"{x * 1e6:8.1f}us" for x in t) + f"   x{t[-1] / t[0]:.2f}")
    if not args.dir:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
