// Fuzzes the JSON reader. Any text either reads or throws JsonError; a value that reads writes out
// to a text that reads back to the same value and writes out the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = varnoke::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const varnoke::JsonError&) {
    return 0;
  }
  const std::string written = json::to_string(value);
  const json::Value again = json::parse(written);  // a JsonError here is a finding
  if (!(again == value) || json::to_string(again) != written) std::abort();
  return 0;
}
