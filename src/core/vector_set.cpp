#include "core/vector_set.h"

#include "absl/strings/string_view.h"
#include "storage/vector_file.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

template <class Map>
auto* find_in(Map& map, std::string_view field) {
  auto it = map.find(absl::string_view(field.data(), field.size()));
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace

VectorStore* VectorSet::vector_store(std::string_view field) { return find_in(stores_, field); }

const VectorStore* VectorSet::vector_store(std::string_view field) const { return find_in(stores_, field); }

VectorStore& VectorSet::add_vector_store(std::string field, Owned<VectorStore> store) {
  return *stores_.emplace(std::move(field), std::move(store)).first->second;
}

VectorStore& VectorSet::memory_store(std::string_view field) {
  auto [it, created] = stores_.try_emplace(absl::string_view(field.data(), field.size()));
  if (created) it->second = make_owned<VectorStore>();
  return *it->second;
}

HnswGraph* VectorSet::hnsw(std::string_view field) { return find_in(graphs_, field); }

const HnswGraph* VectorSet::hnsw(std::string_view field) const { return find_in(graphs_, field); }

HnswGraph& VectorSet::put_hnsw(std::string field, Owned<HnswGraph> graph, HnswSettings settings, Metric metric) {
  settings_[field] = settings;
  metrics_[field] = metric;
  return *(graphs_[std::move(field)] = std::move(graph));
}

HnswSettings VectorSet::hnsw_settings(std::string_view field) const {
  auto it = settings_.find(absl::string_view(field.data(), field.size()));
  return it == settings_.end() ? HnswSettings{} : it->second;
}

Metric VectorSet::metric(std::string_view field) const {
  auto it = metrics_.find(absl::string_view(field.data(), field.size()));
  return it == metrics_.end() ? Metric::Cosine : it->second;
}

}  // namespace varnoke
