// The compact JSON text of a stored value: checking that a text already is what json::write gives
// for its value, and writing it from a text that is not quite (an object's members out of name order
// or spaced), without parsing the value into a document.
#pragma once

#include <string>
#include <string_view>

namespace varnoke {

// True when `text` is exactly the compact text json::write gives for the value it parses to
// (members in ascending bytewise order without repeats, no whitespace, minimal escapes, numbers in
// the writer's forms). False for anything else, valid or not. `scratch` is reused for floats.
bool is_compact_json(std::string_view text, std::string& scratch);
// Writes into `out` the compact text of the value `text` parses to, when `text` is compact or is an
// object whose members are compact but out of order or spaced (a stored payload with members
// appended); false, with `out` unspecified, for any other text.
bool compact_json_text(std::string_view text, std::string& out, std::string& scratch);

}  // namespace varnoke
