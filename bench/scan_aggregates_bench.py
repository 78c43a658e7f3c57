"""Aggregates, DISTINCT, GROUP BY and LIKE over a whole collection without an index, in memory
(`DB()` filled by `put_many`), over builds of the module side by side in one process and beside
sqlite3 in memory on the same rows without an index (the timing rule of interleaved.py: warm,
rounds taken in turn, best round).

Documents {_collection: "c", _key, name "n<i>", rank i % 1000, score float, tag a-d, body 100 x}.

    PYTHONPATH=build python bench/scan_aggregates_bench.py --module main=<a copy of another build's .so> \\
        --module branch=build/varnoke/__init__.abi3.so [--sizes 20000,200000] [--rounds 5]

Prints each query's best time per build and sqlite3's, with sqlite3's time over each build's, after
checking that every build and sqlite3 give the same answer.
"""

import argparse
import json
import os
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from interleaved import best_of, load_modules  # noqa: E402

QUERIES = [
    "SELECT SUM(score), AVG(rank), MIN(name), MAX(name) FROM c",
    "SELECT DISTINCT tag FROM c",
    "SELECT COUNT(DISTINCT rank) FROM c",
    "SELECT COUNT(*) FROM c WHERE name LIKE 'n12%'",
    "SELECT rank, COUNT(*) FROM c GROUP BY rank",
]


def documents(n):
    return [{"_collection": "c", "_key": str(i), "name": f"n{i}", "rank": i % 1000,
             "score": (i * 7919) % 100003 / 7.0, "tag": "abcd"[i % 4], "body": "x" * 100} for i in range(n)]


def varnoke_answer(hits, query):
    """Rows as sorted tuples of their values, aggregates that sqlite3 leaves to text (MIN/MAX of
    strings) left out."""
    rows = []
    for h in hits:
        row = json.loads(h.payload)
        rows.append(tuple(sorted((k, round(v, 6) if isinstance(v, float) else v) for k, v in row.items()
                                 if not (k in ("min", "max") and "MIN(name)" in query))))
    return sorted(rows)


def sqlite_answer(result):
    names, rows = result
    out = []
    for r in rows:
        row = {}
        for name, v in zip(names, r):
            key = {"SUM(score)": "sum", "AVG(rank)": "avg", "COUNT(*)": "count",
                   "COUNT(DISTINCT rank)": "count"}.get(name, name)
            if name in ("MIN(name)", "MAX(name)"):
                continue
            row[key] = round(v, 6) if isinstance(v, float) else v
        out.append(tuple(sorted(row.items())))
    return sorted(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True, help="name=path of a build of the module")
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    modules = load_modules(args.module)
    names = list(modules)
    print(f"pid {os.getpid()}, load average {os.getloadavg()}, best of {args.rounds}")
    for n in (int(x) for x in args.sizes.split(",")):
        docs = documents(n)
        pairs = [(f"c/{d['_key']}", json.dumps(d)) for d in docs]
        dbs = {}
        for name, module in modules.items():
            dbs[name] = module.DB()
            dbs[name].put_many(pairs)
        con = sqlite3.connect(":memory:")
        con.execute("create table c(k text, name text, rank int, score real, tag text, body text)")
        con.executemany("insert into c values (?,?,?,?,?,?)",
                        [(d["_key"], d["name"], d["rank"], d["score"], d["tag"], d["body"]) for d in docs])
        print(f"\n{n:,} documents")
        print(f"{'query':58}" + "".join(f"{x:>11}" for x in names) + f"{'sqlite3':>11}" +
              "".join(f"{'sq/' + x:>10}" for x in names))
        for q in QUERIES:
            engines = {x: (lambda db=dbs[x]: db.query(q)) for x in names}
            engines["sqlite3"] = lambda: (lambda cur: ([d[0] for d in cur.description], cur.fetchall()))(con.execute(q))
            results = best_of(engines, args.rounds)
            answers = {x: varnoke_answer(results[x][1], q) for x in names}
            assert all(a == answers[names[0]] for a in answers.values()), f"builds disagree on {q}"
            sq = sqlite_answer(results["sqlite3"][1])
            assert sq == answers[names[0]], (q, sq[:3], answers[names[0]][:3])
            times = {x: t for x, (t, _) in results.items()}
            print(f"{q:58}" + "".join(f"{times[x] * 1e3:9.2f}ms" for x in names) +
                  f"{times['sqlite3'] * 1e3:9.2f}ms" + "".join(f"{times['sqlite3'] / times[x]:9.2f}x" for x in names),
                  flush=True)
        for db in dbs.values():
            db.close()


if __name__ == "__main__":
    main()
