#include "core/put_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "common/raw_scan.h"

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

// The members spliced_from finds as "name=value" texts, or "none".
std::vector<std::string> spliced(std::string_view before, std::string_view after) {
  SplicedMembers found;
  if (!PutDocument(after).spliced_from(before, found)) return {"none"};
  std::vector<std::string> out;
  for (std::size_t k = 0; k < found.names.size(); ++k)
    out.push_back(std::string(found.names[k]) + "=" + std::string(found.values[k]));
  return out;
}

// A text counts as spliced from another only where UPDATE's splice of the members found gives it
// byte for byte, so that storing it as that edit stores exactly the text.
TEST(PutDocumentTest, FindsTheMembersASpliceSet) {
  using Texts = std::vector<std::string>;
  const std::string before = R"({"a":1, "b":"x","a":2 ,"t":5 })";
  EXPECT_EQ(spliced(before, before), Texts{});
  EXPECT_EQ(spliced(before, R"({"a":1, "b":"y","a":3 ,"t":6 })"), (Texts{"b=\"y\"", "a=3", "t=6"}));
  EXPECT_EQ(spliced(before, R"({"a":1, "b":"x","a":2 ,"t":5 ,"n":null,"o":{"p":[1]}})"),
            (Texts{"n=null", "o={\"p\":[1]}"}));
  EXPECT_EQ(spliced("{}", R"({"n":1,"t":2})"), (Texts{"n=1", "t=2"}));
  EXPECT_EQ(spliced(" { } ", R"( { "n":1} )"), (Texts{"n=1"}));
  // Not what a splice writes: the first of two members of a name changed, a member gone, moved,
  // renamed or added again, space changed, a member added elsewhere or spaced, a key with an escape.
  for (const std::string after : {
           R"({"a":9, "b":"x","a":2 ,"t":5 })",
           R"({"a":1, "b":"x","a":2 })",
           R"({"b":"x","a":1, "a":2 ,"t":5 })",
           R"({"a":1, "c":"x","a":2 ,"t":5 })",
           R"({"a":1, "b":"x","a":2 ,"t":5 ,"b":"y"})",
           R"({"a":1,"b":"x","a":2 ,"t":5 })",
           R"({"a":1, "b":"x","a":2 ,"t":5 , "n":1})",
           R"({"a":1, "b":"x","a":2 ,"t":5 ,"n" :1})",
           R"({"a":1, "b":"x","a":2 ,"t":5 ,"n":1,"n":2})",
           R"({"a":1, "b":"x","a":2 ,"t":5,"n":1})",
           R"({"a":1, "b":"x","a":2 ,"t":5 }  )",
           R"({"a":1, "b":"x","a":2 ,"\u0074":6 })",
       }) {
    EXPECT_EQ(spliced(before, after), Texts{"none"}) << after;
  }
  EXPECT_EQ(spliced(R"({"\u0061":1})", R"({"\u0061":1,"b":2})"), Texts{"none"});
}

// The form a packed payload's text reads back in, which a splice of it keeps between its members.
TEST(PutDocumentTest, TellsCompactMembers) {
  for (const std::string text : {"{}", R"({"a":1})", R"({"a":{ "b" : [1, 2] },"c":"x y","a":null})"}) {
    EXPECT_TRUE(PutDocument(text).compact_members()) << text;
  }
  for (const std::string text : {"{ }", " {}", "{} ", R"({"a": 1})", R"({"a" :1})", R"({"a":1 ,"b":2})",
                                 R"({"a":1, "b":2})", R"({"\u0061":1 })"}) {
    EXPECT_FALSE(PutDocument(text).compact_members()) << text;
  }
}

// UPDATE's splice, written out plainly: the value of the last top-level member of each name
// replaced, the names the object lacks appended before its closing '}'.
std::string splice(std::string_view text, const std::vector<std::string>& names,
                   const std::vector<std::string>& values) {
  std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::optional<FieldSpan>> spans(names.size());
  if (!json_member_spans(text, views, spans)) return "unspliceable";
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (value begin, name)
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (spans[k]) order.emplace_back(spans[k]->begin, k);
  }
  std::sort(order.begin(), order.end());
  const std::size_t close = text.rfind('}');
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, k] : order) {
    out.append(text.substr(at, begin - at)).append(values[k]);
    at = spans[k]->end;
  }
  out.append(text.substr(at, close - at));
  bool comma = text.substr(0, close).find('"') != std::string_view::npos;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (spans[k]) continue;
    out.append(comma ? ",\"" : "\"").append(names[k]).append("\":").append(values[k]);
    comma = true;
  }
  return out.append(text.substr(close));
}

// Over random texts (spacing, repeated names, nested and number values) and random splices of
// them: a splice is always found, and what is found splices to the text byte for byte, also for
// texts edited at random after the splice (which mostly are no splice at all).
TEST(PutDocumentTest, FoundSplicesGiveTheTextBack) {
  const std::vector<std::string> keys = {"a", "b", "n", "_updated_unix", "o"};
  const std::vector<std::string> values = {"1",    "12",   "-3.5",  "1e2",        "\"x\"", "\"x\\\"y\"",
                                           "true", "null", "[1,2]", "{\"a\":{}}", "[]",    "\"\""};
  const std::vector<std::string> spaces = {"", "", " ", "\n  "};
  std::mt19937 rng(11);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string before = pick(spaces) + "{" + pick(spaces);
    const std::size_t members = rng() % 5;
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) before += pick(spaces) + "," + pick(spaces);
      before += "\"" + pick(keys) + "\"" + pick(spaces) + ":" + pick(spaces) + pick(values);
    }
    before += pick(spaces) + "}" + pick(spaces);
    std::vector<std::string> names;
    std::vector<std::string> set;
    for (const std::string& key : keys) {
      if (rng() % 3 == 0) {
        names.push_back(key);
        set.push_back(pick(values));
      }
    }
    std::string after = splice(before, names, set);
    const bool edited = rng() % 4 == 0;
    if (edited) {
      const std::size_t at = rng() % after.size();
      if (rng() % 2 == 0) {
        after.insert(at, 1, " ,:\"1}"[rng() % 6]);
      } else {
        after.erase(at, 1);
      }
    }
    SplicedMembers spliced;
    bool is_splice = false;
    try {
      const PutDocument scanned(after);
      if (!scanned.is_object()) continue;
      is_splice = scanned.spliced_from(before, spliced);
    } catch (const JsonError&) {
      continue;  // an edit that leaves no JSON
    }
    if (!edited) ASSERT_TRUE(is_splice) << before << " -> " << after;
    if (!is_splice) continue;
    ++found;
    const std::vector<std::string> found_names(spliced.names.begin(), spliced.names.end());
    const std::vector<std::string> found_values(spliced.values.begin(), spliced.values.end());
    ASSERT_EQ(splice(before, found_names, found_values), after) << before << " -> " << after;
  }
  EXPECT_GT(found, 2500);
}

}  // namespace
}  // namespace varnoke
