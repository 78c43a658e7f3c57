// The JSON form of an `HnswGraph`, as the snapshot stores it: an object with the members "m",
// "m_max0", "level_mult", "nodes" (node id in decimal inside quotes -> neighbour lists, level 0
// first; nodes in the graph's table order) and "entry_point" (null or [node id, level]), in that
// order. Readers also take the five values as an array, accept the members in any order, skip
// unknown ones and refuse repeated or missing ones with JsonError; nothing beyond the shape is
// checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vector/hnsw.h"

namespace varnoke {

class JsonCursor;

// What the readers' errors say they expected.
inline constexpr std::string_view kHnswGraphExpecting = "struct HnswGraph";

void write_hnsw_graph(const HnswGraph& graph, std::string& out);

// Reads one graph at the cursor.
HnswGraph deserialize_hnsw_graph(JsonCursor& cursor);
// Reads an entry point at the cursor: null, or an array of exactly two unsigned integers.
std::optional<HnswEntryPoint> deserialize_hnsw_entry_point(JsonCursor& cursor);
// Reads a text holding one graph and nothing else but whitespace.
HnswGraph parse_hnsw_graph(std::string_view text);

}  // namespace varnoke
