// The JSON form of the plan vocabulary: externally tagged (a variant without data is its name as a
// string, every other variant a one-member object named after it), compact, members in declared
// order. Readers match names exactly, accept struct content also as an array of values in declared
// order, skip unknown members, refuse repeated or missing ones, and throw JsonError (message with
// line and column). Step lists are what the log stores for an UPDATE, so this form binds stored data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plan/cond.h"
#include "plan/score_expr.h"
#include "plan/step.h"
#include "vector/metric.h"

namespace varnoke {

class JsonCursor;

// Writers append to `out` and cannot fail. A non-finite float is written null (and then does not
// read back).
void serialize_step(const Step& step, std::string& out);
void serialize_step_list(const StepList& steps, std::string& out);
void serialize_score_expr(const ScoreExpr& expr, std::string& out);
void serialize_case_cond(const CaseCond& cond, std::string& out);
void serialize_plain_case(const PlainCase& plain_case, std::string& out);
std::string_view cond_op_name(CondOp op);

// Variant name → index, exact and case-sensitive.
std::optional<std::size_t> step_variant_id(std::string_view name);
std::optional<std::size_t> cond_op_variant_id(std::string_view name);
std::optional<std::size_t> metric_variant_id(std::string_view name);

// Readers at the cursor's position, for records that embed these values.
Step deserialize_step(JsonCursor& cursor);
ScoreExpr deserialize_score_expr(JsonCursor& cursor);
CondOp deserialize_cond_op(JsonCursor& cursor);
Metric deserialize_metric(JsonCursor& cursor);
CaseCond deserialize_case_cond(JsonCursor& cursor);
PlainCase deserialize_plain_case(JsonCursor& cursor);

// Whole-text readers: one value, optionally surrounded by whitespace, nothing else.
StepList parse_step_list(std::string_view text);
Step parse_step(std::string_view text);
ScoreExpr parse_score_expr(std::string_view text);
PlainCase parse_plain_case(std::string_view text);
Metric parse_metric(std::string_view text);

}  // namespace varnoke
