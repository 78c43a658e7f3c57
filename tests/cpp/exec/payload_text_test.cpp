// The payload text of whole-payload rows: a stored text goes to the caller as it is only when it
// is exactly what the JSON writer makes of its value, numbers included, and a text with members
// appended out of order or spaced is put in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/compact_json.h"
#include "common/error.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

std::optional<std::string> rewritten(const std::string& text) {
  try {
    return json::to_string(json::parse(text));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Decimal texts around every boundary of the writer's positional form: significant digits (15 and
// 16), first-digit exponents (-5, -6, 15, 16), trailing zeros, ".0" forms, leading zeros and signs.
std::vector<std::string> decimal_texts() {
  std::vector<std::string> texts = {
      "0.37",
      "-0.37",
      "0.1",
      "0.10",
      "0.00001",
      "0.000001",
      "0.0000123",
      "0.0",
      "-0.0",
      "00.5",
      "1.0",
      "10.0",
      "100.0",
      "1.00",
      "1.5",
      "-1.5",
      "123456789012345.0",
      "1234567890123456.0",
      "12345678901234567.0",
      "100000000000000.0",
      "1000000000000000.0",
      "10000000000000000.0",
      "123456789.12345",
      "123456789.123456",
      "0.123456789012345",
      "0.1234567890123456",
      "0.00001234567890123",
      "0.000012345678901234",
      "9007199254740993.0",
      "0.30000000000000004",
      "1.7976931348623157",
      "5.",
      ".5",
      "1.2.3",
      "1.-2",
  };
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  char buffer[64];
  for (int exponent = -8; exponent <= 17; ++exponent) {
    for (int digits = 1; digits <= 17; ++digits) {
      const double x = mantissa(random) * std::pow(10.0, exponent);
      std::snprintf(buffer, sizeof buffer, "%.*f", std::max(0, digits - 1 - exponent), x);
      texts.emplace_back(buffer);
      texts.push_back("-" + texts.back());
    }
  }
  return texts;
}

TEST(PayloadTextTest, DecimalIsCompactExactlyWhenTheWriterWritesIt) {
  std::string scratch;
  for (const std::string& text : decimal_texts()) {
    const auto written = rewritten(text);
    EXPECT_EQ(is_compact_json(text, scratch), written && *written == text) << text;
    // Inside a payload the same holds.
    const std::string payload = R"({"a":)" + text + "}";
    const auto payload_written = rewritten(payload);
    EXPECT_EQ(is_compact_json(payload, scratch), payload_written && *payload_written == payload) << payload;
  }
}

TEST(PayloadTextTest, StoredPayloadsComeOutAsTheWriterWouldWriteThem) {
  struct Case {
    std::string text;
    bool accepted;  // refusing only costs the caller a parse; accepting must give the writer's text
  };
  const std::vector<Case> cases = {
      // As INSERT stores a row: the time stamps appended after the sorted members.
      {R"({"_collection":"people","_id":"people/p1","_key":"p1","active":false,"city":"city1","name":"person 1","rank":7919,"score":0.37,"_updated_unix":1797191150086,"_created_unix":1797191150086})",
       true},
      {R"({"_collection":"people","_created_unix":1,"_id":"people/p1","_key":"p1","score":0.37})", true},
      {R"({ "b" : 1.5 , "a" : [1,2] })", true},
      {"{ }", true},
      {R"({"b":"x\ty","a":1})", true},
      {R"({"z":{"b":1,"a":2},"a":1})", false},
      {R"({"b":1,"a":1,"b":2})", false},
      {R"({"a":1e5,"b":2})", false},
      {R"({"a":0.370,"b":2})", false},
      {R"({"b":"\u00e9","a":1})", false},
      {R"({"a":1,"b":2,})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":1,"b":2}x)", false},
  };
  std::string out;
  std::string scratch;
  for (const Case& c : cases) {
    ASSERT_EQ(compact_json_text(c.text, out, scratch), c.accepted) << c.text;
    if (c.accepted) EXPECT_EQ(out, rewritten(c.text).value_or("")) << c.text;
  }
  ASSERT_TRUE(compact_json_text(cases[0].text, out, scratch));
  EXPECT_EQ(
      out,
      R"({"_collection":"people","_created_unix":1797191150086,"_id":"people/p1","_key":"p1","_updated_unix":1797191150086,"active":false,"city":"city1","name":"person 1","rank":7919,"score":0.37})");
}

// Random objects in many spellings: members shuffled, repeated or spaced, numbers and strings in
// forms the writer does and does not use, nested values out of order.
class ObjectSpeller {
 public:
  explicit ObjectSpeller(unsigned seed) : random_(seed) {}

  std::string object() {
    std::string text = "{" + space();
    const int members = pick(0, 8);
    for (int i = 0; i < members; ++i) {
      if (i != 0) text += space() + "," + space();
      text += key() + space() + ":" + space() + value(0);
    }
    return text + space() + "}" + (pick(0, 9) == 0 ? " " : "");
  }

  // An object of many members with different names, shuffled: names that share their first eight
  // bytes or not, more members than the sort ranks at once or fewer.
  std::string wide_object() {
    const int members = pick(2, 70);
    const bool shared_heads = pick(0, 1) == 0;
    std::vector<std::string> names;
    for (int i = 0; i < members; ++i) {
      names.push_back(shared_heads ? "member__" + std::to_string(i * 7) : std::to_string(i * 7) + "_member");
    }
    std::shuffle(names.begin(), names.end(), random_);
    std::string text = "{";
    for (const std::string& name : names) {
      if (text.size() > 1) text += "," + space();
      // Values in the writer's form, so that the object is taken and its order checked.
      static const char* const values[] = {"1", "-1", "0.37", "true", "null", "\"x\"", "[1,2]", "{\"a\":1}"};
      text += "\"" + name + "\":" + space() + values[pick(0, 7)];
    }
    return text + "}";
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

  std::string space() { return pick(0, 5) == 0 ? " " : ""; }

  std::string key() {
    // Names of eight bytes and more that share their first eight, a name that begins another, an
    // empty one.
    static const char* const keys[] = {
        "a",       "b", "_id",      "_key",      "_created_unix", "ab",       "a b", "\xc3\xa9",
        "\\u0061", "z", "abcdefgh", "abcdefghi", "abcdefgh_z",    "abcdefgi", "",    "_updated_unix"};
    return "\"" + std::string(keys[pick(0, 15)]) + "\"";
  }

  std::string value(int depth) {
    static const char* const scalars[] = {"1",
                                          "-1",
                                          "0",
                                          "-0",
                                          "01",
                                          "1.0",
                                          "1.50",
                                          "0.37",
                                          "1e5",
                                          "100000.0",
                                          "2.5e-7",
                                          "0.00001",
                                          "0.000001",
                                          "123456789012345678",
                                          "1234567890123456789",
                                          "true",
                                          "false",
                                          "null",
                                          "\"x\"",
                                          "\"\\n\"",
                                          "\"\\u000a\"",
                                          "\"\\/\"",
                                          "\"caf\xc3\xa9\"",
                                          "\"\xff\"",
                                          "1797191150086",
                                          "0.30000000000000004",
                                          "12345.678901234567"};
    const int kind = depth > 2 ? 0 : pick(0, 6);
    if (kind == 5) {
      return "[" + value(depth + 1) + "," + space() + value(depth + 1) + "]";
    }
    if (kind == 6) {
      const bool ordered = pick(0, 1) == 0;
      return std::string("{\"") + (ordered ? "a" : "b") + "\":" + value(depth + 1) + ",\"" + (ordered ? "b" : "a") +
             "\":" + value(depth + 1) + "}";
    }
    return scalars[pick(0, 26)];
  }

  std::mt19937 random_;
};

TEST(PayloadTextTest, AcceptedTextIsAlwaysTheWritersText) {
  std::string out;
  std::string scratch;
  int accepted = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    const std::string text = ObjectSpeller(seed).object();
    if (!compact_json_text(text, out, scratch)) continue;
    ++accepted;
    const auto written = rewritten(text);
    ASSERT_TRUE(written.has_value()) << text;
    ASSERT_EQ(out, *written) << text;
  }
  EXPECT_GT(accepted, 300);  // the corpus does reach the accepting paths
  accepted = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const std::string text = ObjectSpeller(seed).wide_object();
    if (!compact_json_text(text, out, scratch)) continue;
    ++accepted;
    ASSERT_EQ(out, rewritten(text).value_or("")) << text;
  }
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace varnoke
