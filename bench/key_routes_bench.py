"""Queries whose answer is a few rows by `_key` or a LIKE page, by collection size and open mode,
for two builds of the module side by side (e.g. main's and a branch's): their cost should not grow
with the collection.

One collection `c` of N documents (`c/0` .. `c/N-1`, `_key` the number's text, `name` "n<i>",
`rank` i % 1000 with a btree index), put with put_many; `mem` holds it in memory, `dir` and `paged`
compact it into a directory and open it with DB(path) and DB.open_paged(path), each after a few
later writes. Rows:
  eq key       SELECT _key FROM c WHERE _key = '1'
  eq key row   SELECT * FROM c WHERE _key = '7'
  or keys      SELECT _key FROM c WHERE _key = '1' OR _key = '2'
  in list      SELECT _key FROM c WHERE _key IN ('1','2','3')
  like limit   SELECT _key FROM c WHERE name LIKE 'n12%' LIMIT 5
Answers are asserted equal across the builds and to the same condition with an OR branch no
lookup bounds. `first` rows time the first query of a fresh open (dir, paged), best of 3 opens.

  PYTHONPATH=build taskset -c 0,1 python bench/key_routes_bench.py \\
      --module main=/path/to/main/varnoke/__init__.abi3.so --module after=build/varnoke/__init__.abi3.so \\
      --sizes 20000,200000 --modes mem,dir,paged --dir <a scratch directory>
"""

import json
import os
import shutil
import time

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
}


def documents(n):
    return [(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}"}))
            for i in range(n)]


def later_writes(db):
    for i in range(10):
        db.put(f"c/late{i}", json.dumps({"_collection": "c", "_key": f"late{i}", "rank": i, "name": f"x{i}"}))


def build(module, n, mode, path, copy):
    """Each build opens its own copy of the compacted directory (a writable open locks it)."""
    if mode == "mem":
        db = module.DB()
        db.put_many(documents(n))
        db.execute("CREATE INDEX ON c USING btree (rank)")
        later_writes(db)
        return db
    if not os.path.exists(path):
        with module.DB(path) as db:
            db.put_many(documents(n))
            db.execute("CREATE INDEX ON c USING btree (rank)")
            db.compact()
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    db = opened(module, mode, copy)
    later_writes(db)
    return db


def opened(module, mode, path):
    db = module.DB.open_paged(path) if mode == "paged" else module.DB(path)
    return db


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def main():
    args, modules, sizes = growth_arguments("mem,dir,paged", 20)
    results = {}
    for mode in args.modes.split(","):
        for n in sizes:
            path = os.path.join(args.dir, f"c{n}")
            dbs = {}
            for name, module in modules.items():
                dbs[name] = build(module, n, mode, path, f"{path}-{name}")
            for row, (sql, general) in QUERIES.items():
                expected = slugs(next(iter(dbs.values())), general)
                if row == "like limit":
                    expected = expected[:5]
                engines = {name: (lambda db=db, sql=sql: [slugs(db, sql) for _ in range(args.reps)][-1])
                           for name, db in dbs.items()}
                for name, (best, answer) in best_of(engines, args.rounds).items():
                    assert answer == expected, (mode, n, row, name)
                    results[(mode, row, name, n)] = best / args.reps
            for db in dbs.values():
                db.close()
            if mode != "mem":
                for name, module in modules.items():
                    for row, (sql, _) in QUERIES.items():
                        best = float("inf")
                        for _ in range(3):
                            with opened(module, mode, f"{path}-{name}") as db:
                                start = time.perf_counter()
                                db.query(sql)
                                best = min(best, time.perf_counter() - start)
                        results[(mode, "first " + row, name, n)] = best
                for name in [None, *modules]:
                    shutil.rmtree(path if name is None else f"{path}-{name}")
    rows = sorted({(mode, row) for mode, row, _, _ in results}, key=lambda r: (r[0], r[1].startswith("first"), r[1]))
    print_growth(results, sizes, modules, rows, 18)


if __name__ == "__main__":
    main()
