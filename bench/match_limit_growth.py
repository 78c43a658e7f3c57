"""MATCH queries whose answer is a few rows, timed at growing collection sizes in each open mode.

A collection c of n nodes (rank = i % 1000, a btree on rank) with one edge k from node i to node
(7i + 1) % n; compacted for the directory modes, with writes after the compaction (and, paged,
after the open). Each query's rows are checked against the model before timing.

    PYTHONPATH=<module> taskset -c 4,5 python3 bench/match_limit_growth.py mem|dir|ro|paged 20000,200000
"""

import json
import os
import random
import sys
import tempfile
import time

from varnoke import DB


def build(db, n):
    docs = [(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}"}))
            for i in range(n)]
    db.put_many(docs)
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.link_many([(f"c/{i}", f"c/{(i * 7 + 1) % n}", "k") for i in range(n)])


def later(db):
    for i in range(50):
        db.put(f"c/w{i}", json.dumps({"_collection": "c", "_key": f"w{i}", "rank": i, "name": f"w{i}"}))
        db.link(f"c/w{i}", f"c/{i}", "k")


QUERIES = {
    "start cond LIMIT 5": "SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE a.rank = $1 LIMIT 5",
    "no cond LIMIT 10": "SELECT b._key FROM MATCH (a:c)-[:k]->(b) LIMIT 10",
    "b cond LIMIT 5": "SELECT b._key FROM MATCH (a:c)-[:k]->(b) WHERE b.rank = $1 LIMIT 5",
}


def expected(name, members, n, r):
    # The rows in the start collection's member order (a compaction may change it); a node w{i}
    # written later has rank i and its edge ends at node i.
    rows = []
    for k in members:
        rows.append((int(k[1:]), k[1:]) if k.startswith("w") else (int(k) % 1000, str((int(k) * 7 + 1) % n)))
    if name == "start cond LIMIT 5":
        return [end for rank, end in rows if rank == r][:5]
    if name == "no cond LIMIT 10":
        return [end for _, end in rows][:10]
    return [end for _, end in rows if int(end) % 1000 == r][:5]


def open_mode(mode, n):
    random.seed(0)
    if mode == "mem":
        db = DB()
        build(db, n)
        later(db)
        return db
    d = tempfile.mkdtemp()
    db = DB(d)
    build(db, n)
    db.compact()
    later(db)
    db.close()
    if mode == "dir":
        return DB(d)
    if mode == "ro":
        return DB.open_read_only(d)
    db = DB.open_paged(d)
    later(db)
    return db


def main():
    mode = sys.argv[1]
    reps = int(os.environ.get("REPS", "3"))
    times = {}
    for n in [int(x) for x in sys.argv[2].split(",")]:
        db = open_mode(mode, n)
        members = [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM c")]
        for name, q in QUERIES.items():
            arg = lambda i: [(i * 37) % 1000] if "$1" in q else []  # noqa: E731
            for i in range(3):
                got = [json.loads(h.payload)["b._key"] for h in db.query(q, arg(i))]
                assert got == expected(name, members, n, arg(i)[0] if arg(i) else 0), (name, n, got)
            best = 1e9
            for _ in range(3):
                s = time.perf_counter()
                for i in range(reps):
                    db.query(q, arg(i))
                best = min(best, (time.perf_counter() - s) / reps)
            times.setdefault(name, []).append(best)
    for name, v in times.items():
        print(f"{mode:5s} {name:20s} " + " ".join(f"{x * 1e6:11.1f}us" for x in v) + f"   x{v[-1] / v[0]:.2f}")


if __name__ == "__main__":
    main()
