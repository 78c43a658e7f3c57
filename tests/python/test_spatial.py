"""Spatial predicates, measures and nearest-first ordering against a brute-force reference, with and
without the spatial grid, in every way a directory can be opened.

The reference decides containment, within and intersection with shapely (planar, in degrees, as the
engine decides them; the random geometries never put a point on an edge, where the engine's even-odd
rule for a lone point and shapely could differ). Polygons have holes, notches and several parts, and
query polygons are concave now and then. Distances are geodesic on WGS-84, which shapely does not
model: to the nearest point of each part, by the reference of geodesic_reference.py; answers within
half a percent of a radius may go either way."""

import json
import math
import random
import shutil

import pytest
from shapely.geometry import Point, Polygon
from shapely.geometry import shape as shapely_shape

from geodesic_reference import inverse, nearest, within_verdict
from open_modes import DIRECTORY_MODES, open_mode
from varnoke import DB

# ---- reference rules ----------------------------------------------------------------------------

RAD = math.pi / 180


def vincenty(lat1, lon1, lat2, lon2):
    return inverse(lat1, lon1, lat2, lon2)[0]


def shape(ring):
    return Polygon([(lon, lat) for lat, lon in ring])


def inside(ring, lat, lon):
    return len(ring) >= 3 and shape(ring).contains(Point(lon, lat))


def in_polygon(polygon, lat, lon):
    """Inside the outer ring and in none of the holes."""
    return inside(polygon[0], lat, lon) and not any(inside(hole, lat, lon) for hole in polygon[1:])


# ---- geometries ---------------------------------------------------------------------------------

def star(rng, lat, lon, radius, n):
    """A star-shaped ring (valid, not self-crossing), stored closed, as (lat, lon)."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [(lat + radius * rng.uniform(0.4, 1) * math.sin(a), lon + radius * rng.uniform(0.4, 1) * math.cos(a)) for a in angles]
    return ring + [ring[0]]


def regular(rng, lat, lon, radius, low, n):
    """A ring of n evenly spaced vertices at between `low` and 1 times the radius, stored closed: it
    holds the disc of radius low * cos(pi / n) * radius around its centre."""
    turn = rng.uniform(0, 2 * math.pi)
    polar = [(turn + 2 * math.pi * i / n, radius * rng.uniform(low, 1)) for i in range(n)]
    ring = [(lat + r * math.sin(a), lon + r * math.cos(a)) for a, r in polar]
    return ring + [ring[0]]


def notched(rng, lat, lon, radius):
    """A U opening north or south, stored closed: the notch between its arms lies outside it."""
    depth, half, s = radius * rng.uniform(0.8, 1.6), radius * rng.uniform(0.2, 0.6), rng.choice([-1, 1])
    top, floor = lat + s * radius, lat + s * (radius - depth)
    ring = [(lat - s * radius, lon - radius), (lat - s * radius, lon + radius), (top, lon + radius), (top, lon + half),
            (floor, lon + half), (floor, lon - half), (top, lon - half), (top, lon - radius)]
    return ring + ring[:1]


def holed(rng, lat, lon, radius):
    """A polygon (outer ring, then holes) with one hole well inside it."""
    outer = regular(rng, lat, lon, radius, 0.7, rng.randint(6, 9))
    return [outer, regular(rng, lat, lon, 0.45 * radius, 0.5, rng.randint(3, 6))]


def geojson(kind, parts):
    pos = lambda p: [p[1], p[0]]
    if kind == "Point":
        return {"type": "Point", "coordinates": pos(parts)}
    if kind == "LineString":
        return {"type": "LineString", "coordinates": [pos(p) for p in parts]}
    if kind == "Polygon":
        return {"type": "Polygon", "coordinates": [[pos(p) for p in parts]]}
    return {"type": "MultiPolygon", "coordinates": [[[pos(p) for p in ring]] for ring in parts]}


def random_geometry(rng):
    lat, lon = rng.uniform(40, 42), rng.uniform(10, 12)
    kind = rng.choice(["Point", "Point", "LineString", "Polygon", "Polygon", "MultiPolygon", "Holed", "HoledMulti",
                       "Notched"])
    pos = lambda p: [p[1], p[0]]
    if kind == "Notched":
        return geojson("Polygon", notched(rng, lat, lon, rng.uniform(0.02, 0.3)))
    if kind == "Holed":
        rings = holed(rng, lat, lon, rng.uniform(0.02, 0.3))
        return {"type": "Polygon", "coordinates": [[pos(p) for p in ring] for ring in rings]}
    if kind == "HoledMulti":
        # A holed polygon, one beside it, and sometimes an island in the hole.
        radius = rng.uniform(0.05, 0.2)
        polygons = [holed(rng, lat, lon, radius), [star(rng, lat + 0.3, lon + 0.3, 0.08, 6)]]
        if rng.random() < 0.5:
            polygons.append([regular(rng, lat, lon, 0.1 * radius, 0.5, 5)])
        return {"type": "MultiPolygon", "coordinates": [[[pos(p) for p in ring] for ring in poly] for poly in polygons]}
    if kind == "Point":
        return geojson(kind, (lat, lon))
    if kind == "LineString":
        return geojson(kind, [(lat + rng.uniform(-0.2, 0.2), lon + rng.uniform(-0.2, 0.2)) for _ in range(rng.randint(2, 5))])
    if kind == "Polygon":
        return geojson(kind, star(rng, lat, lon, rng.uniform(0.01, 0.3), rng.randint(3, 8)))
    return geojson(kind, [star(rng, lat, lon, 0.05, 5), star(rng, lat + 0.3, lon + 0.3, 0.08, 6)])


def vertices(g):
    c = g["coordinates"]
    if g["type"] == "Point":
        return [(c[1], c[0])]
    if g["type"] == "LineString":
        return [(p[1], p[0]) for p in c]
    if g["type"] == "Polygon":
        return [(p[1], p[0]) for ring in c for p in ring]
    return [(p[1], p[0]) for poly in c for ring in poly for p in ring]


def polygons(g):
    """Each polygon's rings, the outer one first."""
    rings = lambda rs: [[(p[1], p[0]) for p in ring] for ring in rs]
    if g["type"] == "Polygon":
        return [rings(g["coordinates"])]
    if g["type"] == "MultiPolygon":
        return [rings(poly) for poly in g["coordinates"]]
    return []


def outer_rings(g):
    if g["type"] == "Polygon":
        return [[(p[1], p[0]) for p in g["coordinates"][0]]]
    if g["type"] == "MultiPolygon":
        return [[(p[1], p[0]) for p in poly[0]] for poly in g["coordinates"]]
    return []


def authalic(lat):
    e2, e = 0.0066943799901413165, 0.08181919084262149
    s = math.sin(lat * RAD)
    q = 0.9933056200098587 * (s / (1 - e2 * s * s) - 6.111035746634866 * math.log((1 - e * s) / (1 + e * s)))
    return math.asin(max(-1.0, min(1.0, q / 1.9955310875028376)))


def ring_area(ring):
    if len(ring) < 3:
        return 0.0
    excess = 0.0
    for a, b in zip(ring, ring[1:] + ring[:1]):
        ta, tb = math.tan(authalic(a[0]) / 2), math.tan(authalic(b[0]) / 2)
        excess += 2 * math.atan2(math.tan((b[1] - a[1]) * RAD / 2) * (ta + tb), 1 + ta * tb)
    return abs(excess) * 6371007.18091847 ** 2


def path_length(points):
    return sum(vincenty(*a, *b) for a, b in zip(points, points[1:]))


# ---- queries and their reference answers -----------------------------------------------------------

def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{lon!r} {lat!r}" for lat, lon in ring) + "))"


def random_queries(rng, count):
    """(sql condition, keep(geometry) -> True / False / None for a near tie)."""
    out = []
    for _ in range(count):
        lat, lon = rng.uniform(40, 42), rng.uniform(10, 12)
        kind = rng.choice(["dwithin", "contains_point", "within", "contains", "intersects", "distance", "measure"])
        if kind == "dwithin":
            r = rng.uniform(500, 40000)

            def keep(g, lat=lat, lon=lon, r=r):
                return within_verdict(g, lat, lon, r)
            out.append((f"ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), {r!r})", keep))
        elif kind == "contains_point":
            out.append((f"ST_CONTAINS(geometry, POINT({lon!r} {lat!r}))",
                        lambda g, lat=lat, lon=lon: any(in_polygon(p, lat, lon) for p in polygons(g))))
        elif kind == "within":
            size = rng.uniform(0.2, 0.8)
            q = star(rng, lat, lon, size, rng.randint(3, 9)) if rng.random() < 0.7 else notched(rng, lat, lon, size)
            out.append((f"ST_WITHIN(geometry, {polygon_sql(q)})", lambda g, q=q: shapely_shape(g).within(shape(q))))
        elif kind == "contains":
            # Small triangles, and polygons as large as the holes, notches and gaps they may span.
            q = rng.choice([star(rng, lat, lon, 0.01, 3)[:3], star(rng, lat, lon, rng.uniform(0.02, 0.2), rng.randint(3, 7)),
                            notched(rng, lat, lon, rng.uniform(0.02, 0.2))])
            out.append((f"ST_CONTAINS(geometry, {polygon_sql(q)})", lambda g, q=q: shapely_shape(g).contains(shape(q))))
        elif kind == "intersects":
            q = star(rng, lat, lon, rng.uniform(0.05, 0.5), rng.randint(3, 7))
            out.append((f"ST_INTERSECTS(geometry, {polygon_sql(q)})",
                        lambda g, q=q: shapely_shape(g).intersects(shape(q))))
        elif kind == "distance":
            bound = rng.uniform(1000, 60000)

            def keep(g, lat=lat, lon=lon, bound=bound):
                return within_verdict(g, lat, lon, bound, strict=True, tie=1e-5)
            out.append((f"ST_DISTANCE(geometry, POINT({lon!r} {lat!r}), {bound!r})", keep))
        else:
            measure = rng.choice(["ST_LENGTH", "ST_PERIMETER", "ST_AREA"])
            threshold = {"ST_LENGTH": rng.uniform(0, 40000), "ST_PERIMETER": rng.uniform(0, 150000),
                         "ST_AREA": rng.uniform(0, 4e8)}[measure]

            def keep(g, measure=measure, threshold=threshold):
                if measure == "ST_LENGTH":
                    value = path_length(vertices(g)) if g["type"] in ("LineString", "MultiLineString") else 0.0
                else:
                    rings = outer_rings(g)
                    if not rings:
                        return False
                    if measure == "ST_PERIMETER":
                        value = sum(path_length(r + ([r[0]] if r[0] != r[-1] else [])) for r in rings)
                    else:  # a hole is not part of the area
                        value = sum(ring_area(p[0]) - sum(ring_area(h) for h in p[1:]) for p in polygons(g))
                return None if abs(value - threshold) < 1e-6 * max(threshold, 1) else value > threshold
            out.append((f"{measure}(geometry, {threshold!r})", keep))
    return out


def aimed_queries(rng, docs, count):
    """ST_CONTAINS and ST_WITHIN polygons placed on the stored polygons of c so that their edges meet
    holes, notches and the gaps between parts: for ST_CONTAINS a triangle of three points inside a
    stored polygon (its edges may leave it), for ST_WITHIN the polygon's hull, a little wider, with
    notches cut into it between its corners (they may cut the polygon between its vertices)."""
    shapes = [shapely_shape(d["geometry"]) for s, d in sorted(docs.items())
              if s.startswith("c/") and d["geometry"]["type"] in ("Polygon", "MultiPolygon")]
    out = []
    for _ in range(count):
        g = rng.choice(shapes)
        if rng.random() < 0.5:
            lon0, lat0, lon1, lat1 = g.bounds
            corners = []
            while len(corners) < 3:
                lat, lon = rng.uniform(lat0, lat1), rng.uniform(lon0, lon1)
                if g.contains(Point(lon, lat)):
                    corners.append((lat, lon))
            q = corners + corners[:1]
            out.append((f"ST_CONTAINS(geometry, {polygon_sql(q)})", lambda g, q=q: shapely_shape(g).contains(shape(q))))
        else:
            centre, hull = g.centroid, list(g.convex_hull.exterior.coords)[:-1]
            away = lambda x, y, f: (centre.y + f * (y - centre.y), centre.x + f * (x - centre.x))
            q = []
            for (x0, y0), (x1, y1) in zip(hull, hull[1:] + hull[:1]):
                q.append(away(x0, y0, rng.uniform(1.0, 1.1)))
                q.append(away((x0 + x1) / 2, (y0 + y1) / 2, rng.uniform(0.6, 1.0) if rng.random() < 0.6 else 1.05))
            q += q[:1]
            out.append((f"ST_WITHIN(geometry, {polygon_sql(q)})", lambda g, q=q: shapely_shape(g).within(shape(q))))
    return out


def queries_for(seed, docs, count=45):
    """Random queries, and queries aimed at the stored polygons of `docs`."""
    return random_queries(random.Random(seed * 7), count) + aimed_queries(random.Random(seed * 11), docs, count // 2)


def put_all(db, docs):
    db.begin_bulk()
    for slug, doc in docs.items():
        if doc is None:
            db.remove(slug)
        else:
            db.put(slug, json.dumps(doc))
    db.end_bulk()


VERDICTS = {}  # (condition, geometry) -> the reference's answer, shared by the modes


def verdict(sql, keep, geometry):
    key = (sql, json.dumps(geometry))
    if key not in VERDICTS:
        VERDICTS[key] = keep(geometry)
    return VERDICTS[key]


def check_answers(db, docs, queries):
    """Every query's keys against the reference over the live documents of collection c."""
    problems = []
    live = {slug: doc for slug, doc in docs.items() if doc is not None and slug.startswith("c/")}
    for sql, keep in queries:
        got = {h.slug for h in db.query(f"SELECT _key FROM c WHERE {sql}")}
        verdicts = {slug: verdict(sql, keep, doc["geometry"]) for slug, doc in live.items()}
        want = {s for s, v in verdicts.items() if v}
        either = {s for s, v in verdicts.items() if v is None}
        if got - either != want - either:
            problems.append(f"{sql[:90]}: missing {sorted(want - either - got)[:5]}, extra {sorted(got - either - want)[:5]}")
    return problems


# ---- fixtures -------------------------------------------------------------------------------------

def make_docs(seed, n=160):
    rng = random.Random(seed)
    docs = {f"c/{i}": {"_collection": "c", "i": i, "geometry": random_geometry(rng)} for i in range(n)}
    # Another collection in the same area: never part of an answer about c.
    docs.update({f"d/{i}": {"_collection": "d", "geometry": random_geometry(rng)} for i in range(30)})
    return docs


def later_writes(seed, docs):
    """Moved geometries (polygons included), removals and new nodes after the compaction."""
    rng = random.Random(seed + 1)
    changes = {}
    for slug in rng.sample(sorted(s for s in docs if s.startswith("c/")), 30):
        changes[slug] = None if rng.random() < 0.4 else {"_collection": "c", "geometry": random_geometry(rng)}
    for i in range(20):
        changes[f"c/new{i}"] = {"_collection": "c", "geometry": random_geometry(rng)}
    return changes


SEEDS = [1, 2]


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    """Per seed: a compacted directory, and one compacted and then written to."""
    out = {}
    for seed in SEEDS:
        docs = make_docs(seed)
        first = str(tmp_path_factory.mktemp(f"first{seed}") / "db")
        with DB(first) as db:
            db.execute("CREATE INDEX ON c USING spatial (geometry)")
            put_all(db, docs)
            db.compact()
        later = str(tmp_path_factory.mktemp(f"later{seed}") / "db")
        shutil.copytree(first, later)
        changes = later_writes(seed, docs)
        with DB(later) as db:
            put_all(db, changes)
        out[seed] = (docs, first, {**docs, **changes}, later)
    return out


# ---- predicates and measures ---------------------------------------------------------------------

@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("grid", ["no grid", "index before puts", "index after puts"])
def test_in_memory_answers_match_the_reference(seed, grid):
    docs = make_docs(seed)
    queries = queries_for(seed, docs)
    with DB() as db:
        if grid == "index before puts":
            db.execute("CREATE INDEX ON c USING spatial (geometry)")
        put_all(db, docs)
        if grid == "index after puts":
            db.execute("CREATE INDEX ON c USING spatial (geometry)")
        problems = check_answers(db, docs, queries)
        # Moves and removals while the grid (and its cached rings) is live.
        docs2 = {**docs, **later_writes(seed, docs)}
        put_all(db, {s: d for s, d in docs2.items() if docs.get(s) != d})
        problems += check_answers(db, docs2, queries)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
@pytest.mark.parametrize("writes", ["compacted", "written after compaction"])
def test_directory_answers_match_the_reference(compacted, tmp_path, seed, mode, writes):
    docs, first, docs_later, later = compacted[seed]
    source, want_docs = (first, docs) if writes == "compacted" else (later, docs_later)
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    with open_mode(path, mode) as db:
        problems = check_answers(db, want_docs, queries_for(seed, docs))
    assert not problems, "\n".join(problems)


def test_paged_writes_keep_the_grid_current(compacted, tmp_path):
    docs, first, _, _ = compacted[SEEDS[0]]
    path = str(tmp_path / "db")
    shutil.copytree(first, path)
    changes = later_writes(SEEDS[0], docs)
    with DB.open_paged(path) as db:
        put_all(db, changes)
        queries = queries_for(SEEDS[0], docs)
        problems = check_answers(db, {**docs, **changes}, queries)
        db.compact()
        problems += check_answers(db, {**docs, **changes}, queries)
    with DB.open_paged(path) as db:
        problems += check_answers(db, {**docs, **changes}, queries)
    assert not problems, "\n".join(problems)


# ---- nearest first -------------------------------------------------------------------------------

def nearest_keys(db, lat, lon, k):
    rows = db.query(f"SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, POINT({lon!r} {lat!r})) ASC LIMIT {k}")
    return [h.slug for h in rows]


def reference_nearest(docs, lat, lon, k):
    """By the distance ST_DISTANCE reports: to the nearest point of each part, holes' edges included."""
    return nearest({s: d["geometry"] for s, d in docs.items() if d is not None and s.startswith("c/")}, lat, lon, k)


@pytest.mark.parametrize("mode", ["in memory", "in memory without a grid"] + DIRECTORY_MODES)
def test_nearest_first_orders_by_the_distance_it_reports(compacted, tmp_path, mode):
    """Points, lines and polygons with holes: the grid's centroids and boxes never change the order."""
    docs, _, docs_later, later = compacted[SEEDS[0]]
    rng = random.Random(11)
    if mode.startswith("in memory"):
        db = DB()
        if mode == "in memory":
            db.execute("CREATE INDEX ON c USING spatial (geometry)")
        put_all(db, {s: d for s, d in docs_later.items() if d is not None})
    else:
        path = str(tmp_path / "db")
        shutil.copytree(later, path)
        db = open_mode(path, mode)
    with db:
        for k in (1, 5, 50, 400):
            lat, lon = rng.uniform(39, 43), rng.uniform(9, 13)
            assert nearest_keys(db, lat, lon, k) == reference_nearest(docs_later, lat, lon, k), (lat, lon, k)
        # Far outside the data: still the nearest, however many empty cells lie between.
        assert nearest_keys(db, -60.0, 150.0, 3) == reference_nearest(docs_later, -60.0, 150.0, 3)


@pytest.mark.parametrize("indexed", [False, True])
def test_distance_order_is_nearest_first_only_with_asc(indexed):
    with DB() as db:
        if indexed:
            db.execute("CREATE INDEX ON c USING spatial (geometry)")
        for key, lon in (("near", 0.1), ("mid", 1.0), ("far", 3.0)):
            db.put(f"c/{key}", json.dumps({"_collection": "c", "geometry": {"type": "Point", "coordinates": [lon, 0.0]}}))
        order = "SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, POINT(0 0)){} LIMIT 2"
        assert [h.slug for h in db.query(order.format(" ASC"))] == ["c/near", "c/mid"]
        assert [h.slug for h in db.query(order.format(""))] == ["c/far", "c/mid"]
        assert [h.slug for h in db.query(order.format(" DESC"))] == ["c/far", "c/mid"]


FEW_EARLY = {
    # From POINT(19 0) the line's nearest vertex is 1 degree away, the point 5 and its centroid 11.
    "pl/line": {"type": "LineString", "coordinates": [[20, 0], [40, 0]]},
    "pl/point": {"type": "Point", "coordinates": [24, 0]},
    # A square 0..10 with the hole 4..6.
    "pl/holed": {"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]],
                                                   [[4, 4], [6, 4], [6, 6], [4, 6], [4, 4]]]},
    # Its twin with an island in the hole, as a MultiPolygon.
    "pl/islanded": {"type": "MultiPolygon", "coordinates": [
        [[[0, 20], [10, 20], [10, 30], [0, 30], [0, 20]], [[4, 24], [6, 24], [6, 26], [4, 26], [4, 24]]],
        [[[4.8, 24.8], [5.2, 24.8], [5.2, 25.2], [4.8, 25.2], [4.8, 24.8]]]]},
    # Three nodes at one place (ties), and one member without a geometry.
    "pl/tie-b": {"type": "Point", "coordinates": [30, 5]},
    "pl/tie-a": {"type": "Point", "coordinates": [30, 5]},
    "pl/none": None,
}
FEW_LATE = {"pl/tie-c": {"type": "Point", "coordinates": [30, 5]}}


def put_few(db, docs):
    for slug, geometry in docs.items():
        doc = {"_collection": "pl"} if geometry is None else {"_collection": "pl", "geometry": geometry}
        db.put(slug, json.dumps(doc))


def few_in_mode(mode, tmp_path):
    """The few nodes in memory (with or without a grid), or written, compacted and written to in a
    directory opened in `mode` (the later writes made by the paged handle itself)."""
    if mode.startswith("in memory"):
        db = DB()
        if mode == "in memory":
            db.execute("CREATE INDEX ON pl USING spatial (geometry)")
        put_few(db, FEW_EARLY)
        put_few(db, FEW_LATE)
        return db
    path = str(tmp_path / "few")
    with DB(path) as db:
        put_few(db, FEW_EARLY)
        db.compact()
        if mode != "paged":
            put_few(db, FEW_LATE)
    db = open_mode(path, mode)
    if mode == "paged":
        put_few(db, FEW_LATE)
    return db


def keys(db, sql):
    return [h.slug for h in db.query(sql)]


@pytest.mark.parametrize("mode", ["in memory", "in memory without a grid"] + DIRECTORY_MODES)
def test_nearest_first_and_holes_do_not_depend_on_the_grid_or_the_mode(mode, tmp_path):
    with few_in_mode(mode, tmp_path) as db:
        for lon, lat, k in [(19, 0, 1), (19, 0, 3), (30, 5, 2), (30, 5, 4), (5, 25, 2), (5, 5, 20), (-50, 0, 8)]:
            distance = f"ST_DISTANCE(geometry, POINT({lon} {lat}))"
            nearest = f"SELECT _key, {distance} AS m FROM pl ORDER BY {distance} ASC LIMIT {k}"
            rows = [(h.slug, json.loads(h.payload)["m"]) for h in db.query(nearest)]
            # The order of the distances it reports, ties as the ordering of every member (an
            # OFFSET keeps the grid out) breaks them.
            assert [m for _, m in rows] == sorted(m for _, m in rows), nearest
            assert [s for s, _ in rows] == keys(db, nearest + " OFFSET 0"), nearest
        assert keys(db, "SELECT _key FROM pl ORDER BY ST_DISTANCE(geometry, POINT(19 0)) ASC LIMIT 1") == ["pl/line"]
        assert keys(db, "SELECT _key FROM pl ORDER BY ST_DISTANCE(geometry, POINT(30 5)) ASC LIMIT 2")[0] == "pl/tie-b"
        in_hole = {
            "ST_CONTAINS(geometry, POINT(5 5))": [],
            "ST_CONTAINS(geometry, POINT(2 2))": ["pl/holed"],
            "ST_CONTAINS(geometry, POINT(4.5 25.5))": [],
            "ST_CONTAINS(geometry, POINT(5 25))": ["pl/islanded"],
            "ST_DWITHIN(geometry, POINT(5 5), 100000)": [],  # a degree from the hole's edges
            "ST_DWITHIN(geometry, POINT(5 5), 120000)": ["pl/holed"],
            "ST_INTERSECTS(geometry, POLYGON((4.5 4.5, 5.5 4.5, 5.5 5.5, 4.5 5.5, 4.5 4.5)))": [],
            "ST_INTERSECTS(geometry, POLYGON((1 1, 2 1, 2 2, 1 2, 1 1)))": ["pl/holed"],
            "ST_CONTAINS(geometry, POLYGON((4.5 4.5, 5.5 4.5, 5.5 5.5, 4.5 5.5, 4.5 4.5)))": [],
            "ST_CONTAINS(geometry, POLYGON((1 1, 2 1, 2 2, 1 2, 1 1)))": ["pl/holed"],
        }
        for condition, want in in_hole.items():
            assert sorted(keys(db, f"SELECT _key FROM pl WHERE {condition}")) == want, condition


# ---- the faults of the issue ---------------------------------------------------------------------

def test_a_moved_polygon_answers_from_its_new_rings():
    square = lambda lat, lon: geojson("Polygon", [(lat, lon), (lat, lon + 1), (lat + 1, lon + 1), (lat + 1, lon), (lat, lon)])
    with DB() as db:
        db.put("c/a", json.dumps({"_collection": "c", "geometry": square(0, 0)}))
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        assert [h.slug for h in db.query("SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(0.5 0.5))")] == ["c/a"]
        db.put("c/a", json.dumps({"_collection": "c", "geometry": square(5, 5)}))
        assert db.query("SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(0.5 0.5))") == []
        assert [h.slug for h in db.query("SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(5.5 5.5))")] == ["c/a"]
        db.remove("c/a")
        assert db.query("SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(5.5 5.5))") == []


def test_a_wide_radius_over_a_sparse_grid_answers(tmp_path):
    # Two nearby points make 0.0005-degree cells: a 2000 km radius spans ~10^10 of them, of which
    # the query walks only the occupied ones.
    with DB(str(tmp_path / "db")) as db:
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        db.put("c/a", json.dumps({"_collection": "c", "geometry": geojson("Point", (10.0, 20.0))}))
        db.put("c/b", json.dumps({"_collection": "c", "geometry": geojson("Point", (10.0001, 20.0001))}))
        rows = db.query("SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(25 15), 2000000)")
        assert sorted(h.slug for h in rows) == ["c/a", "c/b"]
        db.compact()
    with DB.open_paged(str(tmp_path / "db")) as db:
        rows = db.query("SELECT _key FROM c WHERE ST_INTERSECTS(geometry, POLYGON((0 -80, 179 -80, 179 80, 0 80)))")
        assert sorted(h.slug for h in rows) == ["c/a", "c/b"]


WIDE_QUERIES = [
    "SELECT _key FROM c WHERE ST_CONTAINS(geometry, POINT(100 40))",
    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(100 40), 1000)",
    "SELECT _key FROM c WHERE ST_INTERSECTS(geometry, POLYGON((99 39, 101 39, 101 41, 99 41, 99 39)))",
]


def wide_answers(db):
    return [sorted(h.slug for h in db.query(sql)) for sql in WIDE_QUERIES]


def test_a_polygon_wider_than_the_filed_cells_is_found_far_from_its_centroid(tmp_path):
    # Small points make fine cells, so the big polygon spans far more cells than are filed and sits
    # under its centroid's cell only; queries far from that cell must still find it.
    big = geojson("Polygon", [(-60, -170), (-60, 170), (60, 170), (60, -170), (-60, -170)])
    expected = [["c/big"], ["c/big"], ["c/big"]]
    with DB(str(tmp_path / "db")) as db:
        for grid in (False, True):
            if grid:
                db.execute("CREATE INDEX ON c USING spatial (geometry)")
            db.put("c/big", json.dumps({"_collection": "c", "geometry": big}))
            for i in range(20):
                db.put(f"c/p{i}", json.dumps({"_collection": "c", "geometry": geojson("Point", (i * 0.01, i * 0.01))}))
            assert wide_answers(db) == expected
        db.compact()
    for mode in DIRECTORY_MODES:
        with open_mode(str(tmp_path / "db"), mode) as db:
            assert wide_answers(db) == expected
    with DB.open_paged(str(tmp_path / "db")) as db:
        db.remove("c/big")
        assert wide_answers(db) == [[], [], []]


def test_spatial_steps_after_an_emptied_set_keep_it_empty():
    with DB() as db:
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        db.put("c/a", json.dumps({"_collection": "c", "n": 1, "geometry": geojson("Point", (10.0, 20.0))}))
        db.put("d/a", json.dumps({"_collection": "d", "geometry": geojson("Point", (10.0, 20.0))}))
        for sql in ["SELECT _key FROM c WHERE n = 5 AND ST_WITHIN(geometry, POLYGON((19 9, 21 9, 21 11, 19 11)))",
                    "SELECT _key FROM e WHERE ST_INTERSECTS(geometry, POLYGON((19 9, 21 9, 21 11, 19 11)))",
                    "SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(-20 -10), 10) "
                    "AND ST_DWITHIN(geometry, POINT(20 10), 1000)"]:
            assert db.query(sql) == [], sql


def damaged_images(image):
    """Ways the file can be damaged: (name, bytes)."""
    n = int.from_bytes(image[20:24], "little")
    c_at = 24 + 56 * n
    c = int.from_bytes(image[c_at:c_at + 4], "little")
    len_at = c_at + 4 + 20 * c
    wrapped = (2**64 - (len_at + 8) + 8).to_bytes(8, "little")  # L + header sizes wraps to a small sum
    return [
        ("empty", b""),
        ("23 bytes", image[:23]),
        ("magic", b"X" + image[1:]),
        ("version 2", image[:8] + (2).to_bytes(4, "little") + image[12:]),
        ("cut in the id area", image[:-3]),
        ("length wraps", image[:len_at] + wrapped + image[len_at + 8:]),
        ("cell count too large", image[:c_at + 20] + (10**6).to_bytes(4, "little") + image[c_at + 24:]),
        ("meta moved", image[:24 + 8] + (b"\x00" * 8) + image[24 + 16:]),
        ("garbage", bytes(random.Random(5).randrange(256) for _ in range(len(image)))),
    ]


@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_a_damaged_grid_file_is_rebuilt(compacted, tmp_path, mode):
    docs, first, _, _ = compacted[SEEDS[0]]
    with open(f"{first}/spatialgrid.bin", "rb") as f:
        image = f.read()
    assert image[:8] == b"VRGRID01"
    queries = queries_for(SEEDS[0], docs, 25)
    problems = []
    for name, damaged in damaged_images(image) + [("missing", None)]:
        path = str(tmp_path / name.replace(" ", "-"))
        shutil.copytree(first, path)
        if damaged is None:
            (tmp_path / name.replace(" ", "-") / "spatialgrid.bin").unlink()
        else:
            with open(f"{path}/spatialgrid.bin", "wb") as f:
                f.write(damaged)
        with open_mode(path, mode) as db:
            problems += [f"{name}: {p}" for p in check_answers(db, docs, queries)]
    assert not problems, "\n".join(problems)


def test_spatial_declarations_survive_reopen_and_drop_leaves_the_grid(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        db.put("c/a", json.dumps({"_collection": "c", "geometry": geojson("Point", (10.0, 20.0))}))
    with DB(path) as db:
        db.execute("DROP INDEX ON c USING spatial (geometry)")  # declared before the reopen
        assert [h.slug for h in db.query("SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT(20 10), 10)")] == ["c/a"]
        with pytest.raises(OSError, match="index on 'geometry' does not exist for table 'c'"):
            db.execute("DROP INDEX ON c USING spatial (geometry)")


def point_at(lat, lon, bearing_deg, metres):
    """A point at `metres` (Vincenty) from (lat, lon) along a fixed direction, by bisection."""
    lo, hi = 0.0, metres / 50000 + 0.01
    step = lambda t: (lat + t * math.cos(math.radians(bearing_deg)), lon + t * math.sin(math.radians(bearing_deg)))
    for _ in range(200):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if vincenty(lat, lon, *step(mid)) < metres else (lo, mid)
    return step((lo + hi) / 2)


@pytest.mark.parametrize("radius", [0.5, 30.0, 20000.0, 900000.0])
def test_radius_answers_near_the_boundary_and_by_collection(radius):
    # Points just inside and outside the radius, in every direction, are decided exactly; the
    # same points filed in another collection, or moved there, stay out of c's answer.
    rng = random.Random(int(radius))
    lat, lon = 48.5, 2.25
    docs = {}
    for i in range(120):
        factor = rng.choice([0.9, 0.99, 0.995, 0.999, 0.99999, 1.00001, 1.001, 1.005, 1.01, 1.1])
        plat, plon = point_at(lat, lon, rng.uniform(0, 360), radius * factor)
        for collection in ("c", "d"):
            docs[f"{collection}/{i}"] = {"_collection": collection, "geometry": geojson("Point", (plat, plon))}
    moved = {f"c/{i}": dict(docs[f"c/{i}"], _collection="d") for i in range(0, 120, 7)}
    want = []
    for slug, doc in docs.items():
        if slug.startswith("c/") and slug not in moved:
            plon, plat = doc["geometry"]["coordinates"]
            d = vincenty(lat, lon, plat, plon)
            assert abs(d - radius) > 1e-6 * radius
            if d <= radius:
                want.append(slug)
    sql = f"SELECT _key FROM c WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), {radius})"
    with DB() as db:
        put_all(db, docs)
        put_all(db, moved)
        scan = [h.slug for h in db.query(sql)]
        db.execute("CREATE INDEX ON c USING spatial (geometry)")
        grid = [h.slug for h in db.query(sql)]
    assert sorted(scan) == sorted(grid) == sorted(want)
