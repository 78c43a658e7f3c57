#include "graph/key_route.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "core/database.h"
#include "exec/key_lookup.h"
#include "graph/candidates.h"

namespace varnoke::graph {

bool fixes_key(const sql::MatchCond& cond) {
  return cond.field == "_key" && cond.op == CondOp::Eq && std::holds_alternative<json::Value>(cond.value);
}

std::optional<std::vector<NodeId>> members_keyed(const Database& db, std::uint64_t collection,
                                                 const sql::MatchCond& keyed, std::optional<NodeId> slug_node) {
  const KeyCensus::OddSet* odd = odd_members(db, collection, SlugMember::Key);
  if (odd == nullptr) return std::nullopt;
  const json::Value& key = std::get<json::Value>(keyed.value);
  // A key of another kind than text is held by odd members only.
  if (!slug_node && key.is_string()) {
    const std::optional<std::string_view> name = db.collection_name(collection);
    if (!name) return std::nullopt;
    std::string slug(*name);
    slug_node = seahash(slug.append(1, '/').append(key.as_string()));
  }
  if (odd->empty()) {
    if (!slug_node) return std::vector<NodeId>();
    return db.in_member_order(collection, std::span(&*slug_node, 1));
  }
  std::vector<NodeId> found(odd->begin(), odd->end());
  const sql::MatchCond* const conds[] = {&keyed};
  const FlatSet<NodeId> passing = nodes_passing(db, conds, found);
  std::erase_if(found, [&](NodeId id) { return !passing.contains(id); });
  if (slug_node && !odd->contains(*slug_node)) found.push_back(*slug_node);
  return db.in_member_order(collection, found);
}

std::optional<std::vector<NodeId>> keyed_starts(const Database& db, const sql::StartSet& start,
                                                const sql::MatchCond* keyed, std::optional<NodeId> slug_node) {
  if (start.kind != sql::StartSet::Kind::Collection || keyed == nullptr) return std::nullopt;
  return members_keyed(db, start.id, *keyed, slug_node);
}

const sql::MatchCond* start_key(std::span<const sql::MatchCond> conds, const std::optional<std::string>& var,
                                std::span<const sql::PatternElem> patterns) {
  if (!var || std::any_of(patterns.begin(), patterns.end(),
                          [&](const sql::PatternElem& elem) { return elem.variable == *var; })) {
    return nullptr;
  }
  const auto keyed = std::find_if(conds.begin(), conds.end(),
                                  [&](const sql::MatchCond& cond) { return cond.var == *var && fixes_key(cond); });
  return keyed == conds.end() ? nullptr : &*keyed;
}

}  // namespace varnoke::graph
