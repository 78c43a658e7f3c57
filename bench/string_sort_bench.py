"""ORDER BY a member without an index, over two builds of the module side by side, each in its own
process (builds.py), beside sqlite3 in memory (no index either): strings, a number, two keys, OFFSET,
a whole sort and `_key`, in memory and over a compacted directory opened writable (the timing rule of
interleaved.py: warm, rounds taken in turn, best round). Also the first such query on a fresh open of
the directory, which reads the payloads.

    PYTHONPATH=build python bench/string_sort_bench.py --module main=<a copy of main's build> \\
        --module branch=build/varnoke/__init__.abi3.so --dir <empty folder> [--sizes 20000,200000]

Checks that the builds and sqlite3 give the same rows; prints ms per query and sqlite3's time over
each build's.
"""

import argparse
import json
import os
import shutil
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from builds import Builds  # noqa: E402
from interleaved import best_of  # noqa: E402

# (varnoke, sqlite3 when it differs, the member compared)
QUERIES = [
    ("SELECT name FROM c ORDER BY name LIMIT 5", None, "name"),
    ("SELECT name FROM c ORDER BY name DESC LIMIT 5", None, "name"),
    ("SELECT name FROM c ORDER BY rank, name LIMIT 5", None, "name"),
    ("SELECT name FROM c ORDER BY name LIMIT 5 OFFSET 1000", None, "name"),
    ("SELECT score FROM c ORDER BY score LIMIT 5", None, "score"),  # tied scores: the values compared
    ("SELECT name FROM c ORDER BY name", None, "name"),
    ("SELECT _key FROM c ORDER BY _key LIMIT 5", "SELECT k FROM c ORDER BY k LIMIT 5", "_key"),
]


def documents(n):
    return [{"_collection": "c", "_key": str(i), "name": f"n{i}", "rank": i % 1000, "score": (i * 7919) % 100003 / 7.0,
             "tag": ["a", "b", "c", "d"][i % 4], "body": "x" * 100} for i in range(n)]


def peer(docs):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE c(k TEXT, name TEXT, rank INT, score REAL, tag TEXT, body TEXT)")
    con.executemany("INSERT INTO c VALUES (?,?,?,?,?,?)",
                    [(d["_key"], d["name"], d["rank"], d["score"], d["tag"], d["body"]) for d in docs])
    return con


def column(hits, name):
    return [json.loads(h.payload)[name] for h in hits]


def fill_memory(state, pairs):
    state.handles = {"mem": state.varnoke.DB()}
    state.handles["mem"].put_many(pairs)


def write_directory(state, pairs, folder, n):
    """The build's own compacted directory (state.path)."""
    state.path = str(Path(folder) / f"{state.name}-{n}")
    shutil.rmtree(state.path, ignore_errors=True)
    with state.varnoke.DB(state.path) as db:
        db.put_many(pairs)
        db.compact()


def open_dir(state, mode):
    state.handles[mode] = state.varnoke.DB(state.path)


def close(state, mode):
    state.handles.pop(mode).close()


def query(state, mode, sql):
    state.handles[mode].query(sql)


def members(state, mode, sql, member):
    return column(state.handles[mode].query(sql), member)


def close_all(state):
    for mode in list(state.handles):
        close(state, mode)
    shutil.rmtree(state.path, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    with Builds(args.module) as builds:
        for n in (int(x) for x in args.sizes.split(",")):
            run_size(builds, n, args)
    print("load average %.2f %.2f %.2f" % os.getloadavg())


def run_size(builds, n, args):
    names = list(builds)
    docs = documents(n)
    pairs = [(f"c/{d['_key']}", json.dumps(d)) for d in docs]
    con = peer(docs)
    for name, build in builds.items():
        build.call(fill_memory, pairs)
        # once: the payloads are read, into the columns if they are kept
        seconds = build.timed(query, "mem", QUERIES[0][0])[0]
        print(f"{n}: first query in memory: {QUERIES[0][0][:44]:44} {name} {seconds * 1e3:8.2f} ms")
        build.call(write_directory, pairs, args.dir, n)
    # The first query on a fresh open reads the payloads the columns do not hold yet.
    for sql, _, _ in (QUERIES[0], QUERIES[-1]):
        first = {b: float("inf") for b in names}
        for _ in range(3):
            for b, build in builds.items():
                build.call(open_dir, "fresh")
                first[b] = min(first[b], build.timed(query, "fresh", sql)[0])
                build.call(close, "fresh")
        print(f"{n}: first query after open: {sql[:44]:44} " + " ".join(f"{b} {first[b] * 1e3:8.2f} ms" for b in names))
    builds.call(open_dir, "dir")
    print(f"{n} documents, best of {args.rounds}; ms, and sqlite3 time / build time")
    print(f"{'query':52} {'sqlite3':>8} " + " ".join(f"{m + ' ' + b:>16}" for m in ("mem", "dir") for b in names))
    for sql, peer_sql, member in QUERIES:
        engines = {"sqlite3": lambda s=peer_sql or sql: [r[0] for r in con.execute(s).fetchall()]}
        for mode in ("mem", "dir"):
            for b, call in builds.calls(members, mode, sql, member).items():
                engines[f"{mode} {b}"] = call
        results = best_of(engines, args.rounds)
        want = results["sqlite3"][1]
        for engine, (_, answer) in results.items():
            assert answer == want, f"{engine} differs on {sql}"
        base = results["sqlite3"][0]
        print(f"{sql[:52]:52} {base * 1e3:8.2f} " + " ".join(
            f"{results[e][0] * 1e3:7.2f}({base / results[e][0]:5.2f}x)" for e in engines if e != "sqlite3"))
    builds.call(close_all)


if __name__ == "__main__":
    main()
