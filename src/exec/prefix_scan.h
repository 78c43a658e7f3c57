// Pipelines over a collection that need only part of its members: a collection narrowed by per-node
// tests and then cut by LIMIT is evaluated over growing runs of members until the page is full, and
// a collection counted as it is answers from its member count. Both give exactly the ids (or their
// number) that the step-by-step evaluation gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "absl/functional/function_ref.h"
#include "exec/pipeline.h"

namespace varnoke {

class Database;
struct EvalFrame;
struct Step;

// Whether `step` keeps, in order, the ids passing a test of each id on its own: a field filter on a
// field without an ordered index (as `indexed(field)` tells), or NOT / OR of plain conditions.
bool is_per_node_test(const Step& step, absl::FunctionRef<bool(const std::string& field)> indexed);
// Runs such a test on the set.
void apply_per_node_test(EvalFrame& f, const Step& step);

// How many leading ids of a set decide it after the paging steps at the start of `following` (Skip
// and Take, row-shaping steps between them passing through): the end of the window they select.
// None when no Take sets an end before a step of another kind.
std::optional<std::uint64_t> paging_window_end(std::span<const Step> following);

// The end of the tests, when the pipeline is a Collection step, per-node tests (field filters on
// fields without an ordered index, as `indexed(collection, field)` tells, NOT / OR of conditions,
// and LIKE on fields without a text index, as `text_indexed(field)` tells), then paging and
// row-shaping steps with a Take among them; none for any other.
std::optional<std::size_t> prefix_scan_tests(
    std::span<const Step> steps, absl::FunctionRef<bool(std::uint64_t collection, const std::string& field)> indexed,
    absl::FunctionRef<bool(const std::string& field)> text_indexed);

// The result of a pipeline that prefix_scan_tests accepted, its tests being steps [1, tests).
std::vector<NodeId> prefix_scan(const Database& db, std::span<const Step> steps, std::size_t tests);

// The number of ids of a pipeline made of a Collection step followed by paging and row-shaping steps
// only; none for any other pipeline.
std::optional<std::uint64_t> collection_count(const Database& db, std::span<const Step> steps);

}  // namespace varnoke
