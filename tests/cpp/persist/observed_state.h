// What a reader observes of a database's nodes, vectors and edges, one line per fact.
#pragma once

#include <set>
#include <string>

#include "common/json_value.h"
#include "core/database.h"

namespace varnoke::testing {

// Every node (slug, collection, document), its "emb" vector and its outgoing edges (neighbour, type,
// the edge `find_edge` gives for the triple, metadata; parallel edges numbered), read through the
// lookups so that every open mode reads the same. Without `with_times` the documents lose their
// time members (a memory database built again for every run has other times).
inline std::set<std::string> observed_graph(const Database& db, bool with_times = true) {
  std::set<std::string> out;
  for (NodeId id : db.all_slugs()) {
    const NodeView node = db.node_data(id);
    const std::string slug(node->slug);
    std::string scratch;
    const auto text = db.payload_json(id, scratch);
    json::Value value = text ? json::parse(*text) : json::Value();
    if (!with_times && value.is_object()) {
      value.as_object().erase("_created_unix");
      value.as_object().erase("_updated_unix");
    }
    out.insert("node " + slug + " " + std::string(node->collection) + " " + (text ? json::to_string(value) : "-"));
    if (auto vector = db.get_vector(node->slug, "emb")) {
      std::string line = "vec " + slug;
      for (float f : *vector) line += " " + std::to_string(f);
      out.insert(line);
    }
    std::multiset<std::string> edges;
    const EdgeListView list = db.out_edges(id);
    for (const AdjEntry& entry : list.entries()) {
      const auto meta = db.edge_meta_object(entry);
      const auto edge = db.find_edge(id, entry.neighbour, entry.type_id);
      edges.insert(std::to_string(entry.neighbour) + " " + std::to_string(entry.type_id) + " " +
                   (edge ? edge->first : std::string("?")) + " " + (meta ? json::to_string(*meta) : "-"));
    }
    int copy = 0;
    std::string previous;
    for (const std::string& edge : edges) {
      copy = edge == previous ? copy + 1 : 0;
      out.insert("edge " + slug + ">" + edge + " #" + std::to_string(copy));
      previous = edge;
    }
  }
  return out;
}

}  // namespace varnoke::testing
