// Writing and reading the JSON form of an HNSW graph.
#include "vector/hnsw_json.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The nodes as read, in text order (a repeated id each time it comes), flat so that reading them
// allocates only as the buffers grow: per node its id and the end of its lists in `list_ends`, per
// list the end of its ids in `ids`.
struct ReadNodes {
  std::vector<NodeId> keys;
  std::vector<std::size_t> node_ends;
  std::vector<std::size_t> list_ends;
  std::vector<NodeId> ids;
};

// A node's lists: an array of arrays of u64 values.
void read_lists(JsonCursor& c, ReadNodes& nodes) {
  if (c.read_plain_u64_lists(nodes.ids, nodes.list_ends)) return;
  record_json::read_list(c, [&] {
    record_json::read_list(c, [&] { nodes.ids.push_back(c.read_u64()); });
    nodes.list_ends.push_back(nodes.ids.size());
  });
}

NodeId parse_node_key(JsonCursor& c, std::string_view key) {
  NodeId id = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
    c.fail_here("invalid value: expected key to be a number in quotes");
  }
  return id;
}

void read_nodes(JsonCursor& c, ReadNodes& nodes) {
  c.begin_map("a map");
  bool first = true;
  std::string key;
  while (c.next_key(first, key)) {
    nodes.keys.push_back(parse_node_key(c, key));
    c.read_colon();
    read_lists(c, nodes);
    nodes.node_ends.push_back(nodes.list_ends.size());
  }
  c.end_map();
  c.leave();
}

void read_field(JsonCursor& c, std::size_t field, HnswGraph& graph, ReadNodes& nodes) {
  switch (field) {
    case 0: graph.m = c.read_u64(); break;
    case 1: graph.m_max0 = c.read_u64(); break;
    case 2: graph.level_mult = c.read_f64(); break;
    case 3: read_nodes(c, nodes); break;
    default: graph.entry_point = deserialize_hnsw_entry_point(c); break;
  }
}

// The table is laid out once the level-0 cap is known, nodes first so that they are written back in
// the order read; then each node takes its lists in turn, so that a repeated id keeps its last ones.
void install_nodes(const ReadNodes& nodes, HnswGraph& graph) {
  HnswTable& table = graph.table;
  table.set_row_width(graph.m_max0);
  table.reserve(nodes.keys.size());
  std::vector<HnswSlot> owners;
  owners.reserve(nodes.keys.size());
  for (NodeId id : nodes.keys) owners.push_back(table.slot_of(id));
  std::vector<HnswSlot> slots;
  std::size_t list = 0;
  std::size_t at = 0;
  for (std::size_t node = 0; node < owners.size(); ++node) {
    table.reset(owners[node], nodes.node_ends[node] - list);
    for (std::uint64_t level = 0; list < nodes.node_ends[node]; ++list, ++level) {
      slots.clear();
      for (; at < nodes.list_ends[list]; ++at) slots.push_back(table.slot_of(nodes.ids[at]));
      table.assign(owners[node], level, slots);
    }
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
  ReadNodes nodes;
  record_json::read_record(c, record_json::RecordFields{kFields}, kHnswGraphExpecting, kArrayExpecting,
                           [&](std::size_t i) { read_field(c, i, graph, nodes); });
  install_nodes(nodes, graph);
  return graph;
}

HnswGraph parse_hnsw_graph(std::string_view text) { return JsonCursor::read_whole(text, deserialize_hnsw_graph); }

}  // namespace varnoke
