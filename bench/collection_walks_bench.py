"""Growth of the introspection calls that walk a collection (edges_between, edge_schema,
edge_types_from_collection, SHOW TABLES) with the database, in every open mode, for two builds of
the module side by side (e.g. main's and a branch's), their answers compared.

The graph: n nodes of collection c, one edge each (c/i -> c/(7i+1), type k); with --types 2 one
more edge of type k2, so that the summaries cannot stop before they walked every member. Directory
modes open copies of one compacted directory and put one node after the open.

    PYTHONPATH=build taskset -c 6,7 python bench/collection_walks_bench.py \\
        --modules before=<main build>/varnoke/__init__.abi3.so after=build/varnoke/__init__.abi3.so \\
        --sizes 20000,200000 --modes memory,writable,read-only,paged
"""

import argparse
import json
import math
import os
import random
import shutil
import tempfile

from interleaved import best_of, load_modules

CALLS = {
    "edges_between": lambda db: sorted((e.from_slug, e.to_slug) for e in db.edges_between("c/5", "c/36")),
    "edge_schema": lambda db: db.edge_schema(),
    "edge_types_from_collection": lambda db: db.edge_types_from_collection("c"),
    "SHOW TABLES": lambda db: [h.payload for h in db.query("SHOW TABLES")],
}


def build(db, n, types):
    rng = random.Random(0)
    db.put_many([(f"c/{i}", json.dumps({"_collection": "c", "_key": str(i), "rank": i % 1000, "name": f"n{i}",
                                        "v": rng.random(), "tag": "abc"[i % 3]})) for i in range(n)])
    db.link_many([(f"c/{i}", f"c/{(i * 7 + 1) % n}", "k") for i in range(n)])
    if types > 1:
        db.link("c/0", "c/1", "k2")


def open_all(modules, mode, n, types, work):
    if mode == "memory":
        handles = {}
        for name, module in modules.items():
            handles[name] = module.DB()
            build(handles[name], n, types)
        return handles
    source = os.path.join(work, f"src-{n}-{types}")
    if not os.path.exists(source):
        with next(iter(modules.values())).DB(source) as db:
            build(db, n, types)
            db.compact()
    handles = {}
    for name, module in modules.items():
        copy = os.path.join(work, f"{name}-{mode}-{n}-{types}")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(source, copy)
        opener = {"writable": module.DB, "read-only": module.DB.open_read_only, "paged": module.DB.open_paged}[mode]
        handles[name] = opener(copy)
        if mode != "read-only":
            handles[name].put("c/zz", json.dumps({"_collection": "c", "rank": 5, "v": 0.5}))
    return handles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", nargs="+", required=True)
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--modes", default="memory,writable,read-only,paged")
    parser.add_argument("--types", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    modules = load_modules(args.modules)
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="walks-")
    try:
        for mode in args.modes.split(","):
            times = {}
            for n in sizes:
                handles = open_all(modules, mode, n, args.types, work)
                for call, fn in CALLS.items():
                    result = best_of({name: (lambda db=db: fn(db)) for name, db in handles.items()}, args.rounds)
                    answers = [answer for _, answer in result.values()]
                    assert all(a == answers[0] for a in answers), (mode, n, call)
                    for name, (seconds, _) in result.items():
                        times.setdefault((call, name), []).append(seconds)
                for db in handles.values():
                    db.close()
            for (call, name), values in times.items():
                per10 = (values[-1] / values[0]) ** (1 / math.log10(sizes[-1] / sizes[0])) if len(values) > 1 else 1
                cells = " / ".join(f"{v * 1e3:.3f} ms" for v in values)
                print(f"| {mode} | {call} | {name} | {cells} | x{per10:.1f} |", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
