// The search index steps: the SEARCH filter over the current set, and the SEARCH_SCORE term of
// score expressions, whose index lookups are made once per query text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "plan/score_eval.h"

namespace varnoke {

class Database;
class SearchIndex;
class SearchScorer;
struct EvalFrame;
struct Step;
struct StepMark;

// Keeps the nodes of the set that match the step's text in their collection's search index (all
// nodes when the pipeline starts here). After a Collection step, the index its mark names
// (StepAccess::SearchIndex) stands for every node's collection; otherwise each node's own
// collection does, and ids without a node go.
void apply_search_filter(EvalFrame& f, const Step& step, const StepMark& mark);

// SEARCH_SCORE for one query evaluation: a node scores in the first index that holds it, and each
// (index, query text) keeps its lookups for the next node. Not for use by several threads.
class SearchScores final : public ScoreIndexes {
 public:
  explicit SearchScores(const Database& db);
  ~SearchScores() override;

  double search_score(std::string_view query, std::uint64_t node) const override;

 private:
  const Database& db_;
  mutable absl::flat_hash_map<std::pair<const SearchIndex*, std::string>, std::unique_ptr<SearchScorer>> scorers_;
};

}  // namespace varnoke
