/*
 * Keeps each vector field's store, graph, settings, metric, compact index and replay record in
 * separate maps keyed by field name, so a field can record settings before it has a graph. Graphs
 * and settings change independently: a graph can be released and later restored while its settings
 * stay. The operations that set, drop, release or restore a graph also erase the field's compact
 * index, since access planning prefers a non-empty compact index to the graph.
 */
#include "core/vector_set.h"

#include "absl/strings/string_view.h"
#include "common/safe_hash.h"
#include "storage/vector_file.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

// Wraps the name without copying it, so a lookup in a string-keyed map allocates nothing; the view
// lasts only as long as the caller's characters.
absl::string_view name_key(std::string_view name) { return absl::string_view(name.data(), name.size()); }

}  // namespace

// Defaulted here rather than in the header because destroying the unique_ptr members needs the
// complete VectorStore and HnswGraph types, which the header only declares.
VectorSet::VectorSet() = default;
VectorSet::~VectorSet() = default;
VectorSet::VectorSet(VectorSet&&) noexcept = default;
VectorSet& VectorSet::operator=(VectorSet&&) noexcept = default;

VectorStore* VectorSet::vector_store(std::string_view field) { return find_owned(stores_, name_key(field)); }

const VectorStore* VectorSet::vector_store(std::string_view field) const {
  return find_owned(stores_, name_key(field));
}

VectorStore& VectorSet::add_vector_store(std::string field, std::unique_ptr<VectorStore> store) {
  room_for_one(stores_);  // a failed growth would leave the table broken
  // A field that already has a store keeps it: emplace then inserts nothing and the result refers
  // to the old store.
  return *stores_.emplace(std::move(field), std::move(store)).first->second;
}

VectorStore& VectorSet::memory_store(std::string_view field) {
  auto [it, created] = stores_.try_emplace(name_key(field));
  if (created) it->second = std::make_unique<VectorStore>();
  return *it->second;
}

HnswGraph* VectorSet::hnsw(std::string_view field) { return find_owned(graphs_, name_key(field)); }

const HnswGraph* VectorSet::hnsw(std::string_view field) const { return find_owned(graphs_, name_key(field)); }

HnswGraph& VectorSet::put_hnsw(std::string field, std::unique_ptr<HnswGraph> graph, HnswSettings settings,
                               Metric metric) {
  // Keys and room first, so that nothing changes unless everything does.
  std::string settings_key = field;
  std::string metric_key = field;
  room_for_one(settings_);
  room_for_one(metrics_);
  room_for_one(graphs_);
  settings_.insert_or_assign(std::move(settings_key), settings);
  metrics_.insert_or_assign(std::move(metric_key), metric);
  compact_.erase(field);
  // The name is moved last, because the erase above still reads it; the assignment destroys the
  // graph the field had.
  return *(graphs_[std::move(field)] = std::move(graph));
}

void VectorSet::set_hnsw_settings(std::string field, HnswSettings settings, Metric metric) {
  settings_[field] = settings;
  metrics_[std::move(field)] = metric;
}

void VectorSet::drop_hnsw(std::string_view field) {
  graphs_.erase(absl::string_view(field.data(), field.size()));
  compact_.erase(std::string(field));
}

std::optional<std::pair<HnswSettings, Metric>> VectorSet::recorded_hnsw(std::string_view field) const {
  auto it = settings_.find(name_key(field));
  if (it == settings_.end()) return std::nullopt;
  return std::pair(it->second, metric(field));
}

void VectorSet::restore_hnsw_settings(std::string_view field, std::optional<std::pair<HnswSettings, Metric>> recorded) {
  if (!recorded) {
    settings_.erase(name_key(field));
    metrics_.erase(name_key(field));
    return;
  }
  set_hnsw_settings(std::string(field), recorded->first, recorded->second);
}

std::unique_ptr<HnswGraph> VectorSet::release_hnsw(std::string_view field) {
  std::unique_ptr<HnswGraph> graph;
  if (auto it = graphs_.find(name_key(field)); it != graphs_.end()) {
    graph = std::move(it->second);
    graphs_.erase(it);
  }
  compact_.erase(std::string(field));
  return graph;
}

void VectorSet::restore_hnsw(std::string_view field, std::unique_ptr<HnswGraph> graph) {
  compact_.erase(std::string(field));
  if (graph == nullptr) {
    graphs_.erase(name_key(field));
    return;
  }
  graphs_.insert_or_assign(std::string(field), std::move(graph));
}

// The reference points into the flat map itself, so adding another field's record can move it; do
// not hold it across such a call.
ReplayedGraph& VectorSet::replayed_graph(std::string_view field) { return replayed_[name_key(field)]; }

void VectorSet::forget_replayed_graph(std::string_view field) { replayed_.erase(name_key(field)); }

HnswSettings VectorSet::hnsw_settings(std::string_view field) const {
  auto it = settings_.find(name_key(field));
  return it == settings_.end() ? HnswSettings{} : it->second;
}

Metric VectorSet::metric(std::string_view field) const {
  auto it = metrics_.find(name_key(field));
  return it == metrics_.end() ? Metric::Cosine : it->second;
}

}  // namespace varnoke
