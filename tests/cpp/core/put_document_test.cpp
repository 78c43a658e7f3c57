#include "core/put_document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"

namespace varnoke {
namespace {

// The reader's verdict on a text: "" when it parses, else its error message.
std::string reader_verdict(std::string_view text) {
  try {
    json::parse(text);
    return "";
  } catch (const JsonError& e) {
    return e.what();
  }
}

std::string document_verdict(std::string_view text) {
  try {
    PutDocument doc(text);
    return "";
  } catch (const JsonError& e) {
    return e.what();
  }
}

// The scan that spares the reader must never accept a text the reader refuses, and refusals must
// carry the reader's own message.
TEST(PutDocumentTest, AgreesWithTheReader) {
  const std::vector<std::string> texts = {
      "{",
      "{} x",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":-}",
      "{\"a\":1e}",
      "{\"a\":1e999}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\ud83d\\ude00\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc3\xa9\"}",
      "{a:1}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "[1,2]",
      "\"x\"",
      "",
      "   ",
      "{\"a\":[1,2,]}",
      "{\"a\":{\"b\":[{}]}}",
      "{\"a\":1}\n\t ",
      std::string(130, '[') + std::string(130, ']'),
      "{\"a\":" + std::string(100000, '['),
      "{\"a\":" + std::string(120, '[') + std::string(120, ']') + "}",
      "{\"a\":" + std::string(99, '[') + std::string(99, ']') + "}",
      "{\"a\":12345678901234567890123456789012345678901234567890}",
      "{\"\\u005fid\":1}",
  };
  for (const std::string& t : texts) EXPECT_EQ(document_verdict(t), reader_verdict(t)) << t;

  // Random byte edits of a document with every kind of value.
  const std::string base = R"({"_collection":"users","name":"a\"b\\c","n":-12.5,"i":42,"t":true,"f":false,"z":null,)"
                           R"("arr":[1,{"x":"y"},[]],"obj":{"k":"v"},"u":"\u00e9"})";
  const std::string alphabet = "{}[]\":,\\-0123456789.eE+tfnulr x\x01\xc3";
  std::mt19937 rng(7);
  for (int round = 0; round < 8000; ++round) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1); break;
        default: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    ASSERT_EQ(document_verdict(t), reader_verdict(t)) << t;
  }
}

TEST(PutDocumentTest, ReportsTopLevelMembers) {
  PutDocument doc(R"({"_collection":"c\"1","ref":{"_id":"x"},"_updated_unix": 5 ,"_key" :"k"})");
  EXPECT_TRUE(doc.is_object());
  EXPECT_FALSE(doc.empty_object());
  EXPECT_EQ(doc.collection(), "c\"1");
  EXPECT_FALSE(doc.has_member("_id"));  // only nested
  EXPECT_TRUE(doc.has_member("_key"));
  EXPECT_EQ(doc.raw_member_value("_updated_unix"), "5");
  EXPECT_EQ(doc.raw_member_value("_key"), std::nullopt);  // space before the colon

  PutDocument escaped(R"({"\u005fid":1,"_collection":5})");
  EXPECT_TRUE(escaped.has_member("_id"));
  EXPECT_EQ(escaped.collection(), std::nullopt);

  PutDocument array("[1]");
  EXPECT_FALSE(array.is_object());
  EXPECT_TRUE(PutDocument(" { } ").empty_object());
}

}  // namespace
}  // namespace varnoke
