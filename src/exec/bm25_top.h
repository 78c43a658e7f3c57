// The BM25 top-k route of a pipeline (PipelineAccess::Bm25TopK): ORDER BY one BM25 score DESC and
// LIMIT over a collection answered from the index's own top-k instead of scoring and sorting every
// member, with exactly the ids, in exactly the order, that the steps give.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/node_id.h"

namespace varnoke {

class Database;
struct Bm25TopK;
struct Step;

struct Bm25TopIds {
  std::vector<NodeId> ids;
  std::vector<double> scores;  // per id, its BM25 score (0 for an unscored member)
  // The hits were taken as members without a lookup (Bm25TopK::members_by_census), every node
  // lying in the collection: an id without its node (not expected of a kept index) would leave its
  // row out, and the caller then asks again without the census.
  bool unlooked = false;
};

// The ids of the steps up to the Score Sort, cut to the paging window's end: the members that pass
// the tests, by score descending, equal scores in member order, and, when fewer of them score than
// the window holds and no BM25 filter drops the unscored, the unscored ones in member order. None
// when a hit scores what an unscored member scores (the caller then runs the steps).
std::optional<Bm25TopIds> bm25_top_ids(const Database& db, std::span<const Step> steps, const Bm25TopK& top);

}  // namespace varnoke
