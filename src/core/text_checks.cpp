/*
 * Checks stored texts the first time a read touches them: the constructor sorts the records by
 * offset, check() walks those that a read overlaps and compares CRC-32s, and a flag per record
 * lets later reads pass over the ones that matched.
 */
#include "core/text_checks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/hash.h"
#include "core/payload_store.h"

namespace varnoke {

// The flags are sized from texts_, as the parameter has been moved from by then, so texts_ must
// stay declared before checked_.
TextChecks::TextChecks(std::vector<Text> texts)
    : texts_(std::move(texts)), checked_(std::make_unique<std::atomic<bool>[]>(texts_.size())) {
  std::sort(texts_.begin(), texts_.end(), [](const Text& a, const Text& b) { return a.offset < b.offset; });
}

bool TextChecks::holds(std::uint64_t offset, std::uint32_t length) const {
  const auto it = std::lower_bound(texts_.begin(), texts_.end(), offset,
                                   [](const Text& text, std::uint64_t at) { return text.offset < at; });
  return it != texts_.end() && it->offset == offset && it->length == length;
}

void TextChecks::check(std::uint64_t offset, std::string_view bytes, ReadText read_text) const {
  if (texts_.empty() || bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  // The first text that ends after the range begins: texts do not overlap, so their ends ascend too.
  auto it = std::upper_bound(texts_.begin(), texts_.end(), offset,
                             [](std::uint64_t at, const Text& text) { return at < text.offset + text.length; });
  for (; it != texts_.end() && it->offset < end; ++it) {
    std::atomic<bool>& checked = checked_[it - texts_.begin()];
    if (checked.load(std::memory_order_relaxed)) continue;
    std::optional<std::string> read;
    std::string_view text;
    // A read of bytes 100 to 199 holds a text at 120 of length 30 whole; one at 190 of length 30
    // ends at 220 and is read separately.
    if (it->offset >= offset && it->offset + it->length <= end) {
      text = bytes.substr(it->offset - offset, it->length);
    } else {
      read = read_text(it->offset, it->length);
      if (!read) continue;
      text = *read;
    }
    if (crc32(text) != it->crc32) throw DamagedPayload(text, PayloadFault::TextChecksum);
    // Relaxed order is enough, as the flag publishes no other data: at worst two threads check one
    // text twice.
    checked.store(true, std::memory_order_relaxed);
  }
}

}  // namespace varnoke
