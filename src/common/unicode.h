// Unicode services over UTF-8 text, backed by ICU: character properties, full case mapping and the
// debug quoting used in representations and error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnoke::unicode {

// Decodes the character at `pos` and advances `pos` past it. An invalid or truncated sequence
// yields U+FFFD and advances by one byte.
char32_t next_char(std::string_view text, std::size_t& pos);

// `bytes` with every byte that next_char cannot decode replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Alphabetic property.
bool is_alphabetic(char32_t c);

// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The White_Space property (tab, line feed, U+0085, no-break space, the Unicode spaces, ...).
bool is_whitespace(char32_t c);

// True for the characters that debug quoting writes as \u{...}: Grapheme_Extend, or general
// category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than the space.
bool needs_debug_escape(char32_t c);

// Full case mapping (one character may become several; Final_Sigma applies when lowering).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Writes `text` between double quotes: backslash and double quote escaped by a backslash, NUL,
// tab, carriage return and line feed as \0 \t \r \n, the characters of needs_debug_escape as
// \u{hex} (lowercase, no leading zeros), everything else as itself.
void append_debug_quoted(std::string_view text, std::string& out);
std::string debug_quoted(std::string_view text);

// User text for a line on standard error, with its control characters escaped so that it cannot
// forge lines: \n \r \t, the others (and DEL) as \xhh; every other byte as itself.
std::string escape_controls(std::string_view text);

}  // namespace varnoke::unicode
