"""The first scan over a member on a fresh handle: a member scan (ORDER BY name LIMIT 5, the SUM/AVG
aggregates, a LIKE count, DISTINCT tag) run once right after the handle is made, then again, in the
four modes, beside sqlite3's first and second run of the same query on a fresh connection.

Documents and queries are those of scan_bench.py (200k of {_collection "c", _key, name, rank, score,
tag, body}). Modes: mem = DB() filled by put_many, dir = DB(path) of a fresh copy of the compacted
directory, ro = DB.open_read_only, paged = DB.open_paged of it; sqlite3 = a file database in the same
folder (no index), connected afresh. Each build writes its own directory in a process of its own
(builds.py). Every first and second run is a fresh process (the one that times it), the engines
taking turns round by round; each answer is checked against sqlite3's as
scan_bench.py checks it. Per query, engine and mode: the best and median first run (wall ms and the
process's CPU ms) and the best second run, with sqlite3's first run over the first run (x).

    PYTHONPATH=build python bench/first_scan_bench.py --dir <folder> [--sizes 200000] [--rounds 5] \\
        [--module base=<a copy of another build's .so> --module new=build/varnoke/__init__.abi3.so]
"""

import argparse
import gc
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from builds import Builds, build_specs, load  # noqa: E402
from scan_bench import check, make_docs, put_all  # noqa: E402

MODES = ("mem", "dir", "ro", "paged")
QUERIES = [
    ("SELECT name FROM c ORDER BY name LIMIT 5", "names"),
    ("SELECT SUM(score), AVG(rank), MIN(name), MAX(name) FROM c", "sums"),
    ("SELECT COUNT(*) FROM c WHERE name LIKE 'n12%'", "count"),
    ("SELECT DISTINCT tag FROM c", "distinct"),
]


def timed(run):
    gc.collect()
    gc.disable()
    try:
        wall, cpu = time.perf_counter(), time.process_time()
        answer = run()
        return (time.perf_counter() - wall) * 1e3, (time.process_time() - cpu) * 1e3, answer
    finally:
        gc.enable()


def child(task):
    """Makes the handle, runs the query twice; prints the times and the first answer as JSON."""
    sql, mode = task["sql"], task["mode"]
    if mode == "sqlite3":
        con = sqlite3.connect(task["path"])
        run = lambda: con.execute(sql).fetchall()  # noqa: E731
    else:
        module = load(task["module"])
        if mode == "mem":
            db = module.DB()
            docs = make_docs(task["n"])
            put_all(db, [(f"c/{d['_key']}", json.dumps(d)) for d in docs])
        else:
            opener = {"dir": module.DB, "ro": module.DB.open_read_only, "paged": module.DB.open_paged}[mode]
            db = opener(task["path"])
        run = lambda: [h.payload for h in db.query(sql)]  # noqa: E731
    first_wall, first_cpu, answer = timed(run)
    second_wall, _, again = timed(run)
    assert again == answer
    print(json.dumps({"first": first_wall, "cpu": first_cpu, "second": second_wall, "answer": answer}))


def spawn(task):
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(task)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def write_directory(state, base, pairs):
    path = os.path.join(base, state.name)
    with state.varnoke.DB(path) as db:
        put_all(db, pairs)
        db.compact()
    return path


def prepare(n, specs, folder):
    """The compacted directory (one per build, written by that build) and sqlite3's file; their paths."""
    docs = make_docs(n)
    pairs = [(f"c/{d['_key']}", json.dumps(d)) for d in docs]
    base = os.path.join(folder, f"first{n}")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    with Builds(f"{name}={path}" for name, path in specs.items()) as builds:
        paths = builds.call(write_directory, base, pairs)
    paths["sqlite3"] = os.path.join(base, "sqlite3.db")
    con = sqlite3.connect(paths["sqlite3"])
    con.execute("CREATE TABLE c(k TEXT, name TEXT, rank INT, score REAL, tag TEXT, body TEXT)")
    con.executemany("INSERT INTO c VALUES (?,?,?,?,?,?)",
                    [(d["_key"], d["name"], d["rank"], d["score"], d["tag"], d["body"]) for d in docs])
    con.commit()
    con.close()
    return base, paths, {d["name"]: d["score"] for d in docs}


def run_size(n, specs, folder, rounds):
    base, paths, score_of = prepare(n, specs, folder)
    print(f"\n{n:,} documents, {rounds} rounds, load {os.getloadavg()[0]:.2f}", flush=True)
    engines = [("sqlite3", "sqlite3")] + [(name, mode) for name in specs for mode in MODES]
    for sql, kind in QUERIES:
        times = {engine: [] for engine in engines}
        for r in range(rounds):
            turn = engines[r % len(engines):] + engines[:r % len(engines)]
            for name, mode in turn:
                task = {"sql": sql, "mode": mode, "n": n, "module": specs.get(name), "path": paths[name]}
                if mode == "dir":  # a writable open may write: a fresh copy each time
                    task["path"] = os.path.join(base, "copy")
                    shutil.rmtree(task["path"], ignore_errors=True)
                    shutil.copytree(paths[name], task["path"])
                times[(name, mode)].append(spawn(task))
        rows = [tuple(r) for r in times[("sqlite3", "sqlite3")][0]["answer"]]
        peer = min(t["first"] for t in times[("sqlite3", "sqlite3")])
        print(f"-- {sql}")
        for engine, runs in times.items():
            if engine[0] != "sqlite3":
                for run in runs:
                    check(kind, run["answer"], rows, score_of)
            firsts = [t["first"] for t in runs]
            print(f"{engine[0]:8s} {engine[1]:7s} first best {min(firsts):7.1f} median {statistics.median(firsts):7.1f}"
                  f" ms (cpu best {min(t['cpu'] for t in runs):7.1f}), second best"
                  f" {min(t['second'] for t in runs):6.1f} ms, x {peer / min(firsts):5.2f}", flush=True)
    shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(json.loads(sys.argv[2]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", help="name=path of a build of the module (default: varnoke)")
    parser.add_argument("--sizes", default="200000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", required=True, help="folder the databases are built in")
    args = parser.parse_args()
    specs = dict(spec.split("=", 1) for spec in build_specs(args.module))
    print(f"sqlite3 {sqlite3.sqlite_version}, load averages {os.getloadavg()}, CPUs {sorted(os.sched_getaffinity(0))}")
    for n in (int(x) for x in args.sizes.split(",")):
        run_size(n, specs, args.dir, args.rounds)


if __name__ == "__main__":
    main()
