#include "graph/key_route.h"

#include <algorithm>

#include "exec/key_lookup.h"

namespace varnoke::graph {

const json::Value* fixed_key(const sql::MatchCond& cond) {
  if (cond.field != "_key" || cond.op != CondOp::Eq) return nullptr;
  return std::get_if<json::Value>(&cond.value);
}

const json::Value* fixed_key(std::span<const sql::MatchCond> conds, std::string_view var) {
  for (const sql::MatchCond& cond : conds) {
    if (cond.var != var) continue;
    if (const json::Value* key = fixed_key(cond)) return key;
  }
  return nullptr;
}

std::optional<std::vector<NodeId>> members_keyed(const Database& db, std::uint64_t collection, const json::Value& key) {
  // A key of another kind than text is held by odd members only.
  SlugTexts texts;
  texts.keys.emplace();
  if (key.is_string()) texts.keys->emplace_back(key.as_string());
  return slug_lookup_members(db, collection, texts);
}

std::optional<std::vector<NodeId>> keyed_starts(const Database& db, const sql::StartSet& start,
                                                const json::Value* key) {
  if (start.kind != sql::StartSet::Kind::Collection || key == nullptr) return std::nullopt;
  return members_keyed(db, start.id, *key);
}

const json::Value* start_key(std::span<const sql::MatchCond> conds, const std::optional<std::string>& var,
                             std::span<const sql::PatternElem> patterns) {
  if (!var || std::any_of(patterns.begin(), patterns.end(),
                          [&](const sql::PatternElem& elem) { return elem.variable == *var; })) {
    return nullptr;
  }
  return fixed_key(conds, *var);
}

}  // namespace varnoke::graph
