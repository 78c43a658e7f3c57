"""What a write costs beside the indexes it does not touch, and statements held in a transaction,
against duckdb (one thread) and sqlite3 in the same run, answers compared.

    PYTHONPATH=build taskset -c 2,3 python bench/write_cost_bench.py [--rows 100000] [--rounds 3]
        [--dir D] [--part updates|statements]

updates: a table of `--rows` documents (`rank` 0..n-1, `score`, `body` of 8 words) with an
ordered index on `rank`, alone and with a GIN index, a BM25 index, or both on `body`; the timed call
is `UPDATE item SET score = $1 WHERE rank < n/10` (10 % of the rows, a member no text index reads),
each call with a value of its own. varnoke in memory (`DB()`) and in a directory (`DB(path)`, the
default sync, its load compacted first) against duckdb :memory: typed columns on one thread. Every
call's changed-row count is checked, and after the rounds each engine's (key, score) of the changed
rows, and varnoke's `LIKE` and `BM25` answers against duckdb's, are compared.

statements: one transaction (BEGIN ... COMMIT) of n `UPDATE item SET score = $1 WHERE _key = $2`,
and one of n `INSERT INTO item (_key, rank, score, body) VALUES ($1, $2, $3, $4)`, for n = 10k and
the rows; and 10k single UPDATEs by `_key` outside a transaction. varnoke in memory and `DB(path)`
(default sync) against sqlite3 :memory: typed columns (`_key TEXT PRIMARY KEY`) doing the same
statements in one transaction (autocommit for the single ones). An INSERT call starts from an
empty table made before the timer starts; after the rounds the tables are compared.

The timing rule of interleaved.py: a warm call, rounds in which the engines take turns, the best
round counts, the garbage collector off inside a timed call. Ratio = peer time / varnoke time
(> 1: varnoke faster).
"""

import argparse
import gc
import json
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import varnoke

sys.path.insert(0, str(Path(__file__).resolve().parent))
from interleaved import best_of  # noqa: E402

WORDS = [f"w{i}" for i in range(2000)]
TABLE = "CREATE TABLE item (rank INTEGER, score REAL, body TEXT)"
TYPED = "CREATE TABLE item (_key TEXT PRIMARY KEY, rank INTEGER, score REAL, body TEXT)"
TEXT_INDEXES = {
    "btree only": (),
    "+GIN": ("gin",),
    "+BM25": ("bm25",),
    "+GIN +BM25": ("gin", "bm25"),
}


def make_rows(count):
    rng = random.Random(11)
    return [(f"k{i}", i, round(rng.random(), 6), " ".join(rng.choice(WORDS) for _ in range(8))) for i in range(count)]


def varnoke_table(rows, path=None, text_kinds=()):
    db = varnoke.DB() if path is None else varnoke.DB(path)
    db.execute(TABLE)
    db.execute("CREATE INDEX ON item USING btree (rank)")
    for kind in text_kinds:
        db.execute(f"CREATE INDEX ON item USING {kind} (body)")
    db.put_many([(f"item/{k}", json.dumps({"_collection": "item", "_key": k, "rank": r, "score": s, "body": b}))
                 for k, r, s, b in rows])
    if path is not None:
        db.compact()
    return db


def duckdb_table(rows):
    dd = duckdb.connect(":memory:")
    dd.execute("SET threads TO 1")
    dd.execute(TYPED.replace("TEXT", "VARCHAR").replace("REAL", "DOUBLE"))
    dd.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", rows)
    return dd


def turns(apply):
    calls = [0]

    def run():
        calls[0] += 1
        return apply(calls[0] * 0.25)
    return run


def update_part(rows, rounds, folder):
    limit = len(rows) // 10
    sql = f"UPDATE item SET score = $1 WHERE rank < {limit}"
    probe_word = rows[0][3].split()[0]
    print(f"\nUPDATE item SET score = $1 WHERE rank < {limit} ({limit} of {len(rows)} rows; best of {rounds})")
    dd = duckdb_table(rows)
    for label, kinds in TEXT_INDEXES.items():
        dbs = {"memory": varnoke_table(rows, None, kinds),
               "DB(path)": varnoke_table(rows, str(Path(folder) / label.replace(" ", "_").replace("+", "")), kinds)}
        engines = {f"varnoke {mode}": turns(lambda v, db=db: db.execute(sql, [v])) for mode, db in dbs.items()}
        engines["duckdb 1 thread"] = turns(
            lambda v: dd.execute(sql.replace("$1", "?"), [v]).fetchall()[0][0])
        results = best_of(engines, rounds)
        for name, (_, answer) in results.items():
            assert answer == limit, (label, name, answer)
        want = sorted(dd.execute(f"SELECT _key, score FROM item WHERE rank < {limit}").fetchall())
        like = sorted(k for (k,) in dd.execute(f"SELECT _key FROM item WHERE body LIKE '%{probe_word} %'").fetchall())
        for mode, db in dbs.items():
            got = sorted((json.loads(h.payload)["_key"], json.loads(h.payload)["score"])
                         for h in db.query(f"SELECT * FROM item WHERE rank < {limit}"))
            assert got == want, (label, mode)
            assert sorted(h.slug[5:] for h in db.query(f"SELECT _key FROM item WHERE body LIKE '%{probe_word} %'")) == like
            if "bm25" in kinds:
                assert {s[5:] for s, _ in db.bm25_search("body", probe_word, 1_000_000)} == set(
                    k for k, _, _, b in rows if probe_word in b.split())
        duck = results["duckdb 1 thread"][0]
        for name in engines:
            if name.startswith("varnoke"):
                t = results[name][0]
                print(f"  {label:11} {name:17} {t * 1e3:8.2f} ms   ÷ duckdb {duck / t:5.2f}")
        print(f"  {label:11} duckdb 1 thread   {duck * 1e3:8.2f} ms")
        for db in dbs.values():
            db.close()


def statement_part(rows, rounds, folder, counts):
    params = [[0.5 + i * 1e-6, f"k{(i * 7919) % len(rows)}"] for i in range(max(counts))]
    folder = Path(folder)

    def varnoke_loaded(mode):
        db = varnoke_table(rows, None if mode == "memory" else str(folder / "stmt_update"))
        return db

    def update_in_txn(db, n, value):
        db.execute("BEGIN")
        for i in range(n):
            db.execute("UPDATE item SET score = $1 WHERE _key = $2", [params[i][0] + value, params[i][1]])
        db.execute("COMMIT")
        return n

    def update_single(db, n, value):
        for i in range(n):
            db.execute("UPDATE item SET score = $1 WHERE _key = $2", [params[i][0] + value, params[i][1]])
        return n

    st = sqlite3.connect(":memory:")
    st.execute(TYPED)
    with st:
        st.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", rows)

    def sqlite_update(n, value, txn):
        if txn:
            with st:
                for i in range(n):
                    st.execute("UPDATE item SET score = ? WHERE _key = ?", [params[i][0] + value, params[i][1]])
        else:
            for i in range(n):
                with st:
                    st.execute("UPDATE item SET score = ? WHERE _key = ?", [params[i][0] + value, params[i][1]])
        return n

    loaded = {mode: varnoke_loaded(mode) for mode in ("memory", "DB(path)")}
    for n, txn in [(c, True) for c in counts] + [(min(counts), False)]:
        label = f"{n} UPDATE by _key " + ("in one transaction" if txn else "each on its own")
        engines = {f"varnoke {mode}": turns(lambda v, db=db: (update_in_txn if txn else update_single)(db, n, v))
                   for mode, db in loaded.items()}
        engines["sqlite3 :memory:"] = turns(lambda v: sqlite_update(n, v, txn))
        results = best_of(engines, rounds)
        want = dict(st.execute("SELECT _key, score FROM item").fetchall())
        for mode, db in loaded.items():
            got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["score"] for h in db.query("SELECT * FROM item")}
            assert got == want, (label, mode)
        report(label, results, "sqlite3 :memory:")
    for db in loaded.values():
        db.close()

    inserts = [(f"n{i}", i, i * 0.5, rows[i % len(rows)][3]) for i in range(max(counts))]
    for n in counts:
        label = f"{n} INSERT in one transaction"

        def varnoke_setup(mode, n=n):
            if mode == "memory":
                db = varnoke.DB()
            else:
                path = folder / f"insert_{n}_{time.perf_counter_ns()}"
                db = varnoke.DB(str(path))
            db.execute(TABLE)
            return db

        def varnoke_insert(db, n=n):
            db.execute("BEGIN")
            for k, r, s, b in inserts[:n]:
                db.execute("INSERT INTO item (_key, rank, score, body) VALUES ($1, $2, $3, $4)", [k, r, s, b])
            db.execute("COMMIT")
            answer = sorted((json.loads(h.payload)["_key"], json.loads(h.payload)["score"])
                            for h in db.query("SELECT * FROM item"))
            db.close()
            return answer

        def sqlite_setup():
            conn = sqlite3.connect(":memory:")
            conn.execute(TYPED)
            return conn

        def sqlite_insert(conn, n=n):
            with conn:
                for row in inserts[:n]:
                    conn.execute("INSERT INTO item (_key, rank, score, body) VALUES (?, ?, ?, ?)", row)
            return sorted(conn.execute("SELECT _key, score FROM item").fetchall())

        # The answer is read after the timer: only the statements are timed.
        engines = {
            "varnoke memory": (lambda: varnoke_setup("memory"), varnoke_insert),
            "varnoke DB(path)": (lambda: varnoke_setup("path"), varnoke_insert),
            "sqlite3 :memory:": (sqlite_setup, sqlite_insert),
        }
        best = {name: float("inf") for name in engines}
        answers = {}
        for round_ in range(rounds + 1):
            for name, (setup, run) in engines.items():
                seconds, answers[name] = timed_insert(setup, run)
                if round_ > 0:
                    best[name] = min(best[name], seconds)
        want = answers["sqlite3 :memory:"]
        assert len(want) == n
        for name, got in answers.items():
            assert got == want, (label, name)
        report(label, {name: (t, None) for name, t in best.items()}, "sqlite3 :memory:")


def timed_insert(setup, run):
    """(seconds of the statements alone, the table after them)."""
    state = setup()
    marks = []

    def timed_run():
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        try:
            result = run(Timed(state, marks))
        finally:
            gc.enable()
        return start, result
    start, result = timed_run()
    return marks[0] - start, result


class Timed:
    """The engine handle, noting the time of its COMMIT's return (the end of the timed work)."""

    def __init__(self, handle, marks):
        self._handle = handle
        self._marks = marks

    def execute(self, sql, params=()):
        out = self._handle.execute(sql, params) if params else self._handle.execute(sql)
        if sql == "COMMIT":
            self._marks.append(time.perf_counter())
        return out

    def __enter__(self):
        return self._handle.__enter__()

    def __exit__(self, *exc):
        out = self._handle.__exit__(*exc)
        self._marks.append(time.perf_counter())
        return out

    def __getattr__(self, name):
        return getattr(self._handle, name)


def report(label, results, peer):
    peer_t = results[peer][0]
    print(f"\n{label} (answers equal)")
    for name, (t, _) in results.items():
        if name.startswith("varnoke"):
            print(f"  {name:17} {t * 1e3:9.2f} ms   ÷ {peer} {peer_t / t:5.2f}")
    print(f"  {peer:17} {peer_t * 1e3:9.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where the directory databases are made (default: a temporary folder)")
    parser.add_argument("--part", choices=["updates", "statements"], action="append")
    args = parser.parse_args()
    parts = args.part or ["updates", "statements"]
    rows = make_rows(args.rows)
    print(f"{args.rows} rows; sqlite {sqlite3.sqlite_version}, duckdb {duckdb.__version__}; best of {args.rounds}; "
          f"ratio = peer time / varnoke time")
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        if "updates" in parts:
            update_part(rows, args.rounds, folder)
        if "statements" in parts:
            statement_part(rows, args.rounds, folder, sorted({10_000, args.rows}))


if __name__ == "__main__":
    main()
