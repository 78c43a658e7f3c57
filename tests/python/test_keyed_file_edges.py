"""Keyed links beside compacted edges: a link_meta whose `_key` a file edge of the same source and type
holds replaces that edge's metadata in its place (the edge keeps its target), in a paged open as in
memory and in a writable open, also when the paged open replays its log, and a compaction keeps it."""

import json

import pytest

from open_modes import check_writes_over_files
from varnoke import DB

SOURCE = "a/x"
TARGETS = ["a/y", "a/z", "a/w"]


def keyed(key, **members):
    return json.dumps({"_key": key, **members})


def build(db):
    for slug in [SOURCE, *TARGETS]:
        db.put(slug, json.dumps({"_collection": "a"}))
    db.link_meta(SOURCE, "a/y", "r", keyed("1", w=1))
    db.link(SOURCE, "a/z", "r")
    db.link_meta(SOURCE, "a/z", "r", keyed("2", w=2, tag="t"))
    db.link_meta(SOURCE, "a/y", "s", keyed("3", w=3))  # the same key text under another type stays apart
    db.link_meta(SOURCE, "a/w", "r", json.dumps({"w": 4}))


# Writes made after the compaction.
CASES = {
    "keyed link to another target": [("link_meta", (SOURCE, "a/w", "r", keyed("1", w=9)))],
    "keyed link drops attributes": [("link_meta", (SOURCE, "a/z", "r", keyed("2")))],
    "key the files do not hold": [("link_meta", (SOURCE, "a/z", "r", keyed("7", w=7)))],
    "key of another type": [("link_meta", (SOURCE, "a/z", "r", keyed("3", w=5)))],
    "two keyed links in a row": [("link_meta", (SOURCE, "a/z", "r", keyed("1", w=5, tag="u"))),
                                 ("link_meta", (SOURCE, "a/w", "r", keyed("1", w=6)))],
    "unlinked, then keyed link": [("unlink", (SOURCE, "a/y", "r")),
                                  ("link_meta", (SOURCE, "a/w", "r", keyed("1", w=8))),
                                  ("link_meta", (SOURCE, "a/z", "r", keyed("1", w=10)))],
    "unlink_where, then keyed link": [("unlink_where", (SOURCE, "a/z", "r", '{"w": 2}')),
                                      ("link_meta", (SOURCE, "a/z", "r", keyed("2", w=11)))],
    "updated, then keyed link": [("update_edge", (SOURCE, "a/y", "r", "{}", '{"w": 20, "_key": "9"}')),
                                 ("link_meta", (SOURCE, "a/y", "r", keyed("9", w=21))),
                                 ("link_meta", (SOURCE, "a/y", "r", keyed("1", w=22)))],
    "keyed link, then update": [("link_meta", (SOURCE, "a/y", "r", keyed("2", w=30))),
                                ("update_edge", (SOURCE, "a/z", "r", '{"w": 30}', '{"tag": "v"}'))],
    # Both edges hold the key now; a reopen of the compacted files keeps them both.
    "update gives a second edge a held key": [("update_edge", (SOURCE, "a/z", "r", "{}", '{"_key": "1"}'))],
    "target removed, then keyed link": [("remove", ("a/y",)),
                                        ("link_meta", (SOURCE, "a/z", "r", keyed("1", w=40)))],
}


def run(db, writes):
    for method, args in writes:
        getattr(db, method)(*args)


def answers(db):
    return {
        "from": [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(SOURCE)],
        "to": {s: sorted((e.from_slug, e.edge_type, e.meta_json or "") for e in db.edges_to(s)) for s in TARGETS},
        "match": sorted(r.payload for r in db.query("SELECT t._key AS k, e.w AS w FROM MATCH (h:a)-[e:r]->(t) "
                                                    "WHERE h._key = 'x'")),
    }


def unordered(answer):
    return {**answer, "from": sorted(answer["from"], key=repr)}


@pytest.mark.parametrize("case", CASES)
def test_keyed_links_replace_file_edges_in_every_mode(case, tmp_path):
    """The writable open loads the file edges into memory, where the edge store knows their keys; the
    paged open, which keeps them in the files, must answer alike, edge for edge in the same order."""
    check_writes_over_files(tmp_path, build, lambda db: run(db, CASES[case]), answers, unordered)


def build_rekeyed(db):
    """An update assigns `_key`s before the compaction: the key an edge shows is its identity from
    then on, as it is for a database loaded from the compacted files."""
    build(db)
    db.update_edge(SOURCE, "a/y", "r", "{}", '{"_key": "9"}')  # drops its key "1"
    db.update_edge(SOURCE, "a/w", "r", "{}", '{"_key": "4"}')  # an edge without a key takes one
    db.update_edge(SOURCE, "a/z", "r", '{"w": 2}', '{"_key": 5}')  # a key that is no text is no identity


REKEYED_WRITES = [("link_meta", (SOURCE, "a/z", "r", keyed("9", w=50))),
                  ("link_meta", (SOURCE, "a/z", "r", keyed("4", w=51))),
                  ("link_meta", (SOURCE, "a/w", "r", keyed("1", w=52))),
                  ("link_meta", (SOURCE, "a/w", "r", keyed("2", w=53)))]


@pytest.mark.parametrize("compact_first", [False, True])
def test_keys_assigned_by_updates_are_identities_in_every_mode(compact_first, tmp_path):
    """The same keyed links after the updates, with or without a compaction between them, replace
    the same edges: the updated "9" and "4" edges; "1" and "2" no longer name an edge."""
    def setup(db):
        build_rekeyed(db)
        if not compact_first:
            run(db, REKEYED_WRITES)

    def later(db):
        if compact_first:
            run(db, REKEYED_WRITES)

    check_writes_over_files(tmp_path, setup, later, answers, unordered)
    with DB() as db:
        setup(db)
        later(db)
        shown = sorted((e.to_slug, e.meta_json or "") for e in db.edges_from(SOURCE) if e.edge_type == "r")
    assert shown == sorted([("a/y", '{"_key":"9","w":50}'), ("a/z", ""), ("a/z", '{"_key":5,"tag":"t","w":2}'),
                            ("a/w", '{"_key":"4","w":51}'), ("a/w", '{"_key":"1","w":52}'),
                            ("a/w", '{"_key":"2","w":53}')])
