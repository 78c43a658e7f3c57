"""DB.open_paged on a compacted directory: nodes and edges come from the mapped topology files, the
writes and removals made since the open layer over them, counts and listings see both, and
compaction keeps the union."""

import json
import shutil

import pytest

from varnoke import DB

N = 40


def populate(db):
    db.execute("CREATE TABLE item (rank INTEGER)")
    db.execute("CREATE INDEX ON item USING btree (rank)")
    for i in range(N):
        db.put(f"item/{i}", json.dumps({"_collection": "item", "rank": i % 5, "i": i}))
        if i:
            db.link(f"item/{i - 1}", f"item/{i}", "next")
        if i % 4 == 0:
            db.put_vector(f"item/{i}", "emb", [float(i), 0.5, -1.0])
    db.link_meta("item/0", "item/9", "likes", '{"w": 3}')


def keys(db):
    return sorted(db.all_slugs())


def state(db):
    slugs = keys(db)
    return {
        "slugs": slugs,
        "payloads": {s: json.loads(db.get(s)) for s in slugs},
        "edges": {s: sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)) for s in slugs},
        "incoming": {s: sorted((e.from_slug, e.edge_type) for e in db.edges_to(s)) for s in slugs},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs},
        "counts": (db.node_count(), db.edge_count()),
        "collections": db.collection_names(),
        "ranked": sorted(h.slug for h in db.query("SELECT * FROM item WHERE rank = 2")),
    }


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "db")
    with DB(p) as db:
        populate(db)
        db.compact()
    return p


def test_paged_open_sees_what_the_full_open_sees(path):
    with DB(path) as db:
        full = state(db)
    with DB.open_paged(path) as db:
        assert state(db) == full
        assert db.node_count() == N
        assert db.edge_count() == N
        assert json.loads(db.get("item/3"))["i"] == 3


def test_compaction_round_trip_after_open_paged(path):
    with DB.open_paged(path) as db:
        db.put("item/3", json.dumps({"_collection": "item", "rank": 4, "i": 3}))
        db.put("item/new", json.dumps({"_collection": "item", "rank": 2}))
        db.link("item/new", "item/5", "next")
        db.put_vector("item/new", "emb", [1.0, 2.0, 3.0])
        db.remove("item/10")
        before = state(db)
        db.compact()
        assert state(db) == before
    with DB.open_paged(path) as db:
        assert state(db) == before
    with DB(path) as db:
        assert state(db) == before


def test_nodes_written_after_open_paged_are_found_by_indexed_where(path):
    with DB.open_paged(path) as db:
        db.put("item/late", json.dumps({"_collection": "item", "rank": 2}))
        db.put("item/1", json.dumps({"_collection": "item", "rank": 2}))  # was rank 1
        db.put("item/2", json.dumps({"_collection": "item", "rank": 9}))  # was rank 2
        hits = {h.slug for h in db.query("SELECT * FROM item WHERE rank = 2")}
        assert "item/late" in hits and "item/1" in hits
        assert "item/2" not in hits
        assert {h.slug for h in db.query("SELECT * FROM item WHERE rank > 8")} == {"item/2"}
        ones = {h.slug for h in db.query("SELECT * FROM item WHERE rank >= 1 AND rank < 2")}
        assert "item/1" not in ones and "item/6" in ones


def test_remove_of_a_topology_node_holds_also_after_reopen(path):
    with DB.open_paged(path) as db:
        db.remove("item/5")
        assert db.get("item/5") is None
        assert db.node_count() == N - 1
        assert db.edge_count() == N - 2
        assert "item/5" not in db.all_slugs()
        assert [e.to_slug for e in db.edges_from("item/4")] == []
        assert "item/5" not in {h.slug for h in db.query("SELECT * FROM item WHERE rank = 0")}
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert db.get("item/5") is None
            assert db.node_count() == N - 1
            assert db.edge_count() == N - 2
            assert "item/5" not in db.all_slugs()


def test_counts_and_listings_include_topology_nodes(path):
    with DB.open_paged(path) as db:
        db.put("other/x", '{"_collection": "other"}')
        db.link("other/x", "item/1", "points")
        assert db.node_count() == N + 1
        assert len(db.all_slugs()) == N + 1
        assert db.collection_names() == ["item", "other"]
        assert sorted(e.from_slug for e in db.edges_to("item/1")) == ["item/0", "other/x"]
        assert [e.to_slug for e in db.edges_between("other", "item")] == ["item/1"]
        assert db.edge_types_from_collection("item") == ["likes", "next"]
        assert ["item", "likes", "item"] in [list(t) for t in db.edge_schema()]


def change_file_edges(db):
    """Unlinks and updates edges that only the topology files hold; returns what the calls returned."""
    return [
        db.unlink("item/3", "item/4", "next"),
        db.unlink_where("item/7", "item/8", "next", "{}"),
        db.unlink_where("item/0", "item/9", "likes", '{"w": 4}'),
        db.update_edge("item/0", "item/9", "likes", '{"w": 3}', '{"w": 5, "note": "x"}'),
        db.update_edge("item/1", "item/2", "next", "{}", '{"w": 1}'),
    ]


def test_unlink_and_update_of_file_edges_hold_after_reopen_and_compaction(path, tmp_path):
    reference = str(tmp_path / "reference")
    shutil.copytree(path, reference)
    with DB(reference) as db:
        # The same files fully loaded into memory change the same way.
        assert change_file_edges(db) == [None, 1, 0, 1, 0]
        want = state(db)
    with DB.open_paged(path) as db:
        assert change_file_edges(db) == [None, 1, 0, 1, 0]
        assert db.edges_from("item/3") == []
        assert db.edges_to("item/8") == []
        assert [json.loads(e.meta_json) for e in db.edges_from("item/0") if e.edge_type == "likes"] == [
            {"note": "x", "w": 5}
        ]
        assert db.edge_count() == N - 2
        assert state(db) == want
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert state(db) == want
    with DB.open_paged(path) as db:
        db.compact()
        assert state(db) == want
    for opener in (DB.open_paged, DB):
        with opener(path) as db:
            assert state(db) == want
