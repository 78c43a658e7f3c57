// The ChainCounts counting shortcut: chains of single hops whose conditions compare members of
// their nodes with literals, projected as COUNT(*), aggregates, or groups keyed by one variable's
// members. Each node of the chain is reached and tested once, whatever the number of paths through
// it: the walks reaching a node from the starts (forward) times the walks leading from it to an end
// (backward) are the rows that bind it, so counts and sums are taken per node instead of per row.
// The nodes of each depth are kept in the order the rows first bind them, so groups come out in
// the order the rows would open them.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/flat_table.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/member_reads.h"
#include "graph/candidates.h"
#include "graph/key_texts.h"
#include "graph/order.h"
#include "graph/quick_members.h"
#include "graph/row_exprs.h"
#include "graph/shortcut_answers.h"

namespace varnoke::graph {

namespace {

using K = sql::ReturnExpr::Kind;

// The variable of each depth of the chain: the start's (possibly none), then each element's.
std::vector<const std::string*> depth_variables(const sql::MatchQuery& q) {
  std::vector<const std::string*> vars;
  vars.push_back(q.start_var ? &*q.start_var : nullptr);
  for (const sql::PatternElem& elem : q.patterns) vars.push_back(&elem.variable);
  return vars;
}

std::optional<std::size_t> depth_of(const sql::MatchQuery& q, const std::string& var) {
  const std::vector<const std::string*> vars = depth_variables(q);
  for (std::size_t d = 0; d < vars.size(); ++d) {
    if (vars[d] != nullptr && *vars[d] == var) return d;
  }
  return std::nullopt;
}

// The one variable an aggregate's arithmetic reads (none for a constant or several variables).
std::optional<std::string> aggregate_variable(const sql::ReturnExpr& expr) {
  if (!expr.arith) return std::nullopt;
  std::optional<std::string> var;
  bool one = true;
  const bool members = every_member_leaf(*expr.arith, [&](const ArithExpr::Prop& prop) {
    if (var && *var != prop.var) one = false;
    var = prop.var;
    return true;
  });
  if (!members || !one) return std::nullopt;
  return var;
}

bool folded(K kind) { return kind == K::Sum || kind == K::Avg || kind == K::Min || kind == K::Max; }

// The nodes of a depth in first-bound order, with the walks reaching each from the starts and the
// walks leading from it to an end, by place in that order.
struct Depth {
  std::vector<NodeId> order;
  std::vector<std::uint64_t> forward;
  std::vector<std::uint64_t> backward;
  FlatMap<NodeId, std::size_t> place;

  // Keeps the nodes of `kept` alone, in their order.
  void keep(const FlatSet<NodeId>& kept) {
    std::size_t at = 0;
    place = {};
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!kept.contains(order[i])) continue;
      order[at] = order[i];
      forward[at] = forward[i];
      place.emplace(order[at], at);
      ++at;
    }
    order.resize(at);
    forward.resize(at);
  }
};

// The members named `fields` of each node of `ids`, in order, as the object visit(value) is given
// (each read once, without the rest of the payload); null for a node without a readable payload.
template <class Visit>
void read_members(const Database& db, std::span<const NodeId> ids, std::span<const std::string> fields, Visit&& visit) {
  MemberReader reader(db, fields);
  reader.read_each(ids, [&](NodeId, bool readable) {
    if (!readable) {
      visit(json::Value());
      return;
    }
    json::Object cut;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (const json::Value* v = reader.value(k)) cut.set(fields[k], *v);
    }
    visit(json::Value(std::move(cut)));
  });
}

// The members of `var` the items and the grouping read.
std::vector<std::string> fields_read(const sql::MatchQuery& q, const std::string& var) {
  std::vector<std::string> fields;
  auto add = [&](const std::string& field) {
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  };
  if (q.group_by) {
    for (const auto& [v, field] : *q.group_by) {
      if (v == var) add(field);
    }
  }
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == K::Prop && item.expr.var == var) add(item.expr.field);
    if (folded(item.expr.kind)) {
      every_member_leaf(*item.expr.arith, [&](const ArithExpr::Prop& prop) {
        if (prop.var == var) add(prop.field);
        return true;
      });
    }
  }
  return fields;
}

// The texts of the grouped members of each node, back to back: `_key` from the slug where it
// tells, the rest from the payloads, a node without a readable payload keyed by nulls.
KeyTexts group_keys(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> ids) {
  std::vector<std::string> fields;
  std::vector<std::size_t> key_fields;
  for (const auto& [var, field] : *q.group_by) {
    auto it = std::find(fields.begin(), fields.end(), field);
    if (it == fields.end()) it = fields.insert(fields.end(), field);
    key_fields.push_back(static_cast<std::size_t>(it - fields.begin()));
  }
  MemberReader reader(db, fields);
  KeyTexts keys;
  keys.ends.reserve(ids.size() + 1);
  auto append = [&](bool readable) { append_key(reader, readable, key_fields, keys); };
  if (fields.size() == 1 && key_fields.size() == 1 && fields.front() == "_key") {
    for (NodeId id : ids) {
      if (slug_key_text(db, id, keys.text)) {
        keys.ends.push_back(keys.text.size());
      } else {
        append(reader.read(id));
      }
    }
    return keys;
  }
  reader.read_each(ids, [&](NodeId, bool readable) { append(readable); });
  return keys;
}

// Groups whose items are their keys, COUNT(*) and NOW(): numbered by their key texts in the order
// their first node comes, and only those an ORDER BY of the count with a LIMIT keeps are bound
// (from their first node) and projected, in the driver's order: by count, ties in group order.
template <class Rows>
MatchResult counted_groups(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> ids, Rows rows_of,
                           const TopRows* top) {
  const std::vector<std::uint32_t> numbers = number_keys(group_keys(db, q, ids));
  std::vector<NodeId> firsts;
  std::vector<std::uint64_t> counts;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] == firsts.size()) {
      firsts.push_back(ids[i]);
      counts.push_back(0);
    }
    counts[numbers[i]] += rows_of(i);
  }
  std::vector<std::size_t> chosen(firsts.size());
  for (std::size_t g = 0; g < chosen.size(); ++g) chosen[g] = g;
  const sql::ReturnItem* column = nullptr;
  for (const sql::ReturnItem& item : q.items) {
    if (top != nullptr && item.alias == top->column) column = &item;
  }
  if (column != nullptr && column->expr.kind == K::CountStar) {
    const auto first = [&](std::size_t a, std::size_t b) {
      if (counts[a] != counts[b]) return top->ascending ? counts[a] < counts[b] : counts[a] > counts[b];
      return a < b;
    };
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(top->limit, chosen.size()));
    std::partial_sort(chosen.begin(), chosen.begin() + kept, chosen.end(), first);
    chosen.resize(static_cast<std::size_t>(kept));
  } else if (q.limit && chosen.size() > *q.limit) {
    chosen.resize(*q.limit);
  }
  const std::string& var = q.group_by->front().first;
  std::vector<NodeId> bound_ids;
  bound_ids.reserve(chosen.size());
  for (std::size_t g : chosen) bound_ids.push_back(firsts[g]);
  MatchResult result;
  result.objects.reserve(chosen.size());
  std::size_t next = 0;
  read_members(db, bound_ids, fields_read(q, var), [&](json::Value value) {
    BindingRow row;
    row.emplace(var, std::move(value));
    const BindingRow* one[] = {&row};
    json::Object obj;
    for (const sql::ReturnItem& item : q.items) {
      if (item.expr.kind == K::CountStar) {
        obj.set(item.alias, json::Value(counts[chosen[next]]));
      } else {
        project_return_item(obj, item, one);
      }
    }
    result.objects.push_back(std::move(obj));
    ++next;
  });
  if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
  return result;
}

}  // namespace

bool chain_counted(const sql::MatchQuery& q) {
  if (q.patterns.empty() || !q.filters.empty() || q.path_var || q.stages || q.order_by_score || q.items.empty()) {
    return false;
  }
  const std::vector<const std::string*> vars = depth_variables(q);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    for (std::size_t j = i + 1; j < vars.size(); ++j) {
      if (vars[i] != nullptr && vars[j] != nullptr && *vars[i] == *vars[j]) return false;
    }
  }
  for (const sql::PatternElem& elem : q.patterns) {
    if (elem.max_hops != 1 || elem.min_hops != 1 || elem.edge_variable) return false;
  }
  for (const sql::MatchCond& cond : q.conds) {
    if (!std::holds_alternative<json::Value>(cond.value) || !depth_of(q, cond.var)) return false;
    // A hop's `_key` equality is left to the walk, whose starts the key's own edges give.
    if (cond.field == "_key" && cond.op == CondOp::Eq && !sql::cond_on_start_only(q, cond)) return false;
  }
  // Grouped: every key and aggregate reads the one grouped variable.
  std::optional<std::string> grouped;
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if ((grouped && *grouped != var) || field == "*" || !depth_of(q, var)) return false;
      grouped = var;
    }
  }
  bool aggregates = false;
  for (const sql::ReturnItem& item : q.items) {
    const sql::ReturnExpr& e = item.expr;
    if (e.kind == K::CountStar) {
      aggregates = true;
    } else if (e.kind == K::Now) {
    } else if (folded(e.kind)) {
      const std::optional<std::string> var = aggregate_variable(e);
      if (!var || !depth_of(q, *var) || (grouped && *grouped != *var)) return false;
      aggregates = true;
    } else if (e.kind == K::Prop) {
      if (!grouped || e.var != *grouped || e.field == "*") return false;
    } else {
      return false;
    }
  }
  return aggregates;
}

std::optional<sql::MatchQuery> turned_chain(const Database& db, const sql::MatchQuery& q) {
  if (q.group_by || !q.start_var || !chain_counted(q)) return std::nullopt;
  // Only sums and counts: they do not depend on the order the rows come in.
  for (const sql::ReturnItem& item : q.items) {
    if (item.expr.kind == K::Min || item.expr.kind == K::Max) return std::nullopt;
  }
  // The hops' targets are any nodes: the other end may start the walk only where the start set
  // holds every node.
  const bool every_node = q.start.kind == sql::StartSet::Kind::All ||
                          (q.start.kind == sql::StartSet::Kind::Collection && db.all_nodes_in(q.start.id));
  if (!every_node) return std::nullopt;
  const std::string& last = q.patterns.back().variable;
  bool start_conds = false;
  bool end_conds = false;
  for (const sql::MatchCond& cond : q.conds) {
    start_conds = start_conds || cond.var == *q.start_var;
    end_conds = end_conds || cond.var == last;
  }
  if (start_conds || !end_conds) return std::nullopt;
  sql::MatchQuery turned = q;
  turned.start_var = last;
  turned.start_key_slug.reset();
  turned.patterns.clear();
  for (std::size_t i = q.patterns.size(); i-- > 0;) {
    sql::PatternElem elem = q.patterns[i];
    if (!elem.undirected) elem.incoming = !elem.incoming;
    elem.variable = i == 0 ? *q.start_var : q.patterns[i - 1].variable;
    elem.label.reset();
    turned.patterns.push_back(std::move(elem));
  }
  return turned;
}

std::optional<MatchResult> chain_counts(const Database& db, const sql::MatchQuery& q, std::span<const NodeId> starts,
                                        ExpansionBudget& budget, const TopRows* top) {
  const std::size_t depths = q.patterns.size() + 1;
  std::vector<std::vector<const sql::MatchCond*>> conds(depths);
  for (const sql::MatchCond& cond : q.conds) {
    // The start's own conditions were decided on the starts.
    if (!sql::cond_on_start_only(q, cond)) conds[*depth_of(q, cond.var)].push_back(&cond);
  }
  // The deepest depth an item reads: the backward walks are needed from the end down to it.
  std::vector<bool> read(depths, false);
  for (const sql::ReturnItem& item : q.items) {
    if (folded(item.expr.kind)) read[*depth_of(q, *aggregate_variable(item.expr))] = true;
  }
  if (q.group_by) read[*depth_of(q, q.group_by->front().first)] = true;

  // Spent on a copy: a query this shortcut gives back to the walk has spent nothing.
  ExpansionBudget spent = budget;
  std::vector<Depth> chain(depths);
  // Records and lists a few nodes ahead are asked for, so that their cache misses overlap.
  constexpr std::size_t kAhead = 8;
  chain[0].place.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i + kAhead < starts.size()) db.nodes().prefetch(starts[i + kAhead]);
    const NodeId id = starts[i];
    if (!db.contains_node(id) || !chain[0].place.try_emplace(id, chain[0].order.size()).second) continue;
    chain[0].order.push_back(id);
    chain[0].forward.push_back(1);
  }
  spent.spend(chain[0].order.size());
  const bool ends_live = edge_ends_live(db);
  for (std::size_t d = 1; d < depths; ++d) {
    const Depth& from = chain[d - 1];
    Depth& to = chain[d];
    const HopSteps steps(db, q.patterns[d - 1], ends_live);
    std::uint64_t walks = 0;
    for (std::size_t i = 0; i < from.order.size(); ++i) {
      if (i + kAhead < from.order.size()) steps.prefetch(from.order[i + kAhead]);
      const std::uint64_t count = from.forward[i];
      steps.each(from.order[i], [&](const AdjEntry& entry) {
        auto [it, fresh] = to.place.try_emplace(entry.neighbour, to.order.size());
        if (fresh) {
          to.order.push_back(entry.neighbour);
          to.forward.push_back(0);
        }
        to.forward[it->second] += count;
        walks += count;
      });
    }
    spent.spend(walks);
    if (!conds[d].empty() && !to.order.empty()) to.keep(nodes_passing(db, conds[d], to.order));
  }

  std::uint64_t total = 0;
  for (std::uint64_t count : chain.back().forward) total += count;
  const auto first_read = std::find(read.begin(), read.end(), true);
  if (first_read != read.end()) {
    chain.back().backward.assign(chain.back().order.size(), 1);
    for (std::size_t d = depths - 1; d-- > static_cast<std::size_t>(first_read - read.begin());) {
      Depth& at = chain[d];
      const Depth& next = chain[d + 1];
      const HopSteps steps(db, q.patterns[d], ends_live);
      at.backward.assign(at.order.size(), 0);
      for (std::size_t i = 0; i < at.order.size(); ++i) {
        if (i + kAhead < at.order.size()) steps.prefetch(at.order[i + kAhead]);
        std::uint64_t ahead = 0;
        steps.each(at.order[i], [&](const AdjEntry& entry) {
          if (auto it = next.place.find(entry.neighbour); it != next.place.end()) ahead += next.backward[it->second];
        });
        at.backward[i] = ahead;
      }
    }
  }
  // The rows through the i-th node of a depth: its forward walks times its backward walks.
  auto rows_through = [&](std::size_t d, std::size_t i) -> std::uint64_t {
    return chain[d].forward[i] * chain[d].backward[i];
  };
  // The places of a depth's nodes that some row binds, in order.
  auto bound = [&](std::size_t d) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < chain[d].order.size(); ++i) {
      if (rows_through(d, i) != 0) places.push_back(i);
    }
    return places;
  };
  auto ids_at = [&](std::size_t d, std::span<const std::size_t> places) {
    std::vector<NodeId> ids;
    ids.reserve(places.size());
    for (std::size_t i : places) ids.push_back(chain[d].order[i]);
    return ids;
  };

  MatchResult result;
  if (!q.group_by) {
    std::vector<RowAccumulator> accumulators;
    accumulators.reserve(q.items.size());
    for (const sql::ReturnItem& item : q.items) accumulators.emplace_back(item.expr);
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      const sql::ReturnExpr& e = q.items[i].expr;
      if (!folded(e.kind)) continue;
      const std::string var = *aggregate_variable(e);
      const std::size_t d = *depth_of(q, var);
      const std::vector<std::size_t> places = bound(d);
      BindingRow row;
      std::size_t at = 0;
      read_members(db, ids_at(d, places), fields_read(q, var), [&](json::Value value) {
        row.insert_or_assign(var, std::move(value));
        accumulators[i].add_repeated(row, rows_through(d, places[at++]));
      });
      if (!accumulators[i].repeats_exact()) return std::nullopt;
    }
    budget = spent;
    if (q.limit && *q.limit == 0) return result;
    json::Object& obj = result.objects.emplace_back();
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      const sql::ReturnItem& item = q.items[i];
      if (item.expr.kind == K::CountStar) {
        obj.set(item.alias, json::Value(total));
      } else if (folded(item.expr.kind)) {
        obj.set(item.alias, accumulators[i].value());
      } else {
        obj.set(item.alias, eval_row_expr(item.expr, {}));
      }
    }
    return result;
  }

  // Groups keyed by members of one variable, opened in the order the rows first bind their nodes.
  const std::string& var = q.group_by->front().first;
  const std::size_t d = *depth_of(q, var);
  const std::vector<std::size_t> places = bound(d);
  if (std::none_of(q.items.begin(), q.items.end(),
                   [](const sql::ReturnItem& item) { return folded(item.expr.kind); })) {
    return counted_groups(
        db, q, ids_at(d, places), [&](std::size_t i) { return rows_through(d, places[i]); }, top);
  }
  struct Group {
    BindingRow first;
    std::uint64_t count = 0;
    std::vector<RowAccumulator> accumulators;
  };
  std::vector<Group> groups;
  SafeHashMap<std::string, std::size_t> index;
  std::size_t next = 0;
  read_members(db, ids_at(d, places), fields_read(q, var), [&](json::Value value) {
    const std::size_t place = places[next++];
    BindingRow row;
    row.emplace(var, std::move(value));
    auto [at, fresh] = index.try_emplace(group_key_text(row, *q.group_by), groups.size());
    if (fresh) {
      Group& group = groups.emplace_back();
      for (const sql::ReturnItem& item : q.items) group.accumulators.emplace_back(item.expr);
      group.first = row;
    }
    Group& group = groups[at->second];
    const std::uint64_t times = rows_through(d, place);
    group.count += times;
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      if (folded(q.items[i].expr.kind)) group.accumulators[i].add_repeated(row, times);
    }
  });
  for (const Group& group : groups) {
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      if (folded(q.items[i].expr.kind) && !group.accumulators[i].repeats_exact()) return std::nullopt;
    }
  }
  budget = spent;
  result.objects.reserve(groups.size());
  for (const Group& group : groups) {
    const BindingRow* one[] = {&group.first};
    json::Object obj;
    for (std::size_t i = 0; i < q.items.size(); ++i) {
      const sql::ReturnItem& item = q.items[i];
      if (item.expr.kind == K::CountStar) {
        obj.set(item.alias, json::Value(group.count));
      } else if (folded(item.expr.kind)) {
        obj.set(item.alias, group.accumulators[i].value());
      } else {
        project_return_item(obj, item, one);
      }
    }
    result.objects.push_back(std::move(obj));
  }
  // Ordered by a count, only the groups the limit keeps are handed on (counts are never NaN).
  const sql::ReturnItem* column = nullptr;
  for (const sql::ReturnItem& item : q.items) {
    if (top != nullptr && item.alias == top->column) column = &item;
  }
  if (column != nullptr && column->expr.kind == K::CountStar) {
    keep_first_in_order(result.objects, top->column, top->ascending, top->limit);
  }
  if (q.limit && result.objects.size() > *q.limit) result.objects.resize(*q.limit);
  return result;
}

}  // namespace varnoke::graph
