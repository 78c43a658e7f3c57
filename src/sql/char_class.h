// Case helpers of the SQL front end: keyword and function names compare without regard to ASCII
// case, while some names are upper-cased by full Unicode case mapping.
#pragma once

#include <string>
#include <string_view>

#include "common/unicode.h"

namespace varnoke::sql {

// Upper-case copy by full Unicode case mapping ("ſum" gives "SUM").
inline std::string to_upper_unicode(std::string_view text) { return unicode::to_upper(text); }

// Upper-case copy mapping only ASCII a-z.
std::string to_upper_ascii(std::string_view text);

// ASCII-case-insensitive equality.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace varnoke::sql
