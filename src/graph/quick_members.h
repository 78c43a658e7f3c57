// Members of the nodes a counting shortcut tallies, read without their payloads where that is
// known: `_key` from the slug of a node put with its slug's key, numbers from the member's kept
// column (core/number_columns). Nodes neither can answer for are read from their payloads by the
// caller, as before; the answers are the same either way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/node_id.h"
#include "core/number_columns.h"
#include "sql/match_query.h"

namespace varnoke {
class Database;
class MemberReader;
}  // namespace varnoke

namespace varnoke::graph {

// Appends the compact JSON text of a `_key` read from a slug: a plain key needs no escapes.
void append_key_text(std::string_view key, std::string& out);
// The compact JSON text of the node's `_key` ("\"<key>\"") written to `out` when the slug gives
// it; false otherwise (then the payload tells).
bool slug_key_text(const Database& db, NodeId id, std::string& out);

// Literal conditions on members of one node, answered from the members' number columns.
class ColumnConditions {
 public:
  // `members[i]` is the reader's index of the member cond i reads.
  ColumnConditions(const Database& db, std::span<const sql::MatchCond> conds, std::span<const std::string> names,
                   std::span<const std::size_t> members);

  // Whether the node passes every condition, when the columns tell; none when one needs its
  // payload (no column, or the column lacks the node or holds no number for it).
  std::optional<bool> passes(NodeId id) const;
  // Whether passes(id) tells only of held nodes: it reads some column, and columns hold numbers of
  // held nodes only (a write or removal takes a node out of them).
  bool answers_held_only() const { return answers_ && !tests_.empty(); }
  // Asks for the column slots passes(id) reads, for a caller about to test several nodes.
  void prefetch(NodeId id) const {
    for (const auto& kept : kept_) kept.first->prefetch(id);
  }
  // Keeps the numbers of the node just read in the columns of the number conditions.
  void remember(NodeId id, const MemberReader& reader, bool read) const;

 private:
  struct Test {
    CondOp op{};
    ExactNumber literal;
    const NumberColumns::Column* column = nullptr;  // none: the condition is not on a number
    std::size_t member = 0;
  };

  NumberColumns::Filler columns_;
  bool answers_ = false;  // every condition compares a number member with a number
  std::vector<Test> tests_;
  // The columns of the members read, beside their reader index.
  std::vector<std::pair<NumberColumns::Handle, std::size_t>> kept_;
};

}  // namespace varnoke::graph
