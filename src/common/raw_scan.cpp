#include "common/raw_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/error.h"
#include "common/json_scan.h"
#include "common/json_string.h"
#include "common/json_value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varnoke {

namespace {

using json::lex::is_ws;
using json::lex::skip_ws;

// True when the quote at `pos` is escaped: an odd run of backslashes stands before it.
bool quote_escaped(std::string_view text, std::size_t pos) {
  std::size_t run = 0;
  while (pos > run && text[pos - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// Visits the members of the top-level object from the last to the first. For each key written
// as `"key":` it calls visit(key, value_pos), value_pos being the byte after the colon; visiting
// stops when visit returns false. A text whose last non-space byte is not "}" is taken as an
// object cut short (the scan starts inside it); one ending in "]" or a scalar has no members.
template <class Visit>
void visit_top_level_keys(std::string_view text, Visit&& visit) {
  std::size_t i = text.size();
  while (i > 0 && is_ws(text[i - 1])) --i;
  if (i == 0 || text[i - 1] == ']') return;
  int depth = 1;
  if (text[i - 1] == '}') --i;  // the top-level object's own closing brace
  while (i > 0) {
    const std::size_t pos = --i;
    const char c = text[pos];
    if (c == '"') {
      // `pos` closes a string; find the quote that opens it.
      std::size_t open = pos;
      do {
        if (open == 0) return;  // the text starts inside this string (a tail)
        open = text.rfind('"', open - 1);
        if (open == std::string_view::npos) return;
      } while (quote_escaped(text, open));
      if (depth == 1 && pos + 1 < text.size() && text[pos + 1] == ':') {
        if (!visit(text.substr(open + 1, pos - open - 1), pos + 2)) return;
      }
      i = open;
    } else if (c == '}' || c == ']') {
      ++depth;
    } else if (c == '{' || c == '[') {
      if (--depth == 0) return;
    }
  }
}

enum class Delimit { Absent, Unrecognised, Unclosed, Ok };

// Delimits the value that starts at or after `pos` (whitespace skipped) into `span`.
Delimit delimit_value(std::string_view text, std::size_t pos, FieldSpan& span) {
  const std::size_t n = text.size();
  const char* const begin = text.data();
  const char* const end = begin + n;
  pos = static_cast<std::size_t>(skip_ws(begin + std::min(pos, n), end) - begin);
  if (pos == n) return Delimit::Absent;
  span.begin = pos;
  const char c = text[pos];
  json::lex::StringBytes seen;  // raw control characters are left to the reader of the slice
  if (c == '"') {
    const char* past = json::lex::skip_string(begin + pos, end, seen);
    span.end = past == nullptr ? n : static_cast<std::size_t>(past - begin);
    return past == nullptr ? Delimit::Unclosed : Delimit::Ok;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t i = pos;
    while (i < n && !is_ws(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
    span.end = i;
    return Delimit::Ok;
  }
  if (c == '[' || c == '{') {
    const char close = c == '[' ? ']' : '}';
    int depth = 0;
    for (const char* p = begin + pos; p != nullptr && p < end;) {
      const char b = *p;
      if (b == '"') {
        p = json::lex::skip_string(p, end, seen);
        continue;
      }
      if (b == c) {
        ++depth;
      } else if (b == close && --depth == 0) {
        span.end = static_cast<std::size_t>(p + 1 - begin);
        return Delimit::Ok;
      }
      ++p;
    }
    span.end = n;
    return Delimit::Unclosed;
  }
  const char* past = begin + pos;
  if (!json::lex::take_literal(past, end)) return Delimit::Unrecognised;
  span.end = static_cast<std::size_t>(past - begin);
  return Delimit::Ok;
}

// The value of a delimited (or unclosed) slice, when it parses.
std::optional<json::Value> slice_value(std::string_view text, std::size_t value_pos) {
  FieldSpan span;
  const Delimit d = delimit_value(text, value_pos, span);
  if (d == Delimit::Absent || d == Delimit::Unrecognised) return std::nullopt;
  const std::string_view slice = text.substr(span.begin, span.end - span.begin);
  // A string of printable ASCII without escapes is its own bytes: no reader needed.
  if (d == Delimit::Ok && slice.front() == '"') {
    const std::string_view inner = slice.substr(1, slice.size() - 2);
    if (json::lex::is_plain_text(inner)) return json::Value(std::string(inner));
  }
  switch (slice.front()) {
    case 't': return json::Value(true);
    case 'f': return json::Value(false);
    case 'n': return json::Value();
    default: break;
  }
  try {
    return json::parse(slice);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

template <class Names>
json::Object field_values(std::string_view text, const Names& names) {
  json::Object out;
  if (names.empty()) return out;
  out.reserve(names.size());
  std::vector<std::size_t> found(names.size(), std::string_view::npos);
  std::size_t missing = names.size();
  visit_top_level_keys(text, [&](std::string_view key, std::size_t value_pos) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (found[k] == std::string_view::npos && key == std::string_view(names[k])) {
        found[k] = value_pos;
        --missing;
      }
    }
    return missing > 0;
  });
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (found[k] == std::string_view::npos) continue;
    if (auto value = slice_value(text, found[k])) out.set(std::string(names[k]), std::move(*value));
  }
  return out;
}

// Byte position just after the colon of the last top-level `"name":`, or npos.
std::size_t find_member(std::string_view text, std::string_view name) {
  std::size_t at = std::string_view::npos;
  visit_top_level_keys(text, [&](std::string_view key, std::size_t value_pos) {
    if (key != name) return true;
    at = value_pos;
    return false;
  });
  return at;
}

// ---- Forward walk of the top-level object ----------------------------------------------------

// Past the closing quote of the string that opens at `p`; nullptr when unclosed or when it holds a
// raw control character, which the reader refuses. `seen` tells whether it holds an escape.
const char* skip_json_string(const char* p, const char* end, json::lex::StringBytes& seen) {
  const char* past = json::lex::skip_string(p, end, seen);
  return seen.control ? nullptr : past;
}

// Bytes that end a number or a literal.
constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < t.size(); ++c) t[c] = is_ws(static_cast<char>(c));
  for (unsigned char c : {',', '}', ']', ':'}) t[c] = true;
  return t;
}();

// Past the value that starts at `p`; nullptr when it cannot be delimited.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return nullptr;
  json::lex::StringBytes seen;
  if (*p == '"') return skip_json_string(p, end, seen);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      const char b = *p;
      if (b == '"') {
        p = skip_json_string(p, end, seen);
        if (p == nullptr) return nullptr;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if ((b == '}' || b == ']') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return nullptr;
  }
  const char* q = p;
  while (q < end && !kScalarEnd[static_cast<unsigned char>(*q)]) ++q;
  return q == p ? nullptr : q;
}

}  // namespace

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t at) {
  if (at > text.size()) return std::nullopt;
  const char* end = skip_value(text.data() + at, text.data() + text.size());
  if (end == nullptr) return std::nullopt;
  return static_cast<std::size_t>(end - text.data());
}

json::Object json_field_value(std::string_view text, std::span<const std::string_view> names) {
  return field_values(text, names);
}

json::Object json_field_value(std::string_view text, std::span<const std::string> names) {
  return field_values(text, names);
}

std::optional<json::Value> json_field_value(std::string_view text, std::string_view name) {
  const std::string names[] = {std::string(name)};
  std::optional<json::Object> values = json_member_values(text, names);
  const json::Value* value = values ? values->find(name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<FieldSpan> json_field_span(std::string_view text, std::string_view name) {
  const std::size_t at = find_member(text, name);
  if (at == std::string_view::npos) return std::nullopt;
  FieldSpan span;
  if (delimit_value(text, at, span) != Delimit::Ok) return std::nullopt;
  return span;
}

namespace {

// Walks the members of a top-level object forwards, calling visit(key, value span) for each; false
// when the text is not an object the walk can vouch for. A key with an escape counts as such unless
// `decode_keys`, which reads it to the name it spells.
template <class Visit>
bool walk_top_level(std::string_view text, Visit&& visit, bool decode_keys = false) {
  std::string decoded;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = skip_ws(begin, end);
  if (p == end || *p != '{') return false;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') return skip_ws(p + 1, end) == end;
  for (;;) {
    if (p == end || *p != '"') return false;
    json::lex::StringBytes seen;
    const char* key_end = skip_json_string(p, end, seen);
    const bool escaped = seen.escaped;
    if (key_end == nullptr || (escaped && !decode_keys)) return false;
    std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
    if (escaped) {
      decoded.clear();
      const char* at = p + 1;
      try {
        json::StringReader(begin, at, end, json::StringFaults::AfterWhole).read(decoded);
      } catch (const JsonError&) {
        return false;
      }
      key = decoded;
    }
    p = skip_ws(key_end, end);
    if (p == end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    const char* value_end = skip_value(p, end);
    if (value_end == nullptr) return false;
    if (!visit(key, FieldSpan{static_cast<std::size_t>(p - begin), static_cast<std::size_t>(value_end - begin)})) {
      return false;
    }
    p = skip_ws(value_end, end);
    if (p == end) return false;
    if (*p == '}') return skip_ws(p + 1, end) == end;
    if (*p != ',') return false;
    p = skip_ws(p + 1, end);
  }
}

// The bytes of one block of text that the backward member scan looks at, one bit per byte.
struct BlockBits {
  std::uint32_t quotes = 0;
  std::uint32_t backslashes = 0;
  std::uint32_t opens = 0;   // '{' and '['
  std::uint32_t closes = 0;  // '}' and ']'
  std::uint32_t colons = 0;
};

constexpr std::size_t kBlock = 32;

BlockBits block_bits(const char* p, std::size_t n) {
  BlockBits b;
#if defined(__SSE2__)
  if (n == kBlock) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    auto bits = [&](char c, bool fold) {
      // '[' and ']' differ from '{' and '}' only in bit 0x20.
      const __m128i f = _mm_set1_epi8(fold ? 0x20 : 0);
      const __m128i want = _mm_set1_epi8(c);
      const auto l = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(low, f), want)));
      const auto h = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(high, f), want)));
      return l | h << 16;
    };
    b.quotes = bits('"', false);
    b.backslashes = bits('\\', false);
    b.opens = bits('{', true);
    b.closes = bits('}', true);
    b.colons = bits(':', false);
    return b;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bit = std::uint32_t{1} << i;
    switch (p[i]) {
      case '"': b.quotes |= bit; break;
      case '\\': b.backslashes |= bit; break;
      case '{':
      case '[': b.opens |= bit; break;
      case '}':
      case ']': b.closes |= bit; break;
      case ':': b.colons |= bit; break;
      default: break;
    }
  }
  return b;
}

// Bit i set when an odd number of the set bits of `x` lie at positions i and above.
std::uint32_t suffix_parity(std::uint32_t x) {
  x ^= x >> 1;
  x ^= x >> 2;
  x ^= x >> 4;
  x ^= x >> 8;
  x ^= x >> 16;
  return x;
}

// The quote that opens the key closed by the quote at `close`; nullptr when the key holds a
// backslash or no quote precedes it.
const char* key_open_quote(const char* begin, const char* close) {
#if defined(__SSE2__)
  if (close - begin >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(close - 16));
    const auto hits = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
    if (hits != 0) {
      const char* at = close - 16 + (31 - __builtin_clz(hits));
      return *at == '"' ? at : nullptr;
    }
  }
#endif
  for (const char* p = close; p > begin;) {
    --p;
    if (*p == '"') return p;
    if (*p == '\\') return nullptr;
  }
  return nullptr;
}

// The member spans of a top-level object read from the end: while no quote is escaped, every
// quote delimits a string, so the strings pair up backwards exactly and the bytes outside strings
// are known a block at a time; the colons among them at the object's own depth follow its keys,
// and the first member of a name met from the end is its last one. Stops once every name is found.
// False when the text is not an object this scan can vouch for: a backslash before a quote or in a
// key ends it; and, with `key_budget`, once more keys than that were met without finding every name.
bool member_spans_from_end(std::string_view text, std::span<const std::string_view> names,
                           std::span<std::optional<FieldSpan>> spans,
                           std::size_t key_budget = std::numeric_limits<std::size_t>::max()) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = end;
  while (p > begin && is_ws(p[-1])) --p;
  if (p == begin || p[-1] != '}') return false;
  std::size_t missing = names.size();
  int depth = 1;
  bool in_string = false;  // at the right edge of the block
  for (const char* block = p - 1; block > begin;) {
    const std::size_t n = std::min(kBlock, static_cast<std::size_t>(block - begin));
    block -= n;
    const BlockBits b = block_bits(block, n);
    if ((b.quotes & (b.backslashes << 1)) != 0 || ((b.quotes & 1) != 0 && block > begin && block[-1] == '\\')) {
      return false;
    }
    const std::uint32_t parity = suffix_parity(b.quotes);
    const std::uint32_t inside = (in_string ? ~parity : parity) ^ b.quotes;  // for bytes other than quotes
    in_string = in_string != ((parity & 1) != 0);
    std::uint32_t events = (b.opens | b.closes | b.colons) & ~inside;
    while (events != 0) {
      const int i = 31 - __builtin_clz(events);
      const std::uint32_t bit = std::uint32_t{1} << i;
      events &= bit - 1;
      const char* at = block + i;
      if ((b.closes & bit) != 0) {
        ++depth;
        continue;
      }
      if ((b.opens & bit) != 0) {
        if (--depth == 0) return *at == '{' && skip_ws(begin, at) == at;
        continue;
      }
      if (depth != 1) continue;
      if (key_budget-- == 0) return false;
      // A colon of the object itself: the key is the string just before it.
      const char* close = at;
      while (close > begin && is_ws(close[-1])) --close;
      if (close == begin || *--close != '"') return false;
      // A key within the block is found from its bits (a quote after a backslash ended the scan
      // above); one that starts before it, by reading back.
      const std::uint32_t before =
          close >= block ? b.quotes & ((std::uint32_t{1} << (close - block)) - 1) : std::uint32_t{0};
      const char* open = nullptr;
      if (before != 0) {
        const int first = 31 - __builtin_clz(before);
        if ((b.backslashes >> first) << first & ((std::uint32_t{1} << (close - block)) - 1)) return false;
        open = block + first;
      } else {
        open = key_open_quote(begin, close);
        if (open == nullptr || (open > begin && open[-1] == '\\')) return false;
      }
      // A quote at the text's first byte may be escaped by a byte before a tail: no key opens there.
      if (open == begin) return false;
      const std::string_view key(open + 1, static_cast<std::size_t>(close - open - 1));
      for (std::size_t k = 0; k < names.size(); ++k) {
        // The first byte is compared inline: most keys differ there.
        if (spans[k] || names[k].size() != key.size() || (!key.empty() && names[k][0] != key[0]) || names[k] != key) {
          continue;
        }
        const char* value = skip_ws(at + 1, end);
        const char* value_end = skip_value(value, end);
        if (value_end == nullptr) return false;
        spans[k] = FieldSpan{static_cast<std::size_t>(value - begin), static_cast<std::size_t>(value_end - begin)};
        if (--missing == 0) return true;
      }
    }
  }
  return false;
}

// ---- Member spans of a short text from its bit masks -------------------------------------------

// Texts up to this long are indexed whole, one bit per byte, before any member is looked for.
constexpr std::size_t kIndexedMax = 1024;
// Keys a short text's scan from the end looks at before it leaves the text to its masks.
constexpr std::size_t kTailKeys = 2;
constexpr std::size_t kIndexedWords = kIndexedMax / 64;

// One bit per byte of a text: its quotes, backslashes, opening and closing brackets and braces.
struct TextBits {
  std::size_t words = 0;
  std::array<std::uint64_t, kIndexedWords> quotes;
  std::array<std::uint64_t, kIndexedWords> backslashes;
  std::array<std::uint64_t, kIndexedWords> opens;
  std::array<std::uint64_t, kIndexedWords> closes;
};

void word_bits(const char* p, TextBits& bits, std::size_t w) {
#if defined(__SSE2__)
  std::uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0;
  const __m128i fold = _mm_set1_epi8(0x20);  // '[' and ']' differ from '{' and '}' only in bit 0x20
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const __m128i folded = _mm_or_si128(bytes, fold);
    const auto mask = [](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(eq)));
    };
    const int at = 16 * part;
    quotes |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))) << at;
    backslashes |= mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))) << at;
    opens |= mask(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))) << at;
    closes |= mask(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))) << at;
  }
  bits.quotes[w] = quotes;
  bits.backslashes[w] = backslashes;
  bits.opens[w] = opens;
  bits.closes[w] = closes;
#else
  bits.quotes[w] = bits.backslashes[w] = bits.opens[w] = bits.closes[w] = 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (p[i]) {
      case '"': bits.quotes[w] |= bit; break;
      case '\\': bits.backslashes[w] |= bit; break;
      case '{':
      case '[': bits.opens[w] |= bit; break;
      case '}':
      case ']': bits.closes[w] |= bit; break;
      default: break;
    }
  }
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint64_t equal_bits(__m256i low, __m256i high, char c) {
  const __m256i want = _mm256_set1_epi8(c);
  const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, want)));
  const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, want)));
  return std::uint64_t{l} | std::uint64_t{h} << 32;
}

__attribute__((target("avx2"))) void word_bits_avx2(const char* p, TextBits& bits, std::size_t w) {
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  bits.quotes[w] = equal_bits(low, high, '"');
  bits.backslashes[w] = equal_bits(low, high, '\\');
  bits.opens[w] = equal_bits(_mm256_or_si256(low, fold), _mm256_or_si256(high, fold), '{');
  bits.closes[w] = equal_bits(_mm256_or_si256(low, fold), _mm256_or_si256(high, fold), '}');
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// Fills the masks of `text`. A last part word is read as the last 64 bytes of the text, shifted,
// so that nothing past the text is read; a text shorter than that is copied.
template <void (*WordBits)(const char*, TextBits&, std::size_t)>
void index_words(std::string_view text, TextBits& bits) {
  bits.words = (text.size() + 63) / 64;
  const std::size_t whole = text.size() / 64;
  for (std::size_t w = 0; w < whole; ++w) WordBits(text.data() + 64 * w, bits, w);
  if (whole == bits.words) return;
  const std::size_t rest = text.size() - 64 * whole;
  if (whole == 0) {
    alignas(32) char last[64] = {};
    std::memcpy(last, text.data(), rest);
    WordBits(last, bits, 0);
    return;
  }
  WordBits(text.data() + text.size() - 64, bits, whole);
  const unsigned shift = static_cast<unsigned>(64 - rest);
  bits.quotes[whole] >>= shift;
  bits.backslashes[whole] >>= shift;
  bits.opens[whole] >>= shift;
  bits.closes[whole] >>= shift;
}

void index_text(std::string_view text, TextBits& bits) {
#if defined(__x86_64__)
  if (has_avx2()) return index_words<word_bits_avx2>(text, bits);
#endif
  index_words<word_bits>(text, bits);
}

// Bit i set when an odd number of the set bits of `x` lie at positions i and below.
std::uint64_t prefix_parity(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bits of `mask` from position 64 * w + shift on, as one word.
std::uint64_t bits_from(const std::array<std::uint64_t, kIndexedWords>& mask, std::size_t words, std::size_t w,
                        std::size_t shift) {
  const std::size_t first = w + shift / 64;
  const unsigned r = shift % 64;
  const std::uint64_t low = first < words ? mask[first] >> r : 0;
  const std::uint64_t high = r != 0 && first + 1 < words ? mask[first + 1] << (64 - r) : 0;
  return low | high;
}

std::size_t ones_below(const std::array<std::uint64_t, kIndexedWords>& counts,
                       const std::array<std::uint64_t, kIndexedWords>& mask, std::size_t pos) {
  const std::size_t w = pos / 64;
  const std::uint64_t below = (std::uint64_t{1} << (pos % 64)) - 1;
  return counts[w] + static_cast<std::size_t>(__builtin_popcountll(mask[w] & below));
}

enum class Indexed { Vouched, CannotTell };

// json_member_spans for a short text, from its bit masks: while no quote stands after a backslash,
// every quote delimits a string, so the strings, the bytes outside them and the depth of each byte
// are known from the masks; each name's keys are the strings of its length that spell it and are
// followed by a colon at the object's own depth, and the last one wins. Every key is looked at only
// when it could be a wanted one, so the cost hardly grows with the members the text holds. Cannot
// tell for a text that is not one object, a quote after a backslash, a key holding a backslash (it
// may spell a wanted name), or a name with a quote, backslash or control byte.
Indexed member_spans_indexed(std::string_view text, std::span<const std::string_view> names,
                             std::span<std::optional<FieldSpan>> spans) {
  for (std::string_view name : names) {
    if (!json::lex::needs_no_escape(name)) return Indexed::CannotTell;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* first = skip_ws(begin, end);
  const char* last = end;
  while (last > first && is_ws(last[-1])) --last;
  if (last - first < 2 || *first != '{' || last[-1] != '}') return Indexed::CannotTell;
  TextBits bits;
  index_text(text, bits);
  const std::size_t words = bits.words;
  // Strings: the bytes from an opening quote up to its closing one.
  std::array<std::uint64_t, kIndexedWords> opening;  // opening quotes
  std::uint64_t carry = 0;
  std::uint64_t escapes = 0;
  std::size_t structural = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t after_backslash = bits.backslashes[w] << 1 | (w > 0 ? bits.backslashes[w - 1] >> 63 : 0);
    if ((bits.quotes[w] & after_backslash) != 0) return Indexed::CannotTell;
    escapes |= bits.backslashes[w];
    const std::uint64_t inside = prefix_parity(bits.quotes[w]) ^ carry;
    carry = (inside >> 63) != 0 ? ~std::uint64_t{0} : 0;
    opening[w] = bits.quotes[w] & inside;
    // A backslash outside strings, or a bracket inside one, is not JSON's.
    if ((bits.backslashes[w] & ~inside) != 0) return Indexed::CannotTell;
    bits.opens[w] &= ~inside;
    bits.closes[w] &= ~inside;
    // Counted up to three: more means nested values.
    for (std::uint64_t b = bits.opens[w] | bits.closes[w]; b != 0 && structural < 3; b &= b - 1) ++structural;
  }
  if (carry != 0) return Indexed::CannotTell;  // a string left open
  // A string holding a backslash must not be a key.
  if (escapes != 0) {
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t pending = bits.backslashes[w];
      while (pending != 0) {
        const std::size_t at = 64 * w + static_cast<std::size_t>(__builtin_ctzll(pending));
        // Its closing quote: the first quote after it.
        std::size_t close = std::string_view::npos;
        for (std::size_t v = at / 64; v < words && close == std::string_view::npos; ++v) {
          std::uint64_t quotes = bits.quotes[v];
          if (v == at / 64) quotes &= ~std::uint64_t{0} << (at % 64);
          if (quotes != 0) close = 64 * v + static_cast<std::size_t>(__builtin_ctzll(quotes));
        }
        if (close == std::string_view::npos) return Indexed::CannotTell;
        const char* next = skip_ws(begin + close + 1, end);
        if (next != end && *next == ':') return Indexed::CannotTell;
        // The other backslashes of this string need no look.
        if (close / 64 != w) break;
        pending &= ~std::uint64_t{0} << (close % 64);
      }
    }
  }
  // The object's own brackets are its first and last; brackets of nested values must close within.
  const bool nested = structural > 2;
  std::array<std::uint64_t, kIndexedWords> opens_before;
  std::array<std::uint64_t, kIndexedWords> closes_before;
  if (nested) {
    std::uint64_t opens = 0, closes = 0;
    int depth = 0;
    for (std::size_t w = 0; w < words; ++w) {
      opens_before[w] = opens;
      closes_before[w] = closes;
      opens += static_cast<std::uint64_t>(__builtin_popcountll(bits.opens[w]));
      closes += static_cast<std::uint64_t>(__builtin_popcountll(bits.closes[w]));
      std::uint64_t events = bits.opens[w] | bits.closes[w];
      while (events != 0) {
        const std::uint64_t bit = events & (~events + 1);
        events ^= bit;
        const std::size_t at = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bit));
        depth += (bits.opens[w] & bit) != 0 ? 1 : -1;
        if (depth == 0 && begin + at != last - 1) return Indexed::CannotTell;
        if (depth < 0) return Indexed::CannotTell;
      }
    }
    if (depth != 0) return Indexed::CannotTell;
  } else if (structural != 2) {
    return Indexed::CannotTell;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view name = names[k];
    // Opening quotes whose string holds as many bytes as the name, from the last.
    const std::size_t span = name.size() + 1;
    for (std::size_t w = words; w-- > 0 && !spans[k];) {
      std::uint64_t candidates = opening[w] & bits_from(bits.quotes, words, w, span);
      while (candidates != 0) {
        const int i = 63 - __builtin_clzll(candidates);
        candidates &= ~(std::uint64_t{1} << i);
        const std::size_t open = 64 * w + static_cast<std::size_t>(i);
        if (!name.empty() &&
            (begin[open + 1] != name[0] || std::memcmp(begin + open + 1, name.data(), name.size()) != 0))
          continue;
        const char* colon = skip_ws(begin + open + span + 1, end);
        if (colon == end || *colon != ':') continue;
        if (nested && ones_below(opens_before, bits.opens, open) - ones_below(closes_before, bits.closes, open) != 1)
          continue;
        const char* value = skip_ws(colon + 1, end);
        const char* value_end = skip_value(value, end);
        if (value_end == nullptr) return Indexed::CannotTell;
        spans[k] = FieldSpan{static_cast<std::size_t>(value - begin), static_cast<std::size_t>(value_end - begin)};
        break;
      }
    }
  }
  return Indexed::Vouched;
}

}  // namespace

bool json_member_spans(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<FieldSpan>> spans, bool written_last) {
  for (auto& span : spans) span.reset();
  if (!names.empty()) {
    if (text.size() <= kIndexedMax) {
      // Members written last are found from the end at once; others from the whole text's masks.
      if (written_last && member_spans_from_end(text, names, spans, kTailKeys)) return true;
      for (auto& span : spans) span.reset();
      if (member_spans_indexed(text, names, spans) == Indexed::Vouched) return true;
      for (auto& span : spans) span.reset();
    }
    if (member_spans_from_end(text, names, spans)) return true;
    for (auto& span : spans) span.reset();
  }
  return walk_top_level(text, [&](std::string_view key, FieldSpan value) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) spans[k] = value;
    }
    return true;
  });
}

bool json_member_spans_in_tail(std::string_view tail, std::span<const std::string_view> names,
                               std::span<std::optional<FieldSpan>> spans) {
  for (auto& span : spans) span.reset();
  return names.empty() || member_spans_from_end(tail, names, spans);
}

std::optional<json::Object> json_member_values(std::string_view text, std::span<const std::string> names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::optional<FieldSpan>> spans(names.size());
  if (json_member_spans(text, views, spans) || json_member_spans_by_name(text, views, spans)) {
    json::Object out;
    bool parsed = true;
    for (std::size_t k = 0; k < names.size() && parsed; ++k) {
      if (!spans[k]) continue;
      std::optional<json::Value> value = slice_value(text, spans[k]->begin);
      parsed = value.has_value();
      if (parsed) out.set(names[k], std::move(*value));
    }
    if (parsed) return out;
  }
  // Keys or values the walk cannot read: the document decides.
  std::optional<json::Value> document = json::parse_or_none(text);
  if (!document || !document->is_object()) return std::nullopt;
  json::Object out;
  for (const std::string& name : names) {
    if (const json::Value* value = document->get(name)) out.set(name, *value);
  }
  return out;
}

bool json_member_names(std::string_view text, std::vector<std::string>& names) {
  names.clear();
  return walk_top_level(
      text,
      [&](std::string_view key, FieldSpan) {
        names.emplace_back(key);
        return true;
      },
      true);
}

bool json_member_spans_by_name(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::optional<FieldSpan>> spans) {
  for (auto& span : spans) span.reset();
  return walk_top_level(
      text,
      [&](std::string_view key, FieldSpan value) {
        for (std::size_t k = 0; k < names.size(); ++k) {
          if (names[k] == key) spans[k] = value;
        }
        return true;
      },
      true);
}

}  // namespace varnoke
