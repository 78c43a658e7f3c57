"""A reference for the distance from a point to a GeoJSON geometry on the WGS-84 ellipsoid, written
apart from the engine's: Vincenty's inverse and direct formulas, and the nearest point of a
geodesic segment found by sampling the segment by length and narrowing the best bracket by golden
section. Coordinates are (lat, lon) pairs in degrees unless said otherwise; distances are metres.

`geometry_distance` measures a geometry part by part: 0 inside a polygon (a hole is outside), else
the nearest point of any line segment or ring edge (rings closed, holes' edges included) or lone
point. Spherical estimates with generous margins pick the segments worth measuring exactly; they
hold for segments up to a few hundred kilometres, which is what the random shapes of the tests
hold (`segment_distance` alone has no such limit)."""

import math

from shapely.geometry import Point
from shapely.geometry import shape as shapely_shape

RAD = math.pi / 180
A_AXIS = 6378137.0
F = 1 / 298.257223563
B_AXIS = A_AXIS * (1 - F)
MEAN_RADIUS = 6371008.8


def inverse(lat1, lon1, lat2, lon2):
    """(metres, azimuth at the first point in radians)."""
    L = (lon2 - lon1) * RAD
    u1 = math.atan((1 - F) * math.tan(lat1 * RAD))
    u2 = math.atan((1 - F) * math.tan(lat2 * RAD))
    su1, cu1, su2, cu2 = math.sin(u1), math.cos(u1), math.sin(u2), math.cos(u2)
    lam = L
    for _ in range(500):
        sl, cl = math.sin(lam), math.cos(lam)
        ss = math.hypot(cu2 * sl, cu1 * su2 - su1 * cu2 * cl)
        if ss == 0:
            return 0.0, 0.0
        cs = su1 * su2 + cu1 * cu2 * cl
        sigma = math.atan2(ss, cs)
        sa = cu1 * cu2 * sl / ss
        c2a = 1 - sa * sa
        c2m = cs - 2 * su1 * su2 / c2a if c2a != 0 else 0.0
        C = F / 16 * c2a * (4 + F * (4 - 3 * c2a))
        previous = lam
        lam = L + (1 - C) * F * sa * (sigma + C * ss * (c2m + C * cs * (-1 + 2 * c2m * c2m)))
        if abs(lam - previous) < 1e-13:
            break
    usq = c2a * (A_AXIS ** 2 - B_AXIS ** 2) / B_AXIS ** 2
    big_a = 1 + usq / 16384 * (4096 + usq * (-768 + usq * (320 - 175 * usq)))
    big_b = usq / 1024 * (256 + usq * (-128 + usq * (74 - 47 * usq)))
    delta = big_b * ss * (c2m + big_b / 4 * (cs * (-1 + 2 * c2m * c2m)
                                             - big_b / 6 * c2m * (-3 + 4 * ss * ss) * (-3 + 4 * c2m * c2m)))
    azimuth = math.atan2(cu2 * math.sin(lam), cu1 * su2 - su1 * cu2 * math.cos(lam))
    return B_AXIS * big_a * (sigma - delta), azimuth


def direct(lat1, lon1, azimuth, metres):
    """The point `metres` along the geodesic leaving (lat1, lon1) at `azimuth` (radians)."""
    u1 = math.atan((1 - F) * math.tan(lat1 * RAD))
    su1, cu1 = math.sin(u1), math.cos(u1)
    sa1, ca1 = math.sin(azimuth), math.cos(azimuth)
    sigma1 = math.atan2(math.tan(u1), ca1)
    sa = cu1 * sa1
    c2a = 1 - sa * sa
    usq = c2a * (A_AXIS ** 2 - B_AXIS ** 2) / B_AXIS ** 2
    big_a = 1 + usq / 16384 * (4096 + usq * (-768 + usq * (320 - 175 * usq)))
    big_b = usq / 1024 * (256 + usq * (-128 + usq * (74 - 47 * usq)))
    sigma = metres / (B_AXIS * big_a)
    for _ in range(100):
        c2m = math.cos(2 * sigma1 + sigma)
        ss, cs = math.sin(sigma), math.cos(sigma)
        delta = big_b * ss * (c2m + big_b / 4 * (cs * (-1 + 2 * c2m * c2m)
                                                 - big_b / 6 * c2m * (-3 + 4 * ss * ss) * (-3 + 4 * c2m * c2m)))
        previous = sigma
        sigma = metres / (B_AXIS * big_a) + delta
        if abs(sigma - previous) < 1e-14:
            break
    ss, cs = math.sin(sigma), math.cos(sigma)
    c2m = math.cos(2 * sigma1 + sigma)
    t = su1 * ss - cu1 * cs * ca1
    lat2 = math.atan2(su1 * cs + cu1 * ss * ca1, (1 - F) * math.hypot(sa, t))
    lam = math.atan2(ss * sa1, cu1 * cs - su1 * ss * ca1)
    C = F / 16 * c2a * (4 + F * (4 - 3 * c2a))
    L = lam - (1 - C) * F * sa * (sigma + C * ss * (c2m + C * cs * (-1 + 2 * c2m * c2m)))
    return lat2 / RAD, lon1 + L / RAD


def point_distance(a, p):
    return inverse(a[0], a[1], p[0], p[1])[0]


def segment_distance(a, b, p, samples=16, tolerance=1e-5):
    """The distance from p to the nearest point of the geodesic a -> b: the best of `samples` points
    spaced evenly by length, then golden section inside the bracket round it until it is narrower
    than `tolerance` metres."""
    length, azimuth = inverse(a[0], a[1], b[0], b[1])
    if length == 0:
        return point_distance(a, p)
    at = lambda s: point_distance(direct(a[0], a[1], azimuth, s), p)
    spots = [length * i / samples for i in range(samples + 1)]
    values = [at(s) for s in spots]
    k = min(range(len(spots)), key=values.__getitem__)
    lo, hi = spots[max(k - 1, 0)], spots[min(k + 1, samples)]
    best = values[k]
    g = (math.sqrt(5) - 1) / 2
    x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
    f1, f2 = at(x1), at(x2)
    while hi - lo > tolerance:
        if f1 < f2:
            hi, x2, f2 = x2, x1, f1
            x1 = hi - g * (hi - lo)
            f1 = at(x1)
        else:
            lo, x1, f1 = x1, x2, f2
            x2 = lo + g * (hi - lo)
            f2 = at(x2)
    return min(best, f1, f2)


def sphere_segment_estimate(a, b, p):
    """The distance from p to the great-circle arc a -> b on the mean sphere."""
    def angle(x, y):
        h = (math.sin((y[0] - x[0]) * RAD / 2) ** 2
             + math.cos(x[0] * RAD) * math.cos(y[0] * RAD) * math.sin((y[1] - x[1]) * RAD / 2) ** 2)
        return 2 * math.asin(math.sqrt(min(h, 1.0)))

    def bearing(x, y):
        p1, p2, dl = x[0] * RAD, y[0] * RAD, (y[1] - x[1]) * RAD
        return math.atan2(math.sin(dl) * math.cos(p2), math.cos(p1) * math.sin(p2) - math.sin(p1) * math.cos(p2) * math.cos(dl))

    ab, ap = angle(a, b), angle(a, p)
    if ab == 0:
        return ap * MEAN_RADIUS
    t = bearing(a, p) - bearing(a, b)
    cross = math.asin(math.sin(ap) * math.sin(t))
    along = math.acos(max(-1.0, min(1.0, math.cos(ap) / math.cos(cross))))
    if math.cos(t) < 0 or along > ab:
        return min(ap, angle(b, p)) * MEAN_RADIUS
    return abs(cross) * MEAN_RADIUS


def margins(estimate):
    """Bounds round the geodesic distance of a spherical estimate (short segments)."""
    return 0.99 * estimate - 50, 1.01 * estimate + 50


def parts(g):
    """(lone points, segments) of a GeoJSON geometry, (lat, lon); rings closed, holes included."""
    kind, coordinates = g["type"], g["coordinates"]
    ll = lambda pos: (pos[1], pos[0])
    if kind == "Point":
        return [ll(coordinates)], []
    if kind == "MultiPoint":
        return [ll(p) for p in coordinates], []
    lines, rings = [], []
    if kind == "LineString":
        lines = [coordinates]
    elif kind == "MultiLineString":
        lines = coordinates
    elif kind == "Polygon":
        rings = coordinates
    elif kind == "MultiPolygon":
        rings = [ring for polygon in coordinates for ring in polygon]
    points, segments = [], []
    for line in lines:
        if len(line) == 1:
            points.append(ll(line[0]))
        segments += [(ll(x), ll(y)) for x, y in zip(line, line[1:])]
    for ring in rings:
        closed = ring if ring[0] == ring[-1] else ring + ring[:1]
        segments += [(ll(x), ll(y)) for x, y in zip(closed, closed[1:])]
    return points, segments


def inside(g, lat, lon):
    return g["type"] in ("Polygon", "MultiPolygon") and shapely_shape(g).contains(Point(lon, lat))


def distance_bounds(g, lat, lon):
    """(low, high) round the geometry's distance from (lat, lon), from spherical estimates; each
    segment's own bounds alongside."""
    p = (lat, lon)
    if inside(g, lat, lon):
        return 0.0, 0.0, []
    points, segments = parts(g)
    exact = [point_distance(q, p) for q in points]
    bounded = [(margins(sphere_segment_estimate(a, b, p)), a, b) for a, b in segments]
    low = min(exact + [lo for (lo, _), _, _ in bounded])
    high = min(exact + [hi for (_, hi), _, _ in bounded])
    return low, high, (exact, bounded)


def geometry_distance(g, lat, lon):
    low, high, measured = distance_bounds(g, lat, lon)
    if not measured:
        return 0.0
    exact, bounded = measured
    best = min(exact, default=math.inf)
    for (lo, _), a, b in sorted(bounded, key=lambda x: x[0][0]):
        if lo > best:
            break
        best = min(best, segment_distance(a, b, (lat, lon)))
    return best


def within_verdict(g, lat, lon, bound, strict=False, tie=0.005):
    """Whether the geometry lies within `bound` (strictly below it when `strict`), None when its
    distance lies within `tie` of the bound (either answer is right)."""
    low, high, _ = distance_bounds(g, lat, lon)
    if high < bound * (1 - tie):
        return True
    if low > bound * (1 + tie):
        return False
    d = geometry_distance(g, lat, lon)
    if abs(d - bound) < tie * bound:
        return None
    return d < bound if strict else d <= bound


def nearest(geometries, lat, lon, k):
    """The keys of the k geometries nearest (lat, lon), nearest first (ties by key): measured exactly
    only where the spherical bounds leave them among the first k."""
    bounds = {key: distance_bounds(g, lat, lon)[:2] for key, g in geometries.items()}
    highs = sorted(high for _, high in bounds.values())
    reach = highs[min(k, len(highs)) - 1]
    ranked = sorted((geometry_distance(geometries[key], lat, lon), key) for key, (low, _) in bounds.items() if low <= reach)
    return [key for _, key in ranked[:k]]
