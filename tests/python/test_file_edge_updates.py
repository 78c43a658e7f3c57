"""Edge updates beside a compacted hub: an updated file edge keeps its place in both lists and shows
its new attributes, in every open mode alike, and a compaction carries what the update made."""

import json

import pytest

from open_modes import check_writes_over_files

HUB = "p/hub"
TARGETS = [f"p/{k}" for k in ("x", "y", "z", "w")]
BARE = "p/v"


def build(db):
    for slug in [HUB, *TARGETS]:
        db.put(slug, json.dumps({"_collection": "p"}))
    for i, slug in enumerate(TARGETS):
        db.link_meta(HUB, slug, "r", json.dumps({"w": i, "tag": "t"}))
    db.link(HUB, TARGETS[0], "r")  # a parallel edge without metadata
    db.put(BARE, json.dumps({"_collection": "p"}))
    db.link_meta(HUB, BARE, "r", "{}")  # edges with metadata that holds nothing
    db.link_meta(HUB, BARE, "r", "null")


# Writes made after the compaction, each with the count the call returns.
CASES = {
    "set a number": [("update_edge", (HUB, "p/y", "r", "{}", '{"w": 9}'), 1)],
    "set a text, twice": [("update_edge", (HUB, "p/z", "r", "{}", '{"tag": "u"}'), 1),
                          ("update_edge", (HUB, "p/z", "r", '{"tag": "u"}', '{"tag": "v", "n": true}'), 1)],
    "condition misses": [("update_edge", (HUB, "p/y", "r", '{"w": 5}', '{"w": 7}'), 0)],
    "update, then unlink by the new value": [("update_edge", (HUB, "p/x", "r", "{}", '{"w": 8}'), 1),
                                             ("unlink_where", (HUB, "p/x", "r", '{"w": 8}'), 1)],
    # Metadata that holds nothing is still metadata: a compaction keeps it, so these edges take the update.
    "set on empty metadata": [("update_edge", (HUB, BARE, "r", "{}", '{"w": 3}'), 2),
                              ("unlink_where", (HUB, BARE, "r", '{"w": 3}'), 2)],
    "update, then link more": [("update_edge", (HUB, "p/w", "r", "{}", '{"w": 4}'), 1),
                               ("link_meta", (HUB, "p/y", "r", '{"w": 10}'), None)],
}


def run(db, writes):
    for method, args, count in writes:
        result = getattr(db, method)(*args)
        if count is not None:
            assert result == count


def answers(db):
    return {
        "from": [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(HUB)],
        "to": {s: [(e.from_slug, e.meta_json) for e in db.edges_to(s)] for s in TARGETS},
        "match": [r.payload for r in db.query("SELECT t._key AS k, e.w AS w FROM MATCH (h:p)-[e:r]->(t) "
                                              "WHERE h._key = 'hub'")],
    }


def unordered(answer):
    return {k: sorted(map(repr, v)) if isinstance(v, list) else {s: sorted(map(repr, x)) for s, x in v.items()}
            for k, v in answer.items()}


@pytest.mark.parametrize("case", CASES)
def test_updated_file_edges_keep_their_place_in_every_mode(case, tmp_path):
    """The writable open loads the file edges into memory and updates them there: the paged open,
    which keeps them in the files, must answer alike, and once both have compacted, so must
    read-only opens of the two directories."""
    check_writes_over_files(tmp_path, build, lambda db: run(db, CASES[case]), answers, unordered)
