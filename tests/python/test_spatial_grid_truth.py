"""The spatial grid may make a query faster but never changes its answer: the same queries over the
same history with and without the grid, in every open mode, after compactions, reopens and later
writes.

VARNOKE_LONG_HISTORIES=N raises the number of random histories (a few by default)."""

import json
import math
import os
import random
import shutil
import subprocess
import sys

import pytest

from open_modes import DIRECTORY_MODES, needs_address_space_limit, open_mode
from varnoke import DB

INDEX = "CREATE INDEX ON c USING spatial (geometry)"


def point(lat, lon):
    return {"type": "Point", "coordinates": [lon, lat]}


def polygon(ring, *holes):
    return {"type": "Polygon", "coordinates": [[[lon, lat] for lat, lon in r] for r in (ring,) + holes]}


def rect(lat0, lon0, lat1, lon1):
    return polygon([(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0), (lat0, lon0)])


def put(db, slug, geometry):
    doc = {"_collection": slug.split("/")[0]}
    if geometry is not None:
        doc["geometry"] = geometry
    db.put(slug, json.dumps(doc))


def num(x):
    """A number as the SQL reader takes it: no exponent."""
    return f"{x:.12f}"


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


def nearest(db, lat, lon, k, collection="c"):
    sql = f"SELECT _key FROM {collection} ORDER BY ST_DISTANCE(geometry, POINT({num(lon)} {num(lat)})) ASC LIMIT {k}"
    return [h.slug for h in db.query(sql)]


def dwithin(lat, lon, metres):
    return f"SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT({num(lon)} {num(lat)}), {num(metres)})"


def intersects(lat0, lon0, lat1, lon1):
    ring = [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0), (lat0, lon0)]
    return "SELECT _key FROM c WHERE ST_INTERSECTS(geometry, POLYGON((" + ", ".join(f"{num(lon)} {num(lat)}" for lat, lon in ring) + ")))"


def compacted_dir(tmp_path, writes):
    """A directory with the grid declared, `writes` applied and compacted."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(INDEX)
        writes(db)
        db.compact()
    return path


# ---- a put that drops or moves a geometry leaves the grid loaded from spatialgrid.bin ------------

def three_points(db):
    for i in range(3):
        put(db, f"c/{i}", point(0, i))


def drop_and_move(db):
    put(db, "c/0", None)            # no geometry any more
    put(db, "c/1", point(0, 50))    # moved far away


def check_dropped_and_moved(db):
    assert keys(db, dwithin(0, 0, 1)) == []
    assert keys(db, dwithin(0, 1, 1)) == []
    assert keys(db, dwithin(0, 50, 1)) == ["c/1"]
    assert nearest(db, 0, 0, 2) == ["c/2", "c/1"]
    assert keys(db, intersects(-0.5, -0.5, 0.5, 1.5)) == []


@pytest.mark.parametrize("mode", ["in memory", "writable", "paged"])
def test_a_put_that_drops_or_moves_a_geometry_leaves_its_old_cells(tmp_path, mode):
    if mode == "in memory":
        db = DB()
        db.execute(INDEX)
        three_points(db)
    else:
        db = open_mode(compacted_dir(tmp_path, three_points), mode)
    with db:
        assert nearest(db, 0, 0, 2) == ["c/0", "c/1"]
        drop_and_move(db)
        check_dropped_and_moved(db)
        if mode == "in memory":
            return
        db.compact()
        check_dropped_and_moved(db)
    for again in DIRECTORY_MODES:
        with open_mode(str(tmp_path / "db"), again) as db:
            check_dropped_and_moved(db)


# ---- a paged open checks spatialgrid.bin when the grid is first used, after writes made before ----

def check_written_before_first_use(db):
    assert keys(db, dwithin(0, 0, 1)) == []
    assert keys(db, dwithin(0, 1, 1)) == []
    assert keys(db, dwithin(0, 50, 1)) == ["c/1"]
    assert keys(db, intersects(-0.5, -0.5, 0.5, 1.5)) == []
    assert keys(db, dwithin(0, 2, 1)) == []
    assert keys(db, dwithin(0, 3, 1)) == ["c/3"]
    assert nearest(db, 0, 0, 2) == ["c/3", "c/1"]
    assert keys(db, intersects(-0.5, 2.5, 0.5, 3.5)) == ["c/3"]


@pytest.mark.parametrize("grid_file", ["kept", "changed", "cut", "removed"])
def test_writes_before_a_paged_opens_first_spatial_query_are_found(tmp_path, grid_file):
    path = compacted_dir(tmp_path, three_points)
    grid = os.path.join(path, "spatialgrid.bin")
    data = open(grid, "rb").read()
    if grid_file == "changed":  # a meta that disagrees with the node's
        at = data.rindex(bytes(8))
        data = data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1:]
    elif grid_file == "cut":
        data = data[:len(data) // 2]
    if grid_file == "removed":
        os.remove(grid)
    else:
        open(grid, "wb").write(data)
    with DB.open_paged(path) as db:
        # Every write lands before any query reads the grid.
        drop_and_move(db)
        put(db, "c/3", point(0, 3))
        db.remove("c/2")
        check_written_before_first_use(db)
        db.compact()
        check_written_before_first_use(db)
    for again in DIRECTORY_MODES:
        with open_mode(path, again) as db:
            check_written_before_first_use(db)


# ---- a box over more cells than are filed is found by every path that builds the grid ------------

WIDE = rect(-50, -50, 50, 50)
WIDE_QUERIES = [dwithin(0.5, 0.5, 1), intersects(30, 30, 30.5, 30.5), intersects(-40, 20, -39.9, 20.1),
                "SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(-45 45))"]


def wide_and_points(db):
    put(db, "c/wide", WIDE)
    for i in range(12):  # small points make fine cells: the polygon spans millions of them
        put(db, f"c/p{i}", point(0.001 * i, 0.001 * i))


def check_wide(db):
    assert [keys(db, sql) for sql in WIDE_QUERIES] == [["c/wide"]] * len(WIDE_QUERIES)


@pytest.mark.parametrize("path", ["index before puts", "index after puts", "reindex"])
def test_a_wide_polygon_is_found_in_memory(path):
    with DB() as db:
        if path == "index before puts":
            db.execute(INDEX)
        wide_and_points(db)
        if path != "index before puts":
            db.execute(INDEX)
        if path == "reindex":
            db.execute("REINDEX ON c USING spatial (geometry)")
        check_wide(db)


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("compacted", [False, True])
def test_a_wide_polygon_is_found_after_a_reopen(tmp_path, mode, compacted):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(INDEX)
        wide_and_points(db)
        if compacted:
            db.compact()
    with open_mode(path, mode) as db:
        check_wide(db)
        if mode == "paged":  # later writes on top of the mapped grid
            put(db, "c/wide2", rect(-60, 60, 60, 170))
            assert keys(db, intersects(10, 100, 10.5, 100.5)) == ["c/wide2"]
            db.remove("c/wide")
            assert [keys(db, sql) for sql in WIDE_QUERIES] == [[]] * len(WIDE_QUERIES)


# ---- radius regions near the poles and across the antimeridian --------------------------------

POLAR = [
    (dwithin(90, -180, 1000), ["c/pole"]),
    (dwithin(10, 180, 5000), ["c/east"]),
    (dwithin(-10, -179.995, 5000), ["c/west"]),
    (dwithin(89.5, -60, 120000), ["c/cap", "c/pole"]),
    (dwithin(85.2, 180, 20000), ["c/ring"]),   # the ring's arc over the antimeridian bulges past 85
    (dwithin(-89.99, 100, 2000), ["c/south"]),
]


def polar_geometries(db):
    put(db, "c/pole", point(90, 0))
    put(db, "c/east", point(10, -179.99))
    put(db, "c/west", point(-10, 179.99))
    put(db, "c/cap", point(89.5, 120))
    put(db, "c/south", point(-89.999, -80))
    # Stored from -170 to 170: its edges between those longitudes run the short way, over 180.
    put(db, "c/ring", polygon([(84, -170), (84, 170), (85, 170), (85, -170), (84, -170)]))
    for i in range(8):
        put(db, f"c/p{i}", point(40 + 0.01 * i, 10))


@pytest.mark.parametrize("mode", ["in memory", "no grid"] + DIRECTORY_MODES)
def test_radius_regions_wrap_and_cover_the_poles(tmp_path, mode):
    if mode in ("in memory", "no grid"):
        db = DB()
        if mode == "in memory":
            db.execute(INDEX)
        polar_geometries(db)
    else:
        db = open_mode(compacted_dir(tmp_path, polar_geometries), mode)
    with db:
        assert [keys(db, sql) for sql, _ in POLAR] == [want for _, want in POLAR]
        if mode == "paged":
            put(db, "c/east2", point(10.01, 179.999))
            assert keys(db, dwithin(10, -180, 5000)) == ["c/east", "c/east2"]


# ---- polygon edges are arcs: they bulge past the box of the vertices -----------------------------

BULGE = [(dwithin(60.5012, 0.45, r), want) for r, want in [(50, []), (80, ["c/poly"]), (140, ["c/poly"])]]


@pytest.mark.parametrize("mode", ["no grid", "grid of fine cells"] + DIRECTORY_MODES)
def test_a_polygon_edge_bulging_past_its_box_is_within_the_radius(tmp_path, mode):
    # The top edge runs along 60.4999 between longitudes 0 and 0.9; as an arc it reaches 60.50066,
    # 60 m from the query point, while the box's top lies 145 m away.
    def writes(db, index=False):
        for k in range(16):  # 0.001-degree cells when the grid is built over these
            put(db, f"c/p{k}", point(60.5 + 0.002 * k / 15, 5))
        if index:
            db.execute(INDEX)
        put(db, "c/poly", rect(60.4, 0, 60.4999, 0.9))

    if mode in ("no grid", "grid of fine cells"):
        db = DB()
        writes(db, index=mode != "no grid")
    else:
        db = open_mode(compacted_dir(tmp_path, writes), mode)
    with db:
        assert [keys(db, sql) for sql, _ in BULGE] == [want for _, want in BULGE]


# ---- coordinates far past the range ---------------------------------------------------------------

HUGE_CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
from varnoke import DB
path = sys.argv[1]
huge = {"type": "Polygon", "coordinates": [[[-1e8, -1e8], [1e8, -1e8], [1e8, 1e8], [-1e8, 1e8], [-1e8, -1e8]]]}
queries = ["SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(0.5 0.5), 1)",
           "SELECT _key FROM c WHERE ST_INTERSECTS(geometry, POLYGON((3 3, 4 3, 4 4, 3 4, 3 3)))",
           "SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(-7 2))"]
answers = {}
for name, db in [("no grid", DB()), ("grid", DB()), ("directory", DB(path))]:
    if name == "grid":
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
    db.put("c/a", json.dumps({"_collection": "c", "geometry": {"type": "Point", "coordinates": [0.5, 0.5]}}))
    db.put("c/huge", json.dumps({"_collection": "c", "geometry": huge}))
    answers[name] = [sorted(h.slug for h in db.query(q)) for q in queries]
    db.close()
with DB(path) as db:
    answers["reopened"] = [sorted(h.slug for h in db.query(q)) for q in queries]
print(json.dumps(answers))
"""


@needs_address_space_limit
def test_a_polygon_of_huge_coordinates_is_stored_and_indexed_in_bounded_memory(tmp_path):
    # A child under a 1 GB address-space limit: enumerating the polygon's cells would fail there.
    done = subprocess.run([sys.executable, "-c", HUGE_CHILD, str(tmp_path / "db")], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    want = [["c/a", "c/huge"], ["c/huge"], ["c/huge"]]
    assert answers == {"no grid": want, "grid": want, "directory": want, "reopened": want}


# ---- random histories against an unindexed twin --------------------------------------------------

def star(rng, lat, lon, radius, n):
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [(max(-90.0, min(90.0, lat + radius * rng.uniform(0.4, 1) * math.sin(a))),
             lon + radius * rng.uniform(0.4, 1) * math.cos(a)) for a in angles]
    return ring + [ring[0]]


def somewhere(rng):
    """A location: ordinary, near a pole or near the antimeridian."""
    kind = rng.random()
    if kind < 0.5:
        return rng.uniform(-60, 60), rng.uniform(-170, 170)
    if kind < 0.75:
        return rng.choice([-1, 1]) * rng.uniform(85, 90), rng.uniform(-180, 180)
    return rng.uniform(-60, 60), rng.choice([-1, 1]) * rng.uniform(178, 180)


def notched(rng, lat, lon, radius):
    """A U opening north or south: the notch between its arms lies outside it."""
    depth, half, s = radius * rng.uniform(0.8, 1.6), radius * rng.uniform(0.1, 0.6), rng.choice([-1, 1])
    top, floor = lat + s * radius, lat + s * (radius - depth)
    ring = [(lat - s * radius, lon - radius), (lat - s * radius, lon + radius), (top, lon + radius), (top, lon + half),
            (floor, lon + half), (floor, lon - half), (top, lon - half), (top, lon - radius)]
    return [(max(-90.0, min(90.0, a)), b) for a, b in ring + ring[:1]]


def holed(rng, lat, lon, radius):
    """A square with a square hole somewhere inside it."""
    h = radius * rng.uniform(0.1, 0.5)
    clat, clon = lat + rng.uniform(-1, 1) * (radius - h) * 0.9, lon + rng.uniform(-1, 1) * (radius - h) * 0.9
    clamp = lambda a: max(-90.0, min(90.0, a))
    square = lambda la, lo, r: [(clamp(la - r), lo - r), (clamp(la - r), lo + r), (clamp(la + r), lo + r),
                                (clamp(la + r), lo - r), (clamp(la - r), lo - r)]
    return polygon(square(lat, lon, radius), square(clat, clon, h))


def random_geometry(rng, hot):
    """A point, line or polygon (small, wide, holed, notched, polar or over the antimeridian), mostly near `hot`
    locations so that queries meet it."""
    lat, lon = rng.choice(hot) if rng.random() < 0.7 else somewhere(rng)
    lat, lon = max(-90.0, min(90.0, lat + rng.uniform(-0.05, 0.05))), lon + rng.uniform(-0.05, 0.05)
    kind = rng.random()
    if kind < 0.4:
        return point(lat, lon)
    if kind < 0.5:
        return {"type": "LineString", "coordinates": [[lon + rng.uniform(-1, 1), max(-90, min(90, lat + rng.uniform(-1, 1)))]
                                                      for _ in range(rng.randint(2, 4))]}
    if kind < 0.6:
        return polygon(star(rng, lat, lon, rng.choice([0.001, 0.05, 1.0, 5.0]), rng.randint(3, 7)))
    if kind < 0.68:
        return holed(rng, lat, lon, rng.choice([0.01, 0.5, 3.0]))
    if kind < 0.75:
        return polygon(notched(rng, lat, lon, rng.choice([0.01, 0.5, 3.0])))
    if kind < 0.85:
        return rect(max(-90, lat - 40), lon - 60, min(90, lat + 40), lon + 60)   # wide
    if kind < 0.95:
        top = rng.uniform(80, 89.9) * (1 if lat >= 0 else -1)
        return polygon([(top * 0.97, -170), (top * 0.97, 170), (top, 170), (top, -170), (top * 0.97, -170)])  # polar
    return rect(lat - 0.5, 179.5, lat + 0.5, 180.5)  # stored past 180


def random_queries(rng, hot):
    out = []
    for _ in range(40):
        lat, lon = rng.choice(hot) if rng.random() < 0.8 else somewhere(rng)
        lat, lon = max(-90.0, min(90.0, lat + rng.uniform(-0.2, 0.2))), lon + rng.uniform(-0.2, 0.2)
        kind = rng.randrange(5)
        if kind == 0:
            out.append(dwithin(lat, lon, 10 ** rng.uniform(0, 6.3)))
        elif kind == 1:
            size = 10 ** rng.uniform(-3, 1)
            out.append(intersects(lat - size, lon - size, min(90.0, lat + size), lon + size))
        elif kind == 2:
            out.append(f"SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT({num(lon)} {num(lat)}))")
        elif kind == 3:
            size = 10 ** rng.uniform(-1, 1.5)
            ring = [(lat - size, lon - size), (lat - size, lon + size), (lat + size, lon + size), (lat + size, lon - size)]
            if rng.random() < 0.4:  # concave
                ring = notched(rng, lat, lon, size)
            out.append(f"SELECT _key FROM c WHERE ST_WITHIN(geometry, {polygon_sql(ring)})")
        else:
            size = 10 ** rng.uniform(-3, 0)
            ring = star(rng, lat, lon, size, rng.randint(3, 6)) if rng.random() < 0.6 else notched(rng, lat, lon, size)
            out.append(f"SELECT _key FROM c WHERE ST_CONTAINS(geometry, {polygon_sql(ring)})")
    return out


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{num(lon)} {num(lat)}" for lat, lon in ring) + "))"


def nearest_queries(rng, hot):
    return [(max(-90.0, min(90.0, lat + rng.uniform(-1, 1))), lon + rng.uniform(-1, 1), rng.choice([1, 2, 5]))
            for lat, lon in (rng.choice(hot) for _ in range(8))]


class History:
    """One random history applied to a grid-backed database and to a twin without a grid."""

    def __init__(self, seed, tmp_path):
        self.rng = random.Random(seed)
        self.hot = [somewhere(self.rng) for _ in range(4)]
        self.queries = random_queries(self.rng, self.hot)
        self.nearest = nearest_queries(self.rng, self.hot)
        self.twin = DB()
        self.path = str(tmp_path / f"h{seed}")
        self.db = DB(self.path)
        self.indexed = False
        self.slugs = [f"c/{i}" for i in range(14)] + [f"p/{i}" for i in range(8)]
        self.points = {}  # p/ slugs holding a point, for nearest-first answers

    def write(self, db_list):
        slug = self.rng.choice(self.slugs)
        roll = self.rng.random()
        if roll < 0.15:
            geometry, removed = None, True
        elif roll < 0.25:
            geometry, removed = None, False  # kept, without geometry
        elif slug.startswith("p/"):
            lat, lon = self.rng.choice(self.hot)
            # Folded back at the poles rather than clamped (points at one pole tie in distance);
            # now and then stored a turn away.
            lat = lat + self.rng.uniform(-1, 1)
            lat = 180 - lat if lat > 90 else (-180 - lat if lat < -90 else lat)
            lon += self.rng.uniform(-1, 1) + (self.rng.choice([-360, 360]) if self.rng.random() < 0.1 else 0)
            geometry, removed = point(lat, lon), False
        else:
            geometry, removed = random_geometry(self.rng, self.hot), False
        for db in db_list:
            if removed:
                db.remove(slug)
            else:
                put(db, slug, geometry)
        if geometry is not None and slug.startswith("p/"):
            self.points[slug] = geometry
        else:
            self.points.pop(slug, None)

    def writes(self, count, db_list):
        for _ in range(count):
            self.write(db_list)

    def compare(self, db, where):
        problems = [f"{where}: {sql}" for sql in self.queries if keys(db, sql) != keys(self.twin, sql)]
        for lat, lon, k in self.nearest:
            # The grid's nearest-first answer lists nodes with a geometry only.
            k = min(k, len(self.points))
            if k and nearest(db, lat, lon, k, "p") != nearest(self.twin, lat, lon, k, "p"):
                problems.append(f"{where}: nearest {k} to {lat}, {lon}")
        return problems

    def run(self, tmp_path):
        problems = []
        if self.rng.random() < 0.5:
            self.db.execute(INDEX)
            self.indexed = True
        for phase in range(3):
            self.writes(10, [self.db, self.twin])
            action = self.rng.choice(["index", "compact", "reopen", "reopen paged", "reindex"])
            if action == "index" or not self.indexed:
                self.db.execute(INDEX)
                self.indexed = True
            elif action == "compact":
                self.db.compact()
            elif action == "reindex":
                self.db.execute("REINDEX ON c USING spatial (geometry)")
            else:
                if self.rng.random() < 0.5:
                    self.db.compact()
                self.db.close()
                self.db = DB.open_paged(self.path) if action == "reopen paged" else DB(self.path)
            problems += self.compare(self.db, f"phase {phase} after {action}")
        self.db.compact()
        self.writes(3, [self.db, self.twin])  # in the log, on top of the compacted files
        self.db.close()
        for mode in DIRECTORY_MODES:
            copy = str(tmp_path / f"{os.path.basename(self.path)}-{mode}")
            shutil.copytree(self.path, copy)
            with open_mode(copy, mode) as db:
                problems += self.compare(db, f"reopened {mode}")
        # Compacted, then written to while paged.
        with DB(self.path) as db:
            db.compact()
        with DB.open_paged(self.path) as db:
            self.writes(6, [db, self.twin])
            problems += self.compare(db, "paged with writes on top")
        self.twin.close()
        return problems


HISTORIES = int(os.environ.get("VARNOKE_LONG_HISTORIES", "6"))


@pytest.mark.parametrize("seed", range(HISTORIES))
def test_random_histories_answer_as_without_the_grid(tmp_path, seed):
    problems = History(seed, tmp_path).run(tmp_path)
    assert not problems, "\n".join(problems[:20])


# ---- an index declared before its data -----------------------------------------------------------

@pytest.mark.parametrize("seed", range(2))
def test_an_index_declared_before_its_data_answers_as_without_the_grid(tmp_path, seed):
    """The grid of an index declared first grows one put at a time and re-cells itself as it grows;
    in memory, in a directory before its first compaction, after a reopen and after a compaction it
    answers as the grid of an index declared after the same data, and as no grid at all."""
    history = History(seed, tmp_path)
    history.slugs = [f"c/{i}" for i in range(1500)] + [f"p/{i}" for i in range(400)]
    first, after = DB(), DB()
    first.execute(INDEX)
    history.db.execute(INDEX)
    history.writes(2500, [first, after, history.db, history.twin])
    after.execute(INDEX)
    problems = history.compare(first, "in memory, declared first") + history.compare(after, "in memory, declared after")
    problems += history.compare(history.db, "directory before its first compaction")
    history.db.close()
    for step in ["reopened", "compacted", "reopened over the grid file"]:
        with DB(history.path) as db:
            if step == "compacted":
                db.compact()
            problems += history.compare(db, step)
    for db in (first, after, history.twin):
        db.close()
    assert not problems, "\n".join(problems[:20])
