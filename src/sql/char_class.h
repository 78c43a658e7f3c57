// Character classes and UTF-8 stepping used by the tokenizer and by token debug text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnoke::sql {

// Decodes the character at `pos`; `len` receives its byte length. Invalid UTF-8 yields U+FFFD
// over one byte.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);

void append_utf8(char32_t c, std::string& out);

// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Written as \u{...} in debug text: Grapheme_Extend, or not printable (categories Cc, Cf, Cs, Co,
// Cn, Zl, Zp, and Zs other than the space).
bool needs_unicode_escape(char32_t c);

// Upper-case copy by full Unicode case mapping ("ſum" gives "SUM").
std::string to_upper_unicode(std::string_view text);

// Upper-case copy mapping only ASCII a-z.
std::string to_upper_ascii(std::string_view text);

// ASCII-case-insensitive equality.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace varnoke::sql
