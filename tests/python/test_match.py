"""SELECT … FROM MATCH over a small social/travel graph: a table of queries with their expected rows,
run in memory, with ordered indexes, in a reopened directory, in a paged handle written to after a
compaction, and read-only; the expansion budget; values of whole variables and of NOW()."""

import json
import time
from datetime import datetime, timezone

import pytest

from varnoke import DB

PEOPLE = {
    "alice": {"name": "Alice", "age": 30, "city": "paris"},
    "bob": {"name": "Bob", "age": 25, "city": "berlin"},
    "carol": {"name": "Carol", "age": 35, "city": "paris"},
    "dave": {"name": "Dave", "age": 40, "city": "rome"},
}
CITIES = {"paris": ("Paris", [2.35, 48.86]), "berlin": ("Berlin", [13.40, 52.52]), "rome": ("Rome", [12.50, 41.90])}


def populate_base(db):
    for key, doc in PEOPLE.items():
        db.put(f"people/{key}", json.dumps({"_collection": "people", **doc}))
    for key, (name, point) in CITIES.items():
        geometry = {"type": "Point", "coordinates": point}
        db.put(f"city/{key}", json.dumps({"_collection": "city", "name": name, "geometry": geometry}))
    db.link_meta("people/alice", "people/bob", "knows", '{"since": 2019}')
    db.link_meta("people/alice", "people/carol", "knows", '{"since": 2020}')
    db.link_meta("people/bob", "people/carol", "knows", '{"since": 2021}')
    for key, doc in PEOPLE.items():
        db.link(f"people/{key}", f"city/{doc['city']}", "lives_in")


def populate_rest(db):
    """Written after the compaction in the paged case: they live in memory over the topology files."""
    # A nested member of the same name after the top-level one must not stand in for it.
    db.put("people/erin", json.dumps({"_collection": "people", "name": "Erin", "age": 28, "tags": [1, 2, 3],
                                      "profile": {"age": 99}}))
    db.link("people/carol", "people/dave", "knows")
    db.link("people/dave", "people/alice", "knows")
    db.link_meta("people/alice", "city/rome", "visited", '{"rating": 5}')
    db.link_meta("people/bob", "city/paris", "visited", '{"rating": 3}')
    db.link_meta("people/carol", "city/rome", "visited", '{"rating": 4}')


# (query, parameters, expected rows, whether their order is part of the answer)
CASES = [
    ("SELECT a._key AS a, b._key AS b FROM MATCH (a:people)-[:knows]->(b)", [],
     [{"a": "alice", "b": "bob"}, {"a": "alice", "b": "carol"}, {"a": "bob", "b": "carol"},
      {"a": "carol", "b": "dave"}, {"a": "dave", "b": "alice"}], False),
    ("SELECT b._key AS b FROM MATCH (a:people)<-[:knows]-(b) WHERE a._key = 'carol'", [],
     [{"b": "alice"}, {"b": "bob"}], False),
    ("SELECT b._key AS b FROM MATCH (a:people)-[:knows]-(b) WHERE a._key = 'dave'", [],
     [{"b": "alice"}, {"b": "carol"}], False),
    ("SELECT b._key AS b FROM MATCH (a:people)-[:knows*2]->(b) WHERE a._key = 'alice'", [],
     [{"b": "carol"}, {"b": "dave"}], False),
    ("SELECT COUNT(*) AS n, COUNT(DISTINCT b._key) AS d FROM MATCH (a:people)-[:knows*1..3]->(b) "
     "WHERE a._key = 'alice'", [], [{"n": 6, "d": 4}], True),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..3]->(b) WHERE a._key = 'alice'", [], [{"n": 6}], True),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]-{1,2}(b)", [], [{"n": 26}], True),
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c:city {name: 'Paris'})", [],
     [{"a": "alice"}, {"a": "carol"}], False),
    ("SELECT b.name AS name FROM MATCH ($1)-[:knows]->(b) WHERE b.age > $2", ["people/alice", 26],
     [{"name": "Carol"}], True),
    ("SELECT c.name AS city, n FROM MATCH (a:people)-[:knows]->(b) WITH b, COUNT(*) AS n "
     "MATCH (b)-[:lives_in]->(c)", [],
     [{"city": "Berlin", "n": 1}, {"city": "Paris", "n": 2}, {"city": "Rome", "n": 1}, {"city": "Paris", "n": 1}],
     False),
    ("SELECT total, x.name AS n FROM MATCH (a:people)-[:lives_in]->(c) WHERE a.age > 0 WITH SUM(a.age) AS total "
     "MATCH (x:city) WHERE x.name = 'Rome'", [], [{"total": 130.0, "n": "Rome"}], True),
    ("SELECT c.name AS city FROM MATCH (a:people) WHERE a._key = 'alice' WITH a MATCH (a)-[v:visited]->(c) "
     "WHERE v.rating > 4", [], [{"city": "Rome"}], True),
    ("SELECT c.name AS city FROM MATCH (a:people) WHERE a._key = 'alice' WITH a MATCH (a)-[:visited]->(c) "
     "WHERE c.name = 'Paris'", [], [], True),
    ("SELECT c._key AS c FROM MATCH (a:people) WHERE a._key = 'alice' WITH a MATCH (a)-[:knows*2]->(c)", [],
     [{"c": "carol"}, {"c": "dave"}], False),
    ("SELECT c.name AS city, COUNT(*) AS n, AVG(a.age) AS mean, MIN(a.age) AS lo, MAX(a.age) AS hi, "
     "SUM(a.age) AS total FROM MATCH (a:people)-[:lives_in]->(c) GROUP BY c.name ORDER BY city", [],
     [{"city": "Berlin", "n": 1, "mean": 25.0, "lo": 25.0, "hi": 25.0, "total": 25.0},
      {"city": "Paris", "n": 2, "mean": 32.5, "lo": 30.0, "hi": 35.0, "total": 65.0},
      {"city": "Rome", "n": 1, "mean": 40.0, "lo": 40.0, "hi": 40.0, "total": 40.0}], True),
    ("SELECT a.city AS city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY a.city", [],
     [{"city": "paris", "n": 3}, {"city": "berlin", "n": 1}, {"city": "rome", "n": 1}], False),
    ("SELECT length(p) AS len, nodes(p) AS route FROM MATCH p = (a:people)-[:knows*2]->(b) WHERE a._key = 'alice'",
     [], [{"len": 2, "route": ["people/alice", "people/bob", "people/carol"]},
          {"len": 2, "route": ["people/alice", "people/carol", "people/dave"]}], False),
    ("SELECT relationships(p) AS rels FROM MATCH p = (a:people)-[:visited]->(c) WHERE a._key = 'alice'", [],
     [{"rels": [{"from": "people/alice", "to": "city/rome", "type": "visited", "attrs": {"rating": 5}}]}], True),
    ("SELECT PATH_SUM(a.tags) AS s, PATH_FIRST(a.tags) AS f, JSON_ARRAY_LENGTH(a.tags) AS n FROM MATCH (a:people) "
     "WHERE a._key = 'erin'", [], [{"s": 6.0, "f": 1, "n": 3}], True),
    ("SELECT a._key AS k, CASE WHEN a.age >= 35 THEN 'senior' WHEN a.age >= 28 THEN 'mid' ELSE 'junior' END AS band "
     "FROM MATCH (a:people) ORDER BY a.age DESC", [],
     [{"k": "dave", "band": "senior"}, {"k": "carol", "band": "senior"}, {"k": "alice", "band": "mid"},
      {"k": "erin", "band": "mid"}, {"k": "bob", "band": "junior"}], True),
    ("SELECT b._key AS b, r.since AS since FROM MATCH (a:people)-[r:knows]->(b) WHERE a._key = 'alice' "
     "ORDER BY since DESC LIMIT 1", [], [{"b": "carol", "since": 2020}], True),
    # Ascending puts every non-number (here null) before every number; descending is its exact reverse.
    ("SELECT r.since AS since FROM MATCH (a:people)-[r:knows]->(b) ORDER BY since", [],
     [{"since": None}, {"since": None}, {"since": 2019}, {"since": 2020}, {"since": 2021}], True),
    ("SELECT r.since AS since FROM MATCH (a:people)-[r:knows]->(b) ORDER BY since ASC", [],
     [{"since": None}, {"since": None}, {"since": 2019}, {"since": 2020}, {"since": 2021}], True),
    ("SELECT r.since AS since FROM MATCH (a:people)-[r:knows]->(b) ORDER BY since DESC", [],
     [{"since": 2021}, {"since": 2020}, {"since": 2019}, {"since": None}, {"since": None}], True),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) LIMIT 5", [], [{"n": 5}], True),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) LIMIT 0", [], [], True),
    ("SELECT b._key AS b FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'alice' ORDER BY b LIMIT 1", [],
     [{"b": "bob"}], True),
    ("SELECT c._key AS c FROM MATCH (a:people)-[:knows]->(b)-[:lives_in]->(c) WHERE a._key = 'alice' ORDER BY c "
     "LIMIT 2", [], [{"c": "berlin"}, {"c": "paris"}], True),
    ("SELECT c.name AS name FROM MATCH (a:people)-[:lives_in]->(c) WHERE a.age > 26 "
     "UNION SELECT c.name AS name FROM MATCH (a:people)-[:visited]->(c)", [],
     [{"name": "Paris"}, {"name": "Rome"}], False),
    ("SELECT DISTINCT c.name AS name FROM MATCH (a:people)-[:lives_in]->(c)", [],
     [{"name": "Paris"}, {"name": "Berlin"}, {"name": "Rome"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people)-[v:visited]->(c) WHERE v.rating >= 4", [],
     [{"a": "alice"}, {"a": "carol"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people)-[:visited {rating: 3}]->(c)", [], [{"a": "bob"}], True),
    ("SELECT a.name || '@' || c.name AS t FROM MATCH (a:people)-[:lives_in]->(c) WHERE a._key = 'alice'", [],
     [{"t": "Alice@Paris"}], True),
    ("SELECT CONCAT_WS('-', lower(a.name), a.city) AS t FROM MATCH (a:people) WHERE a._key = 'erin'", [],
     [{"t": "erin"}], True),
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS m FROM MATCH (x:people)-[:knows]->(b) "
     "WHERE x._key = 'erin'", [], [{"n": 0, "s": 0.0, "m": None}], True),
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c:city) WHERE c._key = 'paris'", [],
     [{"a": "alice"}, {"a": "carol"}], False),
    # Without a label the key is no slug: the condition is tested on the node's value.
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c) WHERE c._key = 'paris'", [],
     [{"a": "alice"}, {"a": "carol"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c) WHERE a.age > 30", [],
     [{"a": "carol"}, {"a": "dave"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people) WHERE a.age <> 30", [],
     [{"a": "bob"}, {"a": "carol"}, {"a": "dave"}, {"a": "erin"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people) WHERE a.city > 'p'", [],
     [{"a": "alice"}, {"a": "carol"}, {"a": "dave"}], False),
    ("SELECT a._key AS a FROM MATCH (a:people) WHERE a.age > 50", [], [], True),
    # A key is text: a number names no start node, so no row matches (the condition is not dropped).
    ("SELECT a._key AS a FROM MATCH (a:people) WHERE a._key = 5", [], [], True),
    ("SELECT b._key AS b FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 5", [], [], True),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:lives_in]->(c) WHERE a._key = true", [], [{"n": 0}], True),
    # c binds people and cities; only city has an index on name.
    ("SELECT c._key AS c FROM MATCH (a:people)-->(c) WHERE c.name >= 'C'", [],
     [{"c": k} for k in ("carol", "paris", "rome", "carol", "paris", "paris", "dave", "rome", "rome")], False),
    # The filter tests the last node of the chain, labelled or not.
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c) WHERE ST_DWITHIN(c.geometry, POINT(2.35 48.86), 1000)",
     [], [{"a": "alice"}, {"a": "carol"}], False),
    ("SELECT c.name AS n FROM MATCH (c:city) WHERE ST_DWITHIN(c.geometry, POINT(13.4 52.5), 5000)", [],
     [{"n": "Berlin"}], True),
    # Degrees per start node, the top rows only (equal degrees keep the order of the start nodes, which
    # differs between the open modes: the differential test in C++ covers those ties).
    ("SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:people)-[:knows]->(b) GROUP BY a._key ORDER BY d DESC LIMIT 1",
     [], [{"k": "alice", "d": 2}], True),
    ("SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:people)<-[:knows]-(b) GROUP BY a._key ORDER BY d DESC LIMIT 1",
     [], [{"k": "carol", "d": 2}], True),
    ("SELECT a._key AS k, COUNT(*) AS d FROM MATCH (a:people)-[:knows]-(b) GROUP BY a._key ORDER BY d DESC LIMIT 2",
     [], [{"k": "alice", "d": 3}, {"k": "carol", "d": 3}], False),
    ("SELECT a.city AS c, COUNT(*) AS d FROM MATCH (a:people)-->(b) GROUP BY a.city ORDER BY d DESC LIMIT 1",
     [], [{"c": "paris", "d": 7}], True),
    ("SELECT COUNT(DISTINCT b.city) AS n, COUNT(*) AS w FROM MATCH (a:people)-[:knows]->(b)", [],
     [{"n": 3, "w": 5}], True),
    # Edge aggregates: an edge without the member counts as 0; over no edge SUM is zero, the rest null.
    ("SELECT SUM(r.since) AS s, COUNT(*) AS n, AVG(r.since) AS m, MIN(r.since) AS lo, MAX(r.since - 2000) AS hi "
     "FROM MATCH (a:people)-[r:knows]->(b)", [], [{"s": 6060.0, "n": 5, "m": 1212.0, "lo": 0.0, "hi": 21.0}], True),
    ("SELECT SUM(v.rating) AS s, AVG(v.rating) AS m, MIN(v.rating) AS lo, COUNT(*) AS n "
     "FROM MATCH (a:city)-[v:visited]->(c)", [], [{"s": 0.0, "m": None, "lo": None, "n": 0}], True),
    # Conditions on indexed fields: a number never matches a text, and each collection keeps its own index.
    ("SELECT a._key AS a FROM MATCH (a:people)-[:lives_in]->(c) WHERE c.name <> 'Rome' AND a.age < 35", [],
     [{"a": "alice"}, {"a": "bob"}], False),
    ("SELECT b._key AS b FROM MATCH (a:people)-[:knows]->(b) WHERE b.city > 30", [], [], True),
    ("SELECT b._key AS b FROM MATCH (a:people)-[]->(b) WHERE b.name ILIKE '%r%'", [],
     [{"b": "carol"}] * 2 + [{"b": "berlin"}] + [{"b": "rome"}] * 3 + [{"b": "paris"}] * 3, False),
    # Conditions on the end node only, read member by member beside the distinct count.
    ("SELECT COUNT(DISTINCT c.name) AS n, COUNT(*) AS w FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) "
     "WHERE c.age > 30", [], [{"n": 2, "w": 4}], True),
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) "
     "WHERE a._key = 'alice' AND c.age >= 35 AND c.age < 40", [], [{"n": 1}], True),
    ("SELECT COUNT(DISTINCT c.name) AS n, COUNT(*) AS w FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) "
     "WHERE c.city = 'paris'", [], [{"n": 2, "w": 3}], True),
    ("SELECT COUNT(DISTINCT c.name) AS n, COUNT(*) AS w FROM MATCH (a:people)-[:knows]->(b)-[:lives_in]->(c) "
     "WHERE c.name = 'Paris'", [], [{"n": 1, "w": 3}], True),
    ("SELECT COUNT(DISTINCT c.name) AS n FROM MATCH (a:people)-[:knows]->(c) WHERE c.age > 99", [], [{"n": 0}], True),
]


def run(db, query, params):
    hits = db.query(query, params) if params else db.query(query)
    return [json.loads(h.payload) for h in hits]


def canonical(rows, ordered):
    return rows if ordered else sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))


def check_cases(db):
    for query, params, expected, ordered in CASES:
        assert canonical(run(db, query, params), ordered) == canonical(expected, ordered), query


def test_match_queries_in_memory():
    db = DB()
    populate_base(db)
    populate_rest(db)
    check_cases(db)


def test_match_queries_with_ordered_indexes():
    db = DB()
    db.execute("CREATE INDEX ON people USING btree (age)")
    db.execute("CREATE INDEX ON people USING btree (city)")
    db.execute("CREATE INDEX ON city USING btree (name)")
    populate_base(db)
    populate_rest(db)
    check_cases(db)


def test_match_queries_in_every_open_mode(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate_base(db)
        db.compact()
    with DB.open_paged(path) as db:
        populate_rest(db)
        check_cases(db)
    with DB.open_read_only(path) as db:
        check_cases(db)
    with DB(path) as db:
        check_cases(db)
        db.compact()
    with DB.open_paged(path) as db:
        check_cases(db)


def test_whole_variables_and_now():
    db = DB()
    populate_base(db)
    populate_rest(db)
    rows = run(db, "SELECT c FROM MATCH (a:people)-[:lives_in]->(c) WHERE a._key = 'bob'", [])
    assert [r["c"]["name"] for r in rows] == ["Berlin"]
    rows = run(db, "SELECT c FROM MATCH (a:people) WHERE a._key = 'bob' WITH a MATCH (a)-[:lives_in]->(c)", [])
    assert [r["c"]["name"] for r in rows] == ["Berlin"]
    rows = run(db, "SELECT c.* FROM MATCH (a:people)-[:lives_in]->(c) WHERE a._key = 'dave'", [])
    assert rows[0]["name"] == "Rome" and rows[0]["_key"] == "rome"
    for query in ("SELECT NOW() AS t FROM MATCH (a:people)-[:knows]->(b) LIMIT 1",
                  "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)",
                  "SELECT NOW() AS t FROM MATCH (a:people) WHERE a._key = 'bob'"):
        (row,) = run(db, query, [])
        assert isinstance(row["t"], int) and row["t"] > 1_700_000_000, query


def test_limit_cuts_only_the_last_hop():
    db = DB()
    for key in ("x", "dead", "y", "z"):
        db.put(f"t/{key}", json.dumps({"_collection": "t"}))
    db.link("t/x", "t/dead", "e")
    db.link("t/x", "t/y", "e")
    db.link("t/y", "t/z", "e")
    query = "SELECT c._key AS c FROM MATCH (a:t)-[:e]->(b)-[:e]->(c) WHERE a._key = 'x' LIMIT 1"
    assert run(db, query, []) == [{"c": "z"}]
    assert run(db, "SELECT b._key AS b FROM MATCH (a:t)-[:e*1..2]->(b) WHERE a._key = 'x' LIMIT 2", []) == [
        {"b": "dead"}, {"b": "y"}]


def test_stage_walks_take_earlier_hops_last_first():
    db = DB()
    populate_base(db)
    query = ("SELECT c._key AS c FROM MATCH (a:people) WHERE a._key = 'alice' "
             "WITH a MATCH (a)-[:knows]->(b)-[:lives_in]->(c)")
    assert run(db, query, []) == [{"c": "paris"}, {"c": "berlin"}]
    query = "SELECT b._key AS b FROM MATCH (a:people) WHERE a._key = 'alice' WITH a MATCH (a)-[:knows]->(b)"
    assert run(db, query, []) == [{"b": "bob"}, {"b": "carol"}]


def test_graph_form():
    db = DB()
    populate_base(db)
    populate_rest(db)
    (row,) = run(db, "SELECT graph FROM MATCH (a:people)-[:visited]->(c) WHERE a._key = 'alice'", [])
    assert row["edges"] == [{"attrs": {"rating": 5}, "from": "people/alice", "to": "city/rome", "type": "visited"}]
    assert [n["slug"] for n in row["nodes"]] == ["people/alice", "city/rome"]
    assert row["nodes"][1]["collection"] == "city" and row["nodes"][1]["payload"]["name"] == "Rome"
    (row,) = run(db, "SELECT graph FROM MATCH (a:people)-[:knows]->(b:nowhere) WHERE a._key = 'erin'", [])
    assert row == {"edges": [], "nodes": []}


def test_expansion_budget_refuses_runaway_patterns():
    db = DB()
    populate_base(db)
    populate_rest(db)
    for query in ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..100000]->(b)",
                  "SELECT b._key FROM MATCH (a:people)-[:knows*1..100000]->(b)",
                  "SELECT b._key FROM MATCH (a:people)-[*1..3]-(b)-[*1..3]-(c)-[*1..3]-(d)-[*1..3]-(e)"):
        with pytest.raises(OSError, match=r"MATCH expansion exceeds its budget of 5000000 paths"):
            db.query(query)
    assert run(db, "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..3]->(b)", []) == [{"n": 18}]


@pytest.mark.parametrize("spokes, expected", [(2000, 4_000_000), (2300, None)])
def test_count_whose_last_hop_crosses_the_budget(spokes, expected):
    """Every spoke reaches the hub and the hub every spoke: the last hop's walks are spokes squared."""
    db = DB()
    db.put_many([(f"p/{i}", '{"_collection": "p"}') for i in range(spokes)] + [("h/0", '{"_collection": "h"}')])
    db.link_many([(f"p/{i}", "h/0", "in") for i in range(spokes)] + [("h/0", f"p/{i}", "out") for i in range(spokes)])
    query = "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:in]->(b)-[:out]->(c)"
    if expected is None:
        with pytest.raises(OSError, match=r"MATCH expansion exceeds its budget of 5000000 paths"):
            db.query(query)
    else:
        assert run(db, query, []) == [{"n": expected}]


def test_refused_shapes_fail_clearly():
    db = DB()
    populate_base(db)
    with pytest.raises(OSError, match="expected WHERE"):
        db.query("SELECT a FROM MATCH SHORTEST (a:people)-[:knows*]->(b)")


def days_since(*ymd):
    return (int(time.time()) - int(datetime(*ymd, tzinfo=timezone.utc).timestamp())) // 86400


# (stored text, AGE_DAYS of it as of (year, month, day), or None for no value)
AGES = [
    ("2024-01-01", (2024, 1, 1)),
    ("2024-1-1", None),  # the date-only form needs exactly 10 bytes
    ("2024-1-01", None),
    ("2024-13-01", (2025, 1, 1)),  # month and day are not range-checked
    ("2024-02-30", (2024, 3, 1)),
    ("2024-+1-01", (2024, 1, 1)),  # each part is a signed decimal integer
    ("2024/01/01", None),
    ("2024-01-01T00:00", (2024, 1, 1)),
    ("2024-01-01 00:00:00", (2024, 1, 1)),
    ("2024-01-01T00:00:00Z", (2024, 1, 1)),
]


def dated(db, keys):
    for i in keys:
        text, _ = AGES[i]
        db.put(f"d/n{i}", json.dumps({"_collection": "d", "i": i, "d": text}))


def check_ages(db):
    for i, (text, ymd) in enumerate(AGES):
        query = f"SELECT AGE_DAYS(n.d) AS days, AGE_HOURS(n.d) AS hours FROM MATCH (n:d) WHERE n.i = {i}"
        before = days_since(*ymd) if ymd else None
        (row,) = run(db, query, [])
        after = days_since(*ymd) if ymd else None
        assert row["days"] in (before, after), text
        assert (row["hours"] is None) == (ymd is None), text
        if ymd:
            assert row["hours"] // 24 in (before, after), text


def test_age_of_dates_in_match_rows_in_every_open_mode(tmp_path):
    half = len(AGES) // 2
    db = DB()
    dated(db, range(len(AGES)))
    check_ages(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        dated(db, range(half))
        db.compact()
    with DB.open_paged(path) as db:
        dated(db, range(half, len(AGES)))  # held in memory over the files
        check_ages(db)
    for opener in (DB.open_read_only, DB):
        with opener(path) as db:
            check_ages(db)
