/*
 * Turns text search hits into node ids, then either cuts a frame's id set down to them or scores
 * single nodes. The filter gathers the matches of a whole collection into a set and tests ids
 * against it. Scoring goes the other way, from a node to its document number in an index, then to
 * a scorer kept in `scorers_`.
 */
#include "exec/search_steps.h"

#include "common/flat_table.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/search_indexes.h"
#include "exec/frame.h"
#include "plan/step.h"
#include "text/search_index.h"

namespace varnoke {

namespace {

FlatSet<NodeId> matching_ids(const SearchIndex* index, const Step::SearchFilter& step) {
  FlatSet<NodeId> out;
  if (index == nullptr) return out;
  for (const std::uint32_t doc : search_matching_docs(*index, step.query, step.typo))
    if (const auto id = index->id_of(doc)) out.insert(*id);
  return out;
}

FlatSet<NodeId> matching_ids(const Database& db, std::string_view collection, const Step::SearchFilter& step) {
  const SearchIndexSet* set = find_search_indexes(db);
  return matching_ids(set ? set->find(collection) : nullptr, step);
}

}  // namespace

void apply_search_filter(EvalFrame& f, const Step& step, const StepMark& mark) {
  const auto& search = std::get<Step::SearchFilter>(step.v);
  // An empty set left by earlier steps stays empty; only a pipeline not yet started takes every
  // node.
  if (!f.started) f.ids = f.db.all_slugs();
  if (mark.access == StepAccess::SearchIndex) {
    // One collection: the few matching ids are tested, not the whole index's id map.
    const FlatSet<NodeId> keep = matching_ids(mark.search, search);
    if (keep.empty()) return f.ids.clear();
    retain_in_set(f.ids, keep);
    return;
  }
  // Filled at the first node of each collection, so 1000 ids over 2 collections cost 2 searches,
  // not 1000. A collection without an index gets an empty set, which drops its nodes.
  absl::flat_hash_map<std::string, FlatSet<NodeId>> matches;
  std::erase_if(f.ids, [&](NodeId id) {
    const NodeView node = f.db.node_data(id);
    if (!node) return true;
    const std::string_view collection = node->collection;
    auto it = matches.find(absl::string_view(collection.data(), collection.size()));
    if (it == matches.end()) {
      FlatSet<NodeId> ids = matching_ids(f.db, collection, search);
      room_for_one(matches);
      it = matches.emplace(collection, std::move(ids)).first;
    }
    return !it->second.contains(id);
  });
}

SearchScores::SearchScores(const Database& db) : db_(db) {}
// Defined here because destroying the `unique_ptr` values needs `SearchScorer` complete, and the
// header only declares it.
SearchScores::~SearchScores() = default;

double SearchScores::search_score(std::string_view query, std::uint64_t node) const {
  const SearchIndexSet* set = find_search_indexes(db_);
  if (set == nullptr) return 0;
  const SearchIndex* holder = nullptr;
  std::uint32_t doc = 0;
  set->for_each([&](const std::string&, const SearchIndex& index) {
    if (holder != nullptr) return;
    if (const auto d = index.doc_of(node)) {
      holder = &index;
      doc = *d;
    }
  });
  if (holder == nullptr) return 0;
  // The key copies the query text but holds the index by address, so a cached scorer is found
  // again only while that index stays in place.
  auto key = std::make_pair(holder, std::string(query));
  auto it = scorers_.find(key);
  if (it == scorers_.end()) {
    auto scorer = std::make_unique<SearchScorer>(*holder, query);
    room_for_one(scorers_);
    it = scorers_.emplace(std::move(key), std::move(scorer)).first;
  }
  return it->second->score(doc);
}

}  // namespace varnoke
