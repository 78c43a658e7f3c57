"""Scans that read members of every document: 18 query shapes (filters, ORDER BY ... LIMIT, GROUP BY,
aggregates, DISTINCT, LIKE, projections) over N documents in the four modes, against sqlite3 in memory
holding the same rows without an index.

Documents: {_collection "c", _key i, name "n<i>", rank i % 1000, score (i * 7919) % 100003 / 7, tag a-d,
body 100 x}, loaded by put_many. Modes: mem = DB() (payloads held coded), dir = DB(path) of the
directory after compaction (payloads packed in the file), ro = DB.open_read_only, paged = DB.open_paged
of it. Each build of the module runs in its own process (builds.py) and opens its own copy of the
directory.

    PYTHONPATH=build python bench/scan_bench.py --dir <folder> [--sizes 20000,200000] [--rounds 5] \\
        [--module base=<a copy of another build's .so> --module new=build/varnoke/__init__.abi3.so] \\
        [--rows all|scans|first] [--only "GROUP BY rank,DISTINCT rank"]

--only keeps the queries whose text holds one of the comma-separated pieces.

The timing rule of interleaved.py (warm, every engine in turn each round, best round). Each answer is
checked against sqlite3's where the two say the same thing: counts, names in order (the scores of
the named rows where ties may order differently), group rows, sums, distinct values, row sets. Per
query and build: sqlite3's time, then each mode's time with sqlite3's time over it (x) and, for the
file modes, its time over the memory mode's (m).

The "first" rows time the first query of a fresh handle instead (a lookup by `_id`, one by `_key`s,
SHOW TABLES): each round opens a new handle per build and mode (memory: DB() loaded by put_many;
the opening is not timed) and times its first query, beside sqlite3's first query on a new
connection to a database file holding the same rows; engines take turns, the best round counts.
"""

import argparse
import json
import math
import os
import shutil
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from builds import Builds, build_specs  # noqa: E402
from interleaved import best_of, timed_call  # noqa: E402

MODES = ("mem", "dir", "ro", "paged")
BATCH = 50_000

# (varnoke SQL, sqlite3 SQL, how the answers compare)
QUERIES = [
    ("SELECT COUNT(*) FROM c WHERE name = 'n5'", None, "count"),
    ("SELECT name FROM c ORDER BY name LIMIT 5", None, "names"),
    ("SELECT name FROM c ORDER BY name DESC LIMIT 5", None, "names"),
    ("SELECT name FROM c ORDER BY score LIMIT 5", None, "scores"),
    ("SELECT name FROM c ORDER BY rank, name LIMIT 5", None, "names"),
    ("SELECT name FROM c ORDER BY name LIMIT 5 OFFSET 1000", None, "names"),
    ("SELECT tag, COUNT(*) FROM c GROUP BY tag", None, "groups"),
    ("SELECT rank, COUNT(*) FROM c GROUP BY rank", None, "groups"),
    ("SELECT SUM(score), AVG(rank), MIN(name), MAX(name) FROM c", None, "sums"),
    ("SELECT DISTINCT tag FROM c", None, "distinct"),
    ("SELECT COUNT(*) FROM c WHERE score > 100 AND score < 200", None, "count"),
    ("SELECT COUNT(*) FROM c WHERE name LIKE 'n12%'", None, "count"),
    ("SELECT COUNT(*) FROM c WHERE tag IN ('a','c') AND rank < 10", None, "count"),
    ("SELECT name, score FROM c WHERE rank = 7", None, "pairs"),
    ("SELECT * FROM c WHERE rank = 7", "SELECT k FROM c WHERE rank = 7", "keys"),
    ("SELECT name FROM c WHERE rank < 100 ORDER BY score DESC LIMIT 10", None, "scores"),
    ("SELECT _key FROM c LIMIT 10000", "SELECT k FROM c LIMIT 10000", "some_keys"),
    ("SELECT COUNT(DISTINCT rank) FROM c", None, "count"),
]

# The first query of a fresh handle: (varnoke SQL, sqlite3 SQL on a new connection, how they compare)
FIRST_QUERIES = [
    ("SELECT * FROM c WHERE _id = 'c/5'", "SELECT k FROM c WHERE id = 'c/5'", "keys"),
    ("SELECT * FROM c WHERE _key IN ('5', '7')", "SELECT k FROM c WHERE k IN ('5', '7')", "keys"),
    ("SHOW TABLES", "SELECT 'c', COUNT(*) FROM c", "tables"),
]


def make_docs(n):
    return [{"_collection": "c", "_key": str(i), "name": f"n{i}", "rank": i % 1000,
             "score": (i * 7919) % 100003 / 7.0, "tag": "abcd"[i % 4], "body": "x" * 100} for i in range(n)]


def put_all(db, pairs):
    for lo in range(0, len(pairs), BATCH):
        db.put_many(pairs[lo:lo + BATCH])


def close_enough(a, b):
    return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def check(kind, texts, rows, score_of):
    """Asserts that varnoke's rows (their payload texts) say what sqlite3's rows say."""
    got = [json.loads(t) for t in texts]
    if kind == "count":
        assert [g["count"] for g in got] == [r[0] for r in rows]
    elif kind == "names":
        assert [g["name"] for g in got] == [r[0] for r in rows]
    elif kind == "scores":  # ties on the score may be ordered either way
        assert [score_of[g["name"]] for g in got] == [score_of[r[0]] for r in rows]
    elif kind == "groups":
        key = [k for k in got[0] if k != "count"][0]
        assert sorted((g[key], g["count"]) for g in got) == sorted(rows)
    elif kind == "sums":  # MIN and MAX here take numbers only, where sqlite3 takes the names too
        (g,), (r,) = got, rows
        assert close_enough(g["sum"], r[0]) and close_enough(g["avg"], r[1]), (g, r)
    elif kind == "distinct":
        assert sorted(next(iter(g.values())) for g in got) == sorted(r[0] for r in rows)
    elif kind == "pairs":
        assert sorted((g["name"], g["score"]) for g in got) == sorted(rows)
    elif kind == "keys":
        assert sorted(g["_key"] for g in got) == sorted(r[0] for r in rows)
    elif kind == "tables":
        assert [(g["name"], g["count"]) for g in got] == rows
    elif kind == "some_keys":  # no order: as many keys, each once
        keys = [g["_key"] for g in got]
        assert len(keys) == len(rows) == len(set(keys)), (len(keys), len(rows))
    else:
        raise ValueError(kind)


def payloads(hits):
    return [h.payload for h in hits]


def open_modes(state, source, pairs, folder):
    """The build's four handles (state.handles): memory, and its own copy of the compacted directory
    `source` per mode."""
    DB = state.varnoke.DB
    state.handles = {"mem": DB()}
    put_all(state.handles["mem"], pairs)
    for mode, opener in {"dir": DB, "ro": DB.open_read_only, "paged": DB.open_paged}.items():
        copy = os.path.join(folder, state.name, mode)
        shutil.copytree(source, copy)
        state.handles[mode] = opener(copy)


def query(state, mode, sql):
    return state.handles[mode].query(sql)


def close_all(state):
    for db in state.handles.values():
        db.close()


def fresh_openers(state, source, pairs, folder):
    """Per mode, an opener of a new handle of the build on its own copy of the directory
    (state.openers)."""
    DB = state.varnoke.DB

    def memory():
        db = DB()
        put_all(db, pairs)
        return db

    state.openers = {"mem": memory}
    for mode, opener in {"dir": DB, "ro": DB.open_read_only, "paged": DB.open_paged}.items():
        copy = os.path.join(folder, state.name, f"first-{mode}")
        shutil.copytree(source, copy)
        state.openers[mode] = lambda opener=opener, copy=copy: opener(copy)


def open_fresh(state, mode):
    state.fresh = state.openers[mode]()


def first_query(state, sql):
    return state.fresh.query(sql)


def close_fresh(state):
    state.fresh.close()


def write_source(state, path, pairs):
    with state.varnoke.DB(path) as db:
        put_all(db, pairs)
        db.compact()


def first_peer(lite, sql):
    """sqlite3's first query on a new connection (the connecting not timed): (seconds, rows)."""
    con = sqlite3.connect(lite)
    try:
        return timed_call(lambda: con.execute(sql).fetchall())
    finally:
        con.close()


def run_first(docs, source, pairs, builds, base, rounds):
    lite = os.path.join(base, "first.sqlite")
    con = sqlite3.connect(lite)
    con.execute("CREATE TABLE c(k TEXT, id TEXT, name TEXT, rank INT, score REAL, tag TEXT, body TEXT)")
    con.executemany("INSERT INTO c VALUES (?,?,?,?,?,?,?)", [(d["_key"], f"c/{d['_key']}", d["name"], d["rank"],
                                                              d["score"], d["tag"], d["body"]) for d in docs])
    con.commit()
    con.close()
    builds.call(fresh_openers, source, pairs, base)
    lines = {name: [] for name in builds}
    for sql, peer_sql, kind in FIRST_QUERIES:
        best = {}
        for _ in range(rounds):
            runs = {"sqlite3": first_peer(lite, peer_sql)}
            for name, build in builds.items():
                for mode in MODES:
                    build.call(open_fresh, mode)
                    runs[f"{name}:{mode}"] = build.timed(first_query, sql, digest=payloads)
                    build.call(close_fresh)
            for engine, (t, answer) in runs.items():
                best[engine] = (min(t, best.get(engine, (t,))[0]), answer)
        peer_time, rows = best["sqlite3"]
        for name in builds:
            cells = []
            for mode in MODES:
                t, texts = best[f"{name}:{mode}"]
                check(kind, texts, rows, None)
                cells.append(f"{mode}={t * 1e3:7.2f}({peer_time / t:5.2f}x)")
            lines[name].append(f"first {sql[:52]:52} sq={peer_time * 1e3:7.2f} " + " ".join(cells))
    for name in builds:
        print(f"-- {name}, first query of a fresh handle")
        print("\n".join(lines[name]), flush=True)


def run_size(n, builds, folder, rounds, queries, which):
    docs = make_docs(n)
    pairs = [(f"c/{d['_key']}", json.dumps(d)) for d in docs]
    score_of = {d["name"]: d["score"] for d in docs}
    base = os.path.join(folder, f"n{n}")
    shutil.rmtree(base, ignore_errors=True)
    source = os.path.join(base, "db")
    next(iter(builds.values())).call(write_source, source, pairs)
    if which != "scans":
        print(f"\n{n:,} documents, first queries, best of {rounds}, load {os.getloadavg()[0]:.2f}", flush=True)
        run_first(docs, source, pairs, builds, base, rounds)
    if which == "first":
        shutil.rmtree(base, ignore_errors=True)
        return
    builds.call(open_modes, source, pairs, base)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE c(k TEXT, name TEXT, rank INT, score REAL, tag TEXT, body TEXT)")
    con.executemany("INSERT INTO c VALUES (?,?,?,?,?,?)",
                    [(d["_key"], d["name"], d["rank"], d["score"], d["tag"], d["body"]) for d in docs])
    print(f"\n{n:,} documents, best of {rounds}, processes {[b.process.pid for b in builds.values()]}, "
          f"load {os.getloadavg()[0]:.2f}", flush=True)
    lines = {name: [] for name in builds}
    for sql, peer_sql, kind in queries:
        engines = {"sqlite3": lambda q=peer_sql or sql: con.execute(q).fetchall()}
        for mode in MODES:
            for name, call in builds.calls(query, mode, sql, digest=payloads).items():
                engines[f"{name}:{mode}"] = call
        results = best_of(engines, rounds)
        peer_time, rows = results["sqlite3"]
        for name in builds:
            cells = []
            for mode in MODES:
                t, texts = results[f"{name}:{mode}"]
                check(kind, texts, rows, score_of)
                cell = f"{mode}={t * 1e3:7.2f}({peer_time / t:5.2f}x"
                if mode != "mem":
                    cell += f" {t / results[f'{name}:mem'][0]:4.2f}m"
                cells.append(cell + ")")
            lines[name].append(f"{sql[:58]:58} sq={peer_time * 1e3:7.2f} " + " ".join(cells))
    for name in builds:
        print(f"-- {name}")
        print("\n".join(lines[name]), flush=True)
    builds.call(close_all)
    shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", help="name=path of a build of the module (default: varnoke)")
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", required=True, help="folder the databases are built in")
    parser.add_argument("--rows", choices=("all", "scans", "first"), default="all",
                        help="the scan rows, the first-query rows, or both")
    parser.add_argument("--only", help="comma-separated pieces of the query texts to run (default: all)")
    args = parser.parse_args()
    pieces = args.only.split(",") if args.only else [""]
    queries = [q for q in QUERIES if any(piece in q[0] for piece in pieces)]
    print(f"sqlite3 {sqlite3.sqlite_version}, load averages {os.getloadavg()}, CPUs {sorted(os.sched_getaffinity(0))}")
    with Builds(build_specs(args.module)) as builds:
        for n in (int(x) for x in args.sizes.split(",")):
            run_size(n, builds, args.dir, args.rounds, queries, args.rows)


if __name__ == "__main__":
    main()
