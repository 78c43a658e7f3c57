"""Node put/get throughput and resident memory against sqlite3 and a Python dict, one run.

The same 100k small documents (10 fields each) go through:
  - varnoke: a `put` loop, `put_many`, a `get` loop;
  - sqlite3 (in memory): JSON text in a column keyed by slug, inserts in one transaction (a loop
    of execute, and executemany for the batch form), a loop of point selects;
  - a Python dict of strings: a loop of lookups.
Resident memory is measured in a fresh process per store (RSS growth while loading, by a put loop
and by put_many; the latter includes the freed copy of the batch that the binding converts first).

Run: PYTHONPATH=build python3 bench/nodes_bench.py [count]
"""

import json
import os
import sqlite3
import subprocess
import sys
import time

import varnoke

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 100_000


def make_data(count):
    pairs = []
    for i in range(count):
        doc = {
            "_collection": "users",
            "_key": str(i),
            "name": f"user {i}",
            "email": f"user{i}@example.com",
            "age": 18 + i % 60,
            "score": (i * 37 % 1000) / 10,
            "active": i % 3 == 0,
            "city": ("Oslo", "Lima", "Pune", "Kyiv")[i % 4],
            "tags": ["a", "b"] if i % 2 else ["c"],
            "team": i % 97,
        }
        pairs.append((f"users/{i}", json.dumps(doc, separators=(",", ":"))))
    return pairs


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def sqlite_conn():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, body TEXT)")
    return conn


def bench_puts(pairs):
    def vk_put():
        db = varnoke.DB()
        put = db.put
        for key, text in pairs:
            put(key, text)

    def vk_put_many():
        varnoke.DB().put_many(pairs)

    def sq_put():
        conn = sqlite_conn()
        ex = conn.execute
        ex("BEGIN")
        for key, text in pairs:
            ex("INSERT INTO nodes (slug, body) VALUES (?, ?)", (key, text))
        ex("COMMIT")

    def sq_put_many():
        conn = sqlite_conn()
        with conn:
            conn.executemany("INSERT INTO nodes (slug, body) VALUES (?, ?)", pairs)

    return {
        "put loop": (best_of(3, vk_put), best_of(3, sq_put)),
        "put_many / executemany": (best_of(3, vk_put_many), best_of(3, sq_put_many)),
    }


def bench_gets(pairs):
    keys = [k for k, _ in pairs]
    db = varnoke.DB()
    db.put_many(pairs)
    conn = sqlite_conn()
    with conn:
        conn.executemany("INSERT INTO nodes (slug, body) VALUES (?, ?)", pairs)
    store = dict(pairs)

    def vk_get():
        get = db.get
        for k in keys:
            get(k)

    def sq_get():
        ex = conn.execute
        for k in keys:
            ex("SELECT body FROM nodes WHERE slug = ?", (k,)).fetchone()

    def dict_get():
        get = store.get
        for k in keys:
            get(k)

    assert db.get(keys[5]).startswith(pairs[5][1][:-1])
    return best_of(5, vk_get), best_of(5, sq_get), best_of(5, dict_get)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind):
    pairs = make_data(COUNT)
    before = rss_bytes()
    if kind == "varnoke-put":
        keep = varnoke.DB()
        for key, text in pairs:
            keep.put(key, text)
    elif kind == "varnoke-put_many":
        keep = varnoke.DB()
        keep.put_many(pairs)
    else:
        keep = sqlite_conn()
        with keep:
            keep.executemany("INSERT INTO nodes (slug, body) VALUES (?, ?)", pairs)
    print(rss_bytes() - before)


def measure_memory(kind):
    out = subprocess.run([sys.executable, __file__, str(COUNT), "--memory", kind], capture_output=True, text=True,
                         check=True, env=os.environ)
    return int(out.stdout.strip())


def main():
    pairs = make_data(COUNT)
    payload_bytes = sum(len(t) for _, t in pairs)
    print(f"{COUNT} documents, {payload_bytes / COUNT:.0f} bytes of JSON each on average")
    print(f"{'operation':26} {'varnoke':>10} {'sqlite3':>10} {'ratio':>7}")
    for name, (vk, sq) in bench_puts(pairs).items():
        print(f"{name:26} {COUNT / vk / 1e3:8.0f}k/s {COUNT / sq / 1e3:8.0f}k/s {sq / vk:6.2f}x")
    vk, sq, dc = bench_gets(pairs)
    print(f"{'get loop':26} {COUNT / vk / 1e3:8.0f}k/s {COUNT / sq / 1e3:8.0f}k/s {sq / vk:6.2f}x")
    print(f"{'get vs dict lookup':26} {'':10} {'dict':>6}{COUNT / dc / 1e3:5.0f}k/s  varnoke {vk / dc:.1f}x slower")
    per = 100_000 / COUNT
    sq_mem = measure_memory("sqlite")
    for kind in ("put", "put_many"):
        vk_mem = measure_memory("varnoke-" + kind)
        print(f"{'RSS/100k nodes, ' + kind:26} {vk_mem * per / 2**20:8.1f}MB {sq_mem * per / 2**20:8.1f}MB "
              f"{vk_mem / sq_mem:6.2f}x")


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory_child(sys.argv[sys.argv.index("--memory") + 1])
    else:
        main()
