/*
 * Pins down the JSON reader, writer and value type by exact results: messages with line and
 * column, number kinds, decoded strings and written text. Most checks are tables of cases run in a
 * loop, with SCOPED_TRACE naming the case that failed. Text goes through `parse` into a Value, and
 * `to_string` or the `write_` functions turn values back into text, so several tests close the
 * loop and compare both ends. The Object tests cover sorted, unique members, whether set one by
 * one or pushed in bulk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/error.h"
#include "common/json_value.h"

namespace varnoke::json {
namespace {

// One refused text. `message` is the bare reason without the position, which is held in `line` and
// `column`; the test joins them to check what().
struct ReadErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Repeats `open` and `close` `depth` times around `middle`: nested("[", "", "]", 2) gives "[[]]".
std::string nested(const char* open, const char* middle, const char* close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += middle;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, ErrorMessagesAndPositions) {
  const ReadErrorCase cases[] = {
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"", "EOF while parsing a value", 1, 0},
      {" ", "EOF while parsing a value", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"tru", "EOF while parsing a value", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":[1,{\"b\":2]}}", "expected `,` or `}`", 1, 15},
      {"nulx", "expected ident", 1, 4},
      {"trUe", "expected ident", 1, 3},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"[1,,2]", "expected value", 1, 4},
      {"+1", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\u12g4\"", "invalid escape", 1, 7},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-a", "invalid number", 1, 2},
      {"[-]", "invalid number", 1, 3},
      {"1.x", "invalid number", 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"[-1e400]", "number out of range", 1, 7},
      {"1.7976931348623159e308", "number out of range", 1, 22},
      {"1" + std::string(400, '0'), "number out of range", 1, 401},
      {"1e9999999999", "number out of range", 1, 12},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xc0\x80\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},
      {"\"a\x01"
       "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,,}", "key must be a string", 1, 8},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 13},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[1] ]", "trailing characters", 1, 5},
      {"[1]\n\n  x", "trailing characters", 3, 3},
      {"[1]\r\nx", "trailing characters", 2, 1},
      {"{\n\"a\":\n1,\n\"b\" x}", "expected `:`", 4, 5},
      {"\"\\uD800x", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {nested("[", "", "]", 128), "recursion limit exceeded", 1, 128},
      {nested("{\"a\":", "1", "}", 128), "recursion limit exceeded", 1, 636},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because some cases run to hundreds of bytes.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parse(c.text);
      // Reached only when parse returns, since a refusal jumps to the handler; without it a
      // wrongly accepted text would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(std::string(e.what()),
                c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    }
  }
}

// The last depth that is accepted; the error table above holds the other side of the limit, where
// 128 is refused.
TEST(JsonReader, NestingDepth127IsAccepted) {
  Value arrays = parse(nested("[", "", "]", 127));
  EXPECT_TRUE(arrays.is_array());
  Value objects = parse(nested("{\"a\":", "1", "}", 127));
  EXPECT_TRUE(objects.is_object());
  // Depth is counted along one path, not over siblings.
  std::string wide = "[" + nested("[", "", "]", 126) + "," + nested("[", "", "]", 126) + "]";
  // Each sibling reaches 1 + 126 = 127 levels. A depth that was not lowered when an array closes
  // would reach 253 in the second sibling and be refused.
  EXPECT_EQ(parse(wide).as_array().size(), 2u);
}

// The kind follows from the text: a non-negative integer that fits 64 bits is unsigned, a negative
// one that fits is Int, and anything with a fraction, an exponent or too large a magnitude is a
// float.
TEST(JsonReader, NumberKinds) {
  Value v = parse("18446744073709551615");
  ASSERT_TRUE(v.is_u64());
  EXPECT_EQ(v.as_u64(), UINT64_MAX);

  v = parse("-9223372036854775808");
  ASSERT_EQ(v.kind(), Kind::Int);
  EXPECT_EQ(v.as_i64(), INT64_MIN);

  v = parse("-5");
  ASSERT_EQ(v.kind(), Kind::Int);
  EXPECT_EQ(v.as_i64(), -5);

  // -0 is a float, so that its sign survives.
  v = parse("-0");
  ASSERT_TRUE(v.is_f64());
  // Compared by sign bit because -0.0 == 0.0 holds, so an equality check could not see a lost
  // sign.
  EXPECT_TRUE(std::signbit(v.as_f64()));

  struct FloatCase {
    const char* text;
    double value;
  };
  // The first two lie one step past the integer limits, 2^64 and -2^63 - 1. "1E5" is a float
  // although its value is whole. -9007199254740993.0 lies halfway between two doubles and rounds
  // to the even one, ending in 992. Underflow gives zero, not an error, and a zero mantissa stays
  // zero under a large exponent.
  const FloatCase floats[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"-18446744073709551616", -18446744073709551616.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1.0", 1.0},
      {"1E5", 1e5},
      {"1.5E+3", 1500.0},
      {"-1.5e-3", -0.0015},
      {"0.30000000000000004", 0.30000000000000004},
      {"-9007199254740993.0", -9007199254740992.0},
      {"1e-75", 1e-75},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 5e-324},
      {"1e-400", 0.0},
      {"0e400", 0.0},
      {"1e-9999999999", 0.0},
  };
  for (const auto& f : floats) {
    SCOPED_TRACE(f.text);
    v = parse(f.text);
    ASSERT_TRUE(v.is_f64());
    EXPECT_EQ(v.as_f64(), f.value);
  }
}

TEST(JsonReader, Strings) {
  EXPECT_EQ(parse(R"("\b\f\n\r\t\/\\\"")").as_string(), "\b\f\n\r\t/\\\"");
  EXPECT_EQ(parse(R"("\u00e9\u00E9")").as_string(), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(parse(R"("\uD83D\uDE00")").as_string(), "\xf0\x9f\x98\x80");
  // Built by count, since a "\0" literal would convert to an empty string.
  EXPECT_EQ(parse(R"("\u0000")").as_string(), std::string(1, '\0'));
  EXPECT_EQ(parse("\"\xc3\xa9\x7f\"").as_string(), "\xc3\xa9\x7f");
  // Long runs take the block scan; an escape or multi-byte character at any offset.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string plain(40, 'x');
    // The newline escape and the two-byte character slide through offsets 0 to 39, with 40 - `at`
    // plain bytes after them, so they meet every position relative to a scan block.
    std::string text = "\"" + plain.substr(0, at) + "\\n\xc3\xa9" + plain.substr(at) + "\"";
    EXPECT_EQ(parse(text).as_string(), plain.substr(0, at) + "\n\xc3\xa9" + plain.substr(at));
  }
}

TEST(JsonReader, DuplicateNamesKeepTheLastAndMembersSort) {
  Value v = parse(R"({"b":1,"a":2,"b":{"z":0,"y":1},"":3})");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  std::vector<std::string> names;
  for (const auto& m : o) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b"}));
  // The later value replaces the earlier one whole, and members of nested objects are sorted too.
  EXPECT_EQ(to_string(*o.find("b")), R"({"y":1,"z":0})");
}

TEST(JsonWriter, RoundTrips) {
  // These texts are already in the writer's own form: no whitespace, members sorted, floats such
  // as 1e+16 spelled its way. Any other spelling would parse but fail the text comparison.
  const char* texts[] = {
      "null",
      "true",
      "[]",
      "{}",
      R"({"a":[1,-2,3.5,"x"],"b":{"c":null,"d":false},"e":""})",
      R"(["\"\\\b\f\n\r\t\u0001\u001f",",",":"])",
      "[18446744073709551615,-9223372036854775808,-0.0,1e+16,2.5e-7]",
      "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Value v = parse(text);
    EXPECT_EQ(to_string(v), text);
    EXPECT_EQ(parse(to_string(v)), v);
  }
  // Whitespace and member order of the input do not survive.
  EXPECT_EQ(to_string(parse(" { \"b\" : [ 1 , 2 ] ,\n\"a\" : 1.50 } ")), R"({"a":1.5,"b":[1,2]})");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_string("a\"b\\c/\x01\x1f\x7f\n\t\r\b\f", out);
  // The slash and byte 0x7f are written as they are. 0x7f stands in an ordinary literal between
  // the raw ones, because a raw literal would keep \x7f as four characters.
  EXPECT_EQ(out, R"("a\"b\\c/\u0001\u001f)"
                 "\x7f"
                 R"(\n\t\r\b\f")");
  out.clear();
  write_string(std::string(1, '\0'), out);
  EXPECT_EQ(out, R"("\u0000")");
}

TEST(JsonWriter, FloatFormat64) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals run up to 1e15 and down to 1e-5; 1e16 and 1e-6 are the first to take an
  // exponent. Whole values keep ".0" so that they read back as floats, and NaN and the infinities,
  // which JSON cannot express, become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234.5678, "1234.5678"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_f64(c.value, out);
    EXPECT_EQ(out, c.text);
    // The non-finite values were written as null, which does not read back as a number.
    if (std::isfinite(c.value)) {
      Value back = parse(out);
      EXPECT_EQ(back.as_f64(), c.value);
      EXPECT_EQ(std::signbit(back.as_f64()), std::signbit(c.value));
    }
  }
  EXPECT_EQ(to_string(Value(1e16)), "1e+16");
}

TEST(JsonWriter, FloatFormat32) {
  struct Case {
    float value;
    const char* text;
  };
  // Digits are the fewest that identify the float, not its double: 0.1f gives "0.1", and the
  // smallest subnormal needs just "1e-45". The switch to exponents differs from 64 bits: 1e12 and
  // 1e-6 are still plain, 1e13 and 1e-7 are not.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_f32(c.value, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonValue, ObjectKeepsMembersSortedAndUnique) {
  Object o;
  o.set("b", 1);
  o.set("a", 2);
  o.set("c", 3);
  o.set("b", "x");
  EXPECT_EQ(to_string(Value(o)), R"({"a":2,"b":"x","c":3})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_FALSE(o.contains("a"));
  ASSERT_NE(o.find("c"), nullptr);
  EXPECT_EQ(o.find("c")->as_u64(), 3u);

  // Past the linear-scan size, lookups still find every member.
  Object big;
  // Names go in from k49 down to k0, the reverse of order, with value i under k(49 - i); k8
  // therefore holds 41.
  for (int i = 0; i < 50; ++i) big.push_unsorted("k" + std::to_string(49 - i), i);
  // k7 already holds 42. finish_unsorted must sort the members and keep the later of the two,
  // which leaves 50 members and not 51.
  big.push_unsorted("k7", -1);
  big.finish_unsorted();
  EXPECT_EQ(big.size(), 50u);
  for (int i = 0; i < 50; ++i) ASSERT_NE(big.find("k" + std::to_string(i)), nullptr);
  EXPECT_EQ(big.find("k7")->as_i64(), -1);
  EXPECT_EQ(big.find("k8")->as_i64(), 41);
  // A prefix of every name, yet no member itself.
  EXPECT_EQ(big.find("k"), nullptr);
}

TEST(JsonValue, EqualityKeepsKinds) {
  EXPECT_EQ(parse("[1,\"a\",{\"b\":null}]"), parse("[1, \"a\", {\"b\": null}]"));
  // Equality compares kind as well as value, so an unsigned 1 and a float 1.0 differ.
  EXPECT_FALSE(parse("1") == parse("1.0"));
  EXPECT_FALSE(parse("1") == parse("true"));
  EXPECT_FALSE(parse("{\"a\":1}") == parse("{\"a\":1,\"b\":1}"));
  EXPECT_FALSE(parse("{\"a\":1}") == parse("{\"b\":1}"));
  // A non-negative signed integer is stored as UInt, so 7 has one representation whichever type it
  // came from. is_i64 asks whether the value fits, not which kind it is: true for 7, false for
  // UINT64_MAX.
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Kind::UInt);
  EXPECT_TRUE(Value(std::uint64_t{7}).is_i64());
  EXPECT_FALSE(Value(UINT64_MAX).is_i64());
}

}  // namespace
}  // namespace varnoke::json
