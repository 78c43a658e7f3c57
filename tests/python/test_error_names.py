"""Errors name what is wrong: the path an open cannot use, the function a query calls that does not
exist, and the argument (with its method) an integer or a JSON text was refused in. A refused call
changes nothing."""

import pytest

from varnoke import DB


@pytest.fixture
def plain_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a database")
    return str(path)


@pytest.mark.parametrize("open_db", [DB, DB.open_read_only, DB.open_paged], ids=["DB", "read_only", "paged"])
@pytest.mark.parametrize("below", [False, True], ids=["file", "below_a_file"])
def test_an_open_names_the_path_it_cannot_use(plain_file, open_db, below):
    path = plain_file + "/db" if below else plain_file
    with pytest.raises(OSError) as info:
        open_db(path)
    assert info.value.args == (f"Not a directory (os error 20): '{path}'",)
    assert open(plain_file).read() == "not a database"


@pytest.fixture
def db():
    handle = DB()
    handle.execute("CREATE TABLE t (name TEXT)")
    handle.execute("INSERT INTO t (_key, name) VALUES ('a', 'Ann')")
    handle.link_meta("t/a", "t/a", "knows", '{"w": 1}')
    yield handle
    handle.close()


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT FOO(name) FROM t", "invalid value: unknown function FOO"),
        ("SELECT name, lower(name), nope(name) AS n FROM t", "invalid value: unknown function nope"),
        ("SELECT b.name, FOO(b.name) FROM MATCH (a:t)-[:knows]->(b)", "invalid value: unknown function FOO"),
        ("SELECT a.name, FOO(a.name) FROM t AS a, MATCH (x:t)-[:knows]->(b)", "invalid value: unknown function FOO"),
    ],
)
def test_a_query_names_the_unknown_function(db, sql, message):
    with pytest.raises(OSError) as info:
        db.query(sql)
    assert info.value.args == (message,)


NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.bm25_search("name", "ann", -1), OverflowError,
         f"{NEGATIVE} in argument 'top_k' of DB.bm25_search()"),
        (lambda db: db.bm25_search("name", "ann", 2**64), OverflowError,
         f"{TOO_BIG} in argument 'top_k' of DB.bm25_search()"),
        (lambda db: db.set_hnsw_ef_search(-5), OverflowError,
         f"{NEGATIVE} in argument 'ef' of DB.set_hnsw_ef_search()"),
        (lambda db: DB.open_s3("s3://bucket/db", "k", "s", "r", -1), OverflowError,
         f"{NEGATIVE} in argument 'cache_budget_bytes' of DB.open_s3()"),
        (lambda db: db.put_vector("t/a", "emb", [10**400]), OverflowError,
         "int too large to convert to float in argument 'data' of DB.put_vector()"),
        (lambda db: db.bm25_search("name", "ann", "3"), TypeError,
         "argument 'top_k': 'str' object cannot be interpreted as an integer"),
        (lambda db: db.put("t/a", '{"name": '), OSError,
         "EOF while parsing a value at line 1 column 9 in argument 'json' of DB.put()"),
        (lambda db: db.put_many([("t/b", "{}"), ("t/c", "{x}")]), OSError,
         "pair 1 ('t/c'): key must be a string at line 1 column 2"),
        (lambda db: db.link_meta("t/a", "t/b", "knows", "{"), OSError,
         "EOF while parsing an object at line 1 column 1 in argument 'meta_json' of DB.link_meta()"),
        (lambda db: db.unlink_where("t/a", "t/a", "knows", '{"w" 1}'), OSError,
         "expected `:` at line 1 column 6 in argument 'props_json' of DB.unlink_where()"),
        (lambda db: db.update_edge("t/a", "t/a", "knows", "{,}", '{"w": 2}'), OSError,
         "key must be a string at line 1 column 2 in argument 'props_json' of DB.update_edge()"),
        (lambda db: db.update_edge("t/a", "t/a", "knows", '{"w": 1}', '{"w": 2} x'), OSError,
         "trailing characters at line 1 column 10 in argument 'sets_json' of DB.update_edge()"),
    ],
)
def test_a_refused_argument_is_named_with_its_method(db, call, error, message):
    before = (db.get("t/a"), db.node_count(), [e.meta_json for e in db.edges_from("t/a")])
    with pytest.raises(error) as info:
        call(db)
    assert type(info.value) is error
    assert info.value.args == (message,)
    # Nothing changed: a refused put_many stores none of its pairs.
    assert (db.get("t/a"), db.node_count(), [e.meta_json for e in db.edges_from("t/a")]) == before
