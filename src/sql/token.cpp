/*
 * Turns tokens into debug text and compares them. Both operations switch on the kind first and
 * then read just the payload that belongs to it, so leftover values in the other members change
 * neither result.
 */
#include "sql/token.h"

#include <array>
#include <cstring>

#include "common/unicode.h"
#include "sql/number_text.h"

namespace varnoke::sql {

namespace {

// Indexed by the enum's numeric value, so the order must follow TokenKind. If kTokenKindCount
// grows without a new name here, the last entry is an empty string and the compiler does not
// complain.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames{
    "Kw",        "Ident",       "Str",      "Num",      "Star",    "Comma",         "Eq",     "Neq",   "Gt",
    "Lt",        "Gte",         "Lte",      "LParen",   "RParen",  "LBrace",        "RBrace", "Arrow", "LongArrow",
    "BackArrow", "Colon",       "LBracket", "RBracket", "Dot",     "DotDot",        "Dash",   "Plus",  "Slash",
    "Concat",    "VecCosineOp", "VecL2Op",  "VecDotOp", "VecL1Op", "ArrayContains", "Param",  "Eof",
};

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
      unicode::append_debug_quoted(text, out);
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
    default: break;
  }
  return out;
}

bool Token::operator==(const Token& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case TokenKind::Kw: return keyword == other.keyword;
    case TokenKind::Ident:
    case TokenKind::Str: return text == other.text;
    case TokenKind::Num:
      // Compared bitwise, so 0.0 and -0.0 differ. The doubles alone cannot tell 9007199254740993
      // from 9007199254740992, so the exact literal has to match too.
      return std::memcmp(&number, &other.number, sizeof number) == 0 && same_spelling(exact, other.exact);
    case TokenKind::Param: return param == other.param;
    default: return true;
  }
}

}  // namespace varnoke::sql
