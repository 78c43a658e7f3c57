"""The first call after an open against the calls after it: a `_key` lookup, a MATCH from a labelled
`_key` start, a GROUP BY over a btree and a get, each on a fresh handle in a fresh process, beside
sqlite3's first query after connect.

Data: N documents `p/0` .. `p/N-1` ({_collection "p", _key the number's text, a = i % 1000,
grp = i % 100, name}), btree indexes on the integers `a` and `grp`, two "knows" edges a document
(p/i -> p/((7i+1) % N), p/i -> p/((13i+5) % N)), compacted into a directory and then given a log
tail of ten writes (two of them documents whose `_key` is not their slug's, one removal), which
every open replays. Each build writes its own directory in a process of its own (builds.py).
Modes: mem = DB() filled by put_many, dir = DB(path), ro = DB.open_read_only, paged =
DB.open_paged; sqlite3 = a file database of the same rows (primary key on the key, an index on
grp), connected afresh.

Rows, each timed in a process that opens the handle and makes that call first:
  key     SELECT * FROM p WHERE _key = '<k>'
  match   SELECT b._key AS k FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = '<k>'
  group   SELECT grp, COUNT(*) AS n FROM p GROUP BY grp (over the btree on grp)
  get     db.get('p/<k>')
then the same call with other keys (`--later` of them; the best counts as the later call). Per
size, mode, row and build: the open, the best and median first call, the later call and the goal's
bound for the first call (1 ms + 5x the later call; the group row is measured, not bound). Answers
are checked against the data.

    PYTHONPATH=build taskset -c 6,7 python bench/first_call_bench.py --dir <folder> \\
        [--sizes 100000,1000000] [--modes mem,dir,ro,paged] [--rounds 3] \\
        [--module base=<another build's .so> --module new=build/varnoke/__init__.abi3.so]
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

MODES = ("mem", "dir", "ro", "paged")
ROWS = ("key", "match", "group", "get")
SQL = {
    "key": "SELECT * FROM p WHERE _key = '{k}'",
    "match": "SELECT b._key AS k FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = '{k}'",
    "group": "SELECT grp, COUNT(*) AS n FROM p GROUP BY grp",
}
PEER_SQL = {
    "key": "SELECT body FROM p WHERE k = ?",
    "match": "SELECT k FROM p WHERE k IN (SELECT b FROM knows WHERE a = ?)",
    "group": "SELECT grp, COUNT(*) FROM p GROUP BY grp",
    "get": "SELECT body FROM p WHERE k = ?",
}
GOAL_ROWS = ("key", "match")


def document(i):
    return {"_collection": "p", "_key": str(i), "a": i % 1000, "grp": i % 100, "name": f"n{i}"}


def targets(i, n):
    return ((7 * i + 1) % n, (13 * i + 5) % n)


def fill(db, n):
    db.execute("CREATE INDEX ON p USING btree (a)")
    db.execute("CREATE INDEX ON p USING btree (grp)")
    step = 100_000
    for start in range(0, n, step):
        part = range(start, min(n, start + step))
        db.put_many([(f"p/{i}", json.dumps(document(i))) for i in part])
        db.link_many([(f"p/{i}", f"p/{t}", "knows") for i in part for t in targets(i, n)])


def later_writes(db, n):
    """A log tail: new members, two of them odd (a `_key` of their own), a re-put and a removal."""
    for i in range(6):
        db.put(f"p/late{i}", json.dumps({"_collection": "p", "_key": f"late{i}", "a": i, "grp": i, "name": "late"}))
    db.put("p/odd0", json.dumps({"_collection": "p", "_key": "own0", "a": 1, "grp": 1, "name": "odd"}))
    db.put("q/odd1", json.dumps({"_collection": "p", "_key": "own1", "a": 2, "grp": 2, "name": "odd"}))
    db.put(f"p/{n - 1}", json.dumps(document(n - 1)))
    db.remove(f"p/{n - 2}")


def write_directory(state, base, n):
    path = os.path.join(base, state.name)
    shutil.rmtree(path, ignore_errors=True)
    with state.varnoke.DB(path) as db:
        fill(db, n)
        db.compact()
        later_writes(db, n)
    return path


def write_sqlite(path, n):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE p(k TEXT PRIMARY KEY, a INT, grp INT, body TEXT)")
    con.execute("CREATE TABLE knows(a TEXT, b TEXT)")
    con.execute("CREATE INDEX knows_a ON knows(a)")
    con.execute("CREATE INDEX p_grp ON p(grp)")
    con.executemany("INSERT INTO p VALUES (?,?,?,?)",
                    ((str(i), i % 1000, i % 100, json.dumps(document(i))) for i in range(n)))
    con.executemany("INSERT INTO knows VALUES (?,?)",
                    ((str(i), str(t)) for i in range(n) for t in targets(i, n)))
    con.commit()
    con.close()


def keys(n, count):
    """The first call's key, then those of the later calls: spread over the collection."""
    return [str((n // 3 + 7919 * j) % (n - 2)) for j in range(count + 1)]


# ---- what a timed process runs -----------------------------------------------------------------------

def timed(run):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        answer = run()
        return (time.perf_counter() - start) * 1e3, answer
    finally:
        gc.enable()


def engine_call(task):
    """(open, call): the handle made and the call of a key, as the row asks."""
    row, mode, n = task["row"], task["mode"], task["n"]
    if mode == "sqlite3":
        con = None

        def open_handle():
            nonlocal con
            con = sqlite3.connect(task["path"])

        def call(k):
            args = () if row == "group" else (k,)
            return [tuple(r) for r in con.execute(PEER_SQL[row], args).fetchall()]
        return open_handle, call
    module = load(task["module"])
    db = None

    def open_handle():
        nonlocal db
        if mode == "mem":
            db = module.DB()
            fill(db, n)
            later_writes(db, n)
        else:
            db = {"dir": module.DB, "ro": module.DB.open_read_only, "paged": module.DB.open_paged}[mode](task["path"])

    def call(k):
        if row == "get":
            return db.get(f"p/{k}")
        return [h.payload for h in db.query(SQL[row].format(k=k))]
    return open_handle, call


def child(task):
    open_handle, call = engine_call(task)
    opened, _ = timed(open_handle)
    chosen = keys(task["n"], task["later"])
    first, answer = timed(lambda: call(chosen[0]))
    later = []
    for k in chosen[1:]:
        seconds, got = timed(lambda: call(k))
        later.append(seconds)
        check(task["row"], task["mode"], task["n"], k, got)
    check(task["row"], task["mode"], task["n"], chosen[0], answer)
    print(json.dumps({"open": opened, "first": first, "later": min(later)}))


def check(row, mode, n, k, got):
    """The answer the data gives: the document, its two targets' keys, the group counts."""
    i = int(k)
    if mode == "sqlite3":
        if row == "match":
            got = [r[0] for r in got]
            want = sorted({str(t) for t in targets(i, n)})
            assert sorted(got) == want, (row, k, got)
        elif row == "group":
            assert len(got) == 100 and sum(c for _, c in got) == n, (row, got)
        else:
            assert json.loads(got[0][0])["_key"] == k, (row, k, got)
        return
    if row == "key":
        assert len(got) == 1 and json.loads(got[0])["_key"] == k, (row, k, got)
    elif row == "get":
        assert got is not None and json.loads(got)["_key"] == k, (row, k, got)
    elif row == "match":
        found = sorted(json.loads(p)["k"] for p in got)
        want = sorted(str(t) for t in targets(i, n) if t != n - 2)
        assert found == want, (row, k, found, want)
    else:
        counts = {json.loads(p)["grp"]: json.loads(p)["n"] for p in got}
        assert sum(counts.values()) == n - 1 + 8, (row, counts)


def spawn(task):
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(task)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


# ---- the parent ----------------------------------------------------------------------------------------

def prepare(n, specs, folder):
    """Each build's directory, written by that build, and sqlite3's file: their paths."""
    base = os.path.join(folder, f"first{n}")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    with Builds(f"{name}={path}" for name, path in specs.items()) as builds:
        paths = builds.call(write_directory, base, n)
    paths["sqlite3"] = os.path.join(base, "sqlite3.db")
    write_sqlite(paths["sqlite3"], n)
    return base, paths


def show(ms):
    return f"{ms:8.2f} ms" if ms >= 1 else f"{ms * 1e3:8.1f} us"


def run_size(n, specs, args):
    base, paths = prepare(n, specs, args.dir)
    print(f"\n{n:,} documents, {args.rounds} rounds, load {os.getloadavg()[0]:.2f}", flush=True)
    engines = [("sqlite3", "sqlite3")] + [(name, mode) for mode in args.modes.split(",") for name in specs]
    print(f"{'row':6s} {'build':8s} {'mode':7s} {'open':>11s} {'first best':>11s} {'median':>11s} "
          f"{'later':>11s} {'bound':>11s}  met")
    for row in args.rows.split(","):
        runs = {engine: [] for engine in engines}
        for r in range(args.rounds):
            for name, mode in engines[r % len(engines):] + engines[:r % len(engines)]:
                task = {"row": row, "mode": mode, "n": n, "module": specs.get(name), "path": paths[name],
                        "later": args.later}
                runs[(name, mode)].append(spawn(task))
        for (name, mode), got in runs.items():
            first = min(t["first"] for t in got)
            later = min(t["later"] for t in got)
            bound = 1 + 5 * later
            met = ("yes" if first <= bound else "NO") if row in GOAL_ROWS and name != "sqlite3" else "-"
            print(f"{row:6s} {name:8s} {mode:7s} {show(min(t['open'] for t in got))} {show(first)} "
                  f"{show(statistics.median(t['first'] for t in got))} {show(later)} {show(bound)}  {met}",
                  flush=True)
    shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(json.loads(sys.argv[2]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", help="name=path of a build of the module (default: varnoke)")
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--later", type=int, default=20, help="later calls timed after the first")
    parser.add_argument("--dir", required=True, help="folder the databases are built in")
    args = parser.parse_args()
    specs = dict(spec.split("=", 1) for spec in build_specs(args.module))
    print(f"sqlite3 {sqlite3.sqlite_version}, load averages {os.getloadavg()}, "
          f"CPUs {sorted(os.sched_getaffinity(0))}")
    for n in (int(x) for x in args.sizes.split(",")):
        run_size(n, specs, args)


if __name__ == "__main__":
    main()
