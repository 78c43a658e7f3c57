#include "graph/key_texts.h"

#include "absl/hash/hash.h"
#include "common/json_value.h"
#include "exec/member_reads.h"

namespace varnoke::graph {

// Open addressing over (hash tag, group) slots, so that texts are compared only on equal tags; the
// slot of a key a few places ahead is requested before its turn, as each lookup would otherwise wait
// on memory.
std::vector<std::uint32_t> number_keys(const KeyTexts& keys) {
  const std::size_t n = keys.size();
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) hashes[i] = absl::Hash<std::string_view>{}(keys.key(i));
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t group = 0;  // group number + 1; 0: empty
  };
  std::size_t capacity = 16;
  while (capacity < n + n / 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<Slot> slots(capacity);
  std::vector<std::size_t> firsts;  // each group's first key
  std::vector<std::uint32_t> numbers(n);
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots[hashes[i + kAhead] & mask]);
    const auto tag = static_cast<std::uint32_t>(hashes[i] >> 32);
    for (std::size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.group == 0) {
        firsts.push_back(i);
        slot = Slot{tag, static_cast<std::uint32_t>(firsts.size())};
        numbers[i] = slot.group - 1;
        break;
      }
      if (slot.tag == tag && keys.key(firsts[slot.group - 1]) == keys.key(i)) {
        numbers[i] = slot.group - 1;
        break;
      }
    }
  }
  return numbers;
}

void append_key(const MemberReader& reader, bool readable, std::span<const std::size_t> key_fields, KeyTexts& keys) {
  for (std::size_t i = 0; i < key_fields.size(); ++i) {
    if (i > 0) keys.text.push_back('\0');
    const std::string_view text = readable ? reader.compact_text(key_fields[i]) : std::string_view();
    if (!text.empty()) {
      keys.text += text;
    } else if (const json::Value* v = readable ? reader.value(key_fields[i]) : nullptr) {
      keys.text += json::to_string(*v);
    } else {
      keys.text += "null";
    }
  }
  keys.ends.push_back(keys.text.size());
}

}  // namespace varnoke::graph
