// The lexical rules every reader of JSON text shares: where a string ends and what it held, which
// bytes are whitespace, which are plain, and what each escape letter stands for.
#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/compact_json.h"
#include "common/error.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

struct StringCase {
  std::string text;  // starts at the opening quotation mark
  int end;           // where skip_string leaves off; -1: it finds no end
  bool escaped;
  bool control;
  bool high;
  bool reads;  // the JSON reader reads the string [0, end) whole
};

// Longer than one 16-byte block: a special byte in the first block is found by the block scan, one
// after it by the byte scan.
const std::string kLong = std::string(20, 'a');

const StringCase kStrings[] = {
    {R"("")", 2, false, false, false, true},
    {R"("abc" tail)", 5, false, false, false, true},
    {"\"abc\"" + kLong, 5, false, false, false, true},
    {"\"" + kLong + "\"", 22, false, false, false, true},
    // Escapes, good and bad: each passes over the byte after the backslash.
    {R"("a\"b")", 6, true, false, false, true},
    {R"("a\\"b")", 5, true, false, false, true},
    {R"("\/\b\f\n\r\t")", 14, true, false, false, true},
    {R"("\u00e9")", 8, true, false, false, true},
    {"\"\\\"" + kLong + "\"", 24, true, false, false, true},
    {"\"" + kLong + "\\\"\"", 24, true, false, false, true},
    {R"("\q")", 4, true, false, false, false},
    {R"("\u12")", 6, true, false, false, false},
    {"\"\\\x01\"", 4, true, false, false, false},
    // Raw control bytes are passed over and noted; 0x1f is the last of them, 0x7f is none.
    {"\"a\x01z\"", 5, false, true, false, false},
    {"\"\x1f\"", 3, false, true, false, false},
    {"\"\x1f\x7f\"", 4, false, true, false, false},
    {"\"\x7f \"", 4, false, false, false, true},
    {"\"\x7f" + kLong + "\"", 23, false, false, false, true},
    {"\"\n" + kLong + "\"", 23, false, true, false, false},
    {"\"" + kLong + "\t\"", 23, false, true, false, false},
    // Bytes outside ASCII, which are no control bytes.
    {"\"\xc3\xa9\"", 4, false, false, true, true},
    {"\"\xc3\xa9" + kLong + "\"", 24, false, false, true, true},
    {"\"" + kLong + "\xc3\xa9\"", 24, false, false, true, true},
    // Unterminated.
    {R"(")", -1, false, false, false, false},
    {R"("abc)", -1, false, false, false, false},
    {R"("abc\)", -1, true, false, false, false},
    {R"("abc\")", -1, true, false, false, false},
    {"\"" + kLong, -1, false, false, false, false},
    {"\"" + kLong + "\\", -1, true, false, false, false},
};

bool reader_reads(const std::string& literal) {
  try {
    return json::parse(literal).is_string();
  } catch (const JsonError&) {
    return false;
  }
}

bool reader_reads_number(const std::string& text) {
  try {
    return json::parse(text).is_number();
  } catch (const JsonError&) {
    return false;
  }
}

TEST(JsonLexer, SkipsStringsAndNotesWhatTheyHold) {
  for (const StringCase& c : kStrings) {
    SCOPED_TRACE(c.text);
    json::lex::StringBytes seen;
    const char* begin = c.text.data();
    const char* past = json::lex::skip_string(begin, begin + c.text.size(), seen);
    EXPECT_EQ(past == nullptr ? -1 : static_cast<int>(past - begin), c.end);
    EXPECT_EQ(seen.escaped, c.escaped);
    EXPECT_EQ(seen.control, c.control);
    EXPECT_EQ(seen.high != 0, c.high);
    EXPECT_EQ(seen.plain(), !c.escaped && !c.control && !c.high);
    if (c.end >= 0) EXPECT_EQ(reader_reads(c.text.substr(0, static_cast<std::size_t>(c.end))), c.reads);
  }
}

TEST(JsonLexer, WhitespaceIsFourBytesExactly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool ws = b == ' ' || b == '\t' || b == '\n' || b == '\r';
    SCOPED_TRACE(b);
    EXPECT_EQ(json::lex::is_ws(c), ws);
    const std::string text = std::string(3, c) + "x";
    EXPECT_EQ(json::lex::skip_ws(text.data(), text.data() + text.size()) - text.data(), ws ? 3 : 0);
  }
  // Near misses: vertical tab, form feed, next line, no-break space (as a byte and as UTF-8).
  for (const std::string text : {"\v", "\f", "\x85", "\xa0", "\xc2\xa0"}) {
    EXPECT_EQ(json::lex::skip_ws(text.data(), text.data() + text.size()), text.data());
  }
  const std::string all = " \t\r\n";
  EXPECT_EQ(json::lex::skip_ws(all.data(), all.data() + all.size()), all.data() + all.size());
}

TEST(JsonLexer, PlainBytesArePrintableAsciiButQuoteAndBackslash) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(json::lex::is_plain_byte(c), b >= 0x20 && b <= 0x7e && b != '"' && b != '\\');
  }
  struct TextCase {
    std::string text;
    bool plain;
    bool verbatim;  // between quotation marks, read and written as it is
  };
  const TextCase texts[] = {
      {"", true, true},
      {"users/k-1 ~!", true, true},
      {"a\"b", false, false},
      {"a\\b", false, false},
      {"tab\there", false, false},
      {"del\x7f", false, true},
      {"caf\xc3\xa9", false, true},
      {kLong + "\x1f", false, false},
  };
  for (const TextCase& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(json::lex::is_plain_text(t.text), t.plain);
    EXPECT_EQ(json::lex::needs_no_escape(t.text), t.verbatim);
    EXPECT_EQ(json::lex::is_verbatim_string("\"" + t.text + "\""), t.verbatim);
  }
  for (const std::string literal : {"", "\"", "abc", "\"abc", "abc\""}) {
    EXPECT_FALSE(json::lex::is_verbatim_string(literal)) << literal;
  }
}

TEST(JsonLexer, StringsWithoutEscapesReadAsTheirBytes) {
  const std::string plain[] = {R"("")", R"("abc")", "\"caf\xc3\xa9\"", "\"" + kLong + "\""};
  for (const std::string& literal : plain) {
    const auto inner = json::lex::unescaped_string(literal);
    ASSERT_TRUE(inner.has_value()) << literal;
    EXPECT_EQ(*inner, json::parse(literal).as_string());
  }
  for (const std::string literal : {R"("a\"b")", R"("a\\b")", R"("\u0041")", "", "\"", "abc", "\"abc", "abc\"", "1"}) {
    EXPECT_EQ(json::lex::unescaped_string(literal), std::nullopt) << literal;
  }
}

TEST(JsonLexer, LiteralsAreTakenWhole) {
  struct LiteralCase {
    std::string text;
    int taken;  // bytes taken; -1: none, `p` kept
  };
  const LiteralCase cases[] = {
      {"true", 4},  {"false,", 5}, {"null]", 4}, {"nulls", 4}, {"tru", -1}, {"fals", -1}, {"nul", -1},
      {"True", -1}, {"NULL", -1},  {"t", -1},    {"", -1},     {"x", -1},   {"1", -1},    {"\"true\"", -1},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text.data();
    const bool taken = json::lex::take_literal(p, c.text.data() + c.text.size());
    EXPECT_EQ(taken, c.taken >= 0);
    EXPECT_EQ(p - c.text.data(), std::max(c.taken, 0));
  }
}

// read_literal tells the readers where a literal went wrong: the first byte that differs, or the end.
TEST(JsonLexer, ALiteralIsReadToItsFirstWrongByte) {
  struct Case {
    std::string text;
    std::string_view word;
    int at;  // where the read stops
    bool whole;
  };
  const Case cases[] = {
      {"true", "true", 4, true},  {"null,", "null", 4, true},   {"nul", "null", 3, false},
      {"nulL", "null", 3, false}, {"fxlse", "false", 1, false}, {"", "true", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* begin = c.text.data();
    const json::lex::LiteralRead read = json::lex::read_literal(begin, begin + c.text.size(), c.word);
    EXPECT_EQ(read.at - begin, c.at);
    EXPECT_EQ(read.whole, c.whole);
  }
  for (const char* text : {"true", "false", "null"}) EXPECT_TRUE(json::lex::is_literal(text)) << text;
  for (const char* text : {"True", "nul", "null ", "", "\"null\"", "0"})
    EXPECT_FALSE(json::lex::is_literal(text)) << text;
  EXPECT_EQ(json::lex::literal_of("false"), json::lex::Literal::False);
  EXPECT_EQ(json::lex::literal_of("true"), json::lex::Literal::True);
  EXPECT_EQ(json::lex::literal_of("null"), json::lex::Literal::Null);
}

// One number grammar: skip_number takes exactly the numbers the reader reads, and no reader that
// looks at stored text in place takes more (a leading zero before more digits, a bare point or
// exponent, a plus sign are no numbers anywhere).
TEST(JsonLexer, NumbersAreTheReadersNumbers) {
  struct Case {
    std::string text;
    int end;  // where skip_number leaves off; -1: no number
    bool fraction;
    bool exponent;
  };
  const Case cases[] = {
      {"0", 1, false, false},     {"-0", 2, false, false},   {"12", 2, false, false},    {"12,", 2, false, false},
      {"1.5", 3, true, false},    {"0.25]", 4, true, false}, {"1e5", 3, false, true},    {"1E+5", 4, false, true},
      {"-1.5e-3", 7, true, true}, {"1.5x", 3, true, false},  {"01", -1, false, false},   {"01.5", -1, false, false},
      {"-01", -1, false, false},  {"00", -1, false, false},  {"1.", -1, false, false},   {".5", -1, false, false},
      {"1e", -1, false, false},   {"1e+", -1, false, false}, {"1.e5", -1, false, false}, {"+1", -1, false, false},
      {"-", -1, false, false},    {"", -1, false, false},    {"- 1", -1, false, false},  {"0x10", 1, false, false},
  };
  std::string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::lex::NumberParts parts;
    const char* begin = c.text.data();
    const char* end = begin + c.text.size();
    const char* past = json::lex::skip_number(begin, end, parts);
    EXPECT_EQ(past == nullptr ? -1 : past - begin, c.end);
    if (past != nullptr) {
      EXPECT_EQ(parts.fraction, c.fraction);
      EXPECT_EQ(parts.exponent, c.exponent);
    }
    const bool whole = past == end;
    EXPECT_EQ(reader_reads_number(c.text), whole);
    if (!whole) EXPECT_FALSE(is_compact_json(c.text, scratch));
  }
}

TEST(JsonLexer, EscapeLettersAndTheBytesTheyStandFor) {
  const std::string letters = "\"\\/bfnrt";
  const std::string bytes = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_EQ(json::lex::escaped_byte(letters[i]), bytes[i]) << letters[i];
    // The reader decodes each as the lexer says.
    EXPECT_EQ(json::parse(std::string("\"\\") + letters[i] + "\"").as_string(), std::string(1, bytes[i]));
  }
  for (const char letter : {'u', 'U', 'B', 'N', 'a', 'v', '0', '\'', ' ', '\x01', '\xc3'}) {
    EXPECT_EQ(json::lex::escaped_byte(letter), -1) << static_cast<int>(letter);
  }
}

// The writer escapes each special byte one way, which the reader reads back to the byte and the
// compact check takes as the writer's; any other spelling of the byte is not the writer's.
TEST(JsonLexer, TheWritersEscapesReadBackAndAreTheCompactOnes) {
  std::string scratch;
  for (int b = 0; b < 0x80; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const std::string written = json::to_string(json::Value(byte));
    EXPECT_EQ(json::parse(written).as_string(), byte);
    EXPECT_TRUE(is_compact_json(written, scratch));
    const char letter = json::lex::short_escape(static_cast<unsigned char>(b));
    if (!json::lex::is_special(static_cast<unsigned char>(b))) {
      EXPECT_EQ(letter, 0);
      EXPECT_EQ(written, "\"" + byte + "\"");
    } else if (letter != 0) {
      EXPECT_EQ(json::lex::escaped_byte(letter), b);
      EXPECT_EQ(written, std::string("\"\\") + letter + "\"");
    } else {
      EXPECT_EQ(written.substr(0, 5), "\"\\u00");
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(b));
    if (letter != 0 || !json::lex::is_special(static_cast<unsigned char>(b))) {
      EXPECT_FALSE(is_compact_json("\"" + std::string(hex) + "\"", scratch));
    }
  }
  EXPECT_FALSE(is_compact_json(R"("\/")", scratch));
  EXPECT_FALSE(is_compact_json(R"("\u001F")", scratch));
}

}  // namespace
}  // namespace varnoke
