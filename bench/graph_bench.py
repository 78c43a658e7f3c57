#!/usr/bin/env python3
"""Edge load and adjacency listing, then MATCH queries: varnoke against kuzu, sqlite3 and networkx on
the same graph.

Needs a build of the module (default build/ in the project; `--build-dir` to change it) and the peers:
networkx comes with `scripts/bootstrap` (its side is skipped when it is missing), kuzu with
`scripts/bootstrap --bench`.

The graph: `--nodes` nodes "n/<i>" (stored first, not timed) and `--edges` random edges among them
under four edge types, drawn with a fixed seed. Timed, one run each:
- load: varnoke `link_many` of all (from, to, type) tuples on an in-memory DB; networkx
  `MultiDiGraph.add_edges_from`; sqlite3 (in memory) `executemany` into an edge table plus its index
  on the source column, in one transaction.
- listing: every node's outgoing edges as (from, to, type) — varnoke `edges_from` per node (EdgeHit
  objects), networkx adjacency iteration, sqlite3 one indexed SELECT per node.
Reported: seconds per side and the speed-up of varnoke over each peer (above 1 means varnoke is faster).

MATCH queries (`--persons` persons with an age, `--knows` distinct "knows" edges, skewed so that a few
persons have many friends, like the LDBC social network; skipped with `--no-queries`). Every side loads
the graph in this one process ("load s", one run), then each query runs once warm and then
`--rounds` times per side, the sides interleaved round by round (time.perf_counter, the process's CPU
affinity left alone); a query that takes microseconds runs as a batch of calls per round (as many as
fill about 20 ms, decided from the warm call), and the best round's time per call counts:
- 1hop: friends of one person (a person of median rank), counted;
- 2hop: friends of friends of that person, counted per walk;
- fof: distinct friends of friends older than 40;
- fof_typed: fof with `age INTEGER` declared on the person collection (varnoke only; the peers repeat fof);
- top10: the ten persons with the most friends (compared by their degrees);
- reach3: distinct persons reachable from that person in 1 to 3 hops;
- shortest: the shortest path length (-1 when none) between 20 random pairs of persons, one query
  each: varnoke MATCH SHORTEST, kuzu `[:knows* SHORTEST 1..30]`, networkx shortest_path_length
  (sqlite3 has no side for it).
varnoke uses SELECT ... FROM MATCH; kuzu Cypher on an in-memory database; sqlite3 an edge table with an
index on the source and a recursive CTE for reach3; networkx a DiGraph. The answers of every round must
agree across sides (the run stops otherwise). Reported: best seconds per side, the ratio peer time over
varnoke time per query, and varnoke's resident memory growth per edge while loading the edges. The
machine's other load makes single numbers noisy: repeat the run, or raise `--rounds`.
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


# ---- MATCH queries ------------------------------------------------------------------------------

def make_social(persons, knows, seed):
    rng = random.Random(seed)
    ages = [18 + rng.randrange(60) for _ in range(persons)]
    edges = set()
    while len(edges) < knows:
        # Squared uniform draws skew both ends toward low ids: a few hubs, a long tail.
        a = int(persons * rng.random() ** 2)
        b = int(persons * rng.random() ** 2)
        if a != b:
            edges.add((a, b))
    return ages, sorted(edges)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def person_queries_varnoke(ages, edges, start, pairs):
    from varnoke import DB

    db = DB()
    db.put_many([(f"person/{i}", json.dumps({"_collection": "person", "age": age})) for i, age in enumerate(ages)])
    before = rss_bytes()
    load, _ = timed(lambda: db.link_many([(f"person/{a}", f"person/{b}", "knows") for a, b in edges]))
    per_edge = (rss_bytes() - before) / len(edges)
    s = f"'{start}'"
    one = lambda q: json.loads(db.query(q)[0].payload)
    # Each text is made once, as the peers' query texts are: a repeated text runs its remembered plan.
    one_hop = f"SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b) WHERE a._key = {s}"
    two_hop = f"SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE a._key = {s}"
    fof = (f"SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) "
           f"WHERE a._key = {s} AND c.age > 40")
    top10 = ("SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:person)-[:knows]->(b) GROUP BY a._key "
             "ORDER BY d DESC LIMIT 10")
    reach3 = f"SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:person)-[:knows*1..3]->(c) WHERE a._key = {s}"
    shortest = [f"SELECT length(p) AS h FROM MATCH SHORTEST (a:person)-[p:knows*]->(b:person) "
                f"WHERE a._key = '{x}' AND b._key = '{y}'" for x, y in pairs]
    queries = {
        "1hop": lambda: one(one_hop)["n"],
        "2hop": lambda: one(two_hop)["n"],
        "fof": lambda: one(fof)["n"],
        "top10": lambda: [json.loads(h.payload)["d"] for h in db.query(top10)],
        "reach3": lambda: one(reach3)["n"],
        "shortest": lambda: [(json.loads(hits[0].payload)["h"] if hits else -1)
                             for hits in (db.query(q) for q in shortest)],
    }
    return load, per_edge, queries


def person_queries_kuzu(ages, edges, start, pairs):
    import tempfile
    import kuzu

    tmp = tempfile.mkdtemp()
    with open(os.path.join(tmp, "p.csv"), "w") as f:
        f.writelines(f"{i},{age}\n" for i, age in enumerate(ages))
    with open(os.path.join(tmp, "k.csv"), "w") as f:
        f.writelines(f"{a},{b}\n" for a, b in edges)
    conn = kuzu.Connection(kuzu.Database(":memory:"))
    conn.execute("CREATE NODE TABLE person(id STRING, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE knows(FROM person TO person)")
    conn.execute(f"COPY person FROM '{tmp}/p.csv'")
    load, _ = timed(lambda: conn.execute(f"COPY knows FROM '{tmp}/k.csv'"))
    one = lambda q: conn.execute(q).get_next()[0]
    s = f"'{start}'"
    queries = {
        "1hop": lambda: one(f"MATCH (a:person {{id: {s}}})-[:knows]->(b) RETURN count(*)"),
        "2hop": lambda: one(f"MATCH (a:person {{id: {s}}})-[:knows]->(b)-[:knows]->(c) RETURN count(*)"),
        "fof": lambda: one(f"MATCH (a:person {{id: {s}}})-[:knows]->(b)-[:knows]->(c) WHERE c.age > 40 "
                           f"RETURN count(DISTINCT c.id)"),
        "top10": lambda: [r[1] for r in conn.execute(
            "MATCH (a:person)-[:knows]->(b) RETURN a.id, count(*) AS d ORDER BY d DESC LIMIT 10").get_all()],
        "reach3": lambda: one(f"MATCH (a:person {{id: {s}}})-[:knows*1..3]->(c) RETURN count(DISTINCT c.id)"),
        "shortest": lambda: [
            (r.get_next()[0] if r.has_next() else -1)
            for r in (conn.execute(f"MATCH p = (a:person {{id: '{x}'}})-[:knows* SHORTEST 1..30]->"
                                   f"(b:person {{id: '{y}'}}) RETURN length(p)") for x, y in pairs)],
    }
    return load, None, queries


def person_queries_sqlite(ages, edges, start, pairs):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, age INTEGER)")
    conn.execute("CREATE TABLE knows (src INTEGER NOT NULL, dst INTEGER NOT NULL)")
    with conn:
        conn.executemany("INSERT INTO person VALUES (?, ?)", enumerate(ages))

    def load():
        with conn:
            conn.executemany("INSERT INTO knows VALUES (?, ?)", edges)
            conn.execute("CREATE INDEX knows_src ON knows (src)")

    load_s, _ = timed(load)
    one = lambda q: conn.execute(q, (int(start),)).fetchone()[0]
    queries = {
        "1hop": lambda: one("SELECT COUNT(*) FROM knows WHERE src = ?"),
        "2hop": lambda: one("SELECT COUNT(*) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst WHERE k1.src = ?"),
        "fof": lambda: one("SELECT COUNT(DISTINCT k2.dst) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst "
                           "JOIN person p ON p.id = k2.dst WHERE k1.src = ? AND p.age > 40"),
        "top10": lambda: [r[0] for r in conn.execute(
            "SELECT COUNT(*) AS d FROM knows GROUP BY src ORDER BY d DESC LIMIT 10")],
        "reach3": lambda: one("WITH RECURSIVE r(n, d) AS (SELECT ?, 0 UNION SELECT k.dst, r.d + 1 FROM r "
                              "JOIN knows k ON k.src = r.n WHERE r.d < 3) SELECT COUNT(DISTINCT n) FROM r WHERE d > 0"),
    }
    return load_s, None, queries


def person_queries_networkx(ages, edges, start, pairs):
    import networkx as nx

    graph = nx.DiGraph()
    graph.add_nodes_from(range(len(ages)))
    load, _ = timed(lambda: graph.add_edges_from(edges))
    a = int(start)

    def reach(depth):
        seen, frontier = set(), {a}
        for _ in range(depth):
            frontier = {c for b in frontier for c in graph.successors(b)}
            seen |= frontier
        return len(seen)

    queries = {
        "1hop": lambda: graph.out_degree(a),
        "2hop": lambda: sum(graph.out_degree(b) for b in graph.successors(a)),
        "fof": lambda: len({c for b in graph.successors(a) for c in graph.successors(b) if ages[c] > 40}),
        "top10": lambda: sorted((d for _, d in graph.out_degree()), reverse=True)[:10],
        "reach3": lambda: reach(3),
        "shortest": lambda: [shortest_length(graph, int(x), int(y)) for x, y in pairs],
    }
    return load, None, queries


def shortest_length(graph, a, b):
    import networkx as nx

    try:
        return nx.shortest_path_length(graph, a, b)
    except nx.NetworkXNoPath:
        return -1


QUERY_SIDES = {"varnoke": person_queries_varnoke, "kuzu": person_queries_kuzu, "sqlite3": person_queries_sqlite,
               "networkx": person_queries_networkx}


SHORTEST_PAIRS = 20


def typed_fof_varnoke(ages, edges, start):
    """fof on a second varnoke database whose person collection declares `age INTEGER`."""
    from varnoke import DB

    db = DB()
    db.execute("CREATE TABLE person (age INTEGER)")
    db.put_many([(f"person/{i}", json.dumps({"_collection": "person", "age": age})) for i, age in enumerate(ages)])
    db.link_many([(f"person/{a}", f"person/{b}", "knows") for a, b in edges])
    query = (f"SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) "
             f"WHERE a._key = '{start}' AND c.age > 40")
    return lambda: json.loads(db.query(query)[0].payload)["n"]


def run_queries(args):
    ages, edges = make_social(args.persons, args.knows, args.seed)
    degree = {}
    for a, _ in edges:
        degree[a] = degree.get(a, 0) + 1
    start = str(sorted(degree, key=lambda p: (degree[p], p))[len(degree) // 2])
    rng = random.Random(args.seed + 1)
    pairs = [(str(rng.randrange(args.persons)), str(rng.randrange(args.persons))) for _ in range(SHORTEST_PAIRS)]
    print(f"\nMATCH queries: {args.persons} persons, {args.knows} knows edges; warm, best of {args.rounds} "
          f"interleaved rounds")
    sides, loads, per_edge = {}, {}, None
    for side, make in QUERY_SIDES.items():
        try:
            load, memory, queries = make(ages, edges, start, pairs)
        except ImportError as missing:
            print(f"{side}: skipped ({missing})")
            continue
        sides[side], loads[side] = queries, load
        if side == "varnoke":
            per_edge = memory
    sides["varnoke"]["fof_typed"] = typed_fof_varnoke(ages, edges, start)
    for side in sides:
        if side != "varnoke" and "fof" in sides[side]:
            sides[side]["fof_typed"] = sides[side]["fof"]
    names = list(sides["varnoke"])
    best = {side: {} for side in sides}
    answers = {}
    for name in names:
        runners = {side: queries[name] for side, queries in sides.items() if name in queries}
        calls = {}
        for side, fn in runners.items():
            seconds, answers.setdefault(name, {})[side] = timed(fn)  # warm call
            # Queries of microseconds are timed over a batch of calls, so one round lasts ~20 ms.
            calls[side] = max(1, min(10_000, int(0.02 / max(seconds, 1e-7))))
        for _ in range(args.rounds):
            for side, fn in runners.items():
                seconds, answer = timed(lambda: [fn() for _ in range(calls[side])][-1])
                if answer != answers[name][side]:
                    raise SystemExit(f"{name}: {side} answered {answer}, earlier {answers[name][side]}")
                best[side][name] = min(seconds / calls[side], best[side].get(name, float("inf")))
        if len({json.dumps(a) for a in answers[name].values()}) != 1:
            raise SystemExit(f"{name}: ANSWERS DIFFER {answers[name]}")
    print(f"{'side':<10} {'load s':>8} " + " ".join(f"{n + ' s':>11}" for n in names))
    for side in sides:
        print(f"{side:<10} {loads[side]:>8.3f} " +
              " ".join(f"{best[side][n]:>11.6f}" if n in best[side] else f"{'-':>11}" for n in names))
    print("peer time over varnoke time (above 1: varnoke is faster):")
    for side in sides:
        if side == "varnoke":
            continue
        ratios = " ".join(f"{best[side][n] / best['varnoke'][n]:>11.2f}" if n in best[side] else f"{'-':>11}"
                          for n in names)
        print(f"{side:<10} {'':>8} {ratios}")
    for n in names:
        print(f"{n}: answers agree {answers[n]['varnoke']}")
    print(f"varnoke resident memory growth while linking: {per_edge:.1f} bytes per edge")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--persons", type=int, default=100_000)
    parser.add_argument("--knows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-queries", action="store_true")
    parser.add_argument("--only-queries", action="store_true", help="skip the edge load and listing part")
    project = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build-dir", default=os.path.join(project, "build"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.build_dir))
    if args.only_queries:
        run_queries(args)
        return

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
    if not args.no_queries:
        run_queries(args)


if __name__ == "__main__":
    main()
