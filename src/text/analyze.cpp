// Lower-casing goes through ICU's root-locale full mapping; pure-ASCII input never touches it.
#include "text/analyze.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>

#include "common/hash.h"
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

// Each byte's lower-case form when it is an ASCII word character, kNotAscii for bytes of other
// characters, else 0.
constexpr char kNotAscii = 1;
constexpr std::array<char, 256> kAsciiWordLower = [] {
  std::array<char, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      table[b] = kNotAscii;
    } else if (is_ascii_word(static_cast<unsigned char>(b))) {
      table[b] = ascii_lower(static_cast<char>(b));
    }
  }
  return table;
}();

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

// Appends every window of three consecutive characters of `s` (which holds `chars` characters).
void append_windows(std::string_view s, std::size_t chars, std::vector<std::string>& out) {
  if (chars < 3) return;
  out.reserve(out.size() + chars - 2);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t first = 0;   // start of the window's first character
  std::int32_t second = 0;  // start of its second character
  std::size_t seen = 0;
  for (std::int32_t i = 0; i < n; ++seen) {
    const std::int32_t start = i;
    U8_FWD_1(s.data(), i, n);
    if (seen >= 2) out.emplace_back(s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(i - first)));
    first = second;
    second = start;
  }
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

void append_words(std::string_view text, std::string& words, std::vector<std::uint32_t>& ends) {
  // One pass for ASCII text; at the first other byte, what it added is taken back and the text
  // goes through the full lower-casing.
  const std::size_t base = words.size();
  const std::size_t base_ends = ends.size();
  std::size_t start = base;  // of the current run
  words.resize(base + text.size());
  char* out = words.data();
  std::size_t end = start;
  auto flush = [&] {
    if (end - start >= kMinTermBytes) {
      ends.push_back(static_cast<std::uint32_t>(end));
      start = end;
    } else {
      end = start;
    }
  };
  for (const char c : text) {
    const char lowered = kAsciiWordLower[static_cast<unsigned char>(c)];
    if (lowered > kNotAscii) {
      out[end++] = lowered;
    } else if (lowered == 0) {
      flush();
    } else {
      words.resize(base);
      ends.resize(base_ends);
      for_each_term(text, [&](std::string_view run) {
        words.append(run);
        ends.push_back(static_cast<std::uint32_t>(words.size()));
      });
      return;
    }
  }
  flush();
  words.resize(end);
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

std::vector<std::string> like_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  std::string lowered;
  for_each_like_piece(like_pattern_body(pattern), [&](std::string_view piece) {
    if (piece.size() < 3) return;
    lowered.clear();
    lower_case_folded(piece, lowered);
    append_windows(lowered, char_count(lowered), out);
  });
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
  seen.reserve(items.size());
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

}  // namespace varnoke
