// TermTable: the term dictionary of a BM25 index. Terms are numbered in the order they are first
// added and never removed; their texts lie back to back in one buffer. A slot holds a term's number
// and a tag of its hash in 8 bytes, so the whole table of a large vocabulary stays in cache, and a
// term is hashed once however many times a batch looks at it. Growth allocates before it changes
// anything: a failed allocation unwinds as std::bad_alloc and leaves the table whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

class TermTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  static std::uint64_t hash(std::string_view text);

  std::uint32_t size() const { return static_cast<std::uint32_t>(ends_.size()); }
  std::string_view text(std::uint32_t term) const {
    const std::uint32_t start = term == 0 ? 0 : ends_[term - 1];
    return std::string_view(texts_.data() + start, ends_[term] - start);
  }

  // The number of `text` (whose hash() is `h`), or kNone.
  std::uint32_t find(std::string_view text, std::uint64_t h) const;
  std::uint32_t find(std::string_view text) const { return find(text, hash(text)); }
  // The number of `text`, numbering it next when it is new.
  std::uint32_t add(std::string_view text, std::uint64_t h);
  std::uint32_t add(std::string_view text) { return add(text, hash(text)); }
  // Asks for the memory a later find or add of hash `h` reads first.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    std::uint32_t tag;   // the hash's upper half
    std::uint32_t term;  // kNone while vacant
  };

  void grow();

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::string texts_;
  std::vector<std::uint32_t> ends_;  // where each term's text ends in texts_
};

}  // namespace varnoke
