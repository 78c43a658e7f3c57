#!/usr/bin/env python3
"""Whole-graph MATCH queries (counts, aggregates and groups over every path of a chain), varnoke
against Kuzu in the same run, with two point queries beside them.

Needs a build of the module (default build/ in the project; `--build-dir` to change it) and kuzu
(`scripts/bootstrap --bench` installs it; its side is skipped when it is missing).

The graph: `--nodes` nodes "p/<i>" with a number member `n` (a random integer below the node count,
fixed seed) and `--out` random out-edges "k" a node (no self-loops). varnoke loads it with
`put_many` and `link_many`, in memory or, with `--mode`, in a directory opened writable (`path`),
read-only or paged after a compaction, the paged one also with a few writes after it; Kuzu loads
CSV files by COPY into its own on-disk store and answers with `num_threads=1`. Loads are not timed.

Each query runs once warm per side, then `--rounds` rounds with the sides interleaved; a query of
microseconds runs as a batch of calls per round (about 20 ms of them). The best round counts. The
answers of every call must equal across sides (the run stops otherwise); Kuzu's grouped queries
break ties of the count by key, varnoke's keep the groups' first-seen order, so the rows of a count
tied at the LIMIT may differ (see canonical). Reported: best ms per side and Kuzu's time over
varnoke's (above 1: varnoke is faster). Pin the process with taskset.
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

ROW_FORMS = [
    # (name, varnoke SQL, Kuzu Cypher)
    ("count_1hop", "SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)",
     "MATCH (a:p)-[:k]->(b:p) RETURN count(*)"),
    ("count_2hop", "SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p)",
     "MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) RETURN count(*)"),
    ("count_2hop_c_n", "SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE c.n < 1000",
     "MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE c.n < 1000 RETURN count(*)"),
    ("count_2hop_c_n_rev", "SELECT COUNT(*) AS c FROM MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) WHERE c.n < 1000",
     "MATCH (c:p)<-[:k]-(b:p)<-[:k]-(a:p) WHERE c.n < 1000 RETURN count(*)"),
    ("group_b_key", "SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b._key "
     "ORDER BY c DESC LIMIT 10",
     "MATCH (a:p)-[:k]->(b:p) RETURN b.id AS k, count(*) AS c ORDER BY c DESC, k LIMIT 10"),
    ("group_b_n", "SELECT b.n AS k, COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) GROUP BY b.n "
     "ORDER BY c DESC LIMIT 10",
     "MATCH (a:p)-[:k]->(b:p) RETURN b.n AS k, count(*) AS c ORDER BY c DESC, k LIMIT 10"),
    ("sum_a_n_b_n", "SELECT SUM(a.n) AS s FROM MATCH (a:p)-[:k]->(b:p) WHERE b.n < 50000",
     "MATCH (a:p)-[:k]->(b:p) WHERE b.n < 50000 RETURN sum(a.n)"),
]
POINT_FORMS = [
    ("point_1hop", "SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p) WHERE a._key = '{start}'",
     "MATCH (a:p {{id: '{start}'}})-[:k]->(b:p) RETURN count(*)"),
    ("point_2hop", "SELECT COUNT(*) AS c FROM MATCH (a:p)-[:k]->(b:p)-[:k]->(c:p) WHERE a._key = '{start}'",
     "MATCH (a:p {{id: '{start}'}})-[:k]->(b:p)-[:k]->(c:p) RETURN count(*)"),
]


def make_graph(nodes, out, seed):
    rng = random.Random(seed)
    numbers = [rng.randrange(nodes) for _ in range(nodes)]
    edges = []
    for a in range(nodes):
        for _ in range(out):
            b = rng.randrange(nodes - 1)
            edges.append((a, b + (b >= a)))
    return numbers, edges


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def canonical(name, rows):
    """Ties of the count at the LIMIT are cut in each side's own order (varnoke keeps the groups'
    first-seen order, Kuzu orders them by key): the ten counts must be equal, and so must the keys
    of every count above the last one."""
    if name.startswith("group"):
        counts = sorted(int(c) for _, c in rows)
        return counts, sorted(str(k) for k, c in rows if int(c) > counts[0])
    return float(rows)  # a count, or a sum (Kuzu's may come as a Decimal)


def varnoke_side(numbers, edges, mode, workdir):
    from varnoke import DB

    def load(db):
        db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "n": n})) for i, n in enumerate(numbers)])
        db.link_many([(f"p/{a}", f"p/{b}", "k") for a, b in edges])

    if mode == "memory":
        db = DB()
        load(db)
    else:
        path = os.path.join(workdir, "varnoke")
        with DB(path) as built:
            load(built)
            built.compact()
        db = {"path": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
        if mode == "paged":
            # Written after the compaction: in memory beside the files, answers unchanged.
            db.put("p/0", json.dumps({"_collection": "p", "n": numbers[0]}))

    def run(sql):
        hits = db.query(sql)
        rows = [json.loads(h.payload) for h in hits]
        if len(rows) == 1 and len(rows[0]) == 1:
            return list(rows[0].values())[0]
        return [(r["k"], r["c"]) for r in rows]

    return db, run


def kuzu_side(numbers, edges, workdir):
    import kuzu

    with open(os.path.join(workdir, "p.csv"), "w") as f:
        f.writelines(f"{i},{n}\n" for i, n in enumerate(numbers))
    with open(os.path.join(workdir, "k.csv"), "w") as f:
        f.writelines(f"{a},{b}\n" for a, b in edges)
    database = kuzu.Database(os.path.join(workdir, "kuzu"))
    conn = kuzu.Connection(database, num_threads=1)
    conn.execute("CREATE NODE TABLE p(id STRING, n INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE k(FROM p TO p)")
    conn.execute(f"COPY p FROM '{workdir}/p.csv'")
    conn.execute(f"COPY k FROM '{workdir}/k.csv'")

    def run(cypher):
        rows = conn.execute(cypher).get_all()
        if len(rows) == 1 and len(rows[0]) == 1:
            return rows[0][0]
        return [(r[0], r[1]) for r in rows]

    return (database, conn), run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--out", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--mode", choices=["memory", "path", "read-only", "paged"], default="memory")
    parser.add_argument("--only", help="comma-separated query names")
    parser.add_argument("--no-kuzu", action="store_true")
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.build_dir))

    numbers, edges = make_graph(args.nodes, args.out, args.seed)
    start = str(args.nodes // 2)
    forms = ROW_FORMS + [(n, s.format(start=start), c.format(start=start)) for n, s, c in POINT_FORMS]
    if args.only:
        wanted = set(args.only.split(","))
        forms = [f for f in forms if f[0] in wanted]
    workdir = tempfile.mkdtemp(prefix="graph_whole_")
    try:
        sides = {}
        _, sides["varnoke"] = varnoke_side(numbers, edges, args.mode, workdir)
        if not args.no_kuzu:
            try:
                _, sides["kuzu"] = kuzu_side(numbers, edges, workdir)
            except ImportError as missing:
                print(f"kuzu: skipped ({missing})")
        print(f"{args.nodes} nodes, {len(edges)} edges; varnoke {args.mode}; warm, best of {args.rounds} "
              f"interleaved rounds; ms per query")
        header = f"{'query':<22}" + "".join(f"{side:>12}" for side in sides)
        print(header + ("  kuzu/varnoke" if len(sides) > 1 else ""))
        for name, sql, cypher in forms:
            texts = {"varnoke": sql, "kuzu": cypher}
            answers, calls, best = {}, {}, {}
            for side, run in sides.items():
                seconds, answers[side] = timed(lambda: run(texts[side]))
                calls[side] = max(1, min(10_000, int(0.02 / max(seconds, 1e-7))))
            if len({json.dumps(canonical(name, a)) for a in answers.values()}) != 1:
                raise SystemExit(f"{name}: answers differ: {answers}")
            for _ in range(args.rounds):
                for side, run in sides.items():
                    seconds, answer = timed(lambda: [run(texts[side]) for _ in range(calls[side])][-1])
                    if answer != answers[side]:
                        raise SystemExit(f"{name}: {side} answered {answer}, earlier {answers[side]}")
                    best[side] = min(seconds / calls[side], best.get(side, float("inf")))
            line = f"{name:<22}" + "".join(f"{best[side] * 1e3:>12.3f}" for side in sides)
            if "kuzu" in best:
                line += f"  {best['kuzu'] / best['varnoke']:>12.2f}"
            print(line, flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
