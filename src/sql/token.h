// One lexical token of the SQL dialect. A token list made by tokenize_sql ends in exactly one Eof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/exact_number.h"
#include "sql/keyword.h"

namespace varnoke::sql {

enum class TokenKind : std::uint8_t {
  Kw,
  Ident,
  Str,
  Num,
  Star,
  Comma,
  Eq,
  Neq,
  Gt,
  Lt,
  Gte,
  Lte,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Arrow,
  LongArrow,
  BackArrow,
  Colon,
  LBracket,
  RBracket,
  Dot,
  DotDot,
  Dash,
  Plus,
  Slash,
  Concat,
  VecCosineOp,
  VecL2Op,
  VecDotOp,
  VecL1Op,
  ArrayContains,
  Param,
  Eof,
};

inline constexpr int kTokenKindCount = 35;

// The kind's name as in debug text ("Kw", "LParen", "Eof").
std::string_view kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword keyword = Keyword::Select;  // Kw
  double number = 0.0;                // Num
  // Num: the literal exactly, which conditions compare by: an integer where it is written without
  // a point and fits in 64 bits (-0 aside), else the float `number`.
  ExactNumber exact;
  std::uint64_t param = 0;  // Param: n of $n, 1-based
  std::string text;         // Ident, Str

  static Token punct(TokenKind k) {
    Token t;
    t.kind = k;
    return t;
  }
  static Token kw(Keyword k) {
    Token t = punct(TokenKind::Kw);
    t.keyword = k;
    return t;
  }
  static Token ident(std::string s) {
    Token t = punct(TokenKind::Ident);
    t.text = std::move(s);
    return t;
  }
  static Token str(std::string s) {
    Token t = punct(TokenKind::Str);
    t.text = std::move(s);
    return t;
  }
  static Token num(double v) {
    Token t = punct(TokenKind::Num);
    t.number = v;
    t.exact = ExactNumber::floating(v);
    return t;
  }
  static Token num(ExactNumber v) {
    Token t = num(v.approx);
    t.exact = v;
    return t;
  }
  static Token param_ref(std::uint64_t n) {
    Token t = punct(TokenKind::Param);
    t.param = n;
    return t;
  }

  bool is(TokenKind k) const { return kind == k; }
  bool is_kw(Keyword k) const { return kind == TokenKind::Kw && keyword == k; }

  // Kind name, with the payload in parentheses for Kw, Ident, Str, Num and Param:
  // Kw(Select), Ident("a"), Str("it's"), Num(3.0), Param(2).
  std::string debug_fmt() const;

  // Same kind and payload (Num compared bitwise so NaN equals itself).
  bool operator==(const Token& other) const;
};

}  // namespace varnoke::sql
