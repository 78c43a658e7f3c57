"""Spatial queries: varnoke's grid against a full scan, shapely's STRtree and sqlite3's R*Tree, in
one run on the same data (random points and star-shaped polygons over Europe).

  radius       ST_DWITHIN(geometry, POINT, r) over the points       exact geodesic test on each candidate
  containment  ST_CONTAINS(geometry, POINT) over the polygons       even-odd / shapely contains
  nearest      ORDER BY ST_DISTANCE(geometry, POINT) ASC LIMIT k    by centroid distance
  grid build   CREATE INDEX ... USING spatial over every node
  grid load    open of a compacted directory with and without its spatialgrid.bin

The peers answer the same questions the way one would with them: candidates from the tree's
bounding boxes, then the exact test in Python/numpy (haversine for distances). The full scan is
varnoke without a spatial index (every node read and tested), and for nearest-first a numpy pass
over every point's distance.

Run: PYTHONPATH=build python3 bench/spatial_bench.py [--points N] [--polygons N] [--queries N]
"""

import argparse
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

LAT0, LAT1, LON0, LON1 = 35.0, 60.0, -10.0, 30.0
R = 6371000.0


def star(rng, lat, lon, radius, n=7):
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [(lat + radius * rng.uniform(0.4, 1) * math.sin(a), lon + radius * rng.uniform(0.4, 1) * math.cos(a)) for a in angles]
    return ring + [ring[0]]


def make_data(points, polygons, seed=1):
    rng = random.Random(seed)
    pts = [(rng.uniform(LAT0, LAT1), rng.uniform(LON0, LON1)) for _ in range(points)]
    polys = [star(rng, rng.uniform(LAT0, LAT1), rng.uniform(LON0, LON1), rng.uniform(0.02, 0.3)) for _ in range(polygons)]
    return pts, polys


def documents(pts, polys):
    for i, (lat, lon) in enumerate(pts):
        yield f"pt/{i}", json.dumps({"_collection": "pt", "geometry": {"type": "Point", "coordinates": [lon, lat]}})
    for i, ring in enumerate(polys):
        coords = [[lon, lat] for lat, lon in ring]
        yield f"poly/{i}", json.dumps({"_collection": "poly", "geometry": {"type": "Polygon", "coordinates": [coords]}})


def load(db, pts, polys, chunk=50000):
    docs = list(documents(pts, polys))
    for start in range(0, len(docs), chunk):
        db.put_many(docs[start:start + chunk])


def timed(fn, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        out = fn()
    return (time.perf_counter() - start) / repeat, out


def haversine_np(lat, lon, qlat, qlon):
    p1, p2 = np.radians(lat), math.radians(qlat)
    h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * math.cos(p2) * np.sin((math.radians(qlon) - np.radians(lon)) / 2) ** 2
    return 2 * R * np.arcsin(np.sqrt(h))


def search_box(lat, lon, metres):
    dlat = metres / 1000 * 1.01 / 111
    dlon = dlat / max(abs(math.cos(math.radians(lat))), 0.01)
    return lat - dlat, lon - dlon, lat + dlat, lon + dlon


# ---- the peers ------------------------------------------------------------------------------------

class Strtree:
    def __init__(self, pts, polys):
        self.lat = np.array([p[0] for p in pts])
        self.lon = np.array([p[1] for p in pts])
        self.points = shapely.points(self.lon, self.lat)
        self.point_tree = shapely.STRtree(self.points)
        self.polys = [Polygon([(lon, lat) for lat, lon in ring]) for ring in polys]
        self.poly_tree = shapely.STRtree(self.polys)

    def radius(self, lat, lon, metres):
        a, b, c, d = search_box(lat, lon, metres)
        idx = self.point_tree.query(box(b, a, d, c))
        return idx[haversine_np(self.lat[idx], self.lon[idx], lat, lon) <= metres]

    def contains(self, lat, lon):
        return self.poly_tree.query(Point(lon, lat), predicate="within")

    def nearest(self, lat, lon, k):
        # Grow a box until it holds k points, then rank them and widen once to the k-th distance.
        metres = 20000.0
        while True:
            idx = self.point_tree.query(box(*self._lonlat(lat, lon, metres)))
            if len(idx) >= k or metres > 4e7:
                break
            metres *= 2
        dist = haversine_np(self.lat[idx], self.lon[idx], lat, lon)
        kth = np.sort(dist)[min(k, len(dist)) - 1]
        idx = self.point_tree.query(box(*self._lonlat(lat, lon, kth * 1.02)))
        dist = haversine_np(self.lat[idx], self.lon[idx], lat, lon)
        return idx[np.argsort(dist)[:k]]

    @staticmethod
    def _lonlat(lat, lon, metres):
        a, b, c, d = search_box(lat, lon, metres)
        return b, a, d, c


class SqliteRtree:
    def __init__(self, pts, polys):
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

    def _box(self, table, a, b, c, d):
        rows = self.con.execute(f"SELECT id FROM {table} WHERE max_lat >= ? AND min_lat <= ? AND max_lon >= ? AND min_lon <= ?",
                                (a, c, b, d)).fetchall()
        return np.array([r[0] for r in rows], dtype=np.int64)

    def radius(self, lat, lon, metres):
        idx = self._box("pt", *search_box(lat, lon, metres))
        return idx[haversine_np(self.lat[idx], self.lon[idx], lat, lon) <= metres] if len(idx) else idx

    def contains(self, lat, lon):
        idx = self._box("poly", lat, lon, lat, lon)
        p = Point(lon, lat)
        return [i for i in idx if self.polys[i].contains(p)]

    def nearest(self, lat, lon, k):
        metres = 20000.0
        while True:
            idx = self._box("pt", *search_box(lat, lon, metres))
            if len(idx) >= k or metres > 4e7:
                break
            metres *= 2
        dist = haversine_np(self.lat[idx], self.lon[idx], lat, lon)
        kth = np.sort(dist)[min(k, len(dist)) - 1]
        idx = self._box("pt", *search_box(lat, lon, kth * 1.02))
        dist = haversine_np(self.lat[idx], self.lon[idx], lat, lon)
        return idx[np.argsort(dist)[:k]]


# ---- the run ----------------------------------------------------------------------------------------

def run_queries(label, fn, queries, results):
    seconds, counts = timed(lambda: [fn(q) for q in queries])
    results[label] = (seconds / len(queries), sum(len(c) for c in counts) / len(queries))


def report(title, results, base):
    print(f"\n{title}")
    ours = results[base][0]
    for label, (seconds, hits) in results.items():
        ratio = "" if label == base else f"  varnoke grid is {seconds / ours:8.1f}x faster"
        print(f"  {label:28s} {seconds * 1e3:10.3f} ms/query  {hits:8.1f} rows{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--polygons", type=int, default=10_000)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--scan-queries", type=int, default=3)
    parser.add_argument("--radius", type=float, default=20000.0)
    parser.add_argument("--k", type=int, default=10)
    args = parser.parse_args()

    print(f"{args.points} points, {args.polygons} polygons, {args.queries} queries of each kind")
    pts, polys = make_data(args.points, args.polygons)
    rng = random.Random(7)
    queries = [(rng.uniform(LAT0 + 1, LAT1 - 1), rng.uniform(LON0 + 1, LON1 - 1)) for _ in range(args.queries)]
    scan_queries = queries[:args.scan_queries]

    indexed, scan = DB(), DB()
    seconds, _ = timed(lambda: load(indexed, pts, polys))
    print(f"load into varnoke: {seconds:.1f} s")
    load(scan, pts, polys)
    build_seconds, _ = timed(lambda: indexed.execute("CREATE INDEX ON pt USING spatial (geometry)"))
    tree_seconds, tree = timed(lambda: Strtree(pts, polys))
    rtree_seconds, rtree = timed(lambda: SqliteRtree(pts, polys))
    print(f"build: varnoke grid {build_seconds:.2f} s, shapely STRtree {tree_seconds:.2f} s, sqlite3 R*Tree {rtree_seconds:.2f} s")

    r, k = args.radius, args.k
    radius_sql = lambda q: f"SELECT _key FROM pt WHERE ST_DWITHIN(geometry, POINT({q[1]!r} {q[0]!r}), {r!r})"
    contains_sql = lambda q: f"SELECT _key FROM poly WHERE ST_CONTAINS(geometry, POINT({q[1]!r} {q[0]!r}))"
    nearest_sql = lambda q: f"SELECT _key FROM pt ORDER BY ST_DISTANCE(geometry, POINT({q[1]!r} {q[0]!r})) ASC LIMIT {k}"

    results = {}
    run_queries("varnoke grid", lambda q: indexed.query(radius_sql(q)), queries, results)
    run_queries("varnoke full scan", lambda q: scan.query(radius_sql(q)), scan_queries, results)
    run_queries("shapely STRtree", lambda q: tree.radius(q[0], q[1], r), queries, results)
    run_queries("sqlite3 R*Tree", lambda q: rtree.radius(q[0], q[1], r), queries, results)
    report(f"radius {r:.0f} m", results, "varnoke grid")

    results = {}
    run_queries("varnoke grid", lambda q: indexed.query(contains_sql(q)), queries, results)
    run_queries("varnoke full scan", lambda q: scan.query(contains_sql(q)), scan_queries, results)
    run_queries("shapely STRtree", lambda q: tree.contains(q[0], q[1]), queries, results)
    run_queries("sqlite3 R*Tree", lambda q: rtree.contains(q[0], q[1]), queries, results)
    report("containment of a point", results, "varnoke grid")

    lat = np.array([p[0] for p in pts])
    lon = np.array([p[1] for p in pts])
    results = {}
    run_queries("varnoke grid", lambda q: indexed.query(nearest_sql(q)), queries, results)
    run_queries("numpy full scan", lambda q: np.argpartition(haversine_np(lat, lon, *q), k)[:k], queries, results)
    run_queries("shapely STRtree", lambda q: tree.nearest(q[0], q[1], k), queries, results)
    run_queries("sqlite3 R*Tree", lambda q: rtree.nearest(q[0], q[1], k), queries, results)
    report(f"nearest first, LIMIT {k}", results, "varnoke grid")
    indexed.close()
    scan.close()

    root = tempfile.mkdtemp(prefix="spatial_bench_")
    try:
        path = os.path.join(root, "db")
        with DB(path) as db:
            load(db, pts, polys)
            db.compact()
        grid_bytes = os.path.getsize(os.path.join(path, "spatialgrid.bin"))
        with_file, _ = timed(lambda: DB(path).close())
        os.rename(os.path.join(path, "spatialgrid.bin"), os.path.join(root, "spatialgrid.bin"))
        without_file, _ = timed(lambda: DB(path).close())
        shutil.copy(os.path.join(root, "spatialgrid.bin"), os.path.join(path, "spatialgrid.bin"))
        paged_with, _ = timed(lambda: DB.open_paged(path).close())
        os.remove(os.path.join(path, "spatialgrid.bin"))
        paged_without, _ = timed(lambda: DB.open_paged(path).close())
        print(f"\nspatialgrid.bin: {grid_bytes / 2**20:.1f} MiB")
        print(f"  open (writable):   {with_file:.2f} s with the file, {without_file:.2f} s rebuilding the grid")
        print(f"  open_paged:        {paged_with:.2f} s with the file, {paged_without:.2f} s rebuilding the grid")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
