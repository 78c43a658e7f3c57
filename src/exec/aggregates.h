// Aggregate columns (COUNT, COUNT DISTINCT, SUM, AVG, MIN, MAX): the accumulator they feed, and the
// single row of an aggregate SELECT without GROUP BY. Every column has its own accumulator, even
// when two columns share an output name.
#pragma once

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/json_value.h"
#include "core/index_probes.h"
#include "core/node_data.h"
#include "exec/hit_row.h"
#include "plan/aggregate.h"
#include "plan/columns.h"
#include "plan/step.h"

namespace varnoke {

struct AccessPlan;

class Database;
class MemberReader;

// A fresh accumulator of the column; the set of distinct texts only for COUNTD.
AggState new_agg_state(const AggregateColumn& column);
// Feeds one row: `document` is the node's whole stored document.
void update_agg_state(AggState& state, const json::Value& document);
// Feeds one row by the value of the accumulator's field (nullptr when missing; unused for "*").
void update_agg_value(AggState& state, const json::Value* value);
// Feeds one row by the k-th member `reader` holds (a "*" accumulator reads no member).
void update_agg_member(AggState& state, const MemberReader& reader, std::size_t k);
// Feeds one number.
void feed_agg_number(AggState& state, double value);
// Feeds one row by the number of the accumulator's field (NaN: none); `number` is null for "*".
// Not for COUNTD.
inline void update_agg_number(AggState& state, const double* number) {
  state.rows += 1;
  if (number != nullptr && !std::isnan(*number)) feed_agg_number(state, *number);
}

// The numbers the ordered index `index` of `field` holds, by node, for the nodes `wanted`
// accepts. The index keeps one key for 0 and -0.0; with `zero_signs` the nodes under it are read
// from their payloads, so each number is what the payload path reads.
using IndexNumbers = absl::flat_hash_map<NodeId, double>;
IndexNumbers index_numbers(const Database& db, OrderedIndexRef index, const std::string& field,
                           absl::FunctionRef<bool(NodeId)> wanted, bool zero_signs);
// Whether a MIN or MAX column aggregates `field`: only those can show the sign of a zero (a sum
// starts at 0.0, so adding -0.0 leaves no trace).
bool needs_zero_signs(std::span<const Column> columns, std::string_view field);
// Feeds one row of node `id` whose number `numbers` holds, if any (none for a "*" accumulator).
void feed_index_row(AggState& state, const IndexNumbers* numbers, NodeId id);

// The one row of an aggregate query: empty slug, node id 0, an object of output name -> value.
// `plan` is the access plan chosen for `steps`.
std::vector<HitRow> aggregate_row(const Database& db, std::span<const Step> steps, std::span<const Column> projection,
                                  const AccessPlan& plan);

}  // namespace varnoke
