"""Spatial queries: varnoke's grid against shapely's STRtree and sqlite3's R*Tree on the same data
(random points and star-shaped polygons over Europe), as a user choosing between them would run them.

  radius       ST_DWITHIN(geometry, POINT, r) over the points       geodesic test on each candidate
  containment  ST_CONTAINS(geometry, POINT) over the polygons       even-odd / shapely contains
  within       ST_WITHIN(geometry, POLYGON) over the polygons,       shapely within
               the query a star of about a degree round the point
  contains     ST_CONTAINS(geometry, POLYGON) over the polygons,     shapely contains
               the query a triangle of about 0.01 degrees round the point
  intersects   ST_INTERSECTS(geometry, POLYGON) over the polygons,   shapely intersects
               the query the star of the within row
  nearest      ORDER BY ST_DISTANCE(geometry, POINT) ASC LIMIT k    by geodesic distance
  radius keys  the radius row (`--keys-radius`), each side returning the keys of the points it finds:
               varnoke the slugs of the hits of SELECT _key, the peers the same strings taken from a
               list by the positions they find

The peers answer the same questions the way one would with them: candidates from the tree's
bounding boxes, then the exact test in numpy (Vincenty on WGS-84, as varnoke measures) or shapely.
Every engine answers every query once untimed (the warm pass, whose answers are compared), then the
engines take turns over the whole query list, `--repeat` rounds, and each keeps its best round. All
times are time.perf_counter; the process keeps the CPU affinity it was started with (run it under
`taskset -c 0,1` to pin it). Ratio = peer time / varnoke time (> 1: varnoke faster).

`--mode` picks how varnoke holds the data: memory, or a compacted directory opened writable,
read-only or paged (the grid then served from spatialgrid.bin), with `--fresh` nodes put after the
compaction on top.

`--declared` (memory mode) says when the spatial index is declared: after the data (its grid built
over them at once), first (its grid filled one put at a time, re-celled as it grows), or both as two
varnoke engines side by side. Declared first, the puts go one by one and each is timed: the table
of put times gives the mean, the median, the 99.9th percentile and the worst ones with the number
of entries the grid held before them (a re-cell happens at some doubling of that number).

`--dense` puts the points and polygons in a 10 x 10 degree box instead of over Europe (about 280
points within 20 km of a query instead of 30).

Run: PYTHONPATH=build python3 bench/spatial_bench.py [--points N] [--polygons N] [--queries N] [--mode M]
         [--declared after|first|both] [--keys-radius METRES] [--dense]
"""

import argparse
import functools
import gc
import json
import math
import os
import random
import shutil
import sqlite3
import tempfile
import time

import numpy as np
import shapely
from shapely.geometry import Point, Polygon, box

from varnoke import DB

INDEX = "CREATE INDEX ON pt USING spatial (geometry)"
LAT0, LAT1, LON0, LON1 = 35.0, 60.0, -10.0, 30.0
# `--dense`: the same numbers of points and polygons in a 10 x 10 degree box.
DENSE = (45.0, 55.0, 5.0, 15.0)


def star(rng, lat, lon, radius, n=7):
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [(lat + radius * rng.uniform(0.4, 1) * math.sin(a), lon + radius * rng.uniform(0.4, 1) * math.cos(a)) for a in angles]
    return ring + [ring[0]]


def make_data(points, polygons, area, seed=1):
    lat0, lat1, lon0, lon1 = area
    rng = random.Random(seed)
    pts = [(rng.uniform(lat0, lat1), rng.uniform(lon0, lon1)) for _ in range(points)]
    polys = [star(rng, rng.uniform(lat0, lat1), rng.uniform(lon0, lon1), rng.uniform(0.02, 0.3)) for _ in range(polygons)]
    return pts, polys


def point_doc(lat, lon):
    return json.dumps({"_collection": "pt", "geometry": {"type": "Point", "coordinates": [lon, lat]}})


def documents(pts, polys):
    for i, (lat, lon) in enumerate(pts):
        yield f"pt/{i}", point_doc(lat, lon)
    for i, ring in enumerate(polys):
        coords = [[lon, lat] for lat, lon in ring]
        yield f"poly/{i}", json.dumps({"_collection": "poly", "geometry": {"type": "Polygon", "coordinates": [coords]}})


@functools.lru_cache(maxsize=None)
def query_polygons(lat, lon):
    """The query polygons of the within and contains rows, as (lat, lon) rings: a star of about a
    degree and a triangle of about 0.01 degrees round the point, the same for every engine (made
    once, in the untimed pass)."""
    rng = random.Random(f"{lat!r} {lon!r}")
    return star(rng, lat, lon, 1.0), star(rng, lat, lon, 0.01, 3)


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{lon!r} {lat!r}" for lat, lon in ring) + "))"


def shapely_polygon(ring):
    return Polygon([(lon, lat) for lat, lon in ring])


def load(db, docs, chunk=50000):
    for start in range(0, len(docs), chunk):
        db.put_many(docs[start:start + chunk])


# ---- geodesic distance, as varnoke measures it -------------------------------------------------------

WGS84_F = 1 / 298.257223563
WGS84_B = 6356752.314245179
A2_MINUS_B2 = 272331606107.5547
B2 = 40408299984661.445


def vincenty(lat1, lon1, lat2, lon2):
    """Vincenty's inverse formula on WGS-84, in metres, one pair (plain floats: the peers call it
    for the few pairs the sphere leaves open, where numpy's per-call cost would dominate)."""
    lam0 = math.radians(lon2 - lon1)
    u1 = math.atan((1 - WGS84_F) * math.tan(math.radians(lat1)))
    u2 = math.atan((1 - WGS84_F) * math.tan(math.radians(lat2)))
    su1, cu1, su2, cu2 = math.sin(u1), math.cos(u1), math.sin(u2), math.cos(u2)
    lam = lam0
    for _ in range(200):
        sl, cl = math.sin(lam), math.cos(lam)
        x, y = cu2 * sl, cu1 * su2 - su1 * cu2 * cl
        ss = math.sqrt(x * x + y * y)
        if ss == 0:
            return 0.0
        cs = su1 * su2 + cu1 * cu2 * cl
        sigma = math.atan2(ss, cs)
        sa = cu1 * cu2 * sl / ss
        c2a = 1 - sa * sa
        c2sm = cs - 2 * su1 * su2 / c2a if c2a != 0 else 0.0
        c = WGS84_F / 16 * c2a * (4 + WGS84_F * (4 - 3 * c2a))
        nxt = lam0 + (1 - c) * WGS84_F * sa * (sigma + c * ss * (c2sm + c * cs * (-1 + 2 * c2sm * c2sm)))
        settled = abs(nxt - lam) < 1e-12
        lam = nxt
        if settled:
            break
    usq = c2a * A2_MINUS_B2 / B2
    a = 1 + usq / 16384 * (4096 + usq * (-768 + usq * (320 - 175 * usq)))
    b = usq / 1024 * (256 + usq * (-128 + usq * (74 - 47 * usq)))
    ds = b * ss * (c2sm + b / 4 * (cs * (-1 + 2 * c2sm * c2sm) - b / 6 * c2sm * (-3 + 4 * ss * ss) * (-3 + 4 * c2sm * c2sm)))
    return WGS84_B * a * (sigma - ds)


SPHERE = 6371008.8


def haversine(lat, lon, qlat, qlon):
    """Great-circle distance on the mean sphere, in metres."""
    p1, p2 = np.radians(lat), math.radians(qlat)
    h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * math.cos(p2) * np.sin(np.radians(qlon - lon) / 2) ** 2
    return 2 * SPHERE * np.arcsin(np.sqrt(np.minimum(h, 1.0)))


# The geodesic on WGS-84 lies within [0.9944, 1.0045] of the great circle on the mean sphere: the
# sphere decides the clear cases, Vincenty the rest.
APART = 1.0045 / 0.9944


def within(lat, lon, qlat, qlon, metres):
    d = haversine(lat, lon, qlat, qlon)
    keep = d * 1.01 < metres
    for i in np.flatnonzero(~keep & (d * 0.99 <= metres)):
        keep[i] = vincenty(qlat, qlon, lat[i], lon[i]) <= metres
    return keep


def rank(idx, lat, lon, qlat, qlon, k):
    """The k nearest of `idx` by geodesic distance, ties by index: ordered by great-circle distance,
    then re-ordered by Vincenty within each run of points whose great-circle distances lie too close
    for the sphere to order them."""
    d = haversine(lat[idx], lon[idx], qlat, qlon)
    order = np.lexsort((idx, d))
    idx, d = idx[order], d[order]
    out, start = [], 0
    while start < len(idx) and len(out) < k:
        end = start + 1
        while end < len(idx) and d[end] <= d[end - 1] * APART:
            end += 1
        run = [int(i) for i in idx[start:end]]
        if len(run) > 1:
            run.sort(key=lambda i: (vincenty(qlat, qlon, lat[i], lon[i]), i))
        out += run
        start = end
    return out[:k]


def search_box(lat, lon, metres):
    """(min lat, min lon, max lat, max lon) around the point, 1% wider than the radius needs."""
    dlat = metres / 1000 * 1.01 / 111
    dlon = dlat / max(abs(math.cos(math.radians(lat))), 0.01)
    return lat - dlat, lon - dlon, lat + dlat, lon + dlon


# ---- the engines -------------------------------------------------------------------------------------

class Varnoke:
    def __init__(self, db, radius, k, name="varnoke", keys_radius=None):
        self.db, self.radius, self.k, self.name = db, radius, k, name
        self.keys_radius = keys_radius or radius

    def radius_query(self, lat, lon):
        return self.db.query(f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), {self.radius!r})")

    def radius_keys(self, lat, lon):
        hits = self.db.query(f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, POINT({lon!r} {lat!r}), {self.keys_radius!r})")
        return [hit.slug for hit in hits]

    def contains(self, lat, lon):
        return self.db.query(f"SELECT _key FROM poly WHERE ST_CONTAINS(geometry, POINT({lon!r} {lat!r}))")

    def within_polygon(self, lat, lon):
        return self.db.query(f"SELECT _key FROM poly WHERE ST_WITHIN(geometry, {polygon_sql(query_polygons(lat, lon)[0])})")

    def contains_polygon(self, lat, lon):
        return self.db.query(f"SELECT _key FROM poly WHERE ST_CONTAINS(geometry, {polygon_sql(query_polygons(lat, lon)[1])})")

    def intersects_polygon(self, lat, lon):
        return self.db.query(f"SELECT _key FROM poly WHERE ST_INTERSECTS(geometry, {polygon_sql(query_polygons(lat, lon)[0])})")

    def nearest(self, lat, lon):
        return self.db.query(f"SELECT _key FROM pt ORDER BY ST_DISTANCE(geometry, POINT({lon!r} {lat!r})) ASC LIMIT {self.k}")

    @staticmethod
    def ids(rows):
        return [int((hit if isinstance(hit, str) else hit.slug).split("/")[1]) for hit in rows]


class Strtree:
    name = "shapely STRtree"

    def __init__(self, pts, polys, radius, k, keys_radius=None):
        self.radius, self.k = radius, k
        self.keys_radius = keys_radius or radius
        self.keys = [f"pt/{i}" for i in range(len(pts))]
        self.lat = np.array([p[0] for p in pts])
        self.lon = np.array([p[1] for p in pts])
        self.point_tree = shapely.STRtree(shapely.points(self.lon, self.lat))
        self.poly_tree = shapely.STRtree([Polygon([(lon, lat) for lat, lon in ring]) for ring in polys])

    def _box(self, lat, lon, metres):
        a, b, c, d = search_box(lat, lon, metres)
        return self.point_tree.query(box(b, a, d, c))

    def radius_query(self, lat, lon):
        idx = self._box(lat, lon, self.radius)
        return idx[within(self.lat[idx], self.lon[idx], lat, lon, self.radius)]

    def radius_keys(self, lat, lon):
        idx = self._box(lat, lon, self.keys_radius)
        keys = self.keys
        return [keys[i] for i in idx[within(self.lat[idx], self.lon[idx], lat, lon, self.keys_radius)]]

    def contains(self, lat, lon):
        return self.poly_tree.query(Point(lon, lat), predicate="within")

    def within_polygon(self, lat, lon):
        # The predicate reads (query, tree geometry): the query contains the stored polygon.
        return self.poly_tree.query(shapely_polygon(query_polygons(lat, lon)[0]), predicate="contains")

    def contains_polygon(self, lat, lon):
        return self.poly_tree.query(shapely_polygon(query_polygons(lat, lon)[1]), predicate="within")

    def intersects_polygon(self, lat, lon):
        return self.poly_tree.query(shapely_polygon(query_polygons(lat, lon)[0]), predicate="intersects")

    def nearest(self, lat, lon):
        return nearest_by_boxes(self, lat, lon, self.k)

    ids = staticmethod(lambda out: [int(i.split("/")[1]) if isinstance(i, str) else int(i) for i in out])


class StrtreeSphere(Strtree):
    """The radius rows the quickest way shapely answers them: the tree's candidates in the query's
    bounding box (`shapely.box`), kept by numpy's haversine on the mean sphere alone. The sphere
    errs by up to 0.5% against the ellipsoid, so its answers may differ from the exact ones at the
    rim: check() lets them differ there only."""
    name = "STRtree + haversine"
    rows = ("radius_query", "radius_keys")
    sphere = True

    def __init__(self, exact):
        self.__dict__.update(exact.__dict__)
        # Radians and cosines made once; the radius compared as the haversine it gives.
        self.lat_r, self.lon_r = np.radians(self.lat), np.radians(self.lon)
        self.cos_lat = np.cos(self.lat_r)

    def _within(self, lat, lon, metres):
        a, b, c, d = search_box(lat, lon, metres)
        idx = self.point_tree.query(shapely.box(b, a, d, c))
        qlat, qlon = math.radians(lat), math.radians(lon)
        h = (np.sin((self.lat_r[idx] - qlat) * 0.5) ** 2 +
             self.cos_lat[idx] * (math.cos(qlat) * np.sin((self.lon_r[idx] - qlon) * 0.5) ** 2))
        return idx[h <= math.sin(metres / (2 * SPHERE)) ** 2]

    def radius_query(self, lat, lon):
        return self._within(lat, lon, self.radius)

    def radius_keys(self, lat, lon):
        keys = self.keys
        return [keys[i] for i in self._within(lat, lon, self.keys_radius)]


class SqliteRtree:
    name = "sqlite3 R*Tree"

    def __init__(self, pts, polys, radius, k, keys_radius=None):
        self.radius, self.k = radius, k
        self.keys_radius = keys_radius or radius
        self.keys = [f"pt/{i}" for i in range(len(pts))]
        self.con = sqlite3.connect(":memory:")
        self.con.execute("CREATE VIRTUAL TABLE pt USING rtree(id, min_lat, max_lat, min_lon, max_lon)")
        self.con.execute("CREATE VIRTUAL TABLE poly USING rtree(id, min_lat, max_lat, min_lon, max_lon)")
        self.con.executemany("INSERT INTO pt VALUES (?, ?, ?, ?, ?)", ((i, p[0], p[0], p[1], p[1]) for i, p in enumerate(pts)))
        self.con.executemany(
            "INSERT INTO poly VALUES (?, ?, ?, ?, ?)",
            ((i, min(q[0] for q in r), max(q[0] for q in r), min(q[1] for q in r), max(q[1] for q in r)) for i, r in enumerate(polys)))
        self.lat = np.array([p[0] for p in pts])
        self.lon = np.array([p[1] for p in pts])
        self.polys = [Polygon([(lon, lat) for lat, lon in ring]) for ring in polys]

    def _query(self, table, a, b, c, d):
        rows = self.con.execute(f"SELECT id FROM {table} WHERE max_lat >= ? AND min_lat <= ? AND max_lon >= ? AND min_lon <= ?",
                                (a, c, b, d)).fetchall()
        return np.array([r[0] for r in rows], dtype=np.int64)

    def _box(self, lat, lon, metres):
        return self._query("pt", *search_box(lat, lon, metres))

    def radius_query(self, lat, lon):
        idx = self._box(lat, lon, self.radius)
        return idx[within(self.lat[idx], self.lon[idx], lat, lon, self.radius)] if len(idx) else idx

    def radius_keys(self, lat, lon):
        idx = self._box(lat, lon, self.keys_radius)
        if not len(idx):
            return []
        keys = self.keys
        return [keys[i] for i in idx[within(self.lat[idx], self.lon[idx], lat, lon, self.keys_radius)]]

    def contains(self, lat, lon):
        p = Point(lon, lat)
        return [i for i in self._query("poly", lat, lon, lat, lon) if self.polys[i].contains(p)]

    def _polygon_candidates(self, query):
        lon0, lat0, lon1, lat1 = query.bounds
        return self._query("poly", lat0, lon0, lat1, lon1)

    def within_polygon(self, lat, lon):
        q = shapely_polygon(query_polygons(lat, lon)[0])
        return [i for i in self._polygon_candidates(q) if self.polys[i].within(q)]

    def contains_polygon(self, lat, lon):
        q = shapely_polygon(query_polygons(lat, lon)[1])
        return [i for i in self._polygon_candidates(q) if self.polys[i].contains(q)]

    def intersects_polygon(self, lat, lon):
        q = shapely_polygon(query_polygons(lat, lon)[0])
        return [i for i in self._polygon_candidates(q) if self.polys[i].intersects(q)]

    def nearest(self, lat, lon):
        return nearest_by_boxes(self, lat, lon, self.k)

    ids = staticmethod(lambda out: [int(i.split("/")[1]) if isinstance(i, str) else int(i) for i in out])


def nearest_by_boxes(engine, lat, lon, k):
    """Grows a box until it holds k points, then ranks the points within 1.02 times the k-th
    great-circle distance (the k nearest by geodesic distance lie within APART times it)."""
    metres = 20000.0
    while True:
        idx = engine._box(lat, lon, metres)
        if len(idx) >= k or metres > 4e7:
            break
        metres *= 2
    if len(idx) == 0:
        return []
    kth = np.partition(haversine(engine.lat[idx], engine.lon[idx], lat, lon), min(k, len(idx)) - 1)[min(k, len(idx)) - 1]
    return rank(engine._box(lat, lon, kth * 1.02), engine.lat, engine.lon, lat, lon, k)


# ---- varnoke's open modes ------------------------------------------------------------------------------

def open_varnoke(mode, docs, fresh, root):
    if mode == "memory":
        db = DB()
        load(db, docs)
        db.execute(INDEX)
        return db
    path = os.path.join(root, "db")
    with DB(path) as db:
        load(db, docs)
        db.execute(INDEX)
        db.compact()
    db = {"writable": DB, "read-only": DB.open_read_only, "paged": DB.open_paged}[mode](path)
    if fresh and mode != "read-only":
        db.put_many(fresh)
    return db


def declared_first(docs):
    """A database in memory whose spatial index is declared before the puts, which go one by one:
    the database and each put's time in seconds."""
    db = DB()
    db.execute(INDEX)
    times = []
    clock = time.perf_counter
    gc.disable()
    try:
        for slug, text in docs:
            start = clock()
            db.put(slug, text)
            times.append(clock() - start)
    finally:
        gc.enable()
    return db, times


def report_puts(times):
    ordered = sorted(times)
    mean = sum(times) / len(times)
    worst = sorted(range(len(times)), key=lambda i: -times[i])[:5]
    print(f"\nputs with the index declared first: {len(times)}, mean {mean * 1e6:.2f} µs, median "
          f"{ordered[len(ordered) // 2] * 1e6:.2f} µs, 99.9th percentile {ordered[int(len(ordered) * 0.999)] * 1e6:.1f} µs, "
          f"worst (entries held before: µs) " + ", ".join(f"{i}: {times[i] * 1e6:.0f}" for i in worst))


def fresh_points(count, area, seed=3):
    """Points put after the compaction, keys past the bulk ones."""
    lat0, lat1, lon0, lon1 = area
    rng = random.Random(seed)
    return [(rng.uniform(lat0, lat1), rng.uniform(lon0, lon1)) for _ in range(count)]


# ---- the run -----------------------------------------------------------------------------------------

def timed(fn, queries):
    start = time.perf_counter()
    for q in queries:
        fn(*q)
    return time.perf_counter() - start


def measure(row, engines, queries, repeat):
    """Warm pass with answers, then interleaved rounds; the best round per engine (of the engines
    that answer the row)."""
    engines = [e for e in engines if row in getattr(e, "rows", (row,))]
    answers = {e.name: [e.ids(getattr(e, row)(*q)) for q in queries] for e in engines}
    best = {e.name: math.inf for e in engines}
    for _ in range(repeat):
        for e in engines:
            best[e.name] = min(best[e.name], timed(getattr(e, row), queries))
    return answers, best


def check(row, answers, ordered, rim=None):
    """Every other engine gives varnoke's answers: the same ids (in the same order for
    nearest-first). An engine measuring on the sphere (in `rim`'s names) may differ only at points
    `rim` says lie within the sphere's error of the radius."""
    ours = answers["varnoke"]
    for name, theirs in answers.items():
        for i, (a, b) in enumerate(zip(ours, theirs)):
            if (a if ordered else sorted(a)) == (b if ordered else sorted(b)):
                continue
            differ = sorted(set(a) ^ set(b))
            if rim is not None and name in rim[0] and all(rim[1](i, point) for point in differ):
                continue
            raise SystemExit(f"{row}: {name} differs from varnoke on query {i}: {differ[:10]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--polygons", type=int, default=5_000)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=5, help="timed rounds per engine (best kept)")
    parser.add_argument("--radius", type=float, default=20000.0, help="metres")
    parser.add_argument("--keys-radius", type=float, default=None,
                        help="metres, of the row returning keys (default: --radius)")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--mode", choices=["memory", "writable", "read-only", "paged"], default="memory")
    parser.add_argument("--fresh", type=int, default=0, help="points put after the compaction (directory modes)")
    parser.add_argument("--dense", action="store_true",
                        help="the points and polygons in a 10 x 10 degree box (lat 45..55, lon 5..15)")
    parser.add_argument("--declared", choices=["after", "first", "both"], default="after",
                        help="memory mode: the spatial index declared after the data, before it, or both side by side")
    args = parser.parse_args()
    if args.declared != "after" and args.mode != "memory":
        parser.error("--declared first|both needs --mode memory")

    area = DENSE if args.dense else (LAT0, LAT1, LON0, LON1)
    pts, polys = make_data(args.points, args.polygons, area)
    fresh = fresh_points(args.fresh, area) if args.mode not in ("memory", "read-only") else []
    docs = list(documents(pts, polys))
    rng = random.Random(7)
    lat0, lat1, lon0, lon1 = area
    queries = [(rng.uniform(lat0 + 1, lat1 - 1), rng.uniform(lon0 + 1, lon1 - 1)) for _ in range(args.queries)]
    affinity = sorted(os.sched_getaffinity(0))
    print(f"{args.points} points + {len(fresh)} put later, {args.polygons} polygons, "
          f"{'in a 10 x 10 degree box' if args.dense else 'over Europe'}, {args.queries} queries per row, "
          f"best of {args.repeat}, mode {args.mode}, index declared {args.declared}, CPUs {affinity}")

    root = tempfile.mkdtemp(prefix="spatial_bench_")
    try:
        fresh_docs = [(f"pt/{args.points + i}", point_doc(lat, lon)) for i, (lat, lon) in enumerate(fresh)]
        ours = []
        if args.declared != "first":
            ours.append(Varnoke(open_varnoke(args.mode, docs, fresh_docs, root), args.radius, args.k,
                                keys_radius=args.keys_radius))
        if args.declared != "after":
            db, put_times = declared_first(docs)
            report_puts(put_times)
            ours.append(Varnoke(db, args.radius, args.k, "varnoke" if args.declared == "first" else "declared first",
                                keys_radius=args.keys_radius))
        everything = pts + fresh
        exact = Strtree(everything, polys, args.radius, args.k, args.keys_radius)
        peers = [exact, StrtreeSphere(exact), SqliteRtree(everything, polys, args.radius, args.k, args.keys_radius)]
        lat_all, lon_all = exact.lat, exact.lon

        def at_rim(metres):
            def near(i, point):
                d = float(haversine(lat_all[point:point + 1], lon_all[point:point + 1], *queries[i])[0])
                return 0.99 * metres <= d <= 1.01 * metres
            return ({StrtreeSphere.name}, near)
        engines = ours + peers
        rows = [("radius_query", f"radius {args.radius / 1000:g} km", False), ("contains", "point in polygon", False),
                ("within_polygon", "polygons within a polygon", False),
                ("contains_polygon", "polygons containing a polygon", False),
                ("intersects_polygon", "polygons meeting a polygon", False),
                ("nearest", f"nearest-first LIMIT {args.k}", True),
                ("radius_keys", f"radius {(args.keys_radius or args.radius) / 1000:g} km, keys", False)]
        columns = [e.name for e in engines]
        print("\n| row | " + " | ".join(f"{name} µs/query" for name in columns) +
              " | rows/query | " + " | ".join(f"ratio {e.name}" for e in peers) + " |")
        print("|---" * (len(columns) + 2 + len(peers)) + "|")
        for row, title, ordered in rows:
            answers, best = measure(row, engines, queries, args.repeat)
            metres = {"radius_query": args.radius, "radius_keys": args.keys_radius or args.radius}.get(row)
            check(title, answers, ordered, at_rim(metres) if metres else None)
            per = {name: seconds / len(queries) * 1e6 for name, seconds in best.items()}
            hits = sum(len(a) for a in answers["varnoke"]) / len(queries)
            print(f"| {title} | " + " | ".join(f"{per[name]:.1f}" if name in per else "–" for name in columns) +
                  f" | {hits:.1f} | " +
                  " | ".join(f"{per[e.name] / per['varnoke']:.2f}" if e.name in per else "–" for e in peers) + " |")
        for e in ours:
            e.db.close()
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
