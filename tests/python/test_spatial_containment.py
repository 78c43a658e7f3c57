"""ST_CONTAINS and ST_WITHIN between polygons are true containment: every point of the one inside the
other, not only its vertices. A table of shapes (holes inside and outside the query, MultiPolygon
gaps, U-shapes, concave query polygons, shared edges, touching vertices) with fixed answers, checked
in memory and in every way a directory opens, with and without the spatial grid; the fixed answers
are shapely's wherever shapely is installed.

Containment is planar in degrees, as shapely's. Boundaries: a polygon or line may touch the other's
boundary and run along it (shared edges count, as for shapely). A lone point is inside by the
even-odd rule of ST_CONTAINS(geometry, POINT), which puts some boundary points inside; and a line
lying wholly on the query's boundary counts as within, where shapely asks for an inner point too.
The rows marked BOUNDARY_ONLY hold those two cases."""

import json

import pytest

from open_modes import DIRECTORY_MODES, open_mode
from varnoke import DB

INDEX = "CREATE INDEX ON c USING spatial (geometry)"


def rect(lat0, lon0, lat1, lon1):
    return [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0), (lat0, lon0)]


def u_shape(lat0, lon0, lat1, lon1, notch_lon0, notch_lon1, notch_lat):
    """A U opening north: the notch between the arms spans notch_lon0..notch_lon1 from notch_lat up."""
    ring = [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, notch_lon1), (notch_lat, notch_lon1),
            (notch_lat, notch_lon0), (lat1, notch_lon0), (lat1, lon0)]
    return ring + ring[:1]


def polygon(*rings):
    return {"type": "Polygon", "coordinates": [[[lon, lat] for lat, lon in ring] for ring in rings]}


def multipolygon(*polygons):
    return {"type": "MultiPolygon", "coordinates": [polygon(*rings)["coordinates"] for rings in polygons]}


def line(*points):
    return {"type": "LineString", "coordinates": [[lon, lat] for lat, lon in points]}


def point(lat, lon):
    return {"type": "Point", "coordinates": [lon, lat]}


U = u_shape(0, 0, 6, 6, 2, 4, 2)  # notch: longitudes 2..4, latitudes 2..6
STORED = {
    "holed": polygon(rect(0, 0, 10, 10), rect(4, 4, 6, 6)),
    "islands": multipolygon([rect(0, 0, 4, 4)], [rect(0, 6, 4, 10)]),  # the gap: longitudes 4..6
    "u": polygon(U),
    "square": polygon(rect(0, 0, 4, 4)),
    "holed-island": multipolygon([rect(20, 0, 30, 10), rect(22, 2, 28, 8)], [rect(24, 4, 26, 6)]),
    "base": polygon(rect(0.5, 1, 1.5, 5)),
    "across-notch": polygon(rect(3, 1, 5, 5)),
    "notch-floor": polygon(rect(0, 2, 2, 4)),
    "in-arm": polygon(rect(3, 0.5, 5, 1.5)),
    "corner-touch": polygon([(0.5, 0.5), (0.5, 3), (2, 2), (0.5, 0.5)]),
    "line-across-notch": line((4, 1), (4, 5)),
    "line-in-base": line((1, 0.5), (1, 5.5)),
    "line-edge-to-edge": line((1, 0), (1, 6)),
    "line-on-boundary": line((0, 1), (0, 5)),
    "line-on-notch-sides": line((5, 2), (2, 2), (2, 4), (5, 4)),
    "point-in-notch": point(4, 3),
    "point-in-arm": point(4, 1),
    "point-on-west-edge": point(3, 0),
    "point-on-east-edge": point(3, 6),
    # MultiPolygons whose parts hold together what no one part holds.
    "halves": multipolygon([rect(10, 0, 12, 2)], [rect(10, 2, 12, 4)]),  # sharing the edge on longitude 2
    "corners": multipolygon([rect(14, 0, 16, 2)], [rect(16, 2, 18, 4)]),  # touching at (16, 2)
    "filled-hole": multipolygon([rect(20, 20, 30, 30), rect(22, 22, 28, 28)], [rect(22, 22, 28, 28)]),
    "ring-of-parts": multipolygon(*([rect(40 + i, j, 41 + i, j + 1)] for i in range(3) for j in range(3)
                                    if (i, j) != (1, 1))),  # eight squares round an empty one
}

# Parts that share edges: shapely calls such a MultiPolygon invalid and answers for their union.
SHARED_EDGES = {"halves", "filled-hole", "ring-of-parts"}

BOUNDARY_ONLY = {"line-on-boundary", "line-on-notch-sides", "point-on-west-edge"}

# (stored, predicate, query ring as (lat, lon), expected)
CASES = [
    # A hole wholly inside the query: the query holds points of the hole.
    ("holed", "ST_CONTAINS", rect(3, 3, 7, 7), False),
    ("holed", "ST_CONTAINS", rect(1, 1, 3, 3), True),
    ("holed", "ST_CONTAINS", rect(4, 4, 6, 6), False),         # the hole itself
    ("holed", "ST_CONTAINS", rect(4.5, 4.5, 5.5, 5.5), False),  # inside the hole
    ("holed", "ST_CONTAINS", rect(4, 6, 6, 8), True),          # beside the hole, sharing its edge
    ("holed", "ST_CONTAINS", rect(0, 0, 4, 4), True),          # the outer corner, touching the hole's
    ("holed", "ST_CONTAINS", rect(0, 0, 10, 10), False),       # the outer ring: the hole inside
    ("holed", "ST_CONTAINS", [(1, 1), (1, 9), (9, 5), (1, 1)], False),  # a triangle round the hole
    ("holed-island", "ST_CONTAINS", rect(24.5, 4.5, 25.5, 5.5), True),  # inside the island in the hole
    ("holed-island", "ST_CONTAINS", rect(23, 3, 27, 7), False),         # the island and the hole round it
    # The gap between the parts of a MultiPolygon.
    ("islands", "ST_CONTAINS", rect(1, 2, 3, 8), False),
    ("islands", "ST_CONTAINS", rect(1, 1, 3, 3), True),
    ("islands", "ST_CONTAINS", rect(0, 6, 4, 10), True),        # one part exactly
    # Across the edge two parts share, over a corner, over a part filling a hole, round a gap.
    ("halves", "ST_CONTAINS", rect(10.5, 1, 11.5, 3), True),
    ("halves", "ST_CONTAINS", rect(10, 0, 12, 4), True),           # the union exactly
    ("halves", "ST_CONTAINS", [(10, 1), (12, 2), (10, 3), (10, 1)], True),  # vertices on the outer edges
    ("halves", "ST_CONTAINS", rect(10.5, 1, 12.5, 3), False),       # out past the parts
    ("halves", "ST_CONTAINS", rect(10.5, -1, 11.5, 3), False),
    ("corners", "ST_CONTAINS", rect(15, 1, 16, 2), True),           # touching the corner from one part
    ("corners", "ST_CONTAINS", rect(15, 1, 17, 3), False),          # round the corner: outside both
    ("corners", "ST_CONTAINS", [(15, 1), (17, 3), (17, 2.9), (15, 1)], False),  # a sliver by the corner
    ("filled-hole", "ST_CONTAINS", rect(21, 21, 29, 29), True),
    ("filled-hole", "ST_CONTAINS", rect(20, 20, 30, 30), True),
    ("filled-hole", "ST_CONTAINS", rect(21, 21, 31, 29), False),
    ("holed-island", "ST_CONTAINS", rect(21, 1, 29, 9), False),     # the island does not fill the hole
    ("ring-of-parts", "ST_CONTAINS", rect(40.2, 0.2, 42.8, 0.8), True),  # along one row of parts
    ("ring-of-parts", "ST_CONTAINS", [(40.2, 0.2), (42.8, 0.5), (42.8, 2.8), (40.2, 0.2)], False),  # over the gap
    ("ring-of-parts", "ST_CONTAINS", rect(40.5, 0.5, 42.5, 2.5), False),  # round the gap
    ("ring-of-parts", "ST_CONTAINS", u_shape(40, 0, 43, 3, 1, 2, 41), True),  # open through the gap
    # The notch of a U.
    ("u", "ST_CONTAINS", rect(3, 1, 5, 5), False),
    ("u", "ST_CONTAINS", [(3, 1), (3, 5), (1, 3), (3, 1)], False),   # vertices in both arms and the base
    ("u", "ST_CONTAINS", rect(0.5, 1, 1.5, 5), True),
    ("u", "ST_CONTAINS", rect(0, 2, 2, 4), True),                    # on the notch's floor
    ("u", "ST_CONTAINS", [(0.5, 0.5), (0.5, 3), (2, 2), (0.5, 0.5)], True),  # touching a reflex corner
    # Through that corner, across the notch to the far arm's corner: touching only, crossing nothing.
    ("u", "ST_CONTAINS", [(0, 1), (6, 4), (0, 4), (0, 1)], False),
    ("u", "ST_CONTAINS", U, True),                                    # itself
    # Shared edges and touching vertices of a simple square.
    ("square", "ST_CONTAINS", rect(0, 0, 4, 2), True),
    ("square", "ST_CONTAINS", rect(1, 1, 2, 4), True),
    ("square", "ST_CONTAINS", rect(4, 4, 5, 5), False),
    ("square", "ST_CONTAINS", rect(1, 2, 3, 6), False),
    # A concave query polygon: the U.
    ("across-notch", "ST_WITHIN", U, False),
    ("base", "ST_WITHIN", U, True),
    ("notch-floor", "ST_WITHIN", U, True),
    ("in-arm", "ST_WITHIN", U, True),
    ("corner-touch", "ST_WITHIN", U, True),
    ("u", "ST_WITHIN", U, True),
    ("line-across-notch", "ST_WITHIN", U, False),
    ("line-in-base", "ST_WITHIN", U, True),
    ("line-edge-to-edge", "ST_WITHIN", U, True),
    ("line-on-boundary", "ST_WITHIN", U, True),
    ("line-on-notch-sides", "ST_WITHIN", U, True),
    ("point-in-notch", "ST_WITHIN", U, False),
    ("point-in-arm", "ST_WITHIN", U, True),
    ("point-on-west-edge", "ST_WITHIN", U, True),
    ("point-on-east-edge", "ST_WITHIN", U, False),
    # Stored polygons with holes and gaps inside and across query polygons.
    ("holed", "ST_WITHIN", rect(-1, -1, 11, 11), True),
    ("holed", "ST_WITHIN", rect(0, 0, 10, 10), True),       # sharing the outer edges
    ("holed", "ST_WITHIN", rect(3, 3, 7, 7), False),
    ("islands", "ST_WITHIN", rect(-1, -1, 5, 5), False),     # one part only
    ("islands", "ST_WITHIN", rect(0, 0, 4, 10), True),
    ("islands", "ST_WITHIN", u_shape(-1, -1, 5, 11, 4.5, 5.5, 1), True),  # each part in an arm
    ("holed-island", "ST_WITHIN", rect(19, -1, 31, 11), True),
    ("holed-island", "ST_WITHIN", rect(23, 3, 27, 7), False),
]


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{lon!r} {lat!r}" for lat, lon in ring) + "))"


def put(db, names):
    for name in names:
        db.put(f"c/{name}", json.dumps({"_collection": "c", "geometry": STORED[name]}))


NAMES = sorted(STORED)
EARLY, LATE = NAMES[::2], NAMES[1::2]


def answers(db):
    """Per case, whether the stored shape is among the rows of its query."""
    out = []
    for name, predicate, ring, _ in CASES:
        rows = {h.slug for h in db.query(f"SELECT _key FROM c WHERE {predicate}(geometry, {polygon_sql(ring)})")}
        out.append(f"c/{name}" in rows)
    return out


def check(db):
    wrong = [f"{name} {predicate} {ring}: {got}" for (name, predicate, ring, want), got in zip(CASES, answers(db))
             if got != want]
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("grid", [False, True])
def test_containment_in_memory(grid):
    with DB() as db:
        if grid:
            db.execute(INDEX)
        put(db, NAMES)
        check(db)


@pytest.mark.parametrize("grid", [False, True])
@pytest.mark.parametrize("mode", DIRECTORY_MODES)
def test_containment_in_every_directory_mode(tmp_path, grid, mode):
    """Half the shapes in the compacted files, the other half written after: by the paged handle
    itself, or logged before the other modes open the directory."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        if grid:
            db.execute(INDEX)
        put(db, EARLY)
        db.compact()
        if mode != "paged":
            put(db, LATE)
    with open_mode(path, mode) as db:
        if mode == "paged":
            put(db, LATE)
        check(db)


def test_the_fixed_answers_are_shapelys():
    geometry = pytest.importorskip("shapely.geometry")
    ops = pytest.importorskip("shapely.ops")
    shapes = {name: geometry.shape(g) for name, g in STORED.items()}
    assert all(s.is_valid != (name in SHARED_EDGES) for name, s in shapes.items())
    shapes.update({name: ops.unary_union(shapes[name].geoms) for name in SHARED_EDGES})
    for name, predicate, ring, want in CASES:
        query = geometry.Polygon([(lon, lat) for lat, lon in ring])
        assert query.is_valid, ring
        stored = shapes[name]
        theirs = stored.contains(query) if predicate == "ST_CONTAINS" else stored.within(query)
        if name in BOUNDARY_ONLY:
            # Shapely leaves out what lies on the boundary alone; the even-odd rule keeps the
            # west edge's points.
            assert theirs is False and stored.within(query.buffer(1e-9)), name
        else:
            assert theirs == want, (name, predicate, ring)
