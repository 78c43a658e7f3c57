// The DistinctEnds counting shortcut: COUNT(DISTINCT) of a field of the chain's last node (beside
// COUNT(*) and NOW()), tallied over the walks counted per end node; and distinct_texts, the same
// count over given nodes, which the general strategy uses too.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/interrupt.h"
#include "core/database.h"
#include "exec/member_reads.h"
#include "graph/count_shortcuts.h"
#include "graph/key_texts.h"
#include "graph/quick_members.h"
#include "graph/row_exprs.h"
#include "graph/shortcut_answers.h"
#include "graph/walk_counts.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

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
    if (const std::optional<double> number = reader.number(k)) {
      return compare_number_op(cond.op, *number, ExactNumber::of(literal), [&] { return *reader.exact_number(k); });
    }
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
  // The conditions on the start node were decided on the starts.
  std::vector<sql::MatchCond> conds;
  for (const sql::MatchCond& cond : q.conds) {
    if (cond.var == q.patterns.back().variable) conds.push_back(cond);
  }
  std::vector<std::size_t> cond_member;
  for (const sql::MatchCond& cond : conds) cond_member.push_back(member(cond.field));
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
  const ColumnConditions columns(db, conds, names, cond_member);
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
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (!passes(reader, read, cond_member[i], conds[i])) return;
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

}  // namespace

// COUNT(DISTINCT v.f) of the chain's last node, beside COUNT(*) and NOW() only, without grouping
// and with WHERE conditions (literal ones) on that node or on the start node alone: the distinct end
// nodes that pass, with their walk counts, stand for the rows.
bool distinct_of_ends(const sql::MatchQuery& q) {
  using K = sql::ReturnExpr::Kind;
  if (q.group_by || q.items.empty() || !q.filters.empty()) return false;
  const std::string& last = q.patterns.back().variable;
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
  // The conditions last: the shape above rules most queries out more cheaply.
  return distinct && std::all_of(q.conds.begin(), q.conds.end(), [&](const sql::MatchCond& cond) {
           return (cond.var == last && std::holds_alternative<json::Value>(cond.value)) ||
                  sql::cond_on_start_only(q, cond);
         });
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

std::uint64_t distinct_texts(const Database& db, std::span<const NodeId> ids, const std::string& field) {
  MemberReader reader(db, field);
  KeyTexts texts;
  reader.read_each(ids, [&](NodeId, bool read) { add_member_text(reader, read, 0, texts); });
  return distinct_count(texts);
}

}  // namespace varnoke::graph
