"""A query text run again answers from the database as it is now: new rows, dropped or added
indexes, other handles, and the same errors every time."""

import json
import threading
import time

import pytest

import varnoke
from open_modes import DIRECTORY_MODES, open_mode

PEOPLE = "CREATE TABLE people (name TEXT, rank INTEGER)"


def people_db(count=20):
    db = varnoke.DB()
    db.execute(PEOPLE)
    for i in range(count):
        db.execute("INSERT INTO people (_key, name, rank) VALUES ($1, $2, $3)", [f"p{i}", f"person {i}", i % 5])
    return db


def rows(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [(h.slug, h.payload) for h in hits]


def prepared_rows(db, prepared, params=None):
    hits = db.query_prepared(prepared) if params is None else db.query_prepared(prepared, params)
    return [(h.slug, h.payload) for h in hits]


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


def fresh_rows(db, sql):
    """The rows of a text parsed anew: a parameter list, even an empty one, is never served from
    what earlier runs remembered."""
    return rows(db, sql, [])


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM people WHERE rank = 3",
        "SELECT * FROM people WHERE rank >= 1 AND rank < 3",
        "SELECT name FROM people ORDER BY rank DESC LIMIT 4",
        "SELECT rank, COUNT(*) AS n FROM people GROUP BY rank",
    ],
)
def test_repeated_text_follows_data_and_index_changes(sql):
    db = people_db()
    changes = [
        lambda: None,
        lambda: db.execute("CREATE INDEX ON people USING btree (rank)"),
        lambda: db.execute("INSERT INTO people (_key, name, rank) VALUES ('new', 'newcomer', 3)"),
        lambda: db.put("people/p1", '{"_collection":"people","_key":"p1","name":"moved","rank":5}'),
        lambda: db.remove("people/p3"),
        lambda: db.execute("DELETE FROM people WHERE _key = 'new'"),
    ]
    prepared = db.prepare(sql)  # keeps its plan from run to run, as a repeated text does
    seen = []
    for change in changes:
        change()
        assert rows(db, sql) == fresh_rows(db, sql) == prepared_rows(db, prepared)
        seen.append(rows(db, sql))
    assert len({repr(s) for s in seen}) > 1  # the changes did change the answer


def knows_db():
    db = varnoke.DB()
    for i in range(6):
        db.put(f"person/{i}", json.dumps({"_collection": "person", "age": 20 + 10 * i}))
    for a, b in [(0, 1), (1, 2), (2, 3), (0, 4), (4, 3)]:
        db.link(f"person/{a}", f"person/{b}", "knows")
    return db


# Graph texts run from their remembered plan; "knows" holds "now" inside a longer word.
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT COUNT(*) AS n FROM MATCH (a:person)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0'",
        "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:person)-[:knows*1..3]->(c) WHERE a._key = '0' AND c.age > 30",
        "SELECT b._key AS k FROM MATCH (a:person)-[:knows]->(b) ORDER BY b.age DESC",
        "SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:person)-[:knows]->(b) GROUP BY a._key ORDER BY d DESC LIMIT 2",
        "SELECT length(p) AS h FROM MATCH SHORTEST (a:person)-[p:knows*]->(b:person) WHERE a._key = '0' AND b._key = '5'",
        "SELECT a._key AS k FROM MATCH (a:person)-[:knows]->(b) UNION SELECT b._key AS k FROM MATCH (a:person)-[:knows]->(b)",
        "SELECT x._key AS xk, y._key AS k FROM MATCH (a:person)-[:knows]->(y), person AS x WHERE x.age = 70 ORDER BY y.age",
    ],
)
def test_repeated_graph_text_follows_data_changes(sql):
    db = knows_db()
    changes = [
        lambda: None,
        lambda: db.link("person/3", "person/5", "knows"),
        lambda: db.put("person/6", json.dumps({"_collection": "person", "age": 70})),
        lambda: db.link("person/0", "person/6", "knows"),
        lambda: db.unlink("person/0", "person/1", "knows"),
        lambda: db.remove("person/4"),
    ]
    prepared = db.prepare(sql)
    seen = []
    for change in changes:
        change()
        assert rows(db, sql) == fresh_rows(db, sql) == prepared_rows(db, prepared)
        seen.append(rows(db, sql))
    assert len({repr(s) for s in seen}) > 1


def wait_for_clock_to_reach(value, scale):
    """Returns once the wall clock, in units of 1/scale seconds, reads `value` or more: the test waits
    on the clock's own reading, not on a fixed pause that a loaded machine may outrun."""
    while time.time() * scale < value:
        time.sleep(0.001)


def test_now_in_a_graph_text_is_read_on_every_run():
    db = knows_db()
    sql = "SELECT NOW() AS t FROM MATCH (a:person)-[:knows]->(b) WHERE a._key = '0' LIMIT 1"
    prepared = db.prepare(sql)
    first, first_prepared = rows(db, sql), prepared_rows(db, prepared)
    wait_for_clock_to_reach(max(json.loads(first[0][1])["t"], json.loads(first_prepared[0][1])["t"]) + 1, 1)
    assert rows(db, sql) != first
    assert prepared_rows(db, prepared) != first_prepared


def test_repeated_text_on_two_handles_reads_each_handle():
    a, b = people_db(20), people_db(6)
    b.execute("CREATE INDEX ON people USING btree (rank)")
    sql = "SELECT * FROM people WHERE rank = 2"
    assert sorted(keys(a, sql)) == ["p12", "p17", "p2", "p7"]
    assert sorted(keys(b, sql)) == ["p2"]
    assert sorted(keys(a, sql)) == ["p12", "p17", "p2", "p7"]


def test_failing_text_fails_alike_every_time():
    db = people_db(2)
    for sql in ["SELECT * FROM", "SELECT * FROM people WHERE rank = $1", "SHOW 'users'", "SELEC 1"]:
        messages = set()
        for _ in range(3):
            with pytest.raises(OSError) as err:
                db.query(sql)
            messages.add(str(err.value))
        assert len(messages) == 1, (sql, messages)


def test_parameters_are_bound_on_every_call():
    db = people_db()
    sql = "SELECT * FROM people WHERE rank = $1"
    assert len(rows(db, sql, [1])) == 4
    assert len(rows(db, sql, [4])) == 4
    assert rows(db, sql, [9]) == []
    # A prepared query keeps the plan of its last values: other values, even equal numbers of
    # another kind, are bound afresh.
    prepared = db.prepare(sql)
    for params in [[1], [1], [1.0], [True], [4], [1], [-0.0], [0.0], [0], [9], ["1"]]:
        assert prepared_rows(db, prepared, params) == rows(db, sql, params), params
    with pytest.raises(OSError):
        db.query(sql)
    with pytest.raises(OSError):
        db.query(sql, [])
    # The text run without parameters after a run with them still fails the same way.
    assert len(rows(db, sql.replace("$1", "2"))) == 4


def test_many_distinct_texts_each_keep_their_own_answer():
    db = people_db()
    texts = [f"SELECT * FROM people WHERE name = 'person {i}'" for i in range(40)]
    for _ in range(2):
        for i, sql in enumerate(texts):
            expected = [f"people/p{i}"] if i < 20 else []
            assert [slug for slug, _ in rows(db, sql)] == expected


def test_texts_differing_only_in_spacing_or_case_are_distinct_but_agree():
    db = people_db()
    a = rows(db, "SELECT * FROM people WHERE rank = 1")
    b = rows(db, "select * from people where rank = 1")
    c = rows(db, "SELECT *  FROM people WHERE rank = 1 ")
    assert a == b == c
    assert rows(db, "SELECT * FROM people WHERE rank = 1 LIMIT 1") == a[:1]


def test_closed_handle():
    db = people_db()
    sql = "SELECT * FROM people WHERE rank = 0"
    assert len(rows(db, sql)) == 4
    db.close()
    with pytest.raises(OSError, match="DB is closed"):
        db.query(sql)


def test_now_is_read_on_every_run():
    db = varnoke.DB()
    sql = "SELECT * FROM events WHERE at < NOW()"
    prepared = db.prepare(sql)
    # Both runs before `soon` must find nothing; a machine too slow to finish them before it tries
    # again with a later time, so the check is never skipped.
    margin = 50
    while True:
        soon = int(time.time() * 1000) + margin
        db.put("events/e1", json.dumps({"_collection": "events", "_key": "e1", "at": soon}))
        early = (db.query(sql), db.query_prepared(prepared))
        if time.time() * 1000 < soon:
            break
        margin *= 2
    assert early == ([], [])
    wait_for_clock_to_reach(soon + 1, 1000)
    assert [h.slug for h in db.query(sql)] == ["events/e1"] == [h.slug for h in db.query_prepared(prepared)]


def test_repeated_large_scan_follows_statements_and_compaction(tmp_path):
    """A large unindexed number scan run again reads what the rows hold now, through puts (one of
    them rewriting the last-written row in place), DELETE, INSERT, compaction and a reopen."""
    path = str(tmp_path / "db")
    db = varnoke.DB(path)
    db.execute(PEOPLE)
    db.execute("BEGIN")
    for i in range(5000):
        db.execute("INSERT INTO people (_key, name, rank) VALUES ($1, $2, $3)", [f"p{i}", f"person {i}", i % 100])
    db.execute("COMMIT")
    sql = "SELECT * FROM people WHERE rank > 97"
    changes = [
        lambda: None,
        lambda: db.put("people/p4999", json.dumps({"_collection": "people", "_key": "p4999", "rank": 5})),
        lambda: [db.put(f"people/p{i}", json.dumps({"_collection": "people", "rank": 0})) for i in range(98, 5000, 100)],
        lambda: db.execute("DELETE FROM people WHERE _key = 'p99'"),
        lambda: db.execute("INSERT INTO people (_key, name, rank) VALUES ('late', 'late', 1000)"),
        lambda: db.compact(),
    ]
    for change in changes:
        change()
        first = rows(db, sql)
        assert rows(db, sql) == first == fresh_rows(db, sql)
    expected = rows(db, sql)
    assert len(expected) == 50 - 2 + 1  # rank 99 but p4999 and p99, plus "late"
    db.close()
    db = varnoke.DB(path)
    assert sorted(rows(db, sql)) == sorted(expected)


QUERY = [0.9, 0.1, 0.5, 0.2]
NEAR = "SELECT * FROM docs WHERE VECTOR_NEAR(emb, $1, 5)"
# Values a VECTOR_NEAR vector may be bound to, good and bad, and lists of the wrong length.
NEAR_PARAMS = [
    [QUERY],
    [[-0.3, 0.8, 0.1, 0.9]],
    [(1, 0, 0, 1)],
    [QUERY, "extra"],
    [[0.5, 0.5]],
    [[]],
    [],
    ["text"],
    [3],
    [[1e39, 0.0, 0.0, 0.0]],
    [[0.1, "x", 0.2, 0.3]],
    (QUERY,),
    [tuple(QUERY)],
    [[0.9, 0.1, 0.5, 1]],
    [[float("nan"), 0.1, 0.5, 0.2]],
    [[float("-inf"), 0.1, 0.5, 0.2]],
    [[0.9, 0.1, 0.5, type("Sub", (float,), {})(0.2)]],
]


def vector_docs(db):
    db.execute("CREATE TABLE docs (name TEXT, emb VECTOR)")
    for i in range(80):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "name": f"d{i}"}))
        db.put_vector(f"docs/{i}", "emb", [((i * 7) % 11) / 10, ((i * 3) % 13) / 12, (i % 5) / 4, (i % 9) / 8])
    return db


def outcome(db, sql, params):
    try:
        return [(h.slug, h.payload) for h in db.query(sql, params)]
    except Exception as error:  # noqa: BLE001 - the kind and message are compared
        return (type(error).__name__, str(error))


def prepared_outcome(db, prepared, params):
    try:
        return [(h.slug, h.payload) for h in db.query_prepared(prepared, params)]
    except Exception as error:  # noqa: BLE001 - the kind and message are compared
        return (type(error).__name__, str(error))


def fresh_outcome(db, sql, params):
    """The outcome of the text parsed anew: remembered pipelines are kept per thread, and a new
    thread has none."""
    result = []
    thread = threading.Thread(target=lambda: result.append(outcome(db, sql, params)))
    thread.start()
    thread.join()
    return result[0]


def vector_changes(db):
    def put_at_query():
        db.put("docs/new", json.dumps({"_collection": "docs", "name": "new"}))
        db.put_vector("docs/new", "emb", QUERY)

    return [
        lambda: None,
        lambda: db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'l2', m = 4)"),
        lambda: db.set_hnsw_ef_search(1),
        put_at_query,
        lambda: db.set_hnsw_ef_search(None),
        lambda: db.remove("docs/new"),
        lambda: db.put_vector("docs/3", "emb", [0.0, 0.0, 0.0, 0.0]),
        lambda: db.execute("ALTER TABLE docs ADD COLUMN note TEXT"),
        lambda: db.execute("DROP INDEX ON docs USING hnsw (emb)"),
        lambda: db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'cosine', m = 6)"),
        lambda: db.execute("DROP TABLE docs"),
        lambda: vector_docs(db),
    ]


def follow_vector_changes(db):
    prepared = db.prepare(NEAR)  # its one value is the vector: each new vector goes into its kept plan
    seen = []
    for change in vector_changes(db):
        change()
        for params in NEAR_PARAMS:
            first = outcome(db, NEAR, params)
            assert outcome(db, NEAR, params) == first == fresh_outcome(db, NEAR, params), params
            assert prepared_outcome(db, prepared, params) == first, params
        seen.append(outcome(db, NEAR, [QUERY]))
    assert len({repr(s) for s in seen}) > 2  # the changes did change the answer


def test_vector_near_parameter_follows_every_change_in_memory():
    follow_vector_changes(vector_docs(varnoke.DB()))


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_vector_near_parameter_follows_every_change_in_a_directory(tmp_path, mode):
    path = str(tmp_path / "db")
    with varnoke.DB(path) as db:
        vector_docs(db)
        db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'l2', m = 4)")
        db.compact()
        db.put_vector("docs/5", "emb", QUERY)  # written after the compaction
        expected = outcome(db, NEAR, [QUERY])
    with open_mode(path, mode) as db:
        assert outcome(db, NEAR, [QUERY]) == expected == fresh_outcome(db, NEAR, [QUERY])
        if mode == "read-only":
            for params in NEAR_PARAMS:
                first = outcome(db, NEAR, params)
                assert outcome(db, NEAR, params) == first == fresh_outcome(db, NEAR, params), params
        else:
            follow_vector_changes(db)


def test_payload_read_later_is_the_one_found():
    """A hit's payload is the node's payload when the query ran, however late it is read."""
    db = vector_docs(varnoke.DB())
    db.execute("CREATE INDEX ON docs USING hnsw (emb) WITH (metric = 'l2', m = 4)")
    for _ in range(2):  # the second run takes the remembered pipeline
        hits = db.query(NEAR, [QUERY])
        expected = [json.dumps(json.loads(h.payload), separators=(",", ":"), sort_keys=True) for h in hits]
        hits = db.query(NEAR, [QUERY])
        for h in hits:
            db.put(h.slug, json.dumps({"_collection": "docs", "name": "changed"}))
        assert [h.payload for h in hits] == expected
        assert [repr(h) for h in hits] == [f'Hit(slug="{h.slug}", payload={p[:80]})' for h, p in zip(hits, expected)]
        vector_docs_restore(db)
    db.close()
    assert [h.payload for h in hits] == expected


def vector_docs_restore(db):
    for i in range(80):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "name": f"d{i}"}))
