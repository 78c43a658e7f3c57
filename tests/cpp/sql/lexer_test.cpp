/*
 * Checks how tokenize_sql splits SQL text into tokens and which texts it refuses. Most tests
 * compare the debug texts of the tokens, so the format of debug_fmt has a test of its own. Each
 * list ends with an Eof token, which debug_list verifies and then leaves out, keeping the tables
 * to the tokens that the text spells. Refusals are matched on kind and full message, including the
 * position for unclosed strings and comments. The last test needs no expected lists: it generates
 * texts and checks how each accepted one behaves when a word is appended.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sql/keyword.h"
#include "sql/lexer.h"
#include "sql_test_util.h"

namespace varnoke::sql {
namespace {

// Debug texts of the tokens, space-separated, without the final Eof.
std::string debug_list(std::string_view text) {
  auto tokens = tokenize_sql(text);
  EXPECT_TRUE(tokens.back().is(TokenKind::Eof));
  std::string out;
  // Stops before the final Eof; an Eof anywhere earlier is reported as a failure.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    EXPECT_FALSE(tokens[i].is(TokenKind::Eof));
    if (!out.empty()) out += ' ';
    out += tokens[i].debug_fmt();
  }
  return out;
}

TEST(SqlLexer, EveryTokenKind) {
  // Operators that share a beginning, such as `<`, `<=`, `<=>`, `<-` and `<->`, must each come out
  // as one token, so the longest match has to win. `!=` and `<>` give the same Neq.
  EXPECT_EQ(
      debug_list("select x 'a' 1 * , = != <> > < >= <= ( ) { } -> ->> <- : [ ] . .. - + / || <=> <-> <#> <+> @> $2"),
      "Kw(Select) Ident(\"x\") Str(\"a\") Num(1.0) Star Comma Eq Neq Neq Gt Lt Gte Lte LParen RParen LBrace "
      "RBrace Arrow LongArrow BackArrow Colon LBracket RBracket Dot DotDot Dash Plus Slash Concat VecCosineOp "
      "VecL2Op VecDotOp VecL1Op ArrayContains Param(2)");
  // Even an empty text yields one token, so code reading the list can look at the first entry.
  auto tokens = tokenize_sql("");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].debug_fmt(), "Eof");
  // Relies on the kinds being numbered from 0 without gaps; a kind with an empty name fails here.
  for (int k = 0; k < kTokenKindCount; ++k) EXPECT_FALSE(kind_name(static_cast<TokenKind>(k)).empty());
}

TEST(SqlLexer, EveryKeywordInAnyAsciiCase) {
  // The rows must stand in the order of the Keyword enum, because the loop below casts the row
  // index to a Keyword. A new keyword needs its row at the matching position.
  const std::pair<const char*, const char*> keywords[] = {
      {"SELECT", "Select"},   {"FROM", "From"},
      {"WHERE", "Where"},     {"AND", "And"},
      {"ORDER", "Order"},     {"BY", "By"},
      {"ASC", "Asc"},         {"DESC", "Desc"},
      {"LIMIT", "Limit"},     {"OFFSET", "Offset"},
      {"ALL", "All"},         {"BETWEEN", "Between"},
      {"IN", "In"},           {"LIKE", "Like"},
      {"ILIKE", "ILike"},     {"NULL", "Null"},
      {"TRUE", "True"},       {"FALSE", "False"},
      {"INSERT", "Insert"},   {"INTO", "Into"},
      {"VALUES", "Values"},   {"DELETE", "Delete"},
      {"UPDATE", "Update"},   {"SET", "Set"},
      {"MATCH", "Match"},     {"RETURN", "Return"},
      {"UNION", "Union"},     {"CREATE", "Create"},
      {"TABLE", "Table"},     {"INDEX", "Index"},
      {"ON", "On"},           {"USING", "Using"},
      {"PRIMARY", "Primary"}, {"KEY", "Key"},
      {"WITH", "With"},       {"VECTOR_NEAR", "VectorNear"},
      {"NOT", "Not"},         {"OR", "Or"},
      {"IS", "Is"},           {"AS", "As"},
      {"COUNT", "Count"},     {"SUM", "Sum"},
      {"AVG", "Avg"},         {"MIN", "Min"},
      {"MAX", "Max"},         {"DISTINCT", "Distinct"},
      {"GROUP", "Group"},     {"HAVING", "Having"},
      {"SHOW", "Show"},       {"DROP", "Drop"},
      {"IF", "If"},           {"EXISTS", "Exists"},
      {"ALTER", "Alter"},     {"COLUMN", "Column"},
      {"RENAME", "Rename"},   {"TO", "To"},
      {"ADD", "Add"},         {"DEFAULT", "Default"},
      {"REINDEX", "Reindex"}, {"CASE", "Case"},
      {"WHEN", "When"},       {"THEN", "Then"},
      {"ELSE", "Else"},       {"END", "End"},
      {"EXPLAIN", "Explain"}, {"ANALYZE", "Analyze"},
      {"ANY", "Any"},         {"NONE", "None_"},
      {"SINGLE", "Single"},   {"BEGIN", "Begin"},
      {"COMMIT", "Commit"},   {"ROLLBACK", "Rollback"},
      {"COMPACT", "Compact"},
  };
  // Has to be an ASSERT: the loop runs to kKeywordCount, and with a shorter table it would read
  // past the end.
  ASSERT_EQ(std::size(keywords), static_cast<std::size_t>(kKeywordCount));
  for (int i = 0; i < kKeywordCount; ++i) {
    auto [upper, debug] = keywords[i];
    std::string lower = upper;
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed = lower;
    mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
    std::string expected = std::string("Kw(") + debug + ")";
    // Tries three spellings of each keyword, for example SELECT, select and Select.
    for (const std::string& text : {std::string(upper), lower, mixed}) {
      auto tokens = tokenize_sql(text);
      // Expects the keyword and Eof, nothing more.
      ASSERT_EQ(tokens.size(), 2u) << text;
      EXPECT_EQ(tokens[0].debug_fmt(), expected);
      EXPECT_EQ(static_cast<int>(tokens[0].keyword), i) << text;
    }
    EXPECT_EQ(as_str(static_cast<Keyword>(i)), lower);
    // A keyword has to match the whole word: with one more letter, select becomes the identifier
    // selects.
    EXPECT_EQ(debug_list(lower + "s"), "Ident(\"" + lower + "s\")");
  }
}

TEST(SqlLexer, TokenLists) {
  // A minus directly before a digit belongs to the number, even after an operand, so `5-3` is two
  // numbers and only `5 - 3` has a Dash. `x<-1` still starts with BackArrow, which takes the minus
  // first. `--` opens a comment unless `>` follows, so `(a)-->(b)` keeps its arrow while
  // `(a)--(b)` loses its second half. A carriage return does not end a comment. A slash inside a
  // word is part of the identifier, and exponents are not read: `1e5` is 1 and then e5.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  ;; -- comment\n /* block */ ;", ""},
      {"SeLeCt", "Kw(Select)"},
      {"vector_near none", "Kw(VectorNear) Kw(None_)"},
      {"selects select_x select/x", "Ident(\"selects\") Ident(\"select_x\") Ident(\"select/x\")"},
      {"\xC5\xBF"
       "elect",
       "Ident(\"\xC5\xBF"
       "elect\")"},
      {"\"select\"", "Str(\"select\")"},
      {"'it''s'", "Str(\"it's\")"},
      {"\"a\"\"b\"", "Str(\"a\\\"b\")"},
      {"'a\"b'", "Str(\"a\\\"b\")"},
      {"'line\nbreak'", "Str(\"line\\nbreak\")"},
      {"5-3", "Num(5.0) Num(-3.0)"},
      {"5 - 3", "Num(5.0) Dash Num(3.0)"},
      {"-.5", "Dash Dot Num(5.0)"},
      {"a-1", "Ident(\"a\") Num(-1.0)"},
      {"1.", "Num(1.0)"},
      {"1...2", "Num(1.0) DotDot Dot Num(2.0)"},
      {"1..3", "Num(1.0) DotDot Num(3.0)"},
      {"1e5", "Num(1.0) Ident(\"e5\")"},
      {"0.25 10000000000000000 0.000015 0.1", "Num(0.25) Num(1e16) Num(1.5e-5) Num(0.1)"},
      {"(a)-->(b)", "LParen Ident(\"a\") RParen Dash Arrow LParen Ident(\"b\") RParen"},
      {"(a)--(b)", "LParen Ident(\"a\") RParen"},
      {"a --", "Ident(\"a\")"},
      {"a -- x\rb\nc", "Ident(\"a\") Ident(\"c\")"},
      {"a<=>b a<=b a<-b a<>b",
       "Ident(\"a\") VecCosineOp Ident(\"b\") Ident(\"a\") Lte Ident(\"b\") Ident(\"a\") "
       "BackArrow Ident(\"b\") Ident(\"a\") Neq Ident(\"b\")"},
      {"x<-1", "Ident(\"x\") BackArrow Num(1.0)"},
      {"/**/x", "Ident(\"x\")"},
      {"$01 $1a", "Param(1) Param(1) Ident(\"a\")"},
      {"people/alice a_1 _x", "Ident(\"people/alice\") Ident(\"a_1\") Ident(\"_x\")"},
      {"caf\xC3\xA9 \xC2\xAA"
       "b",
       "Ident(\"caf\xC3\xA9\") Ident(\"\xC2\xAA"
       "b\")"},
      {"x\xD9\xA1", "Ident(\"x\xD9\xA1\")"},  // an Arabic-Indic digit continues an identifier
  };
  // The bytes C5 BF in the table are U+017F, a long s that Unicode case folding maps to s;
  // keywords ignore case for ASCII only, so the word stays an identifier. Some literals are
  // written in two pieces because a \x escape takes in all hex digits that follow, and the e of
  // `elect` would become part of it.
  for (auto [text, expected] : cases) EXPECT_EQ(debug_list(text), expected) << text;
}

TEST(SqlLexer, DebugTextEscapes) {
  EXPECT_EQ(debug_list("'a\tb\\c\r\"'"), "Str(\"a\\tb\\\\c\\r\\\"\")");
  // The explicit length 5 is needed because the text contains a zero byte, where a string built
  // from the pointer alone would end.
  EXPECT_EQ(debug_list(std::string("'\0\x01\x7f'", 5)), "Str(\"\\0\\u{1}\\u{7f}\")");
  // The combining accent U+0301 and the no-break space are escaped, while the single character
  // U+00E9 is printed as it is.
  EXPECT_EQ(debug_list("'e\xCC\x81 \xC2\xA0 \xC3\xA9'"), "Str(\"e\\u{301} \\u{a0} \xC3\xA9\")");
  EXPECT_EQ(Token::num(-0.0).debug_fmt(), "Num(-0.0)");
  EXPECT_EQ(Token::num(1e20).debug_fmt(), "Num(1e20)");
  EXPECT_EQ(Token::num(-1.5).debug_fmt(), "Num(-1.5)");
  EXPECT_EQ(Token::num(1e-7).debug_fmt(), "Num(1e-7)");
  // Together with the rows in TokenLists this brackets the change of notation: 0.0001 and 1e15 are
  // written out, 1.5e-5 and 1e16 use an exponent. Whole numbers that are written out keep a
  // trailing `.0`.
  EXPECT_EQ(Token::num(0.0001).debug_fmt(), "Num(0.0001)");
  EXPECT_EQ(Token::num(1e15).debug_fmt(), "Num(1000000000000000.0)");
}

TEST(SqlLexer, LongNumbersConvertLikeStandardDecimal) {
  // 400 nines exceed the largest double, about 1.8e308. The result is infinity, not an error.
  auto big = tokenize_sql(std::string(400, '9'));
  EXPECT_TRUE(std::isinf(big[0].number));
  // The value is 1e-401, below the smallest subnormal double, and rounds to zero.
  auto tiny = tokenize_sql("0." + std::string(400, '0') + "1");
  EXPECT_EQ(tiny[0].number, 0.0);
  // 1e-311 lies below the normal range but can still be held as a subnormal, so it must not be
  // flushed to zero.
  auto subnormal = tokenize_sql("0." + std::string(310, '0') + "1");
  EXPECT_EQ(subnormal[0].number, 1e-311);
}

TEST(SqlLexer, Errors) {
  using K = SqlErrorKind;
  // Scanning runs from left to right and the first problem is reported, so `# then 1.2.3`
  // complains about the `#`. A character of several bytes is quoted whole. The no-break space and
  // the vertical tab do not count as white space. The Arabic-Indic digit, which may continue an
  // identifier, cannot start a token. `$00` is refused like `$0` because the value counts, not the
  // spelling.
  const std::tuple<const char*, K, const char*> cases[] = {
      {"a !x", K::Expected, "expected =, got `x`"},
      {"a !", K::Expected, "expected =, got `end`"},
      {"tags @", K::Expected, "expected > after @, got `end`"},
      {"tags @x", K::Expected, "expected > after @, got `x`"},
      {"$", K::Expected, "expected parameter index after $, got `$`"},
      {"a | b", K::Expected, "expected valid SQL token, got `|`"},
      {"a # b", K::Expected, "expected valid SQL token, got `#`"},
      {"a\xC2\xA0"
       "b",
       K::Expected, "expected valid SQL token, got `\xC2\xA0`"},
      {"a\vb", K::Expected, "expected valid SQL token, got `\v`"},
      {"\xC2\xA9", K::Expected, "expected valid SQL token, got `\xC2\xA9`"},
      {"\xD9\xA1", K::Expected, "expected valid SQL token, got `\xD9\xA1`"},
      {"1.2.3", K::InvalidNumber, "invalid number: `1.2.3`"},
      {"x -1.2.3", K::InvalidNumber, "invalid number: `-1.2.3`"},
      {"$99999999999999999999", K::InvalidNumber, "invalid number: `99999999999999999999`"},
      {"$0", K::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"$00", K::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"# then 1.2.3", K::Expected, "expected valid SQL token, got `#`"},
  };
  for (auto [text, kind, message] : cases) EXPECT_SQL_ERROR(tokenize_sql(text), kind, message);
}

// A string or comment the text does not close is refused where it was opened, never taken to run
// to the end of the text: it would swallow the rest of the statement (a WHERE clause, say).
TEST(SqlLexer, UnclosedStringsAndCommentsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"'abc", "' to close the string opened at line 1 column 1"},
      {"x '", "' to close the string opened at line 1 column 3"},
      {"'ab''cd", "' to close the string opened at line 1 column 1"},
      {"'ab' 'c", "' to close the string opened at line 1 column 6"},
      {"\"name", "\" to close the string opened at line 1 column 1"},
      {"\"it's", "\" to close the string opened at line 1 column 1"},
      {"SET name = 'x WHERE _key = 'k0'", "' to close the string opened at line 1 column 31"},
      {"SELECT\n  '\xC3\xA9t\xC3\xA9' AS \"caf\xC3\xA9\" '{\"a\": 1",
       "' to close the string opened at line 2 column 19"},
      {"/*/ x", "*/ to close the comment opened at line 1 column 1"},
      {"a\n\n \xC3\xA9 /* WHERE x = 1", "*/ to close the comment opened at line 3 column 4"},
      {"'*/' /*", "*/ to close the comment opened at line 1 column 6"},
  };
  for (auto [text, expected] : cases) {
    EXPECT_SQL_ERROR(tokenize_sql(text), SqlErrorKind::UnexpectedEof,
                     std::string("unexpected end of input, expected ") + expected);
  }
}

// Every text the lexer accepts ends where the text ends: a line break and a word after it add just
// that word. A literal or comment that ran off the end would swallow them.
TEST(SqlLexer, AcceptedTextsEndWhereTheTextEnds) {
  const char* const pieces[] = {"'", "''", "\"", "/*", "*/", "*", "/", "-", "--", "\n", " ",        "a", "1", ".", "<",
                                ">", "=",  "$1", "(",  ")",  "[", "]", ",", ";",  "\r", "\xC3\xA9", "#", "|", "!", "@"};
  // The fixed seed gives the same texts on each run, as the standard defines the output of
  // mt19937. Taking remainders keeps it so, whereas the standard distributions may differ between
  // libraries.
  std::mt19937 random(5);
  for (int run = 0; run < 20000; ++run) {
    std::string text;
    // Zero to seven pieces, so the empty text is covered too.
    const int length = static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    std::vector<Token> tokens;
    try {
      tokens = tokenize_sql(text);
    } catch (const SqlError&) {
      // Refused texts are skipped, since the property concerns accepted ones.
      continue;
    }
    // The word goes before the final Eof, which has to stay last.
    tokens.insert(tokens.end() - 1, Token::ident("x"));
    // The line break is essential: it ends a trailing `--` comment and keeps x from joining a word
    // before it. For `a --` the result must be a, x and Eof; without the break, x would vanish
    // into the comment.
    EXPECT_EQ(tokenize_sql(text + "\nx"), tokens) << text;
  }
}

}  // namespace
}  // namespace varnoke::sql
