// Evaluation of a compiled step pipeline into an ordered list of node ids. Reads the database only;
// a missing node, payload, field or index narrows the set instead of failing. Steps whose arms are
// not built yet throw SqlError "… is not supported yet" rather than give a wrong answer.
#pragma once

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

}  // namespace varnoke
