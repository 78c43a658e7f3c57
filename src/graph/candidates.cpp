#include "graph/candidates.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/flat_table.h"
#include "common/hash.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/member_reads.h"
#include "plan/value_order.h"
#include "text/like.h"

namespace varnoke::graph {

namespace {

using IdSet = SafeHashSet<NodeId>;  // made once per collection; != takes the equal keys out again

void add_ids(IdSet& set, IdRange ids) {
  for (NodeId id : ids) set.insert(id);
}

void add_key(IdSet& set, OrderedIndexRef index, ScalarKeyView key) {
  if (const IdListView ids = ordered_index_lookup(index, key)) add_ids(set, ids.ids());
}

void add_range(IdSet& set, OrderedIndexRef index, const KeyBound& lower, const KeyBound& upper) {
  for (NodeId id : ordered_index_range(index, lower, upper)) set.insert(id);
}

// Every id whose key is of the literal's kind and relates to it by `op`; bounds are included, so
// the set only ever holds more than the passing nodes, never less. Keys of another kind never pass,
// but for a null, which differs from every value (the Null key also holds the nodes without the
// field, which the value test drops).
IdSet ids_of_kind(OrderedIndexRef index, CondOp op, const ScalarKey& literal, const KeyBound& lowest,
                  const KeyBound& highest) {
  IdSet set;
  switch (op) {
    case CondOp::Eq: add_key(set, index, literal.view()); break;
    case CondOp::Neq: {
      add_range(set, index, lowest, highest);
      add_key(set, index, ScalarKeyView::null());
      if (const IdListView equal = ordered_index_lookup(index, literal.view())) {
        for (NodeId id : equal.ids()) set.erase(id);
      }
      break;
    }
    case CondOp::Lt:
    case CondOp::Lte: add_range(set, index, lowest, KeyBound::included(literal)); break;
    case CondOp::Gt:
    case CondOp::Gte: add_range(set, index, KeyBound::included(literal), highest); break;
    case CondOp::ILike: break;
  }
  return set;
}

IdSet ilike_ids(OrderedIndexRef index, const std::string& pattern) {
  IdSet set;
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange ids) {
    if (key.kind() == ScalarKind::Str && ilike_matches(key.as_str(), pattern)) add_ids(set, ids);
    return true;
  });
  return set;
}

// None when the index cannot tell: a null, array or object literal (null differs from arrays and
// objects, which no index holds).
std::optional<IdSet> candidate_ids(OrderedIndexRef index, CondOp op, const json::Value& literal) {
  if (literal.is_bool()) {
    IdSet set;
    if (op == CondOp::Eq || op == CondOp::Neq) {
      add_key(set, index, ScalarKeyView::boolean((op == CondOp::Eq) == literal.as_bool()));
    }
    if (op == CondOp::Neq) add_key(set, index, ScalarKeyView::null());
    return set;
  }
  if (literal.is_number()) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return ids_of_kind(index, op, *scalar_key_from_json(literal), KeyBound::included(ScalarKey::number(-kInf)),
                       KeyBound::included(ScalarKey::number(kInf)));
  }
  if (literal.is_string()) {
    if (op == CondOp::ILike) return ilike_ids(index, literal.as_string());
    return ids_of_kind(index, op, ScalarKey::str(literal.as_string()), KeyBound::included(ScalarKey::str("")),
                       KeyBound::unbounded());
  }
  return std::nullopt;
}

// One condition's candidate sets, made on first use for each collection of the route met.
class CondCandidates {
 public:
  explicit CondCandidates(const CondRoute& route) : route_(route) {}

  // False when the route narrows the node's collection and the node is not in its set.
  bool may_pass(std::uint64_t collection, NodeId node) {
    if (collection == 0) return true;
    auto [it, fresh] = sets_.try_emplace(collection);
    if (fresh) {
      const auto index = std::find_if(route_.indexes.begin(), route_.indexes.end(),
                                      [&](const CollectionIndex& at) { return at.collection == collection; });
      if (index != route_.indexes.end()) {
        it->second = candidate_ids(index->index, route_.cond->op, std::get<json::Value>(route_.cond->value));
      }
    }
    return !it->second || it->second->contains(node);
  }

 private:
  const CondRoute& route_;
  SafeHashMap<std::uint64_t, std::optional<IdSet>> sets_;
};

// The collection hash of each node, 0 for a missing node or one outside every collection.
class CollectionOf {
 public:
  explicit CollectionOf(const Database& db) : db_(db) {}

  std::uint64_t operator()(NodeId node) {
    auto [it, fresh] = hashes_.try_emplace(node, 0);
    if (fresh) {
      const NodeView view = db_.node_data(node);
      if (view && !view->collection.empty()) it->second = seahash(view->collection);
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

std::vector<const sql::MatchCond*> conds_of(std::span<const CondRoute> routes) {
  std::vector<const sql::MatchCond*> conds;
  conds.reserve(routes.size());
  for (const CondRoute& route : routes) conds.push_back(route.cond);
  return conds;
}

}  // namespace

struct IndexNarrowing::Sets {
  explicit Sets(const Database& db) : collection_of(db) {}
  std::vector<CondCandidates> candidates;
  std::vector<std::size_t> positions;
  CollectionOf collection_of;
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
  std::erase_if(rows, [&](const PathRow& row) {
    for (std::size_t i = 0; i < sets.candidates.size(); ++i) {
      const NodeId node = row.targets[sets.positions[i]];
      if (!sets.candidates[i].may_pass(sets.collection_of(node), node)) return true;
    }
    return false;
  });
}

void narrow_by_indexes(const Database& db, std::span<const CondRoute> conds, std::vector<PathRow>& rows) {
  IndexNarrowing(db, conds).narrow(rows);
}

FlatSet<NodeId> nodes_passing(const Database& db, std::span<const sql::MatchCond* const> conds,
                              std::span<const NodeId> ids) {
  std::vector<std::size_t> member_of;
  const std::vector<std::string> names = member_names(conds, member_of);
  MemberReader reader(db, names);
  FlatSet<NodeId> passing;
  reader.read_each(ids, [&](NodeId id, bool read) {
    if (read && members_pass(reader, conds, member_of)) passing.insert(id);
  });
  return passing;
}

std::optional<std::vector<NodeId>> indexed_starts(const Database& db, const sql::StartSet& start,
                                                  std::span<const CondRoute> conds) {
  const auto indexed = [](const CondRoute& cond) { return !cond.indexes.empty(); };
  if (std::count_if(conds.begin(), conds.end(), indexed) == 1) {
    // One equality: the ids under its key, without a set made of them.
    const CondRoute& cond = *std::find_if(conds.begin(), conds.end(), indexed);
    const json::Value& literal = std::get<json::Value>(cond.cond->value);
    if (cond.cond->op == CondOp::Eq && (literal.is_number() || literal.is_string())) {
      const ScalarKey key = literal.is_number() ? *scalar_key_from_json(literal) : ScalarKey::str(literal.as_string());
      std::vector<NodeId> listed;
      if (const IdListView ids = ordered_index_lookup(cond.indexes.front().index, key.view()))
        listed.assign(ids.ids().begin(), ids.ids().end());
      return db.in_member_order(start.id, listed);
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
  return db.in_member_order(start.id, listed);
}

std::vector<NodeId> starts_passing(const Database& db, const sql::StartSet& start, std::span<const CondRoute> conds,
                                   std::optional<std::vector<NodeId>> indexed) {
  std::vector<NodeId> ids = indexed ? std::move(*indexed) : resolve_start_set(db, start);
  const FlatSet<NodeId> passing = nodes_passing(db, conds_of(conds), ids);
  std::erase_if(ids, [&](NodeId id) { return !passing.contains(id); });
  return ids;
}

StartTest::StartTest(const Database& db, std::span<const CondRoute> conds)
    : conds_(conds_of(conds)),
      names_(member_names(conds_, member_of_)),
      reader_(std::make_unique<MemberReader>(db, names_)) {}

StartTest::~StartTest() = default;

bool StartTest::passes(NodeId id) {
  if (conds_.empty()) return true;
  return reader_->read(id) && members_pass(*reader_, conds_, member_of_);
}

}  // namespace varnoke::graph
