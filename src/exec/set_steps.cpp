#include "exec/set_steps.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// Conditions whose per-node test belongs to steps not built yet: refuse rather than guess.
[[noreturn]] void unsupported_condition(const char* what) {
  throw SqlError(std::string(what) + " conditions under NOT or OR are not supported yet");
}

// A condition step made ready to test documents: each field it reads gets its reader (a computed
// column or JSON path decoded) once, at the first document that has a payload, not once per
// document. Conditions nested deeper than kMaxPlanDepth (no parsed or stored plan reaches it) do not
// hold.
class PreparedCondition {
 public:
  explicit PreparedCondition(const Step& step) : root_(make(step, 0)) {}

  // The truth for a document (nullptr: the node has no readable payload, so every field is missing).
  bool holds(const json::Value* doc) const { return holds_negated(root_, doc); }

 private:
  struct Test {
    const Step* step = nullptr;  // past its NOTs
    bool negated = false;        // an odd number of NOTs
    bool too_deep = false;
    const std::string* field = nullptr;         // field filters and LIKE
    mutable std::optional<FieldReader> reader;  // made from `field` at first use
    std::vector<std::vector<Test>> branches;    // WhereOr: any branch all of whose tests hold
  };

  static Test make(const Step& step, int depth) {
    Test test;
    if (depth > kMaxPlanDepth) {
      test.too_deep = true;
      return test;
    }
    const Step* s = &step;
    while (auto* not_step = std::get_if<Step::WhereNot>(&s->v)) {
      test.negated = !test.negated;
      s = &*not_step->step;
    }
    test.step = s;
    if (const std::string* field = filter_field(*s)) {
      test.field = field;
    } else if (auto* like = std::get_if<Step::Like>(&s->v)) {
      test.field = &like->field;
    } else if (auto* any = std::get_if<Step::WhereOr>(&s->v)) {
      test.branches.reserve(any->branches.size());
      for (const StepList& group : any->branches) {
        std::vector<Test>& branch = test.branches.emplace_back();
        branch.reserve(group.size());
        for (const Step& member : group) branch.push_back(make(member, depth + 1));
      }
    }
    return test;
  }

  static bool holds_negated(const Test& test, const json::Value* doc) {
    if (test.too_deep) return false;
    return holds_plain(test, doc) != test.negated;
  }

  static const FieldReader& reader(const Test& test) {
    if (!test.reader) test.reader.emplace(*test.field);
    return *test.reader;
  }

  // Before any negation is applied.
  static bool holds_plain(const Test& test, const json::Value* doc) {
    const Step& step = *test.step;
    if (filter_field(step) != nullptr) {
      json::Value scratch;
      return field_test_holds(step, doc ? reader(test).read(*doc, scratch) : nullptr);
    }
    if (auto* like = std::get_if<Step::Like>(&step.v)) return doc != nullptr && like_holds(*like, reader(test), doc);
    if (std::holds_alternative<Step::WhereOr>(step.v)) {
      for (const std::vector<Test>& branch : test.branches) {
        bool all = true;
        for (const Test& member : branch) {
          if (!holds_negated(member, doc)) {
            all = false;
            break;
          }
        }
        if (all) return true;
      }
      return false;
    }
    if (is_spatial_step(step)) unsupported_condition("spatial");
    if (step_is<Step::VectorNear>(step)) unsupported_condition("VECTOR_NEAR");
    if (step_is<Step::SearchFilter>(step)) unsupported_condition("SEARCH");
    if (step_is<Step::Bm25Filter>(step)) unsupported_condition("BM25");
    return true;  // sources, hops, ordering, paging and row steps set no condition
  }

  Test root_;
};

// The sub-query's ids by its plan; none past the nesting bound, where the plan holds none.
std::vector<NodeId> run_sub_pipeline(const Database& db, const StepList& steps, const AccessPlan* plan) {
  if (plan == nullptr) return {};
  return run_steps(db, steps, *plan);
}

}  // namespace

struct ConditionTest::Prepared {
  PreparedCondition condition;
};

ConditionTest::ConditionTest(const Step& step)
    : prepared_(std::make_unique<const Prepared>(Prepared{PreparedCondition(step)})) {}
ConditionTest::~ConditionTest() = default;
ConditionTest::ConditionTest(ConditionTest&&) noexcept = default;
ConditionTest& ConditionTest::operator=(ConditionTest&&) noexcept = default;

bool ConditionTest::holds(const json::Value* doc) const { return prepared_->condition.holds(doc); }

void apply_condition_step(EvalFrame& f, const Step& step) {
  const ConditionTest test(step);
  std::erase_if(f.ids, [&](NodeId id) {
    const auto doc = f.db.node_payload_value(id);
    return !test.holds(doc ? &*doc : nullptr);
  });
}

void apply_set_step(EvalFrame& f, const Step& step, const AccessPlan* plan) {
  if (auto* s = std::get_if<Step::Intersect>(&step.v)) {
    const std::vector<NodeId> sub = run_sub_pipeline(f.db, s->steps, plan);
    retain_in_set(f.ids, FlatSet<NodeId>(sub.begin(), sub.end()));
    return;
  }
  if (auto* s = std::get_if<Step::Subtract>(&step.v)) {
    const std::vector<NodeId> sub = run_sub_pipeline(f.db, s->steps, plan);
    const FlatSet<NodeId> drop(sub.begin(), sub.end());
    std::erase_if(f.ids, [&](NodeId id) { return drop.contains(id); });
    return;
  }
  const auto& u = std::get<Step::Union>(step.v);
  const std::vector<NodeId> sub = run_sub_pipeline(f.db, u.steps, plan);
  const FlatSet<NodeId> had(f.ids.begin(), f.ids.end());
  f.ids.reserve(f.ids.size() + sub.size());
  for (NodeId id : sub) {
    if (!had.contains(id)) f.ids.push_back(id);
  }
}

}  // namespace varnoke
