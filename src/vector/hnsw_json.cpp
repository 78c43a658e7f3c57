// Writing and reading the JSON form of an HNSW graph.
#include "vector/hnsw_json.h"

#include <charconv>
#include <utility>
#include <vector>

#include "common/json_cursor.h"
#include "common/json_value.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

using record_json::FieldSpec;
using record_json::Presence;

// A missing entry point means none (but not in the array form); the other members are required.
constexpr FieldSpec kFields[] = {
    {"m", Presence::Required},     {"m_max0", Presence::Required},      {"level_mult", Presence::Required},
    {"nodes", Presence::Required}, {"entry_point", Presence::Optional},
};
constexpr std::string_view kArrayExpecting = "struct HnswGraph with 5 elements";
constexpr std::string_view kEntryPointExpecting = "a tuple of size 2";

void write_id_list(const std::vector<NodeId>& ids, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
}

// An array of u64 values.
std::vector<NodeId> read_id_list(JsonCursor& c) {
  std::vector<NodeId> ids;
  record_json::read_list(c, [&] { ids.push_back(c.read_u64()); });
  return ids;
}

std::vector<std::vector<NodeId>> read_levels(JsonCursor& c) {
  std::vector<std::vector<NodeId>> levels;
  record_json::read_list(c, [&] { levels.push_back(read_id_list(c)); });
  return levels;
}

NodeId parse_node_key(JsonCursor& c, const std::string& key) {
  NodeId id = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
    c.fail_here("invalid value: expected key to be a number in quotes");
  }
  return id;
}

using NodeLists = std::vector<std::pair<NodeId, HnswLists>>;

NodeLists read_nodes(JsonCursor& c) {
  NodeLists nodes;
  c.begin_map("a map");
  bool first = true;
  while (auto key = c.next_key(first)) {
    const NodeId id = parse_node_key(c, *key);
    c.read_colon();
    nodes.emplace_back(id, read_levels(c));
  }
  c.end_map();
  c.leave();
  return nodes;
}

void read_field(JsonCursor& c, std::size_t field, HnswGraph& graph, NodeLists& nodes) {
  switch (field) {
    case 0: graph.m = c.read_u64(); break;
    case 1: graph.m_max0 = c.read_u64(); break;
    case 2: graph.level_mult = c.read_f64(); break;
    case 3: nodes = read_nodes(c); break;
    default: graph.entry_point = deserialize_hnsw_entry_point(c); break;
  }
}

}  // namespace

void write_hnsw_graph(const HnswGraph& graph, std::string& out) {
  out += "{\"m\":";
  out += std::to_string(graph.m);
  out += ",\"m_max0\":";
  out += std::to_string(graph.m_max0);
  out += ",\"level_mult\":";
  json::write_f64(graph.level_mult, out);
  out += ",\"nodes\":{";
  bool first = true;
  for (NodeId id : graph.ids()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(id);
    out += "\":[";
    const HnswLists levels = graph.lists(id);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i > 0) out += ',';
      write_id_list(levels[i], out);
    }
    out += ']';
  }
  out += "},\"entry_point\":";
  if (graph.entry_point) {
    out += '[';
    out += std::to_string(graph.entry_point->id);
    out += ',';
    out += std::to_string(graph.entry_point->level);
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

std::optional<HnswEntryPoint> deserialize_hnsw_entry_point(JsonCursor& c) {
  return record_json::read_optional<HnswEntryPoint>(c, [&] {
    HnswEntryPoint entry;
    record_json::read_tuple(c, 2, kEntryPointExpecting, kEntryPointExpecting,
                            [&](std::size_t i) { (i == 0 ? entry.id : entry.level) = c.read_u64(); });
    return entry;
  });
}

HnswGraph deserialize_hnsw_graph(JsonCursor& c) {
  HnswGraph graph;
  NodeLists nodes;
  record_json::read_record(c, record_json::RecordFields{kFields}, kHnswGraphExpecting, kArrayExpecting,
                           [&](std::size_t i) { read_field(c, i, graph, nodes); });
  // The table is laid out once the level-0 cap is known, nodes first so that they are written back
  // in the order read; a repeated id keeps its last lists.
  graph.table.set_row_width(graph.m_max0);
  for (const auto& entry : nodes) graph.table.slot_of(entry.first);
  for (const auto& [id, levels] : nodes) graph.set_lists(id, levels);
  return graph;
}

HnswGraph parse_hnsw_graph(std::string_view text) { return JsonCursor::read_whole(text, deserialize_hnsw_graph); }

}  // namespace varnoke
