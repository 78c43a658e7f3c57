#include "graph/candidates.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "core/topology_lookups.h"
#include "exec/access_path.h"
#include "exec/member_reads.h"
#include "graph/key_route.h"
#include "graph/quick_members.h"
#include "plan/value_order.h"
#include "text/like.h"

namespace varnoke::graph {

namespace {

using IdSet = SafeHashSet<NodeId>;  // made once per collection; != takes the equal keys out again

// The ids of one condition's candidate set, taken while they stay within a budget: past it the set
// is given up (none), since testing the rows' values costs less than listing the index's ids.
class BoundedIds {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit BoundedIds(std::size_t budget) : budget_(budget) {}

  bool full() const { return over_; }
  // The ids still wanted, one more than the budget's room: enough to tell that it ran over.
  std::size_t room() const {
    if (over_) return 0;
    return budget_ == kUnbounded ? kUnbounded : budget_ - set_.size() + 1;
  }

  void add(NodeId id) {
    if (over_) return;
    set_.insert(id);
    over_ = set_.size() > budget_;
  }
  template <class Ids>
  void add_all(const Ids& ids) {
    for (NodeId id : ids) {
      if (over_) return;
      add(id);
    }
  }
  void erase(NodeId id) { set_.erase(id); }
  void give_up() { over_ = true; }

  std::optional<IdSet> take() && {
    if (over_) return std::nullopt;
    return std::move(set_);
  }

 private:
  std::size_t budget_;
  IdSet set_;
  bool over_ = false;
};

void add_key(BoundedIds& set, OrderedIndexRef index, ScalarKeyView key) {
  if (set.full()) return;
  if (set.room() == BoundedIds::kUnbounded) {
    if (const IdListView ids = ordered_index_lookup(index, key)) set.add_all(ids.ids());
    return;
  }
  set.add_all(ordered_index_lookup_leading(index, key, set.room()));
}

void add_range(BoundedIds& set, OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  if (!set.full()) set.add_all(ordered_index_range(index, lower, upper, set.room()));
}

// Every id whose key is of the literal's kind and relates to it by `op`; bounds are included, so
// the set only ever holds more than the passing nodes, never less. Keys of another kind never pass,
// but for a null, which differs from every value (the Null key also holds the nodes without the
// field, which the value test drops).
void ids_of_kind(BoundedIds& set, OrderedIndexRef index, CondOp op, const ScalarKey& literal, const KeyBound& lowest,
                 const KeyBound& highest) {
  switch (op) {
    case CondOp::Eq: add_key(set, index, literal.view()); break;
    case CondOp::Neq: {
      add_range(set, index, lowest, highest);
      add_key(set, index, ScalarKeyView::null());
      // Only as many equal ids as the set may hold: the set stays a superset either way. A key
      // that stands for several numbers holds ids that differ from the literal too.
      if (!set.full() && !key_may_round(literal.view())) {
        if (const IdListView equal = ordered_index_lookup(index, literal.view())) {
          std::size_t left = set.room();
          for (NodeId id : equal.ids()) {
            if (left-- == 0) break;
            set.erase(id);
          }
        }
      }
      break;
    }
    case CondOp::Lt:
    case CondOp::Lte: add_range(set, index, lowest, KeyBound::included(literal)); break;
    case CondOp::Gt:
    case CondOp::Gte: add_range(set, index, KeyBound::included(literal), highest); break;
    case CondOp::ILike: break;
  }
}

// Keys visited count against the budget too: the walk reads every key of the index.
void add_ilike(BoundedIds& set, OrderedIndexRef index, const std::string& pattern, std::size_t budget) {
  std::size_t keys = 0;
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange ids) {
    if (++keys > budget) {
      set.give_up();
      return false;
    }
    if (key.kind() == ScalarKind::Str && ilike_matches(key.as_str(), pattern)) set.add_all(ids);
    return !set.full();
  });
}

// None when the index cannot tell (a null, array or object literal: null differs from arrays and
// objects, which no index holds), or when the set would hold more than `budget` ids.
std::optional<IdSet> candidate_ids(OrderedIndexRef index, CondOp op, const json::Value& literal,
                                   std::size_t budget = BoundedIds::kUnbounded) {
  BoundedIds set(budget);
  if (literal.is_bool()) {
    if (op == CondOp::Eq || op == CondOp::Neq) {
      add_key(set, index, ScalarKeyView::boolean((op == CondOp::Eq) == literal.as_bool()));
    }
    if (op == CondOp::Neq) add_key(set, index, ScalarKeyView::null());
  } else if (literal.is_number()) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    ids_of_kind(set, index, op, *scalar_key_from_json(literal), KeyBound::included(ScalarKey::number(-kInf)),
                KeyBound::included(ScalarKey::number(kInf)));
  } else if (literal.is_string()) {
    if (op == CondOp::ILike) {
      add_ilike(set, index, literal.as_string(), budget);
    } else {
      ids_of_kind(set, index, op, ScalarKey::str(literal.as_string()), KeyBound::included(ScalarKey::str("")),
                  KeyBound::unbounded());
    }
  } else {
    return std::nullopt;
  }
  return std::move(set).take();
}

// The ids an index may list for a condition before the value test of the rows is the cheaper way:
// a few per row, so a handful of rows never pays for a range over the whole collection.
std::size_t id_budget(std::size_t rows) { return 4 * rows + 16; }

// One condition's candidate sets, made on first use for each collection of the route met. A set
// given up for its size is tried again once the rows seen have grown enough to pay for it.
class CondCandidates {
 public:
  explicit CondCandidates(const CondRoute& route) : route_(route) {}

  // False when the route narrows the node's collection and the node is not in its set; `rows`:
  // the rows met so far, which bound what a set may cost.
  bool may_pass(std::uint64_t collection, NodeId node, std::size_t rows) {
    if (collection == 0) return true;
    auto [it, fresh] = sets_.try_emplace(collection);
    Candidates& at = it->second;
    if (fresh) {
      const auto index = std::find_if(route_.indexes.begin(), route_.indexes.end(),
                                      [&](const CollectionIndex& entry) { return entry.collection == collection; });
      if (index != route_.indexes.end()) at.index = index->index;
    }
    if (!at.set && at.index && id_budget(rows) >= 4 * at.refused_at) {
      at.set = candidate_ids(*at.index, route_.cond->op, std::get<json::Value>(route_.cond->value), id_budget(rows));
      if (!at.set) at.refused_at = id_budget(rows);
    }
    return !at.set || at.set->contains(node);
  }

 private:
  struct Candidates {
    std::optional<OrderedIndexRef> index;  // none: no index narrows this collection
    std::optional<IdSet> set;
    std::size_t refused_at = 0;  // the budget the set last ran over
  };
  const CondRoute& route_;
  SafeHashMap<std::uint64_t, Candidates> sets_;
};

// The collection hash of each node, 0 for a missing node or one outside every collection.
class CollectionOf {
 public:
  explicit CollectionOf(const Database& db) : db_(db) {}

  void prefetch(NodeId node) const { db_.nodes().prefetch(node); }

  std::uint64_t operator()(NodeId node) {
    auto [it, fresh] = hashes_.try_emplace(node, 0);
    if (fresh) {
      // node_data's collection, without the rest of the record.
      std::optional<std::string_view> name = db_.nodes().collection_of(node);
      if (!name) name = topology_node_collection(db_, node);
      if (name && !name->empty()) it->second = seahash(*name);
    }
    return it->second;
  }

 private:
  const Database& db_;
  FlatMap<NodeId, std::uint64_t> hashes_;
};

// The distinct member names of the conditions, and per condition the index of its name.
std::vector<std::string> member_names(std::span<const sql::MatchCond* const> conds,
                                      std::vector<std::size_t>& member_of) {
  std::vector<std::string> names;
  for (const sql::MatchCond* cond : conds) {
    auto name = std::find(names.begin(), names.end(), cond->field);
    if (name == names.end()) name = names.insert(names.end(), cond->field);
    member_of.push_back(static_cast<std::size_t>(name - names.begin()));
  }
  return names;
}

bool members_pass(const MemberReader& reader, std::span<const sql::MatchCond* const> conds,
                  std::span<const std::size_t> member_of) {
  for (std::size_t i = 0; i < conds.size(); ++i) {
    const json::Value* member = reader.value(member_of[i]);
    if (member == nullptr || !compare_scalar_op(conds[i]->op, *member, std::get<json::Value>(conds[i]->value)))
      return false;
  }
  return true;
}

// The conditions of the routes but `decided`.
std::vector<const sql::MatchCond*> conds_of(std::span<const CondRoute> routes, const sql::MatchCond* decided) {
  std::vector<const sql::MatchCond*> conds;
  conds.reserve(routes.size());
  for (const CondRoute& route : routes) {
    if (route.cond != decided) conds.push_back(route.cond);
  }
  return conds;
}

}  // namespace

struct IndexNarrowing::Sets {
  explicit Sets(const Database& db) : collection_of(db) {}
  std::vector<CondCandidates> candidates;
  std::vector<std::size_t> positions;  // per candidate, the row position its condition tests
  CollectionOf collection_of;
  std::size_t rows_seen = 0;

  void prefetch(const PathRow& row) const {
    for (std::size_t position : positions) collection_of.prefetch(row.targets[position]);
  }
};

IndexNarrowing::IndexNarrowing(const Database& db, std::span<const CondRoute> conds) {
  for (const CondRoute& cond : conds) {
    if (cond.indexes.empty()) continue;
    if (!sets_) sets_ = std::make_unique<Sets>(db);
    sets_->candidates.emplace_back(cond);
    sets_->positions.push_back(cond.position);
  }
  if (sets_) IndexUseTrace::note(0);
}

IndexNarrowing::~IndexNarrowing() = default;

void IndexNarrowing::narrow(std::vector<PathRow>& rows) {
  if (!sets_) return;
  Sets& sets = *sets_;
  sets.rows_seen += rows.size();
  // The nodes' records miss the cache: those asked for a few rows ahead overlap.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(kAhead, rows.size()); ++i) sets.prefetch(rows[i]);
  std::size_t at = 0;
  std::erase_if(rows, [&](const PathRow& row) {
    if (++at + kAhead <= rows.size()) sets.prefetch(rows[at + kAhead - 1]);
    for (std::size_t i = 0; i < sets.candidates.size(); ++i) {
      const NodeId node = row.targets[sets.positions[i]];
      if (!sets.candidates[i].may_pass(sets.collection_of(node), node, sets.rows_seen)) return true;
    }
    return false;
  });
}

FlatSet<NodeId> nodes_passing(const Database& db, std::span<const sql::MatchCond* const> conds,
                              std::span<const NodeId> ids) {
  std::vector<std::size_t> member_of;
  const std::vector<std::string> names = member_names(conds, member_of);
  MemberReader reader(db, names);
  FlatSet<NodeId> passing;
  // A `_key` equality is told by the slug for members the key census does not list as odd: only
  // the nodes it passes or cannot tell are read.
  std::vector<NodeId> unread;
  const auto keyed =
      std::find_if(conds.begin(), conds.end(), [](const sql::MatchCond* cond) { return fixes_key(*cond); });
  if (keyed != conds.end()) {
    SlugKeyTest slug_keys(db, **keyed, ids.size());
    for (NodeId id : ids) {
      const std::optional<bool> told = slug_keys.passes(id);
      if (told && *told && conds.size() == 1) {
        passing.insert(id);
      } else if (!told || *told) {
        unread.push_back(id);
      }
    }
    ids = unread;
  }
  // Number conditions are told by the members' kept columns where they hold the node; the others
  // are read, and their numbers kept for the next query.
  std::vector<sql::MatchCond> held;
  held.reserve(conds.size());
  for (const sql::MatchCond* cond : conds) held.push_back(*cond);
  const ColumnConditions columns(db, held, names, member_of);
  if (columns.answers_held_only()) {
    std::vector<NodeId> untold;
    constexpr std::size_t kAhead = 8;  // independent lookups requested together overlap their misses
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i + kAhead < ids.size()) columns.prefetch(ids[i + kAhead]);
      if (const std::optional<bool> told = columns.passes(ids[i])) {
        if (*told) passing.insert(ids[i]);
      } else {
        untold.push_back(ids[i]);
      }
    }
    unread = std::move(untold);
    ids = unread;
  }
  reader.read_each(ids, [&](NodeId id, bool read) {
    columns.remember(id, reader, read);
    if (read && members_pass(reader, conds, member_of)) passing.insert(id);
  });
  return passing;
}

std::optional<StartCandidates> indexed_starts(const Database& db, const sql::MatchQuery& q,
                                              std::span<const CondRoute> conds) {
  const sql::StartSet& start = q.start;
  const auto indexed = [](const CondRoute& cond) { return !cond.indexes.empty(); };
  if (std::none_of(conds.begin(), conds.end(), indexed)) {
    const auto keyed =
        std::find_if(conds.begin(), conds.end(), [](const CondRoute& cond) { return fixes_key(*cond.cond); });
    if (keyed == conds.end()) return std::nullopt;
    // The first `_key` equality on the start, as the query's hint names.
    std::optional<std::vector<NodeId>> ids = keyed_starts(db, start, keyed->cond, q.start_key_slug);
    if (!ids) return std::nullopt;
    return StartCandidates{std::move(*ids), keyed->cond};
  }
  if (std::count_if(conds.begin(), conds.end(), indexed) == 1) {
    // One equality: the ids under its key, without a set made of them.
    const CondRoute& cond = *std::find_if(conds.begin(), conds.end(), indexed);
    const json::Value& literal = std::get<json::Value>(cond.cond->value);
    if (cond.cond->op == CondOp::Eq && (literal.is_number() || literal.is_string())) {
      const ScalarKey key = literal.is_number() ? *scalar_key_from_json(literal) : ScalarKey::str(literal.as_string());
      std::vector<NodeId> listed;
      if (const IdListView ids = ordered_index_lookup(cond.indexes.front().index, key.view()))
        listed.assign(ids.ids().begin(), ids.ids().end());
      return StartCandidates{db.in_member_order(start.id, listed)};
    }
  }
  std::optional<IdSet> narrowed;
  for (const CondRoute& cond : conds) {
    if (cond.indexes.empty()) continue;
    std::optional<IdSet> ids =
        candidate_ids(cond.indexes.front().index, cond.cond->op, std::get<json::Value>(cond.cond->value));
    if (!ids) continue;
    if (narrowed) {
      std::erase_if(*narrowed, [&](NodeId id) { return !ids->contains(id); });
    } else {
      narrowed = std::move(ids);
    }
  }
  if (!narrowed) return std::nullopt;
  const std::vector<NodeId> listed(narrowed->begin(), narrowed->end());
  return StartCandidates{db.in_member_order(start.id, listed)};
}

std::vector<NodeId> starts_passing(const Database& db, const sql::StartSet& start, std::span<const CondRoute> conds,
                                   std::optional<StartCandidates> indexed) {
  std::vector<NodeId> ids = indexed ? std::move(indexed->ids) : resolve_start_set(db, start);
  if (indexed && conds.size() == 1 && conds.front().cond == indexed->decided) return ids;
  const std::vector<const sql::MatchCond*> untested = conds_of(conds, indexed ? indexed->decided : nullptr);
  const FlatSet<NodeId> passing = nodes_passing(db, untested, ids);
  std::erase_if(ids, [&](NodeId id) { return !passing.contains(id); });
  return ids;
}

StartTest::StartTest(const Database& db, std::span<const CondRoute> conds, const sql::MatchCond* decided)
    : conds_(conds_of(conds, decided)),
      names_(member_names(conds_, member_of_)),
      reader_(std::make_unique<MemberReader>(db, names_)) {}

StartTest::~StartTest() = default;

bool StartTest::passes(NodeId id) {
  if (conds_.empty()) return true;
  return reader_->read(id) && members_pass(*reader_, conds_, member_of_);
}

}  // namespace varnoke::graph
