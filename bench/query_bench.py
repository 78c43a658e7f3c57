"""SQL queries and INSERT statements against sqlite3 and duckdb, one run.

The same documents (100k by default) are loaded into:
  - varnoke (in memory): INSERT INTO through `execute` inside BEGIN/COMMIT, with an ordered index
    on `rank` (CREATE INDEX ... USING btree);
  - sqlite3 (in memory), twice: JSON text in one column with expression indexes on the fields the
    queries filter and sort on, and typed columns with an ordinary index on `rank`;
  - duckdb (in memory), typed columns (skipped when duckdb is not installed: pip install duckdb).
Every engine answers the same queries and returns whole rows (varnoke: Hit objects with the payload
text; sqlite3 JSON: the document text; typed tables: tuples); the row counts are checked to agree.

Queries: equality and range on the indexed field, ORDER BY the indexed field LIMIT 10,
COUNT/SUM/AVG GROUP BY a field of 100 values, and a filter on a field without an index (a scan).
varnoke keeps the numbers a large scan reads and forgets those of a node when it is written, so the
scan is also timed with one row of the scanned table rewritten (same values) ahead of each run.
Inserts: one INSERT per `execute` call on its own, and the same inside BEGIN ... COMMIT, against
sqlite3 autocommit inserts and inserts in one transaction; in memory, and as directory databases
(sqlite3 in WAL mode with synchronous=FULL, so both sync once per commit).

Statements: UPDATE of 10% of the documents (rank < 1000) with and without an ordered index on
`rank`, and multi-row INSERT of 10k rows per statement, against the same three peers.

Scans (`--scans`): unindexed string equality and GROUP BY of a string field, against sqlite3
typed columns and duckdb on one thread; warm call, interleaved best-of rounds, answers compared; each
once as is and once with one row rewritten (same values) ahead of each call on every side.

Projection (`--projection`): SELECT _key, _id, one member, two members and * at LIMIT 10000 against
sqlite3 typed columns giving the same rows (tuples in rowid order, the order of the inserts, as
varnoke's rows come; `'people/' || _key` for _id), varnoke loaded
once by put_many of json.dumps texts and once by INSERT; warm call, interleaved best-of rounds,
answers compared. Each varnoke side is timed twice: the query alone (the list of hits), and the
query with every hit's payload text read (a whole-document row makes its text when it is read).
Then the put_many documents in every open mode (memory; a directory as put_many left it; one
compacted after the load and partly rewritten after it, opened by DB(path), open_read_only and
open_paged), each projection timed against SELECT * on the same handle, every projected row
compared with the whole document in its place and every document with its row
(`--projection-modes` runs this table alone; with `--read`, each call also reads every hit's
payload text, as a caller that uses the rows does).

Run: PYTHONPATH=build python3 bench/query_bench.py [count] [--scans] [--projection | --projection-modes]
[--read] [--rounds N]
"""

import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import varnoke
from interleaved import best_of

try:
    import duckdb
except ImportError:  # optional peer
    duckdb = None

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 100_000
INSERT_COUNT = 20_000
REPEAT = 20


def make_rows(count, prefix="p"):
    rows = []
    for i in range(count):
        rows.append(
            {
                "_key": f"{prefix}{i}",
                "name": f"person {i}",
                "rank": (i * 7919) % 10_000,
                "city": f"city{i % 100}",
                "score": (i * 37 % 100_000) / 100.0,
                "active": i % 3 == 0,
            }
        )
    return rows


COLUMNS = ["_key", "name", "rank", "city", "score", "active"]

# name -> (varnoke SQL, sqlite JSON SQL, typed SQL for sqlite and duckdb)
QUERIES = {
    "equality on indexed field": (
        "SELECT * FROM people WHERE rank = 4242",
        "SELECT body FROM people WHERE json_extract(body, '$.rank') = 4242",
        "SELECT * FROM people WHERE rank = 4242",
    ),
    "range on indexed field": (
        "SELECT * FROM people WHERE rank >= 1000 AND rank < 1100",
        "SELECT body FROM people WHERE json_extract(body, '$.rank') >= 1000 AND json_extract(body, '$.rank') < 1100",
        "SELECT * FROM people WHERE rank >= 1000 AND rank < 1100",
    ),
    "ORDER BY indexed field LIMIT 10": (
        "SELECT * FROM people ORDER BY rank LIMIT 10",
        "SELECT body FROM people ORDER BY json_extract(body, '$.rank') LIMIT 10",
        "SELECT * FROM people ORDER BY rank LIMIT 10",
    ),
    "COUNT/SUM/AVG GROUP BY (100 groups)": (
        "SELECT city, COUNT(*) AS n, SUM(score) AS total, AVG(score) AS mean FROM people GROUP BY city",
        "SELECT json_extract(body, '$.city') AS city, COUNT(*), SUM(json_extract(body, '$.score')), "
        "AVG(json_extract(body, '$.score')) FROM people GROUP BY json_extract(body, '$.city')",
        "SELECT city, COUNT(*), SUM(score), AVG(score) FROM people GROUP BY city",
    ),
    "unindexed filter scan": (
        "SELECT * FROM people WHERE score > 990",
        "SELECT body FROM people WHERE json_extract(body, '$.score') > 990",
        "SELECT * FROM people WHERE score > 990",
    ),
}


SCAN = "unindexed filter scan"


def timed(fn, repeat=REPEAT, before=None):
    """Best time per call over `repeat` calls, and the last result; `before` runs untimed ahead of
    each call."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        if before:
            before()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


# ---- loading ------------------------------------------------------------------------------------


def load_varnoke(rows):
    db = varnoke.DB()
    db.execute("CREATE TABLE people (name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)")
    db.execute("CREATE INDEX ON people USING btree (rank)")
    insert = "INSERT INTO people (_key, name, rank, city, score, active) VALUES ($1, $2, $3, $4, $5, $6)"
    db.execute("BEGIN")
    for r in rows:
        db.execute(insert, [r[c] for c in COLUMNS])
    db.execute("COMMIT")
    return db


def load_sqlite_json(rows):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
    with conn:
        conn.executemany(
            "INSERT INTO people VALUES (?, ?)",
            ((f"people/{r['_key']}", json.dumps(r, separators=(",", ":"))) for r in rows),
        )
    conn.execute("CREATE INDEX people_rank ON people (json_extract(body, '$.rank'))")
    conn.execute("CREATE INDEX people_city ON people (json_extract(body, '$.city'))")
    return conn


def load_sqlite_typed(rows):
    conn = sqlite3.connect(":memory:")
    conn.execute(
        "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"
    )
    with conn:
        conn.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", ([r[c] for c in COLUMNS] for r in rows))
    conn.execute("CREATE INDEX people_rank ON people (rank)")
    return conn


def load_duckdb(rows):
    conn = duckdb.connect(":memory:")
    conn.execute("SET threads TO 1")
    conn.execute(
        "CREATE TABLE people (_key VARCHAR PRIMARY KEY, name VARCHAR, rank INTEGER, city VARCHAR, score DOUBLE, "
        "active BOOLEAN)"
    )
    conn.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", [[r[c] for c in COLUMNS] for r in rows])
    conn.execute("CREATE INDEX people_rank ON people (rank)")
    return conn


# ---- queries ------------------------------------------------------------------------------------


def run_queries(rows):
    start = time.perf_counter()
    vdb = load_varnoke(rows)
    print(f"varnoke load (execute INSERT in BEGIN/COMMIT + index): {time.perf_counter() - start:.2f} s")
    sj = load_sqlite_json(rows)
    st = load_sqlite_typed(rows)
    dd = load_duckdb(rows) if duckdb else None

    header = f"{'query':45} {'varnoke':>10} {'sqlite json':>12} {'sqlite typed':>13} {'duckdb':>10} {'rows':>6}"
    print("\n" + header)
    print("-" * len(header))
    ratios = []
    writes = iter(range(10**9))
    queries = [(name, sqls, False) for name, sqls in QUERIES.items()]
    queries.append((SCAN + ", after a write", QUERIES[SCAN], True))  # one row rewritten before each run
    for name, (v_sql, j_sql, t_sql), write in queries:
        def written(write_row):
            # Rewrites one row of the table with the values it had.
            return (lambda: write_row(rows[next(writes) * 7 % len(rows)])) if write else None

        v_write = written(lambda r: vdb.put(f"people/{r['_key']}", json.dumps(dict(r, _collection="people"))))
        tv, hits = timed(lambda: vdb.query(v_sql), before=v_write)
        j_write = written(lambda r: sj.execute("UPDATE people SET body = body WHERE slug = ?", (f"people/{r['_key']}",)))
        tj, jrows = timed(lambda: sj.execute(j_sql).fetchall(), before=j_write)
        t_update = "UPDATE people SET name = ? WHERE _key = ?"
        tt, trows = timed(lambda: st.execute(t_sql).fetchall(), before=written(lambda r: st.execute(t_update, (r["name"], r["_key"]))))
        td, drows = (
            timed(lambda: dd.execute(t_sql).fetchall(), before=written(lambda r: dd.execute(t_update, [r["name"], r["_key"]])))
            if dd
            else (float("nan"), trows)
        )
        counts = {len(hits), len(jrows), len(trows), len(drows)}
        assert len(counts) == 1, (name, counts)
        ratios.append((name, min(tj, tt) / tv, td / tv))
        print(f"{name:45} {tv * 1e3:8.3f}ms {tj * 1e3:10.3f}ms {tt * 1e3:11.3f}ms {td * 1e3:8.3f}ms {len(hits):6}")
    print("\nspeed-up of varnoke (>1: varnoke faster) over the faster sqlite3 form, and over duckdb:")
    for name, ratio, duck_ratio in ratios:
        print(f"  {name:45} {ratio:6.2f}x  {duck_ratio:6.2f}x")
    vdb.close()


# ---- scans of string fields ---------------------------------------------------------------------

# name -> (varnoke SQL, typed SQL for sqlite3 and duckdb, answer -> comparable form)
SCANS = {
    "string equality city = 'city7'": (
        "SELECT * FROM people WHERE city = 'city7'",
        "SELECT _key FROM people WHERE city = 'city7'",
    ),
    "GROUP BY city COUNT/AVG (100 groups)": (
        "SELECT city, COUNT(*) AS n, AVG(score) AS mean FROM people GROUP BY city",
        "SELECT city, COUNT(*), AVG(score) FROM people GROUP BY city",
    ),
}


def scan_answer(name, answer):
    """The rows of one engine in a comparable form: keys for the filter, rounded groups for GROUP BY."""
    if name.startswith("string"):
        return sorted(json.loads(h.payload)["_key"] if hasattr(h, "payload") else h[0] for h in answer)
    groups = []
    for row in answer:
        if hasattr(row, "payload"):
            row = json.loads(row.payload)
            row = (row["city"], row["n"], row["mean"])
        city, n, mean = row
        groups.append((city, n, round(mean, 6)))
    return sorted(groups)


def run_scans(rows, rounds):
    vdb = load_varnoke(rows)
    st = load_sqlite_typed(rows)
    dd = load_duckdb(rows) if duckdb else None
    writes = iter(range(10**9))
    print(f"\nscans of a string field, {len(rows)} rows; warm call, interleaved best of {rounds}")
    print(f"{'query':48} {'varnoke':>10} {'sqlite typed':>13} {'duckdb 1t':>10}   ratios (peer / varnoke)")
    for after_write in (False, True):
        for name, (v_sql, t_sql) in SCANS.items():
            def rewrite():
                # One row written again with the values it had, ahead of the call, on every side.
                r = rows[next(writes) * 7 % len(rows)]
                return r if after_write else None

            def v_run():
                if (r := rewrite()) is not None:
                    vdb.put(f"people/{r['_key']}", json.dumps(dict(r, _collection="people")))
                return vdb.query(v_sql)

            def s_run():
                if (r := rewrite()) is not None:
                    st.execute("UPDATE people SET name = ? WHERE _key = ?", (r["name"], r["_key"]))
                return st.execute(t_sql).fetchall()

            def d_run():
                if (r := rewrite()) is not None:
                    dd.execute("UPDATE people SET name = ? WHERE _key = ?", [r["name"], r["_key"]])
                return dd.execute(t_sql).fetchall()

            engines = {"varnoke": v_run, "sqlite": s_run}
            if dd:
                engines["duckdb"] = d_run
            got = best_of(engines, rounds)
            answers = {e: scan_answer(name, a) for e, (_, a) in got.items()}
            assert all(a == answers["varnoke"] for a in answers.values()), name
            tv = got["varnoke"][0]
            td = got["duckdb"][0] if dd else float("nan")
            label = name + (", after a write" if after_write else "")
            print(
                f"{label:48} {tv * 1e3:8.3f}ms {got['sqlite'][0] * 1e3:11.3f}ms {td * 1e3:8.3f}ms"
                f"   {got['sqlite'][0] / tv:5.2f}x  {td / tv:5.2f}x"
            )
    vdb.close()


PROJECTIONS = {
    "SELECT _key": ("SELECT _key FROM people LIMIT 10000", "SELECT _key FROM people ORDER BY rowid LIMIT 10000", ["_key"]),
    "SELECT _id": ("SELECT _id FROM people LIMIT 10000", "SELECT 'people/' || _key FROM people ORDER BY rowid LIMIT 10000", ["_id"]),
    "SELECT name": ("SELECT name FROM people LIMIT 10000", "SELECT name FROM people ORDER BY rowid LIMIT 10000", ["name"]),
    "SELECT name, rank": ("SELECT name, rank FROM people LIMIT 10000", "SELECT name, rank FROM people ORDER BY rowid LIMIT 10000",
                          ["name", "rank"]),
    "SELECT *": ("SELECT * FROM people LIMIT 10000", "SELECT * FROM people ORDER BY rowid LIMIT 10000", list(COLUMNS)),
}


def projection_answer(answer, columns):
    """Rows as tuples of the selected values (varnoke: from each hit's payload)."""
    if answer and hasattr(answer[0], "payload"):
        return [tuple(json.loads(h.payload)[c] for c in columns) for h in answer]
    return [tuple(row[:len(columns)]) for row in answer]


def run_projection(rows, rounds):
    put = varnoke.DB()
    put_many_texts(put, rows)
    inserted = load_varnoke(rows)
    st = load_sqlite_typed(rows)
    print(f"\nprojected rows, {len(rows)} documents; warm call, interleaved best of {rounds}; ms per query")
    print("| query | varnoke put_many | + payloads read | varnoke INSERT | + payloads read | sqlite3 typed | "
          "ratio sqlite3 / put_many | ratio sqlite3 / INSERT |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (v_sql, s_sql, columns) in PROJECTIONS.items():
        engines = {
            "put": lambda: put.query(v_sql),
            "put read": lambda: [h.payload for h in put.query(v_sql)],
            "insert": lambda: inserted.query(v_sql),
            "insert read": lambda: [h.payload for h in inserted.query(v_sql)],
            "sqlite": lambda: st.execute(s_sql).fetchall(),
        }
        got = best_of(engines, rounds)
        want = projection_answer(got["sqlite"][1], columns)
        for engine in ("put", "insert"):
            assert projection_answer(got[engine][1], columns) == want, (name, engine)
        ms = {e: t * 1e3 for e, (t, _) in got.items()}
        print(f"| {name} | {ms['put']:.2f} | {ms['put read']:.2f} | {ms['insert']:.2f} | {ms['insert read']:.2f} | "
              f"{ms['sqlite']:.2f} | {ms['sqlite'] / ms['put']:.2f} | {ms['sqlite'] / ms['insert']:.2f} |")
    put.close()
    inserted.close()
    run_projection_modes(rows, rounds)


def put_many_texts(db, rows):
    for start in range(0, len(rows), 50_000):
        db.put_many([(f"people/{r['_key']}", json.dumps(dict(r, _collection="people")))
                     for r in rows[start:start + 50_000]])


def read_payloads(hits):
    """The hits, each payload text read once."""
    for hit in hits:
        hit.payload
    return hits


def run_projection_modes(rows, rounds):
    """The put_many documents in every open mode, each projection against SELECT * on the same
    handle: in memory, a directory as put_many left it (DB(path)), and a directory compacted after
    the load and then written again (every tenth document rewritten with its own text, so that rows
    come both from the compacted files and from later writes), opened by DB(path), open_read_only
    and open_paged. Rows come in each handle's
    own order: every projected row is checked against the whole document of the same place, and
    every whole document against the row it was made from."""
    by_key = {r["_key"]: r for r in rows}
    queries = {name: v_sql for name, (v_sql, _, _) in PROJECTIONS.items()}
    queries["SELECT _key, _id, name"] = "SELECT _key, _id, name FROM people LIMIT 10000"
    read = "--read" in sys.argv
    directory = tempfile.mkdtemp(prefix="projection_bench_")
    try:
        path = os.path.join(directory, "db")
        with varnoke.DB(path) as db:
            put_many_texts(db, rows)
            db.compact()
            put_many_texts(db, rows[::10])
        loaded = os.path.join(directory, "loaded")
        with varnoke.DB(loaded) as db:
            put_many_texts(db, rows)
        memory = varnoke.DB()
        put_many_texts(memory, rows)
        modes = {"memory": lambda: memory, "DB(path) before compaction": lambda: varnoke.DB(loaded),
                 "DB(path)": lambda: varnoke.DB(path),
                 "open_read_only": lambda: varnoke.DB.open_read_only(path),
                 "open_paged": lambda: varnoke.DB.open_paged(path)}
        print(f"\nprojected rows of put_many documents by open mode, {len(rows)} documents (directory: "
              f"compacted, then {len(rows[::10])} rewritten); warm call, interleaved best of {rounds}; "
              f"ms per query{' with every payload read' if read else ''} (ratio to SELECT *)")
        print("| mode | " + " | ".join(queries) + " |")
        print("|---" * (len(queries) + 1) + "|")
        for mode, open_db in modes.items():
            db = open_db()
            got = best_of({name: (lambda sql=sql: read_payloads(db.query(sql)) if read else db.query(sql))
                           for name, sql in queries.items()}, rounds)
            whole = [json.loads(h.payload) for h in got["SELECT *"][1]]
            assert len(whole) == 10000 and all(all(d[c] == by_key[d["_key"]][c] for c in COLUMNS) for d in whole), mode
            for name, (_, _, columns) in list(PROJECTIONS.items()) + [("SELECT _key, _id, name", (0, 0, ["_key", "_id", "name"]))]:
                assert projection_answer(got[name][1], columns) == [tuple(d[c] for c in columns) for d in whole], \
                    (mode, name)
            t_whole = got["SELECT *"][0]
            print(f"| {mode} | " + " | ".join(f"{t * 1e3:.2f} ({t / t_whole:.2f})" for t, _ in got.values()) + " |")
            if mode != "memory":
                db.close()
        memory.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# ---- inserts ------------------------------------------------------------------------------------

V_INSERT = "INSERT INTO t (_key, name, rank, city, score, active) VALUES ($1, $2, $3, $4, $5, $6)"
S_INSERT = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)"
# The slug is varnoke's node identity (a hash map key), so sqlite3 gets it as its primary key.
S_TABLE = "CREATE TABLE t (slug TEXT PRIMARY KEY, _key TEXT, name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"
DIR_SINGLE_COUNT = 500  # each row is one synced commit on both sides: bound by the disk


def varnoke_inserts(params, txn, path=None):
    db = varnoke.DB(path) if path else varnoke.DB()
    if txn:
        db.execute("BEGIN")
    for p in params:
        db.execute(V_INSERT, p)
    if txn:
        db.execute("COMMIT")
    db.close()


def sqlite_inserts(params, txn, path=None):
    conn = sqlite3.connect(path or ":memory:", isolation_level=None)
    if path:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=FULL")
    conn.execute(S_TABLE)
    if txn:
        conn.execute("BEGIN")
    for p in params:
        conn.execute(S_INSERT, p)
    if txn:
        conn.execute("COMMIT")
    conn.close()


def best_of_alternating(v_fn, s_fn, repeat):
    """Best time of each, the two run in turns so that a slow spell of the machine hits both."""
    tv = ts = float("inf")
    for _ in range(repeat):
        tv = min(tv, timed(v_fn, 1)[0])
        ts = min(ts, timed(s_fn, 1)[0])
    return tv, ts


def run_inserts(count):
    """Same rows, same Python loop (one execute per row, parameter lists built beforehand) on both
    sides; sqlite3 reuses its prepared statement, varnoke its parsed INSERT shape. No schema on the
    varnoke side (plain documents); typed columns on the sqlite3 side. The times include opening
    and closing the database."""
    rows = make_rows(count, prefix="i")
    v_params = [[r[c] for c in COLUMNS] for r in rows]
    s_params = [["t/" + r["_key"]] + [r[c] for c in COLUMNS] for r in rows]
    print(f"\nINSERT through execute, rows per second; ratio = sqlite3 time / varnoke time (>1: varnoke faster)")

    def line(label, n, tv, ts):
        print(f"  {label:48} varnoke {n / tv:9.0f}/s   sqlite3 {n / ts:9.0f}/s   ratio {ts / tv:5.2f}x")

    print(f" in memory, {count} rows (sqlite3 :memory:, autocommit or one transaction)")
    for label, txn in [("one row per statement", False), ("inside BEGIN ... COMMIT", True)]:
        tv, ts = best_of_alternating(lambda: varnoke_inserts(v_params, txn), lambda: sqlite_inserts(s_params, txn), 3)
        line(label, count, tv, ts)

    print(" directory database (sqlite3 file in WAL mode, synchronous=FULL: one sync per commit on both sides)")
    root = tempfile.mkdtemp(prefix="query_bench_")
    try:
        runs = iter(range(1_000_000))

        def fresh(name):
            return os.path.join(root, f"{name}{next(runs)}")

        single = min(DIR_SINGLE_COUNT, count)
        for label, n, txn in [
            (f"one row per statement ({single} rows, synced each)", single, False),
            (f"inside BEGIN ... COMMIT ({count} rows, one sync)", count, True),
        ]:
            tv, ts = best_of_alternating(
                lambda: varnoke_inserts(v_params[:n], txn, fresh("v")),
                lambda: sqlite_inserts(s_params[:n], txn, fresh("s") + ".sqlite"),
                2,
            )
            line(label, n, tv, ts)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- UPDATE and multi-row INSERT ----------------------------------------------------------------

UPDATE_WHERE = 1000  # rank < 1000: 10% of the documents
MANY_ROWS = 10_000  # rows per multi-row INSERT statement


def update_engines(rows, indexed):
    """(name, run(value)) per engine, each loaded with `rows`; run sets `active` to the value on
    every row with rank < UPDATE_WHERE and returns the number of rows it changed (None when the
    engine does not say)."""
    engines = []
    v = varnoke.DB()
    v.execute("CREATE TABLE people (name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)")
    if indexed:
        v.execute("CREATE INDEX ON people USING btree (rank)")
    v.execute("BEGIN")
    for r in rows:
        v.execute("INSERT INTO people (_key, name, rank, city, score, active) VALUES ($1, $2, $3, $4, $5, $6)",
                  [r[c] for c in COLUMNS])
    v.execute("COMMIT")
    engines.append(("varnoke", lambda value: v.execute(f"UPDATE people SET active = {value} WHERE rank < {UPDATE_WHERE}")))

    sj = sqlite3.connect(":memory:")
    sj.execute("CREATE TABLE people (slug TEXT PRIMARY KEY, body TEXT)")
    with sj:
        sj.executemany("INSERT INTO people VALUES (?, ?)",
                       ((f"people/{r['_key']}", json.dumps(r, separators=(",", ":"))) for r in rows))
    if indexed:
        sj.execute("CREATE INDEX people_rank ON people (json_extract(body, '$.rank'))")

    def sqlite_json(value):
        with sj:
            return sj.execute(f"UPDATE people SET body = json_set(body, '$.active', json('{value}')) "
                              f"WHERE json_extract(body, '$.rank') < {UPDATE_WHERE}").rowcount
    engines.append(("sqlite json", sqlite_json))

    st = sqlite3.connect(":memory:")
    st.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)")
    with st:
        st.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", ([r[c] for c in COLUMNS] for r in rows))
    if indexed:
        st.execute("CREATE INDEX people_rank ON people (rank)")

    def sqlite_typed(value):
        with st:
            return st.execute(f"UPDATE people SET active = {value} WHERE rank < {UPDATE_WHERE}").rowcount
    engines.append(("sqlite typed", sqlite_typed))

    if duckdb:
        dd = duckdb.connect(":memory:")
        dd.execute("CREATE TABLE people (_key VARCHAR PRIMARY KEY, name VARCHAR, rank INTEGER, city VARCHAR, "
                   "score DOUBLE, active BOOLEAN)")
        dd.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", [[r[c] for c in COLUMNS] for r in rows])
        if indexed:
            dd.execute("CREATE INDEX people_rank ON people (rank)")
        engines.append(("duckdb", lambda value: dd.execute(
            f"UPDATE people SET active = {value} WHERE rank < {UPDATE_WHERE}").fetchall()[0][0]))
    return engines


def run_updates(rows, rounds=5):
    print(f"\nUPDATE ... SET active = <bool> WHERE rank < {UPDATE_WHERE} ({len(rows) // 10} of {len(rows)} rows), "
          f"best of {rounds}, engines in turns; ratio = peer time / varnoke time (>1: varnoke faster)")
    for indexed in (False, True):
        engines = update_engines(rows, indexed)
        times = {name: float("inf") for name, _ in engines}
        # A warm call each, then rounds in which every engine runs once, so that a slow spell of
        # the machine hits all of them; every round flips the value, so each call changes its rows.
        for round_ in range(rounds + 1):
            value = "true" if round_ % 2 else "false"
            for name, run in engines:
                best, changed = timed(lambda: run(value), repeat=1)
                if round_:
                    times[name] = min(times[name], best)
                assert changed in (None, len(rows) // 10), (name, changed)
        label = "with an index on rank" if indexed else "without an index"
        line = "  ".join(f"{n} {t * 1e3:8.2f}ms" for n, t in times.items())
        ratios = "  ".join(f"{n} {t / times['varnoke']:5.2f}x" for n, t in times.items() if n != "varnoke")
        print(f"  {label:24} {line}\n  {'':24} {ratios}")


def values_text(rows):
    def literal(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return "'" + v.replace("'", "''") + "'"
        return repr(v)
    return ", ".join("(" + ", ".join(literal(r[c]) for c in COLUMNS) + ")" for r in rows)


def run_insert_many(total):
    statements = [make_rows(MANY_ROWS, prefix=f"m{s}_") for s in range(max(1, total // MANY_ROWS))]
    texts = [values_text(rows) for rows in statements]
    cols = ", ".join(COLUMNS)
    typed = "CREATE TABLE t (_key TEXT PRIMARY KEY, name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"

    def varnoke_run():
        db = varnoke.DB()
        for text in texts:
            db.execute(f"INSERT INTO t ({cols}) VALUES {text}")
        db.close()

    def sqlite_json_run():
        conn = sqlite3.connect(":memory:")
        conn.execute("CREATE TABLE t (slug TEXT PRIMARY KEY, body TEXT)")
        for rows in statements:
            text = ", ".join("('t/" + r["_key"] + "', '" + json.dumps(r, separators=(",", ":")).replace("'", "''") + "')"
                             for r in rows)
            with conn:
                conn.execute(f"INSERT INTO t VALUES {text}")
        conn.close()

    def sqlite_typed_run():
        conn = sqlite3.connect(":memory:")
        conn.execute(typed)
        for text in texts:
            with conn:
                conn.execute(f"INSERT INTO t ({cols}) VALUES {text}")
        conn.close()

    def duckdb_run():
        conn = duckdb.connect(":memory:")
        conn.execute(typed.replace("TEXT", "VARCHAR").replace("REAL", "DOUBLE"))
        for text in texts:
            conn.execute(f"INSERT INTO t ({cols}) VALUES {text}")
        conn.close()

    n = MANY_ROWS * len(statements)
    print(f"\nmulti-row INSERT, {len(statements)} statement(s) of {MANY_ROWS} rows (SQL text built beforehand; "
          "sqlite json builds its document texts inside the timing), rows per second, best of 3:")
    runs = [("varnoke", varnoke_run), ("sqlite json", sqlite_json_run), ("sqlite typed", sqlite_typed_run)]
    if duckdb:
        runs.append(("duckdb", duckdb_run))
    times = {name: timed(fn, repeat=3)[0] for name, fn in runs}
    for name, t in times.items():
        ratio = "" if name == "varnoke" else f"   ratio {t / times['varnoke']:5.2f}x"
        print(f"  {name:14} {n / t:10.0f}/s{ratio}")


def main():
    if "--scans" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
        run_scans(make_rows(COUNT), rounds)
        return
    if "--projection" in sys.argv or "--projection-modes" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 15
        if "--projection" in sys.argv:
            run_projection(make_rows(COUNT), rounds)
        else:
            run_projection_modes(make_rows(COUNT), rounds)
        return
    if "--statements" in sys.argv:
        run_updates(make_rows(COUNT))
        run_insert_many(min(COUNT, 50_000))
        return
    print(f"{COUNT} documents; sqlite {sqlite3.sqlite_version}; duckdb {duckdb.__version__ if duckdb else 'not installed'}")
    run_queries(make_rows(COUNT))
    run_inserts(INSERT_COUNT)
    run_updates(make_rows(COUNT))
    run_insert_many(min(COUNT, 50_000))


if __name__ == "__main__":
    main()
