#include "graph/count_shortcuts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <type_traits>
#include <utility>

#include "absl/hash/hash.h"
#include "common/flat_table.h"
#include "common/interrupt.h"
#include "core/database.h"
#include "exec/member_reads.h"
#include "graph/binding.h"
#include "graph/order.h"
#include "graph/quick_members.h"
#include "graph/row_exprs.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

std::atomic<bool> shortcuts_enabled{true};

using Frontier = FlatMap<IdPair, std::uint64_t>;    // (node, came from) → walks
using WalkCounts = FlatMap<NodeId, std::uint64_t>;  // node → walks

// A group of start nodes with equal GROUP BY values, and the paths counted from its nodes.
struct StartGroup {
  NodeId first = 0;  // the first start node of the group: the group's values are its values
  std::uint64_t count = 0;
};

// Whether the neighbours a hop reaches exist, for the walks from many start nodes: all of them
// while every edge joins live nodes. Else, in memory, the neighbour of every adjacency entry owns a
// list in the other direction, so the neighbours that are no node are found once among those
// owners. With topology files, or too few start nodes to repay that, each neighbour is looked up.
class NeighbourCheck {
 public:
  NeighbourCheck(const Database& db, const sql::PatternElem& elem, std::size_t starts) : db_(db) {
    if (edge_ends_live(db)) {
      missing_.emplace();
      return;
    }
    if (db.topology().files()) return;
    const bool forward = !elem.incoming;
    const bool backward = elem.incoming || elem.undirected;
    const EdgeStore& store = db.edge_store();
    const std::size_t owners_count =
        (forward ? store.incoming_lists().size() : 0) + (backward ? store.outgoing_lists().size() : 0);
    if (starts * 2 < owners_count) return;
    missing_.emplace();
    std::vector<NodeId> owners;
    owners.reserve(owners_count);
    auto collect = [&](const EdgeStore::AdjacencyMap& lists) {
      for (const auto& [id, list] : lists) {
        if (!list.empty()) owners.push_back(id);
      }
    };
    if (forward) collect(store.incoming_lists());
    if (backward) collect(store.outgoing_lists());
    // Looked up a few ahead: independent lookups requested together overlap their misses.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (i + kAhead < owners.size()) db.nodes().prefetch(owners[i + kAhead]);
      if (!db.contains_node(owners[i])) missing_->insert(owners[i]);
    }
  }

  // Whether every neighbour is known to exist without a lookup.
  bool all_exist() const { return missing_ && missing_->empty(); }

  bool exists(NodeId id) const {
    if (!missing_) return db_.contains_node(id);
    return missing_->empty() || !missing_->contains(id);
  }

 private:
  const Database& db_;
  std::optional<FlatSet<NodeId>> missing_;
};

// Start nodes with their path counts, in start order.
struct StartCounts {
  std::vector<NodeId> ids;
  std::vector<std::uint64_t> counts;
};

// The paths of a single hop from each start node, as HopSteps walks them, in start order;
// start nodes without a path are left out.
StartCounts single_hop_counts(const Database& db, const sql::PatternElem& elem, std::span<const NodeId> starts,
                              ExpansionBudget& budget) {
  const NeighbourCheck check(db, elem, starts.size());
  const bool forward = !elem.incoming;
  const bool backward = elem.incoming || elem.undirected;
  auto steps = [&](AdjRange entries) {
    std::uint64_t n = 0;
    for (const AdjEntry& entry : entries) {
      n += (elem.edge_type == 0 || elem.edge_type == entry.type_id) && check.exists(entry.neighbour);
    }
    return n;
  };
  StartCounts counted;
  std::uint64_t walked = 0;  // spent from the budget a run at a time: a spend polls for interrupts
  auto add = [&](NodeId id, std::uint64_t n) {
    walked += n;
    if (n == 0) return;
    counted.ids.push_back(id);
    counted.counts.push_back(n);
  };
  if (db.topology().files()) {
    for (NodeId id : starts) {
      add(id, (forward ? steps(db.out_edges(id).entries()) : 0) + (backward ? steps(db.in_edges(id).entries()) : 0));
      budget.spend(std::exchange(walked, 0));
    }
    return counted;
  }
  // In memory the lists are looked up a run ahead of their walk: independent lookups in a tight
  // loop overlap their cache misses, where one lookup per walk would wait on each.
  constexpr std::size_t kRun = 16;
  constexpr std::size_t kPrefetchedBytes = 256;
  const EdgeStore& store = db.edge_store();
  // Every entry is a step when its type is the store's only one and no neighbour is missing: a
  // list's size is its count, and its entries are not read.
  const bool every_entry = check.all_exist() && (elem.edge_type == 0 || store.sole_type() == elem.edge_type);
  using Lists = std::pair<const AdjList*, const AdjList*>;  // out, in
  std::array<Lists, kRun> runs[2];
  auto look_up = [&](std::size_t begin, std::array<Lists, kRun>& run) {
    const std::size_t end = std::min(begin + kRun, starts.size());
    // The map slots of the run after this one: looked up a run later, they are in cache by then.
    for (std::size_t i = end; i < std::min(end + kRun, starts.size()); ++i) {
      if (forward) store.outgoing_lists().prefetch(starts[i]);
      if (backward) store.incoming_lists().prefetch(starts[i]);
    }
    for (std::size_t i = begin; i < end; ++i) {
      run[i - begin] = {forward ? store.outgoing(starts[i]) : nullptr, backward ? store.incoming(starts[i]) : nullptr};
    }
    // The entries too, their first few lines: the lists are walked a run later.
    for (std::size_t i = begin; i < end && !every_entry; ++i) {
      for (const AdjList* list : {run[i - begin].first, run[i - begin].second}) {
        if (list == nullptr || list->empty()) continue;
        const auto* first = reinterpret_cast<const char*>(&*list->begin());
        const std::size_t bytes = std::min(list->size() * sizeof(AdjEntry), kPrefetchedBytes);
        for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(first + at);
      }
    }
  };
  auto list_steps = [&](const AdjList* list) -> std::uint64_t {
    if (list == nullptr) return 0;
    return every_entry ? list->size() : steps(*list);
  };
  look_up(0, runs[0]);
  for (std::size_t begin = 0, buffer = 0; begin < starts.size(); begin += kRun, buffer ^= 1) {
    look_up(begin + kRun, runs[buffer ^ 1]);
    const std::size_t end = std::min(begin + kRun, starts.size());
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [out, in] = runs[buffer][i - begin];
      add(starts[i], list_steps(out) + list_steps(in));
    }
    budget.spend(std::exchange(walked, 0));
  }
  return counted;
}

// The entries of `stepped` whose node exists (all of them while every edge joins live nodes), each
// node looked up once (a node reached by many edges is not looked up per edge); the walks kept are
// spent from the budget, as the walks to existing nodes are in the expansion.
template <class Key>
FlatMap<Key, std::uint64_t> existing_only(const Database& db, FlatMap<Key, std::uint64_t> stepped,
                                          ExpansionBudget& budget) {
  if (edge_ends_live(db)) {
    std::uint64_t walked = 0;
    for (const auto& [key, count] : stepped) walked += count;
    budget.spend(walked);
    return stepped;
  }
  auto node_of = [](const Key& key) {
    if constexpr (std::is_same_v<Key, IdPair>) {
      return key.first;
    } else {
      return key;
    }
  };
  std::vector<FlatEntry<Key, std::uint64_t>> entries(stepped.begin(), stepped.end());
  constexpr std::size_t kAhead = 8;  // independent lookups requested together overlap their misses
  FlatMap<Key, std::uint64_t> kept;
  kept.reserve(entries.size());
  std::uint64_t walked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) db.nodes().prefetch(node_of(entries[i + kAhead].first));
    if (!db.contains_node(node_of(entries[i].first))) continue;
    walked += entries[i].second;
    kept[entries[i].first] = entries[i].second;
  }
  budget.spend(walked);
  check_interrupt(entries.size());
  return kept;
}

// The walks per node an element reaches. The nodes of its last step that no earlier depth reached
// are `fresh`: not yet looked up, their walks not yet spent, so that a caller about to read those
// nodes anyway finds out whether they exist with the same lookup.
struct Reached {
  WalkCounts checked;
  WalkCounts fresh;
};

// The walks per neighbour of a single hop over lists held in memory, whether the neighbours exist
// or not. The lists are looked up first, so that the map is sized once for all their entries.
WalkCounts held_hop_ends(const Database& db, const sql::PatternElem& elem, const WalkCounts& from) {
  const EdgeStore& store = db.edge_store();
  std::vector<std::pair<const AdjList*, std::uint64_t>> lists;  // with the walks reaching the owner
  std::size_t entries = 0;
  auto keep = [&](const AdjList* list, std::uint64_t count) {
    if (list == nullptr || list->empty()) return;
    lists.emplace_back(list, count);
    entries += list->size();
  };
  for (const auto& [node, count] : from) {
    if (!elem.incoming) keep(store.outgoing(node), count);
    if (elem.incoming || elem.undirected) keep(store.incoming(node), count);
  }
  WalkCounts ends;
  ends.reserve(entries);
  for (const auto& [list, count] : lists) {
    for (const AdjEntry& entry : *list) {
      if (type_matches(elem, entry)) ends[entry.neighbour] += count;
    }
  }
  return ends;
}

// Only a variable-length undirected hop tells walks apart by the node they came from.
Reached reach_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                      ExpansionBudget& budget) {
  Reached reached;
  if (elem.max_hops == 1 && !db.topology().files()) {
    reached.fresh = held_hop_ends(db, elem, from);
    return reached;
  }
  if (elem.max_hops == 1) {
    for (const auto& [node, count] : from) {
      for_each_entry(db, elem, node,
                     [&, count = count](const AdjEntry& entry) { reached.fresh[entry.neighbour] += count; });
    }
    return reached;
  }
  const bool track_from = elem.undirected;
  Frontier frontier;
  for (const auto& [node, count] : from) frontier[{node, track_from ? node : 0}] += count;
  for (std::uint32_t depth = 1; depth < elem.max_hops && !frontier.empty(); ++depth) {
    Frontier stepped;
    for (const auto& [at, count] : frontier) {
      for_each_entry(db, elem, at.first, [&, &at = at, count = count](const AdjEntry& entry) {
        const NodeId neighbour = entry.neighbour;
        if (track_from && neighbour == at.second) return;
        stepped[{neighbour, track_from ? at.first : 0}] += count;
      });
    }
    // Each counted walk is a row the general strategy would build: the same budget holds.
    Frontier next = existing_only(db, std::move(stepped), budget);
    if (depth >= elem.min_hops) {
      for (const auto& [at, count] : next) reached.checked[at.first] += count;
    }
    frontier = std::move(next);
  }
  // The last depth leads nowhere further: its walks are summed per node. A node an earlier depth
  // reached is known to exist, so its walks are spent at once.
  std::uint64_t walked = 0;
  for (const auto& [at, count] : frontier) {
    for_each_entry(db, elem, at.first, [&, &at = at, count = count](const AdjEntry& entry) {
      const NodeId neighbour = entry.neighbour;
      if (track_from && neighbour == at.second) return;
      if (auto it = reached.checked.find(neighbour); it != reached.checked.end()) {
        walked += count;
        it->second += count;
      } else {
        reached.fresh[neighbour] += count;
      }
    });
  }
  budget.spend(walked);
  return reached;
}

WalkCounts count_element(const Database& db, const sql::PatternElem& elem, const WalkCounts& from,
                         ExpansionBudget& budget) {
  Reached reached = reach_element(db, elem, from, budget);
  if (reached.checked.empty()) return existing_only(db, std::move(reached.fresh), budget);
  for (const auto& [node, count] : existing_only(db, std::move(reached.fresh), budget)) reached.checked[node] += count;
  return std::move(reached.checked);
}

bool count_only(const sql::MatchQuery& q) {
  return !q.group_by && !q.items.empty() && q.conds.empty() && q.filters.empty() &&
         std::all_of(q.items.begin(), q.items.end(),
                     [](const sql::ReturnItem& i) { return i.expr.kind == sql::ReturnExpr::Kind::CountStar; });
}

// COUNT(DISTINCT v.f) of the chain's last node, beside COUNT(*) and NOW() only, without grouping
// and with WHERE conditions (literal ones) on that node alone: the distinct end nodes that pass,
// with their walk counts, stand for the rows.
bool distinct_of_ends(const sql::MatchQuery& q) {
  using K = sql::ReturnExpr::Kind;
  if (q.group_by || q.items.empty() || !q.filters.empty()) return false;
  const std::string& last = q.patterns.back().variable;
  for (const sql::MatchCond& cond : q.conds) {
    if (cond.var != last || !std::holds_alternative<json::Value>(cond.value)) return false;
  }
  for (const sql::PatternElem& elem : q.patterns) {
    if (elem.edge_variable == last) return false;
  }
  bool distinct = false;
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == K::CountDistinct && item.expr.var == last && item.expr.field != "*") {
      distinct = true;
    } else if (item.expr.kind != K::CountStar && item.expr.kind != K::Now) {
      return false;
    }
  }
  return distinct;
}

// GROUP BY on fields of the start node only, items of those fields, COUNT(*) and NOW(), no WHERE,
// single hops only (their rows come grouped by start node, so the groups keep the general order).
bool start_grouped(const sql::MatchQuery& q) {
  if (!q.group_by || !q.start_var || !q.conds.empty() || !q.filters.empty()) return false;
  const std::string& var = *q.start_var;
  for (const sql::PatternElem& elem : q.patterns) {
    if (elem.variable == var || elem.edge_variable == var || elem.max_hops != 1) return false;
  }
  for (const auto& pair : *q.group_by) {
    if (pair.first != var) return false;
  }
  using K = sql::ReturnExpr::Kind;
  return std::all_of(q.items.begin(), q.items.end(), [&](const sql::ReturnItem& i) {
    return i.expr.kind == K::CountStar || i.expr.kind == K::Now ||
           (i.expr.kind == K::Prop && i.expr.var == var && i.expr.field != "*");
  });
}

std::uint64_t paths_from(const Database& db, NodeId start, std::span<const sql::PatternElem> elements,
                         ExpansionBudget& budget) {
  const NodeId one[] = {start};
  std::uint64_t n = 0;
  for (const auto& [node, count] : count_pattern_paths(db, one, elements, budget)) n += count;
  return n;
}

// Distinct field names, bytewise.
std::vector<std::string> sorted_fields(std::vector<std::string> fields) {
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

std::size_t field_at(std::span<const std::string> fields, const std::string& field) {
  return static_cast<std::size_t>(std::lower_bound(fields.begin(), fields.end(), field) - fields.begin());
}

// Fields of the GROUP BY pairs and of the items: what the start node binds.
std::vector<std::string> group_fields(const sql::MatchQuery& q) {
  std::vector<std::string> names;
  for (const auto& pair : *q.group_by) names.push_back(pair.second);
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == sql::ReturnExpr::Kind::Prop) names.push_back(item.expr.field);
  }
  return sorted_fields(std::move(names));
}

// The value the reader's node binds: null when it has no readable payload.
json::Value bound_value(const MemberReader& reader, bool readable, std::span<const std::string> fields) {
  if (!readable) return json::Value();
  json::Object members;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (const json::Value* v = reader.value(k)) members.set(fields[k], *v);
  }
  return json::Value(std::move(members));
}

// Key texts back to back: key i spans [ends[i], ends[i + 1]) of text.
struct KeyTexts {
  std::string text;
  std::vector<std::size_t> ends{0};

  std::string_view key(std::size_t i) const { return std::string_view(text).substr(ends[i], ends[i + 1] - ends[i]); }
  std::size_t size() const { return ends.size() - 1; }
};

// The group number of each key, groups numbered in the order their keys first occur. Open
// addressing over (hash tag, group) slots, so that texts are compared only on equal tags; the slot
// of a key a few places ahead is requested before its turn, as each lookup would otherwise wait on
// memory.
std::vector<std::uint32_t> number_keys(const KeyTexts& keys) {
  const std::size_t n = keys.size();
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) hashes[i] = absl::Hash<std::string_view>{}(keys.key(i));
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t group = 0;  // group number + 1; 0: empty
  };
  std::size_t capacity = 16;
  while (capacity < n + n / 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<Slot> slots(capacity);
  std::vector<std::size_t> firsts;  // each group's first key
  std::vector<std::uint32_t> numbers(n);
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots[hashes[i + kAhead] & mask]);
    const auto tag = static_cast<std::uint32_t>(hashes[i] >> 32);
    for (std::size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.group == 0) {
        firsts.push_back(i);
        slot = Slot{tag, static_cast<std::uint32_t>(firsts.size())};
        numbers[i] = slot.group - 1;
        break;
      }
      if (slot.tag == tag && keys.key(firsts[slot.group - 1]) == keys.key(i)) {
        numbers[i] = slot.group - 1;
        break;
      }
    }
  }
  return numbers;
}

// Appends the compact texts of the node's GROUP BY members, as group_key_text writes them, read
// without building the members' values where the text allows.
void append_key(const MemberReader& reader, bool readable, std::span<const std::size_t> key_fields, KeyTexts& keys) {
  for (std::size_t i = 0; i < key_fields.size(); ++i) {
    if (i > 0) keys.text.push_back('\0');
    const std::string_view text = readable ? reader.compact_text(key_fields[i]) : std::string_view();
    if (!text.empty()) {
      keys.text += text;
    } else if (const json::Value* v = readable ? reader.value(key_fields[i]) : nullptr) {
      keys.text += json::to_string(*v);
    } else {
      keys.text += "null";
    }
  }
  keys.ends.push_back(keys.text.size());
}

// The `_key` of each node from its slug, read in the node table's own order: records and slugs
// are read in sequence and only the small position table is probed, where a lookup per node
// would wait on memory for each. False when a node has no such key.
bool slug_keys_by_scan(const Database& db, std::span<const NodeId> ids, std::span<std::string_view> found) {
  std::vector<std::pair<NodeId, std::string_view>> keyed;
  keyed.reserve(db.nodes().size());
  db.nodes().for_each_slug_key([&](NodeId id, std::string_view key) {
    check_interrupt();
    keyed.emplace_back(id, key);
  });
  if (keyed.size() < ids.size()) return false;
  FlatMap<NodeId, std::uint32_t> position;  // id → its place in ids + 1
  position.reserve(ids.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) position.prefetch(ids[i + kAhead]);
    if (!position.try_emplace(ids[i], static_cast<std::uint32_t>(i + 1)).second) return false;  // a repeated id
  }
  std::size_t matched = 0;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i + kAhead < keyed.size()) position.prefetch(keyed[i + kAhead].first);
    check_interrupt();
    const auto it = position.find(keyed[i].first);
    if (it == position.end()) continue;
    found[it->second - 1] = keyed[i].second;
    ++matched;
  }
  return matched == ids.size();
}

// The same, each node looked up: for ids that are few beside the table. Records are requested two
// runs ahead and slug bytes one run ahead.
bool slug_keys_by_lookup(const Database& db, std::span<const NodeId> ids, std::span<std::string_view> found) {
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + 2 * kAhead < ids.size()) db.nodes().prefetch(ids[i + 2 * kAhead]);
    if (i + kAhead < ids.size()) db.nodes().prefetch_slug(ids[i + kAhead]);
    check_interrupt();
    const std::optional<std::string_view> key = db.nodes().slug_key(ids[i]);
    if (!key) return false;
    found[i] = *key;
  }
  return true;
}

// Appends the `_key` texts of the nodes when every one was put with its slug's key; false, with
// nothing appended, otherwise (then the payloads tell).
bool slug_keys(const Database& db, std::span<const NodeId> ids, KeyTexts& keys) {
  std::vector<std::string_view> found(ids.size());
  const bool known =
      ids.size() * 2 >= db.nodes().size() ? slug_keys_by_scan(db, ids, found) : slug_keys_by_lookup(db, ids, found);
  if (!known) return false;
  for (std::string_view key : found) {
    append_key_text(key, keys.text);
    keys.ends.push_back(keys.text.size());
  }
  return true;
}

// Whether the start nodes are the members of one collection of the node model none of whose nodes
// share a `_key`, each listed once.
bool starts_keyed_apart(const Database& db, const sql::MatchQuery& q) {
  return !db.topology().files() && q.start.kind == sql::StartSet::Kind::Collection &&
         db.nodes().unique_key_collection_of(q.start.id) != 0;
}

// The groups of the start nodes that have a path, in the order of their first start node: the
// group order of the general strategy. Keys are the compact texts of the GROUP BY members, as
// group_key_text writes them, read without building the members' values where the text allows.
std::vector<StartGroup> start_groups(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                                     ExpansionBudget& budget) {
  StartCounts counted;
  if (q.patterns.size() == 1) {
    counted = single_hop_counts(db, q.patterns.front(), starts, budget);
  } else {
    for (NodeId id : starts) {
      if (const std::uint64_t n = paths_from(db, id, q.patterns, budget)) {
        counted.ids.push_back(id);
        counted.counts.push_back(n);
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& pair : *q.group_by) names.push_back(pair.second);
  const std::vector<std::string> fields = sorted_fields(std::move(names));
  std::vector<std::size_t> key_fields;
  for (const auto& pair : *q.group_by) key_fields.push_back(field_at(fields, pair.second));
  std::vector<StartGroup> groups;
  const bool by_key = fields.size() == 1 && key_fields.size() == 1 && fields.front() == "_key";
  if (by_key && starts_keyed_apart(db, q)) {
    // No two start nodes share a `_key`: each is a group of its own, and no key is read.
    groups.reserve(counted.ids.size());
    for (std::size_t i = 0; i < counted.ids.size(); ++i) groups.push_back({counted.ids[i], counted.counts[i]});
    return groups;
  }
  KeyTexts keys;
  keys.ends.reserve(counted.ids.size() + 1);
  if (!by_key || !slug_keys(db, counted.ids, keys)) {
    MemberReader reader(db, fields);
    reader.read_each(counted.ids, [&](NodeId, bool readable) { append_key(reader, readable, key_fields, keys); });
  }
  const std::vector<std::uint32_t> numbers = number_keys(keys);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] == groups.size()) {
      groups.push_back({counted.ids[i], counted.counts[i]});
    } else {
      groups[numbers[i]].count += counted.counts[i];
    }
  }
  return groups;
}

// The bound values of the chosen groups, read from their first nodes.
std::vector<json::Value> bind_groups(const Database& db, const sql::MatchQuery& q, std::span<const StartGroup> groups,
                                     std::span<const std::size_t> chosen) {
  const std::vector<std::string> fields = group_fields(q);
  std::vector<NodeId> ids;
  ids.reserve(chosen.size());
  for (std::size_t at : chosen) ids.push_back(groups[at].first);
  MemberReader reader(db, fields);
  std::vector<json::Value> bound;
  bound.reserve(chosen.size());
  reader.read_each(ids, [&](NodeId, bool readable) { bound.push_back(bound_value(reader, readable, fields)); });
  return bound;
}

// The result objects of the chosen groups, in the order given, with their bound values.
std::vector<json::Object> project_start_groups(const sql::MatchQuery& q, std::span<const StartGroup> groups,
                                               std::span<const std::size_t> chosen, std::span<json::Value> bound) {
  std::vector<json::Object> out;
  out.reserve(chosen.size());
  BindingRow row;
  json::Value& value = row[*q.start_var];
  const BindingRow* one[] = {&row};
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::size_t at = chosen[k];
    value = std::move(bound[k]);
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) {
      obj.set(item.alias, item.expr.kind == sql::ReturnExpr::Kind::CountStar ? json::Value(groups[at].count)
                                                                             : eval_row_expr(item.expr, one));
    }
    out.push_back(std::move(obj));
  }
  return out;
}

// The item an output column holds: the last item of that alias, as the projection stores them.
const sql::ReturnItem* column_item(const sql::MatchQuery& q, std::string_view column) {
  const sql::ReturnItem* found = nullptr;
  for (const sql::ReturnItem& item : q.items) {
    if (item.alias == column) found = &item;
  }
  return found;
}

// One object per group of start nodes. With `top`, only the rows the ordering keeps, already in
// its order: ordered by the path count, only the kept groups read their values.
MatchResult grouped_by_start(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                             ExpansionBudget& budget, const TopRows* top) {
  const sql::ReturnItem* column = top != nullptr ? column_item(q, top->column) : nullptr;
  const bool by_count = column != nullptr && column->expr.kind == sql::ReturnExpr::Kind::CountStar;
  const std::vector<StartGroup> groups = start_groups(db, q, starts, budget);
  if (by_count) {
    // As the driver orders the count column: by value, equal counts in group order.
    std::vector<std::size_t> chosen(groups.size());
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
    auto first = [&](std::size_t a, std::size_t b) {
      if (groups[a].count != groups[b].count) {
        return top->ascending ? groups[a].count < groups[b].count : groups[a].count > groups[b].count;
      }
      return a < b;
    };
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(top->limit, chosen.size()));
    std::partial_sort(chosen.begin(), chosen.begin() + kept, chosen.end(), first);
    chosen.resize(static_cast<std::size_t>(kept));
    std::vector<json::Value> bound = bind_groups(db, q, groups, chosen);
    return MatchResult{project_start_groups(q, groups, chosen, bound)};
  }
  std::vector<std::size_t> all(groups.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<json::Value> bound = bind_groups(db, q, groups, all);
  MatchResult result{project_start_groups(q, groups, all, bound)};
  if (top != nullptr) keep_first_in_order(result.objects, top->column, top->ascending, top->limit);
  return result;
}

// Adds the compact text of member k of the node just read (null for an unreadable node, nothing
// for a missing member).
void add_member_text(const MemberReader& reader, bool read, std::size_t k, KeyTexts& texts) {
  if (!read) {
    texts.text += "null";
  } else if (const std::string_view text = reader.compact_text(k); !text.empty()) {
    texts.text += text;
  } else if (const json::Value* v = reader.value(k)) {
    texts.text += json::to_string(*v);
  } else {
    return;
  }
  texts.ends.push_back(texts.text.size());
}

// How many of the texts differ.
std::uint64_t distinct_count(const KeyTexts& texts) {
  std::uint64_t groups = 0;
  for (std::uint32_t number : number_keys(texts)) groups = std::max<std::uint64_t>(groups, number + std::uint64_t{1});
  return groups;
}

// Whether the node just read passes a literal condition on member k. A member held as a number
// is compared as one, without building its value.
bool passes(const MemberReader& reader, bool read, std::size_t k, const sql::MatchCond& cond) {
  if (!read) return false;
  const json::Value& literal = std::get<json::Value>(cond.value);
  if (literal.is_number()) {
    if (const std::optional<double> number = reader.number(k))
      return compare_number_op(cond.op, *number, literal.as_f64());
  }
  const json::Value* value = reader.value(k);
  return value != nullptr && compare_scalar_op(cond.op, *value, literal);
}

// COUNT(*) and the COUNT(DISTINCT) texts of the end nodes that pass the conditions.
struct EndTally {
  std::uint64_t walks = 0;
  std::vector<KeyTexts> texts;  // per item; filled for the distinct items
  // Set when the distinct items all count `_key` and no two end nodes share one: the passing nodes.
  std::optional<std::uint64_t> distinct_nodes;
};

// What the node model tells of an end node before its payload is read.
enum class EndState : std::uint8_t { Missing, Fails, Passes, Unknown };

// The state of each end node when they are all nodes of one collection of the node model none of
// whose nodes share a `_key` (then distinct end nodes are distinct keys); none otherwise, found at
// the first end node that is not so. Nothing is changed, so the caller may go another way after.
std::optional<std::vector<EndState>> ends_keyed_apart(const Database& db, std::span<const NodeId> ids,
                                                      const ColumnConditions& columns) {
  if (db.topology().files()) return std::nullopt;
  std::vector<EndState> states(ids.size());
  std::uint32_t shared = 0;  // the collection every end node lies in
  // When every node lies in one such collection, an end node the columns answer for needs no
  // lookup: it is held, and so in that collection.
  const bool answered_held = columns.answers_held_only() && db.nodes().sole_unique_key_collection() != 0;
  constexpr std::size_t kAhead = 64;  // independent lookups requested together overlap their misses
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) {
      if (!answered_held) db.nodes().prefetch(ids[i + kAhead]);
      columns.prefetch(ids[i + kAhead]);
    }
    if (answered_held) {
      if (const std::optional<bool> pass = columns.passes(ids[i])) {
        states[i] = *pass ? EndState::Passes : EndState::Fails;
        continue;
      }
    }
    const std::optional<std::uint32_t> collection = db.nodes().unique_key_collection(ids[i]);
    if (!collection) {
      states[i] = EndState::Missing;
      continue;
    }
    if (*collection == 0 || (shared != 0 && *collection != shared)) return std::nullopt;
    shared = *collection;
    const std::optional<bool> pass = columns.passes(ids[i]);
    states[i] = !pass ? EndState::Unknown : *pass ? EndState::Passes : EndState::Fails;
  }
  check_interrupt(ids.size());
  return states;
}

// One read of each end node's members serves both the conditions and the distinct counts; nodes
// whose members are known without their payloads (`_key` from the slug, numbers from their
// columns) are not read. The lookup of an end node's slug tells whether a fresh node exists; walks
// to fresh nodes are spent once they are known to exist. The tally does not depend on the order of
// the nodes.
EndTally tally_ends(const Database& db, const sql::MatchQuery& q, const Reached& ends, ExpansionBudget& budget) {
  std::vector<std::string> names;
  auto member = [&](const std::string& field) {
    auto it = std::find(names.begin(), names.end(), field);
    if (it == names.end()) it = names.insert(names.end(), field);
    return static_cast<std::size_t>(it - names.begin());
  };
  std::vector<std::size_t> cond_member;
  for (const sql::MatchCond& cond : q.conds) cond_member.push_back(member(cond.field));
  std::vector<std::optional<std::size_t>> item_member;
  bool keys_only = false;  // some distinct item, each of `_key`
  bool other_items = false;
  for (const sql::ReturnItem& item : q.items) {
    const bool distinct = item.expr.kind == sql::ReturnExpr::Kind::CountDistinct;
    item_member.push_back(distinct ? std::optional<std::size_t>(member(item.expr.field)) : std::nullopt);
    if (distinct) (item.expr.field == "_key" ? keys_only : other_items) = true;
  }
  EndTally tally;
  tally.texts.resize(q.items.size());
  auto add_key = [&](std::string_view key) {
    for (std::size_t i = 0; i < item_member.size(); ++i) {
      if (!item_member[i]) continue;
      tally.texts[i].text += key;
      tally.texts[i].ends.push_back(tally.texts[i].text.size());
    }
  };
  const ColumnConditions columns(db, q.conds, names, cond_member);
  const bool quick = !other_items;
  std::vector<NodeId> ids;
  std::vector<std::uint64_t> walks;
  ids.reserve(ends.checked.size() + ends.fresh.size());
  walks.reserve(ids.capacity());
  for (const WalkCounts* part : {&ends.checked, &ends.fresh}) {
    for (const auto& [id, count] : *part) {
      ids.push_back(id);
      walks.push_back(count);
    }
  }
  const std::size_t first_fresh = ends.checked.size();
  const std::optional<std::vector<EndState>> states =
      quick && keys_only ? ends_keyed_apart(db, ids, columns) : std::nullopt;
  constexpr std::size_t kAhead = 8;  // independent lookups requested together overlap their misses
  std::string key;
  std::size_t kept = 0;  // the nodes left to read from their payloads
  if (states) {
    tally.distinct_nodes = 0;
    std::uint64_t walked = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if ((*states)[i] == EndState::Missing) continue;  // only a fresh node can be
      if (i >= first_fresh) walked += walks[i];
      if ((*states)[i] == EndState::Passes) {
        tally.walks += walks[i];
        ++*tally.distinct_nodes;
      } else if ((*states)[i] == EndState::Unknown) {
        ids[kept] = ids[i];
        walks[kept++] = walks[i];
      }
    }
    budget.spend(walked);
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i + 2 * kAhead < ids.size()) db.nodes().prefetch(ids[i + 2 * kAhead]);
      if (quick && i + kAhead < ids.size()) {
        if (keys_only) db.nodes().prefetch_slug(ids[i + kAhead]);
        columns.prefetch(ids[i + kAhead]);
      }
      key.clear();
      const bool keyed = quick && keys_only && slug_key_text(db, ids[i], key);
      if (i >= first_fresh) {
        if (!keyed && !db.contains_node(ids[i])) continue;
        budget.spend(walks[i]);
      }
      if (quick) {
        const std::optional<bool> pass = columns.passes(ids[i]);
        if (pass && !*pass) continue;
        if (pass && (keyed || !keys_only)) {
          tally.walks += walks[i];
          add_key(key);
          continue;
        }
      }
      ids[kept] = ids[i];
      walks[kept++] = walks[i];
    }
  }
  check_interrupt(ids.size());
  if (kept == 0) return tally;
  ids.resize(kept);
  walks.resize(kept);
  MemberReader reader(db, names);
  std::size_t at = 0;  // read_each visits the ids in order
  reader.read_each(ids, [&](NodeId id, bool read) {
    const std::uint64_t count = walks[at++];
    columns.remember(id, reader, read);
    for (std::size_t i = 0; i < q.conds.size(); ++i) {
      if (!passes(reader, read, cond_member[i], q.conds[i])) return;
    }
    tally.walks += count;
    if (tally.distinct_nodes) {
      ++*tally.distinct_nodes;
      return;
    }
    for (std::size_t i = 0; i < item_member.size(); ++i) {
      if (item_member[i]) add_member_text(reader, read, *item_member[i], tally.texts[i]);
    }
  });
  return tally;
}

// The one row of a distinct_of_ends query, from the walks counted per end node.
MatchResult distinct_ends(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                          ExpansionBudget& budget) {
  MatchResult result;
  if (q.limit && *q.limit == 0) return result;
  // A start listed twice walks twice, as in the expansion.
  WalkCounts ends;
  for (NodeId id : starts) {
    if (db.contains_node(id)) ends[id] += 1;
  }
  Reached reached;
  const std::span<const sql::PatternElem> elements(q.patterns);
  for (std::size_t i = 0; i + 1 < elements.size() && !ends.empty(); ++i)
    ends = count_element(db, elements[i], ends, budget);
  if (!ends.empty()) reached = reach_element(db, elements.back(), ends, budget);
  const EndTally tally = tally_ends(db, q, reached, budget);
  json::Object obj;
  for (std::size_t i = 0; i < q.items.size(); ++i) {
    const sql::ReturnItem& item = q.items[i];
    switch (item.expr.kind) {
      case sql::ReturnExpr::Kind::CountStar: obj.set(item.alias, json::Value(tally.walks)); break;
      case sql::ReturnExpr::Kind::CountDistinct:
        obj.set(item.alias, json::Value(tally.distinct_nodes ? *tally.distinct_nodes : distinct_count(tally.texts[i])));
        break;
      default: obj.set(item.alias, eval_row_expr(item.expr, {})); break;
    }
  }
  result.objects.push_back(std::move(obj));
  return result;
}

// Leaves of the arithmetic: numbers and members of `var` only.
bool arith_reads_only(const ArithExpr& expr, const std::string& var) {
  return every_member_leaf(expr, [&](const ArithExpr::Prop& prop) { return prop.var == var; });
}

// Aggregates of the edge variable of one single hop (beside COUNT(*) and NOW()), without WHERE or
// grouping: the rows need the edges' metadata only, never a node's value.
bool edge_aggregate(const sql::MatchQuery& q) {
  using K = sql::ReturnExpr::Kind;
  if (q.group_by || q.patterns.size() != 1 || !q.conds.empty() || !q.filters.empty() || q.distinct || q.path_var ||
      q.items.empty() || (q.limit && *q.limit == 0)) {
    return false;
  }
  const sql::PatternElem& elem = q.patterns.front();
  if (!elem.edge_variable || elem.min_hops != 1 || elem.max_hops != 1 || *elem.edge_variable == elem.variable ||
      (q.start_var && *elem.edge_variable == *q.start_var)) {
    return false;
  }
  bool edge_read = false;
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == K::CountStar || item.expr.kind == K::Now) continue;
    if (item.expr.kind == K::CountDistinct || !RowAccumulator::supports(item.expr) ||
        !arith_reads_only(*item.expr.arith, *elem.edge_variable)) {
      return false;
    }
    edge_read = true;
  }
  return edge_read;
}

// Each walked edge, in the order of the expansion, feeds the accumulators as the row binding only
// the edge variable.
MatchResult edge_aggregates(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                            ExpansionBudget& budget) {
  ExpandOptions options;
  options.record_edges = true;
  const std::vector<PathRow> rows = expand_pattern(db, starts, q.patterns, options, budget);
  std::vector<RowAccumulator> accumulators;
  accumulators.reserve(q.items.size());
  for (const sql::ReturnItem& item : q.items) accumulators.emplace_back(item.expr);
  BindingRow row;
  json::Value& edge = row[*q.patterns.front().edge_variable];
  for (const PathRow& path : rows) {
    edge = path.edges.empty() ? json::Value(json::Object{}) : edge_object(db, path.edges.front());
    for (RowAccumulator& accumulator : accumulators) accumulator.add(row);
  }
  json::Object obj;
  for (std::size_t i = 0; i < q.items.size(); ++i) obj.set(q.items[i].alias, accumulators[i].value());
  MatchResult result;
  result.objects.push_back(std::move(obj));
  return result;
}

// COUNT(*) items only: the number of paths, for each item.
MatchResult count_paths(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                        ExpansionBudget& budget) {
  MatchResult result;
  if (q.limit && *q.limit == 0) return result;
  std::uint64_t total = 0;
  const std::span<const sql::PatternElem> elements(q.patterns);
  const sql::PatternElem& last = elements.back();
  if (last.max_hops == 1) {
    // The last single hop only adds up: each node's walks times its steps, spent per node.
    const bool ends_live = edge_ends_live(db);
    const HopSteps last_steps(db, last, ends_live);
    auto add_steps = [&](NodeId node, std::uint64_t walks) {
      const std::uint64_t steps = last_steps.count(node);
      budget.spend(walks * steps);
      total += walks * steps;
    };
    if (elements.size() == 1) {
      // Start sets hold each node once: no walk counts to sum.
      for (NodeId id : starts) {
        if (db.contains_node(id)) add_steps(id, 1);
      }
    } else if (elements.size() == 2 && starts.size() == 1 && elements.front().max_hops == 1 && ends_live) {
      // Two single hops from one start, every end live: each first step adds its end's steps, with
      // no map of the ends to build (a map would only sum parallel edges). Each end's lists are
      // asked for a few steps before they are read, so their cache misses overlap. The walks are
      // spent once: a spend polls for interrupts.
      if (db.contains_node(starts.front())) {
        constexpr std::size_t kAhead = 8;
        std::array<NodeId, kAhead> pending{};
        std::size_t first_steps = 0;
        for_each_entry(db, elements.front(), starts.front(), [&](const AdjEntry& entry) {
          last_steps.prefetch(entry.neighbour);
          NodeId& slot = pending[first_steps++ % kAhead];
          if (first_steps > kAhead) total += last_steps.count(slot);
          slot = entry.neighbour;
        });
        for (std::size_t i = first_steps > kAhead ? first_steps - kAhead : 0; i < first_steps; ++i) {
          total += last_steps.count(pending[i % kAhead]);
        }
        budget.spend(first_steps + total);
      }
    } else {
      for (const auto& [node, count] : count_pattern_paths(db, starts, elements.first(elements.size() - 1), budget)) {
        add_steps(node, count);
      }
    }
  } else {
    for (const auto& [node, count] : count_pattern_paths(db, starts, elements, budget)) total += count;
  }
  json::Object& obj = result.objects.emplace_back();
  obj.reserve(q.items.size());
  for (const sql::ReturnItem& item : q.items) obj.set(item.alias, json::Value(total));
  return result;
}

}  // namespace

void set_match_shortcuts_enabled(bool enabled) { shortcuts_enabled = enabled; }
bool match_shortcuts_enabled() { return shortcuts_enabled; }

std::uint64_t distinct_texts(const Database& db, std::span<const NodeId> ids, const std::string& field) {
  MemberReader reader(db, field);
  KeyTexts texts;
  reader.read_each(ids, [&](NodeId, bool read) { add_member_text(reader, read, 0, texts); });
  return distinct_count(texts);
}

WalkCounts count_pattern_paths(const Database& db, std::span<const NodeId> starts,
                               std::span<const sql::PatternElem> elements, ExpansionBudget& budget) {
  WalkCounts counts;
  if (starts.empty() || elements.empty()) return counts;
  for (NodeId id : starts) {
    if (db.contains_node(id)) counts[id] = 1;
  }
  for (const sql::PatternElem& elem : elements) {
    if (counts.empty()) break;
    counts = count_element(db, elem, counts, budget);
  }
  return counts;
}

MatchShortcut match_shortcut(const sql::MatchQuery& q) {
  if (!shortcuts_enabled) return MatchShortcut::None;
  if (start_grouped(q)) return MatchShortcut::StartGroups;
  if (distinct_of_ends(q)) return MatchShortcut::DistinctEnds;
  if (edge_aggregate(q)) return MatchShortcut::EdgeAggregates;
  if (count_only(q)) return MatchShortcut::CountPaths;
  return MatchShortcut::None;
}

MatchResult run_shortcut(MatchShortcut shortcut, const Database& db, const sql::MatchQuery& q,
                         std::span<const NodeId> starts, ExpansionBudget& budget, const TopRows* top) {
  switch (shortcut) {
    case MatchShortcut::StartGroups: {
      MatchResult result = grouped_by_start(db, q, starts, budget, top);
      if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
      return result;
    }
    case MatchShortcut::DistinctEnds: return distinct_ends(db, q, starts, budget);
    case MatchShortcut::EdgeAggregates: return edge_aggregates(db, q, starts, budget);
    case MatchShortcut::None:
    case MatchShortcut::CountPaths: break;
  }
  return count_paths(db, q, starts, budget);
}

}  // namespace varnoke::graph
