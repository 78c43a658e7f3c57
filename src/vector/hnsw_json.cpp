// Writing and reading the JSON form of an HNSW graph.
#include "vector/hnsw_json.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "plan/json_cursor.h"

namespace varnoke {

namespace {

constexpr std::array<std::string_view, 5> kFields = {"m", "m_max0", "level_mult", "nodes", "entry_point"};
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
  c.begin_seq("a sequence");
  bool first = true;
  while (c.next_element(first)) ids.push_back(c.read_u64());
  c.end_seq();
  c.leave();
  return ids;
}

std::vector<std::vector<NodeId>> read_levels(JsonCursor& c) {
  std::vector<std::vector<NodeId>> levels;
  c.begin_seq("a sequence");
  bool first = true;
  while (c.next_element(first)) levels.push_back(read_id_list(c));
  c.end_seq();
  c.leave();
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

void read_array_form(JsonCursor& c, HnswGraph& graph, NodeLists& nodes) {
  c.enter();
  bool first = true;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!c.next_element(first)) {
      c.end_seq();
      c.fail_invalid_length(i, kArrayExpecting);
    }
    read_field(c, i, graph, nodes);
  }
  c.end_seq();
  c.leave();
}

void read_object_form(JsonCursor& c, HnswGraph& graph, NodeLists& nodes) {
  c.enter();
  unsigned seen = 0;
  bool first = true;
  while (auto key = c.next_key(first)) {
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i] != *key) ++i;
    if (i < kFields.size() && (seen & (1u << i))) c.fail_here("duplicate field `" + *key + "`");
    c.read_colon();
    if (i == kFields.size()) {
      c.skip_value();
      continue;
    }
    read_field(c, i, graph, nodes);
    seen |= 1u << i;
  }
  c.end_map();
  c.leave();
  // A missing entry point means none; the other four are required, checked in declared order.
  for (std::size_t i = 0; i + 1 < kFields.size(); ++i) {
    if (!(seen & (1u << i))) c.fail_here("missing field `" + std::string(kFields[i]) + "`");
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
  auto ch = c.peek_ws();
  if (!ch) c.fail_peek("EOF while parsing a value");
  if (*ch == 'n') {
    c.read_unit();
    return std::nullopt;
  }
  c.begin_seq(kEntryPointExpecting);
  HnswEntryPoint entry;
  bool first = true;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!c.next_element(first)) {
      c.end_seq();
      c.fail_invalid_length(i, kEntryPointExpecting);
    }
    (i == 0 ? entry.id : entry.level) = c.read_u64();
  }
  c.end_seq();
  c.leave();
  return entry;
}

HnswGraph deserialize_hnsw_graph(JsonCursor& c) {
  HnswGraph graph;
  NodeLists nodes;
  auto ch = c.peek_ws();
  if (!ch) c.fail_peek("EOF while parsing a value");
  if (*ch == '[') {
    read_array_form(c, graph, nodes);
  } else if (*ch == '{') {
    read_object_form(c, graph, nodes);
  } else {
    c.fail_invalid_type(kHnswGraphExpecting);
  }
  // The table is laid out once the level-0 cap is known, nodes first so that they are written back
  // in the order read; a repeated id keeps its last lists.
  graph.table.set_row_width(graph.m_max0);
  for (const auto& entry : nodes) graph.table.slot_of(entry.first);
  for (const auto& [id, levels] : nodes) graph.set_lists(id, levels);
  return graph;
}

HnswGraph parse_hnsw_graph(std::string_view text) {
  JsonCursor cursor(text);
  HnswGraph graph = deserialize_hnsw_graph(cursor);
  cursor.finish();
  return graph;
}

}  // namespace varnoke
