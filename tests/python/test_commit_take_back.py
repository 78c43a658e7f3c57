"""A COMMIT whose statement is refused takes back everything its transaction recorded: HNSW
settings and graphs, vectors stored for slugs that hold no document, index declarations and the
structures they built. Each case runs the same setup on a database and on a twin, then the refused
transaction on the database only, then the same later statements on both: every answer must be the
twin's, in memory and on a directory."""

import json

import pytest

from varnoke import DB

REFUSED = "INSERT INTO bad (_key, v) VALUES ('a', [1, 2, 3]), ('b', [1, 2])"

# Vectors whose nearest neighbours of [1, 0] come in another order under each metric.
VECTORS = "INSERT INTO c (_key, n, emb) VALUES ('a', 1, [1, 0]), ('b', 2, [10, 1]), ('c', 3, [0.5, 0.5])"


def opened(kind, tmp_path, name):
    return DB() if kind == "memory" else DB(str(tmp_path / name))


def run_beside(tmp_path, kind, setup, transaction, later, observe):
    """The answers of `observe` on the database that ran the refused transaction and on its twin."""
    with opened(kind, tmp_path, "db") as db, opened(kind, tmp_path, "twin") as twin:
        for sql in setup:
            db.execute(sql)
            twin.execute(sql)
        db.execute("BEGIN")
        for sql in transaction:
            db.execute(sql)
        with pytest.raises(OSError, match="vector has 2 elements"):
            db.execute("COMMIT")
        for sql in later:
            db.execute(sql)
            twin.execute(sql)
        return observe(db), observe(twin)


KINDS = ["memory", "directory"]


def nearest(db):
    return {q: [h.slug for h in db.query(f"SELECT _key FROM c WHERE VECTOR_NEAR(emb, {q}, 3)")]
            for q in ("[1, 0]", "[0, 1]")}


HNSW_BEFORE = {
    "no index": [],
    "an index": ["CREATE INDEX ON c USING hnsw (emb)"],
    "an l2 index": ["CREATE INDEX ON c USING hnsw (emb) WITH (metric = 'l2')"],
    "an index dropped": ["CREATE INDEX ON c USING hnsw (emb) WITH (metric = 'dot')",
                         "DROP INDEX ON c USING hnsw (emb)"],
}
HNSW_TRANSACTIONS = {
    "l2": ["CREATE INDEX ON c USING hnsw (emb) WITH (metric = 'l2')"],
    "dot, m, ef_construction": ["CREATE INDEX ON c USING hnsw (emb) WITH (metric = 'dot', m = 4, ef_construction = 20)"],
    "dropped and made l2": ["DROP INDEX ON c USING hnsw (emb)",
                            "CREATE INDEX ON c USING hnsw (emb) WITH (metric = 'l2')",
                            "INSERT INTO c (_key, n, emb) VALUES ('d', 4, [0, 1])"],
}
HNSW_LATER = {
    "nothing": [],
    "drop": ["DROP INDEX ON c USING hnsw (emb)"],
    "plain create": ["CREATE INDEX ON c USING hnsw (emb)"],
}


def hnsw_cases():
    for before in HNSW_BEFORE:
        declared = before in ("an index", "an l2 index")  # DROP INDEX of another is refused
        for transaction in HNSW_TRANSACTIONS:
            for later in HNSW_LATER:
                if declared or "DROP" not in str(HNSW_TRANSACTIONS[transaction] + HNSW_LATER[later]):
                    yield pytest.param(before, transaction, later, id=f"{before}-{transaction}-{later}")


@pytest.mark.parametrize("before, transaction, later", hnsw_cases())
@pytest.mark.parametrize("kind", KINDS)
def test_hnsw_settings_and_graphs_go_back_with_the_transaction(tmp_path, kind, before, transaction, later):
    setup = ["CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER, emb VECTOR)", VECTORS, *HNSW_BEFORE[before]]
    got, want = run_beside(tmp_path, kind, setup, HNSW_TRANSACTIONS[transaction] + [REFUSED], HNSW_LATER[later],
                           nearest)
    assert got == want


def vectors_of(db):
    return {"vector": db.get_vector("c/x", "emb"), "doc": db.get("c/x"), "near": nearest(db),
            "slugs": sorted(db.all_slugs())}


LONE_VECTOR_TRANSACTIONS = {
    "insert": ["INSERT INTO c (_key, n) VALUES ('x', 9)"],
    "insert with a vector": ["INSERT INTO c (_key, n, emb) VALUES ('x', 9, [3, 3])"],
    "insert, update, delete": ["INSERT INTO c (_key, n) VALUES ('x', 9)", "UPDATE c SET n = 10 WHERE _key = 'x'",
                               "DELETE FROM c WHERE _key = 'x'"],
}


@pytest.mark.parametrize("hnsw", [False, True], ids=["no index", "hnsw"])
@pytest.mark.parametrize("transaction", LONE_VECTOR_TRANSACTIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_vector_of_a_slug_without_a_document_stays(tmp_path, kind, transaction, hnsw):
    setup = ["CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER, emb VECTOR)", VECTORS]
    if hnsw:
        setup.append("CREATE INDEX ON c USING hnsw (emb)")
    with opened(kind, tmp_path, "db") as db, opened(kind, tmp_path, "twin") as twin:
        for each in (db, twin):
            for sql in setup:
                each.execute(sql)
            each.put_vector("c/x", "emb", [0.75, 0.25])
        db.execute("BEGIN")
        for sql in LONE_VECTOR_TRANSACTIONS[transaction] + [REFUSED]:
            db.execute(sql)
        with pytest.raises(OSError, match="vector has 2 elements"):
            db.execute("COMMIT")
        assert vectors_of(db) == vectors_of(twin)
        assert vectors_of(db)["vector"] == [0.75, 0.25]


def plans(db):
    out = {}
    for sql in ("SELECT _key FROM c WHERE s = 'b'", "SELECT _key FROM c WHERE n > 1 ORDER BY n",
                "SELECT _key FROM c ORDER BY s LIMIT 2"):
        out[sql] = ([json.loads(h.payload) for h in db.explain(sql)], [h.slug for h in db.query(sql)])
    out["ddl"] = db.schema_ddl("c")
    return out


INDEX_BEFORE = {
    "none": [],
    "btree on n": ["CREATE INDEX ON c USING btree (n)"],
    "hash on s": ["CREATE INDEX ON c USING hash (s)"],
    "btree on s": ["CREATE INDEX ON c USING btree (s)"],
}
INDEX_TRANSACTIONS = {
    "hash": ["CREATE INDEX ON c USING hash (s)"],
    "btree": ["CREATE INDEX ON c USING btree (s)"],
    "hash and btree": ["CREATE INDEX ON c USING hash (s)", "CREATE INDEX ON c USING btree (n)"],
    "drop what was there": None,
}
INDEX_LATER = {
    "nothing": [],
    "drop hash": ["DROP INDEX ON c USING hash (s)"],
    "insert": ["INSERT INTO c (_key, n, s) VALUES ('z', 0, 'b')"],
}


@pytest.mark.parametrize("later", INDEX_LATER)
@pytest.mark.parametrize("transaction", INDEX_TRANSACTIONS)
@pytest.mark.parametrize("before", INDEX_BEFORE)
@pytest.mark.parametrize("kind", KINDS)
def test_index_declarations_go_back_and_explain_plans_as_before(tmp_path, kind, before, transaction, later):
    setup = ["CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER, s TEXT)",
             "INSERT INTO c (_key, n, s) VALUES ('a', 1, 'a'), ('b', 2, 'b'), ('c', 3, 'c')", *INDEX_BEFORE[before]]
    transaction = INDEX_TRANSACTIONS[transaction] or [sql.replace("CREATE", "DROP") for sql in INDEX_BEFORE[before]]
    later = [sql for sql in INDEX_LATER[later] if "DROP" not in sql or before == "hash on s"]
    got, want = run_beside(tmp_path, kind, setup, transaction + [REFUSED], later, plans)
    assert got == want
