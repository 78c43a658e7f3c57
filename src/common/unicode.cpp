/*
 * Decodes, classifies, case-maps and escapes UTF-8 text, handling ASCII directly and asking ICU
 * about the rest. The debug quoting and the lossy conversion walk their input through one decoder,
 * which turns a malformed byte into U+FFFD and moves on by one, so bad input cannot stall or end a
 * walk. Case mapping goes through UTF-16 buffers instead and hands back the input unchanged if ICU
 * reports a failure. No state is kept between calls.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <vector>

#include "common/utf8.h"

namespace varnoke::unicode {

namespace {

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Runs an ICU case mapping over UTF-8 text, growing the buffers when ICU asks for more room.
std::string map_case(std::string_view text, CaseMap map) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so this size always suffices, with one
  // unit left for the terminator.
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Mapping can lengthen text, as when one ß becomes SS; the 16 spare units let short texts finish
  // in one call.
  std::vector<UChar> mapped(static_cast<std::size_t>(wide_len) + 16);
  status = U_ZERO_ERROR;
  int32_t mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.resize(static_cast<std::size_t>(mapped_len));
    // On overflow ICU returned the full length needed, so the second call fits. The status must be
    // cleared first, because ICU functions do nothing when entered with a failure code.
    status = U_ZERO_ERROR;
    mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  // Three bytes per unit is the worst case: a lone unit takes at most three, and a surrogate pair
  // takes four for its two.
  std::string out(static_cast<std::size_t>(mapped_len) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(), mapped_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

void append_hex_escape(char32_t c, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

// Requires `pos` to be below text.size(); the first byte is read unchecked.
char32_t next_char(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Continuation bytes, and C0 and C1, which could only start overlong forms, get 0 here.
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (need == 0 || b0 > 0xF4 || pos + need > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The shift leaves the lead byte's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then
  // 0x82, then 0x20AC.
  char32_t c = b0 & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // Skipping only the lead byte keeps what follows: E2 41 yields U+FFFD, then A.
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  bool overlong = (need == 3 && c < 0x800) || (need == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += need;
  return c;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(next_char(bytes, pos), out);
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
  if (is_alphabetic(c)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool needs_debug_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(uc)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // The plain space has already returned false above, so this catches only the others, such as
    // U+00A0.
    case U_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, u_strToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, u_strToUpper);
}

void append_debug_quoted(std::string_view text, std::string& out) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_char(text, pos);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (needs_debug_escape(c)) {
          append_hex_escape(c, out);
        } else if (c == 0xFFFD && pos - start == 1) {
          append_utf8(c, out);  // an invalid byte: keep the output valid UTF-8
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(text, out);
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for controls
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace varnoke::unicode
