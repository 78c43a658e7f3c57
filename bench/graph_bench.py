#!/usr/bin/env python3
"""Edge load and adjacency listing: varnoke against networkx and sqlite3 on the same graph.

Needs, for this benchmark only: `pip install networkx` (not part of the project's bootstrap; the
networkx side is skipped when it is missing) and a build of the module (default build/ in the project;
`--build-dir` to change it).

The graph: `--nodes` nodes "n/<i>" (stored first, not timed) and `--edges` random edges among them
under four edge types, drawn with a fixed seed. Timed, one run each:
- load: varnoke `link_many` of all (from, to, type) tuples on an in-memory DB; networkx
  `MultiDiGraph.add_edges_from`; sqlite3 (in memory) `executemany` into an edge table plus its index
  on the source column, in one transaction.
- listing: every node's outgoing edges as (from, to, type) — varnoke `edges_from` per node (EdgeHit
  objects), networkx adjacency iteration, sqlite3 one indexed SELECT per node.
Reported: seconds per side and the speed-up of varnoke over each peer (above 1 means varnoke is faster).
"""
import argparse
import json
import os
import random
import sqlite3
import sys
import time

EDGE_TYPES = ("knows", "follows", "likes", "blocks")


def make_graph(nodes, edges, seed):
    rng = random.Random(seed)
    slugs = [f"n/{i}" for i in range(nodes)]
    triples = [(slugs[rng.randrange(nodes)], slugs[rng.randrange(nodes)], EDGE_TYPES[rng.randrange(4)])
               for _ in range(edges)]
    return slugs, triples


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run_varnoke(slugs, triples):
    from varnoke import DB

    db = DB()
    db.put_many([(s, json.dumps({"_collection": "n", "_key": s[2:]})) for s in slugs])
    load, _ = timed(lambda: db.link_many(triples))
    assert db.edge_count() == len(triples)

    def listing():
        count = 0
        for s in slugs:
            count += len(db.edges_from(s))
        return count

    listed_s, count = timed(listing)
    db.close()
    return load, listed_s, count


def run_networkx(slugs, triples):
    import networkx as nx

    graph = nx.MultiDiGraph()
    graph.add_nodes_from(slugs)
    load, _ = timed(lambda: graph.add_edges_from((u, v, {"type": t}) for u, v, t in triples))

    def listing():
        count = 0
        for u, neighbours in graph.adjacency():
            rows = [(u, v, data["type"]) for v, keyed in neighbours.items() for data in keyed.values()]
            count += len(rows)
        return count

    listed_s, count = timed(listing)
    return load, listed_s, count


def run_sqlite(slugs, triples):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE edges (src TEXT NOT NULL, dst TEXT NOT NULL, type TEXT NOT NULL)")

    def load():
        with conn:
            conn.executemany("INSERT INTO edges VALUES (?, ?, ?)", triples)
            conn.execute("CREATE INDEX edges_src ON edges (src)")

    load_s, _ = timed(load)

    def listing():
        count = 0
        cursor = conn.cursor()
        for s in slugs:
            count += len(cursor.execute("SELECT src, dst, type FROM edges WHERE src = ?", (s,)).fetchall())
        return count

    listed_s, count = timed(listing)
    conn.close()
    return load_s, listed_s, count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    project = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build-dir", default=os.path.join(project, "build"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.build_dir))

    slugs, triples = make_graph(args.nodes, args.edges, args.seed)
    print(f"graph: {args.nodes} nodes, {args.edges} edges")
    results = {"varnoke": run_varnoke(slugs, triples), "sqlite3": run_sqlite(slugs, triples)}
    try:
        results["networkx"] = run_networkx(slugs, triples)
    except ImportError:
        print("networkx not installed: skipped (pip install networkx)")

    base_load, base_list, base_count = results["varnoke"]
    print(f"{'side':<10} {'load s':>9} {'list s':>9} {'edges listed':>13} {'load x':>8} {'list x':>8}")
    for side, (load, listed_s, count) in results.items():
        assert count == base_count, f"{side} listed {count} edges, varnoke {base_count}"
        print(f"{side:<10} {load:>9.3f} {listed_s:>9.3f} {count:>13} {load / base_load:>8.2f} {listed_s / base_list:>8.2f}")
    print("load x / list x: the peer's time over varnoke's (above 1: varnoke is faster)")


if __name__ == "__main__":
    main()
