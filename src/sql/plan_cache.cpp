#include "sql/plan_cache.h"

#include <array>
#include <string>
#include <utility>

namespace varnoke::sql {

namespace {

constexpr std::size_t kCacheSlots = 16;

struct CachedSteps {
  std::string text;
  std::shared_ptr<const StepList> steps;
};

struct PlanCache {
  std::array<CachedSteps, kCacheSlots> slots;
  std::size_t used = 0;
  std::size_t next = 0;  // the slot replaced next, oldest first
};

PlanCache& plan_cache() {
  thread_local PlanCache cache;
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
  const PlanCache& cache = plan_cache();
  for (std::size_t i = 0; i < cache.used; ++i) {
    if (cache.slots[i].text == text) return cache.slots[i].steps;
  }
  return nullptr;
}

void remember_query_steps(std::string_view text, std::shared_ptr<const StepList> steps) {
  if (text.size() > kMaxCachedQueryText || may_read_clock(text)) return;
  PlanCache& cache = plan_cache();
  CachedSteps& slot = cache.slots[cache.next];
  cache.next = (cache.next + 1) % kCacheSlots;
  if (cache.used < kCacheSlots) ++cache.used;
  slot.text.assign(text);
  slot.steps = std::move(steps);
}

}  // namespace varnoke::sql
