// The step pipelines of recently run query texts, per thread, so that a text run again is neither
// tokenized nor parsed again: those of texts without parameters, and those of texts whose only
// parameter is the query vector of their one VECTOR_NEAR (the nearest-neighbour query an
// application runs over and over), which take each new vector in place. A pipeline depends on its
// text (and such a vector) alone: the indexes, schemas, search settings and data it meets are
// looked up when it runs. Texts of graph queries (MATCH, their UNION, SHORTEST, FROM lists) run
// from their plan rather than a pipeline: their plans are remembered whole, on the same terms. A
// text that fails to parse is parsed (and fails) afresh on every run, and so is a text that may call
// NOW(), whose value is taken while parsing. A prepared query keeps the plan of its last run in
// the same way (PreparedPlan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_value.h"

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/query.h"
#include "sql/token.h"

namespace varnoke::sql {

// Longer texts are rare as repeated queries; they are parsed as usual and never remembered.
inline constexpr std::size_t kMaxCachedQueryText = 4096;

// The pipeline remembered for exactly `text`, or null. Shared, so that a pipeline still running
// outlives its eviction.
std::shared_ptr<const StepList> find_query_steps(std::string_view text);
void remember_query_steps(std::string_view text, std::shared_ptr<const StepList> steps);

// The graph query plan remembered for exactly `text`, or null.
std::shared_ptr<const QueryPlan> find_graph_plan(std::string_view text);
void remember_graph_plan(std::string_view text, std::shared_ptr<const QueryPlan> plan);

// parse_query(text, params), from the remembered pipeline when `text` has one that takes its
// vector as a parameter and the bound value is an array (converted, and refused, as the parse
// does); any other value is parsed afresh, which gives the parse's own error.
QueryPlan parse_query_with_params(std::string_view text, const std::vector<json::Value>& params);

// The remembered pipeline of `text` that takes its vector from $1, with `vector` in its VECTOR_NEAR
// step; none when `text` has none. It is what parse_query_with_params gives for the one parameter
// `vector` as an array of numbers, when those are finite floats.
std::optional<StepList> vector_near_steps(std::string_view text, std::vector<float> vector);

// The checked token list of a prepared query with the plan of its last run and the values it was
// built with. A run with the same values (same kinds, numbers bit for bit) runs that plan again; a
// run whose only value read is the vector of the plan's one VECTOR_NEAR takes its new vector into a
// copy of the plan, as a remembered text does; any other run parses the tokens again and keeps that
// plan. A plan depends on its tokens and values alone, so no change to the data, schemas or
// indexes makes it stale; a token list that may call NOW() is parsed on every run.
class PreparedPlan {
 public:
  // `tokens` must end in exactly one Eof.
  explicit PreparedPlan(std::vector<Token> tokens);

  // The plan for `params`; throws what build_query_plan throws.
  std::shared_ptr<const QueryPlan> plan(std::vector<json::Value> params);

 private:
  std::shared_ptr<const QueryPlan> with_new_vector(const std::vector<json::Value>& params) const;

  std::vector<Token> tokens_;
  bool reusable_;
  std::shared_ptr<const QueryPlan> plan_;  // null until a run of a reusable list has parsed
  std::vector<json::Value> params_;        // the values plan_ was built with
  // When plan_ read one value, as the vector of its one VECTOR_NEAR: that step and the value's n.
  std::optional<std::size_t> vector_step_;
  std::uint64_t vector_param_ = 0;
};

}  // namespace varnoke::sql
