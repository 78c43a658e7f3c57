// Evaluation of a compiled step pipeline into an ordered list of node ids. Reads the database only;
// a missing node, payload, field or index narrows the set instead of failing. Steps whose arms are
// not built yet throw SqlError "… is not supported yet" rather than give a wrong answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_data.h"

namespace varnoke {

class Database;
struct Step;

// The ids the pipeline produces, in order, duplicates kept.
std::vector<NodeId> run_steps(const Database& db, std::span<const Step> steps);

// run_steps with what the frame knew at the end: the scan collection and whether every id is a
// member of it (row builders may then answer from that collection's ordered indexes).
struct PipelineResult {
  std::vector<NodeId> ids;
  std::optional<std::uint64_t> scan_collection;
  bool members_only = false;
};
PipelineResult evaluate_pipeline(const Database& db, std::span<const Step> steps);

}  // namespace varnoke
