"""Spatial filters without ORDER BY list the nodes of one grid cell in the order of their latest put,
as the collection lists its members, however the grid was made: kept up live, rebuilt from a
replayed log, re-celled as it grew, or loaded from a compaction's grid file with writes on top.
The fixture files a cluster of nodes of two collections under one cell, in a put order unlike any
hash order, with overwrites that move points, a put that keeps its point, and removals; a far node
put mid-way makes the grid re-cell with the cluster in it."""

import json
import os
import shutil

from open_modes import open_copy
from varnoke import DB

INDEX = "CREATE INDEX ON c USING spatial (geometry)"
LAT, LON = 10.2001, 20.3001  # the cluster's corner; it stays inside one cell of any size the grid picks


def near(i):
    return {"type": "Point", "coordinates": [LON + 0.00002 * i, LAT + 0.00003 * (i % 7)]}


def square(i):
    lon, lat, h = LON + 0.00001 * i, LAT + 0.00002 * i, 0.00001
    return {"type": "Polygon", "coordinates": [[[lon, lat], [lon + h, lat], [lon + h, lat + h], [lon, lat + h],
                                                [lon, lat]]]}


def put(slug, geometry):
    return ("put", slug, json.dumps({"_collection": slug.split("/")[0], "geometry": geometry}))


HISTORY = [put("c/5", near(1)), put("d/1", near(2)), put("c/2", near(3)), put("c/7", square(4)),
           put("d/0", near(5)), put("c/0", near(6)), put("c/3", near(7)),
           # The eighth entry widens the extent: the grid re-cells from 0.0005 degrees to 1.
           put("d/far", {"type": "Point", "coordinates": [24.5, 14.5]}),
           put("c/6", near(9)), put("c/1", square(10)), put("c/2", near(11)), put("d/1", near(12)),
           put("c/7", near(13)), put("c/7", square(14)), ("remove", "c/0"), put("c/4", near(15)),
           put("c/5", near(1)), put("c/8", near(16)), ("remove", "c/3"), put("c/9", square(17))]
# Writes on a compacted directory: a new node, a moved one, a removal.
LATER = [put("c/10", near(18)), put("c/6", near(19)), ("remove", "c/4"), put("c/11", square(20))]

AROUND = f"POINT({LON} {LAT})"
BOX = f"POLYGON(({LON - 0.01} {LAT - 0.01}, {LON + 0.01} {LAT - 0.01}, {LON + 0.01} {LAT + 0.01}, " \
      f"{LON - 0.01} {LAT + 0.01}, {LON - 0.01} {LAT - 0.01}))"
QUERIES = [f"SELECT _key FROM c WHERE ST_DWITHIN(geometry, {AROUND}, 2000)",
           f"SELECT _key FROM c WHERE ST_WITHIN(geometry, {BOX})",
           f"SELECT _key FROM c WHERE ST_INTERSECTS(geometry, {BOX})",
           f"SELECT _key FROM d WHERE ST_DWITHIN(geometry, {AROUND}, 2000)"]


def play(db, steps):
    for kind, *args in steps:
        getattr(db, kind)(*args)


def latest_put_order(steps, collection):
    order = []
    for kind, slug, *_ in steps:
        if slug.startswith(collection + "/") and slug != "d/far":
            if slug in order:
                order.remove(slug)
            if kind == "put":
                order.append(slug)
    return [slug.split("/")[1] for slug in order]


def answers(db):
    return [[h.slug.split("/")[1] for h in db.query(sql)] for sql in QUERIES]


def member_order(db):
    """Each query's rows as the members list them: the whole cluster meets every query."""
    keys = {c: [h.slug.split("/")[1] for h in db.query(f"SELECT _key FROM {c}")] for c in "cd"}
    return [[k for k in keys[sql.split()[3]] if k != "far"] for sql in QUERIES]


def test_live_and_replayed_grids_list_a_cell_in_put_order(tmp_path):
    want = [latest_put_order(HISTORY, sql.split()[3]) for sql in QUERIES]
    with DB() as db:
        db.execute(INDEX)
        play(db, HISTORY)
        assert answers(db) == want, "memory"
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(INDEX)
        play(db, HISTORY)
        assert answers(db) == want, "live"
    log_alone = str(tmp_path / "log")
    os.mkdir(log_alone)
    shutil.copyfile(os.path.join(path, "wal.log"), os.path.join(log_alone, "wal.log"))
    for mode, where in [("writable", path), ("read-only", path), ("paged", path), ("writable", log_alone)]:
        with open_copy(where, mode, tmp_path, f"{mode}-{os.path.basename(where)}") as db:
            assert answers(db) == want, (mode, where)
            assert member_order(db) == want, (mode, where)


def test_compacted_directories_agree_in_every_mode(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(INDEX)
        play(db, HISTORY)
        db.compact()
    seen = {}
    for mode in ("writable", "read-only", "paged"):
        with open_copy(path, mode, tmp_path, mode) as db:
            seen[mode, "open"] = answers(db)
            assert seen[mode, "open"] == member_order(db), mode
            if mode != "read-only":
                play(db, LATER)
                seen[mode, "later"] = answers(db)
                assert seen[mode, "later"] == member_order(db), mode
        if mode != "read-only":
            for again in ("writable", "read-only", "paged"):  # the later writes replayed from the log
                with open_copy(str(tmp_path / mode), again, tmp_path, f"{mode}-{again}") as db:
                    assert answers(db) == seen[mode, "later"], (mode, again)
    assert len({repr(rows) for (_, when), rows in seen.items() if when == "open"}) == 1
    assert seen["writable", "later"] == seen["paged", "later"]
