// The Collection routes the spatial grid answers: the members nearest a point first (ORDER BY
// distance with LIMIT), and the members containing a point; ties and the few found are put in
// member order.
#include <algorithm>
#include <optional>
#include <queue>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/topology_lookups.h"
#include "exec/member_reads.h"
#include "exec/spatial_shared.h"
#include "exec/spatial_steps.h"
#include "exec/stable_sort.h"
#include "geo/geometry.h"
#include "plan/score_eval.h"

namespace varnoke {

namespace {

// One pass: the `target` nearest grid entries by centroid, kept when they are live members of the
// collection, nearest first.
std::vector<KnnCandidate> nearest_centroid_members(const Database& db, const SpatialGrid& grid,
                                                   std::uint64_t collection, double lat, double lon,
                                                   std::size_t target) {
  KnnSearch search(lat, lon, target);
  grid.knn_search(search);
  std::vector<KnnCandidate> kept;
  for (const KnnCandidate& c : search.nearest_first()) {
    const NodeView node = db.node_data(c.id);
    if (node && seahash(node->collection) == collection) kept.push_back(c);
  }
  return kept;
}

// The k live members of the collection with the nearest centroids (fewer when it has fewer in
// the grid), growing the search fourfold while other collections' entries fill it.
std::vector<KnnCandidate> nearest_centroids(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                            double lat, double lon, std::uint64_t k) {
  const std::uint64_t total = grid.entry_count();
  std::uint64_t target = k;
  std::vector<KnnCandidate> found;
  for (;;) {
    found = nearest_centroid_members(db, grid, collection, lat, lon,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(target, total)));
    if (found.size() >= k || target >= total) break;
    target = std::min(4 * target, std::max(k, total));
  }
  return found;
}

struct Measured {
  double distance;
  NodeId id;
};

// The distance the ordering measures, from the payload's geometry member as it reads it.
double ordering_distance(MemberReader& reader, NodeId id, const ScoreExpr::StDistance& origin) {
  return st_distance_score(reader.read(id) ? reader.value(0) : nullptr, origin);
}

// The first k of `ordered` (nearest first), each run of equal distances in member order, as the
// stable ordering of the members puts them.
std::vector<NodeId> ties_in_member_order(const Database& db, std::uint64_t collection,
                                         const std::vector<Measured>& ordered, std::uint64_t k);

std::vector<NodeId> collection_members_of_db(const Database& db, std::uint64_t collection) {
  const IdListView members = db.collection_members_of(collection);
  return std::vector<NodeId>(members.ids().begin(), members.ids().end());
}

// The ordering's own answer: every member measured, stably ordered nearest first (NaN last).
std::vector<NodeId> nearest_by_scan(const Database& db, std::uint64_t collection, const ScoreExpr::StDistance& origin,
                                    std::uint64_t k) {
  const std::vector<NodeId> members = collection_members_of_db(db, collection);
  MemberReader reader(db, kGeometryMember);
  std::vector<std::pair<NodeId, double>> scored;
  scored.reserve(members.size());
  reader.read_each(std::span<const NodeId>(members), [&](NodeId id, bool read) {
    scored.emplace_back(id, st_distance_score(read ? reader.value(0) : nullptr, origin));
  });
  stable_sort_by_score(
      scored, [](const auto& s) { return s.second; }, true);
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < scored.size() && i < k; ++i) ids.push_back(scored[i].first);
  return ids;
}

// The k nearest members of the collection measured as the ordering measures them (the nearest point
// of the geometry member, parts_distance), when every member within `radius` metres of the origin
// settles them: the grid lists each node whose hull (arc_hull.h) may hold such a point. A point's
// distance from its meta is its ordering distance unless its geometry lies under another member
// (then the ordering finds none and measures the largest distance): it is only a lower bound until
// the payload confirms it, which only the nodes that come near the first k need. None when fewer
// than k members lie nearer than `radius` (then `radius` becomes the distance to search next).
std::optional<std::vector<NodeId>> nearest_within(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                                  const ScoreExpr::StDistance& origin, std::uint64_t k,
                                                  double& radius) {
  const GridHits hits = radius_candidates(grid, origin.lat, origin.lon, radius);
  const Step::StDWithin reach{origin.lat, origin.lon, radius};
  const RadiusTest test(reach);
  MemberReader reader(db, kGeometryMember);
  // What is known of a candidate's distance: a bound below it; a point's distance from its meta,
  // which its payload has yet to confirm; or the distance the ordering measures.
  enum class Known : std::uint8_t { Bound, FromMeta, Measured };
  // (distance, what it is, index in hits), nearest on top.
  using Pending = std::tuple<double, Known, std::size_t>;
  const auto farther = [](const Pending& a, const Pending& b) { return std::get<0>(a) > std::get<0>(b); };
  std::priority_queue<Pending, std::vector<Pending>, decltype(farther)> pending(farther);
  const auto offer = [&](double distance, Known known, std::size_t i) {
    // No distance (NaN) and the largest one follow every measured member: they never settle the
    // first k here.
    if (distance < kNoDistance) pending.emplace(distance, known, i);
  };
  // What lies surely beyond the radius is passed over: k members nearer settle the answer, fewer
  // send the search wider.
  for (std::size_t i = 0; i < hits.ids.size(); ++i) {
    const SpatialMeta& m = hits.metas[i];
    if (is_point(m)) {
      if (!test.surely_beyond(m.bbox_min_lat, m.bbox_min_lon))
        offer(test.lower_bound(m.bbox_min_lat, m.bbox_min_lon), Known::Bound, i);
    } else if (!hull_beyond(m, reach)) {
      offer(hull_lower_bound(m, reach), Known::FromMeta, i);
    }
  }
  // Membership and payloads are read only for the candidates that come up before the k-th.
  std::vector<Measured> ordered;
  while (!pending.empty()) {
    const auto [distance, known, i] = pending.top();
    if (ordered.size() >= k && distance > ordered[k - 1].distance) break;
    pending.pop();
    const NodeId id = hits.ids[i];
    switch (known) {
      case Known::Bound: {
        const SpatialMeta& m = hits.metas[i];
        offer(vincenty_distance(m.bbox_min_lat, m.bbox_min_lon, origin.lat, origin.lon), Known::FromMeta, i);
        break;
      }
      case Known::FromMeta: {
        const NodeView node = db.node_data(id);
        if (!node || seahash(node->collection) != collection) break;
        // A point whose geometry member has vertices was placed by it: each of them is the meta's
        // point, so its distance is the ordering's. Without them the ordering finds none.
        const SpatialMeta& m = hits.metas[i];
        if (is_point(m)) {
          const json::Value* geometry = reader.read(id) ? reader.value(0) : nullptr;
          if (geometry != nullptr && geometry_has_vertices(*geometry)) ordered.push_back(Measured{distance, id});
          break;
        }
        const double measured = ordering_distance(reader, id, origin);
        if (measured == distance) {
          ordered.push_back(Measured{distance, id});
        } else {
          offer(measured, Known::Measured, i);
        }
        break;
      }
      case Known::Measured: ordered.push_back(Measured{distance, id}); break;
    }
  }
  if (ordered.size() < k) {
    radius = radius > 0 ? 4 * radius : 1;
    return std::nullopt;
  }
  if (!(ordered[k - 1].distance <= radius)) {
    radius = ordered[k - 1].distance;
    return std::nullopt;
  }
  return ties_in_member_order(db, collection, ordered, k);
}

// The few live members of the collection in `found`, in member order. The member list is the
// files' members in row order, then those written since the open (collection_members_of): the
// file ones are ordered by their rows and only the members written since are listed.
std::vector<NodeId> in_member_order(const Database& db, std::uint64_t collection, const std::vector<NodeId>& found) {
  if (db.topology().files() == nullptr) {
    const IdListView members = db.collection_members_of(collection);
    std::vector<NodeId> ids(members.ids().begin(), members.ids().end());
    retain_among(ids, found);
    return ids;
  }
  std::vector<std::pair<std::uint64_t, NodeId>> file_rows;
  for (NodeId id : found) {
    if (db.nodes().contains(id)) continue;
    if (const std::optional<std::uint64_t> row = topology_live_row(db, id)) file_rows.emplace_back(*row, id);
  }
  std::sort(file_rows.begin(), file_rows.end());
  std::vector<NodeId> ids;
  ids.reserve(found.size());
  for (const auto& [row, id] : file_rows) ids.push_back(id);
  if (const IdSequence* written = db.nodes().members(collection)) {
    std::vector<NodeId> later(written->begin(), written->end());
    retain_among(later, found);
    ids.insert(ids.end(), later.begin(), later.end());
  }
  return ids;
}

std::vector<NodeId> ties_in_member_order(const Database& db, std::uint64_t collection,
                                         const std::vector<Measured>& ordered, std::uint64_t k) {
  std::vector<NodeId> ids;
  for (std::size_t from = 0; from < ordered.size() && ids.size() < k;) {
    std::size_t to = from + 1;
    while (to < ordered.size() && ordered[to].distance == ordered[from].distance) ++to;
    if (to - from == 1) {
      ids.push_back(ordered[from].id);
    } else {
      std::vector<NodeId> tied;
      for (std::size_t i = from; i < to; ++i) tied.push_back(ordered[i].id);
      for (NodeId id : in_member_order(db, collection, tied)) ids.push_back(id);
    }
    from = to;
  }
  if (ids.size() > k) ids.resize(static_cast<std::size_t>(k));
  return ids;
}

}  // namespace

std::vector<NodeId> nearest_collection_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                               double lat, double lon, std::uint64_t k) {
  const ScoreExpr::StDistance origin{std::string(kGeometryMember), lat, lon};
  // The k-th nearest centroid gives a first radius: a point's centroid is its vertex, and a few
  // wider searches settle what a radius too short misses. A shortfall (members without a geometry,
  // distances that are not numbers) is settled by measuring every member.
  const std::vector<KnnCandidate> seeds = nearest_centroids(db, grid, collection, lat, lon, k);
  if (seeds.size() < k) return nearest_by_scan(db, collection, origin, k);
  // Slack for the last bits the order of Vincenty's arguments may change.
  double radius = seeds[static_cast<std::size_t>(k) - 1].distance * (1 + 1e-9) + 1e-6;
  constexpr int kSearches = 4;
  for (int i = 0; i < kSearches && radius < kNoDistance; ++i) {
    if (std::optional<std::vector<NodeId>> ids = nearest_within(db, grid, collection, origin, k, radius)) return *ids;
  }
  return nearest_by_scan(db, collection, origin, k);
}

std::vector<NodeId> point_containing_members(const Database& db, const SpatialGrid& grid, std::uint64_t collection,
                                             double lat, double lon) {
  std::size_t count = 0;
  std::vector<NodeId> containing = containing_nodes(db, grid, lat, lon, count);
  std::erase_if(containing, [&](NodeId id) {
    const NodeView node = db.node_data(id);
    return !node || seahash(node->collection) != collection;
  });
  if (containing.size() <= 1) return containing;
  return in_member_order(db, collection, containing);
}

}  // namespace varnoke
