/*
 * Answers for nodes from slug keys and number columns, without their payloads. The
 * ColumnConditions constructor turns the conditions into column tests, or leaves the object unable
 * to answer. When passes gives none, the caller reads the payload and can hand its numbers to
 * remember, which adds them to the columns for later calls.
 */
#include "graph/quick_members.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/database.h"
#include "exec/member_reads.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

// Columns are evicted least recently used first; taking fewer than all at once keeps those taken.
constexpr std::size_t kMaxColumnsTaken = NumberColumns::kMaxColumns / 2;

}  // namespace

void append_key_text(std::string_view key, std::string& out) {
  out.push_back('"');
  out.append(key);
  out.push_back('"');
}

// Appends to `out`, and leaves it untouched when returning false.
bool slug_key_text(const Database& db, NodeId id, std::string& out) {
  const std::optional<std::string_view> key = db.nodes().slug_key(id);
  if (!key) return false;
  append_key_text(*key, out);
  return true;
}

ColumnConditions::ColumnConditions(const Database& db, std::span<const sql::MatchCond> conds,
                                   std::span<const std::string> names, std::span<const std::size_t> members)
    : columns_(db.fill_number_columns()) {
  // Conditions on the same member share one column, so x > 1 and x < 9 count once towards the
  // limit. No column is taken until every condition has qualified.
  std::vector<std::size_t> numbered;  // reader indexes of the members with a number condition
  for (std::size_t i = 0; i < conds.size(); ++i) {
    const auto* literal = std::get_if<json::Value>(&conds[i].value);
    if (literal == nullptr || !literal->is_number()) return;  // the payloads must tell
    if (std::find(numbered.begin(), numbered.end(), members[i]) == numbered.end()) numbered.push_back(members[i]);
  }
  if (numbered.size() > kMaxColumnsTaken) return;
  answers_ = true;
  for (std::size_t member : numbered) kept_.emplace_back(columns_.column(names[member]), member);
  for (std::size_t i = 0; i < conds.size(); ++i) {
    const auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.second == members[i]; });
    // The lookup cannot miss, since the first loop numbered each condition's member. The column
    // pointer is borrowed from the handle in `kept_`.
    tests_.push_back(
        Test{conds[i].op, ExactNumber::of(std::get<json::Value>(conds[i].value)), kept->first.get(), members[i]});
  }
}

std::optional<bool> ColumnConditions::passes(NodeId id) const {
  if (!answers_) return std::nullopt;
  bool known = true;
  for (const Test& test : tests_) {
    const double* number = test.column->find(id);
    if (number == nullptr || std::isnan(*number)) {
      // Keeps testing, because a later failure settles the answer: with x unknown and y = 4, the
      // condition y < 3 still gives false without a payload.
      known = false;
    } else if (!compare_number_op(test.op, *number, test.literal, [&] { return test.column->exact_of(id, *number); })) {
      return false;
    }
  }
  if (!known) return std::nullopt;
  return true;
}

void ColumnConditions::remember(NodeId id, const MemberReader& reader, bool read) const {
  if (!read) return;
  for (const auto& [column, member] : kept_) {
    // A member without a number is recorded as none, not skipped.
    columns_.add(*column, id, reader.exact_number(member).value_or(ExactNumber::none()));
  }
}

}  // namespace varnoke::graph
