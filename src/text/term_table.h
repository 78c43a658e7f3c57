// TermTable: the term dictionary of a BM25 index. Terms are numbered in the order they are first
// added and never removed; their texts lie back to back in one buffer. A slot holds a term's number,
// its first 8 bytes, its length (up to 255) and a tag of its hash in 16 bytes, so a term of at most
// 8 bytes is found by reading its slot alone, and a longer one reads only the bytes past its
// eighth; a term is keyed (hashed, its head read) once however many times a batch looks at it.
// Growth allocates before it changes anything: a failed allocation unwinds as std::bad_alloc and
// leaves the table whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

class TermTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // What a text is looked up by: its hash() and its first 8 bytes as a little-endian word, zeros
  // past its end.
  struct Key {
    std::uint64_t hash;
    std::uint64_t head;
  };

  static std::uint64_t hash(std::string_view text) {
    std::uint64_t h = kOdd1 ^ text.size();
    if (text.size() <= 8) return finish(h ^ head_of(text));
    // Whole words, the last one ending at the text's end (it may overlap the one before).
    const char* p = text.data();
    const char* const last = p + text.size() - 8;
    for (; p < last; p += 8) h = mix(h ^ load8(p));
    return finish(h ^ load8(last));
  }

  static Key key(std::string_view text) { return Key{hash(text), head_of(text)}; }
  // key() of the `n` bytes at `p`, from which 8 bytes may be read however short the text: the same
  // values, with no branch on the length up to 16 bytes (word lengths vary past any prediction, and
  // a mispredicted branch costs as much as the rest of the key).
  static Key padded_key(const char* p, std::size_t n) {
    if (n > 16) return key(std::string_view(p, n));
    const std::uint64_t first = load8(p);
    const std::size_t bytes = std::min<std::size_t>(n, 8);
    const std::uint64_t low = (std::uint64_t{1} << (8 * (bytes & 7))) - 1;
    const std::uint64_t head = first & (bytes == 8 ? ~std::uint64_t{0} : low);
    const std::uint64_t seed = kOdd1 ^ n;
    const std::uint64_t short_hash = finish(seed ^ head);
    const std::uint64_t long_hash = finish(mix(seed ^ first) ^ load8(p + (n > 8 ? n - 8 : 0)));
    return Key{n <= 8 ? short_hash : long_hash, head};
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::string_view text(std::uint32_t term) const {
    return std::string_view(texts_.data() + entries_[term].start, entries_[term].length);
  }

  // The number of `text` (whose key() is `k`), or kNone.
  std::uint32_t find(std::string_view text, Key k) const {
    if (slots_.empty()) return kNone;
    const Slot key = slot_of(text, k, kNone);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = k.hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.term == kNone) return kNone;
      if (holds(slot, key, text)) return slot.term;
    }
  }
  std::uint32_t find(std::string_view text) const { return find(text, key(text)); }
  // The number of `text`, numbering it next when it is new.
  std::uint32_t add(std::string_view text, Key k);
  std::uint32_t add(std::string_view text) { return add(text, key(text)); }
  // Asks for the memory a later find or add of hash `h` reads first.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    std::uint64_t head;  // head_of(text)
    std::uint32_t tag;   // the text's length (255 for any longer) in the low byte, hash bits above
    std::uint32_t term;  // kNone while vacant
  };
  struct Entry {
    std::uint32_t start;
    std::uint32_t length;
  };

  static constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15ull;

  static std::uint64_t mix(std::uint64_t a) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  static std::uint64_t finish(std::uint64_t h) { return mix(h) * 0x9E3779B97F4A7C15ull; }
  static Slot slot_of(std::string_view text, Key k, std::uint32_t term) {
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 255));
    return Slot{k.head, (static_cast<std::uint32_t>(k.hash >> 32) & ~0xFFu) | length, term};
  }
  static std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }
  static std::uint32_t load4(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  }
  // The first 8 bytes of `text` as a little-endian word, zeros past its end; read without stepping
  // outside the text.
  static std::uint64_t head_of(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) return load8(p);
    if (n >= 4) return load4(p) | (std::uint64_t{load4(p + n - 4)} << (8 * (n - 4)));
    if (n == 0) return 0;
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }
  // Whether `slot` holds `text`, whose slot_of is `key`: a text of at most 8 bytes is its head and
  // length.
  bool holds(const Slot& slot, const Slot& key, std::string_view text) const {
    if (slot.head != key.head || slot.tag != key.tag) return false;
    if (text.size() <= 8) return true;
    const Entry& e = entries_[slot.term];
    if (e.length != text.size()) return false;
    const char* held = texts_.data() + e.start;
    // Bytes 8 to 15 are the last 8 of a text of at most 16.
    if (text.size() <= 16) return load8(held + text.size() - 8) == load8(text.data() + text.size() - 8);
    return std::memcmp(held + 8, text.data() + 8, text.size() - 8) == 0;
  }

  void grow();

  std::vector<Slot> slots_;  // a power of two, at most three quarters full
  std::string texts_;
  std::vector<Entry> entries_;  // by term number
};

}  // namespace varnoke
