"""Counting MATCH shortcuts that read `_key` from slugs and numbers from kept columns: their answers
equal those of the row form of the same query, over nodes whose `_key` is not their slug's (their
own, a shared one, one with a quote or a non-ASCII letter), members that are strings or missing, and
nodes rewritten after a query filled a column; in memory and in every directory open mode."""

import json
from collections import Counter

import pytest

from open_modes import DIRECTORY_MODES, open_copy
from varnoke import DB

# slug -> document; every node but the hubs is a person two hops from hub/0.
PERSONS = {
    "person/1": {"age": 50},
    "person/2": {"age": 30},
    "person/3": {"age": 45, "_key": "1"},  # shares person/1's key
    "dog/2": {"age": 60},  # key "2", as person/2
    'person/q"x': {"age": 70},
    "person/é": {"age": 41},
    "person/5": {"age": "50"},
    "person/6": {},
    "person/7": {"age": 50, "_key": "7"},
    "person/x/y": {"age": 42},
    "nocollection": {"age": 43},
}

SHORTCUT_FORMS = [
    # (shortcut query, row query, how the rows give the shortcut's answer)
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0'",
     "SELECT c._key AS k FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0'", "distinct"),
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) "
     "WHERE a._key = '0' AND c.age > 40",
     "SELECT c._key AS k FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0' AND c.age > 40",
     "distinct"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0' AND c.age <> 50",
     "SELECT c._key AS k FROM MATCH (a:hub)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0' AND c.age <> 50",
     "count"),
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:hub)-[:knows*1..3]->(c) WHERE a._key = '0'",
     "SELECT c._key AS k FROM MATCH (a:hub)-[:knows*1..3]->(c) WHERE a._key = '0'", "distinct"),
    ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:person)-[:likes]->(b) GROUP BY a._key",
     "SELECT a._key AS k FROM MATCH (a:person)-[:likes]->(b)", "groups"),
]


def populate(db):
    for slug, doc in PERSONS.items():
        collection = {} if slug == "nocollection" else {"_collection": "person"}
        db.put(slug, json.dumps({**collection, **doc}))
    db.put("hub/0", json.dumps({"_collection": "hub"}))
    for mid in ("m/1", "m/2"):
        db.put(mid, json.dumps({"_collection": "m"}))
        db.link("hub/0", mid, "knows")
    for i, slug in enumerate(PERSONS):
        db.link("m/1", slug, "knows")
        if i % 2:
            db.link("m/2", slug, "knows")  # a second walk to every other person
        for other in list(PERSONS)[: i % 4]:
            db.link(slug, other, "likes")
    db.link("m/1", "person/404", "knows")  # never stored
    db.link("person/404", "person/1", "likes")


def rewrite(db):
    """After the queries filled the columns: new ages, a node given its own key, one removed."""
    db.put("person/2", json.dumps({"_collection": "person", "age": 99}))
    db.put("person/1", json.dumps({"_collection": "person", "age": 10, "_key": "7"}))
    db.remove("person/6")


def answers(db):
    out = []
    for shortcut, rows, kind in SHORTCUT_FORMS:
        got = [json.loads(h.payload) for h in db.query(shortcut)]
        keys = [json.loads(h.payload)["k"] for h in db.query(rows)]
        if kind == "distinct":
            assert got == [{"n": len(set(keys))}], shortcut
        elif kind == "count":
            assert got == [{"n": len(keys)}], shortcut
        else:
            # Groups come in the order of their first start node, which a reopen may change.
            got = sorted((g["k"], g["n"]) for g in got)
            assert got == sorted(Counter(keys).items()), shortcut
        out.append(got)
    return out


def test_shortcuts_equal_row_forms_before_and_after_rewrites():
    db = DB()
    populate(db)
    first = answers(db)
    assert first[0] == [{"n": 9}]  # eleven persons, two keys shared
    rewrite(db)
    assert answers(db) != first


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_shortcuts_in_every_open_mode(tmp_path, mode):
    path = str(tmp_path / "src")
    db = DB(path)
    populate(db)
    db.compact()
    rewrite(db)  # written after the compaction: in memory over the files when paged
    expected = answers(db)
    db.close()
    other = open_copy(path, mode, tmp_path)
    assert answers(other) == expected
    if mode != "read-only":
        rewrite(other)
        other.put("person/3", json.dumps({"_collection": "person", "age": 1}))
        answers(other)


# Every node keyed by its slug: groups by `_key` come from the slugs, and nodes of one collection
# whose slugs differ before the '/' share a key. Few starts beside many other nodes look each one up;
# starts that are most of the nodes are found by a walk of the node table.
@pytest.mark.parametrize("others", [0, 60])
def test_groups_by_slug_keys_merge_shared_keys(others):
    db = DB()
    slugs = ["person/1", "person/2", "dog/2", "cat/1", "person/3", "lone"]
    for slug in slugs:
        db.put(slug, json.dumps({"_collection": "person"}))
    for i in range(others):
        db.put(f"other/{i}", json.dumps({"_collection": "other"}))
    for i, slug in enumerate(slugs):
        for other in slugs[: i % 4 + 1]:
            db.link(slug, other, "likes")
    keys = Counter(json.loads(h.payload)["k"]
                   for h in db.query("SELECT a._key AS k FROM MATCH (a:person)-[:likes]->(b)"))
    assert keys == {"1": 5, "2": 5, "3": 1, "lone": 2}
    got = [json.loads(h.payload) for h in db.query(
        "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:person)-[:likes]->(b) GROUP BY a._key")]
    assert [(g["k"], g["n"]) for g in got] == [("1", 5), ("2", 5), ("3", 1), ("lone", 2)]
    top = [json.loads(h.payload) for h in db.query(
        "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:person)-[:likes]->(b) GROUP BY a._key "
        "ORDER BY n DESC LIMIT 2")]
    assert top == [{"k": "1", "n": 5}, {"k": "2", "n": 5}]  # equal counts in group order


# Collections whose every node is keyed by its slug ("<collection>/<key>", no `_key` of its own)
# count distinct end nodes and group start nodes by node, reading no key. Each write below makes a
# key shared within a collection (a node's own `_key`, a slug whose part before the '/' differs, a
# node moved between collections) or unique again; the answers follow the row forms throughout.
KEYED_FORMS = [
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:h)-[:knows]->(b)-[:knows]->(c) "
     "WHERE a._key = '0' AND c.age > 40",
     "SELECT c._key AS k FROM MATCH (a:h)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0' AND c.age > 40",
     "distinct"),
    ("SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:h)-[:knows*1..3]->(c) WHERE a._key = '0'",
     "SELECT c._key AS k FROM MATCH (a:h)-[:knows*1..3]->(c) WHERE a._key = '0'", "distinct"),
    ("SELECT COUNT(DISTINCT c._key) AS n, COUNT(*) AS w FROM MATCH (a:h)-[:knows]->(b)-[:knows]->(c:p) "
     "WHERE a._key = '0'",
     "SELECT c._key AS k FROM MATCH (a:h)-[:knows]->(b)-[:knows]->(c:p) WHERE a._key = '0'", "distinct and count"),
    ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a._key ORDER BY n DESC LIMIT 3",
     "SELECT a._key AS k FROM MATCH (a:p)-[:knows]->(b)", "top"),
    ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a._key",
     "SELECT a._key AS k FROM MATCH (a:p)-[:knows]->(b)", "groups"),
]


def keyed_graph(db):
    for i in range(8):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "age": 30 + 5 * i}))
    for i in range(4):
        db.put(f"q/{i}", json.dumps({"_collection": "q", "age": 60}))
    db.put("h/0", json.dumps({"_collection": "h"}))
    for i in range(4):
        db.link("h/0", f"p/{i}", "knows")
    for i in range(8):
        for j in range(i + 1, min(i + 1 + i % 3, 8)):
            db.link(f"p/{i}", f"p/{j}", "knows")
        db.link(f"p/{i}", f"q/{i % 4}", "knows")
    db.link("p/5", "p/404", "knows")  # never stored


KEYED_WRITES = [
    lambda db: db.put("p/8", json.dumps({"_collection": "p", "_key": "1", "age": 70})),  # p/1's key
    lambda db: (db.link("p/0", "p/8", "knows"), db.link("p/0", "p/1", "knows"), db.link("p/8", "p/1", "knows")),
    lambda db: db.remove("p/8"),
    lambda db: (db.put("x/2", json.dumps({"_collection": "p", "age": 80})), db.link("h/0", "x/2", "knows"),
                db.link("x/2", "p/4", "knows"), db.link("p/0", "x/2", "knows")),  # p/2's key
    lambda db: db.put("x/2", json.dumps({"_collection": "z", "age": 80})),
    lambda db: db.put("q/1", json.dumps({"_collection": "p", "age": 90})),  # p/1's key, from another slug
    lambda db: db.put("q/1", json.dumps({"_collection": "q", "age": 90})),
    lambda db: db.put("p/3", json.dumps({"_collection": "q", "age": 50})),  # q/3's key
]


def keyed_answers(db, forms=KEYED_FORMS):
    out = []
    for shortcut, rows, kind in forms:
        got = [json.loads(h.payload) for h in db.query(shortcut)]
        keys = [json.loads(h.payload)["k"] for h in db.query(rows)]
        counted = Counter(keys)  # in the order of the first row of each key: the group order
        if kind == "distinct":
            want = [{"n": len(counted)}]
        elif kind == "distinct and count":
            want = [{"n": len(counted), "w": len(keys)}]
        elif kind == "top":
            want = [{"k": k, "n": n} for k, n in sorted(counted.items(), key=lambda kn: -kn[1])[:3]]
        else:
            want = [{"k": k, "n": n} for k, n in counted.items()]
        assert got == want, shortcut
        out.append(got)
    return out


def test_keyed_collections_count_nodes_while_keys_stay_apart():
    db = DB()
    keyed_graph(db)
    seen = [keyed_answers(db)]
    for write in KEYED_WRITES:
        write(db)
        seen.append(keyed_answers(db))
    # p/8 and x/2 share the keys of p/1 and p/2: one distinct end each, and x/2 joins p/2's group
    assert [s[2] for s in seen[2:5]] == [[{"n": 5, "w": 9}], [{"n": 5, "w": 8}], [{"n": 5, "w": 10}]]
    assert seen[4][3][0] == {"k": "2", "n": 4}


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_keyed_collections_in_every_open_mode(tmp_path, mode):
    path = str(tmp_path / "src")
    with DB(path) as db:
        keyed_graph(db)
        db.compact()
        KEYED_WRITES[0](db)  # after the compaction: in memory over the files when paged
        KEYED_WRITES[1](db)
        expected = keyed_answers(db)
    with open_copy(path, mode, tmp_path) as other:
        got = keyed_answers(other)
        # Groups come in the order of their first start node, which a reopen may change.
        assert got[:3] == expected[:3]
        assert sorted(map(str, got[4])) == sorted(map(str, expected[4]))
        if mode != "read-only":
            for write in KEYED_WRITES[2:]:
                write(other)
                keyed_answers(other)


# Every node in one such collection: an end node whose number the member's column holds is known
# to be held without a lookup. Removals and rewrites take nodes out of the columns; a node of
# another collection, or one sharing a key, ends that.
SOLE_FORMS = [
    ("SELECT COUNT(DISTINCT c._key) AS n, COUNT(*) AS w FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) "
     "WHERE a._key = '0' AND c.age > 40",
     "SELECT c._key AS k FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) WHERE a._key = '0' AND c.age > 40",
     "distinct and count"),
]

SOLE_WRITES = [
    lambda db: db.remove("p/5"),
    lambda db: db.put("p/6", json.dumps({"_collection": "p", "age": 20})),
    lambda db: db.put("p/5", json.dumps({"_collection": "p", "age": 70})),
    lambda db: (db.put("q/5", json.dumps({"_collection": "q", "age": 80})), db.link("p/1", "q/5", "knows")),
    lambda db: db.remove("q/5"),
    lambda db: (db.put("x/6", json.dumps({"_collection": "p", "age": 90})), db.link("p/2", "x/6", "knows"),
                db.put("p/6", json.dumps({"_collection": "p", "age": 95}))),
]


def test_sole_keyed_collection_follows_removals_and_rewrites():
    db = DB()
    for i in range(10):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "age": 35 + 3 * i}))
    for i in range(1, 4):
        db.link("p/0", f"p/{i}", "knows")
        for j in range(i + 1, 10):
            db.link(f"p/{i}", f"p/{j}", "knows")
    db.link("p/1", "p/404", "knows")  # never stored
    seen = [keyed_answers(db, SOLE_FORMS)]
    for write in SOLE_WRITES:
        write(db)
        seen.append(keyed_answers(db, SOLE_FORMS))
    assert [s[0][0]["n"] for s in seen] == [8, 7, 6, 6, 7, 6, 7]


# A store whose edges all have the queried type counts each start node's paths by the size of its
# list, until an edge reaches a node that is not stored or an edge of another type is linked (whose
# type stays known after its removal).
SOLE_TYPE_WRITES = [
    lambda db: db.link("p/1", "p/404", "knows"),  # never stored
    lambda db: db.put("p/404", json.dumps({"_collection": "p", "age": 50})),
    lambda db: (db.link("p/2", "p/3", "likes"), db.link("p/2", "p/4", "likes")),
    lambda db: db.unlink("p/2", "p/3", "likes"),
    lambda db: db.remove("p/3"),
]


def test_sole_edge_type_counts_follow_links():
    db = DB()
    for i in range(8):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "age": 30 + 5 * i}))
    for i in range(8):
        for j in range(i % 4):
            db.link(f"p/{i}", f"p/{(i + j + 1) % 8}", "knows")
    forms = KEYED_FORMS[3:] + [
        ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)<-[:knows]-(b) GROUP BY a._key",
         "SELECT a._key AS k FROM MATCH (a:p)<-[:knows]-(b)", "groups"),
        ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)-[]->(b) GROUP BY a._key ORDER BY n DESC LIMIT 3",
         "SELECT a._key AS k FROM MATCH (a:p)-[]->(b)", "top"),
    ]
    seen = [keyed_answers(db, forms)]
    for write in SOLE_TYPE_WRITES:
        write(db)
        seen.append(keyed_answers(db, forms))
    ones = [dict((g["k"], g["n"]) for g in s[1])["1"] for s in seen]
    assert ones == [1, 1, 2, 2, 2, 2]  # p/1's edge to p/404 counts once p/404 is stored
    twos = [dict((g["k"], g["n"]) for g in s[1])["2"] for s in seen]
    assert twos == [2, 2, 2, 2, 2, 1]  # "likes" edges never count as "knows"
