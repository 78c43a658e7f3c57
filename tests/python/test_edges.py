"""Edges through the public API: linking, metadata, unlinking, updates, listings and summaries."""

import json

import pytest

from varnoke import DB


def node(db, slug):
    collection, key = slug.split("/", 1)
    db.put(slug, json.dumps({"_collection": collection, "_key": key}))


def listed(hits):
    return [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in hits]


def metas(db, slug):
    return [h.meta_json for h in db.edges_from(slug)]


@pytest.fixture
def db():
    handle = DB()
    yield handle
    handle.close()


@pytest.fixture
def people(db):
    for slug in ("p/a", "p/b", "c/x"):
        node(db, slug)
    return db


# ---- Linking and listing -------------------------------------------------------------------


def test_link_does_not_need_the_nodes(db):
    db.link("a/1", "b/9", "t")
    assert listed(db.edges_from("a/1")) == [("a/1", None, "t", None)]
    assert listed(db.edges_to("b/9")) == [(None, "b/9", "t", None)]
    node(db, "a/1")
    node(db, "b/9")
    assert listed(db.edges_from("a/1")) == [("a/1", "b/9", "t", None)]
    assert db.edge_count() == 1


def test_listings_echo_the_key_as_passed(people):
    people.link("p/a", "p/b", "knows")
    # Slugs are hashed as given: another spelling names another node.
    assert people.edges_from("P/a") == []
    assert [h.from_slug for h in people.edges_from("p/a")] == ["p/a"]
    assert [h.to_slug for h in people.edges_to("p/b")] == ["p/b"]
    assert people.edges_from("p/b") == [] and people.edges_from("nobody/x") == []


def test_the_same_triple_twice_is_two_edges_and_unlink_removes_that_triple(people):
    for target, edge_type in [("p/b", "knows"), ("p/b", "knows"), ("p/b", "likes"), ("c/x", "knows")]:
        people.link("p/a", target, edge_type)
    assert people.edge_count() == 4
    people.unlink("p/a", "p/b", "knows")
    assert listed(people.edges_from("p/a")) == [("p/a", "p/b", "likes", None), ("p/a", "c/x", "knows", None)]
    assert people.edge_count() == 2
    people.unlink("p/a", "p/b", "knows")  # nothing left of it: no error
    assert people.edge_count() == 2


@pytest.mark.parametrize(
    "meta, shown",
    [
        ("{}", None),
        ('{ "z": "last", "a": [1, {"y": 2, "x": 1}], "n": null }', '{"a":[1,{"x":1,"y":2}],"n":null,"z":"last"}'),
        ('{"w": 2.0, "ok": true, "r": 0.5}', '{"ok":true,"r":0.5,"w":2}'),
        ('{"big": 9007199254740993, "neg": -9007199254740993}', '{"big":9007199254740993,"neg":-9007199254740993}'),
        ("42", "42"),
        ('"text"', '"text"'),
        ("[1, 2]", "[1,2]"),
        ("null", None),
    ],
)
def test_link_meta_shows_compact_sorted_metadata(db, meta, shown):
    db.link_meta("a/1", "b/1", "t", meta)
    assert metas(db, "a/1") == [shown]
    assert [h.meta_json for h in db.edges_to("b/1")] == [shown]


def test_link_meta_with_bad_json_raises_and_links_nothing(db):
    with pytest.raises(OSError, match=r" at line 1 column \d+ in argument 'meta_json' of DB\.link_meta\(\)$"):
        db.link_meta("a/1", "b/1", "t", "{bad")
    assert db.edges_from("a/1") == [] and db.edge_count() == 0


def test_columns_keep_the_kind_of_every_value(db):
    # The first edge types the columns; later edges of the other kind still read back as given.
    for meta in ['{"f": true, "n": 1}', '{"f": 5, "n": false}', '{"f": 0, "n": 18446744073709551615}']:
        db.link_meta("a/1", "b/1", "t", meta)
    assert metas(db, "a/1") == ['{"f":true,"n":1}', '{"f":5,"n":false}', '{"f":0,"n":18446744073709551615}']


def test_keyed_metadata_replaces_the_attributes_of_its_edge(db):
    db.link_meta("a/1", "b/1", "t", '{"_key": "k", "w": 1, "tag": "old"}')
    db.link_meta("a/1", "c/1", "t", '{"_key": "k", "note": "new"}')  # same key: same edge
    db.link_meta("a/1", "b/1", "t", '{"_key": "k2", "w": 3}')
    db.link_meta("a/1", "b/1", "u", '{"_key": "k", "w": 4}')  # another type: another edge
    db.link_meta("a/1", "b/1", "t", '{"_key": 7}')  # a key that is not a text keys nothing
    db.link_meta("a/1", "b/1", "t", '{"_key": 7}')
    assert listed(db.edges_from("a/1")) == [
        ("a/1", None, "t", '{"_key":"k","note":"new"}'),
        ("a/1", None, "t", '{"_key":"k2","w":3}'),
        ("a/1", None, "u", '{"_key":"k","w":4}'),
        ("a/1", None, "t", '{"_key":7}'),
        ("a/1", None, "t", '{"_key":7}'),
    ]
    assert db.edges_to("c/1") == []


def test_removing_an_edge_forgets_only_its_own_key(db):
    db.link_meta("a/1", "b/1", "t", '{"_key": "b"}')
    db.link_meta("a/1", "c/1", "t", '{"_key": "c", "v": 1}')
    db.unlink("a/1", "b/1", "t")
    db.link_meta("a/1", "x/1", "t", '{"_key": "c", "v": 2}')
    assert listed(db.edges_from("a/1")) == [("a/1", None, "t", '{"_key":"c","v":2}')]
    db.link_meta("a/1", "b/1", "t", '{"_key": "b"}')
    assert db.edge_count() == 2


# ---- link_many -----------------------------------------------------------------------------


def test_link_many_links_every_tuple_in_order(db):
    assert db.link_many([("a/1", "b/1", "t"), ("a/1", "b/2", "u")]) is None
    assert db.link_many(()) is None
    assert listed(db.edges_from("a/1")) == [("a/1", None, "t", None), ("a/1", None, "u", None)]


@pytest.mark.parametrize(
    "edges, error, message",
    [
        ([("a/1", "b/1", "t"), ("a/1", "b/2")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ([("a/1", "b/1", "t"), ("a/1", "b/2", "t", "x")], ValueError, "expected tuple of length 3, but got tuple of length 4"),
        ("abc", TypeError, "argument 'edges': Can't convert a str to a list"),
        ([["a/1", "b/1", "t"]], TypeError, "argument 'edges': 'list' object cannot be converted to 'tuple'"),
        ((e for e in [("a/1", "b/1", "t")]), TypeError, "argument 'edges': 'generator' object cannot be converted to 'Sequence'"),
        ([("a/1", "b/1", "t"), ("a/1", 2, "t")], TypeError, "argument 'edges': 'int' object cannot be converted to 'str'"),
        (5, TypeError, "argument 'edges': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_link_many_refuses_bad_items_and_links_nothing(db, edges, error, message):
    with pytest.raises(error) as info:
        db.link_many(edges)
    assert str(info.value) == message
    assert db.edge_count() == 0


# ---- Conditional removal and updates -------------------------------------------------------


@pytest.fixture
def weighted(db):
    db.link("a/1", "b/1", "t")  # no metadata
    for meta in ['{"w": 1.0}', '{"w": "1"}', '{"w": null}', '{"w": [1]}', '{"v": 2}']:
        db.link_meta("a/1", "b/1", "t", meta)
    return db


@pytest.mark.parametrize(
    "props, removed, left",
    [
        ('{"w": 1}', 1, [None, '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"w": "1"}', 1, [None, '{"w":1}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"w": null}', 1, [None, '{"w":1}', '{"w":"1"}', '{"w":[1]}', '{"v":2}']),
        ('{"w": [1]}', 1, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"v":2}']),
        ('{"w": [1.0]}', 0, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"w": 2}', 0, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"v": 2, "w": 1}', 0, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ("{}", 6, []),
    ],
)
def test_unlink_where_matches_attribute_values(weighted, props, removed, left):
    assert weighted.unlink_where("a/1", "b/1", "t", props) == removed
    assert metas(weighted, "a/1") == left
    assert [h.meta_json for h in weighted.edges_to("b/1")] == left


@pytest.mark.parametrize("props", ["nope", "{", "[]", "42", '"w"', "null"])
def test_unlink_where_refuses_props_that_are_not_an_object(weighted, props):
    with pytest.raises(OSError):
        weighted.unlink_where("a/1", "b/1", "t", props)
    assert weighted.edge_count() == 6


@pytest.mark.parametrize(
    "props, sets, updated, shown",
    [
        ("{}", '{"s": "x"}', 5, [None, '{"s":"x","w":1}', '{"s":"x","w":"1"}', '{"s":"x","w":null}', '{"s":"x","w":[1]}', '{"s":"x","v":2}']),
        ('{"w": 1}', '{"w": "heavy"}', 1, [None, '{"w":"heavy"}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"w": "1"}', '{"w": 7}', 1, [None, '{"w":1}', '{"w":7}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"v": 2}', '{"v": true, "_key": "k"}', 1, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"_key":"k","v":true}']),
        ('{"w": 1}', "{}", 1, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
        ('{"w": 9}', '{"w": 1}', 0, [None, '{"w":1}', '{"w":"1"}', '{"w":null}', '{"w":[1]}', '{"v":2}']),
    ],
)
def test_update_edge_assigns_what_the_edge_then_shows(weighted, props, sets, updated, shown):
    assert weighted.update_edge("a/1", "b/1", "t", props, sets) == updated
    assert metas(weighted, "a/1") == shown


def test_update_edge_conditions_see_the_last_assignment(weighted):
    weighted.update_edge("a/1", "b/1", "t", '{"w": 1}', '{"w": "heavy"}')
    assert weighted.unlink_where("a/1", "b/1", "t", '{"w": 1}') == 0
    assert weighted.unlink_where("a/1", "b/1", "t", '{"w": "heavy"}') == 1


@pytest.mark.parametrize("props, sets", [("{}", "[1]"), ("{}", "nope"), ("{}", "null"), ("[]", '{"w": 2}'), ("{", '{"w": 2}')])
def test_update_edge_refuses_texts_that_are_not_objects(weighted, props, sets):
    with pytest.raises(OSError):
        weighted.update_edge("a/1", "b/1", "t", props, sets)
    assert metas(weighted, "a/1")[1] == '{"w":1}'


def test_update_edge_replaces_metadata_that_is_not_an_object(db):
    db.link_meta("a/1", "b/1", "t", "42")
    assert db.update_edge("a/1", "b/1", "t", "{}", '{"w": 1}') == 1
    assert metas(db, "a/1") == ['{"w":1}']


# ---- Node removal and summaries ------------------------------------------------------------


def test_removing_a_node_removes_its_edges_both_ways(people):
    people.link("p/a", "p/b", "knows")
    people.link("p/b", "p/a", "knows")
    people.link("p/a", "p/a", "self")
    people.link_meta("p/b", "c/x", "likes", '{"w": 1}')
    assert people.edge_count() == 4
    assert people.edge_schema() == [("p", "knows", "p"), ("p", "likes", "c"), ("p", "self", "p")]
    people.remove("p/a")
    assert people.edge_count() == 1
    assert people.edges_from("p/a") == [] and people.edges_to("p/a") == []
    assert listed(people.edges_from("p/b")) == [("p/b", "c/x", "likes", '{"w":1}')]
    assert people.edges_to("p/b") == []
    assert people.edge_schema() == [("p", "likes", "c")]
    assert people.edge_types_from_collection("p") == ["likes"]


def test_edge_schema_and_types_of_a_collection(people):
    node(people, "C/y")
    people.link("p/a", "p/b", "knows")
    people.link("p/a", "p/b", "knows")
    people.link("p/b", "c/x", "Works")
    people.link("p/a", "C/y", "knows")
    people.link("p/a", "gone/1", "visits")  # target is not a node
    people.link("nobody/1", "p/a", "knows")  # source is not a node
    assert people.edge_schema() == [("p", "Works", "c"), ("p", "knows", "C"), ("p", "knows", "p")]
    assert people.edge_types_from_collection("p") == ["Works", "knows", "visits"]
    assert people.edge_types_from_collection("c") == [] and people.edge_types_from_collection("") == []
    assert people.edge_count() == 6


def test_edges_between_lists_edges_from_one_collection_into_another(people):
    people.link("p/a", "c/x", "works")
    people.link_meta("p/b", "c/x", "works", '{"since": 2020}')
    people.link("p/a", "p/b", "knows")
    people.link("p/a", "c/missing", "works")
    people.link("c/x", "p/a", "employs")
    rows = sorted(listed(people.edges_between("p", "c")))
    assert rows == [("p/a", "c/x", "works", None), ("p/b", "c/x", "works", '{"since":2020}')]
    assert listed(people.edges_between("c", "p")) == [("c/x", "p/a", "employs", None)]
    assert people.edges_between("", "c") == [] and people.edges_between("p", "") == []


def test_empty_database_summaries(db):
    assert db.edge_count() == 0 and db.edge_schema() == [] and db.edge_types_from_collection("p") == []


# ---- EdgeHit and the handle ----------------------------------------------------------------


def test_edge_hit_repr(people):
    people.link_meta("p/a", 'x/"q"', "t\u00e9", '{"w": 1}')
    hit = people.edges_from("p/a")[0]
    assert repr(hit) == 'EdgeHit(from=Some("p/a"), to=None, type=Some("t\u00e9"))'
    assert hit.meta_json == '{"w":1}'
    assert repr(people.edges_to('x/"q"')[0]) == 'EdgeHit(from=Some("p/a"), to=Some("x/\\"q\\""), type=Some("t\u00e9"))'


def test_arguments_are_named_in_type_errors(db):
    with pytest.raises(TypeError, match=r"^argument 'to': 'int' object cannot be converted to 'str'$"):
        db.link("a/1", 5, "t")
    with pytest.raises(TypeError, match=r"^argument 'sets_json'"):
        db.update_edge("a/1", "b/1", "t", "{}", None)
    db.link(**{"from": "a/1", "to": "b/1", "edge_type": "t"})
    assert db.edge_count() == 1


CLOSED_CALLS = [
    ("link_meta", ("a/1", "b/1", "t", "{}")),
    ("link_many", ([("a/1", "b/1", "t")],)),
    ("unlink_where", ("a/1", "b/1", "t", "{}")),
    ("update_edge", ("a/1", "b/1", "t", "{}", "{}")),
    ("edges_from", ("a/1",)),
    ("edges_to", ("a/1",)),
    ("edges_between", ("a", "b")),
    ("edge_count", ()),
    ("edge_schema", ()),
    ("edge_types_from_collection", ("a",)),
]


@pytest.mark.parametrize("name, args", CLOSED_CALLS)
def test_closed_handle_raises(name, args):
    db = DB()
    db.close()
    with pytest.raises(OSError, match="^DB is closed$"):
        getattr(db, name)(*args)


def test_closed_handle_link_and_unlink_change_nothing():
    db = DB()
    db.close()
    assert db.link("a/1", "b/1", "t") is None
    assert db.unlink("a/1", "b/1", "t") is None
    with pytest.raises(TypeError):
        db.link("a/1", "b/1", 3)
