// NOT, OR and the set operations. WhereNot and WhereOr test each node with a ConditionTest;
// Intersect, Union and Subtract combine the current set with a sub-pipeline evaluated in a fresh frame
// by the plan made for it before the pipeline ran.
#pragma once

#include <memory>

#include "common/json_value.h"
#include "common/node_id.h"

namespace varnoke {

struct AccessPlan;
class Database;
struct EvalFrame;
struct Step;

// A condition step made ready to test many documents or values (HAVING rows), its fields looked up
// with the same rules: each field it reads gets its reader once, at first use. `step` must outlive it.
class ConditionTest {
 public:
  explicit ConditionTest(const Step& step);
  ~ConditionTest();
  ConditionTest(ConditionTest&&) noexcept;
  ConditionTest& operator=(ConditionTest&&) noexcept;
  // The truth for a document (nullptr: the node has no readable payload, so every field is missing).
  bool holds(const json::Value* doc) const;

 private:
  struct Prepared;
  std::unique_ptr<const Prepared> prepared_;
};

// WhereNot and WhereOr: keep, in order and with duplicates, the ids for which the step holds.
void apply_condition_step(EvalFrame& frame, const Step& step);
// Intersect, Union and Subtract, the sub-query run by `plan`, the plan made for it with the
// pipeline's (none past the nesting bound: the sub-query yields nothing).
void apply_set_step(EvalFrame& frame, const Step& step, const AccessPlan* plan);

}  // namespace varnoke
