// Aggregate columns (COUNT, COUNT DISTINCT, SUM, AVG, MIN, MAX): their reading, the accumulator
// they feed, and the single row of an aggregate SELECT without GROUP BY. Every column has its own
// accumulator, even when two columns share an output name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "exec/hit_row.h"
#include "plan/aggregate.h"
#include "plan/step.h"

namespace varnoke {

class Database;
class MemberReader;

struct AggregateSpec {
  std::string function;  // upper-cased
  std::string field;     // "*" when the text names none
  std::string output;    // the column's output name
  std::string text;      // "__AGG__" FN ["__" field], without an alias prefix
};

// The parts of an aggregate column; none for any other column.
std::optional<AggregateSpec> parse_aggregate(std::string_view column);

// A fresh accumulator; the set of distinct texts only for COUNTD.
AggState new_agg_state(std::string_view function, std::string_view field);
// Feeds one row: `document` is the node's whole stored document.
void update_agg_state(AggState& state, const json::Value& document);
// Feeds one row by the value of the accumulator's field (nullptr when missing; unused for "*").
void update_agg_value(AggState& state, const json::Value* value);
// Feeds one row by the k-th member `reader` holds (a "*" accumulator reads no member).
void update_agg_member(AggState& state, const MemberReader& reader, std::size_t k);
// Feeds one number `times` times (a value read from an ordered index).
void feed_agg_number(AggState& state, double value, std::uint64_t times = 1);

// The one row of an aggregate query: empty slug, node id 0, an object of output name -> value.
std::vector<HitRow> aggregate_row(const Database& db, std::span<const Step> steps,
                                  const std::vector<std::string>& projection);

}  // namespace varnoke
