// Aggregate columns (COUNT, COUNT DISTINCT, SUM, AVG, MIN, MAX): the accumulator they feed, and the
// single row of an aggregate SELECT without GROUP BY. Every column has its own accumulator, even
// when two columns share an output name.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/json_value.h"
#include "core/index_probes.h"
#include "core/node_data.h"
#include "exec/column_values.h"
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
// Feeds one row by the value of the accumulator's field (nullptr when missing; unused for "*").
void update_agg_value(AggState& state, const json::Value* value);
// Feeds one row by the k-th member `reader` holds (a "*" accumulator reads no member).
void update_agg_member(AggState& state, const MemberReader& reader, std::size_t k);

// No member: what a "*" accumulator reads of the kept columns.
inline constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);
// Feeds one row by the number at position `at` of number member `member` of `values` (kNoMember:
// none). Not for COUNTD.
inline void update_agg_column(AggState& state, const ColumnValues& values, std::size_t member, std::size_t at) {
  state.rows += 1;
  if (member == kNoMember) return;
  const double x = values.numbers[member][at];
  if (!std::isnan(x)) feed_agg_double(state, x, [&] { return values.exact_number(member, at); });
}

// The numbers the ordered index `index` holds, by node, for the nodes `wanted` accepts: each node's
// key, which stands for every number written alike or rounding to it (aggregate_from_index tells
// a MIN or MAX apart).
using IndexNumbers = absl::flat_hash_map<NodeId, double>;
IndexNumbers index_numbers(OrderedIndexRef index, absl::FunctionRef<bool(NodeId)> wanted);

// An aggregate column's value over the nodes `ids` from the index numbers of its field (null for
// "*"), fed in the order of `ids`. A MIN or MAX reads the nodes whose key is the end one for the
// number as written (index_end, index_end_value).
json::Value aggregate_from_index(const Database& db, const AggregateColumn& spec, std::span<const NodeId> ids,
                                 const IndexNumbers* numbers);

// Where a MIN or MAX over index numbers ends: the end key and the nodes under it (none: no number).
struct IndexEnd {
  double key = 0;
  std::vector<NodeId> tied;
};
IndexEnd index_end(std::span<const NodeId> ids, const IndexNumbers& numbers, bool max);
// Whether index_end_value reads the tied nodes' numbers: a whole key may be written either way.
inline bool index_end_reads_nodes(const IndexEnd& end) { return !end.tied.empty() && std::trunc(end.key) == end.key; }
// The MIN or MAX `spec` asks for, as written (end_passes), from the end of its index numbers.
json::Value index_end_value(const Database& db, const AggregateColumn& spec, const IndexEnd& end);

// The one row of an aggregate query: empty slug, node id 0, an object of output name -> value.
// `plan` is the access plan chosen for `steps`.
std::vector<HitRow> aggregate_row(const Database& db, std::span<const Step> steps, std::span<const Column> projection,
                                  const AccessPlan& plan);

}  // namespace varnoke
