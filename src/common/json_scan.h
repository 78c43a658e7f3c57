// Byte scanning shared by the JSON reader, the writer and the in-place readers of stored texts:
// JSON's whitespace, and finding the next byte of a string that needs attention (a quotation mark,
// a backslash or a control character) a block at a time.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoke::json::detail {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Returns the first position in [p, end) holding a special byte, or end. Ors every byte passed
// over into `high` so that the caller learns whether the run held any non-ASCII byte.
inline const char* find_special(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(block, control_max), block));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    unsigned top = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (mask != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
      high |= top & ((1u << first) - 1);
      return p + first;
    }
    high |= top;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_special(c)) return p;
    high |= c & 0x80;
  }
  return end;
}

}  // namespace varnoke::json::detail
