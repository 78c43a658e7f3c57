"""SQL end to end through the public API: CREATE TABLE, INSERT, DELETE, transactions, SELECT rows,
prepared queries, schema_ddl and the conversion of parameters."""

import json
import re

import pytest

from varnoke import DB, Hit

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[45][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def db():
    handle = DB()
    yield handle
    handle.close()


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


def fill_people(db, n=10):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER, city TEXT)")
    for i in range(n):
        db.execute(
            "INSERT INTO people (_key, name, age, city) VALUES ($1, $2, $3, $4)",
            [f"p{i}", f"n{i}", i * 10, "abc"[i % 3]],
        )


# ---- CREATE TABLE and INSERT ------------------------------------------------------------------


def test_create_table_with_defaults_generated_columns_and_key(db):
    assert (
        db.execute(
            "CREATE TABLE people (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), first TEXT, last TEXT, "
            "ref TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x'), age INTEGER, "
            "full TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', LOWER(first), COALESCE(middle, ''), last)) STORED, "
            "created_at TIMESTAMPTZ)"
        )
        == 1
    )
    assert db.execute("INSERT INTO people (first, last, full, created_at) VALUES ('Ada', 'Lovelace', 'x', NOW())") == 1
    [slug] = db.all_slugs()
    row = doc(db, slug)
    assert UUID.match(row["_key"]) and slug == "people/" + row["_key"] == row["_id"]
    assert row["ref"] == "05b16a01-46c6-56dd-bd6e-c6dfb4a1427a"
    assert row["full"] == "ada Lovelace"
    assert isinstance(row["created_at"], int) and row["created_at"] > 1_600_000_000_000


def test_insert_parameters_and_stored_values(db):
    db.execute(
        "INSERT INTO t (_key, big, huge, neg, f, s, b, n, vec) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        ["a", 2**64 - 1, 2**64, -5, 1.5, "txt", True, None, [0.5, 1.0]],
    )
    row = doc(db, "t/a")
    assert row["big"] == 2**64 - 1 and isinstance(row["big"], int)
    assert row["huge"] == 2.0**64 and isinstance(row["huge"], float)
    assert row["neg"] == -5 and isinstance(row["neg"], int)
    assert (row["f"], row["s"], row["b"], row["n"]) == (1.5, "txt", True, None)
    assert "vec" not in row
    db.execute("INSERT INTO t (_key, obj, arr, junk) VALUES ('b', '{\"a\": 1}', ' [1,2] ', '[oops]')")
    row = doc(db, "t/b")
    assert (row["obj"], row["arr"], row["junk"]) == ({"a": 1}, [1, 2], "[oops]")


@pytest.mark.parametrize(
    "sql, message",
    [
        ("INSERT INTO people (_key, age) VALUES ('x', 'old')", "invalid value: field 'age': expected Integer, got \"old\""),
        ("INSERT INTO people (_key, name) VALUES ('x', 5)", "invalid value: field 'name': expected Text, got 5.0"),
        ("INSERT INTO people (_key, ok) VALUES ('x', 'yes')", "invalid value: field 'ok': expected Bool, got \"yes\""),
        ("INSERT INTO people (_key, tags) VALUES ('x', 1)", "invalid value: field 'tags': expected Vector, got 1.0"),
        ("INSERT INTO people (_key) VALUES (7)", "invalid value: _key must be a string, got 7.0"),
        ("INSERT INTO people (_key, age) VALUES ('x')", "field count (2) does not match value count (1)"),
        ("INSERT INTO loose (name) VALUES ('x')", "INSERT requires a `_key` field"),
        (
            "INSERT INTO people (_key, _collection) VALUES ('x', 'admins')",
            "invalid value: _collection must be the table name 'people', got \"admins\"",
        ),
        ("CREATE TABLE t (a TEXT DEFAULT NOW())", "expected ), got `Ident(\"NOW\")`"),
        ("CREATE TABLE t (x FLOAT)", "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `FLOAT`"),
    ],
)
def test_statement_errors_have_exact_texts(db, sql, message):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER, ok BOOL, tags VECTOR, big REAL)")
    with pytest.raises(OSError) as info:
        db.execute(sql)
    assert str(info.value) == message
    assert db.node_count() == 0


def test_null_and_any_number_pass_the_type_check(db):
    db.execute("CREATE TABLE m (age INTEGER, at TIMESTAMPTZ)")
    db.execute("INSERT INTO m (_key, age, at) VALUES ('a', 1.5, 'yesterday')")
    db.execute("INSERT INTO m (_key, age, at) VALUES ('b', NULL, 5)")
    assert doc(db, "m/a")["age"] == 1.5 and doc(db, "m/b")["age"] is None


# ---- DELETE ------------------------------------------------------------------------------------


def test_delete_with_where(db):
    fill_people(db)
    db.execute("INSERT INTO others (_key, age) VALUES ('o', 90)")
    assert db.execute("DELETE FROM people WHERE age >= 50 AND city = 'a'") == 2
    assert db.execute("DELETE FROM people WHERE _key = 'p1'") == 1
    assert db.execute("DELETE FROM people WHERE _key = 'p1'") == 0
    assert sorted(db.all_slugs()) == sorted(
        ["people/p0", "people/p2", "people/p3", "people/p4", "people/p5", "people/p7", "people/p8", "others/o"]
    )
    assert db.execute("DELETE FROM public.people") == 7
    assert db.all_slugs() == ["others/o"]


def test_misspelt_where_deletes_nothing(db):
    fill_people(db, 3)
    with pytest.raises(OSError, match=r"^expected end of statement, got `Ident\(\"WERE\"\)`$"):
        db.execute("DELETE FROM people WERE age > 30")
    assert db.node_count() == 3


# ---- Transactions ------------------------------------------------------------------------------


def test_begin_commit_rollback_counts(db):
    assert db.execute("BEGIN") == 0
    assert db.execute("INSERT INTO c (_key) VALUES ('a')") == 0
    assert db.execute("INSERT INTO c (_key) VALUES ('b')") == 0
    assert db.node_count() == 0
    assert db.execute("DELETE FROM c WHERE _key = 'a'") == 0
    assert db.execute("COMMIT") == 3
    assert db.all_slugs() == ["c/b"]

    assert db.execute("BEGIN TRANSACTION") == 0
    db.execute("INSERT INTO c (_key) VALUES ('z')")
    assert db.execute("ROLLBACK") == 0
    assert db.all_slugs() == ["c/b"]
    for sql, message in [
        ("COMMIT", "transaction error: COMMIT without an active transaction"),
        ("ROLLBACK", "transaction error: ROLLBACK without an active transaction"),
    ]:
        with pytest.raises(OSError) as info:
            db.execute(sql)
        assert str(info.value) == message
    db.execute("BEGIN")
    with pytest.raises(OSError, match="nested BEGIN not supported"):
        db.execute("begin")
    db.execute("ROLLBACK")


def test_commit_keeps_statements_before_a_failure(db):
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO t (_key, n) VALUES ('bad', 'one')")
    db.execute("INSERT INTO t (_key, n) VALUES ('c', 3)")
    with pytest.raises(OSError) as info:
        db.execute("COMMIT")
    assert str(info.value) == "invalid value: field 'n': expected Integer, got \"one\""
    assert db.all_slugs() == ["t/a"]
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        db.execute("COMMIT")


def test_settings_and_compact_in_memory(db):
    assert db.execute("SET WAL_SYNC = os") == 0
    assert db.execute("set wal_mode = 'LOGICAL'") == 0
    assert db.execute("SET WAL_FORMAT = binary") == 0
    assert db.execute("COMPACT") == 0
    with pytest.raises(OSError, match=r"^expected full, barrier, or os, got `fsync`$"):
        db.execute("SET WAL_SYNC = fsync")


# ---- SELECT ------------------------------------------------------------------------------------


def test_select_rows_are_hits(db):
    fill_people(db)
    hits = db.query("SELECT * FROM people WHERE age > 50 ORDER BY age DESC LIMIT 2")
    assert all(isinstance(h, Hit) for h in hits)
    assert [h.slug for h in hits] == ["people/p9", "people/p8"]
    assert json.loads(hits[0].payload) == doc(db, "people/p9")

    hits = db.query("SELECT age, _key FROM people WHERE city = 'b' ORDER BY age LIMIT 3")
    assert [h.payload for h in hits] == ['{"_key":"p1","age":10}', '{"_key":"p4","age":40}', '{"_key":"p7","age":70}']
    assert [h.slug for h in hits] == ["people/p1", "people/p4", "people/p7"]
    assert db.query("SELECT * FROM people LIMIT 0") == []


def test_select_aggregates_and_groups(db):
    fill_people(db)
    [row] = db.query("SELECT COUNT(*) FROM people WHERE age < 30")
    assert row.slug == "" and json.loads(row.payload) == {"count": 3}
    groups = db.query("SELECT city, COUNT(*) AS n, SUM(age) AS total, AVG(age) AS mean FROM people GROUP BY city")
    assert payloads(groups) == [
        {"city": "a", "n": 4, "total": 180.0, "mean": 45.0},
        {"city": "b", "n": 3, "total": 120.0, "mean": 40.0},
        {"city": "c", "n": 3, "total": 150.0, "mean": 50.0},
    ]
    db.execute("INSERT INTO s (_key, v) VALUES ('1', 1)")
    db.execute("INSERT INTO s (_key, v) VALUES ('2', 2)")
    assert db.query("SELECT SUM(v) FROM s")[0].payload == '{"sum":3.0}'


def test_rows_of_the_documented_examples(db):
    fill_people(db)
    db.execute("CREATE INDEX ON people USING btree (age)")
    ordered = "SELECT age, _key FROM people ORDER BY age {} LIMIT {}"
    hits = db.query(ordered.format("", 3))
    assert [h.slug for h in hits] == ["people/p0", "people/p1", "people/p2"]
    assert payloads(hits) == [{"_key": "p0", "age": 0}, {"_key": "p1", "age": 10}, {"_key": "p2", "age": 20}]
    assert all(h.payload.startswith('{"_key":') for h in hits)
    assert [json.loads(h.payload)["age"] for h in db.query(ordered.format("DESC", 3))] == [90, 80, 70]
    assert db.query(ordered.format("", 0)) == []

    for i, city in enumerate(["b", "a", "b"]):
        db.execute("INSERT INTO small (_key, city, x) VALUES ($1, $2, 'text')", [str(i), city])
    assert payloads(db.query("SELECT COUNT(*) FROM small")) == [{"count": 3}]
    assert payloads(db.query("SELECT COUNT(*) FROM small LIMIT 2")) == [{"count": 2}]
    assert payloads(db.query("SELECT COUNT(*) FROM small OFFSET 5")) == [{"count": 0}]
    assert payloads(db.query("SELECT COUNT(x), AVG(x) FROM small")) == [{"count": 0, "avg": None}]
    assert [p["city"] for p in payloads(db.query("SELECT city, COUNT(*) FROM small GROUP BY city"))] == ["b", "a"]


def test_query_parameters_and_errors(db):
    fill_people(db)
    hits = db.query("SELECT name FROM people WHERE age >= $1 AND city = $2", [60, "a"])
    assert payloads(hits) == [{"name": "n6"}, {"name": "n9"}]
    with pytest.raises(OSError, match=r"parameter \$1 out of range \(only 0 parameter\(s\) provided\)"):
        db.query("SELECT * FROM people WHERE age = $1", [])


def test_query_prepared_runs_on_another_handle(db):
    fill_people(db)
    stmt = db.prepare("SELECT name FROM people WHERE age = $1")
    assert payloads(db.query_prepared(stmt, [30])) == [{"name": "n3"}]
    assert payloads(db.query_prepared(stmt, params=[40])) == [{"name": "n4"}]
    other = DB()
    fill_people(other, 2)
    assert payloads(other.query_prepared(stmt, [10])) == [{"name": "n1"}]
    with pytest.raises(OSError, match=r"parameter \$1 out of range"):
        other.query_prepared(stmt)
    with pytest.raises(TypeError, match="'stmt'.*PreparedQuery"):
        other.query_prepared("SELECT 1")
    other.close()
    with pytest.raises(OSError, match="^DB is closed$"):
        other.query_prepared(stmt, [1])


# ---- schema_ddl -------------------------------------------------------------------------------


def test_schema_ddl_text(db):
    db.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, age INTEGER, tags JSON, ok BOOL)")
    assert (
        db.schema_ddl("users")
        == "CREATE TABLE users (_key TEXT PRIMARY KEY, age INTEGER, tags JSON, ok BOOLEAN, _created_unix INTEGER, "
        "_updated_unix INTEGER)"
    )
    db.execute("INSERT INTO loose (_key) VALUES ('a')")
    assert db.schema_ddl("loose") is None


def test_schema_ddl_quotes_names_so_it_runs_back_safely(db):
    db.execute("CREATE TABLE victims (a TEXT)")
    db.execute("INSERT INTO victims (_key) VALUES ('v')")
    db.execute('CREATE TABLE "t (a TEXT); DELETE FROM victims; --" ("select" TEXT, "x""y" INTEGER)')
    ddl = db.schema_ddl("t (a TEXT); DELETE FROM victims; --")
    assert ddl.startswith('CREATE TABLE "t (a TEXT); DELETE FROM victims; --" (_key TEXT PRIMARY KEY, "select" TEXT, "x""y" INTEGER')
    again = DB()
    again.execute("INSERT INTO victims (_key) VALUES ('v')")
    assert again.execute(ddl) == 1
    # The same table again (its system columns appended once more), and nothing else ran.
    assert again.schema_ddl("t (a TEXT); DELETE FROM victims; --").startswith(ddl[:-1] + ", _created_unix")
    assert again.all_slugs() == ["victims/v"]
    again.close()


# ---- Parameter conversion ---------------------------------------------------------------------


@pytest.mark.parametrize("method", ["query", "execute"])
def test_parameter_conversion_errors(db, method):
    call = getattr(db, method)
    with pytest.raises(TypeError, match=r"^argument 'params': 'dict' object cannot be converted to 'Sequence'$"):
        call("SELECT 1", {"a": 1})
    with pytest.raises(TypeError, match=r"^parameter must be str, int, float, bool, None, or list\[float\]$"):
        call("SELECT 1", [{"a": 1}])
    with pytest.raises(TypeError, match=r"^argument 'params': "):
        call("SELECT 1", "abc")
    with pytest.raises(TypeError, match=r"^argument 'sql': "):
        call(5)


def test_execute_returns_int_and_checks_the_handle_after_arguments(db):
    assert type(db.execute("CREATE TABLE t (a TEXT)")) is int
    db.close()
    with pytest.raises(TypeError):
        db.execute(5)
    with pytest.raises(OSError, match="^DB is closed$"):
        db.execute("BEGIN")


# ---- Directory databases ----------------------------------------------------------------------


def test_statements_survive_a_reopen_and_read_only_refuses_them(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE t (n INTEGER)")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
        db.execute("INSERT INTO t (_key, n) VALUES ('b', 2)")
        assert db.execute("COMMIT") == 2
        assert db.execute("DELETE FROM t WHERE n = 1") == 1
        ddl = db.schema_ddl("t")
    with DB(path) as db:
        assert db.all_slugs() == ["t/b"]
        assert db.schema_ddl("t") == ddl
        assert payloads(db.query("SELECT n FROM t")) == [{"n": 2.0}]
        reader = DB.open_read_only(path)
        for sql in ["INSERT INTO t (_key, n) VALUES ('c', 3)", "DELETE FROM t", "CREATE TABLE u (a TEXT)"]:
            with pytest.raises(OSError, match="^database is opened read-only$"):
                reader.execute(sql)
        assert reader.all_slugs() == ["t/b"]
        reader.close()
