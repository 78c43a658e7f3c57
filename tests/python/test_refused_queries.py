"""What a text cannot mean is refused before anything runs, and changes nothing: a string or block
comment the text does not close (taken to run to the end of the text, it would swallow the rest of
the statement), and a query vector whose length is not that of its field's vectors (compared over
part of them, it would rank by the wrong distance). Each refusal is checked live, on the log's bytes
and after a reopen, in memory and in every open mode of a directory."""

import json
import os
import shutil
import struct
import zlib

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from varnoke import DB

SETUP = [
    "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, addr JSON)",
    "CREATE INDEX ON people USING btree (age)",
    "INSERT INTO people (_key, name, age) VALUES ('a', 'ann', 1), ('b', 'bob', 2)",
    # emb has an HNSW index, plain none; both hold vectors of 3.
    "CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'l2')",
    "INSERT INTO docs (_key, t, emb, plain) VALUES ('d1', 'x', [1, 0, 0], [1, 0, 0]), ('d2', 'y', [0, 1, 0], [0, 1, 0]),"
    " ('d3', 'z', [0, 0, 1], [0, 0, 1])",
]
LATER = "INSERT INTO docs (_key, t, emb, plain) VALUES ('d4', 'w', [1, 1, 0], [1, 1, 0])"


def state(db):
    slugs = sorted(db.all_slugs())
    return {
        "payloads": {s: json.loads(db.get(s)) for s in slugs},
        "vectors": {s: [db.get_vector(s, "emb"), db.get_vector(s, "plain")] for s in slugs},
        "indexes": db.schema_ddl("people"),
    }


def log_bytes(path):
    with open(os.path.join(path, "wal.log"), "rb") as f:
        return f.read()


def setup(db):
    for sql in SETUP:
        db.execute(sql)


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    """The setup compacted, and a write after it in the log."""
    path = str(tmp_path_factory.mktemp("refused-queries") / "db")
    with DB(path) as db:
        setup(db)
        db.compact()
        db.execute(LATER)
    return path


def handles(compacted, tmp_path, modes=DIRECTORY_MODES):
    """("memory", handle, None) and (mode, handle, path) for each open mode of a copy of the directory."""
    db = DB()
    setup(db)
    db.execute(LATER)
    yield "memory", db, None
    for mode in modes:
        path = str(tmp_path / mode)
        shutil.copytree(compacted, path)
        yield mode, open_mode(path, mode), path


def check_refused(compacted, tmp_path, run, message, modes=DIRECTORY_MODES):
    """run(db) raises OSError `message` in every mode and changes nothing, log bytes included."""
    for mode, db, path in handles(compacted, tmp_path, modes):
        with db:
            before = state(db)
            log_before = log_bytes(path) if path else None
            with pytest.raises(OSError) as error:
                run(db)
            assert str(error.value) == message, mode
            assert state(db) == before, mode
            if path:
                assert log_bytes(path) == log_before, mode
        if path and mode != "read-only":
            with open_mode(path, mode) as again:
                assert state(again) == before, mode


# ---- strings and comments the text does not close ------------------------------------------------

EOF_AT = "unexpected end of input, expected {} to close the {} opened at line {} column {}"
UNCLOSED = [
    ("query", "SELECT * FROM people WHERE name = 'abc", ("'", "string", 1, 35)),
    ("statement", "UPDATE people SET name = 'x", ("'", "string", 1, 26)),
    ("before another token", "UPDATE people SET name = 'x WHERE _key = 'a'", ("'", "string", 1, 44)),
    ("over lines", "UPDATE people\nSET name = 'x\nWHERE _key = 'a'", ("'", "string", 3, 16)),
    ("quoted name", 'CREATE INDEX ON people USING btree ("age)', ('"', "string", 1, 37)),
    ("JSON text", "INSERT INTO people (_key, addr) VALUES ('c', '{\"city\": \"Oslo\"}", ("'", "string", 1, 46)),
    ("comment", "DELETE FROM people /* WHERE _key = 'a'", ("*/", "comment", 1, 20)),
    ("comment in a query", "SELECT * FROM people WHERE age > 0 /* AND name = 'ann'", ("*/", "comment", 1, 36)),
]


@pytest.mark.parametrize("sql, at", [pytest.param(sql, at, id=name) for name, sql, at in UNCLOSED])
def test_an_unclosed_string_or_comment_is_refused_and_changes_nothing(compacted, tmp_path, sql, at):
    message = EOF_AT.format(*at)

    def run(db):
        if sql.startswith("SELECT"):
            return db.query(sql)
        return db.execute(sql)

    check_refused(compacted, tmp_path, run, message)
    with DB() as db:
        with pytest.raises(OSError) as error:
            db.prepare(sql)
        assert str(error.value) == message


# ---- query vectors of another length than the field's -------------------------------------------

MISMATCH = "vector has {} elements but the field holds vectors of 3"
# Every form a query vector takes, with {f} the field and {v} the vector.
VECTOR_QUERIES = [
    "SELECT _key FROM docs WHERE VECTOR_NEAR({f}, {v}, 2)",
    "SELECT _key FROM docs WHERE t = 'x' AND VECTOR_NEAR({f}, {v}, 2)",
    "SELECT _key, VECTOR_L2({f}, {v}) AS d FROM docs",
    "SELECT _key, VECTOR_L1({f}, {v}) AS d FROM docs WHERE _key = 'd1'",
    "SELECT _key, VECTOR_COSINE({f}, {v}) AS d FROM docs",
    "SELECT _key, VECTOR_DOT({f}, {v}) AS d FROM docs",
    "SELECT _key FROM docs ORDER BY VECTOR_L2({f}, {v}) ASC LIMIT 2",
    "SELECT _key FROM docs ORDER BY VECTOR_COSINE({f}, {v}) + 1 DESC",
    "SELECT _key FROM docs ORDER BY {f} <-> {v} LIMIT 2",
    "SELECT _key FROM docs ORDER BY {f} <=> {v}",
    "SELECT _key FROM docs ORDER BY {f} <#> {v}",
    "SELECT _key FROM docs ORDER BY {f} <+> {v}",
    "SELECT _key FROM docs WHERE _key = 'none' ORDER BY {f} <-> {v}",  # no row reaches the ordering
    "SELECT COUNT(*) FROM docs WHERE VECTOR_NEAR({f}, {v}, 2)",
    "SELECT t, COUNT(*) AS n FROM docs WHERE VECTOR_NEAR({f}, {v}, 3) GROUP BY t",
    "SELECT DISTINCT t FROM docs ORDER BY {f} <-> {v}",
    "SELECT d._key AS k FROM MATCH (d:docs) ORDER BY VECTOR_L2(d.{f}, {v}) ASC",
]
STATEMENTS = [
    "UPDATE docs SET t = 'changed' WHERE VECTOR_NEAR({f}, {v}, 1)",
    "DELETE FROM docs WHERE VECTOR_NEAR({f}, {v}, 1)",
]


def vector_cases():
    for field in ("emb", "plain"):
        for vector in ([0.0, 5.0], [1, 2, 3, 4, 5]):
            for sql in VECTOR_QUERIES + STATEMENTS:
                yield pytest.param(field, vector, sql, id=f"{field}-{len(vector)}-{sql}")


@pytest.mark.parametrize("field, vector, sql", vector_cases())
def test_a_query_vector_of_another_length_is_refused(compacted, tmp_path, field, vector, sql):
    statement = sql in STATEMENTS

    def run_with(vector):
        text = sql.format(f=field, v=json.dumps(vector))
        return lambda db: db.execute(text) if statement else db.query(text)

    with DB() as db:  # the field's own length answers
        setup(db)
        run_with([1.0, 0.0, 0.0])(db)
    # A read-only handle refuses a write whatever it holds.
    modes = [m for m in DIRECTORY_MODES if not statement or m != "read-only"]
    check_refused(compacted, tmp_path, run_with(vector), MISMATCH.format(len(vector)), modes)


PARAMETER_QUERIES = [
    "SELECT _key FROM docs WHERE VECTOR_NEAR({f}, $1, 2)",
    "SELECT _key, VECTOR_L2({f}, $1) AS d FROM docs",
    "SELECT _key FROM docs ORDER BY {f} <-> $1",
]


@pytest.mark.parametrize("field", ["emb", "plain"])
@pytest.mark.parametrize("sql", PARAMETER_QUERIES)
def test_a_query_vector_of_another_length_is_refused_as_a_parameter(compacted, tmp_path, field, sql):
    text = sql.format(f=field)

    def run(db):
        # A query run again with another vector: its plan may be kept from the first run.
        assert len(db.query(text, [[1.0, 0.0, 0.0]])) > 0
        with pytest.raises(OSError) as error:
            db.query(text, [[0.0, 5.0]])
        assert str(error.value) == MISMATCH.format(2)
        prepared = db.prepare(text)
        assert len(db.query_prepared(prepared, [[1.0, 0.0, 0.0]])) > 0
        return db.query_prepared(prepared, [[1.0, 2.0, 3.0, 4.0]])

    check_refused(compacted, tmp_path, run, MISMATCH.format(4))


# A field holding no vector has nothing to compare with: no rows and null distances, whatever the
# length, as for a misspelt field. Queries of the field's own length answer as before.
def test_a_field_without_vectors_takes_any_length_and_the_right_length_answers(compacted, tmp_path):
    for mode, db, _ in handles(compacted, tmp_path):
        with db:
            assert db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(none, [0.0, 5.0], 2)") == [], mode
            rows = db.query("SELECT _key, VECTOR_L2(none, [1, 2, 3, 4, 5]) AS d FROM docs WHERE _key = 'd1'")
            assert [json.loads(h.payload) for h in rows] == [{"_key": "d1", "d": None}], mode
            for field in ("emb", "plain"):
                near = db.query(f"SELECT _key FROM docs WHERE VECTOR_NEAR({field}, [1.0, 0.9, 0.0], 2)")
                assert [h.slug for h in near] == ["docs/d4", "docs/d1"], mode
                ordered = db.query(f"SELECT _key FROM docs ORDER BY {field} <-> [0, 0, 1] LIMIT 1")
                assert [h.slug for h in ordered] == ["docs/d3"], mode


# A logged UPDATE replays as it ran. A log written before query vectors were checked may hold one
# whose vector was compared over part of the field's: the open replays it so, as before.
def test_a_logged_update_with_a_short_query_vector_replays_as_it_ran(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO docs (_key, t, plain) VALUES ('d1', 'x', [1, 0, 0]), ('d2', 'y', [0, 1, 0]),"
                   " ('d3', 'z', [1, 1, 5])")
        db.execute("SET WAL_FORMAT = json")
        db.execute("SET WAL_MODE = logical")
        db.execute("UPDATE docs SET t = 'hit' WHERE VECTOR_NEAR(plain, [1, 1, 0.5], 1)")
    with open(os.path.join(path, "wal.log"), "rb") as f:
        data = f.read()
    frame = data[8:]
    payload = frame[8:8 + struct.unpack_from("<I", frame, 4)[0]]
    assert b"[1.0,1.0,0.5]" in payload and len(frame) == 8 + len(payload)
    short = payload.replace(b"[1.0,1.0,0.5]", b"[1.0,1.0]")
    length = struct.pack("<I", len(short))
    with open(os.path.join(path, "wal.log"), "wb") as f:
        f.write(data[:8] + struct.pack("<I", zlib.crc32(short, zlib.crc32(length))) + length + short)
    with DB(path) as db:  # over the first two numbers d3 is nearest, over all three d1
        assert [json.loads(db.get(f"docs/d{i}"))["t"] for i in (1, 2, 3)] == ["x", "y", "hit"]
