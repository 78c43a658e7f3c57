"""A refused statement changes nothing: every statement that writes is checked whole before any of
it is logged or applied. Each refusal runs alone, in a form of several rows where it has one, and
inside BEGIN ... COMMIT (on a directory the whole transaction goes; in memory the statements before
it stay and those after it are dropped), in memory and on a directory; payloads, vectors, edges,
index-served answers, declarations and the log are compared before and after, live and after a
reopen."""

import json
import os
import re
import shutil
import struct

import pytest

from varnoke import DB

POINT = '{"type": "Point", "coordinates": [%s, %s]}'
SETUP = [
    "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, emb VECTOR, geometry GEO, addr JSON)",
    "CREATE INDEX ON people USING btree (age)",
    "CREATE INDEX ON people USING hnsw (emb)",
    "CREATE INDEX ON people USING spatial (geometry)",
    "CREATE INDEX ON people USING bm25 (name)",
    "INSERT INTO people (_key, name, age, emb, geometry) VALUES "
    f"('a', 'ann lee', 1, [1, 0, 0], '{POINT % (10, 50)}'), ('b', 'bob lee', 2, [0, 1, 0], '{POINT % (11, 51)}')",
    "INSERT INTO docs (_key, t, emb) VALUES ('d1', 'x', [1, 2, 3]), ('d2', 'y', [4, 5, 6])",
    "INSERT ('people/a')-[:knows {since: 1}]->('people/b')",
]
ANSWERS = [
    "SELECT _key FROM people WHERE age >= 1 ORDER BY age",
    "SELECT _key FROM people WHERE ST_DWITHIN(geometry, POINT(10 50), 200000)",
    "SELECT _key FROM people WHERE VECTOR_NEAR(emb, [1, 0, 0], 2)",
    "SELECT _key FROM people WHERE BM25(name, 'lee') > 0",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 2, 3], 5)",
]
VECTOR_FIELDS = ["emb", "w", "big"]
# Edges the transaction form links around the refused statement: the last is dropped, and so is the
# first on a directory, whose handle takes a failed COMMIT back whole; in memory the first stays.
BEFORE_EDGE = ("docs/d1", "docs/d2", "ok")
AFTER_EDGE = ("docs/d2", "docs/d1", "late")


def link_sql(edge):
    return f"INSERT ('{edge[0]}')-[:{edge[2]}]->('{edge[1]}')"


def observe(db, answers=ANSWERS):
    slugs = sorted(db.all_slugs())
    return {
        "payloads": {s: db.get(s) for s in slugs},
        "vectors": {f"{s} {f}": db.get_vector(s, f) for s in slugs for f in VECTOR_FIELDS},
        "edges": sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in slugs
                        for e in db.edges_from(s)),
        "answers": {sql: [h.slug for h in db.query(sql)] for sql in answers},
        "declarations": {c: db.schema_ddl(c) for c in ("people", "docs")},
        "views": sorted(db.collection_names()),
    }


def with_edges(state, *edges):
    out = dict(state)
    out["edges"] = sorted(state["edges"] + [(a, b, t, None) for a, b, t in edges])
    return out


def log_ops(path):
    """The op of every frame of a JSON-form wal.log."""
    with open(os.path.join(path, "wal.log"), "rb") as f:
        data = f.read()
    assert data[:4] == b"VRWJ"
    ops, at = [], 8
    while at < len(data):
        length = struct.unpack_from("<I", data, at + 4)[0]
        ops.append(json.loads(data[at + 8:at + 8 + length])["op"])
        at += 8 + length
    return ops


def log_bytes(path):
    with open(os.path.join(path, "wal.log"), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A directory holding the setup, its log started afresh in the JSON form (so its ops can be read)."""
    path = str(tmp_path_factory.mktemp("refused") / "db")
    with DB(path) as db:
        for sql in SETUP:
            db.execute(sql)
        db.execute("SET WAL_FORMAT = json")
    return path


# (id, the statement alone, a form of several rows or none, parameters of each, the refusal)
REFUSALS = [
    ("vector length", "INSERT INTO docs (_key, t, emb) VALUES ('d3', 'z', [1, 2])",
     "INSERT INTO docs (_key, t, emb) VALUES ('d3', 'z', [1, 2, 3]), ('d4', 'w', [1, 2])", None,
     "vector has 2 elements but the field holds vectors of 3"),
    ("vector length, declared table", "INSERT INTO people (_key, name, emb) VALUES ('c', 'cy', [1, 2])",
     "INSERT INTO people (_key, name, emb) VALUES ('c', 'cy', [1, 2, 3]), ('d', 'di', [1, 2])", None,
     "vector has 2 elements but the field holds vectors of 3"),
    ("vector lengths within the statement", "UPDATE docs SET t = 'z', w = [1], w = [1, 2] WHERE _key = 'd1'",
     "INSERT INTO docs (_key, w) VALUES ('d3', [1, 2, 3]), ('d4', [1, 2])", None,
     "vector has . elements but the field holds vectors of ."),
    ("vector too long", "INSERT INTO docs (_key, big) VALUES ('d3', $1)",
     "INSERT INTO docs (_key, t, big) VALUES ('d3', 'z', $1), ('d4', 'w', $1)", [[0.5] * 65536],
     "vector has 65536 elements; at most 65535 can be stored"),
    ("UPDATE vector", "UPDATE docs SET t = 'z', emb = [1, 2] WHERE _key = 'd1'",
     "UPDATE docs SET t = 'z', emb = [1, 2]", None, "vector has 2 elements but the field holds vectors of 3"),
    ("UPDATE vector, declared table", "UPDATE people SET name = 'zed', emb = [1, 2] WHERE _key = 'a'",
     "UPDATE people SET age = 5, emb = [1, 2]", None, "vector has 2 elements but the field holds vectors of 3"),
    ("INSERT geometry", "INSERT INTO people (_key, geometry) VALUES ('c', 'nowhere')",
     f"INSERT INTO people (_key, geometry) VALUES ('c', '{POINT % (1, 2)}'), ('d', '[oops]')", None,
     "field 'geometry': expected Geo, got \"(nowhere|\\[oops\\])\""),
    ("UPDATE geometry", "UPDATE people SET name = 'x', geometry = 'nowhere' WHERE _key = 'a'",
     "UPDATE people SET name = 'x', geometry = '[oops]'", None,
     "field 'geometry': expected Geo, got \"(nowhere|\\[oops\\])\""),
    ("INSERT column type", "INSERT INTO people (_key, age) VALUES ('c', 'old')",
     "INSERT INTO people (_key, age) VALUES ('c', 3), ('d', 'old')", None, "field 'age': expected Integer"),
    ("UPDATE column type", "UPDATE people SET age = 'old' WHERE _key = 'a'", "UPDATE people SET name = 'x', age = 'old'",
     None, "field 'age': expected Integer"),
    ("JSON text for a TEXT column", "UPDATE people SET name = $1 WHERE _key = 'a'",
     "INSERT INTO people (_key, name) VALUES ('c', 'cy'), ('d', $1)", ['{"first": "ann"}'],
     "field 'name': expected Text"),
    ("key", "INSERT INTO docs (t) VALUES ('z')", "INSERT INTO docs (_key, t) VALUES ('d3', 'z'), ($1, 'w')", [5],
     "INSERT requires a `_key` field|_key must be a string"),
    ("collection", "INSERT INTO people (_key, _collection) VALUES ('c', 'docs')",
     "INSERT INTO people (_key, _collection) VALUES ('c', 'people'), ('d', 'docs')", None,
     "_collection must be the table name"),
    ("identity", "UPDATE people SET _key = 'z' WHERE _key = 'a'", "UPDATE people SET age = 3, _id = 'z'", None,
     "UPDATE cannot set _(key|id)"),
    ("edge statements", "UPDATE ('people/a')-[:knows]->('people/b') SET _key = 'k'",
     "INSERT ('people/a')-[:x]->('people/b'), ('people/b')-[:y]->(5)", None,
     "cannot UPDATE _key|expected string literal"),
    ("MATCH ... INSERT", "MATCH (p:people) INSERT (p)-[:x]->(c)", None, None, "without label or slug"),
    ("ALTER TABLE drop", "ALTER TABLE people DROP COLUMN nope", None, None, "column 'nope' does not exist"),
    ("ALTER TABLE rename column", "ALTER TABLE people RENAME COLUMN name TO age", None, None,
     "column 'age' already exists"),
    ("ALTER TABLE rename table", "ALTER TABLE people RENAME TO people", None, None, "table 'people' already exists"),
    ("ALTER TABLE missing table", "ALTER TABLE ghost ADD COLUMN x TEXT", None, None, "table 'ghost' does not exist"),
    ("CREATE INDEX option", "CREATE INDEX ON people USING hnsw (emb) WITH (m = 1)", None, None,
     "hnsw option 'm' must be"),
    ("CREATE INDEX option kind", "CREATE INDEX ON people USING btree (name) WITH (m = 4)", None, None,
     "WITH options are read only for hnsw"),
    ("CREATE INDEX field name", "CREATE INDEX ON people USING btree (" + "f" * 300 + ")", None, None, "too long"),
    ("DROP INDEX", "DROP INDEX ON people USING bm25 (nope)", None, None, "index on 'nope' does not exist"),
    ("DROP TABLE", "DROP TABLE ghost", None, None, "table 'ghost' does not exist"),
    ("REINDEX", "REINDEX ON people USING gin (name)", None, None, "index on 'name' does not exist"),
    ("view refresh", "REFRESH MATERIALIZED VIEW nope", None, None, "no materialized view named 'nope'"),
    ("view rows", "CREATE MATERIALIZED VIEW v AS SELECT name FROM people", None, None,
     "projection must include an 'id'"),
]


def cases():
    for name, alone, several, params, message in REFUSALS:
        yield pytest.param(alone, params, message, "alone", id=f"{name}-alone")
        yield pytest.param(alone, params, message, "transaction", id=f"{name}-transaction")
        if several:
            yield pytest.param(several, params, message, "several", id=f"{name}-several")
            yield pytest.param(several, params, message, "several in a transaction",
                               id=f"{name}-several-transaction")


def refuse(db, sql, params, message, form, in_memory):
    """Runs the refused statement in its form; returns the edges of the transaction that stay."""
    if "transaction" not in form:
        with pytest.raises(OSError, match=message):
            db.execute(sql, params)
        return []
    db.execute("BEGIN")
    db.execute(link_sql(BEFORE_EDGE))
    try:
        db.execute(sql, params)
    except OSError as e:  # a text that does not parse is refused at once and holds nothing
        assert re.search(message, str(e)), str(e)
        db.execute(link_sql(AFTER_EDGE))
        assert db.execute("COMMIT") == 2
        return [BEFORE_EDGE, AFTER_EDGE]
    db.execute(link_sql(AFTER_EDGE))
    with pytest.raises(OSError, match=message):
        db.execute("COMMIT")
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        db.execute("COMMIT")
    return [BEFORE_EDGE] if in_memory else []


@pytest.mark.parametrize("sql, params, message, form", cases())
def test_a_refused_statement_changes_nothing_in_memory(sql, params, message, form):
    with DB() as db:
        for setup in SETUP:
            db.execute(setup)
        before = observe(db)
        kept = refuse(db, sql, params, message, form, in_memory=True)
        assert observe(db) == with_edges(before, *kept)
        db.execute("INSERT INTO docs (_key, t) VALUES ('after', 'z')")  # the handle takes later writes
        assert json.loads(db.get("docs/after"))["t"] == "z"


@pytest.mark.parametrize("sql, params, message, form", cases())
def test_a_refused_statement_changes_nothing_on_a_directory(built, tmp_path, sql, params, message, form):
    path = str(tmp_path / "db")
    shutil.copytree(built, path)
    with DB(path) as db:
        before, log_before = observe(db), log_bytes(path)
        ops_before = log_ops(path)
        kept = refuse(db, sql, params, message, form, in_memory=False)
        want = with_edges(before, *kept)
        assert observe(db) == want
        if kept:
            assert log_ops(path) == ops_before + ["txn_begin"] + ["link"] * len(kept) + ["txn_end"]
        else:
            assert log_bytes(path) == log_before
    with DB(path) as db:
        assert observe(db) == want


# ---- Log entries too large for a frame ----------------------------------------------------------
# A statement whose first entries fit and a later one does not is refused before the first is
# logged. An entry holds its texts and under 100 bytes more.

LIMIT = 64 << 20
LONG_KEY = "k" * 100


def big_setup(db):
    db.execute("INSERT INTO docs (_key, t, emb) VALUES ('d1', 'x', [1, 2, 3])")
    db.execute("INSERT INTO docs (_key, t, pad, emb) VALUES ('d2', 'y', $1, [4, 5, 6])", ["p" * 400])
    db.execute(f"INSERT INTO docs (_key, t) VALUES ('{LONG_KEY}', 'z')")
    db.execute("INSERT ('docs/d1')-[:knows {w: 1}]->('docs/d2')")


BIG_REFUSALS = [
    ("rows", "INSERT INTO docs (_key, t) VALUES ('d3', 'x'), ('d4', $1)", ["z" * LIMIT]),
    ("spliced UPDATE", "UPDATE docs SET t = $1 WHERE _key IN ('d1', 'd2')", ["z" * (LIMIT - 300)]),
    ("UPDATE row by row", "UPDATE docs SET t = $1, emb = [7, 8, 9] WHERE _key IN ('d1', 'd2')",
     ["z" * (LIMIT - 300)]),
    ("edges", "INSERT ('docs/d1')-[:x {w: 1}]->('docs/d2'), ('docs/d1')-[:y {w: $1}]->('docs/d2')", ["z" * LIMIT]),
    ("edge removals", "DELETE ('docs/d1')-[:knows {w: 1}]->('docs/d2'), ('docs/d1')-[:knows {w: $1}]->('docs/d2')",
     ["z" * LIMIT]),
    ("MATCH ... INSERT", "MATCH (d:docs) INSERT (d)-[:x {w: $1}]->(docs/d1)", ["z" * (LIMIT - 90)]),
]


@pytest.mark.parametrize("sql, params", [pytest.param(s, p, id=i) for i, s, p in BIG_REFUSALS])
def test_a_statement_with_an_entry_too_large_for_the_log_changes_nothing(tmp_path, sql, params):
    path = str(tmp_path / "db")
    with DB(path) as db:
        big_setup(db)
        before, log_before = observe(db, ANSWERS[-1:]), log_bytes(path)
        with pytest.raises(OSError, match="WAL entry too large"):
            db.execute(sql, params)
        assert observe(db, ANSWERS[-1:]) == before
        assert log_bytes(path) == log_before
    with DB(path) as db:
        assert observe(db, ANSWERS[-1:]) == before


def test_without_a_log_no_entry_is_too_large():
    with DB() as db:
        big_setup(db)
        assert db.execute(BIG_REFUSALS[0][1], BIG_REFUSALS[0][2]) == 2
