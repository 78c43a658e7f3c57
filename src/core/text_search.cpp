// Ranked text search over the BM25 indexes.
#include "core/database.h"
#include "text/bm25.h"

namespace varnoke {

std::vector<std::pair<std::string, double>> Database::bm25_search(std::string_view field, std::string_view query,
                                                                  std::uint64_t top_k) const {
  std::vector<std::pair<std::string, double>> out;
  const Bm25Index* index = indexes_.bm25().find(field);
  if (index == nullptr || top_k == 0) return out;
  std::vector<Bm25Hit> hits = index->top(query, top_k);
  // The hits lie scattered over the node map: their lookups overlap.
  for (const Bm25Hit& hit : hits) nodes_.prefetch(hit.id);
  out.reserve(hits.size());
  for (const Bm25Hit& hit : hits) {
    const NodeView node = node_data(hit.id);
    if (!node) break;
    out.emplace_back(std::string(node->slug), hit.score);
  }
  if (out.size() == hits.size()) return out;
  // A hit without its node (not expected of a kept index) leaves room for the ones after the k-th.
  out.clear();
  for (const Bm25Hit& hit : index->score(query)) {
    const NodeView node = node_data(hit.id);
    if (!node) continue;
    out.emplace_back(std::string(node->slug), hit.score);
    if (out.size() >= top_k) break;
  }
  return out;
}

}  // namespace varnoke
