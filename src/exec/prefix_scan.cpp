#include "exec/prefix_scan.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/id_sequence.h"
#include "core/database.h"
#include "exec/access_path.h"
#include "exec/field_filters.h"
#include "exec/frame.h"
#include "exec/set_steps.h"
#include "exec/step_kinds.h"
#include "exec/text_steps.h"
#include "plan/plan_depth.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr std::size_t kSecondRun = 64;  // members tested after a first run that fell short
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

bool shapes_rows(const Step& step) {
  return step_is<Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>(step);
}

bool pages_or_shapes_rows(const Step& step) { return step_is<Step::Skip, Step::Take>(step) || shapes_rows(step); }

// A condition whose per-node test reads no index and never fails: field filters, LIKE, and NOT and
// OR of them (other conditions under NOT or OR are refused when a node reaches them).
bool plain_condition(const Step& step, int depth) {
  if (depth > kMaxPlanDepth) return false;
  if (filter_field(step) != nullptr || step_is<Step::Like>(step)) return true;
  if (auto* negated = std::get_if<Step::WhereNot>(&step.v)) return plain_condition(*negated->step, depth + 1);
  if (auto* any = std::get_if<Step::WhereOr>(&step.v)) {
    for (const StepList& branch : any->branches) {
      for (const Step& s : branch) {
        if (!plain_condition(s, depth + 1)) return false;
      }
    }
    return true;
  }
  return false;
}

void apply_paging(std::vector<NodeId>& ids, const Step& step) {
  if (auto* skip = std::get_if<Step::Skip>(&step.v)) skip_ids(ids, skip->count);
  if (auto* take = std::get_if<Step::Take>(&step.v)) take_ids(ids, take->count);
}

// The members of the collection that pass the tests steps[1, tests), in order, until `wanted`
// passed: runs of members are tested in turn, the first as long as the rows wanted, then 64, 128,
// 256, … (or the rows still wanted, when more). Members are read only as far as the runs reach.
std::vector<NodeId> passing_prefix(const Database& db, std::span<const Step> steps, std::size_t tests,
                                   std::uint64_t collection, std::uint64_t wanted) {
  std::vector<NodeId> out;
  if (wanted == 0) return out;
  std::vector<NodeId> run;
  std::size_t next_run = 0;
  std::size_t run_size = static_cast<std::size_t>(wanted);
  const auto test_run = [&] {
    EvalFrame part(db, steps);
    part.ids = std::move(run);
    part.scan_collection = collection;
    part.started = true;
    for (std::size_t pos = 1; pos < tests; ++pos) {
      if (const auto* like = std::get_if<Step::Like>(&steps[pos].v)) {
        apply_like(part, pos, *like);
      } else {
        apply_per_node_test(part, steps[pos]);
      }
    }
    out.insert(out.end(), part.ids.begin(), part.ids.end());
    run.clear();
    next_run = next_run == 0 ? kSecondRun : 2 * next_run;
    run_size =
        std::max<std::size_t>(next_run, static_cast<std::size_t>(wanted - std::min<std::uint64_t>(wanted, out.size())));
  };
  db.visit_collection_members(collection, [&](NodeId id) {
    run.push_back(id);
    if (run.size() < run_size) return true;
    test_run();
    return out.size() < wanted;
  });
  if (!run.empty()) test_run();
  return out;
}

}  // namespace

bool is_per_node_test(const Step& step, absl::FunctionRef<bool(const std::string&)> indexed) {
  if (const std::string* field = filter_field(step)) return !indexed(*field);
  return step_is<Step::WhereNot, Step::WhereOr>(step) && plain_condition(step, 0);
}

void apply_per_node_test(EvalFrame& f, const Step& step) {
  if (filter_field(step) != nullptr) return apply_field_filter(f, step, StepMark{});
  apply_condition_step(f, step);
}

std::optional<std::uint64_t> paging_window_end(std::span<const Step> following) {
  std::uint64_t start = 0;
  std::uint64_t end = kNoEnd;
  bool taken = false;
  for (const Step& step : following) {
    if (auto* skip = std::get_if<Step::Skip>(&step.v)) {
      start += std::min(skip->count, end - start);
    } else if (auto* take = std::get_if<Step::Take>(&step.v)) {
      end = std::min(end, start + std::min(take->count, kNoEnd - start));
      taken = true;
    } else if (!shapes_rows(step)) {
      break;
    }
  }
  return taken ? std::optional<std::uint64_t>(end) : std::nullopt;
}

std::optional<std::size_t> prefix_scan_tests(
    std::span<const Step> steps, absl::FunctionRef<bool(std::uint64_t collection, const std::string& field)> indexed,
    absl::FunctionRef<bool(const std::string& field)> text_indexed) {
  if (steps.empty()) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  if (collection == nullptr) return std::nullopt;
  const auto indexed_here = [&](const std::string& field) { return indexed(collection->hash, field); };
  // A LIKE an index pre-selects for keeps its own route; any other one only reads members.
  const auto unindexed_like = [&](const Step& step) {
    const auto* like = std::get_if<Step::Like>(&step.v);
    return like != nullptr && !text_indexed(like->field);
  };
  std::size_t tests = 1;
  while (tests < steps.size() && (is_per_node_test(steps[tests], indexed_here) || unindexed_like(steps[tests])))
    ++tests;
  const std::span<const Step> tail = steps.subspan(tests);
  if (!std::all_of(tail.begin(), tail.end(), pages_or_shapes_rows)) return std::nullopt;
  if (!paging_window_end(tail)) return std::nullopt;
  return tests;
}

std::vector<NodeId> prefix_scan(const Database& db, std::span<const Step> steps, std::size_t tests) {
  const std::uint64_t collection = std::get<Step::Collection>(steps[0].v).hash;
  const std::span<const Step> tail = steps.subspan(tests);
  std::vector<NodeId> ids = passing_prefix(db, steps, tests, collection, *paging_window_end(tail));
  for (const Step& step : tail) apply_paging(ids, step);
  return ids;
}

std::optional<std::uint64_t> collection_count(const Database& db, std::span<const Step> steps) {
  if (steps.empty()) return std::nullopt;
  const auto* collection = std::get_if<Step::Collection>(&steps[0].v);
  const std::span<const Step> tail = steps.subspan(1);
  if (collection == nullptr || !std::all_of(tail.begin(), tail.end(), pages_or_shapes_rows)) return std::nullopt;
  // In paged mode the listing merges the file members and the memory ones: count what it lists.
  std::uint64_t n = db.collection_members_of(collection->hash).ids().size();
  for (const Step& step : tail) {
    if (auto* skip = std::get_if<Step::Skip>(&step.v)) n -= std::min(n, skip->count);
    if (auto* take = std::get_if<Step::Take>(&step.v)) n = std::min(n, take->count);
  }
  return n;
}

}  // namespace varnoke
