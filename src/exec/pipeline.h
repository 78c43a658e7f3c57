// Evaluation of a compiled step pipeline into an ordered list of node ids. Reads the database only;
// a missing node, payload, field or index narrows the set instead of failing. Steps whose arms are
// not built yet throw SqlError "… is not supported yet" rather than give a wrong answer.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/node_data.h"

namespace varnoke {

struct AccessPlan;
class Database;
struct Step;

// The ids the pipeline produces, in order, duplicates kept: the steps run by the route the access
// pass chooses for them first (exec/access_path.h), or by the one `plan` holds, chosen for these
// steps by a caller that reads it before they run.
std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps);
std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps, const AccessPlan& plan);

// The ids of a pipeline and, when its steps read them on the way, the slugs and payload places of
// the file nodes among them (one per id, none for the others), so that rows need not look them up
// again; empty when they did not.
struct PipelineIds {
  std::vector<NodeId> ids;
  std::vector<std::optional<NodeSlug>> file_slugs;
  // When the BM25 top-k route made the ids: per id, its score for the Score Sort's field and query.
  std::vector<double> bm25_scores;
  bool members_unlooked = false;  // as Bm25TopIds::unlooked
};
PipelineIds run_steps_with_slugs(const Database& db, std::span<const Step> steps, const AccessPlan& plan);

struct Bm25TopK;
// The ids and scores of steps the BM25 top-k route `top` answers, paged by the steps after the
// Score Sort; none when the top k cannot answer them (they then run step by step). `noted_at`: the
// position noted for the Sort (IndexUseTrace).
std::optional<PipelineIds> run_bm25_top(const Database& db, std::span<const Step> steps, const Bm25TopK& top,
                                        std::size_t noted_at);

}  // namespace varnoke
