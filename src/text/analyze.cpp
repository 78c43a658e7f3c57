// Lower-casing goes through ICU's root-locale full mapping; pure-ASCII input never touches it.
#include "text/analyze.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <absl/container/flat_hash_set.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "common/hash.h"
#include "common/safe_hash.h"
#include "text/like.h"

namespace varnoke {
namespace {

constexpr std::size_t kMinTermBytes = 3;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr bool is_ascii_word(unsigned char b) {
  return static_cast<unsigned>((b | 0x20) - 'a') < 26u || static_cast<unsigned>(b - '0') < 10u;
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Letters and digits, the Alphabetic property, and the number categories Nd, Nl, No.
bool is_word_char(UChar32 c) {
  if (c < 0x80) return c >= 0 && is_ascii_word(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// ς (U+03C2, CF 82) becomes σ (U+03C3, CF 83). CF is always a lead byte, so the pair cannot
// straddle two characters.
void fold_final_sigma(std::string& s, std::size_t from) {
  for (auto at = s.find('\xCF', from); at != std::string::npos && at + 1 < s.size(); at = s.find('\xCF', at + 2)) {
    if (s[at + 1] == '\x82') s[at + 1] = '\x83';
  }
}

// Calls emit(run) for every run of word characters of at least kMinTermBytes bytes: views into one
// lower-cased copy of the text.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
  std::string lowered;
  lower_case(text, lowered);
  const char* s = lowered.data();
  const auto n = static_cast<std::int32_t>(lowered.size());
  std::int32_t start = 0;  // of the current run
  auto flush = [&](std::int32_t end) {
    if (static_cast<std::size_t>(end - start) >= kMinTermBytes)
      emit(std::string_view(s + start, static_cast<std::size_t>(end - start)));
  };
  if (is_ascii(lowered)) {
    for (std::int32_t i = 0; i < n; ++i) {
      if (is_ascii_word(static_cast<unsigned char>(s[i]))) continue;
      flush(i);
      start = i + 1;
    }
    flush(n);
    return;
  }
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (is_word_char(c)) continue;
    flush(at);
    start = i;
  }
  flush(n);
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n; ++count) U8_FWD_1(s.data(), i, n);
  return count;
}

// Calls `f` with every window of three consecutive characters of `s`, in order.
template <class F>
void for_each_window(std::string_view s, F&& f) {
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t first = 0;   // start of the window's first character
  std::int32_t second = 0;  // start of its second character
  std::size_t seen = 0;
  for (std::int32_t i = 0; i < n; ++seen) {
    const std::int32_t start = i;
    U8_FWD_1(s.data(), i, n);
    if (seen >= 2) f(s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(i - first)));
    first = second;
    second = start;
  }
}

// Appends every window of three consecutive characters of `s` (which holds `chars` characters).
void append_windows(std::string_view s, std::size_t chars, std::vector<std::string>& out) {
  if (chars < 3) return;
  out.reserve(out.size() + chars - 2);
  for_each_window(s, [&](std::string_view window) { out.emplace_back(window); });
}

// Bit i set where byte i of the 64 at `in` is an ASCII letter or digit; the bytes go to `out`, the
// letters lower-cased. False, with nothing else told, when a byte is not ASCII.
bool word_mask(const char* in, char* out, std::uint64_t& mask) {
  std::uint64_t words = 0;
#if defined(__SSE2__)
  for (int part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * part));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    // Bytes are below 0x80 from here, so the signed comparisons order them as characters.
    const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part),
                     _mm_or_si128(_mm_and_si128(letter, folded), _mm_andnot_si128(letter, bytes)));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
    words |= std::uint64_t{bits} << (16 * part);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) return false;
    out[i] = ascii_lower(in[i]);
    if (is_ascii_word(b)) words |= std::uint64_t{1} << i;
  }
#endif
  mask = words;
  return true;
}

// cut_words of an ASCII text, 64 bytes at a time: the runs of word bytes are read off the bits where
// the mask changes. None when the text is not ASCII.
std::optional<std::size_t> cut_ascii_words(std::string_view text, std::string& lowered, std::vector<WordSpan>& words) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = text.size();
  const std::size_t whole = n / kBlock * kBlock;
  lowered.resize(whole + kBlock + kWordLoadBytes);
  // Every run is written at the place of the next kept one: at most one per four bytes, plus one.
  if (words.size() < n / 4 + 2) words.resize(n / 4 + 2);
  WordSpan* out = words.data();
  std::size_t kept = 0;
  std::uint64_t open = 0;    // where the run in progress began
  std::uint64_t before = 0;  // the last bit of the block before: 1 when a run crosses into this one
  char tail[kBlock];         // the last bytes, padded with separators
  for (std::size_t at = 0; at <= whole; at += kBlock) {
    const char* in = text.data() + at;
    if (at == whole) {
      std::memset(tail, ' ', kBlock);
      if (n > whole) std::memcpy(tail, in, n - whole);
      in = tail;
    }
    std::uint64_t mask;
    if (!word_mask(in, lowered.data() + at, mask)) return std::nullopt;
    // Bit i set where byte i begins a run or ends one.
    for (std::uint64_t edges = mask ^ ((mask << 1) | before); edges != 0; edges &= edges - 1) {
      const std::uint64_t place = at + static_cast<std::uint64_t>(std::countr_zero(edges));
      if ((mask >> (place - at)) & 1) {
        open = place;
        continue;
      }
      const std::uint64_t length = place - open;
      out[kept] = WordSpan{static_cast<std::uint32_t>(open), static_cast<std::uint32_t>(length)};
      kept += length >= kMinTermBytes ? 1 : 0;
    }
    before = mask >> 63;
  }
  return kept;
}

}  // namespace

void lower_case(std::string_view text, std::string& out) {
  if (is_ascii(text)) {
    const auto at = out.size();
    out.append(text);
    std::transform(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                   out.begin() + static_cast<std::ptrdiff_t>(at), ascii_lower);
    return;
  }
  const auto at = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) out.replace(at, std::string::npos, text);  // keep the text rather than lose it
}

void lower_case_folded(std::string_view text, std::string& out) {
  const auto at = out.size();
  lower_case(text, out);
  fold_final_sigma(out, at);
}

std::size_t cut_words(std::string_view text, std::string& lowered, std::vector<WordSpan>& words) {
  if (const std::optional<std::size_t> kept = cut_ascii_words(text, lowered, words)) return *kept;
  lowered.clear();
  std::size_t kept = 0;
  for_each_term(text, [&](std::string_view run) {
    const WordSpan word{static_cast<std::uint32_t>(lowered.size()), static_cast<std::uint32_t>(run.size())};
    if (kept < words.size()) {
      words[kept] = word;
    } else {
      words.push_back(word);
    }
    ++kept;
    lowered.append(run);
  });
  lowered.append(kWordLoadBytes, ' ');
  return kept;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> terms;
  for_each_term(text, [&](std::string_view run) { terms.emplace_back(run); });
  return terms;
}

std::vector<PositionedTerm> tokenize_with_positions(std::string_view text) {
  std::vector<PositionedTerm> terms;
  for_each_term(text, [&](std::string_view run) { terms.push_back({std::string(run), terms.size()}); });
  return terms;
}

std::vector<std::string> trigrams(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + 2);
  padded.push_back(' ');
  lower_case_folded(text, padded);
  padded.push_back(' ');
  const auto chars = char_count(padded);
  std::vector<std::string> out;
  if (chars >= 5) append_windows(padded, chars, out);  // at least 3 characters of text
  return out;
}

void for_each_like_pattern_trigram(std::string_view pattern, absl::FunctionRef<void(std::string_view)> f) {
  std::string lowered;
  for_each_like_piece(like_pattern_body(pattern), [&](std::string_view piece) {
    if (piece.size() < 3) return;
    lowered.clear();
    lower_case_folded(piece, lowered);
    for_each_window(lowered, f);
  });
}

bool like_pattern_has_trigram(std::string_view pattern) {
  bool found = false;
  std::string lowered;
  for_each_like_piece(like_pattern_body(pattern), [&](std::string_view piece) {
    if (found || piece.size() < 3) return;
    // Lower-casing never shortens a piece in characters, but may lengthen a short one (İ).
    if (char_count(piece) >= 3) {
      found = true;
      return;
    }
    lowered.clear();
    lower_case_folded(piece, lowered);
    found = char_count(lowered) >= 3;
  });
  return found;
}

std::vector<std::string> like_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  for_each_like_pattern_trigram(pattern, [&](std::string_view gram) { out.emplace_back(gram); });
  return out;
}

std::vector<std::uint32_t> trigram_keys(std::string_view text) {
  std::vector<std::uint32_t> keys;
  for (const std::string& gram : trigrams(text)) keys.push_back(fnv1a_32(gram));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::string> trigram_set(std::span<const std::string> items) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  reserve_whole(seen, items.size());
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

}  // namespace varnoke
