"""The parts of a multi-part geometry are apart: no segment joins one part's last position to the
next part's first (MultiPolygon, MultiLineString, MultiPoint), nor a polygon's outer ring to its hole,
and a hole is not part of the area. A table of fixed cases with their exact rows for every spatial
predicate and measure, in memory and in every way a directory opens, with and without the spatial
grid; then random multi-part shapes (gaps, parts touching at a corner, holes, islands in holes,
rings stored open) against shapely for the planar predicates and against a geodesic reference
measuring the parts one by one (geodesic_reference.py) for the distances.

A ring stored open is closed as the even-odd rule closes it: its last-to-first edge is measured
and met like any other."""

import json
import math
import random

import pytest
from shapely.geometry import Point, Polygon
from shapely.geometry import shape as shapely_shape

from geodesic_reference import nearest, within_verdict
from open_modes import opened_after_writes
from test_spatial import path_length, ring_area
from twin_histories import history_seeds
from varnoke import DB

INDEX = "CREATE INDEX ON c USING spatial (geometry)"


def square(lon0, lat0, lon1, lat1):
    return [[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]


# GeoJSON, [lon, lat]. Each comment names the segment the parts must not be joined by.
STORED = {
    # The first part stored open; from its last vertex (0.75, 1.5) to the second's first (3.5, 3.25).
    "mpoly": {"type": "MultiPolygon", "coordinates": [
        [[[0.75, 0], [1.5, 0], [1.5, 1.5], [0.75, 1.5]]], [square(3.5, 3.25, 4.5, 4.25)]]},
    # From (1, 0) to (3, 3).
    "mline": {"type": "MultiLineString", "coordinates": [[[0, 0], [1, 0]], [[3, 3], [4, 3]]]},
    # From (0, -3) to (4, -3); its centroid (2, -3) lies between the points.
    "mpoint": {"type": "MultiPoint", "coordinates": [[0, -3], [4, -3]]},
    # From the outer ring's last vertex (10, 0) to the hole's first (13, 3), across the hole.
    "holed": {"type": "Polygon", "coordinates": [
        square(10, 0, 14, 4), [[13, 3], [11, 3], [11, 1], [13, 1], [13, 3]]]},
    # Two squares touching at (21, 1); from (21, 0) to (22, 2), across the empty corner between them.
    "touching": {"type": "MultiPolygon", "coordinates": [
        [[[21, 0], [21, 1], [20, 1], [20, 0], [21, 0]]], [[[22, 2], [21, 2], [21, 1], [22, 1], [22, 2]]]]},
    # An island in the hole of the first part; from the hole's last vertex (43, 3) to the island's
    # first (41.5, 1.5), through the hole.
    "island": {"type": "MultiPolygon", "coordinates": [
        [square(40, 0, 44, 4), [[43, 3], [41, 3], [41, 1], [43, 1], [43, 3]]], [square(41.5, 1.5, 42.5, 2.5)]]},
    # Stored open: its east edge on longitude 31 is the last-to-first one.
    "open": {"type": "Polygon", "coordinates": [[[31, 1], [30, 1], [30, 0], [31, 0]]]},
    "pt": {"type": "Point", "coordinates": [50, 0]},
    # A line is open: nothing joins its last position (61, 1) back to its first (60, 1).
    "u-line": {"type": "LineString", "coordinates": [[60, 1], [60, 0], [61, 0], [61, 1]]},
}


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{lon!r} {lat!r}" for lon, lat in ring) + "))"


def box_sql(lon0, lat0, lon1, lat1):
    return polygon_sql(square(lon0, lat0, lon1, lat1))


# (condition, the keys it keeps). The boxes below are small and lie on a joining segment unless
# said otherwise.
CASES = [
    (f"ST_INTERSECTS(geometry, {box_sql(2, 2.25, 2.25, 2.5)})", []),
    (f"ST_INTERSECTS(geometry, {box_sql(1.9, 1.4, 2.1, 1.6)})", []),
    (f"ST_INTERSECTS(geometry, {box_sql(1.9, -3.1, 2.1, -2.9)})", []),
    (f"ST_INTERSECTS(geometry, {box_sql(11.9, 1.9, 12.1, 2.1)})", []),  # in the hole
    (f"ST_INTERSECTS(geometry, {box_sql(21.2, 0.4, 21.3, 0.6)})", []),
    (f"ST_INTERSECTS(geometry, {box_sql(42.7, 2.7, 42.8, 2.8)})", []),  # in the hole, beside the island
    (f"ST_INTERSECTS(geometry, {box_sql(0.9, 0.5, 1.1, 0.7)})", ["mpoly"]),
    (f"ST_INTERSECTS(geometry, {box_sql(3.9, 3.5, 4.1, 3.7)})", ["mpoly"]),
    (f"ST_INTERSECTS(geometry, {box_sql(3.4, 2.9, 3.6, 3.1)})", ["mline"]),
    (f"ST_INTERSECTS(geometry, {box_sql(3.9, -3.1, 4.1, -2.9)})", ["mpoint"]),
    (f"ST_INTERSECTS(geometry, {box_sql(41.9, 1.9, 42.1, 2.1)})", ["island"]),
    # Touching only: the corner the two parts share, the open ring's closing edge, a point on the
    # query's east edge (which the even-odd rule leaves outside).
    (f"ST_INTERSECTS(geometry, {polygon_sql([[21, 1], [21.2, 0.8], [21.4, 0.8], [21, 1]])})", ["touching"]),
    (f"ST_INTERSECTS(geometry, {polygon_sql([[31.1, 0.4], [31, 0.5], [31.1, 0.6], [31.1, 0.4]])})", ["open"]),
    (f"ST_INTERSECTS(geometry, {box_sql(49.8, -0.2, 50, 0.2)})", ["pt"]),
    (f"ST_INTERSECTS(geometry, {box_sql(60.4, 0.95, 60.6, 1.05)})", []),  # across the U's open side only
    (f"ST_INTERSECTS(geometry, {box_sql(60.9, 0.4, 61.1, 0.6)})", ["u-line"]),
    (f"ST_WITHIN(geometry, {box_sql(0.5, -0.5, 2, 2)})", []),  # one part of each only
    (f"ST_WITHIN(geometry, {box_sql(0.5, -0.5, 5, 5)})", ["mpoly"]),
    (f"ST_WITHIN(geometry, {box_sql(-1, -4, 5, 5)})", ["mline", "mpoint", "mpoly"]),
    # An L round both lines, not round the space between them.
    (f"ST_WITHIN(geometry, {polygon_sql([[-0.5, -0.5], [1.5, -0.5], [1.5, 2.5], [4.5, 2.5], [4.5, 3.5], [-0.5, 3.5], [-0.5, -0.5]])})",
     ["mline"]),
    (f"ST_WITHIN(geometry, {box_sql(9, -1, 15, 5)})", ["holed"]),
    (f"ST_WITHIN(geometry, {box_sql(11.5, 1.5, 12.5, 2.5)})", []),
    (f"ST_WITHIN(geometry, {box_sql(19.5, -0.5, 22.5, 2.5)})", ["touching"]),
    # A U round the U line, notched where its open side would run.
    (f"ST_WITHIN(geometry, {polygon_sql([[59.9, -0.1], [61.1, -0.1], [61.1, 1.1], [60.8, 1.1], [60.8, 0.5], [60.2, 0.5], [60.2, 1.1], [59.9, 1.1], [59.9, -0.1]])})",
     ["u-line"]),
    (f"ST_CONTAINS(geometry, {box_sql(1, 0.5, 1.2, 0.7)})", ["mpoly"]),
    (f"ST_CONTAINS(geometry, {box_sql(1, 1, 3.75, 3.5)})", []),  # across the gap
    (f"ST_CONTAINS(geometry, {box_sql(11.9, 1.9, 12.1, 2.1)})", []),
    (f"ST_CONTAINS(geometry, {box_sql(10.2, 0.2, 10.8, 0.8)})", ["holed"]),
    (f"ST_CONTAINS(geometry, {box_sql(21.2, 1.2, 21.8, 1.8)})", ["touching"]),
    (f"ST_CONTAINS(geometry, {box_sql(30.2, 0.2, 30.8, 0.8)})", ["open"]),
    ("ST_CONTAINS(geometry, POINT(2.125 2.375))", []),
    ("ST_CONTAINS(geometry, POINT(12 2))", []),
    ("ST_CONTAINS(geometry, POINT(42 2))", ["island"]),
    ("ST_CONTAINS(geometry, POINT(42.75 2.75))", []),
    ("ST_CONTAINS(geometry, POINT(1 1))", ["mpoly"]),
    # Each part measured on its own, to its nearest point: a point from itself, a line from its
    # segments, a polygon from its edges (the open ring's closing one too) or 0 inside.
    ("ST_DWITHIN(geometry, POINT(2 -3), 1000)", []),
    ("ST_DWITHIN(geometry, POINT(4.005 -3), 1000)", ["mpoint"]),
    ("ST_DWITHIN(geometry, POINT(2 1.5), 1000)", []),
    ("ST_DWITHIN(geometry, POINT(0.5 0), 1000)", ["mline"]),
    ("ST_DWITHIN(geometry, POINT(3.5 3), 1000)", ["mline"]),
    # 553 m from the second line, 11 km from its nearest vertex, 44 km from the mean of its positions.
    ("ST_DWITHIN(geometry, POINT(3.9 3.005), 1000)", ["mline"]),
    ("ST_DWITHIN(geometry, POINT(3.9 3.005), 500)", []),
    ("ST_DWITHIN(geometry, POINT(2.125 2.375), 1000)", []),
    ("ST_DWITHIN(geometry, POINT(31.01 0.5), 2000)", ["open"]),
    ("ST_DWITHIN(geometry, POINT(60.5 1), 50000)", []),  # on the U's open side, 55 km from its arms
    ("ST_DWITHIN(geometry, POINT(60.5 1), 60000)", ["u-line"]),
    ("ST_DWITHIN(geometry, POINT(12 2), 100000)", []),
    ("ST_DWITHIN(geometry, POINT(12 2), 120000)", ["holed"]),
    ("ST_DWITHIN(geometry, POINT(42.75 2.75), 20000)", []),
    ("ST_DWITHIN(geometry, POINT(42.75 2.75), 30000)", ["island"]),
    ("ST_DISTANCE(geometry, POINT(2 -3), 1000)", []),
    ("ST_DISTANCE(geometry, POINT(4.005 -3), 1000)", ["mpoint"]),
    ("ST_DISTANCE(geometry, POINT(3.9 3.005), 1000)", ["mline"]),
    ("ST_DISTANCE(geometry, POINT(60.5 1.001), 50000)", []),
    ("ST_DISTANCE(geometry, POINT(12 2), 120000)", ["holed"]),  # the hole's nearest edge
    ("ST_DISTANCE(geometry, POINT(1 1), 1)", ["mpoly"]),         # inside: 0
    # The lines measure 222.6 km; the segment between them would add 400 km. The U line measures 333 km
    # without a closing segment, 444 km with one.
    ("ST_LENGTH(geometry, 220000)", ["mline", "u-line"]),
    ("ST_LENGTH(geometry, 230000)", ["u-line"]),
    ("ST_LENGTH(geometry, 340000)", []),
    # Outer rings only: the holed squares 1773 km, the touching ones 887 km, the parts of mpoly
    # 498 and 443 km.
    ("ST_PERIMETER(geometry, 900000)", ["holed", "island", "mpoly"]),
    ("ST_PERIMETER(geometry, 950000)", ["holed", "island"]),
    # Less the holes: 1.48e11 m2 for the holed square (1.97e11 without its hole), 1.60e11 with the
    # island.
    ("ST_AREA(geometry, 155000000000)", ["island"]),
    ("ST_AREA(geometry, 145000000000)", ["holed", "island"]),
]

NEAREST = [
    # By the nearest point, parts apart.
    ("POINT(2.125 2.375)", 3, ["mpoly", "mline", "mpoint"]),
    ("POINT(12 2)", 2, ["holed", "mpoly"]),
    ("POINT(25 0)", 2, ["touching", "open"]),
    ("POINT(60.5 1)", 2, ["u-line", "pt"]),
]


def put(db, names):
    for name in names:
        db.put(f"c/{name}", json.dumps({"_collection": "c", "geometry": STORED[name]}))


NAMES = sorted(STORED)
EARLY, LATE = NAMES[::2], NAMES[1::2]


def answers(db):
    out = [sorted(h.slug for h in db.query(f"SELECT _key FROM c WHERE {condition}")) for condition, _ in CASES]
    for point, k, _ in NEAREST:
        out.append([h.slug for h in db.query(f"SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, {point}) ASC LIMIT {k}")])
    return out


WANT = [[f"c/{n}" for n in keys] for _, keys in CASES] + [[f"c/{n}" for n in keys] for _, _, keys in NEAREST]
LABELS = [condition for condition, _ in CASES] + [f"nearest {point} LIMIT {k}" for point, k, _ in NEAREST]


def opened(tmp_path, mode, grid):
    """The shapes, half compacted into the files and half written after (by the handle itself, or
    logged before a read-only open); "directory" never compacted, reopened from its log."""
    def first(db):
        if grid:
            db.execute(INDEX)
        put(db, EARLY)

    if mode == "directory":
        path = str(tmp_path / "db")
        with DB(path) as db:
            first(db)
            put(db, LATE)
        return DB(path)
    return opened_after_writes(tmp_path, "writable" if mode == "compacted" else mode, first, lambda db: put(db, LATE))


@pytest.mark.parametrize("grid", [False, True], ids=["no index", "index"])
@pytest.mark.parametrize("mode", ["memory", "directory", "compacted", "read-only", "paged"])
def test_parts_are_apart_in_every_mode(tmp_path, mode, grid):
    with opened(tmp_path, mode, grid) as db:
        wrong = [f"{label}: got {got}, want {want}" for label, got, want in zip(LABELS, answers(db), WANT)
                 if got != want]
    assert not wrong, "\n".join(wrong)


def test_the_planar_answers_are_shapelys():
    shapes = {name: shapely_shape(g) for name, g in STORED.items()}
    assert all(s.is_valid for s in shapes.values())
    for condition, keys in CASES:
        predicate, _, rest = condition.partition("(geometry, ")
        if not rest.startswith("POLYGON") or predicate not in ("ST_INTERSECTS", "ST_WITHIN", "ST_CONTAINS"):
            continue
        ring = [tuple(map(float, p.split())) for p in rest[len("POLYGON(("):-3].split(", ")]
        query = Polygon(ring)
        relation = {"ST_INTERSECTS": "intersects", "ST_WITHIN": "within", "ST_CONTAINS": "contains"}[predicate]
        assert sorted(n for n, s in shapes.items() if getattr(s, relation)(query)) == keys, condition


# ---- random multi-part shapes ---------------------------------------------------------------------

def ring_at(rng, lon, lat, radius, n, low=0.4):
    """A star-shaped ring round (lon, lat), [lon, lat] positions, stored closed, turned so that it
    starts anywhere."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [[lon + radius * rng.uniform(low, 1) * math.cos(a), lat + radius * rng.uniform(low, 1) * math.sin(a)]
            for a in angles]
    return ring + ring[:1]


def maybe_open(rng, ring):
    return ring[:-1] if rng.random() < 0.25 else ring


def holed_polygon(rng, lon, lat, radius):
    """A polygon with one or two holes well inside it, and sometimes an island (as its own part)."""
    outer = ring_at(rng, lon, lat, radius, rng.randint(6, 10), low=0.85)
    if rng.random() < 0.5:
        holes = [ring_at(rng, lon, lat, 0.5 * radius, rng.randint(3, 6), low=0.7)]
    else:
        holes = [ring_at(rng, lon + s * 0.4 * radius, lat, 0.25 * radius, rng.randint(3, 5), low=0.7) for s in (-1, 1)]
    polygons = [[maybe_open(rng, outer)] + [maybe_open(rng, h) for h in holes]]
    if rng.random() < 0.4:
        c = holes[0]
        cx, cy = sum(p[0] for p in c[:-1]) / (len(c) - 1), sum(p[1] for p in c[:-1]) / (len(c) - 1)
        polygons.append([ring_at(rng, cx, cy, 0.05 * radius, rng.randint(3, 5), low=0.8)])
    return polygons


def spots(rng, lon, lat, count, spacing):
    """`count` centres along a random direction, `spacing` apart."""
    a = rng.uniform(0, 2 * math.pi)
    return [(lon + i * spacing * math.cos(a), lat + i * spacing * math.sin(a)) for i in range(count)]


def random_shape(rng):
    lon, lat = rng.uniform(10, 12), rng.uniform(40, 42)
    kind = rng.choice(["MultiPolygon", "MultiPolygon", "Touching", "Holed", "HoledMulti", "MultiLineString",
                       "MultiLineString", "MultiPoint", "MultiPoint", "Polygon", "LineString", "Point"])
    r = rng.uniform(0.02, 0.15)
    if kind == "MultiPolygon":
        parts = [[maybe_open(rng, ring_at(rng, x, y, r, rng.randint(3, 8)))]
                 for x, y in spots(rng, lon, lat, rng.randint(2, 4), 2.5 * r)]
        return {"type": "MultiPolygon", "coordinates": parts}
    if kind == "Touching":
        # Two or three squares touching corner to corner, each started at another corner.
        parts, x, y = [], lon, lat
        for _ in range(rng.randint(2, 3)):
            s = square(x, y, x + r, y + r)[:-1]
            k = rng.randrange(4)
            parts.append([s[k:] + s[:k] + [s[k]]])
            x, y = x + r, y + r
        return {"type": "MultiPolygon", "coordinates": parts}
    if kind == "Holed":
        return {"type": "Polygon", "coordinates": holed_polygon(rng, lon, lat, r)[0]}
    if kind == "HoledMulti":
        parts = holed_polygon(rng, lon, lat, r) + [[ring_at(rng, lon + 2.5 * r, lat, 0.5 * r, 5)]]
        return {"type": "MultiPolygon", "coordinates": parts}
    if kind == "MultiLineString":
        lines = [[[x + rng.uniform(-r, r), y + rng.uniform(-r, r)] for _ in range(rng.randint(2, 4))]
                 for x, y in spots(rng, lon, lat, rng.randint(2, 3), 3 * r)]
        return {"type": "MultiLineString", "coordinates": lines}
    if kind == "MultiPoint":
        return {"type": "MultiPoint", "coordinates": [[x, y] for x, y in spots(rng, lon, lat, rng.randint(2, 5), r)]}
    if kind == "Polygon":
        return {"type": "Polygon", "coordinates": [maybe_open(rng, ring_at(rng, lon, lat, r, rng.randint(3, 8)))]}
    if kind == "LineString":
        return {"type": "LineString", "coordinates": [[lon + rng.uniform(-r, r), lat + rng.uniform(-r, r)] for _ in range(3)]}
    return {"type": "Point", "coordinates": [lon, lat]}


def paths(g):
    """Each part's runs of positions as stored: lone points, lines, and the rings of each polygon."""
    c = g["type"], g["coordinates"]
    kind, coordinates = c
    if kind == "Point":
        return [[coordinates]]
    if kind == "MultiPoint":
        return [[p] for p in coordinates]
    if kind == "LineString":
        return [coordinates]
    if kind in ("MultiLineString", "Polygon"):
        return coordinates
    return [ring for polygon in coordinates for ring in polygon]


def joints(g):
    """Points on the segments from each run's last position to the next run's first."""
    runs = paths(g)
    return [(a[-1][0] + t * (b[0][0] - a[-1][0]), a[-1][1] + t * (b[0][1] - a[-1][1]))
            for a, b in zip(runs, runs[1:]) for t in (0.3, 0.5, 0.7)]


def closed(ring):
    return ring if ring[0] == ring[-1] else ring + ring[:1]


def polygons_of(g):
    if g["type"] == "Polygon":
        return [g["coordinates"]]
    return g["coordinates"] if g["type"] == "MultiPolygon" else []


def measure(g, name):
    latlon = lambda ring: [(p[1], p[0]) for p in ring]
    if name == "ST_LENGTH":
        lines = {"LineString": [g["coordinates"]], "MultiLineString": g["coordinates"]}.get(g["type"], [])
        return sum(path_length(latlon(line)) for line in lines)
    polygons = polygons_of(g)
    if not polygons:
        return None
    if name == "ST_PERIMETER":
        return sum(path_length(latlon(closed(polygon[0]))) for polygon in polygons)
    return sum(max(ring_area(latlon(p[0])) - sum(ring_area(latlon(h)) for h in p[1:]), 0.0) for p in polygons)


def query_ring(rng, lon, lat, size):
    return ring_at(rng, lon, lat, size, rng.randint(3, 7))


def random_queries(rng, shapes, count):
    """(condition, keep(geometry) -> True / False / None for a near tie, or a nearest-first query's
    k). Most are aimed at the joints between runs and at the holes of the stored shapes."""
    out = []
    for _ in range(count):
        g = rng.choice(shapes)
        aims = joints(g)
        if aims and rng.random() < 0.7:
            lon, lat = rng.choice(aims)
        else:
            lon, lat = rng.uniform(9.9, 12.3), rng.uniform(39.9, 42.3)
        kind = rng.choice(["intersects", "intersects", "within", "contains", "contains_point", "dwithin", "dwithin",
                           "distance", "measure", "nearest"])
        size = rng.choice([0.002, 0.01, 0.05, 0.3])
        if kind in ("intersects", "within", "contains"):
            q = query_ring(rng, lon, lat, size)
            relation = {"intersects": "intersects", "within": "within", "contains": "contains"}[kind]
            out.append((f"ST_{kind.upper()}(geometry, {polygon_sql(q)})",
                        lambda g, q=Polygon(q), relation=relation: getattr(shapely_shape(g), relation)(q)))
        elif kind == "contains_point":
            # A joint may lie on the edge of a part (parts touching corner to corner), where the
            # even-odd rule of a lone point may put it inside.
            out.append((f"ST_CONTAINS(geometry, POINT({lon!r} {lat!r}))",
                        lambda g, p=Point(lon, lat): None if shapely_shape(g).touches(p) else shapely_shape(g).contains(p)))
        elif kind in ("dwithin", "distance"):
            bound = rng.uniform(200, 20000)
            name = "ST_DWITHIN" if kind == "dwithin" else "ST_DISTANCE"

            def keep(g, lon=lon, lat=lat, bound=bound, strict=kind == "distance"):
                return within_verdict(g, lat, lon, bound, strict=strict)
            out.append((f"{name}(geometry, POINT({lon!r} {lat!r}), {bound!r})", keep))
        elif kind == "measure":
            name = rng.choice(["ST_LENGTH", "ST_PERIMETER", "ST_AREA"])
            value = measure(g, name)
            threshold = (value or 1.0) * rng.uniform(0.7, 1.3)

            def keep(g, name=name, threshold=threshold):
                v = measure(g, name)
                if v is None:
                    return False
                return None if abs(v - threshold) < 1e-6 * threshold else v > threshold
            out.append((f"{name}(geometry, {threshold!r})", keep))
        else:
            out.append((f"POINT({lon!r} {lat!r})", rng.choice([1, 3, 10])))
    return out


VERDICTS = {}  # the reference's answers, shared by the runs over the same shapes


def remembered(key, make):
    if key not in VERDICTS:
        VERDICTS[key] = make()
    return VERDICTS[key]


def check(db, docs, queries):
    problems = []
    for condition, keep in queries:
        if isinstance(keep, int):
            lon, lat = map(float, condition[len("POINT("):-1].split())
            got = [h.slug for h in db.query(f"SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, {condition}) ASC LIMIT {keep}")]
            want = remembered((condition, keep), lambda: nearest(docs, lat, lon, keep))
            if got != want:
                problems.append(f"nearest {condition} {keep}: got {got}, want {want}")
            continue
        got = {h.slug for h in db.query(f"SELECT _key FROM c WHERE {condition}")}
        verdicts = {s: remembered((condition, json.dumps(g)), lambda: keep(g)) for s, g in docs.items()}
        either = {s for s, v in verdicts.items() if v is None}
        want = {s for s, v in verdicts.items() if v}
        if got - either != want - either:
            problems.append(f"{condition[:100]}: missing {sorted(want - either - got)}, extra {sorted(got - either - want)}")
    return problems


SEEDS, LENGTH = history_seeds(2)


def random_case(seed):
    rng = random.Random(seed)
    shapes = []
    while len(shapes) < 40 + LENGTH:
        g = random_shape(rng)
        if shapely_shape(g).is_valid:
            shapes.append(g)
    docs = {f"c/{i}": g for i, g in enumerate(shapes)}
    return docs, random_queries(rng, shapes, 60 + 2 * LENGTH)


@pytest.mark.parametrize("grid", ["no index", "index before puts", "index after puts"])
@pytest.mark.parametrize("seed", SEEDS)
def test_random_parts_answer_as_shapely_and_the_parts_measured_apart(seed, grid):
    docs, queries = random_case(seed)
    with DB() as db:
        if grid == "index before puts":
            db.execute(INDEX)
        for slug, g in docs.items():
            db.put(slug, json.dumps({"_collection": "c", "geometry": g}))
        if grid == "index after puts":
            db.execute(INDEX)
        problems = check(db, docs, queries)
    assert not problems, f"seed {seed}:\n" + "\n".join(problems)


@pytest.mark.parametrize("mode", ["read-only", "paged"])
def test_random_parts_answer_alike_from_the_grid_file(tmp_path, mode):
    """Half the shapes compacted with the index (its grid then read from spatialgrid.bin), half
    written after."""
    docs, queries = random_case(SEEDS[0])
    slugs = sorted(docs)

    def write(db, part):
        for slug in part:
            db.put(slug, json.dumps({"_collection": "c", "geometry": docs[slug]}))

    def first(db):
        db.execute(INDEX)
        write(db, slugs[::2])

    with opened_after_writes(tmp_path, mode, first, lambda db: write(db, slugs[1::2])) as db:
        problems = check(db, docs, queries)
    assert not problems, "\n".join(problems)
