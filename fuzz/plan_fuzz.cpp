// Fuzzes the step-list reader that replays logged plans. Any text either reads or throws
// JsonError; a list that reads writes out to a text that reads back to the same list. Only an
// input with a number beyond the 32-bit float range may fail to read back (see f32_range.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "f32_range.h"
#include "plan/plan_json.h"

namespace {

bool numbers_within_f32(std::string_view text) {
  try {
    return varnoke::fuzz::all_within_f32(varnoke::json::parse(text));
  } catch (const varnoke::JsonError&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  varnoke::StepList steps;
  try {
    steps = varnoke::parse_step_list(text);
  } catch (const varnoke::JsonError&) {
    return 0;
  }
  std::string written;
  varnoke::serialize_step_list(steps, written);
  varnoke::StepList again;
  try {
    again = varnoke::parse_step_list(written);
  } catch (const varnoke::JsonError&) {
    if (numbers_within_f32(text)) throw;
    return 0;
  }
  if (!(again == steps)) std::abort();
  return 0;
}
