"""One distance from a point to a geometry: the geodesic distance on WGS-84 to the nearest point of
each part (a point, the geodesic between two vertices of a line or a ring, 0 inside a polygon
outside its holes). The ST_DISTANCE item is checked against a reference written apart
(geodesic_reference.py) within the millimetre docs/SQL.md states, over lines of long segments, a
line across the antimeridian and one bulging toward a pole, polygons with holes and islands and
Multi* parts. Then the places that use the distance answer alike with the item's own value: the
ST_DISTANCE condition (strictly below its bound), ORDER BY ST_DISTANCE, and ST_DWITHIN (at most
its radius) of a plain SELECT and of a MATCH, with and without the spatial grid, in every mode."""

import json
import math
import random

import pytest
from shapely.geometry import Point
from shapely.geometry import shape as shapely_shape

from geodesic_reference import direct, inverse, parts, point_distance, segment_distance
from open_modes import opened_after_writes
from varnoke import DB

INDEX = "CREATE INDEX ON c USING spatial (geometry)"


def square(lon0, lat0, lon1, lat1):
    return [[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]


# GeoJSON ([lon, lat]), apart from each other.
GEOMETRIES = {
    "line": {"type": "LineString", "coordinates": [[0, 0], [2, 0]]},
    "long": {"type": "LineString", "coordinates": [[10, 50], [40, 55], [70, 45]]},  # segments of 2,000 km
    "dateline": {"type": "LineString", "coordinates": [[175, -20], [-170, 5], [-160, 8]]},
    "polar": {"type": "LineString", "coordinates": [[-60, 80], [60, 82]]},  # passes near the pole
    # Their tops lie 1 km and 58 km poleward of a great circle's between the same ends.
    "arc": {"type": "LineString", "coordinates": [[0, 60], [90, 60]]},
    "wide": {"type": "LineString", "coordinates": [[-170, 10], [0, 10]]},
    "multiline": {"type": "MultiLineString", "coordinates": [[[100, -40], [104, -41]], [[106, -42], [110, -40]]]},
    "holed": {"type": "Polygon", "coordinates": [square(20, -10, 24, -6), [[21, -9], [23, -9], [23, -7], [21, -7], [21, -9]]]},
    "islands": {"type": "MultiPolygon", "coordinates": [
        [square(-40, 30, -30, 40), [[-38, 32], [-32, 32], [-32, 38], [-38, 38], [-38, 32]]],
        [square(-36, 34, -34, 36)],
        [[[-20, 30], [-15, 31], [-16, 36]]]]},  # stored open
    "points": {"type": "MultiPoint", "coordinates": [[-100, 20], [-98, 21]]},
    "point": {"type": "Point", "coordinates": [-120, -30]},
}


def reference(g, lat, lon):
    """The distance by the reference: every segment measured, shapely for inside."""
    if g["type"] in ("Polygon", "MultiPolygon") and shapely_shape(g).contains(Point(lon, lat)):
        return 0.0
    points, segments = parts(g)
    return min([point_distance(q, (lat, lon)) for q in points] + [segment_distance(a, b, (lat, lon)) for a, b in segments])


def near_points(rng, g):
    """Points beside the segments (at a random place along each, a random way off it, from a
    decimetre to 300 km), beside the vertices and inside the holes and polygons."""
    points, segments = parts(g)
    out = []
    for a, b in segments:
        length, azimuth = inverse(a[0], a[1], b[0], b[1])
        for _ in range(2):
            lat, lon = direct(a[0], a[1], azimuth, rng.uniform(-0.1, 1.1) * length)
            heading = inverse(lat, lon, b[0], b[1])[1] + rng.choice([1, -1]) * math.pi / 2 + rng.uniform(-0.2, 0.2)
            out.append(direct(lat, lon, heading, 10 ** rng.uniform(-1, 5.5)))
    for q in points:
        out.append(direct(q[0], q[1], rng.uniform(0, 2 * math.pi), 10 ** rng.uniform(0, 5)))
    return [(lat, (lon + 180) % 360 - 180) for lat, lon in out]


def beyond_the_top(a, b):
    """Points just poleward of the highest point of the geodesic a -> b, where it bulges past the
    latitudes of its ends (by more than a great circle between them would)."""
    length, azimuth = inverse(a[0], a[1], b[0], b[1])
    top = max((direct(a[0], a[1], azimuth, length * i / 2000) for i in range(2001)), key=lambda p: p[0])
    return [direct(top[0], top[1], 0, metres) for metres in (300, 3000)]


EXTRA_POINTS = {"holed": [(-8, 22), (-6.5, 20.5)], "islands": [(35, -35), (33, -33), (31, -17)],
                "arc": beyond_the_top((60, 0), (60, 90)), "wide": beyond_the_top((10, -170), (10, 0))}


def query_points():
    rng = random.Random(3)
    return [(name, lat, lon) for name, g in GEOMETRIES.items()
            for lat, lon in near_points(rng, g) + EXTRA_POINTS.get(name, [])]


def point_sql(lat, lon):
    return f"POINT({lon!r} {lat!r})"


def put(db, names):
    for name in names:
        db.put(f"c/{name}", json.dumps({"_collection": "c", "geometry": GEOMETRIES[name]}))


def item_distances(db, lat, lon):
    rows = db.query(f"SELECT _key, ST_DISTANCE(geometry, {point_sql(lat, lon)}) AS d FROM c")
    return {h.slug: json.loads(h.payload)["d"] for h in rows}


def test_the_distance_is_the_geodesic_one_within_a_millimetre():
    with DB() as db:
        put(db, GEOMETRIES)
        worst = []
        for name, lat, lon in query_points():
            got = item_distances(db, lat, lon)[f"c/{name}"]
            want = reference(GEOMETRIES[name], lat, lon)
            worst.append((abs(got - want), name, lat, lon, got, want))
        # The line from (0, 0) to (2, 0) passes 110.6 m from the point, 111 km from either end.
        assert abs(item_distances(db, 0.001, 1)["c/line"] - 110.5742758) < 1e-3
    assert max(worst)[0] < 1e-3, max(worst)


NAMES = sorted(GEOMETRIES)


@pytest.mark.parametrize("grid", [False, True], ids=["no index", "index"])
@pytest.mark.parametrize("mode", ["memory", "writable", "read-only", "paged"])
def test_the_item_condition_order_and_radius_agree(tmp_path, mode, grid):
    """Half the geometries in the compacted files, half written after. Every distance equals the one
    memory without a grid reports, and each radius, bound and ordering answers by those distances:
    ST_DWITHIN keeps a node at its radius, the ST_DISTANCE condition drops it."""
    with DB() as memory:
        put(memory, NAMES)
        baseline = {(lat, lon): item_distances(memory, lat, lon) for _, lat, lon in query_points()}

    def first(db):
        if grid:
            db.execute(INDEX)
        put(db, NAMES[::2])

    with opened_after_writes(tmp_path, mode, first, lambda db: put(db, NAMES[1::2])) as db:
        problems = []
        for (lat, lon), distances in baseline.items():
            point = point_sql(lat, lon)
            if item_distances(db, lat, lon) != distances:
                problems.append(f"{point}: distances {item_distances(db, lat, lon)} != {distances}")
            ordered = sorted(distances.values())
            radii = ordered[:3] + [(x + y) / 2 for x, y in zip(ordered, ordered[1:3])]
            for r in radii:
                within = sorted(s for s, d in distances.items() if d <= r)
                below = sorted(s for s, d in distances.items() if d < r)
                for sql, want in ((f"SELECT _key FROM c WHERE ST_DWITHIN(geometry, {point}, {r!r})", within),
                                  (f"SELECT _key FROM c WHERE ST_DISTANCE(geometry, {point}, {r!r})", below),
                                  (f"SELECT p._key AS k FROM MATCH (p:c) WHERE ST_DWITHIN(p.geometry, {point}, {r!r})",
                                   within)):
                    got = sorted(json.loads(h.payload).get("k", h.slug) for h in db.query(sql))
                    got = [s if s.startswith("c/") else f"c/{s}" for s in got]
                    if got != want:
                        problems.append(f"{sql}: got {got}, want {want}")
            for k in (1, 3):
                sql = f"SELECT _key FROM c ORDER BY ST_DISTANCE(geometry, {point}) ASC LIMIT {k}"
                want = [s for s, _ in sorted(distances.items(), key=lambda x: x[1])[:k]]
                got = [h.slug for h in db.query(sql)]
                if got != want:
                    problems.append(f"{sql}: got {got}, want {want}")
    assert not problems, "\n".join(problems[:20])
