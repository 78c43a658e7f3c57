// Reading stored payload text without a whole parse must give exactly what the parse gives: the
// compact-form check that lets a stored text stand for its value, and the member reads of filters
// and groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/raw_scan.h"
#include "exec/member_reads.h"
#include "exec_test_util.h"

namespace varnoke::exec_testing {
namespace {

using Texts = std::vector<std::string>;

std::optional<std::string> rewritten(const std::string& text) {
  try {
    return json::to_string(json::parse(text));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

TEST(CompactJsonTest, AcceptsExactlyTheWritersOwnText) {
  std::vector<std::string> cases = {
      "{}",
      "[]",
      R"({"a":1,"b":[1.5,"x",null,true,false],"c":{"d":-3}})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({ "a":1})",
      R"({"a" :1})",
      R"([1,2 ])",
      " 1",
      "1.0",
      "1.00",
      "1e5",
      "100000.0",
      "1e16",
      "1e+16",
      "1E+16",
      "-0",
      "-0.0",
      "0.1",
      "0.10",
      "01",
      "123456789012345678",
      "12345678901234567890",
      "9007199254740993.0",
      "-9223372036854775808",
      "18446744073709551615",
      "1e400",
      R"("A")",
      R"("\u0041")",
      R"("\u001f")",
      R"("\u001F")",
      R"("\u0008")",
      R"("\b")",
      R"("\n\t\"\\")",
      R"("\/")",
      "\"\xc3\xa9\"",
      R"("\u00e9")",
      "\"\xff\"",
      "\"\xc3\"",
      R"({"\u0061":1})",
      R"({"a\"":1})",
      R"({"a":1,"b":2})",
      "tru",
      "nul",
      R"({"a":})",
      "[1,]",
      "{\"a\":1}x",
      "2.5e-7",
      "0.00001",
      "1e-5",
      "1.5e300",
      "NaN",
      "-",
      "",
  };
  std::string deep(130, '[');
  deep += std::string(130, ']');
  cases.push_back(deep);
  std::string scratch;
  for (const std::string& text : cases) {
    // Refusing a compact text only costs a parse; accepting any other text would change a result.
    const auto written = rewritten(text);
    if (is_compact_json(text, scratch)) {
      EXPECT_TRUE(written && *written == text) << text;
    }
  }
  for (const char* text :
       {"{}", "[]", R"({"a":1,"b":[1.5,"x",null,true,false],"c":{"d":-3}})", "1.0", "1e+16", "-0.0", "0.1",
        "123456789012345678", "2.5e-7", "0.00001", R"("\u001f")", R"("\b")", R"("\n\t\"\\")", "\"\xc3\xa9\""}) {
    EXPECT_TRUE(is_compact_json(text, scratch)) << text;
  }
}

TEST(CompactJsonTest, PutsTopLevelMembersInOrder) {
  const std::vector<std::string> cases = {
      R"({"b":1,"a":2})",
      R"({"_key":"p","rank":7,"_updated_unix":1,"_created_unix":2})",
      R"({ "b" : 1 , "a" : 2 })",
      R"({"a!":1,"a":2," ":3})",
      R"({"b":{"y":1,"x":2},"a":1})",
      R"({"b":[1, 2],"a":1})",
      R"({"a":1,"a":2})",
      R"({"b":1.50,"a":1})",
      R"({"\u0062":1,"a":2})",
      "{}",
      "[2,1]",
      R"({"b":1,"a":2)",
      "{\"b\":\"\xff\",\"a\":1}",
      "{\"b\":\"\t\",\"a\":1}",
      "{\"b\":\"caf\xc3\xa9 au lait, long enough\",\"a\":1}",
  };
  std::string out;
  std::string scratch;
  for (const std::string& text : cases) {
    const auto written = rewritten(text);
    if (compact_json_text(text, out, scratch)) {
      ASSERT_TRUE(written.has_value()) << text;
      EXPECT_EQ(out, *written) << text;
    }
  }
  EXPECT_TRUE(compact_json_text(cases[1], out, scratch));
  EXPECT_EQ(out, R"({"_created_unix":2,"_key":"p","_updated_unix":1,"rank":7})");
  EXPECT_TRUE(compact_json_text(cases[3], out, scratch));
  EXPECT_EQ(out, R"({" ":3,"a":2,"a!":1})");
}

TEST(MemberReadTest, ReadsWhatTheWholeParseFinds) {
  const std::vector<std::string> docs = {
      R"({"a":1,"b":"x","c":[1,{"a":2}],"d":{"a":3}})",
      R"({ "a" : 1.5 , "b" : "y" })",
      R"({"a":1,"a":2,"b":"first","b":"second"})",
      R"({"x":"}\"{","a":"q\"uote","b":"br{ace]"})",
      R"({"\u0061":7,"b":1})",
      R"({"a":"\u00e9","b":-0,"c":12345678901234567890,"d":1e2})",
      R"({"a":true,"b":false,"c":null})",
      R"([1,2])",
      R"("text")",
      "",
      "{}",
      R"({"a":1)",
  };
  Database db;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  MemberReader reader(db, names);
  for (const std::string& doc : docs) {
    std::optional<json::Value> parsed;
    try {
      parsed = json::parse(doc);
    } catch (const JsonError&) {
    }
    ASSERT_EQ(reader.read_bytes(doc), parsed.has_value()) << doc;
    if (!parsed) continue;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const json::Value* want = parsed->get(names[k]);
      const json::Value* got = reader.value(k);
      ASSERT_EQ(got == nullptr, want == nullptr) << doc << " " << names[k];
      if (want != nullptr) {
        EXPECT_EQ(*got, *want) << doc << " " << names[k];
      }
    }
  }
}

TEST(MemberReadTest, ScalarSlicesReadAsTheReaderReadsThem) {
  std::vector<std::string> slices = {"0",
                                     "-0",
                                     "7",
                                     "-7",
                                     "123456789012345678",
                                     "-123456789012345678",
                                     "12345678901234567890",
                                     "0.1",
                                     "-0.0",
                                     "0.30000000000000004",
                                     "1e2",
                                     "1E-2",
                                     "2.5e+3",
                                     "123456789012345.6",
                                     "9007199254740993.0",
                                     "0.000000000000001",
                                     "\"a\"",
                                     "\"\\u0041\"",
                                     "true",
                                     "false",
                                     "null",
                                     "[1]",
                                     "{\"a\":1}"};
  std::uint64_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::string digits = std::to_string(state >> 14);
    const std::size_t point = 1 + (state >> 7) % (digits.size() - 1);
    slices.push_back((i % 2 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point));
  }
  for (const std::string& slice : slices) {
    const auto got = slice_json_value(slice);
    ASSERT_TRUE(got.has_value()) << slice;
    const json::Value want = json::parse(slice);
    EXPECT_EQ(got->kind(), want.kind()) << slice;
    EXPECT_EQ(json::to_string(*got), json::to_string(want)) << slice;
  }
}

TEST(MemberReadTest, WholePayloadRowsKeepTheWritersText) {
  Database db;
  const std::vector<std::string> members = {
      R"("b":1,"a":2)", R"("a":1.50)",     R"( "a" : [1, 2] )",    R"("a":"\u0041\n")", R"("a":-0)",
      R"("a":1e2)",     R"("a":"\u00e9")", R"("a":{"z":1,"y":2})", R"("a":1,"a":2)",    R"("a":1)",
  };
  for (std::size_t i = 0; i < members.size(); ++i) put(db, "t", std::to_string(i), members[i]);
  const auto rows = query(db, "SELECT * FROM t");
  ASSERT_EQ(rows.size(), members.size());
  const auto got = texts(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i], json::to_string(*db.node_payload_value(rows[i].node_id))) << got[i];
  }
}

TEST(MemberReadTest, FiltersAndGroupsOverUnusualPayloads) {
  Database db;
  put(db, "t", "1", R"( "v" : 5 , "g" : "x" )");
  put(db, "t", "2", R"("v":1,"v":9,"g":"x")");
  put(db, "t", "3", R"("\u0076":7,"g":"y")");
  put(db, "t", "4", R"("v":"8","g":"y")");
  put(db, "t", "5", R"("w":{"v":100},"g":"\u0079")");
  EXPECT_EQ(slugs(query(db, "SELECT * FROM t WHERE v > 4")), (Texts{"t/1", "t/2", "t/3"}));
  EXPECT_EQ(texts(query(db, "SELECT g, COUNT(*) AS n, SUM(v) AS s FROM t GROUP BY g")),
            (Texts{R"({"g":"x","n":2,"s":14.0})", R"({"g":"y","n":3,"s":7.0})"}));
}

}  // namespace
}  // namespace varnoke::exec_testing
