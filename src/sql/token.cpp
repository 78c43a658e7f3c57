#include "sql/token.h"

#include <array>
#include <cstring>

#include "sql/char_class.h"
#include "sql/number_text.h"

namespace varnoke::sql {

namespace {

constexpr std::array<std::string_view, kTokenKindCount> kKindNames{
    "Kw",       "Ident",     "Str",         "Num",     "Star",      "Comma",       "Eq",
    "Neq",      "Gt",        "Lt",          "Gte",     "Lte",       "LParen",      "RParen",
    "LBrace",   "RBrace",    "Arrow",       "LongArrow", "BackArrow", "Colon",     "LBracket",
    "RBracket", "Dot",       "DotDot",      "Dash",    "Plus",      "Slash",       "Concat",
    "VecCosineOp", "VecL2Op", "VecDotOp",   "VecL1Op", "ArrayContains", "Param",   "Eof",
};

void append_hex_escape(char32_t c, std::string& out) {
  static const char* digits = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// The text in double quotes with the escapes of debug text.
void append_debug_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_utf8(text, pos, len);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (needs_unicode_escape(c)) {
          append_hex_escape(c, out);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
}

}  // namespace

std::string_view kind_name(TokenKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string Token::debug_fmt() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case TokenKind::Kw:
      out += '(';
      out += debug_name(keyword);
      out += ')';
      break;
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      append_debug_string(text, out);
      out += ')';
      break;
    case TokenKind::Num:
      out += '(';
      out += float_debug_text(number);
      out += ')';
      break;
    case TokenKind::Param:
      out += '(';
      out += std::to_string(param);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

bool Token::operator==(const Token& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case TokenKind::Kw: return keyword == other.keyword;
    case TokenKind::Ident:
    case TokenKind::Str: return text == other.text;
    case TokenKind::Num: return std::memcmp(&number, &other.number, sizeof number) == 0;
    case TokenKind::Param: return param == other.param;
    default: return true;
  }
}

}  // namespace varnoke::sql
