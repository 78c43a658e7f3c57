#include "sql/plan_cache.h"

#include <utility>

#include "sql/text_cache.h"

namespace varnoke::sql {

namespace {

constexpr std::size_t kCacheSlots = 16;

TextCache<std::shared_ptr<const StepList>, kCacheSlots>& plan_cache() {
  thread_local TextCache<std::shared_ptr<const StepList>, kCacheSlots> cache;
  return cache;
}

// NOW() is read when the text is parsed, so a pipeline built from a text that may call it holds
// that moment. Any "now" in any letter case counts (within a longer word or a string too); no
// other letters upper-case to N, O and W.
bool may_read_clock(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if ((text[i] | 0x20) == 'n' && (text[i + 1] | 0x20) == 'o' && (text[i + 2] | 0x20) == 'w') return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const StepList> find_query_steps(std::string_view text) {
  const auto* steps = plan_cache().find(text);
  return steps != nullptr ? *steps : nullptr;
}

void remember_query_steps(std::string_view text, std::shared_ptr<const StepList> steps) {
  if (text.size() > kMaxCachedQueryText || may_read_clock(text)) return;
  plan_cache().remember(text, std::move(steps));
}

}  // namespace varnoke::sql
