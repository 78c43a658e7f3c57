"""Queries whose answer is a few rows by `_key` or a LIKE page, by collection size and open mode,
for two builds of the module side by side, each in its own process (builds.py; e.g. main's and a
branch's): their cost should not grow with the collection.

One collection `c` of N documents (`c/0` .. `c/N-1`, `_key` the number's text, `name` "n<i>",
`rank` i % 1000 with a btree index), put with put_many, and N "knows" edges c/i -> c/((7i+1) % N);
`mem` holds it in memory, `dir` and `paged` compact it into a directory and open it with DB(path)
and DB.open_paged(path), each after a few later writes. Rows:
  eq key       SELECT _key FROM c WHERE _key = '1'
  eq key row   SELECT * FROM c WHERE _key = '7'
  or keys      SELECT _key FROM c WHERE _key = '1' OR _key = '2'
  in list      SELECT _key FROM c WHERE _key IN ('1','2','3')
  like limit   SELECT _key FROM c WHERE name LIKE 'n12%' LIMIT 5
  hop key      SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b:c) WHERE b._key = '8'
  hop key end  the same with an unlabelled b
  2 hops key   SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b)-[:knows]->(x) WHERE x._key = '8'
The hop rows walk every start's edges (a hop's label restricts nothing: no lookup lists the nodes
holding a key), so they grow with N; their rows are compared as sets.
Answers are asserted equal across the builds and to the same condition with an OR branch no
lookup bounds. `first` rows time the first query of a fresh open (dir, paged), best of 3 opens.

  PYTHONPATH=build taskset -c 0,1 python bench/key_routes_bench.py \\
      --module main=/path/to/main/varnoke/__init__.abi3.so --module after=build/varnoke/__init__.abi3.so \\
      --sizes 20000,200000 --modes mem,dir,paged --dir <a scratch directory>
"""

import json
import os
import shutil

from builds import Builds
from interleaved import best_of, growth_arguments, print_growth

QUERIES = {
    "eq key": ("SELECT _key FROM c WHERE _key = '1'", "SELECT _key FROM c WHERE _key = '1' OR zz_never = 1"),
    "eq key row": ("SELECT * FROM c WHERE _key = '7'", "SELECT * FROM c WHERE _key = '7' OR zz_never = 1"),
    "or keys": ("SELECT _key FROM c WHERE _key = '1' OR _key = '2'",
                "SELECT _key FROM c WHERE _key = '1' OR _key = '2' OR zz_never = 1"),
    "in list": ("SELECT _key FROM c WHERE _key IN ('1','2','3')",
                "SELECT _key FROM c WHERE _key IN ('1','2','3') OR zz_never = 1"),
    "like limit": ("SELECT _key FROM c WHERE name LIKE 'n12%' LIMIT 5",
                   "SELECT _key FROM c WHERE name LIKE 'n12%'"),
    "hop key": ("SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b:c) WHERE b._key = '8'",
                "SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b:c) WHERE b._key BETWEEN '8' AND '8'"),
    "hop key end": ("SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b) WHERE b._key = '8'",
                    "SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b) WHERE b._key BETWEEN '8' AND '8'"),
    "2 hops key": ("SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b)-[:knows]->(x) WHERE x._key = '8'",
                   "SELECT a._key AS k FROM MATCH (a:c)-[:knows]->(b)-[:knows]->(x) WHERE x._key BETWEEN '8' AND '8'"),
}


def documents(n):
    return [(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}"}))
            for i in range(n)]


def edges(n):
    return [(f"c/{i}", f"c/{(7 * i + 1) % n}", "knows") for i in range(n)]


def later_writes(db):
    for i in range(10):
        db.put(f"c/late{i}", json.dumps({"_collection": "c", "_key": f"late{i}", "rank": i, "name": f"x{i}"}))


def build(state, n, mode, path):
    """The build's handle (state.db); in a directory mode on its own copy of the compacted directory
    (a writable open locks it), which the first build to need it writes."""
    DB = state.varnoke.DB
    if mode == "mem":
        state.db = DB()
        state.db.put_many(documents(n))
        state.db.link_many(edges(n))
        state.db.execute("CREATE INDEX ON c USING btree (rank)")
        later_writes(state.db)
        return
    if not os.path.exists(path):
        with DB(path) as db:
            db.put_many(documents(n))
            db.link_many(edges(n))
            db.execute("CREATE INDEX ON c USING btree (rank)")
            db.compact()
    copy = f"{path}-{state.name}"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    state.db = opened(state.varnoke, mode, copy)
    later_writes(state.db)


def opened(module, mode, path):
    db = module.DB.open_paged(path) if mode == "paged" else module.DB(path)
    return db


def slugs(db, sql):
    """The rows' slugs; a MATCH's rows (no slugs, in no order the builds share) as sorted payloads."""
    if "MATCH" in sql:
        return sorted(h.payload for h in db.query(sql))
    return [h.slug for h in db.query(sql)]


def answer(state, sql):
    return slugs(state.db, sql)


def answers(state, sql, reps):
    return [slugs(state.db, sql) for _ in range(reps)][-1]


def close_db(state):
    state.db.close()


def open_fresh(state, mode, path):
    state.fresh = opened(state.varnoke, mode, f"{path}-{state.name}")


def first_query(state, sql):
    state.fresh.query(sql)


def close_fresh(state):
    state.fresh.close()


def main():
    args, sizes = growth_arguments("mem,dir,paged", 20)
    results = {}
    with Builds(args.module) as builds:
        for mode in args.modes.split(","):
            for n in sizes:
                path = os.path.join(args.dir, f"c{n}")
                builds.call(build, n, mode, path)
                for row, (sql, general) in QUERIES.items():
                    expected = next(iter(builds.values())).call(answer, general)
                    if row == "like limit":
                        expected = expected[:5]
                    for name, (best, got) in best_of(builds.calls(answers, sql, args.reps), args.rounds).items():
                        assert got == expected, (mode, n, row, name)
                        results[(mode, row, name, n)] = best / args.reps
                builds.call(close_db)
                if mode != "mem":
                    for name, each in builds.items():
                        for row, (sql, _) in QUERIES.items():
                            best = float("inf")
                            for _ in range(3):
                                each.call(open_fresh, mode, path)
                                best = min(best, each.timed(first_query, sql)[0])
                                each.call(close_fresh)
                            results[(mode, "first " + row, name, n)] = best
                    for name in [None, *builds]:
                        shutil.rmtree(path if name is None else f"{path}-{name}")
        rows = sorted({(mode, row) for mode, row, _, _ in results},
                      key=lambda r: (r[0], r[1].startswith("first"), r[1]))
        print_growth(results, sizes, builds, rows, 18)


if __name__ == "__main__":
    main()
