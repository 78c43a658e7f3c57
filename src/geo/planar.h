// Planar geometry in plain latitude/longitude degrees, latitude the vertical axis: the even-odd point
// test, segment meetings, and whether a polygon covers a line or another polygon. A ring is a closed
// polygon whether or not its last point repeats its first. Nothing here fails.
#pragma once

#include <span>

#include "geo/geometry.h"

namespace varnoke {

// Segments s→r and q→p cross properly or touch (collinear overlap included).
bool segments_meet(LatLon s, LatLon r, LatLon q, LatLon p);

// Even-odd test; a ring of fewer than 3 points contains nothing. A point on the ring is inside on
// some edges and outside on others.
bool ring_contains_point(std::span<const LatLon> ring, double lat, double lon);
// The outer ring contains the point and none of the holes does.
bool shape_contains_point(const Shape& shape, double lat, double lon);

// A polygon as containment reads it: the region of its outer ring less the regions of its holes
// (each by the even-odd rule), with its boundary. An outer ring of fewer than 3 points has no region.
struct Area {
  std::span<const LatLon> outer;
  std::span<const Ring> holes;
};

// The area of a non-empty shape.
inline Area area_of(const Shape& shape) { return Area{shape.front(), std::span<const Ring>(shape).subspan(1)}; }

// Every point of the path lies in the area. A path whose positions are all one point is that point,
// decided by the even-odd rule alone (ring_contains_point, outside the holes). A longer one is its
// segments between consecutive positions, and from the last back to the first when `closed`: they
// may run along the boundary and touch it, but not leave the area. Vacuously true when empty.
bool area_covers_path(const Area& area, std::span<const LatLon> path, bool closed);

// Every point of the region of `ring` lies in the area: the ring, closed, is covered and no hole of
// the area lies inside it.
bool area_covers_ring(const Area& area, std::span<const LatLon> ring);

// Every point of the region of `ring` (at least 3 points, not all on one latitude) lies in the
// union of the shapes, their boundaries included: across an edge two parts share, over a corner
// they touch, and over a part that fills another's hole. Decided band by band between the latitudes
// of the vertices and of the crossings of two edges inside the ring's box, along the line halfway;
// a gap between the parts narrower than 1e-12 of the largest longitude (at least 1) does not count.
bool shapes_cover_region(std::span<const Shape> shapes, std::span<const LatLon> ring);

}  // namespace varnoke
