// Both JSON readers (the value reader and the record cursor) read strings by one grammar: the same
// bytes from every escape, the same refusals, and the three refusals each places its own way.
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/json_cursor.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

// The string a whole text reads as, or the message of its refusal.
template <class Read>
std::string outcome_of(Read&& read) {
  try {
    return "ok " + read();
  } catch (const JsonError& e) {
    return e.what();
  }
}

std::string by_value_reader(const std::string& text) {
  return outcome_of([&] { return json::parse(text).as_string(); });
}

std::string by_cursor(const std::string& text) {
  return outcome_of([&] {
    JsonCursor c(text);
    std::string s = c.read_text();
    c.finish();
    return s;
  });
}

struct StringCase {
  std::string text;
  std::string value_reader;  // outcome
  std::string cursor;        // outcome; empty: as the value reader
};

const StringCase kCases[] = {
    {R"("a\"b\\\/\b\f\n\r\t")", "ok a\"b\\/\b\f\n\r\t", ""},
    {R"("\u00e9\u20AC\uD83D\uDE00")", "ok \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
    {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "ok \xc3\xa9\xf0\x9f\x98\x80", ""},
    {R"("a\x")", "invalid escape at line 1 column 4", ""},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", ""},
    {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", ""},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", ""},
    {R"("abc)", "EOF while parsing a string at line 1 column 4", ""},
    {R"("\u12)", "EOF while parsing a string at line 1 column 5", ""},
    {R"("\uD800)", "EOF while parsing a string at line 1 column 7", ""},
    // Placed differently: a bad hex digit, a missing second half, invalid UTF-8 (which the value
    // reader reports only when the string closes, so a later fault comes first there).
    {R"("\u12g4")", "invalid escape at line 1 column 7", "invalid escape at line 1 column 6"},
    {R"("\u1g")", "EOF while parsing a string at line 1 column 6", "invalid escape at line 1 column 5"},
    {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8",
     "unexpected end of hex escape at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3", "invalid unicode code point at line 1 column 2"},
    {"\"a\xc3\\n\"", "invalid unicode code point at line 1 column 6", "invalid unicode code point at line 1 column 3"},
    {"\"\xff\\q\"", "invalid escape at line 1 column 4", "invalid unicode code point at line 1 column 2"},
};

TEST(JsonStringGrammar, BothReadersDecodeAndRefuseAlike) {
  for (const StringCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(by_value_reader(c.text), c.value_reader);
    EXPECT_EQ(by_cursor(c.text), c.cursor.empty() ? c.value_reader : c.cursor);
  }
}

}  // namespace
}  // namespace varnoke
