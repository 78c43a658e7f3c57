"""Growth of the introspection calls that walk a collection (edges_between, edge_schema,
edge_types_from_collection, SHOW TABLES) with the database, in every open mode, for two builds of
the module side by side (e.g. main's and a branch's), each in its own process (builds.py), their
answers compared.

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

from builds import Builds
from interleaved import best_of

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


def open_mode(state, mode, n, types, work):
    """The build's handle (state.db) in `mode`: memory, or its own copy of the compacted directory,
    which the first build to open one writes."""
    DB = state.varnoke.DB
    if mode == "memory":
        state.db = DB()
        build(state.db, n, types)
        return
    source = os.path.join(work, f"src-{n}-{types}")
    if not os.path.exists(source):
        with DB(source) as db:
            build(db, n, types)
            db.compact()
    copy = os.path.join(work, f"{state.name}-{mode}-{n}-{types}")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(source, copy)
    state.db = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](copy)
    if mode != "read-only":
        state.db.put("c/zz", json.dumps({"_collection": "c", "rank": 5, "v": 0.5}))


def walk(state, call):
    return CALLS[call](state.db)


def close_db(state):
    state.db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", nargs="+", required=True)
    parser.add_argument("--sizes", default="20000,200000")
    parser.add_argument("--modes", default="memory,writable,read-only,paged")
    parser.add_argument("--types", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="walks-")
    try:
        with Builds(args.modules) as builds:
            for mode in args.modes.split(","):
                times = {}
                for n in sizes:
                    builds.call(open_mode, mode, n, args.types, work)
                    for call in CALLS:
                        result = best_of(builds.calls(walk, call), args.rounds)
                        answers = [answer for _, answer in result.values()]
                        assert all(a == answers[0] for a in answers), (mode, n, call)
                        for name, (seconds, _) in result.items():
                            times.setdefault((call, name), []).append(seconds)
                    builds.call(close_db)
                for (call, name), values in times.items():
                    per10 = (values[-1] / values[0]) ** (1 / math.log10(sizes[-1] / sizes[0])) if len(values) > 1 else 1
                    cells = " / ".join(f"{v * 1e3:.3f} ms" for v in values)
                    print(f"| {mode} | {call} | {name} | {cells} | x{per10:.1f} |", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
