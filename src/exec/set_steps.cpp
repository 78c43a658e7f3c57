#include "exec/set_steps.h"

#include <variant>

#include "common/error.h"
#include "common/flat_table.h"
#include "core/database.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/pipeline.h"
#include "exec/step_kinds.h"
#include "exec/text_steps.h"
#include "plan/plan_depth.h"
#include "plan/step.h"

namespace varnoke {

namespace {

// The truth of `step` for a document (nullptr: the node has no readable payload, so every field is
// missing), before any negation is applied. Conditions nested deeper than kMaxPlanDepth (no parsed
// or stored plan reaches it) do not hold.
bool holds(const Step& step, const json::Value* doc, int depth);

bool holds_negated(const Step& step, const json::Value* doc, int depth = 0) {
  if (depth > kMaxPlanDepth) return false;
  bool parity = false;
  const Step* s = &step;
  while (auto* not_step = std::get_if<Step::WhereNot>(&s->v)) {
    parity = !parity;
    s = &*not_step->step;
  }
  return holds(*s, doc, depth) != parity;
}

bool or_holds(const Step::WhereOr& any, const json::Value* doc, int depth) {
  for (const StepList& group : any.branches) {
    bool all = true;
    for (const Step& s : group) {
      if (!holds_negated(s, doc, depth + 1)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Conditions whose per-node test belongs to steps not built yet: refuse rather than guess.
[[noreturn]] void unsupported_condition(const char* what) {
  throw SqlError(std::string(what) + " conditions under NOT or OR are not supported yet");
}

bool holds(const Step& step, const json::Value* doc, int depth) {
  if (const std::string* field = filter_field(step)) {
    json::Value scratch;
    return field_test_holds(step, doc ? FieldReader(*field).read(*doc, scratch) : nullptr);
  }
  if (auto* like = std::get_if<Step::Like>(&step.v)) return like_holds(*like, doc);
  if (auto* any = std::get_if<Step::WhereOr>(&step.v)) return or_holds(*any, doc, depth);
  if (is_spatial_step(step)) unsupported_condition("spatial");
  if (step_is<Step::VectorNear>(step)) unsupported_condition("VECTOR_NEAR");
  if (step_is<Step::SearchFilter>(step)) unsupported_condition("SEARCH");
  if (step_is<Step::Bm25Filter>(step)) unsupported_condition("BM25");
  return true;  // sources, hops, ordering, paging and row steps set no condition
}

// Sub-pipelines of set steps nest; one nested deeper than kMaxPlanDepth yields nothing.
thread_local int sub_pipeline_depth = 0;

std::vector<NodeId> run_sub_pipeline(const Database& db, const StepList& steps) {
  if (sub_pipeline_depth >= kMaxPlanDepth) return {};
  ++sub_pipeline_depth;
  struct Leave {
    ~Leave() { --sub_pipeline_depth; }
  } leave;
  return run_steps(db, steps);
}

}  // namespace

bool node_matches_step(const Database& db, NodeId id, const Step& step) {
  const auto doc = db.node_payload_value(id);
  return holds_negated(step, doc ? &*doc : nullptr);
}

bool value_matches_step(const Step& step, const json::Value& value) { return holds_negated(step, &value); }

void apply_condition_step(EvalFrame& f, const Step& step) {
  std::erase_if(f.ids, [&](NodeId id) { return !node_matches_step(f.db, id, step); });
}

void apply_set_step(EvalFrame& f, const Step& step) {
  if (auto* s = std::get_if<Step::Intersect>(&step.v)) {
    const std::vector<NodeId> sub = run_sub_pipeline(f.db, s->steps);
    retain_in_set(f.ids, FlatSet<NodeId>(sub.begin(), sub.end()));
    return;
  }
  if (auto* s = std::get_if<Step::Subtract>(&step.v)) {
    const std::vector<NodeId> sub = run_sub_pipeline(f.db, s->steps);
    const FlatSet<NodeId> drop(sub.begin(), sub.end());
    std::erase_if(f.ids, [&](NodeId id) { return drop.contains(id); });
    return;
  }
  const auto& u = std::get<Step::Union>(step.v);
  const std::vector<NodeId> sub = run_sub_pipeline(f.db, u.steps);
  const FlatSet<NodeId> had(f.ids.begin(), f.ids.end());
  f.ids.reserve(f.ids.size() + sub.size());
  for (NodeId id : sub) {
    if (!had.contains(id)) f.ids.push_back(id);
  }
}

}  // namespace varnoke
