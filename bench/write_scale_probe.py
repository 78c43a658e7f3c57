"""Point-write cost and memory per document as one collection grows, beside sqlite3.

For each size (default 20k, 100k, 500k documents in `people`, with a btree index on the bool
`active`): the time of one operation, best of 3 rounds of 200 operations each, for
  - put overwrite: a re-put of an existing key, first touch in the round;
  - indexed bool flip: a re-put that changes only `active`;
  - remove: DB.remove of an existing key;
  - DELETE by key: `DELETE FROM people WHERE _key = $1`.
sqlite3 runs the same operations on one in-memory table (slug primary key, JSON text) with an
expression index on `active`.

Memory per document: a fresh process loads the documents and reports the growth of its resident
set (/proc/self/statm) over the load, divided by the count; varnoke (put_many, then trim_memory)
and sqlite3 (one table holding the same caller's JSON text, expression indexes on active and score)
each in their own process. varnoke stores the text with its system fields added; the report gives
their length.

Run: PYTHONPATH=build python3 bench/write_scale_probe.py [sizes...]   e.g. 20000 100000 500000
     PYTHONPATH=build python3 bench/write_scale_probe.py --memory 100000
"""

import json
import os
import sqlite3
import subprocess
import sys
import time

import varnoke

ROUNDS = 3
OPS = 200
PAGE = os.sysconf("SC_PAGE_SIZE")


def doc(i, active=None):
    return json.dumps(
        {
            "_collection": "people",
            "name": f"person {i}",
            "email": f"p{i}@example.com",
            "age": 18 + i % 60,
            "score": (i * 37 % 1000) / 10,
            "active": (i % 2 == 0) if active is None else active,
            "city": ("Oslo", "Lima", "Pune", "Kyiv")[i % 4],
        },
        separators=(",", ":"),
    )


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def load_varnoke(n, fields=("active",)):
    db = varnoke.DB()
    db.execute("CREATE TABLE people (name TEXT, active BOOLEAN, score REAL)")
    for field in fields:
        db.execute(f"CREATE INDEX ON people USING btree ({field})")
    db.put_many([(f"people/{i}", doc(i)) for i in range(n)])
    return db


def load_sqlite(n, texts=None):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
    conn.execute("CREATE INDEX people_active ON people (json_extract(body, '$.active'))")
    rows = ((f"people/{i}", texts[i] if texts else doc(i)) for i in range(n))
    with conn:
        conn.executemany("INSERT INTO people VALUES (?, ?)", rows)
    return conn


def per_op(fn, keys):
    """Best of ROUNDS rounds of the operation over distinct keys, in microseconds per operation."""
    best = float("inf")
    for r in range(ROUNDS):
        batch = keys[r * OPS:(r + 1) * OPS]
        start = time.perf_counter()
        for k in batch:
            fn(k)
        best = min(best, time.perf_counter() - start)
    return best / OPS * 1e6


def spread_keys(n, offset):
    step = max(1, n // (ROUNDS * OPS + 1))
    return [(offset + j * step) % n for j in range(ROUNDS * OPS)]


def time_varnoke(n):
    db = load_varnoke(n)
    out = {}
    out["put overwrite"] = per_op(lambda i: db.put(f"people/{i}", doc(i)), spread_keys(n, 1))
    out["indexed bool flip"] = per_op(lambda i: db.put(f"people/{i}", doc(i, active=i % 2 != 0)), spread_keys(n, 2))
    out["remove"] = per_op(lambda i: db.remove(f"people/{i}"), spread_keys(n, 3))
    stmt = "DELETE FROM people WHERE _key = $1"
    out["DELETE by key"] = per_op(lambda i: db.execute(stmt, [str(i)]), spread_keys(n, 4))
    return out


def time_sqlite(n):
    conn = load_sqlite(n)
    out = {}

    def put(i, active=None):
        with conn:
            conn.execute("INSERT OR REPLACE INTO people VALUES (?, ?)", (f"people/{i}", doc(i, active)))

    def remove(i):
        with conn:
            conn.execute("DELETE FROM people WHERE slug = ?", (f"people/{i}",))

    out["put overwrite"] = per_op(put, spread_keys(n, 1))
    out["indexed bool flip"] = per_op(lambda i: put(i, i % 2 != 0), spread_keys(n, 2))
    out["remove"] = per_op(remove, spread_keys(n, 3))
    out["DELETE by key"] = per_op(remove, spread_keys(n, 4))
    return out


def memory_child(kind, n):
    if kind == "varnoke":
        before = rss_bytes()
        db = load_varnoke(n, ("active", "score"))
        db.trim_memory()
        grown = rss_bytes() - before
        stored = sum(len(db.get(f"people/{i}")) for i in range(0, n, max(1, n // 1000))) / len(range(0, n, max(1, n // 1000)))
        print(json.dumps({"per_doc": grown / n, "stored_len": stored, "text_len": len(doc(n // 2))}))
        return
    probe = varnoke.DB()
    probe.put("people/0", doc(0))
    texts = [doc(i) for i in range(n)]
    stamped = probe.get("people/0")
    extra = len(stamped) - len(doc(0))
    del probe
    before = rss_bytes()
    conn = load_sqlite(n, texts)
    conn.execute("CREATE INDEX people_score ON people (json_extract(body, '$.score'))")
    grown = rss_bytes() - before
    print(json.dumps({"per_doc": grown / n, "system_bytes_not_in_sqlite": extra}))


def memory(n):
    for kind in ("varnoke", "sqlite"):
        out = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(n)], capture_output=True,
                             text=True, check=True, env=os.environ)
        print(f"memory {kind:8s} @{n}: {out.stdout.strip()}")


def main(argv):
    if argv[:1] == ["--memory-child"]:
        return memory_child(argv[1], int(argv[2]))
    if argv[:1] == ["--memory"]:
        return memory(int(argv[1]) if len(argv) > 1 else 100_000)
    sizes = [int(a) for a in argv] or [20_000, 100_000, 500_000]
    rows = {}
    for n in sizes:
        rows[n] = (time_varnoke(n), time_sqlite(n))
    ops = list(rows[sizes[0]][0])
    print("µs per operation, best of %d rounds of %d" % (ROUNDS, OPS))
    print("%-20s" % "operation" + "".join("%12s" % f"vk@{n}" for n in sizes) + "%10s" % "growth"
          + "".join("%12s" % f"sq@{n}" for n in sizes))
    for op in ops:
        vk = [rows[n][0][op] for n in sizes]
        sq = [rows[n][1][op] for n in sizes]
        print("%-20s" % op + "".join("%12.2f" % v for v in vk) + "%10.2f" % (vk[-1] / vk[0])
              + "".join("%12.2f" % v for v in sq))


if __name__ == "__main__":
    main(sys.argv[1:])
