// The StartGroups counting shortcut: queries grouped by fields of the start node whose items are
// those fields, COUNT(*) and NOW(), answered from the paths counted per start node and one key text
// per start node; with an ORDER BY of the count and a LIMIT, only the groups kept are projected.
#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/flat_table.h"
#include "common/interrupt.h"
#include "core/database.h"
#include "exec/member_reads.h"
#include "graph/key_texts.h"
#include "graph/order.h"
#include "graph/quick_members.h"
#include "graph/row_exprs.h"
#include "graph/shortcut_answers.h"
#include "graph/walk_counts.h"

namespace varnoke::graph {

namespace {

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

}  // namespace

// GROUP BY on fields of the start node only, items of those fields, COUNT(*) and NOW(), conditions on
// the start node alone, single hops only (their rows come grouped by start node, so the groups keep the general order).
bool start_grouped(const sql::MatchQuery& q) {
  if (!q.group_by || !q.start_var || !conds_on_start_only(q) || !q.filters.empty()) return false;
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

}  // namespace varnoke::graph
