"""Common queries whose answer stays small, timed at growing collection sizes for two builds of the
module side by side, each in its own process (builds.py; e.g. main's and a branch's): their cost per
call should not grow with the collection.

One collection `c` of N documents (`c/0` .. `c/N-1`, `_key` the number's text, `name` "n<i>",
`rank` i % 1000 with a btree index) and one edge `k` from node i to node (7i + 1) % N, put with
put_many and link_many; `mem` holds it in memory, `dir`, `ro` and `paged` compact it into a
directory and open it with DB(path), DB.open_read_only(path) and DB.open_paged(path), after a few
later writes (paged: also after the open). Every answer is asserted equal across the builds and to
a reference the lookup cannot shortcut (the same condition with an OR branch no lookup bounds; for
a LIMIT, the first rows of the unlimited answer).

  PYTHONPATH=bench taskset -c 0,1 python bench/query_growth_bench.py \\
      --module main=/path/to/main/varnoke/__init__.abi3.so --module after=build/varnoke/__init__.abi3.so \\
      --sizes 20000,200000 --modes mem,dir --dir <a scratch directory>
"""

import json
import os
import shutil

from builds import Builds
from interleaved import best_of, growth_arguments, print_growth
from key_routes_bench import documents

NEVER = " OR zz_never = 1"
# row -> (statement, reference, how many rows of the reference the statement gives: None for all)
QUERIES = {
    "_id =": ("SELECT _key FROM c WHERE _id = 'c/123'", "SELECT _key FROM c WHERE _id = 'c/123'" + NEVER, None),
    "_id IN": ("SELECT _key FROM c WHERE _id IN ('c/1', 'c/2', 'c/late3')",
               "SELECT _key FROM c WHERE _id IN ('c/1', 'c/2', 'c/late3')" + NEVER, None),
    "_id OR, AND": ("SELECT _key FROM c WHERE (_id = 'c/5' OR _id = 'c/9') AND name = 'n9'",
                    "SELECT _key FROM c WHERE (_id = 'c/5' OR _id = 'c/9' OR zz_never = 1) AND name = 'n9'", None),
    "match *1..2 LIMIT 10": ("SELECT b._key FROM MATCH (a:c)-[:k*1..2]->(b) LIMIT 10",
                             "SELECT b._key FROM MATCH (a:c)-[:k*1..2]->(b)", 10),
    "show tables": ("SHOW TABLES", None, None),
    "count rank =": ("SELECT COUNT(*) AS n FROM c WHERE rank = 5", None, None),
    "rank = LIMIT 1": ("SELECT _key FROM c WHERE rank = 5 LIMIT 1", "SELECT _key FROM c WHERE rank = 5", 1),
    "ORDER BY _key LIMIT 5": ("SELECT _key FROM c ORDER BY _key LIMIT 5", "SELECT _key FROM c ORDER BY _key", 5),
    "count all": ("SELECT COUNT(*) AS n FROM c", None, None),
    "name = LIMIT 1": ("SELECT _key FROM c WHERE name = 'n5' LIMIT 1", "SELECT _key FROM c WHERE name = 'n5'", 1),
}
WRITES = {
    "update _id": "UPDATE c SET v = 1 WHERE _id = 'c/77'",
    "delete _id (none)": "DELETE FROM c WHERE _id = 'c/none'",
}


def later_writes(db):
    for i in range(10):
        db.put(f"c/late{i}", json.dumps({"_collection": "c", "_key": f"late{i}", "rank": i, "name": f"x{i}"}))
        db.link(f"c/late{i}", f"c/{i}", "k")


def fill(db, n):
    db.put_many(documents(n))
    db.execute("CREATE INDEX ON c USING btree (rank)")
    db.link_many([(f"c/{i}", f"c/{(i * 7 + 1) % n}", "k") for i in range(n)])


def build(state, n, mode, path):
    """The build's handle (state.db); in a directory mode on its own copy of the compacted directory
    (a writable open locks it), which the first build to need it writes."""
    DB = state.varnoke.DB
    if mode == "mem":
        state.db = DB()
        fill(state.db, n)
        later_writes(state.db)
        return
    if not os.path.exists(path):
        with DB(path) as db:
            fill(db, n)
            db.compact()
            later_writes(db)
    copy = f"{path}-{state.name}"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    if mode == "ro":
        state.db = DB.open_read_only(copy)
    elif mode == "paged":
        state.db = DB.open_paged(copy)
        later_writes(state.db)
    else:
        state.db = DB(copy)


def answer(db, sql):
    if sql.startswith("SHOW"):
        return [h.payload for h in db.show(sql)]
    return [(h.slug, h.payload) for h in db.query(sql)]


def first_answer(state, sql):
    return answer(state.db, sql)


def answers(state, sql, reps):
    return [answer(state.db, sql) for _ in range(reps)][-1]


def executes(state, sql, reps):
    return [state.db.execute(sql) for _ in range(reps)][-1]


def close_db(state):
    state.db.close()


def main():
    args, sizes = growth_arguments("mem,dir", 5)
    results = {}
    with Builds(args.module) as builds:
        for mode in args.modes.split(","):
            for n in sizes:
                path = os.path.join(args.dir, f"c{n}")
                builds.call(build, n, mode, path)
                first = next(iter(builds.values()))
                for row, (sql, reference, cut) in QUERIES.items():
                    expected = first.call(first_answer, reference or sql)
                    if cut is not None:
                        expected = expected[:cut]
                    for name, (best, got) in best_of(builds.calls(answers, sql, args.reps), args.rounds).items():
                        assert got == expected, (mode, n, row, name, got[:3], expected[:3])
                        results[(mode, row, name, n)] = best / args.reps
                if mode != "ro":
                    for row, sql in WRITES.items():
                        for name, (best, got) in best_of(builds.calls(executes, sql, args.reps), args.rounds).items():
                            assert got == (0 if "none" in row else 1), (mode, n, row, name, got)
                            results[(mode, row, name, n)] = best / args.reps
                builds.call(close_db)
                for name in builds:
                    shutil.rmtree(f"{path}-{name}", ignore_errors=True)
            shutil.rmtree(args.dir, ignore_errors=True)
            os.makedirs(args.dir, exist_ok=True)
        rows = sorted({(mode, row) for mode, row, _, _ in results})
        print_growth(results, sizes, builds, rows, 22)


if __name__ == "__main__":
    main()
