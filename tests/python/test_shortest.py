"""SELECT … FROM MATCH SHORTEST and queries over several FROM items: shortest paths against networkx
on random directed graphs (ties go to the first path in adjacency order), the endpoint warnings, the
honoured hop type, bound and conditions, FROM lists of collections, patterns and shortest paths, and
the same answers in every open mode, a paged handle written to after compaction included."""

import json
import random
from collections import deque

import networkx as nx
import pytest

from varnoke import DB


def rows(db, query):
    return [json.loads(h.payload) for h in db.query(query)]


def random_graph(seed, n, m):
    rng = random.Random(seed)
    edges = []
    for _ in range(m):
        a, b = rng.randrange(n), rng.randrange(n)
        edges.append((f"v/n{a}", f"v/n{b}", rng.choice(["x", "y"])))
    return [f"v/n{i}" for i in range(n)], edges


def first_bfs_path(edges, start, end, edge_type=None):
    """Breadth-first in link order: the path the database must pick among equal shortest ones."""
    adj = {}
    for a, b, t in edges:
        if edge_type is None or t == edge_type:
            adj.setdefault(a, []).append(b)
    parent = {start: None}
    queue = deque([start])
    while queue and end not in parent:
        u = queue.popleft()
        for v in adj.get(u, []):
            if v not in parent:
                parent[v] = u
                if v == end:
                    break
                queue.append(v)
    if end not in parent:
        return None
    path = [end]
    while parent[path[-1]] is not None:
        path.append(parent[path[-1]])
    return path[::-1]


def shortest_query(a, b, typ=""):
    return (f"SELECT length(p) AS hops, nodes(p) AS nodes, relationships(p) AS rels "
            f"FROM MATCH SHORTEST (s)-[p{typ}*]->(e) WHERE s._key = '{a}' AND e._key = '{b}'")


def check_random_graph(db, nodes, edges, seed, ties=True):
    """`ties`: the adjacency lists are in link order (compaction may store them in another order)."""
    graph = nx.DiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from((a, b) for a, b, _ in edges)
    typed = nx.DiGraph()
    typed.add_nodes_from(nodes)
    typed.add_edges_from((a, b) for a, b, t in edges if t == "x")
    rng = random.Random(seed)
    for _ in range(40):
        a, b = rng.choice(nodes), rng.choice(nodes)
        for g, typ, t in ((graph, "", None), (typed, ":x", "x")):
            got = rows(db, shortest_query(a, b, typ))
            direct = rows(db, f"SELECT length(p) AS hops, s._key AS k FROM MATCH SHORTEST (s)-[p{typ}*]->(e) "
                              f"WHERE s._key = '{a}' AND e._key = '{b}'")
            if not nx.has_path(g, a, b):
                assert got == [] and direct == []
                continue
            length = nx.shortest_path_length(g, a, b)
            assert got[0]["hops"] == length and direct == [{"hops": length, "k": a.split("/", 1)[1]}]
            bounded = (f"SELECT length(p) AS hops FROM MATCH SHORTEST (s)-[p{typ}*..{{}}]->(e) "
                       f"WHERE s._key = '{a}' AND e._key = '{b}'")
            if length > 1:
                assert rows(db, bounded.format(length)) == [{"hops": length}]
                assert rows(db, bounded.format(length - 1)) == []
            path = got[0]["nodes"]
            if ties:
                assert path == first_bfs_path(edges, a, b, t)
            assert path[0] == a and path[-1] == b and len(path) == length + 1
            assert all(g.has_edge(u, v) for u, v in zip(path, path[1:]))
            assert [(r["from"], r["to"]) for r in got[0]["rels"]] == list(zip(path, path[1:]))
            assert all(t is None or r["type"] == t for r in got[0]["rels"])


def populate_random(db, nodes, edges):
    for slug in nodes:
        db.put(slug, json.dumps({"_collection": "v", "name": slug}))
    for a, b, t in edges:
        db.link(a, b, t)


@pytest.mark.parametrize("seed, n, m", [(1, 60, 130), (2, 60, 130), (3, 60, 130), (4, 40, 320)])
def test_shortest_paths_match_networkx(seed, n, m):
    nodes, edges = random_graph(seed, n, m)
    db = DB()
    populate_random(db, nodes, edges)
    check_random_graph(db, nodes, edges, seed)


def test_shortest_paths_in_every_open_mode(tmp_path):
    nodes, edges = random_graph(7, 50, 110)
    first, later = edges[:80], edges[80:]
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate_random(db, nodes[:40], first)
        db.compact()
    with DB.open_paged(path) as db:
        populate_random(db, nodes[40:], later)
        check_random_graph(db, nodes, edges, 7, ties=False)
    with DB.open_read_only(path) as db:
        check_random_graph(db, nodes, edges, 8, ties=False)
    with DB(path) as db:
        check_random_graph(db, nodes, edges, 9, ties=False)
        db.compact()
    with DB.open_paged(path) as db:
        check_random_graph(db, nodes, edges, 10, ties=False)


PLACES = {"seminyak": "beach", "canggu": "cafe", "ubud": "cafe", "uluwatu": "temple"}
TOURISTS = {"chloe": 31, "marco": 44}


def populate_travel(db):
    for key, kind in PLACES.items():
        db.put(f"places/{key}", json.dumps({"_collection": "places", "name": key.title(), "kind": kind,
                                            "open": key != "ubud"}))
    for key, age in TOURISTS.items():
        db.put(f"tourists/{key}", json.dumps({"_collection": "tourists", "name": key.title(), "age": age}))
    db.put("tours/sunrise-batur", json.dumps({"_collection": "tours", "name": "Sunrise Batur"}))
    db.link_meta("places/seminyak", "places/canggu", "route_to", '{"km": 9}')
    db.link("places/seminyak", "places/ubud", "route_to")
    db.link("places/canggu", "places/uluwatu", "route_to")
    db.link("places/ubud", "places/uluwatu", "route_to")
    db.link("places/seminyak", "places/uluwatu", "ferry")
    db.link("tours/sunrise-batur", "tourists/chloe", "includes")
    db.link("tours/sunrise-batur", "tourists/marco", "includes")
    db.link("tourists/chloe", "places/ubud", "visited")
    db.link("tourists/chloe", "places/canggu", "visited")


TRAVEL_CASES = [
    ("SELECT a.name AS from_name, b.name AS to_name, length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b) "
     "WHERE a._key = 'places/seminyak' AND b._key = 'places/uluwatu'",
     [{"from_name": "Seminyak", "to_name": "Uluwatu", "hops": 1}]),
    # The hop type is honoured: over route_to the ferry is out, and the tie goes to the first-linked way.
    ("SELECT nodes(r) AS n, relationships(r) AS rel FROM MATCH SHORTEST (a:places)-[r:route_to*1..4]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu'",
     [{"n": ["places/seminyak", "places/canggu", "places/uluwatu"],
       "rel": [{"from": "places/seminyak", "to": "places/canggu", "type": "route_to", "attrs": {"km": 9}},
               {"from": "places/canggu", "to": "places/uluwatu", "type": "route_to"}]}]),
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r:route_to*..1]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu'", []),
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r:route_to]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'canggu'", [{"hops": 1}]),
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r*]->(b:places) "
     "WHERE a._key = 'uluwatu' AND b._key = 'seminyak'", []),
    ("SELECT length(r) AS hops, nodes(r) AS n, relationships(r) AS rel FROM MATCH SHORTEST (a:places)-[r*]->(b:places) "
     "WHERE a._key = 'ubud' AND b._key = 'ubud'", [{"hops": 0, "n": ["places/ubud"], "rel": []}]),
    # Conditions on the end nodes restrict them.
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r*]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu' AND a.kind = 'cafe'", []),
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r*]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu' AND a.kind = 'beach'", [{"hops": 1}]),
    ("SELECT nodes(r) AS n FROM MATCH SHORTEST (a:places)-[r:route_to*]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu' AND ALL(n IN nodes(r) WHERE n.open = true)",
     [{"n": ["places/seminyak", "places/canggu", "places/uluwatu"]}]),
    ("SELECT nodes(r) AS n FROM MATCH SHORTEST (a:places)-[r:route_to*]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu' AND ANY(n IN nodes(r) WHERE n.kind = 'temple') "
     "AND SINGLE(n IN nodes(r) WHERE n.kind = 'cafe') AND NONE(n IN nodes(r) WHERE n.open = false)",
     [{"n": ["places/seminyak", "places/canggu", "places/uluwatu"]}]),
    ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:places)-[r:route_to*]->(b:places) "
     "WHERE a._key = 'seminyak' AND b._key = 'uluwatu' AND NONE(n IN nodes(r) WHERE n.kind = 'cafe')", []),
    ("SELECT a.name AS who FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'tours/sunrise-batur' "
     "AND b._key = 'places/canggu' ORDER BY hops DESC LIMIT 0", []),
    ("SELECT a._key AS k, a._id AS id, length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b) "
     "WHERE a._key = 'tours/sunrise-batur' AND b._key = 'places/canggu' LIMIT 1",
     [{"k": "sunrise-batur", "id": "tours/sunrise-batur", "hops": 2}]),
    # Several FROM items.
    ("SELECT a._key AS place, b._key AS tourist FROM places AS a, MATCH ('tours/sunrise-batur')-[:includes]->(b)",
     [{"place": k, "tourist": t} for k in PLACES for t in TOURISTS]),
    ("SELECT a._key AS place, b._key AS tourist FROM MATCH ('tours/sunrise-batur')-[:includes]->(b), places AS a "
     "WHERE a.kind = 'temple'",
     [{"place": "uluwatu", "tourist": "chloe"}, {"place": "uluwatu", "tourist": "marco"}]),
    ("SELECT places.name AS p, tourists.name AS t FROM places, tourists WHERE places.kind = 'cafe' "
     "AND tourists.age > 40 ORDER BY p DESC LIMIT 3",
     [{"p": "Ubud", "t": "Marco"}, {"p": "Canggu", "t": "Marco"}]),
    ("SELECT places.name AS p FROM places, tourists WHERE tourists.age < 40 ORDER BY places.kind DESC LIMIT 1",
     [{"p": "Uluwatu"}]),
    ("SELECT p.name AS seen, x.name AS other FROM MATCH (t:tourists)-[:visited]->(p) WHERE t._key = 'chloe', "
     "places AS x WHERE x kind = 'temple' ORDER BY p.name",
     [{"seen": "Canggu", "other": "Uluwatu"}, {"seen": "Ubud", "other": "Uluwatu"}]),
    ("SELECT p.name AS seen FROM places AS x, MATCH (t:tourists)-[:visited]->(p) WHERE t._key = 'chloe' "
     "AND p.kind = 'cafe' AND p.open = true", [{"seen": "Canggu"}] * 4),
    ("SELECT p.name AS seen FROM MATCH (t:tourists)-[:visited]->(p) WHERE t._key = 'chloe' AND t.age = 3, places AS x",
     []),
    ("SELECT x.name AS n, length(r) AS hops FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'places/seminyak' "
     "AND b._key = 'places/uluwatu', places AS x WHERE x.kind = 'cafe' ORDER BY x.name DESC",
     [{"n": "Ubud", "hops": 1}, {"n": "Canggu", "hops": 1}]),
    ("SELECT COUNT(*) AS n FROM places AS a, places AS b, tourists AS c", [{"n": 32}]),
]


def check_travel(db):
    def canonical(found, query):
        return found if "ORDER BY" in query else sorted(found, key=lambda r: json.dumps(r, sort_keys=True))

    for query, expected in TRAVEL_CASES:
        assert canonical(rows(db, query), query) == canonical(expected, query), query


def test_travel_examples_in_every_open_mode(tmp_path):
    db = DB()
    populate_travel(db)
    check_travel(db)
    path = str(tmp_path / "db")
    with DB(path) as db:
        populate_travel(db)
        db.compact()
    with DB.open_paged(path) as db:
        check_travel(db)
        db.put("places/kuta", json.dumps({"_collection": "places", "name": "Kuta", "kind": "beach", "open": True}))
        db.link("places/uluwatu", "places/kuta", "route_to")
        got = rows(db, "SELECT nodes(r) AS n FROM MATCH SHORTEST (a:places)-[r:route_to*]->(b:places) "
                       "WHERE a._key = 'seminyak' AND b._key = 'kuta'")
        assert got == [{"n": ["places/seminyak", "places/canggu", "places/uluwatu", "places/kuta"]}]
        db.remove("places/kuta")
        check_travel(db)
    with DB.open_read_only(path) as db:
        check_travel(db)


def test_missing_endpoints_warn_with_escaped_text(capfd):
    db = DB()
    populate_travel(db)
    assert rows(db, "SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'seminyak' "
                    "AND b._key = 'nowhere'") == []
    err = capfd.readouterr().err
    assert err == ("MATCH SHORTEST: start node 'seminyak' not found \u2014 did you specify the collection? "
                   "e.g. (a:collection)\n")
    assert rows(db, "SELECT a.name AS n FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'places/ubud' "
                    "AND b._key = 'x\nMATCH SHORTEST: fake\x1b[0m'") == []
    err = capfd.readouterr().err
    assert err == ("MATCH SHORTEST: end node 'x\\nMATCH SHORTEST: fake\\x1b[0m' not found \u2014 did you specify "
                   "the collection? e.g. (b:collection)\n")
    assert rows(db, "SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'places/uluwatu' "
                    "AND b._key = 'places/seminyak'") == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("query, message", [
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)<-[r*]-(b) WHERE a._key = 'x' AND b._key = 'y'", "expected -"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]-(b) WHERE a._key = 'x' AND b._key = 'y'", "expected ->"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*2..4]->(b) WHERE a._key = 'x' AND b._key = 'y'",
     "no minimum hop count above 1"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r* {w: 1}]->(b) WHERE a._key = 'x' AND b._key = 'y'",
     "expected ]"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x'", "end node _key condition"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE b._key = 'y'", "start node _key condition"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y' AND a.age > 3",
     "expected ="),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y' AND c.age = 3",
     "only the start and end nodes"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y' "
     "AND ANY(n IN edges(r) WHERE n.x = 1)", "nodes(path_var)"),
    ("SELECT r.weight AS w FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y'",
     "path variable 'r' is read only via length(r)"),
    ("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y' GARBAGE",
     "end of query"),
    ("SELECT a.x AS x FROM 'places' AS p, places AS q", "MATCH or collection name"),
    ("SELECT a.x AS x FROM places AS p,", "MATCH or collection name"),
    ("SELECT a.x AS x FROM MATCH (t:tourists)-[:visited]->(p) WHERE t.age > 3, places AS x", "expected ="),
    # A SHORTEST item of a FROM list names its missing end point more briefly than the query form.
    ("SELECT a.x AS x FROM places AS p, MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x'",
     "unexpected end of input, expected end _key"),
    ("SELECT p.name FROM places AS p, MATCH SHORTEST (a)-[r*]->(b) WHERE b._key = 'y'",
     "unexpected end of input, expected start _key"),
    ("SELECT p.name FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x', places AS p",
     "unexpected end of input, expected end _key"),
    ("SELECT a.x AS x FROM places AS p, MATCH (a)-[:r]->(b) WHERE p.x = 1", "which the item does not bind"),
    ("SELECT a.x AS x FROM places AS p, MATCH SHORTEST (a)<-[r*]-(b) WHERE a._key = 'x' AND b._key = 'y'",
     "expected -"),
])
def test_refused_texts(query, message):
    db = DB()
    with pytest.raises(Exception, match=None) as err:
        db.query(query)
    assert message in str(err.value), str(err.value)


def test_from_product_is_capped():
    db = DB()
    for i in range(200):
        db.put(f"t/n{i}", json.dumps({"_collection": "t", "i": i}))
    assert rows(db, "SELECT COUNT(*) AS n FROM t AS a, t AS b") == [{"n": 40000}]
    with pytest.raises(Exception, match="FROM product exceeds its budget of 5000000 rows"):
        db.query("SELECT COUNT(*) AS n FROM t AS a, t AS b, t AS c")


def test_single_match_queries_with_commas_after_where_or_union_keep_their_form():
    db = DB()
    populate_travel(db)
    got = rows(db, "SELECT p.name AS n FROM MATCH (p:places) WHERE p.kind = 'temple' "
                   "UNION SELECT p.name AS n, p.kind AS k FROM MATCH (p:places) WHERE p.kind = 'beach'")
    assert got == [{"n": "Uluwatu"}, {"k": "beach", "n": "Seminyak"}]


def test_key_of_a_slug_with_a_slash_in_its_key():
    db = DB()
    db.put("c/a/b", json.dumps({"_collection": "c", "n": 1}))
    db.put("c/z", json.dumps({"_collection": "c", "n": 2}))
    db.link("c/a/b", "c/z", "r")
    query = ("SELECT a._key AS k, a._id AS id, length(p) AS hops{} FROM MATCH SHORTEST (a:c)-[p*]->(b:c) "
             "WHERE a._key = 'a/b' AND b._key = 'z'")
    assert rows(db, query.format("")) == [{"k": "a/b", "id": "c/a/b", "hops": 1}]
    assert rows(db, query.format(", a.n AS n")) == [{"k": "a/b", "id": "c/a/b", "hops": 1, "n": 1}]
