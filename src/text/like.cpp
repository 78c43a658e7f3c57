/*
 * Tests a text against a LIKE pattern by cutting the pattern at '%' and searching for the pieces
 * from left to right, each search starting where the previous hit ended. Taking the leftmost hit
 * leaves the most text for later pieces, so no backtracking is needed. The free functions cut the
 * pattern on each call, while LikeMatcher keeps the pieces of a case-sensitive pattern.
 */
#include "text/like.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "text/analyze.h"

namespace varnoke {
namespace {

// Malformed UTF-8 decodes to a negative value, which takes the first branch and is no space, so
// trimming stops at bad bytes.
bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

std::string_view trim_white_space(std::string_view s) {
  const char* p = s.data();
  auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  while (n > begin) {
    std::int32_t prev = n;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!is_white_space(c)) break;
    n = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(n - begin));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Leftmost occurrence of `needle` in `hay` at or after `from`, ignoring ASCII case.
std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t at = from; at + needle.size() <= hay.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[at + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return at;
  }
  return std::string_view::npos;
}

// Leftmost occurrence of `needle` in `hay` at or after `from` (string_view::find, through memmem).
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  // Without this guard the unsigned subtraction below would wrap to a huge length.
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

// Each piece found after the end of the previous one.
template <class Find>
bool pieces_in_order(std::string_view text, std::string_view pattern, Find&& find) {
  // With "ab%ba" on "aba", "ab" hits at 0 and moves pos to 2, so "ba" at 1 is out of reach: pieces
  // may not overlap. A pattern with no pieces, such as "%", matches every text.
  std::size_t pos = 0;
  bool found = true;
  for_each_like_piece(like_pattern_body(pattern), [&](std::string_view piece) {
    // The piece loop cannot be stopped from here, so pieces after a miss are passed over.
    if (!found) return;
    auto at = find(text, piece, pos);
    if (at == std::string_view::npos) found = false;
    else pos = at + piece.size();
  });
  return found;
}

}  // namespace

LikeMatcher::LikeMatcher(std::string_view pattern, bool case_insensitive)
    : pattern_(pattern), case_insensitive_(case_insensitive) {
  // The ILIKE path depends on each text as well, so it works from pattern_ and leaves pieces_
  // empty.
  if (case_insensitive_) return;
  for_each_like_piece(like_pattern_body(pattern_), [&](std::string_view piece) { pieces_.emplace_back(piece); });
}

bool LikeMatcher::matches(std::string_view text) const {
  if (case_insensitive_) return ilike_matches(text, pattern_);
  std::size_t pos = 0;
  for (const std::string& piece : pieces_) {
    const std::size_t at = find_bytes(text, piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  return true;
}

std::string_view like_pattern_body(std::string_view pattern) {
  // " %a%b% " becomes "%a%b%" and then "a%b". White space inside the outer '%' survives: "% a %"
  // gives " a ".
  auto body = trim_white_space(pattern);
  auto first = body.find_first_not_of('%');
  if (first == std::string_view::npos) return {};
  auto last = body.find_last_not_of('%');
  return body.substr(first, last - first + 1);
}

bool like_matches(std::string_view text, std::string_view pattern) {
  return pieces_in_order(text, pattern, find_bytes);
}

bool ilike_matches(std::string_view text, std::string_view pattern) {
  // The byte search folds only A-Z, so both sides must be ASCII. A text holding the Kelvin sign,
  // whose lower case is a plain k, has to go through full lower-casing.
  if (is_ascii(text) && is_ascii(pattern)) return pieces_in_order(text, pattern, find_ascii_ci);
  std::string lowered_text;
  std::string lowered_pattern;
  lower_case_folded(text, lowered_text);
  lower_case_folded(pattern, lowered_pattern);
  return like_matches(lowered_text, lowered_pattern);
}

}  // namespace varnoke
