/*
 * Maps keywords to their spellings and words back to keywords, ignoring ASCII case. Spellings come
 * from an array indexed by the enum, and lookup packs a word's upper-case bytes into one integer
 * and probes a hash table built from that same array on first use. VECTOR_NEAR is too long to pack
 * into 8 bytes and is compared apart from the table.
 */
#include "sql/keyword.h"

#include <array>
#include <utility>

namespace varnoke::sql {

namespace {

// The two can differ by more than case: None_ has the lower spelling none.
struct KeywordText {
  std::string_view debug;
  std::string_view lower;
};

// Indexed by the enum value.
constexpr std::array<KeywordText, kKeywordCount> kTexts{{
    {"Select", "select"},   {"From", "from"},
    {"Where", "where"},     {"And", "and"},
    {"Order", "order"},     {"By", "by"},
    {"Asc", "asc"},         {"Desc", "desc"},
    {"Limit", "limit"},     {"Offset", "offset"},
    {"All", "all"},         {"Between", "between"},
    {"In", "in"},           {"Like", "like"},
    {"ILike", "ilike"},     {"Null", "null"},
    {"True", "true"},       {"False", "false"},
    {"Insert", "insert"},   {"Into", "into"},
    {"Values", "values"},   {"Delete", "delete"},
    {"Update", "update"},   {"Set", "set"},
    {"Match", "match"},     {"Return", "return"},
    {"Union", "union"},     {"Create", "create"},
    {"Table", "table"},     {"Index", "index"},
    {"On", "on"},           {"Using", "using"},
    {"Primary", "primary"}, {"Key", "key"},
    {"With", "with"},       {"VectorNear", "vector_near"},
    {"Not", "not"},         {"Or", "or"},
    {"Is", "is"},           {"As", "as"},
    {"Count", "count"},     {"Sum", "sum"},
    {"Avg", "avg"},         {"Min", "min"},
    {"Max", "max"},         {"Distinct", "distinct"},
    {"Group", "group"},     {"Having", "having"},
    {"Show", "show"},       {"Drop", "drop"},
    {"If", "if"},           {"Exists", "exists"},
    {"Alter", "alter"},     {"Column", "column"},
    {"Rename", "rename"},   {"To", "to"},
    {"Add", "add"},         {"Default", "default"},
    {"Reindex", "reindex"}, {"Case", "case"},
    {"When", "when"},       {"Then", "then"},
    {"Else", "else"},       {"End", "end"},
    {"Explain", "explain"}, {"Analyze", "analyze"},
    {"Any", "any"},         {"None_", "none"},
    {"Single", "single"},   {"Begin", "begin"},
    {"Commit", "commit"},   {"Rollback", "rollback"},
    {"Compact", "compact"},
}};

// Keyword spellings other than VECTOR_NEAR fit in 8 bytes: each is looked up as the integer of its
// upper-case bytes.
constexpr std::size_t kMaxPackedSpelling = 8;

// Upper-case ASCII packing of a word of at most 8 bytes.
std::uint64_t pack_upper(std::string_view word) {
  std::uint64_t key = 0;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Earlier letters end up in higher bytes: "by" becomes 0x42, then 0x4259. The cast to unsigned
    // keeps a byte above 127 from setting the higher bits through sign extension.
    key = (key << 8) | static_cast<unsigned char>(c);
  }
  return key;
}

// Open-addressing table of the packed spellings; 0 marks a free slot.
constexpr std::size_t kSlots = 256;

// The shift keeps the top 8 bits of the product, a number from 0 to 255, so it must change
// together with kSlots.
std::size_t slot_of(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 56); }

struct PackedTable {
  std::array<std::uint64_t, kSlots> keys{};
  // Meaningful only where keys is nonzero at the same index; elsewhere it holds the zero
  // enumerator, which is a real keyword.
  std::array<Keyword, kSlots> keywords{};
};

const PackedTable& packed_table() {
  static const PackedTable table = [] {
    PackedTable t;
    for (int i = 0; i < kKeywordCount; ++i) {
      auto keyword = static_cast<Keyword>(i);
      if (keyword == Keyword::VectorNear) continue;
      std::uint64_t key = pack_upper(kTexts[i].lower);
      // A taken slot sends the entry on to the next free one, wrapping from 255 to 0. There are
      // far fewer keywords than slots, so free ones remain.
      std::size_t slot = slot_of(key);
      while (t.keys[slot] != 0) slot = (slot + 1) % kSlots;
      t.keys[slot] = key;
      t.keywords[slot] = keyword;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view as_str(Keyword keyword) { return kTexts[static_cast<std::size_t>(keyword)].lower; }

std::string_view debug_name(Keyword keyword) { return kTexts[static_cast<std::size_t>(keyword)].debug; }

std::optional<Keyword> lookup_keyword(std::string_view word) {
  if (word.size() == 11) {
    if (pack_upper(word.substr(0, 8)) == pack_upper("VECTOR_N") && pack_upper(word.substr(8)) == pack_upper("EAR")) {
      return Keyword::VectorNear;
    }
    return std::nullopt;
  }
  // Also keeps out the empty word, whose packing 0 would equal the mark of a free slot.
  if (word.size() < 2 || word.size() > kMaxPackedSpelling) return std::nullopt;
  // Words never hold a NUL, so equal packings mean equal words.
  std::uint64_t key = pack_upper(word);
  const PackedTable& table = packed_table();
  // Follows the same probe order as the build, so reaching a free slot proves that the word is not
  // in the table.
  for (std::size_t slot = slot_of(key); table.keys[slot] != 0; slot = (slot + 1) % kSlots) {
    if (table.keys[slot] == key) return table.keywords[slot];
  }
  return std::nullopt;
}

}  // namespace varnoke::sql
