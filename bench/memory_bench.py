"""Resident memory per document in memory mode, against sqlite3 and duckdb in memory.

The documents are those of bench/growth_bench.py: one collection `item`, a unique `rank`, a `body`
of 4 to 12 words drawn with Zipf frequencies from 20,000 words, and a GeoJSON point (about 188
bytes of JSON each). Each store is loaded in a fresh child process:
  - varnoke: `DB()`, `put_many` in batches of 50,000 (slug `item/<i>`, the key of the peers'
    rows too); with `--btree`, also a
    second varnoke row with an ordered index on `rank` declared first;
  - sqlite3 (`:memory:`): a table of the key (primary key, so indexed) and the JSON text,
    `executemany` in one transaction;
  - duckdb (`:memory:`, one thread): the same table, `executemany` of the same rows.
The texts are made before the measurement, and every library first loads a 100-document store
that is then dropped, so that neither the input nor code pages count. The figure is the growth of
the resident set (VmRSS from /proc/self/statm) over the load, divided by the number of documents.
Answers are asserted in every child: the count, and a few documents read back by key equal to the
ones given (varnoke's with its system fields added).

Run: PYTHONPATH=build taskset -c 2,3 python3 bench/memory_bench.py [--sizes 100000,1000000] [--btree]
"""

import argparse
import gc
import json
import os
import random
import sqlite3
import subprocess
import sys

BATCH = 50_000
PROBES = (0, 1, 4_999, 77_777, 99_999, 654_321, 999_999)


def make_texts(n, seed=7):
    from text_bench import make_words, zipf_weights  # the growth bench's words

    rng = random.Random(seed)
    words = make_words(20_000, random.Random(42))
    weights = zipf_weights(len(words))
    ranks = list(range(n))
    rng.shuffle(ranks)
    span = 360.0 * n / 1_000_000
    texts = []
    for i in range(n):
        body = " ".join(rng.choices(words, weights, k=rng.randint(4, 12)))
        doc = {"_collection": "item", "rank": ranks[i], "body": body,
               "geometry": {"type": "Point", "coordinates": [-180.0 + rng.random() * span, rng.uniform(-40.0, 40.0)]}}
        texts.append((f"item/{i}", json.dumps(doc, separators=(",", ":"))))
    return texts


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load_varnoke(texts, btree):
    import varnoke

    db = varnoke.DB()
    if btree:
        db.execute("CREATE TABLE item (rank INTEGER, body TEXT)")
        db.execute("CREATE INDEX ON item USING btree (rank)")
    for lo in range(0, len(texts), BATCH):
        db.put_many(texts[lo:lo + BATCH])
    return db


def varnoke_answers(db, texts):
    count = json.loads(db.query("SELECT COUNT(*) AS n FROM item")[0].payload)["n"]
    docs = {}
    for i in PROBES:
        if i < len(texts):
            got = json.loads(db.get(texts[i][0]))
            docs[i] = {k: v for k, v in got.items() if k not in ("_id", "_key", "_created_unix", "_updated_unix")}
    return count, docs


def load_sqlite(texts):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE item (key TEXT PRIMARY KEY, payload TEXT)")
    with conn:
        conn.executemany("INSERT INTO item VALUES (?, ?)", texts)
    return conn


def sql_answers(conn, texts, mark):
    count = conn.execute("SELECT COUNT(*) FROM item").fetchone()[0]
    docs = {}
    for i in PROBES:
        if i < len(texts):
            docs[i] = json.loads(conn.execute(f"SELECT payload FROM item WHERE key = {mark}", (texts[i][0],)).fetchone()[0])
    return count, docs


def load_duckdb(texts):
    import duckdb

    conn = duckdb.connect(":memory:", config={"threads": 1})
    conn.execute("CREATE TABLE item (key VARCHAR PRIMARY KEY, payload VARCHAR)")
    conn.execute("BEGIN")
    for lo in range(0, len(texts), BATCH):
        conn.executemany("INSERT INTO item VALUES (?, ?)", texts[lo:lo + BATCH])
    conn.execute("COMMIT")
    return conn


def child(kind, n):
    texts = make_texts(n)
    loaders = {
        "varnoke": lambda t: load_varnoke(t, False),
        "varnoke-btree": lambda t: load_varnoke(t, True),
        "sqlite3": load_sqlite,
        "duckdb": load_duckdb,
    }
    load = loaders[kind]
    load(texts[:100]).close()  # code pages and library set-up are not memory per document
    gc.collect()
    before = rss_bytes()
    store = load(texts)
    grown = rss_bytes() - before
    if kind.startswith("varnoke"):
        count, docs = varnoke_answers(store, texts)
    else:
        count, docs = sql_answers(store, texts, "?" if kind == "sqlite3" else "$1")
    assert count == n, (kind, count, n)
    for i, doc in docs.items():
        assert doc == json.loads(texts[i][1]), (kind, i, doc)
    json_bytes = sum(len(t) for _, t in texts)
    print(json.dumps({"rss": grown, "json": json_bytes, "checked": len(docs)}))


def measure(kind, n):
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(n)], capture_output=True, text=True,
                         check=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--btree", action="store_true", help="also varnoke with an ordered index on rank")
    parser.add_argument("--child", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    kinds = ["varnoke"] + (["varnoke-btree"] if args.btree else []) + ["sqlite3"]
    try:
        import duckdb  # noqa: F401

        kinds.append("duckdb")
    except ImportError:
        print("duckdb not installed (scripts/bootstrap --bench): its column is left out")
    print("| documents | JSON B/doc | " + " | ".join(f"{k} B/doc" for k in kinds) + " | sqlite3 / varnoke |"
          + (" duckdb / varnoke |" if "duckdb" in kinds else ""))
    print("|---" * (len(kinds) + 3 + ("duckdb" in kinds)) + "|")
    for n in sorted(int(s) for s in args.sizes.split(",")):
        got = {k: measure(k, n) for k in kinds}
        per = {k: got[k]["rss"] / n for k in kinds}
        row = [f"{n:,}", f"{got['varnoke']['json'] / n:.0f}"] + [f"{per[k]:.0f}" for k in kinds]
        row.append(f"{per['sqlite3'] / per['varnoke']:.2f}")
        if "duckdb" in kinds:
            row.append(f"{per['duckdb'] / per['varnoke']:.2f}")
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
