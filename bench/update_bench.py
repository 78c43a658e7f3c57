"""UPDATE of 10% of a table by the way its documents came in: INSERT statements, or put_many with
the documents as json.dumps writes them (space after `:` and `,`), with `_key` in the JSON or only
in the slug; against sqlite3 typed columns and duckdb (one thread), all in memory, no index. Beside
them, varnoke directory databases (put_many, then compacted) that log the UPDATE as a put per node or
as the statement, the first also with ordered indexes on rank and city; their time includes the log's
writes and sync (a directory on a memory file system, such as /dev/shm, leaves the sync out), and
the time of an open of each afterwards, which replays the log of the timed calls.

    PYTHONPATH=build taskset -c 4,5 python bench/update_bench.py [--rows 100000] [--rounds 5] [--dir D]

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
import tempfile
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


def varnoke_by_put_many(rows, key_in_json, path=None, wal_mode=None, indexed=()):
    """In memory, or in directory `path` logging UPDATE in `wal_mode` (compacted after the load)."""
    db = varnoke.DB() if path is None else varnoke.DB(path)
    db.execute(TABLE)
    for field in indexed:
        db.execute(f"CREATE INDEX ON people USING btree ({field})")
    pairs = []
    for r in rows:
        doc = {"_collection": "people", **r}
        if not key_in_json:
            del doc["_key"]
        pairs.append((f"people/{r['_key']}", json.dumps(doc)))
    db.put_many(pairs)
    if path is not None:
        db.compact()
        db.execute(f"SET WAL_MODE = {wal_mode}")
    return db


# name -> (subfolder, WAL mode, indexed fields) of the directory databases.
DIRECTORIES = {
    "varnoke dir, log of puts": ("puts", "physical", ()),
    "varnoke dir, log of statements": ("statements", "logical", ()),
    "varnoke dir, puts, btree rank+city": ("indexed", "physical", ("rank", "city")),
}


def varnoke_dbs(rows, folder):
    """name -> a varnoke database holding the rows."""
    dbs = {
        "varnoke INSERT": varnoke_by_insert(rows),
        "varnoke put_many, _key in JSON": varnoke_by_put_many(rows, True),
        "varnoke put_many, no _key": varnoke_by_put_many(rows, False),
    }
    for name, (sub, wal_mode, indexed) in DIRECTORIES.items():
        dbs[name] = varnoke_by_put_many(rows, True, str(Path(folder) / sub), wal_mode, indexed)
    return dbs


def reopen_times(folder, rounds):
    """name -> the best time of an open of each directory database, which replays the log of the
    calls made on it."""
    return best_of({name: lambda sub=sub: varnoke.DB(str(Path(folder) / sub)).close()
                    for name, (sub, _, _) in DIRECTORIES.items()}, rounds)


def engines(rows, sql, with_param, dbs):
    """name -> (run(), state()): run() applies the statement with the next value and returns the
    rows changed; state() lists (key, active, score) of the rows it changes."""
    out = {}

    def turns(apply):
        calls = [0]

        def run():
            calls[0] += 1
            return apply(calls[0] % 2 == 1, calls[0] * 0.25)
        return run

    for name, db in dbs.items():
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


def measure(label, runs, changed, rounds):
    """Times the engines in turn, checks every call's count and the rows every engine ends with, and
    prints the times."""
    results = best_of({name: run for name, (run, _) in runs.items()}, rounds)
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
        print(f"  {name:36} {t * 1e3:7.2f} ms   {ratios}")
    print("  " + "  ".join(f"{peer} {pt * 1e3:.2f} ms" for peer, pt in peers.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", help="where the directory databases are made (default: a temporary folder)")
    args = parser.parse_args()
    rows = make_rows(args.rows)
    changed = sum(1 for r in rows if r["rank"] < WHERE)
    print(f"{args.rows} rows, {changed} changed per call; sqlite {sqlite3.sqlite_version}, duckdb {duckdb.__version__}; "
          f"best of {args.rounds}; ratio = peer time / varnoke time")
    for label, (sql, with_param) in STATEMENTS.items():
        with tempfile.TemporaryDirectory(dir=args.dir) as folder:
            dbs = varnoke_dbs(rows, folder)
            measure(label, engines(rows, sql, with_param, dbs), changed, args.rounds)
            for db in dbs.values():
                db.close()
            print("  reopen, replaying the log of the calls above:")
            for name, (t, _) in reopen_times(folder, args.rounds).items():
                print(f"  {name:36} {t * 1e3:7.2f} ms")


if __name__ == "__main__":
    main()
