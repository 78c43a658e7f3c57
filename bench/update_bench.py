"""UPDATE of 10% of a table by the way its documents came in: INSERT statements, or put_many with
the documents as json.dumps writes them (space after `:` and `,`), with `_key` in the JSON or only
in the slug; against sqlite3 typed columns and duckdb (one thread), all in memory, no index.

    PYTHONPATH=build taskset -c 4,5 python bench/update_bench.py [--rows 100000] [--rounds 5]

Statements: `UPDATE people SET active = <bool> WHERE rank < 1000` and
`UPDATE people SET score = $1 WHERE rank < 1000`, each call changing the same 10k rows to a value
of its own. The timing rule of interleaved.py (warm call, rounds in turn, best round); every call's
changed-row count is checked, and after the rounds every engine's rows with rank < 1000 (key, active,
score) are compared. Ratio = peer time / varnoke time (> 1: varnoke faster).
"""

import argparse
import json
import sqlite3
import sys
from pathlib import Path

import duckdb
import varnoke

sys.path.insert(0, str(Path(__file__).resolve().parent))
from interleaved import best_of  # noqa: E402
from query_bench import COLUMNS, make_rows  # noqa: E402

WHERE = 1000  # rank < 1000: 10% of the rows
TABLE = "CREATE TABLE people (name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"
TYPED = "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, rank INTEGER, city TEXT, score REAL, active BOOLEAN)"
STATEMENTS = {
    "SET active = <bool>": ("UPDATE people SET active = {b} WHERE rank < 1000", False),
    "SET score = $1": ("UPDATE people SET score = {p} WHERE rank < 1000", True),
}


def varnoke_by_insert(rows):
    db = varnoke.DB()
    db.execute(TABLE)
    db.execute("BEGIN")
    for r in rows:
        db.execute("INSERT INTO people (_key, name, rank, city, score, active) VALUES ($1, $2, $3, $4, $5, $6)",
                   [r[c] for c in COLUMNS])
    db.execute("COMMIT")
    return db


def varnoke_by_put_many(rows, key_in_json):
    db = varnoke.DB()
    db.execute(TABLE)
    pairs = []
    for r in rows:
        doc = {"_collection": "people", **r}
        if not key_in_json:
            del doc["_key"]
        pairs.append((f"people/{r['_key']}", json.dumps(doc)))
    db.put_many(pairs)
    return db


def engines(rows, sql, with_param):
    """name -> (run(), state()): run() applies the statement with the next value and returns the
    rows changed; state() lists (key, active, score) of the rows it changes."""
    out = {}

    def turns(apply):
        calls = [0]

        def run():
            calls[0] += 1
            return apply(calls[0] % 2 == 1, calls[0] * 0.25)
        return run

    for name, db in (("varnoke INSERT", varnoke_by_insert(rows)),
                     ("varnoke put_many, _key in JSON", varnoke_by_put_many(rows, True)),
                     ("varnoke put_many, no _key", varnoke_by_put_many(rows, False))):
        def apply(flag, value, db=db):
            if with_param:
                return db.execute(sql.format(p="$1"), [value])
            return db.execute(sql.format(b="true" if flag else "false"))

        def state(db=db):
            docs = (json.loads(h.payload) for h in db.query(f"SELECT * FROM people WHERE rank < {WHERE}"))
            return sorted((d["_key"], d["active"], float(d["score"])) for d in docs)
        out[name] = (turns(apply), state)

    st = sqlite3.connect(":memory:")
    st.execute(TYPED)
    with st:
        st.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", ([r[c] for c in COLUMNS] for r in rows))

    def sqlite_apply(flag, value):
        with st:
            if with_param:
                return st.execute(sql.format(p="?"), [value]).rowcount
            return st.execute(sql.format(b="true" if flag else "false")).rowcount
    out["sqlite3 typed"] = (turns(sqlite_apply), lambda: sorted(
        (k, bool(a), float(s)) for k, a, s in st.execute(f"SELECT _key, active, score FROM people WHERE rank < {WHERE}")))

    dd = duckdb.connect(":memory:")
    dd.execute("SET threads TO 1")
    dd.execute(TYPED.replace("TEXT", "VARCHAR").replace("REAL", "DOUBLE"))
    dd.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", [[r[c] for c in COLUMNS] for r in rows])

    def duckdb_apply(flag, value):
        if with_param:
            return dd.execute(sql.format(p="?"), [value]).fetchall()[0][0]
        return dd.execute(sql.format(b="true" if flag else "false")).fetchall()[0][0]
    out["duckdb 1 thread"] = (turns(duckdb_apply), lambda: sorted(
        (k, bool(a), float(s)) for k, a, s in dd.execute(
            f"SELECT _key, active, score FROM people WHERE rank < {WHERE}").fetchall()))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    rows = make_rows(args.rows)
    changed = sum(1 for r in rows if r["rank"] < WHERE)
    print(f"{args.rows} rows, {changed} changed per call; sqlite {sqlite3.sqlite_version}, duckdb {duckdb.__version__}; "
          f"best of {args.rounds}; ratio = peer time / varnoke time")
    for label, (sql, with_param) in STATEMENTS.items():
        runs = engines(rows, sql, with_param)
        results = best_of({name: run for name, (run, _) in runs.items()}, args.rounds)
        for name, (_, answer) in results.items():
            assert answer == changed, (label, name, answer)
        states = {name: state() for name, (_, state) in runs.items()}
        want = states["sqlite3 typed"]
        assert len(want) == changed
        for name, got in states.items():
            assert got == want, (label, name)
        print(f"\nUPDATE people {label} WHERE rank < {WHERE} (answers equal)")
        peers = {name: t for name, (t, _) in results.items() if not name.startswith("varnoke")}
        for name, (t, _) in results.items():
            if not name.startswith("varnoke"):
                continue
            ratios = "  ".join(f"÷ {peer} {pt / t:5.2f}" for peer, pt in peers.items())
            print(f"  {name:32} {t * 1e3:7.2f} ms   {ratios}")
        print("  " + "  ".join(f"{peer} {pt * 1e3:.2f} ms" for peer, pt in peers.items()))


if __name__ == "__main__":
    main()
