#!/usr/bin/env python3
"""The time of one write and of one LIMIT query as the collection grows, in every open mode.

For each size (`--sizes`, default 20k, 100k and 500k people) one database is built the same way in
memory and in a directory: documents (name, rank, city, score, active, a text field, a point),
declared `people` columns, ordered indexes on `rank` and `city`, a BM25 index on `text`, a spatial
index on `geometry`, an HNSW index on an 8-float vector per person, three "knows" edges and one
"likes" edge with metadata out of each person. The directory is compacted, then 1% of the people
are rewritten through a writable open (a log tail over the compacted files).

Modes (`--modes`): memory (`DB()`), dir (`DB(path)` on a copy: the files loaded, the log appended,
synced and counted for automatic compaction at every write), paged (`DB.open_paged` on a copy: the
files mapped, the log tail and every timed write in the memory layer on top) and read-only
(`DB.open_read_only`, queries only). Put the directories on tmpfs (`--dir /dev/shm/...`) to time the
engine rather than the disk's fsync; on a disk each synced write costs 0.2–1.5 ms whatever the size.

One process per run; within a mode every size is open at once, and each operation runs a warm batch
and then `--rounds` timed batches per size, the sizes taking turns round by round (time.perf_counter,
the caller's CPU affinity left alone, the cyclic collector off inside a batch). A write batch is
`--batch` calls on keys no other batch touched (the first touch of each key, so in paged mode the
first write over a file node); removals are put back untimed. A query batch repeats the query (cycling
over a few keys or points) for about 50 ms. The best batch gives the time per call; the table shows
it per size and the growth from the smallest to the largest size. The query answers (keys, and BM25
scores) must agree across modes at each size; `--sqlite` adds sqlite3 (in memory, JSON text by slug,
expression indexes on rank and city) for the point operations and LIMIT queries it can serve.

Run: PYTHONPATH=build python3 bench/mode_scale_bench.py [--sizes 20000,100000,500000]
         [--modes memory,dir,paged,read-only] [--dir /dev/shm/vk_scale] [--rounds 3] [--batch 200] [--sqlite]
"""
import argparse
import gc
import json
import math
import os
import random
import shutil
import sqlite3
import sys
import time

import varnoke

DIM = 8
SCHEMA = "CREATE TABLE people (name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN, text TEXT)"
INDEXES = [
    "CREATE INDEX ON people USING btree (rank)",
    "CREATE INDEX ON people USING btree (city)",
    "CREATE INDEX ON people USING bm25 (text)",
    "CREATE INDEX ON people USING spatial (geometry)",
]
HNSW = "CREATE INDEX ON people USING hnsw (emb) WITH (metric = 'l2', m = 8)"
QUERY_BATCH_SECONDS = 0.05


def doc(i, name=None):
    rng = random.Random(i)
    return {
        "_collection": "people",
        "_key": f"p{i}",
        "name": name or f"person {i}",
        "rank": (i * 7919) % 100_003,
        "city": f"city{i % 100}",
        "score": (i * 37 % 100_000) / 100.0,
        "active": i % 3 == 0,
        # u<i> is one document's, g<i//50> fifty documents', w<i%1000> a share of the collection's.
        "text": f"u{i} g{i // 50} w{i % 1000} common",
        "geometry": {"type": "Point", "coordinates": [round(rng.uniform(-180, 180), 6), round(rng.uniform(-80, 80), 6)]},
    }


def text(d):
    return json.dumps(d, separators=(",", ":"))


def vector(i, salt=0):
    rng = random.Random(i * 7 + salt)
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def knows(i, n):
    return [(i * 31 + 1) % n, (i * 17 + 7) % n, (i + 1) % n]


def out_edges(db, i, n):
    for j in knows(i, n):
        db.link(f"people/p{i}", f"people/p{j}", "knows")
    db.link_meta(f"people/p{i}", f"people/p{(i + 5) % n}", "likes", json.dumps({"w": i % 10}))


def load(db, n):
    db.execute(SCHEMA)
    for sql in INDEXES:
        db.execute(sql)
    db.put_many([(f"people/p{i}", text(doc(i))) for i in range(n)])
    db.link_many([(f"people/p{i}", f"people/p{j}", "knows") for i in range(n) for j in knows(i, n)])
    db.begin_bulk()
    for i in range(n):
        db.link_meta(f"people/p{i}", f"people/p{(i + 5) % n}", "likes", json.dumps({"w": i % 10}))
        db.put_vector(f"people/p{i}", "emb", vector(i))
    db.end_bulk()
    db.execute(HNSW)


def later_writes(db, n):
    """1% of the people rewritten after the compaction."""
    db.begin_bulk()
    for i in range(0, n, 100):
        db.put(f"people/p{i}", text(doc(i, name=f"later {i}")))
    db.end_bulk()


def build(n, root):
    """The compacted directory with its log tail, and the same database in memory."""
    base = os.path.join(root, f"base_{n}")
    if not os.path.exists(os.path.join(base, "ready")):
        shutil.rmtree(base, ignore_errors=True)
        with varnoke.DB(base) as db:
            load(db, n)
            db.compact()
        with varnoke.DB(base) as db:
            later_writes(db, n)
        open(os.path.join(base, "ready"), "w").close()
    return base


# ---- the operations -----------------------------------------------------------------------------
# Each takes (db, n, keys) where keys are the person numbers of one batch (no other batch's), and
# returns the list of calls of the batch; `undo` calls put back what a batch removed (untimed).

def write_ops(n):
    def new_doc(i):
        return text(doc(n + 1_000_000 + i))

    ins = "INSERT INTO people (_key, name, rank, city, score, active) VALUES ($1, $2, $3, $4, $5, $6)"
    return {
        "put new key": lambda db, ks: [lambda i=i: db.put(f"people/p{n + 1_000_000 + i}", new_doc(i)) for i in ks],
        "put overwrite": lambda db, ks: [lambda i=i, t=text(doc(i, name=f"renamed {i}")): db.put(f"people/p{i}", t)
                                         for i in ks],
        "remove": lambda db, ks: [lambda i=i: db.remove(f"people/p{i}") for i in ks],
        "DELETE … WHERE _key = $1": lambda db, ks: [lambda i=i: db.execute("DELETE FROM people WHERE _key = $1", [f"p{i}"])
                                                    for i in ks],
        "link": lambda db, ks: [lambda i=i: db.link(f"people/p{i}", f"people/p{(i + 11) % n}", "tmp") for i in ks],
        "unlink": lambda db, ks: [lambda i=i: db.unlink(f"people/p{i}", f"people/p{(i + 11) % n}", "tmp") for i in ks],
        "link_meta": lambda db, ks: [lambda i=i: db.link_meta(f"people/p{i}", f"people/p{(i + 13) % n}", "tmpm", '{"w":1}')
                                     for i in ks],
        "update_edge": lambda db, ks: [lambda i=i: db.update_edge(f"people/p{i}", f"people/p{(i + 5) % n}", "likes",
                                                                  "{}", '{"w":99}') for i in ks],
        "put_vector": lambda db, ks: [lambda i=i, v=vector(i, 1): db.put_vector(f"people/p{i}", "emb", v) for i in ks],
        "INSERT one row": lambda db, ks: [lambda i=i: db.execute(ins, [f"q{n}_{i}", f"new {i}", i, "cityX", 1.5, True])
                                          for i in ks],
        "UPDATE … WHERE _key = $1": lambda db, ks: [
            lambda i=i: db.execute("UPDATE people SET name = $1 WHERE _key = $2", [f"upd {i}", f"p{i}"]) for i in ks],
    }


# The writes whose keys must be the ones an earlier operation used: unlink takes back link's edges.
SAME_KEYS = {"unlink": "link"}
REMOVALS = {"remove", "DELETE … WHERE _key = $1"}


def undo_removal(db, ks, n):
    db.begin_bulk()
    for i in ks:
        db.put(f"people/p{i}", text(doc(i)))
        db.put_vector(f"people/p{i}", "emb", vector(i))
        out_edges(db, i, n)
    db.end_bulk()


def queries(n):
    """name -> function(db, call number) returning the answer to compare."""
    starts = [f"p{(n // 7) * j + 3}" for j in range(8)]
    points = [(round(-170 + 41.3 * j, 3), round(-60 + 15.1 * j, 3)) for j in range(8)]

    def keys(hits):
        return [h.slug for h in hits]

    def sql(text_):
        return lambda db, c: keys(db.query(text_))

    return {
        "get": lambda db, c: db.get(f"people/{starts[c % 8]}") is not None,
        "contains": lambda db, c: db.contains(f"people/{starts[c % 8]}"),
        "edges_from (4 edges)": lambda db, c: sorted((e.to_slug, e.edge_type) for e in db.edges_from(f"people/{starts[c % 8]}")),
        "SELECT * LIMIT 10": sql("SELECT * FROM people LIMIT 10"),
        "WHERE city = (btree) LIMIT 10": sql("SELECT * FROM people WHERE city = 'city7' LIMIT 10"),
        "WHERE rank > (btree) LIMIT 10": sql("SELECT * FROM people WHERE rank > 50000 LIMIT 10"),
        "ORDER BY rank (btree) LIMIT 10": sql("SELECT * FROM people ORDER BY rank LIMIT 10"),
        "ORDER BY rank DESC LIMIT 10": sql("SELECT * FROM people ORDER BY rank DESC LIMIT 10"),
        "MATCH from a key LIMIT 10": lambda db, c: keys(db.query(
            f"SELECT b._key FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = '{starts[c % 8]}' LIMIT 10")),
        "VECTOR_NEAR k=10": lambda db, c: keys(db.query("SELECT _key FROM people WHERE VECTOR_NEAR(emb, $1, 10)",
                                                        [vector(c % 8, 2)])),
        "bm25_search top 10 (df fixed)": lambda db, c: db.bm25_search("text", f"u{c % 8 * 3} g{c % 8 + 2}", 10),
        "bm25_search top 10 (df ~ n)": lambda db, c: db.bm25_search("text", f"w{c % 8 * 3} common", 10),
        "nearest LIMIT 10 (spatial)": lambda db, c: keys(db.query(
            "SELECT _key FROM people ORDER BY ST_DISTANCE(geometry, POINT(%r %r)) ASC LIMIT 10" % points[c % 8])),
    }


class Sqlite:
    """sqlite3 in memory: JSON text by slug, expression indexes on rank and city."""

    def __init__(self, n):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
        self.conn.execute("BEGIN")
        self.conn.executemany("INSERT INTO people VALUES (?, ?)", ((f"people/p{i}", text(doc(i))) for i in range(n)))
        self.conn.execute("COMMIT")
        self.conn.execute("CREATE INDEX people_rank ON people (json_extract(body, '$.rank'))")
        self.conn.execute("CREATE INDEX people_city ON people (json_extract(body, '$.city'))")

    def write_ops(self, n):
        put = "INSERT OR REPLACE INTO people VALUES (?, ?)"
        delete = "DELETE FROM people WHERE slug = ?"
        c = self.conn
        return {
            "put new key": lambda _, ks: [lambda i=i: c.execute(put, (f"people/p{n + 1_000_000 + i}", text(doc(n + 1_000_000 + i))))
                                          for i in ks],
            "put overwrite": lambda _, ks: [lambda i=i, t=text(doc(i, name=f"renamed {i}")): c.execute(put, (f"people/p{i}", t))
                                            for i in ks],
            "remove": lambda _, ks: [lambda i=i: c.execute(delete, (f"people/p{i}",)) for i in ks],
            "UPDATE … WHERE _key = $1": lambda _, ks: [
                lambda i=i: c.execute("UPDATE people SET body = json_set(body, '$.name', ?) WHERE slug = ?",
                                      (f"upd {i}", f"people/p{i}")) for i in ks],
        }

    def undo_removal(self, ks):
        self.conn.executemany("INSERT INTO people VALUES (?, ?)", ((f"people/p{i}", text(doc(i))) for i in ks))

    def queries(self, n):
        starts = [f"people/p{(n // 7) * j + 3}" for j in range(8)]
        c = self.conn

        def rows(sql):
            return lambda _, k: [json.loads(b)["_key"] for (b,) in c.execute(sql)]

        return {
            "get": lambda _, k: c.execute("SELECT body FROM people WHERE slug = ?", (starts[k % 8],)).fetchone() is not None,
            "contains": lambda _, k: c.execute("SELECT 1 FROM people WHERE slug = ?", (starts[k % 8],)).fetchone() is not None,
            "SELECT * LIMIT 10": rows("SELECT body FROM people LIMIT 10"),
            "WHERE city = (btree) LIMIT 10": rows("SELECT body FROM people WHERE json_extract(body, '$.city') = 'city7' LIMIT 10"),
            "WHERE rank > (btree) LIMIT 10": rows("SELECT body FROM people WHERE json_extract(body, '$.rank') > 50000 LIMIT 10"),
            "ORDER BY rank (btree) LIMIT 10": rows("SELECT body FROM people ORDER BY json_extract(body, '$.rank') LIMIT 10"),
            "ORDER BY rank DESC LIMIT 10": rows(
                "SELECT body FROM people ORDER BY json_extract(body, '$.rank') DESC LIMIT 10"),
        }


# ---- timing -------------------------------------------------------------------------------------

def timed_batch(calls):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        for call in calls:
            call()
        return (time.perf_counter() - start) / len(calls)
    finally:
        gc.enable()


def run_writes(handles, ops, rounds, batch, undo):
    """handles: n -> (db, ops of n). Returns op -> n -> seconds per call."""
    times = {}
    used = {}
    for op in ops:
        best = {n: math.inf for n in handles}
        for r in range(rounds + 1):  # round 0 warms
            for n, (db, table) in handles.items():
                if op not in table:
                    continue
                ks = used.get((SAME_KEYS.get(op), n, r)) if op in SAME_KEYS else None
                if ks is None:
                    ks = handles_keys(n, op, r, batch)
                used[(op, n, r)] = ks
                t = timed_batch(table[op](db, ks))
                if r:
                    best[n] = min(best[n], t)
                if op in REMOVALS:
                    undo(n, ks)
        times[op] = best
    return times


def handles_keys(n, op, r, batch):
    """The person numbers of one batch: spread over the collection, apart from every other batch's."""
    rng = random.Random(hash((n, op, r)) & 0xFFFFFFFF)
    keys = set()
    while len(keys) < batch:
        i = rng.randrange(n)
        if i % 100 and i not in TAKEN[n]:
            keys.add(i)
    TAKEN[n].update(keys)
    return sorted(keys, key=lambda _: rng.random())


TAKEN = {}


def run_queries(handles, rounds):
    """handles: n -> (db, query table). Returns (op -> n -> seconds per call, answers op -> n -> list)."""
    times, answers = {}, {}
    ops = list(next(iter(handles.values()))[1])
    for op in ops:
        best = {n: math.inf for n in handles}
        calls = {}
        for r in range(rounds + 1):
            for n, (db, table) in handles.items():
                q = table[op]
                if r == 0:
                    answers.setdefault(op, {})[n] = [q(db, c) for c in range(8)]
                    start = time.perf_counter()
                    q(db, 0)
                    calls[n] = max(8, min(400, int(QUERY_BATCH_SECONDS / max(time.perf_counter() - start, 1e-7))))
                    continue
                best[n] = min(best[n], timed_batch([lambda c=c: q(db, c) for c in range(calls[n])]))
        times[op] = best
    return times, answers


def copy_dir(base, root, mode):
    path = os.path.join(root, f"{mode}_{os.path.basename(base)}")
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(base, path)
    return path


def open_mode(mode, n, bases, root):
    if mode == "memory":
        db = varnoke.DB()
        load(db, n)
        later_writes(db, n)
        return db
    if mode == "read-only":
        return varnoke.DB.open_read_only(bases[n])
    opener = varnoke.DB if mode == "dir" else varnoke.DB.open_paged
    return opener(copy_dir(bases[n], root, mode))


def run_mode(mode, sizes, bases, args):
    for n in sizes:
        TAKEN[n] = set()
    dbs = {n: open_mode(mode, n, bases, args.dir) for n in sizes}
    try:
        q_times, answers = run_queries({n: (dbs[n], queries(n)) for n in sizes}, args.rounds)
        w_times = {}
        if mode != "read-only":
            w_times = run_writes({n: (dbs[n], write_ops(n)) for n in sizes}, list(write_ops(sizes[0])), args.rounds,
                                 args.batch, lambda n, ks: undo_removal(dbs[n], ks, n))
    finally:
        for db in dbs.values():
            db.close()
        for n in sizes:
            shutil.rmtree(os.path.join(args.dir, f"{mode}_base_{n}"), ignore_errors=True)
    return {**w_times, **q_times}, answers


def run_sqlite(sizes, args):
    for n in sizes:
        TAKEN[n] = set()
    engines = {n: Sqlite(n) for n in sizes}
    q_times, _ = run_queries({n: (e, e.queries(n)) for n, e in engines.items()}, args.rounds)
    w_times = run_writes({n: (None, e.write_ops(n)) for n, e in engines.items()}, list(engines[sizes[0]].write_ops(sizes[0])),
                         args.rounds, args.batch, lambda n, ks: engines[n].undo_removal(ks))
    return {**w_times, **q_times}


def label(n):
    return f"{n // 1_000_000}M" if n % 1_000_000 == 0 else f"{n // 1000}k"


def fmt(seconds):
    us = seconds * 1e6
    return "–" if math.isinf(seconds) else f"{us:.2f}" if us < 10 else f"{us:.1f}" if us < 1000 else f"{us:.0f}"


def print_table(sizes, results):
    modes = list(results)
    ops = list(write_ops(sizes[0])) + list(queries(sizes[0]))
    head = ["operation"]
    for mode in modes:
        head += [f"{mode} µs @{'/'.join(label(n) for n in sizes)}", f"{mode} growth"]
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for op in ops:
        row = [op]
        for mode in modes:
            t = results[mode].get(op)
            if t is None or math.isinf(t[sizes[0]]):
                row += ["", ""]
                continue
            row += [" / ".join(fmt(t[n]) for n in sizes), f"{t[sizes[-1]] / t[sizes[0]]:.2f}"]
        print("| " + " | ".join(row) + " |")


# Answers a compacted directory may give in another order, or from another HNSW graph, than the
# database built in memory: compared across the directory modes only.
FILE_ORDER = {"SELECT * LIMIT 10", "WHERE city = (btree) LIMIT 10", "WHERE rank > (btree) LIMIT 10",
              "MATCH from a key LIMIT 10", "VECTOR_NEAR k=10"}
# An HNSW search over one graph may come out differently in another process (seen at 500k: one row
# of ten in one query of eight): held to 9 of 10 rows in common.
APPROXIMATE = {"VECTOR_NEAR k=10"}


def same(op, got, want):
    if op not in APPROXIMATE:
        return got == want
    return all(len(set(g) & set(w)) >= 9 for g, w in zip(got, want))


def check_answers(sizes, answers):
    modes = list(answers)
    for n in sizes:
        for op in answers[modes[0]]:
            compared = [m for m in modes if m != "memory" or op not in FILE_ORDER]
            for mode in compared[1:]:
                got, want = answers[mode][op][n], answers[compared[0]][op][n]
                assert same(op, got, want), (n, op, mode, compared[0], got, want)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="20000,100000,500000")
    parser.add_argument("--modes", default="memory,dir,paged,read-only")
    parser.add_argument("--dir", default="/tmp/vk_mode_scale", help="where the directories are built (tmpfs: no fsync cost)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--batch", type=int, default=200, help="calls per write batch")
    parser.add_argument("--sqlite", action="store_true", help="sqlite3 in memory beside, for the operations it serves")
    parser.add_argument("--keep", action="store_true", help="keep the built directories for a later run")
    args = parser.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    os.makedirs(args.dir, exist_ok=True)
    start = time.perf_counter()
    bases = {n: build(n, args.dir) for n in sizes}
    print(f"varnoke {varnoke.__file__}; built in {time.perf_counter() - start:.0f} s; affinity {sorted(os.sched_getaffinity(0))}",
          flush=True)
    results, answers = {}, {}
    for mode in args.modes.split(","):
        start = time.perf_counter()
        results[mode], answers[mode] = run_mode(mode, sizes, bases, args)
        print(f"  {mode}: {time.perf_counter() - start:.0f} s", flush=True)
    check_answers(sizes, answers)
    if args.sqlite:
        results["sqlite3"] = run_sqlite(sizes, args)
    print_table(sizes, results)
    if not args.keep:
        for base in bases.values():
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
