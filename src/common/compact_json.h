// The compact JSON text of a stored value: checking that a text already is what json::write gives
// for its value, and writing it from a text that is not quite (an object's members out of name order
// or spaced), without parsing the value into a document.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

// True when `text` is exactly the compact text json::write gives for the value it parses to
// (members in ascending bytewise order without repeats, no whitespace, minimal escapes, numbers in
// the writer's forms). False for anything else, valid or not. `scratch` is reused for floats.
bool is_compact_json(std::string_view text, std::string& scratch);

// The layout of an object text compact_json_text took: the bytes about its values (which hold its
// names) and its members' name order. The documents of a collection are mostly written alike, so
// the next text is first checked against these bytes and, when it has them, put in order without
// reading or sorting its names again.
struct ObjectLayout {
  // Per member the bytes from the end of the value before (the text's start for the first) to the
  // start of its own, back to back, then the bytes after the last value, then 16 bytes of pad so
  // that a comparison may read whole blocks.
  std::string heads;
  std::vector<std::uint32_t> head_ends;  // per member, then the closing bytes: its end in `heads`
  std::vector<std::uint32_t> order;      // the members (their places in the text) in name order
  // Per member in name order `{"name":` (the first) or `,"name":`, back to back, then the pad.
  std::string row_heads;
  std::vector<std::uint32_t> row_head_ends;
  bool as_is = false;  // tight and in name order: a text of this layout is its own row
};

// What compact_json_text keeps between calls: a float's text for checks, and the last two layouts
// learnt (collections whose documents are written two ways take turns).
struct CompactScratch {
  std::string number;
  std::array<ObjectLayout, 2> layouts;
  unsigned last = 0;         // the layout that took the last text
  std::uint32_t misses = 0;  // texts in a row that took neither
};

// Writes into `out` the compact text of the value `text` parses to, when `text` is compact or is an
// object whose members are compact but out of order or spaced (a stored payload with members
// appended); false, with `out` unspecified, for any other text.
bool compact_json_text(std::string_view text, std::string& out, CompactScratch& scratch);

}  // namespace varnoke
