#!/usr/bin/env python3
"""Reads of a directory database against the same database in memory, in one process: whole rows,
`get` and VECTOR_NEAR, with the directory between compactions (the state every writer's directory is
in until its log is compacted) and after a compaction.

    PYTHONPATH=build taskset -c 0,1 python bench/directory_reads_bench.py [--docs 20000] [--dim 64]

One collection `d` of `--docs` documents (`i`, `name`, `city`, `score`; put with put_many as
json.dumps writes them) with a btree index on `i` and an HNSW index on a `--dim` float vector per
document (clustered, L2, m 16, ef_construction 200), built the same way in every mode:
  memory      DB()
  dir         DB(path), read through the handle that wrote it (its log not yet compacted)
  reopened    the same written into another directory, closed and opened again with DB(path)
              (the log replayed)
  read-only   DB.open_read_only of a copy of that directory
  paged       DB.open_paged of another copy
  compacted   DB(path) after compact(), through the same handle
Rows (each a batch of calls, the modes taking turns round by round, best of `--rounds`; the
cyclic collector off inside a call, bench/interleaved.py):
  rows        SELECT * FROM d WHERE i >= $1 LIMIT 10, each row's payload read, 200 starts
  get         get() of 20,000 random keys
  near        SELECT * FROM d WHERE VECTOR_NEAR(emb, $1, 10), each row's payload read, 200 queries
Printed: each mode's time per call and its ratio to memory (mode time / memory time). Answers are
checked: rows and get give the same documents in every mode (the put times aside); VECTOR_NEAR
gives 10 rows per query in every mode, its recall against exact neighbours printed per mode.

Peer (its own line): sqlite3 over a file in WAL mode, the documents' texts in a table keyed by slug
with an index on `i` (a column of its own): rows `SELECT slug, body FROM d WHERE i >= ? ORDER BY i
LIMIT 10`, get `SELECT body FROM d WHERE slug = ?`; it takes its turn in the same interleaved rounds
as the modes, so its time and the ratios printed beside it come from one run. Its documents are
compared with varnoke's (the members a put adds aside). Ratio = sqlite3 time / the varnoke mode's
time (above 1: varnoke faster).
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleaved import best_of  # noqa: E402

MODES = ("memory", "dir", "reopened", "read-only", "paged", "compacted")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--dir", default=None, help="where the directories are made (a temporary one by default)")
    return parser.parse_args()


def data(args):
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((max(args.docs // 500, 8), args.dim), dtype=np.float32) * 4.0

    def around(count):
        picks = rng.integers(0, len(centres), count)
        return (centres[picks] + rng.standard_normal((count, args.dim), dtype=np.float32)).astype(np.float32)

    docs = [(f"d/{i}", json.dumps({"_collection": "d", "i": i, "name": f"n{i}", "city": f"city{i % 100}",
                                   "score": (i * 37 % 1000) / 10.0})) for i in range(args.docs)]
    return docs, around(args.docs), around(200)


def fill(db, docs, vectors):
    db.execute("CREATE INDEX ON d USING btree (i)")
    db.put_many(docs)
    db.begin_bulk()
    for i, v in enumerate(vectors):
        db.put_vector(f"d/{i}", "emb", v.tolist())
    db.end_bulk()
    db.execute("CREATE INDEX ON d USING hnsw (emb) WITH (metric = 'l2', m = 16, ef_construction = 200)")
    return db


def open_modes(module, docs, vectors, root):
    dbs = {"memory": fill(module.DB(), docs, vectors)}
    dbs["dir"] = fill(module.DB(os.path.join(root, "dir")), docs, vectors)
    written = os.path.join(root, "written")
    fill(module.DB(written), docs, vectors).close()
    for name in ("read-only", "paged"):
        shutil.copytree(written, os.path.join(root, name))
    dbs["reopened"] = module.DB(written)
    dbs["read-only"] = module.DB.open_read_only(os.path.join(root, "read-only"))
    dbs["paged"] = module.DB.open_paged(os.path.join(root, "paged"))
    dbs["compacted"] = fill(module.DB(os.path.join(root, "compacted")), docs, vectors)
    dbs["compacted"].compact()
    return dbs


def sqlite_peer(docs, path):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("CREATE TABLE d (slug TEXT PRIMARY KEY, i INTEGER, body TEXT)")
    with con:
        con.executemany("INSERT INTO d VALUES (?, ?, ?)", ((slug, json.loads(text)["i"], text) for slug, text in docs))
    con.execute("CREATE INDEX d_i ON d (i)")
    return con


def unstamped(text):
    doc = json.loads(text)
    doc.pop("_created_unix", None)
    doc.pop("_updated_unix", None)
    return doc


def given(text):
    return {name: value for name, value in json.loads(text).items()
            if name not in ("_created_unix", "_updated_unix", "_id", "_key")}


def main():
    args = parse_args()
    import varnoke

    docs, vectors, queries = data(args)
    truth = [set(row.tolist()) for row in np.argpartition(
        (vectors.astype(np.float64) ** 2).sum(1)[None, :] - 2 * queries.astype(np.float64) @ vectors.T.astype(np.float64),
        10, axis=1)[:, :10]]
    rng = random.Random(3)
    starts = [rng.randrange(args.docs) for _ in range(200)]
    keys = [f"d/{rng.randrange(args.docs)}" for _ in range(20_000)]
    near = [q.tolist() for q in queries]
    print(f"{len(os.sched_getaffinity(0))} processor(s), {args.docs} docs, vectors of {args.dim}, "
          f"best of {args.rounds} interleaved rounds", flush=True)
    root = tempfile.mkdtemp(prefix="varnoke-dir-reads-", dir=args.dir)
    try:
        dbs = open_modes(varnoke, docs, vectors, root)
        peer = sqlite_peer(docs, os.path.join(root, "sqlite.db"))
        peer_calls = {
            "rows": lambda: [peer.execute("SELECT slug, body FROM d WHERE i >= ? ORDER BY i LIMIT 10", (s,)).fetchall()
                             for s in starts],
            "get": lambda: [peer.execute("SELECT body FROM d WHERE slug = ?", (k,)).fetchone()[0] for k in keys],
        }
        rows_text = "SELECT * FROM d WHERE i >= $1 LIMIT 10"
        near_text = "SELECT * FROM d WHERE VECTOR_NEAR(emb, $1, 10)"
        rows = {
            "rows": ({m: (lambda db=db: [[(h.slug, h.payload) for h in db.query(rows_text, [s])] for s in starts])
                      for m, db in dbs.items()}, len(starts)),
            "get": ({m: (lambda db=db: [db.get(k) for k in keys]) for m, db in dbs.items()}, len(keys)),
            "near": ({m: (lambda db=db: [[(h.slug, h.payload) for h in db.query(near_text, [v])] for v in near])
                      for m, db in dbs.items()}, len(near)),
        }
        print(f"{'row':6s} " + " ".join(f"{m:>18s}" for m in MODES))
        failed = []
        peer_lines = []
        for row, (calls, count) in rows.items():
            timings = best_of({**calls, **({"sqlite3": peer_calls[row]} if row in peer_calls else {})}, args.rounds)
            base = timings["memory"][0]
            print(f"{row:6s} " + " ".join(f"{timings[m][0] / count * 1e6:9.2f}us {timings[m][0] / base:5.2f}x"
                                          for m in MODES), flush=True)
            if row in peer_calls:
                seconds, answer = timings["sqlite3"]
                peer_lines.append(f"sqlite3 {row}: {seconds / count * 1e6:.2f}us; ratio sqlite3 / varnoke: " +
                                  ", ".join(f"{m} {seconds / timings[m][0]:.2f}" for m in MODES))
                # sqlite3 holds the texts as given: the members a put adds are left out.
                want = [[(s, given(p)) for s, p in a] if isinstance(a, list) else given(a) for a in timings["memory"][1]]
                got = [[(s, given(p)) for s, p in a] if isinstance(a, list) else given(a) for a in answer]
                if got != want:
                    failed.append(f"sqlite3 {row}")
            if row == "near":
                for m in MODES:
                    answers = timings[m][1]
                    found = sum(len(truth[i] & {int(slug[2:]) for slug, _ in hits}) for i, hits in enumerate(answers))
                    print(f"       recall {m}: {found / (10 * len(answers)):.3f}")
                    if any(len(hits) != 10 for hits in answers):
                        failed.append(f"near ({m}): a query without 10 rows")
                continue
            for m in MODES:
                norm = lambda answer: [[(s, unstamped(p)) for s, p in a] if isinstance(a, list) else unstamped(a)
                                       for a in answer]
                if norm(timings[m][1]) != norm(timings["memory"][1]):
                    failed.append(f"{row} ({m})")
        for line in peer_lines:
            print(line, flush=True)
        peer.close()
        for db in dbs.values():
            db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failed:
        sys.exit("answers differ from memory's: " + ", ".join(failed))
    print("answers: rows and get equal in every mode (put times aside)")


if __name__ == "__main__":
    main()
