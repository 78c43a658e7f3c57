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


# Every way to open a directory that another handle wrote.
OPENERS = {"DB(path)": DB, "open_read_only": DB.open_read_only, "open_paged": DB.open_paged}


def assert_every_open_mode(path, observe, want):
    for mode, opener in OPENERS.items():
        with opener(path) as db:
            assert observe(db) == want, mode


def compacted_twin(tmp_path, build):
    """A compacted directory and an in-memory database that `build` filled alike."""
    path = str(tmp_path / "db")
    memory = DB()
    build(memory)
    with DB(path) as db:
        build(db)
        db.compact()
    return path, memory


def run_on_both(memory, paged, change):
    change(memory)
    change(paged)


def edge_view(db):
    ends = ("a/4", "b/0")
    return {
        "counts": (db.node_count(), db.edge_count()),
        "from": {s: sorted((e.to_slug, e.edge_type) for e in db.edges_from(s)) for s in ends},
        "to": {s: sorted((e.from_slug, e.edge_type) for e in db.edges_to(s)) for s in ends},
    }


def put_b0(db):
    db.put("b/0", '{"_collection": "b"}')


def put_and_remove_b0(db):
    put_b0(db)
    db.remove("b/0")


@pytest.mark.parametrize("source, target", [("a/4", "b/0"), ("b/0", "a/4")], ids=["dangling target", "dangling source"])
def test_removing_a_node_removes_file_edges_stored_before_it_existed(tmp_path, source, target):
    # Compaction keeps an edge whose end b/0 is not a node; a later b/0 owns it and takes it along.
    def build(db):
        db.put("a/4", '{"_collection": "a"}')
        db.link(source, target, "likes")

    path, memory = compacted_twin(tmp_path, build)
    gone = {"counts": (1, 0), "from": {"a/4": [], "b/0": []}, "to": {"a/4": [], "b/0": []}}

    with DB.open_paged(path) as paged:
        run_on_both(memory, paged, put_and_remove_b0)
        assert edge_view(paged) == edge_view(memory) == gone
    assert_every_open_mode(path, edge_view, gone)

    # A put of b/0 after the reopen does not bring the edge back, nor does a compaction from the
    # paged handle write it again.
    with DB.open_paged(path) as paged:
        run_on_both(memory, paged, put_b0)
        want = edge_view(memory)
        assert want["counts"] == (2, 0)
        assert edge_view(paged) == want
        paged.compact()
        assert edge_view(paged) == want
    assert_every_open_mode(path, edge_view, want)


def collection_view(db):
    return {
        "collections": db.collection_names(),
        "slugs": sorted(db.all_slugs()),
        "nodes": db.node_count(),
        "schema": sorted(tuple(t) for t in db.edge_schema()),
        "between": sorted((e.from_slug, e.to_slug) for e in db.edges_between("a", "z") + db.edges_between("z", "a")),
        "rows": sorted(h.slug for h in db.query("SELECT * FROM z")),
        "count": json.loads(db.query("SELECT COUNT(*) AS n FROM z")[0].payload)["n"],
    }


def remove_file_member(db):
    db.remove("z/1")


def remove_file_and_memory_members(db):
    db.put("z/2", '{"_collection": "z"}')
    db.link("a/1", "z/2", "likes")
    db.remove("z/1")
    db.remove("z/2")


def move_file_member(db):
    db.put("z/1", '{"_collection": "b"}')


@pytest.mark.parametrize("change", [remove_file_member, remove_file_and_memory_members, move_file_member])
def test_a_collection_goes_with_its_last_member(tmp_path, change):
    def build(db):
        db.put("a/1", '{"_collection": "a"}')
        db.put("z/1", '{"_collection": "z"}')
        db.link("a/1", "z/1", "likes")
        db.link("z/1", "a/1", "likes")

    path, memory = compacted_twin(tmp_path, build)

    with DB.open_paged(path) as paged:
        run_on_both(memory, paged, change)
        want = collection_view(memory)
        assert "z" not in want["collections"] and want["rows"] == [] and want["count"] == 0
        assert collection_view(paged) == want
    assert_every_open_mode(path, collection_view, want)
    with DB.open_paged(path) as paged:
        paged.compact()
        assert collection_view(paged) == want
    assert_every_open_mode(path, collection_view, want)


@pytest.mark.parametrize("columns", ["i, rank", "_key", "_key, moved, i"])
def test_field_rows_of_file_nodes_with_later_changes(path, tmp_path, columns):
    """Rows built from file nodes (looked up together), nodes put since the open, a shadowed file
    node and a removed one give the same rows, in the same order, as the full open."""
    sql = f"SELECT {columns} FROM item WHERE rank >= 1 ORDER BY i DESC"
    answers = []
    for mode in ["writable", "paged"]:
        copy = str(tmp_path / mode)
        shutil.copytree(path, copy)
        db = DB(copy) if mode == "writable" else DB.open_paged(copy)
        db.put("item/7", json.dumps({"_collection": "item", "rank": 3, "i": 107, "moved": True}))
        db.put("item/50", json.dumps({"_collection": "item", "rank": 1, "i": 50}))
        db.remove("item/13")
        answers.append([(h.slug, json.loads(h.payload)) for h in db.query(sql)])
        db.close()
    assert answers[0] == answers[1]
    assert answers[0][0][0] == "item/7" and "item/13" not in [slug for slug, _ in answers[0]]
