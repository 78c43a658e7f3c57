// The journal a memory database's COMMIT keeps: the notes core's writes make while it is open, and
// the member lists and edges put back from it.
#include "core/txn_journal.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

// An ordered index lists the ids under a key in member order, which the list just got back.
void rebuild_btrees_of(Database& db, std::uint64_t collection_hash) {
  const std::optional<std::string_view> name = db.nodes().collection_name(collection_hash);
  if (!name) return;
  std::vector<std::string> fields;
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
    if (key.first == collection_hash) fields.push_back(key.second);
  });
  const std::string collection(*name);
  for (const std::string& field : fields) rebuild_btree_index(db, collection, field);
}

// The live member just before `id` in `list` (none: it comes first or is not listed), stepping
// left over the runs of holes `runs` knows, then noting where each hole passed begins its run.
std::optional<NodeId> member_before(const IdSequence& list, NodeId id, TxnJournal::HoleRuns& runs) {
  std::optional<std::size_t> first;
  list.for_each_slot_of(id, [&](std::size_t slot) { first = first ? std::min(*first, slot) : slot; });
  if (!first) return std::nullopt;
  if (runs.layout != list.layout()) runs = TxnJournal::HoleRuns{list.layout(), {}};
  std::vector<std::size_t> passed;
  std::size_t at = *first;
  std::optional<NodeId> before;
  while (at > 0) {
    const std::size_t slot = at - 1;
    if (!list.hole_at(slot)) {
      before = list.at_slot(slot);
      break;
    }
    passed.push_back(slot);
    const auto run = runs.start.find(slot);
    at = run != runs.start.end() ? run->second : slot;
  }
  for (std::size_t slot : passed) runs.start.insert_or_assign(slot, at);
  return before;
}

}  // namespace

void Database::open_journal() {
  journal_ = std::make_unique<TxnJournal>();
  edge_store_.begin_savepoint();
}

std::unique_ptr<TxnJournal> Database::close_journal() { return std::move(journal_); }

void Database::finish_edge_savepoint(bool take_back) { edge_store_.end_savepoint(take_back); }

void Database::note_node_change(NodeId id, std::string_view slug, std::optional<PayloadLocation> at,
                                std::string_view collection) {
  if (journal_->first_change(id) && at && !collection.empty()) {
    const std::uint64_t hash = seahash(collection);
    if (const IdSequence* list = nodes_.members(hash)) {
      journal_->note_place(id, TxnJournal::Place{hash, member_before(*list, id, journal_->hole_runs(hash))});
    }
  }
  journal_->note(TxnJournal::NodeBefore{std::string(slug), at});
}

void Database::note_vector_change(const VectorStore& store, std::string_view slug, std::string_view field) {
  journal_->note(TxnJournal::VectorBefore{std::string(slug), std::string(field), store.get(seahash(slug))});
}

void Database::note_schema_change(std::string_view collection) {
  std::optional<TableSchema> schema;
  if (const TableSchema* held = indexes_.schema(collection)) schema = *held;
  std::vector<std::string> ordered;
  const std::uint64_t hash = seahash(collection);
  indexes_.for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
    if (key.first == hash) ordered.push_back(key.second);
  });
  journal_->note(TxnJournal::SchemaBefore{std::string(collection), std::move(schema), std::move(ordered)});
}

void Database::note_hnsw_change(std::string_view field, bool graph_goes) {
  journal_->note(TxnJournal::HnswBefore{std::string(field), vectors_.recorded_hnsw(field), graph_goes, nullptr});
  if (graph_goes) std::get<TxnJournal::HnswBefore>(journal_->changes().back()).graph = vectors_.release_hnsw(field);
}

// Each list is rebuilt from the members that kept their place, in their order, with each moved
// member put back after the one it followed. A member noted after another that followed the same
// one stood after it: the earlier one had left before the later one was noted.
void DatabaseLoader::restore_member_places(Database& db, const TxnJournal& journal) {
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<NodeId, std::optional<NodeId>>>> moved;
  for (const auto& [id, place] : journal.places()) moved[place.collection_hash].emplace_back(id, place.after);
  for (const auto& [hash, members] : moved) {
    const IdSequence* list = db.nodes_.members(hash);
    if (list == nullptr) continue;
    const std::vector<NodeId> listed = list->to_vector();
    absl::flat_hash_map<NodeId, std::vector<NodeId>> followers;
    absl::flat_hash_set<NodeId> moved_ids;
    std::vector<NodeId> first;
    for (const auto& [id, after] : members) {
      (after ? followers[*after] : first).push_back(id);
      moved_ids.insert(id);
    }
    absl::flat_hash_set<NodeId> waiting(listed.begin(), listed.end());
    std::vector<NodeId> order;
    order.reserve(listed.size());
    // `root` and, depth first, the members that followed it (a chain may be as long as the list).
    std::vector<NodeId> stack;
    auto place_tree = [&](NodeId root) {
      stack.push_back(root);
      while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        if (waiting.erase(id) != 0) order.push_back(id);
        if (auto it = followers.find(id); it != followers.end()) {
          stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
        }
      }
    };
    for (NodeId id : first) place_tree(id);
    for (NodeId id : listed) {
      if (!moved_ids.contains(id)) place_tree(id);
    }
    for (NodeId id : listed) {
      if (waiting.erase(id) != 0) order.push_back(id);
    }
    db.nodes_.set_members(hash, order);
    rebuild_btrees_of(db, hash);
  }
  db.drop_query_columns();
}

}  // namespace varnoke
