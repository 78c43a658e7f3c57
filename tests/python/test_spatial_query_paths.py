"""The grid's shortcuts for one-collection queries (a radius filter that tests only the collection's
polygons, a point containment that answers from the grid when at most one member holds the point,
nearest first) give the rows of a grid-less scan, and the same rows in every open mode, later
writes on top of a compacted directory included. The directory modes agree on the order too (the
members' order for a containment, the distance for nearest first, the grid's cells, each listing
its members in the order of their latest put, for a radius filter). A compacted directory lists a
collection's members in another order than the writes that made it, so its order is not compared
with memory's."""

import json
import random

import pytest

from open_modes import open_copy
from varnoke import DB

INDEX = "CREATE INDEX ON pt USING spatial (geometry)"


def point(lat, lon):
    return {"type": "Point", "coordinates": [lon, lat]}


def square(lat, lon, half):
    ring = [(lat - half, lon - half), (lat - half, lon + half), (lat + half, lon + half), (lat + half, lon - half)]
    return {"type": "Polygon", "coordinates": [[[b, a] for a, b in ring + ring[:1]]]}


def triangle(lat, lon, side):
    ring = [(lat, lon), (lat + side, lon), (lat, lon + side), (lat, lon)]
    return {"type": "Polygon", "coordinates": [[[b, a] for a, b in ring]]}


def documents(seed=5):
    """Points and squares in two collections, the squares nested and overlapping so that a point
    lies in none, one or several of them; a few squares sit among the points and a few points
    among the squares."""
    rng = random.Random(seed)
    docs = []
    for i in range(400):
        docs.append((f"pt/{i}", {"_collection": "pt", "geometry": point(rng.uniform(0, 2), rng.uniform(0, 2))}))
    for i in range(60):
        lat, lon = rng.uniform(0, 2), rng.uniform(0, 2)
        docs.append((f"poly/{i}", {"_collection": "poly", "geometry": square(lat, lon, rng.choice([0.02, 0.1, 0.4]))}))
    for i in range(10):
        docs.append((f"pt/sq{i}", {"_collection": "pt", "geometry": square(rng.uniform(0, 2), rng.uniform(0, 2), 0.05)}))
        docs.append((f"poly/pt{i}", {"_collection": "poly", "geometry": point(rng.uniform(0, 2), rng.uniform(0, 2))}))
    docs.append(("poly/bare", {"_collection": "poly", "name": "no geometry"}))
    # Triangles whose boxes hold probes far from their edges (the last probes).
    docs.append(("poly/tri", {"_collection": "poly", "geometry": triangle(0.5, 0.5, 0.8)}))
    docs.append(("pt/tri", {"_collection": "pt", "geometry": triangle(1.0, 0.2, 0.8)}))
    return [(slug, json.dumps(doc)) for slug, doc in docs]


def later_writes(seed=6):
    """Puts after the compaction: new nodes, moved nodes, a square dropped to a point and one
    widened, a point put into the other collection."""
    rng = random.Random(seed)
    docs = [(f"pt/{i}", {"_collection": "pt", "geometry": point(rng.uniform(0, 2), rng.uniform(0, 2))}) for i in range(0, 400, 7)]
    docs += [(f"poly/late{i}", {"_collection": "poly", "geometry": square(rng.uniform(0, 2), rng.uniform(0, 2), 0.3)})
             for i in range(8)]
    docs.append(("poly/3", {"_collection": "poly", "geometry": point(1, 1)}))
    # A wide square put again: it moves to the end of the members, behind the later ones.
    docs.append(("poly/5", {"_collection": "poly", "geometry": square(1, 1, 0.6)}))
    # A point moved to the other collection: its file row still lists it among the points.
    docs.append(("pt/3", {"_collection": "poly", "geometry": point(1.01, 1.01)}))
    return [(slug, json.dumps(doc)) for slug, doc in docs]


def probes(seed=7):
    rng = random.Random(seed)
    return [(rng.uniform(-0.1, 2.1), rng.uniform(-0.1, 2.1)) for _ in range(40)] + [(1.25, 1.25), (1.75, 0.95)]


def answers(db):
    """(query, rows) pairs."""
    out = []
    for lat, lon in probes():
        at = f"POINT({lon!r} {lat!r})"
        for sql in (f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, {at}, 9000.0)",
                    f"SELECT _key FROM poly WHERE ST_DWITHIN(geometry, {at}, 3000.0)",
                    f"SELECT _key FROM poly WHERE ST_CONTAINS(geometry, {at})",
                    f"SELECT _key FROM pt WHERE ST_CONTAINS(geometry, {at})",
                    f"SELECT _key FROM pt ORDER BY ST_DISTANCE(geometry, {at}) ASC LIMIT 7"):
            rows = [h.slug for h in db.query(sql)]
            out.append((sql, rows))
    return out


@pytest.fixture(scope="module")
def expected():
    """Rows in memory with the grid, and the rows of a twin without one."""
    with_grid, without = DB(), DB()
    for db in (with_grid, without):
        db.put_many(documents())
    with_grid.execute(INDEX)
    first = (answers(with_grid), answers(without))
    for db in (with_grid, without):
        db.put_many(later_writes())
    return first, (answers(with_grid), answers(without))


def test_the_grid_gives_the_rows_of_a_scan(expected):
    # Nearest first measures as the scan measures, in its order.
    for grid_rows, scan_rows in expected:
        for (sql, rows), (_, scanned) in zip(grid_rows, scan_rows):
            if "ORDER BY" in sql:
                assert rows == scanned, sql
            else:
                assert sorted(rows) == sorted(scanned), sql
    # The probes meet every case of the containment shortcut: no member, one, several.
    counts = {len(rows) for sql, rows in expected[0][0] if "FROM poly WHERE ST_CONTAINS" in sql}
    assert {0, 1} <= counts and max(counts) >= 2


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("spatial") / "db")
    with DB(path) as db:
        db.put_many(documents())
        db.execute(INDEX)
        db.compact()
    return path


def unordered(rows):
    return [(sql, sorted(keys)) for sql, keys in rows]


@pytest.fixture(scope="module")
def directory_rows(compacted, tmp_path_factory):
    """The rows of the writable mode, before and after the later writes."""
    db = open_copy(compacted, "writable", tmp_path_factory.mktemp("writable"))
    try:
        first = answers(db)
        db.put_many(later_writes())
        return first, answers(db)
    finally:
        db.close()


def test_a_reopened_directory_gives_the_rows_of_memory(expected, directory_rows):
    for (memory_rows, _), rows in zip(expected, directory_rows):
        assert unordered(rows) == unordered(memory_rows)


@pytest.mark.parametrize("mode", ["read-only", "paged"])
def test_every_directory_mode_gives_the_same_rows_in_the_same_order(directory_rows, compacted, tmp_path, mode):
    db = open_copy(compacted, mode, tmp_path)
    try:
        assert answers(db) == directory_rows[0]
        if mode != "read-only":
            db.put_many(later_writes())
            assert answers(db) == directory_rows[1]
    finally:
        db.close()


def test_paged_radius_rows_leave_out_file_nodes_removed_since_the_open(compacted, tmp_path):
    """The membership check of a paged radius filter reads the file nodes' slugs for the rows: a
    file node removed or moved to the other collection since the open is not among them, and the
    rows come in the order of the writable open of the same directory, whose nodes are in memory."""
    gone = [f"pt/{i}" for i in range(0, 400, 3)] + ["pt/sq1", "pt/tri"]
    moved = [(f"pt/{i}", json.dumps({"_collection": "poly", "geometry": point(1.0, 1.0)})) for i in range(1, 400, 9)]
    rows = {}
    for mode in ("writable", "paged"):
        db = open_copy(compacted, mode, tmp_path, mode)
        try:
            for slug in gone:
                db.remove(slug)
            db.put_many(moved)
            sqls = [f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), 30000.0)" for lat, lon in probes()]
            rows[mode] = [[h.slug for h in db.query(sql)] for sql in sqls]
        finally:
            db.close()
    assert rows["paged"] == rows["writable"]
    found = {slug for keys in rows["paged"] for slug in keys}
    assert found and not found & (set(gone) | {slug for slug, _ in moved})
