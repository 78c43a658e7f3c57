"""Random transactions whose COMMIT is refused, against a twin that never ran them. Each history
plays the same random writes on a database and its twin; now and then the database alone runs a
random transaction holding a statement refused whatever the state (first, in the middle or last),
whose COMMIT must leave it answering every question as the twin does: scan order, documents, edges,
vectors, VECTOR_NEAR, BM25, LIKE, ordered ranges, SHOW, EXPLAIN and counts. Then both run the same
later writes and are compared again. In memory and on a directory; VARNOKE_HISTORIES,
VARNOKE_HISTORY_LENGTH and VARNOKE_FIRST_SEED size a run (twin_histories.py)."""

import json
import random

import pytest

from twin_histories import history_seeds
from varnoke import DB

KEYS = [f"k{i}" for i in range(8)]
SLUGS = [f"c/{k}" for k in KEYS] + ["d/x", "d/y"]
WORDS = ["red", "fox", "blue", "lake", "fast", "stone"]
REFUSED = "INSERT INTO bad (_key, v) VALUES ('a', [1, 2, 3]), ('b', [1, 2])"
INDEXES = [("btree", "n"), ("hash", "s"), ("btree", "s"), ("bm25", "t"), ("gin", "t"), ("hnsw", "emb")]
HNSW_OPTIONS = ["", " WITH (metric = 'l2')", " WITH (metric = 'dot', m = 4)", " WITH (ef_construction = 20)"]
QUERIES = [
    "SELECT _key, n, s FROM c",
    "SELECT _key FROM c WHERE n > 2 ORDER BY n",
    "SELECT _key FROM c WHERE n >= 1 AND n < 5",
    "SELECT _key FROM c WHERE s = 'b'",
    "SELECT _key FROM c WHERE s > 'a' ORDER BY s LIMIT 4",
    "SELECT _key FROM c WHERE t LIKE '%fo%'",
    "SELECT _key FROM c WHERE VECTOR_NEAR(emb, [1, 0, 0], 4)",
    "SELECT _key FROM c WHERE VECTOR_NEAR(emb, [0, 1, 1], 3)",
    "SELECT _key FROM c WHERE BM25(t, 'fox') > 0",
    "SELECT COUNT(*) FROM c",
    "SELECT * FROM d",
    "SELECT * FROM v",
]
EXPLAINED = QUERIES[1:9]


def vector(rng):
    return [round(rng.uniform(-1, 1), 2) for _ in range(3)]


def literal(values):
    return "[" + ", ".join(str(v) for v in values) + "]"


def random_statement(rng):
    """A statement that may change documents, edges, vectors, declarations, tables or views."""
    key = rng.choice(KEYS)
    roll = rng.random()
    if roll < 0.22:
        columns = {"_key": f"'{key}'", "n": str(rng.randint(0, 6))}
        if rng.random() < 0.8:
            columns["s"] = f"'{rng.choice('abc')}'"
        if rng.random() < 0.7:
            columns["t"] = "'" + " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))) + "'"
        if rng.random() < 0.6:
            columns["emb"] = literal(vector(rng))
        return f"INSERT INTO c ({', '.join(columns)}) VALUES ({', '.join(columns.values())})"
    if roll < 0.34:
        sets = rng.choice([f"n = {rng.randint(0, 6)}", f"s = '{rng.choice('abc')}'", f"emb = {literal(vector(rng))}",
                           f"t = '{rng.choice(WORDS)}'"])
        where = rng.choice([f"_key = '{key}'", f"n > {rng.randint(0, 5)}"])
        return f"UPDATE c SET {sets} WHERE {where}"
    if roll < 0.42:
        return rng.choice([f"DELETE FROM c WHERE _key = '{key}'", f"DELETE FROM c WHERE n < {rng.randint(0, 3)}"])
    if roll < 0.58:
        a, b = rng.choice(SLUGS), rng.choice(SLUGS)
        return rng.choice([f"INSERT ('{a}')-[:knows]->('{b}')",
                           f"INSERT ('{a}')-[:tag {{_key: 'e{rng.randint(0, 3)}', w: {rng.randint(0, 9)}}}]->('{b}')",
                           f"DELETE ('{a}')-[:knows]->('{b}')",
                           f"UPDATE ('{a}')-[:tag]->('{b}') SET w = {rng.randint(0, 9)}"])
    if roll < 0.8:
        kind, field = rng.choice(INDEXES)
        if rng.random() < 0.4:
            return f"DROP INDEX ON c USING {kind} ({field})"
        options = rng.choice(HNSW_OPTIONS) if kind == "hnsw" else ""
        return f"CREATE INDEX ON c USING {kind} ({field}){options}"
    return rng.choice([
        "CREATE TABLE d (_key TEXT PRIMARY KEY, m INTEGER)",
        f"INSERT INTO d (_key, m) VALUES ('{rng.choice('xy')}', {rng.randint(0, 9)})",
        "ALTER TABLE c ADD COLUMN extra TEXT",
        "ALTER TABLE d RENAME COLUMN m TO m2",
        "DROP TABLE d",
        "CREATE MATERIALIZED VIEW v AS SELECT * FROM c WHERE n > 2",
        "REFRESH MATERIALIZED VIEW v",
    ])


def random_outside_write(db, rng):
    """A write outside a transaction: a statement, or a vector put, also for slugs without a document."""
    if rng.random() < 0.25:
        db.put_vector(rng.choice(SLUGS + ["c/lone", "d/lone"]), "emb", vector(rng))
    else:
        db.execute(random_statement(rng))


def answer(call):
    try:
        return call()
    except OSError as error:
        return f"refused: {error}"


def untimed(text):
    """A document or row without the times of its writes, which twins cannot share."""
    if not text or not text.startswith("{"):
        return text
    doc = json.loads(text)
    return {k: v for k, v in doc.items() if k not in ("_created_unix", "_updated_unix")}


def observe(db):
    slugs = SLUGS + ["c/lone", "d/lone"]
    return {
        "get": {s: untimed(db.get(s)) for s in slugs},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs},
        "edges": {s: ([(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)],
                      [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(s)]) for s in slugs},
        "queries": {q: answer(lambda q=q: [(h.slug, untimed(h.payload)) for h in db.query(q)]) for q in QUERIES},
        "explain": {q: answer(lambda q=q: [h.payload for h in db.explain(q)]) for q in EXPLAINED},
        "bm25": answer(lambda: db.bm25_search("t", "fox", 5)),
        "show": [h.payload for h in db.show("SHOW TABLES")],
        "ddl": {c: db.schema_ddl(c) for c in ("c", "d")},
        "counts": (db.node_count(), db.edge_count(), db.collection_names()),
    }


def differences(got, want):
    return {area: (got[area], want[area]) for area in want if got[area] != want[area]}


def play(db, twin, seed, length):
    rng = random.Random(seed)
    for each in (db, twin):
        each.execute("CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER, s TEXT, t TEXT, emb VECTOR)")
        each.set_hnsw_ef_search(64)  # the graphs answer exactly at this size
    for step in range(length):
        if rng.random() < 0.7:
            # The same write on both (one may refuse it: then both must, alike).
            state = rng.getstate()
            results = []
            for each in (db, twin):
                rng.setstate(state)
                results.append(answer(lambda each=each: random_outside_write(each, rng)))
            assert results[0] == results[1], f"seed {seed} step {step}: the same write answered differently"
            continue
        statements = [random_statement(rng) for _ in range(rng.randint(1, 6))]
        statements.insert(rng.choice([0, len(statements) // 2, len(statements)]), REFUSED)
        db.execute("BEGIN")
        for sql in statements:
            try:
                db.execute(sql)
            except OSError:
                pass  # a text refused at once is not held; the COMMIT still fails on REFUSED
        with pytest.raises(OSError):
            db.execute("COMMIT")
        diff = differences(observe(db), observe(twin))
        assert not diff, f"seed {seed} step {step}, after the refused transaction {statements}: {diff}"
    diff = differences(observe(db), observe(twin))
    assert not diff, f"seed {seed} at the end: {diff}"


SEEDS, LENGTH = history_seeds(6)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("kind", ["memory", "directory"])
def test_a_refused_commit_answers_as_a_twin_that_never_ran_it(tmp_path, kind, seed):
    opened = (lambda name: DB()) if kind == "memory" else (lambda name: DB(str(tmp_path / name)))
    with opened("db") as db, opened("twin") as twin:
        play(db, twin, seed, LENGTH)
