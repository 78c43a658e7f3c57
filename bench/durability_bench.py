"""Durable writes and reopening, varnoke against sqlite3 in WAL mode, in one run.

  synced puts      one put per call, each synced             vs one synchronous=FULL transaction per row
  bulk puts        puts between begin_bulk and end_bulk      vs one INSERT per row in one transaction
  put_many         one put_many call                         vs executemany in one transaction
  reopen           open a directory whose log holds N puts   vs sqlite3 open + first query

Synced writes of both are bound by the disk's sync latency, which is measured first (median of
fdatasync after a small append) and reported.

Run: PYTHONPATH=build python3 bench/durability_bench.py [--synced N] [--batch N] [--reopen N]
"""

import argparse
import json
import os
import shutil
import sqlite3
import tempfile
import time

from varnoke import DB


def docs(n, offset=0):
    return [
        (f"users/{i}", json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90, "tags": ["a", "b"]}))
        for i in range(offset, offset + n)
    ]


def sqlite_open(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE IF NOT EXISTS nodes (slug TEXT PRIMARY KEY, payload TEXT NOT NULL)")
    return con


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---- the four measurements, each returning seconds for (varnoke, sqlite3) ----


def synced_puts(root, pairs, chunk=25):
    """Both stores stay open and take turns chunk by chunk, so a disk that slows down for a while
    slows both alike."""
    ours_db = DB(os.path.join(root, "synced"))
    con = sqlite_open(os.path.join(root, "synced.sqlite"))
    ours = theirs = 0.0
    for start in range(0, len(pairs), chunk):
        part = pairs[start : start + chunk]

        def ours_chunk():
            for key, text in part:
                ours_db.put(key, text)

        def theirs_chunk():
            for key, text in part:
                con.execute("BEGIN")
                con.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?)", (key, text))
                con.execute("COMMIT")

        ours += timed(ours_chunk)
        theirs += timed(theirs_chunk)
    ours_db.close()
    con.close()
    return ours, theirs


def bulk_puts(root, pairs):
    def ours():
        with DB(os.path.join(root, "bulk")) as db:
            db.begin_bulk()
            for key, text in pairs:
                db.put(key, text)
            db.end_bulk()

    def theirs():
        con = sqlite_open(os.path.join(root, "bulk.sqlite"))
        con.execute("BEGIN")
        for key, text in pairs:
            con.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?)", (key, text))
        con.execute("COMMIT")
        con.close()

    return timed(ours), timed(theirs)


def put_many(root, pairs):
    def ours():
        with DB(os.path.join(root, "many")) as db:
            db.put_many(pairs)

    def theirs():
        con = sqlite_open(os.path.join(root, "many.sqlite"))
        con.execute("BEGIN")
        con.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?)", pairs)
        con.execute("COMMIT")
        con.close()

    return timed(ours), timed(theirs)


def reopen(root, pairs):
    ours_path = os.path.join(root, "reopen")
    theirs_path = os.path.join(root, "reopen.sqlite")
    with DB(ours_path) as db:
        db.put_many(pairs)
    con = sqlite_open(theirs_path)
    con.execute("BEGIN")
    con.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?)", pairs)
    con.execute("COMMIT")
    con.close()
    probe = pairs[len(pairs) // 2][0]

    def ours():
        with DB(ours_path) as db:
            assert db.get(probe) is not None

    def theirs():
        con = sqlite3.connect(theirs_path)
        assert con.execute("SELECT payload FROM nodes WHERE slug = ?", (probe,)).fetchone() is not None
        con.close()

    return min(timed(ours) for _ in range(3)), min(timed(theirs) for _ in range(3))


def sync_latency(root, rounds=50):
    """Median seconds of one fdatasync after a small append, the floor of every synced write."""
    path = os.path.join(root, "sync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        times = []
        for _ in range(rounds):
            os.write(fd, b"x" * 100)
            times.append(timed(lambda: os.fdatasync(fd)))
    finally:
        os.close(fd)
        os.unlink(path)
    return sorted(times)[len(times) // 2]


def report(name, n, ours, theirs, goal):
    ratio = theirs / ours if ours > 0 else float("inf")
    print(
        f"{name:<14} n={n:<8} varnoke {ours * 1000:9.1f} ms ({n / ours:10.0f}/s)   "
        f"sqlite3 {theirs * 1000:9.1f} ms ({n / theirs:10.0f}/s)   speed-up {ratio:5.2f}x  goal {goal}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--synced", type=int, default=300)
    parser.add_argument("--batch", type=int, default=100_000)
    parser.add_argument("--reopen", type=int, default=1_000_000)
    parser.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="durability-bench-", dir=args.dir)
    try:
        print(f"disk sync latency (fdatasync, median): {sync_latency(root) * 1e6:.0f} us")
        report("synced puts", args.synced, *synced_puts(root, docs(args.synced)), ">= 1x")
        report("bulk puts", args.batch, *bulk_puts(root, docs(args.batch)), ">= 2x")
        report("put_many", args.batch, *put_many(root, docs(args.batch)), ">= 2x")
        report("reopen", args.reopen, *reopen(root, docs(args.reopen)), "reported")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
