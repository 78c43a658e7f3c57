#include "graph/key_route.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "core/database.h"
#include "core/topology_lookups.h"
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
  // Told before the test, which may record another census and move this one.
  const bool slug_node_plain = slug_node && !odd->contains(*slug_node);
  std::vector<NodeId> found(odd->begin(), odd->end());
  const sql::MatchCond* const conds[] = {&keyed};
  const FlatSet<NodeId> passing = nodes_passing(db, conds, found);
  std::erase_if(found, [&](NodeId id) { return !passing.contains(id); });
  if (slug_node_plain) found.push_back(*slug_node);
  return db.in_member_order(collection, found);
}

std::optional<std::vector<NodeId>> keyed_starts(const Database& db, const sql::StartSet& start,
                                                const sql::MatchCond* keyed, std::optional<NodeId> slug_node) {
  if (start.kind != sql::StartSet::Kind::Collection || keyed == nullptr) return std::nullopt;
  return members_keyed(db, start.id, *keyed, slug_node);
}

namespace {

// A key census pass reads every member of a collection, about as much as reading a quarter of them
// one by one: it is taken only when the work it saves reads at least that share.
constexpr std::size_t kCensusShare = 4;

// The `_key` equality on the end of a single-hop query from a collection, the end not the start.
const sql::MatchCond* hop_end_key(const sql::MatchQuery& q) {
  if (q.start.kind != sql::StartSet::Kind::Collection || q.patterns.size() != 1) return nullptr;
  const sql::PatternElem& elem = q.patterns.front();
  if (elem.min_hops != 1 || elem.max_hops != 1 || q.start_var == elem.variable) return nullptr;
  const auto keyed = std::find_if(q.conds.begin(), q.conds.end(), [&](const sql::MatchCond& cond) {
    return cond.var == elem.variable && fixes_key(cond);
  });
  return keyed == q.conds.end() ? nullptr : &*keyed;
}

// The hashes of the named collections, each once; none when two names share a hash.
std::optional<std::vector<std::uint64_t>> collection_hashes(const Database& db) {
  std::vector<std::uint64_t> hashes;
  for (const std::string& name : db.sorted_collection_names()) hashes.push_back(seahash(name));
  std::sort(hashes.begin(), hashes.end());
  if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) return std::nullopt;
  return hashes;
}

}  // namespace

std::optional<std::vector<NodeId>> hop_key_starts(const Database& db, const sql::MatchQuery& q) {
  const sql::MatchCond* keyed = hop_end_key(q);
  if (keyed == nullptr || !db.all_nodes_collected()) return std::nullopt;
  const std::optional<std::vector<std::uint64_t>> collections = collection_hashes(db);
  if (!collections) return std::nullopt;
  // A census pass reads every member, the walk at least every start: one is taken only when the
  // nodes are not many more than the starts.
  const bool censuses_held = std::all_of(collections->begin(), collections->end(), [&](std::uint64_t hash) {
    const KeyCensus::Lists* held = db.key_census().lists(hash);
    return held != nullptr && held->key;
  });
  if (!censuses_held && db.node_count() > kCensusShare * collection_member_bound(db, q.start.id)) return std::nullopt;
  std::vector<NodeId> holders;
  for (std::uint64_t hash : *collections) {
    std::optional<std::vector<NodeId>> found = members_keyed(db, hash, *keyed);
    if (!found) return std::nullopt;
    holders.insert(holders.end(), found->begin(), found->end());
  }
  // Walked back: the starts of a forward hop are the sources of the holders' incoming edges.
  const sql::PatternElem& elem = q.patterns.front();
  const bool from_targets = !elem.incoming || elem.undirected;
  const bool from_sources = elem.incoming || elem.undirected;
  std::vector<NodeId> starts;
  const auto add = [&](const EdgeListView& list) {
    for (const AdjEntry& entry : list.entries()) {
      if (elem.edge_type == 0 || entry.type_id == elem.edge_type) starts.push_back(entry.neighbour);
    }
  };
  for (NodeId holder : holders) {
    if (from_targets) add(db.in_edges(holder));
    if (from_sources) add(db.out_edges(holder));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return db.in_member_order(q.start.id, starts);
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

SlugKeyTest::SlugKeyTest(const Database& db, const sql::MatchCond& keyed, std::size_t nodes)
    : db_(db), key_(std::get<json::Value>(keyed.value)), nodes_(nodes) {}

const KeyCensus::OddSet* SlugKeyTest::odd_of(std::string_view collection) {
  const std::uint64_t hash = seahash(collection);
  if (const auto known = odd_.find(hash); known != odd_.end()) return known->second;
  const KeyCensus::OddSet* odd = nullptr;
  if (const KeyCensus::Lists* held = db_.key_census().lists(hash)) {
    if (held->key) odd = &*held->key;
  } else if (nodes_ * kCensusShare >= collection_member_bound(db_, hash)) {
    // Recording a census may move the ones held: those found before are looked up again.
    odd_ = {};
    odd = odd_members(db_, hash, SlugMember::Key);
  }
  odd_.try_emplace(hash, odd);
  return odd;
}

std::optional<bool> SlugKeyTest::passes(NodeId id) {
  std::optional<std::string_view> collection = db_.nodes().collection_of(id);
  if (!collection) collection = topology_node_collection(db_, id);
  if (!collection || collection->empty()) return std::nullopt;
  const KeyCensus::OddSet* odd = odd_of(*collection);
  if (odd == nullptr || odd->contains(id)) return std::nullopt;
  const std::optional<NodeSlug> slug = db_.node_slug(id);
  if (!slug) return std::nullopt;
  const std::optional<std::string_view> key = NodeModel::key_under(*collection, slug->slug);
  if (!key) return std::nullopt;  // not odd, so never so; the payload tells all the same
  return key_.is_string() && key_.as_string() == *key;
}

}  // namespace varnoke::graph
