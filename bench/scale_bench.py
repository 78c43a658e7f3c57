"""How point writes, point reads, LIMIT/COUNT queries and unindexed scans grow with the size of one
collection, against sqlite3 and duckdb, one run.

For each size (20k, 100k and 500k documents by default) the same documents are loaded into:
  - varnoke (in memory): put_many, with an ordered index on the boolean `active`
    (CREATE INDEX ... USING btree);
  - sqlite3 (in memory), twice: JSON text keyed by slug with an expression index on `active`, and
    typed columns keyed by `_key` with an ordinary index on `active`;
  - duckdb (in memory), typed columns keyed by `_key` (skipped when duckdb is not installed:
    scripts/bootstrap --bench).
Every operation is timed as a batch of calls (writes touch keys no earlier operation touched), and
the best of 3 batches gives the time per call. The table gives varnoke and sqlite3 (JSON) at each
size, the speed-up of varnoke over each peer at the largest size (>1: varnoke faster), and the
growth of the time per call from the smallest to the largest size. Query answers are checked to
agree between the engines. varnoke keeps the numbers a large scan or sort reads (its number
columns), so the best of 3 runs of the numeric ORDER BY reads them from there. Last, resident
memory per document in a fresh process per store (after a throwaway load, so that library code pages
do not count as memory per document; the cold figures include them).

Then the writes beside a hub (20k, 200k and 1M people by default, --hub-sizes): `remove` of a person
the hub links to, `DELETE FROM people WHERE _key = $1` of one, and unlink + link of the hub's edge
to one, against sqlite3 deleting the person's edge rows too; the engines take turns over the same
batches and must agree on the people and the hub's edges left. --hub-rounds sets the timed batches
per operation (default 3; more give steadier figures on a loaded machine).

Run: PYTHONPATH=build python3 bench/scale_bench.py [--sizes 20000,100000,500000,1000000]
     PYTHONPATH=build python3 bench/scale_bench.py --hub-only [--hub-sizes 20000,200000,1000000] [--hub-rounds 3]
"""

import argparse
import csv
import gc
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import varnoke

try:
    import duckdb
except ImportError:  # optional peer
    duckdb = None

WRITES = 200  # calls per batch of a write operation
ROUNDS = 3
QUERY_BATCH_SECONDS = 0.05  # a query batch runs about this long (at least one call, at most 200)


def make_doc(i, active=None):
    return {
        "_key": f"p{i}",
        "name": f"person {i}",
        "email": f"person{i}@example.com",
        "rank": (i * 7919) % 10_000,
        "city": f"city{i % 100}",
        "score": (i * 37 % 100_000) / 100.0,
        "active": (i % 3 == 0) if active is None else active,
    }


COLUMNS = ["_key", "name", "email", "rank", "city", "score", "active"]


def doc_text(doc, collection=False):
    return json.dumps(dict(doc, _collection="people") if collection else doc, separators=(",", ":"))


# ---- engines ------------------------------------------------------------------------------------
# Each engine offers the same operations on (key number, document) so the timing loops are shared.


class Varnoke:
    name = "varnoke"

    def __init__(self, n):
        self.db = varnoke.DB()
        self.db.put_many([(f"people/p{i}", doc_text(make_doc(i), True)) for i in range(n)])
        self.db.execute("CREATE TABLE people (name TEXT, email TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)")
        self.db.execute("CREATE INDEX ON people USING btree (active)")

    def prepare(self, doc):
        return f"people/{doc['_key']}", doc_text(doc, True)

    def put(self, prepared):
        self.db.put(*prepared)

    def remove(self, key):
        self.db.remove(f"people/{key}")

    def delete_key(self, key):
        self.db.execute("DELETE FROM people WHERE _key = $1", [key])

    def get(self, key):
        return self.db.get(f"people/{key}")

    def fetch(self, sql):
        return self.db.query(sql)

    def query(self, sql):
        return [h.slug.partition("/")[2] for h in self.db.query(sql)]

    def count(self):
        return json.loads(self.db.query("SELECT COUNT(*) AS n FROM people")[0].payload)["n"]

    def close(self):
        self.db.close()


class SqliteJson:
    name = "sqlite json"

    def __init__(self, n):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
        self.conn.execute("BEGIN")
        self.conn.executemany("INSERT INTO people VALUES (?, ?)", ((f"people/p{i}", doc_text(make_doc(i))) for i in range(n)))
        self.conn.execute("COMMIT")
        self.conn.execute("CREATE INDEX people_active ON people (json_extract(body, '$.active'))")

    def prepare(self, doc):
        return f"people/{doc['_key']}", doc_text(doc)

    def put(self, prepared):
        self.conn.execute("INSERT OR REPLACE INTO people VALUES (?, ?)", prepared)

    def remove(self, key):
        self.conn.execute("DELETE FROM people WHERE slug = ?", (f"people/{key}",))

    delete_key = remove

    def get(self, key):
        return self.conn.execute("SELECT body FROM people WHERE slug = ?", (f"people/{key}",)).fetchone()

    def fetch(self, sql):
        return self.conn.execute(sql).fetchall()

    def query(self, sql):
        return [json.loads(body)["_key"] for (body,) in self.conn.execute(sql)]

    def count(self):
        return self.conn.execute("SELECT COUNT(*) FROM people").fetchone()[0]

    def close(self):
        self.conn.close()


class Typed:
    """Typed columns keyed by `_key`: sqlite3 or duckdb."""

    TABLE = "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, email TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"
    REPLACE = "INSERT OR REPLACE INTO people VALUES (?, ?, ?, ?, ?, ?, ?)"

    def prepare(self, doc):
        return [doc[c] for c in COLUMNS]

    def put(self, prepared):
        self.conn.execute(self.REPLACE, prepared)

    def remove(self, key):
        self.conn.execute("DELETE FROM people WHERE _key = ?", [key])

    delete_key = remove

    def get(self, key):
        return self.conn.execute("SELECT * FROM people WHERE _key = ?", [key]).fetchone()

    def fetch(self, sql):
        return self.conn.execute(sql).fetchall()

    def query(self, sql):
        return [row[0] for row in self.fetch(sql)]

    def count(self):
        return self.conn.execute("SELECT COUNT(*) FROM people").fetchone()[0]

    def close(self):
        self.conn.close()


class SqliteTyped(Typed):
    name = "sqlite typed"

    def __init__(self, n):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute(self.TABLE)
        self.conn.execute("BEGIN")
        self.conn.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?)",
                              ([d[c] for c in COLUMNS] for d in map(make_doc, range(n))))
        self.conn.execute("COMMIT")
        self.conn.execute("CREATE INDEX people_active ON people (active)")


class DuckTyped(Typed):
    name = "duckdb"

    def __init__(self, n):
        self.conn = duckdb.connect(":memory:")
        self.conn.execute(self.TABLE.replace("TEXT", "VARCHAR").replace("REAL", "DOUBLE"))
        with tempfile.NamedTemporaryFile("w", suffix=".csv", newline="", delete=False) as f:
            writer = csv.writer(f)
            for i in range(n):
                d = make_doc(i)
                writer.writerow([d[c] for c in COLUMNS])
            path = f.name
        try:
            self.conn.execute(f"COPY people FROM '{path}' (HEADER false)")
        finally:
            os.unlink(path)


# ---- operations ---------------------------------------------------------------------------------

# name -> (varnoke SQL, sqlite3 JSON SQL, typed SQL for sqlite3 and duckdb).
QUERIES = {
    "SELECT * FROM people LIMIT 10": (
        "SELECT * FROM people LIMIT 10",
        "SELECT body FROM people LIMIT 10",
        "SELECT * FROM people LIMIT 10",
    ),
    "SELECT * … WHERE score >= 0 LIMIT 10 (unindexed, all match)": (
        "SELECT * FROM people WHERE score >= 0 LIMIT 10",
        "SELECT body FROM people WHERE json_extract(body, '$.score') >= 0 LIMIT 10",
        "SELECT * FROM people WHERE score >= 0 LIMIT 10",
    ),
    "ORDER BY score LIMIT 10 (unindexed)": (
        "SELECT * FROM people ORDER BY score LIMIT 10",
        "SELECT body FROM people ORDER BY json_extract(body, '$.score') LIMIT 10",
        "SELECT * FROM people ORDER BY score LIMIT 10",
    ),
    "ORDER BY city DESC, score LIMIT 10 (unindexed)": (
        "SELECT * FROM people ORDER BY city DESC, score LIMIT 10",
        "SELECT body FROM people ORDER BY json_extract(body, '$.city') DESC, json_extract(body, '$.score') LIMIT 10",
        "SELECT * FROM people ORDER BY city DESC, score LIMIT 10",
    ),
    "unindexed string equality (one row)": (
        "SELECT * FROM people WHERE email = 'person4242@example.com'",
        "SELECT body FROM people WHERE json_extract(body, '$.email') = 'person4242@example.com'",
        "SELECT * FROM people WHERE email = 'person4242@example.com'",
    ),
    "unindexed string IN (1% of rows)": (
        "SELECT * FROM people WHERE city IN ('city7', 'city77')",
        "SELECT body FROM people WHERE json_extract(body, '$.city') IN ('city7', 'city77')",
        "SELECT * FROM people WHERE city IN ('city7', 'city77')",
    ),
}
COUNT_OP = "SELECT COUNT(*) FROM people"
WRITE_OPS = [
    "put new key",
    "put overwrite (first touch of a key)",
    "put flipping an indexed bool of one node",
    "remove",
    "DELETE FROM people WHERE _key = $1",
]
OPERATIONS = WRITE_OPS + list(QUERIES)[:2] + [COUNT_OP, "get"] + list(QUERIES)[2:]


def best_batch(call, batch):
    """Best time per call over ROUNDS batches; `batch(round)` lists the arguments of one batch."""
    best = float("inf")
    for r in range(ROUNDS):
        args = batch(r)
        start = time.perf_counter()
        for a in args:
            call(a)
        best = min(best, (time.perf_counter() - start) / len(args))
    return best


def query_calls(call):
    start = time.perf_counter()
    call()
    once = time.perf_counter() - start
    return max(1, min(200, int(QUERY_BATCH_SECONDS / max(once, 1e-7))))


def time_engine(engine, n, keys):
    """Seconds per call of every operation; `keys` holds, per write operation, ROUNDS lists of key
    numbers no other operation touches."""
    times = {}
    answers = {}
    def puts(docs):
        return [engine.prepare(d) for d in docs]

    times["put new key"] = best_batch(engine.put, lambda r: puts(make_doc(n + 1_000_000 * (r + 1) + j) for j in range(WRITES)))
    times["put overwrite (first touch of a key)"] = best_batch(
        engine.put, lambda r: puts(dict(make_doc(i), name=f"renamed {i}") for i in keys["overwrite"][r]))
    times["put flipping an indexed bool of one node"] = best_batch(
        engine.put, lambda r: puts(make_doc(i, active=i % 3 != 0) for i in keys["flip"][r]))
    for op, kind, call in [("remove", "remove", engine.remove), ("DELETE FROM people WHERE _key = $1", "delete", engine.delete_key)]:
        times[op] = best_batch(call, lambda r, kind=kind: [f"p{i}" for i in keys[kind][r]])
        for r in range(ROUNDS):  # the removed documents come back, so the size stays as loaded
            for i in keys[kind][r]:
                engine.put(engine.prepare(make_doc(i)))
    gets = keys["get"]
    times["get"] = best_batch(engine.get, lambda r: [f"p{i}" for i in gets[r]])
    column = {"varnoke": 0, "sqlite json": 1}.get(engine.name, 2)
    for op, sqls in QUERIES.items():
        sql = sqls[column]
        calls = query_calls(lambda: engine.fetch(sql))
        times[op] = best_batch(lambda _: engine.fetch(sql), lambda r: range(calls))
        answers[op] = engine.query(sql)
    calls = query_calls(lambda: engine.fetch(COUNT_OP))
    times[COUNT_OP] = best_batch(lambda _: engine.fetch(COUNT_OP), lambda r: range(calls))
    answers[COUNT_OP] = engine.count()
    return times, answers


def sort_values(op, keys):
    """The values an ORDER BY query sorts its rows by (rows of equal values may differ per engine)."""
    docs = [make_doc(int(k[1:])) for k in keys]
    fields = ["city", "score"] if "city" in op else ["score"]
    return [tuple(d[f] for f in fields) for d in docs]


def check_answers(answers_by_engine):
    reference = answers_by_engine["varnoke"]
    for name, answers in answers_by_engine.items():
        for op, got in answers.items():
            want = reference[op]
            if op == COUNT_OP:
                same = got == want
            elif op.startswith("ORDER BY"):
                same = sort_values(op, got) == sort_values(op, want)
            else:  # any matching rows will do
                same = len(got) == len(want)
            assert same, (name, op, got, want)


def run_size(n):
    rng = random.Random(n)
    picked = rng.sample(range(n), 4 * ROUNDS * WRITES)
    keys = {kind: [picked[(k * ROUNDS + r) * WRITES:(k * ROUNDS + r + 1) * WRITES] for r in range(ROUNDS)]
            for k, kind in enumerate(["overwrite", "flip", "remove", "delete"])}
    keys["get"] = [[rng.randrange(n) for _ in range(WRITES)] for _ in range(ROUNDS)]
    engines = [Varnoke, SqliteJson, SqliteTyped] + ([DuckTyped] if duckdb else [])
    times = {}
    answers = {}
    for make in engines:
        start = time.perf_counter()
        engine = make(n)
        load = time.perf_counter() - start
        times[make.name], answers[make.name] = time_engine(engine, n, keys)
        engine.close()
        del engine
        gc.collect()
        print(f"  {make.name:12} loaded in {load:6.2f} s", flush=True)
    check_answers(answers)
    return times


# ---- writes beside a hub ------------------------------------------------------------------------
# One node `hub` linked to each of n people; every operation touches a person the hub links to.
# sqlite3 keeps the node rows typed and the edges in their own table indexed on src and on dst, and
# deletes a node's edge rows with it.

HUB_OPS = ["remove", "DELETE FROM people WHERE _key = $1", "unlink + link on the hub"]


class HubVarnoke:
    name = "varnoke"

    def __init__(self, n):
        self.db = varnoke.DB()
        self.db.put("people/hub", doc_text(dict(make_doc(-1), _key="hub"), True))
        self.db.put_many([(f"people/p{i}", doc_text(make_doc(i), True)) for i in range(n)])
        self.db.link_many([("people/hub", f"people/p{i}", "knows") for i in range(n)])

    def run(self, op, i):
        if op == "remove":
            self.db.remove(f"people/p{i}")
        elif op == "unlink + link on the hub":
            self.db.unlink("people/hub", f"people/p{i}", "knows")
            self.db.link("people/hub", f"people/p{i}", "knows")
        else:
            self.db.execute("DELETE FROM people WHERE _key = $1", [f"p{i}"])

    def restore(self, i):
        self.db.put(f"people/p{i}", doc_text(make_doc(i), True))
        self.db.link("people/hub", f"people/p{i}", "knows")

    def answer(self):
        return self.db.node_count(), sorted(e.to_slug.partition("/")[2] for e in self.db.edges_from("people/hub"))


class HubSqlite:
    name = "sqlite3"

    def __init__(self, n):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute(Typed.TABLE)
        self.conn.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT)")
        self.conn.execute("CREATE INDEX edges_src ON edges (src)")
        self.conn.execute("CREATE INDEX edges_dst ON edges (dst)")
        self.conn.execute("BEGIN")
        self.conn.executemany(Typed.REPLACE, ([d[c] for c in COLUMNS] for d in map(make_doc, range(-1, n))))
        self.conn.execute("UPDATE people SET _key = 'hub' WHERE _key = 'p-1'")
        self.conn.executemany("INSERT INTO edges VALUES ('hub', ?, 'knows')", ((f"p{i}",) for i in range(n)))
        self.conn.execute("COMMIT")

    def run(self, op, i):
        key = f"p{i}"
        if op == "unlink + link on the hub":
            self.conn.execute("DELETE FROM edges WHERE src = 'hub' AND dst = ? AND type = 'knows'", (key,))
            self.conn.execute("INSERT INTO edges VALUES ('hub', ?, 'knows')", (key,))
            return
        self.conn.execute("DELETE FROM edges WHERE src = ?", (key,))
        self.conn.execute("DELETE FROM edges WHERE dst = ?", (key,))
        self.conn.execute("DELETE FROM people WHERE _key = ?", (key,))

    def restore(self, i):
        self.conn.execute(Typed.REPLACE, [make_doc(i)[c] for c in COLUMNS])
        self.conn.execute("INSERT INTO edges VALUES ('hub', ?, 'knows')", (f"p{i}",))

    def answer(self):
        count = self.conn.execute("SELECT COUNT(*) FROM people").fetchone()[0]
        return count, sorted(d for (d,) in self.conn.execute("SELECT dst FROM edges WHERE src = 'hub'"))


def run_hub_size(n, rounds):
    """Seconds per operation, engine by engine: a warm call, then `rounds` rounds in which the engines
    take turns over the same batch of people; what a batch removed comes back untimed."""
    engines = [HubVarnoke(n), HubSqlite(n)]
    rng = random.Random(n)
    picked = rng.sample(range(n), len(HUB_OPS) * (rounds + 1) * WRITES)
    times = {}
    for k, op in enumerate(HUB_OPS):
        batches = [picked[(k * (rounds + 1) + r) * WRITES:(k * (rounds + 1) + r + 1) * WRITES] for r in range(rounds + 1)]
        best = {e.name: float("inf") for e in engines}
        for r, batch in enumerate(batches):
            for engine in engines:
                start = time.perf_counter()
                for i in batch if r > 0 else batch[:1]:  # round 0: the warm call
                    engine.run(op, i)
                if r > 0:
                    best[engine.name] = min(best[engine.name], (time.perf_counter() - start) / len(batch))
                if op != "unlink + link on the hub":
                    for i in batch if r > 0 else batch[:1]:
                        engine.restore(i)
        times[op] = best
    answers = [e.answer() for e in engines]
    assert answers[0] == answers[1], "the engines disagree on what stayed"
    return times


def run_hub(sizes, rounds=ROUNDS):
    print(f"\nwrites beside a hub linked to n people (sqlite3 {sqlite3.sqlite_version}: typed rows, edges indexed on src and dst)")
    results = {}
    for n in sizes:
        print(f"hub degree {n}", flush=True)
        results[n] = run_hub_size(n, rounds)
    print_hub_table(sizes, results)


def print_hub_table(sizes, results):
    head = ["operation"] + [f"vk µs @{label(n)}" for n in sizes] + [f"sq µs @{label(n)}" for n in sizes]
    steps = list(zip(sizes, sizes[1:]))
    head += [f"sq/vk @{label(n)}" for n in sizes]
    head += [f"vk growth {label(a)}→{label(b)}" for a, b in steps] + [f"sq growth {label(a)}→{label(b)}" for a, b in steps]
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for op in HUB_OPS:
        vk = [results[n][op]["varnoke"] for n in sizes]
        sq = [results[n][op]["sqlite3"] for n in sizes]
        row = [op] + [fmt(t) for t in vk] + [fmt(t) for t in sq] + [f"{s / v:.2f}" for s, v in zip(sq, vk)]
        row += [f"{vk[k + 1] / vk[k]:.2f}" for k in range(len(steps))] + [f"{sq[k + 1] / sq[k]:.2f}" for k in range(len(steps))]
        print("| " + " | ".join(row) + " |")


# ---- memory -------------------------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load_store(kind, pairs, texts):
    if kind == "varnoke":
        keep = varnoke.DB()
        keep.execute("CREATE TABLE people (name TEXT, email TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)")
        keep.execute("CREATE INDEX ON people USING btree (active)")
        for slug, text in pairs:
            keep.put(slug, text)
        stored = sum(len(keep.get(slug)) for slug, _ in pairs[:1000]) / min(len(pairs), 1000)
    else:
        keep = sqlite3.connect(":memory:")
        keep.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
        keep.execute("CREATE INDEX people_active ON people (json_extract(body, '$.active'))")
        with keep:
            keep.executemany("INSERT INTO people VALUES (?, ?)", texts)
        stored = sum(len(t) for _, t in texts[:1000]) / min(len(texts), 1000)
    return keep, stored


def memory_child(kind, n, warm):
    pairs = [(f"people/p{i}", doc_text(make_doc(i), True)) for i in range(n)]
    texts = [(slug, doc_text(make_doc(i))) for i, (slug, _) in enumerate(pairs)]
    if warm:
        # A throwaway store first, so that the library code a load runs is resident before the
        # measurement: its pages are code, not memory per document.
        load_store(kind, pairs[:100], texts[:100])[0].close()
    gc.collect()
    before = rss_bytes()
    keep, stored = load_store(kind, pairs, texts)
    print(rss_bytes() - before, stored)


def measure_memory(kind, n, warm=True):
    args = [sys.executable, __file__, "--memory", kind, str(n)] + ([] if warm else ["--cold"])
    out = subprocess.run(args, capture_output=True, text=True, check=True, env=os.environ)
    used, stored = out.stdout.split()
    return int(used) / n, float(stored)


# ---- report -------------------------------------------------------------------------------------


def label(n):
    return f"{n // 1_000_000}M" if n % 1_000_000 == 0 else f"{n // 1000}k"


def fmt(seconds):
    us = seconds * 1e6
    return f"{us:.2f}" if us < 10 else f"{us:.1f}" if us < 1000 else f"{us:.0f}"


def print_table(sizes, results):
    big, small = sizes[-1], sizes[0]
    peers = [p for p in ["sqlite typed", "duckdb"] if p in results[big]]
    head = ["operation"] + [f"vk µs @{label(n)}" for n in sizes] + [f"sq µs @{label(n)}" for n in sizes]
    head += [f"sq/vk @{label(big)}"] + [f"{'sqt' if p == 'sqlite typed' else 'dd'}/vk @{label(big)}" for p in peers]
    head += [f"vk growth ({big // small}×)", "sq growth"]
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for op in OPERATIONS:
        vk = [results[n]["varnoke"][op] for n in sizes]
        sq = [results[n]["sqlite json"][op] for n in sizes]
        row = [op] + [fmt(t) for t in vk] + [fmt(t) for t in sq]
        row += [f"{sq[-1] / vk[-1]:.2f}"] + [f"{results[big][p][op] / vk[-1]:.2f}" for p in peers]
        row += [f"{vk[-1] / vk[0]:.1f}", f"{sq[-1] / sq[0]:.1f}"]
        print("| " + " | ".join(row) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20000,100000,500000",
                        help="comma-separated collection sizes (default 20000,100000,500000)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--hub-sizes", default="20000,200000,1000000",
                        help="comma-separated hub degrees for the writes beside a hub (default 20000,200000,1000000)")
    parser.add_argument("--hub-only", action="store_true", help="run only the writes beside a hub")
    parser.add_argument("--hub-rounds", type=int, default=ROUNDS,
                        help=f"timed batches per operation beside the hub (default {ROUNDS})")
    args = parser.parse_args()
    if args.hub_only:
        run_hub(sorted(int(s) for s in args.hub_sizes.split(",")), args.hub_rounds)
        return
    sizes = sorted(int(s) for s in args.sizes.split(","))
    print(f"sqlite {sqlite3.sqlite_version}; duckdb {duckdb.__version__ if duckdb else 'not installed'}; "
          f"{len(doc_text(make_doc(sizes[0]), True))} bytes of JSON put per document")
    results = {}
    for n in sizes:
        print(f"{n} documents", flush=True)
        results[n] = run_size(n)
    print_table(sizes, results)
    run_hub(sorted(int(s) for s in args.hub_sizes.split(",")), args.hub_rounds)
    if args.no_memory:
        return
    print("\nresident memory per document (fresh process per store, each library warmed up by a 100-document")
    print("store first; cold: with the code pages the load touches; sqlite3: JSON text + index on active)")
    print(f"| documents | varnoke B/doc | sqlite3 B/doc | sqlite/varnoke | cold vk / sq B/doc | stored JSON B/doc (vk / sq) |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        vk, vk_text = measure_memory("varnoke", n)
        sq, sq_text = measure_memory("sqlite", n)
        vk_cold, _ = measure_memory("varnoke", n, warm=False)
        sq_cold, _ = measure_memory("sqlite", n, warm=False)
        print(f"| {label(n)} | {vk:.0f} | {sq:.0f} | {sq / vk:.2f} | {vk_cold:.0f} / {sq_cold:.0f} | {vk_text:.0f} / {sq_text:.0f} |")


if __name__ == "__main__":
    if "--memory" in sys.argv:
        at = sys.argv.index("--memory")
        memory_child(sys.argv[at + 1], int(sys.argv[at + 2]), warm="--cold" not in sys.argv)
    else:
        main()
