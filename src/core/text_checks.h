// The CRC-32 of each JSON text compaction stored in payloads.bin as it is (not packed), by place:
// such a text carries no check of its own. A read of any of a text's bytes checks the whole text
// the first time; later reads by the same handle trust it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"

namespace varnoke {

class TextChecks {
 public:
  struct Text {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t crc32 = 0;
  };

  // Texts in any order; they do not overlap (compaction writes them apart).
  explicit TextChecks(std::vector<Text> texts);

  // Whether the range is one recorded text.
  bool holds(std::uint64_t offset, std::uint32_t length) const;
  // Checks each recorded text the range of `bytes` at `offset` overlaps and that was not checked
  // before: from `bytes` where they hold it whole, else from `read_text(offset, length)`, which
  // gives the text's bytes (none when they cannot be read: the text stays unchecked). Throws
  // DamagedPayload (PayloadFault::TextChecksum) with the bytes of a text that fails.
  using ReadText = absl::FunctionRef<std::optional<std::string>(std::uint64_t, std::uint32_t)>;
  void check(std::uint64_t offset, std::string_view bytes, ReadText read_text) const;

 private:
  std::vector<Text> texts_;  // ascending by offset
  // One flag per text; set once a read found it whole. Atomic: a build may read on several threads.
  std::unique_ptr<std::atomic<bool>[]> checked_;
};

}  // namespace varnoke
