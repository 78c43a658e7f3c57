#include "geo/planar.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace varnoke {
namespace {

// A concave "U" (latitude, longitude): the notch between the arms, latitudes 1..3 by longitudes
// 1..2, is outside; (1, 1) and (1, 2) are its reflex corners.
const Ring kU = {{0, 0}, {0, 3}, {3, 3}, {3, 2}, {1, 2}, {1, 1}, {3, 1}, {3, 0}};

TEST(GeoPlanar, RingContainsPoint) {
  const Ring& u = kU;
  struct Case {
    double lat, lon;
    bool inside;
  };
  const std::vector<Case> cases = {
      {0.5, 0.5, true}, {2, 0.5, true}, {0.5, 2.5, true}, {2, 1.5, false}, {-1, 1, false}, {1.5, 3.5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ring_contains_point(u, c.lat, c.lon), c.inside) << c.lat << "," << c.lon;
  }
  const Ring two = {{0, 0}, {1, 1}};
  EXPECT_FALSE(ring_contains_point(two, 0.5, 0.5));
  EXPECT_FALSE(ring_contains_point(Ring{}, 0, 0));
}

struct PathCase {
  Ring path;
  bool closed;
  bool covered;
};

TEST(GeoPlanar, PathsInAConcaveArea) {
  const Area u{kU, {}};
  const std::vector<PathCase> cases = {
      {{{0.5, 0.5}, {2.5, 0.5}}, false, true},   // up one arm
      {{{2, 0.5}, {2, 2.5}}, false, false},      // across the notch, crossing its sides
      {{{1, 1}, {1, 2}}, false, true},           // along the notch's floor
      {{{0, 0}, {0, 3}}, false, true},           // along the outer edge
      {{{0, 0.5}, {0, 5}}, false, false},        // along it and beyond
      {{{0.5, 0.5}, {1.5, 1.5}}, false, false},  // through a reflex corner into the notch
      {{{0.5, 0.5}, {1, 1}}, false, true},       // up to that corner only
      {{{0.5, 1}, {1, 1}, {1, 2}, {0.5, 2}}, true, true},
      {{{0.5, 1}, {1.5, 1}, {1.5, 2}, {0.5, 2}}, true, false},  // a box reaching into the notch
      {{{4, 4}, {5, 5}}, false, false},
      {kU, true, true},  // the area's own ring
      {{{2, 1.5}}, false, false},
      {{{0.5, 0.5}, {0.5, 0.5}}, false, true},  // one point, repeated
      {{}, false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(area_covers_path(u, cases[i].path, cases[i].closed), cases[i].covered) << "case " << i;
  }
  EXPECT_FALSE(area_covers_path(Area{Ring{{0, 0}, {0, 3}}, {}}, Ring{{0, 1}, {0, 2}}, false)) << "no region";
}

TEST(GeoPlanar, RingsAndHoles) {
  // The square 0..4 with the hole 1..2 by 1..2.
  const Ring square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const std::vector<Ring> holes = {{{1, 1}, {2, 1}, {2, 2}, {1, 2}}};
  const Area holed{square, holes};
  const std::vector<std::pair<Ring, bool>> cases = {
      {{{0.5, 0.5}, {0.5, 3.5}, {3.5, 3.5}, {3.5, 0.5}}, false},  // around the hole
      {{{1, 1}, {2, 1}, {2, 2}, {1, 2}}, false},                  // the hole itself
      {{{1.2, 1.2}, {1.8, 1.2}, {1.8, 1.8}}, false},              // inside the hole
      {{{2, 1}, {3, 1}, {3, 2}, {2, 2}}, true},                   // beside it, sharing an edge
      {{{2, 2}, {3, 2}, {3, 3}}, true},                           // touching its corner
      {{{0, 0}, {4, 0}, {4, 1}, {0, 1}}, true},                   // along the outer edges
      {{{3, 3}, {5, 3}, {5, 3.5}}, false},                        // reaching out
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(area_covers_ring(holed, cases[i].first), cases[i].second) << "case " << i;
  }
  // A hole whose corners all lie on the ring's edges is still inside it.
  const std::vector<Ring> diamond = {{{1, 2}, {2, 3}, {3, 2}, {2, 1}}};
  EXPECT_FALSE(area_covers_ring(Area{square, diamond}, Ring{{1, 1}, {3, 1}, {3, 3}, {1, 3}}));
}

TEST(GeoPlanar, UnionOfShapesCoversWhatNoOneShapeDoes) {
  // Two triangles splitting the square 0.1..0.7 along its diagonal, with coordinates no double holds
  // exactly: the diagonal is read from both triangles the same way, so no gap opens along it.
  const double lo = 0.1;
  const double hi = 0.1 * 7;
  const std::vector<Shape> halves = {{{{lo, lo}, {hi, lo}, {hi, hi}}}, {{{lo, lo}, {hi, hi}, {lo, hi}}}};
  const double mid_lo = 0.2;
  const double mid_hi = 0.6;
  struct Case {
    Ring ring;
    bool covered;
  };
  const std::vector<Case> cases = {
      {{{mid_lo, mid_lo}, {mid_lo, mid_hi}, {mid_hi, mid_hi}, {mid_hi, mid_lo}}, true},  // across the diagonal
      {{{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}}, true},                                  // the square itself
      {{{mid_lo, mid_lo}, {mid_lo, 0.8}, {mid_hi, 0.8}, {mid_hi, mid_lo}}, false},       // out past it
      {{{0.3, 0.3}, {0.3, 0.5}, {0.5, 0.5}}, true},                                      // an edge on the diagonal
      {{{0.3, 0.3}}, false},                                                             // no region
      {{{0.3, 0.3}, {0.3, 0.5}, {0.3, 0.4}}, false},                                     // on one latitude
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shapes_cover_region(halves, cases[i].ring), cases[i].covered) << "case " << i;
  }
  // A hole another shape fills in part only leaves the rest of it uncovered; filled whole, nothing.
  const Ring outer = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const Ring hole = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
  const Ring all = {{0.5, 0.5}, {3.5, 0.5}, {3.5, 3.5}, {0.5, 3.5}};
  EXPECT_FALSE(shapes_cover_region(std::vector<Shape>{{outer, hole}, {{{1, 1}, {2, 1}, {2, 3}, {1, 3}}}}, all));
  EXPECT_TRUE(shapes_cover_region(std::vector<Shape>{{outer, hole}, {hole}}, all));
}

}  // namespace
}  // namespace varnoke
