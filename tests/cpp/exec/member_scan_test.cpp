// The member reader scans stored text a block at a time from its end and holds numbers and plain
// strings as text: on random objects (nested members of the same names, strings holding braces,
// colons and escaped quotes, escaped keys, repeated names, spacing, lengths across block edges) it
// must find what the whole parse finds, and grouping and filtering by raw text must equal grouping
// and filtering the same documents written compactly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exec/member_reads.h"
#include "exec_test_util.h"

namespace varnoke::exec_testing {
namespace {

// Generates random JSON objects whose keys, values and spacing are spelled in awkward but valid
// ways; object and value call each other to nest them. The first test gives each text to one
// reused MemberReader and compares every requested member with a full parse. The second stores
// each text as generated in one database and in written form in another, then expects the same SQL
// to give the same answers from both.
class ObjectText {
 public:
  explicit ObjectText(unsigned seed) : rng_(seed) {}

  std::string object(int depth = 0) {
    std::string out = "{" + space();
    // The top level gets 0 to 8 members and nested objects 0 to 3, so empty objects occur at both
    // levels.
    const int members = pick(depth == 0 ? 9 : 4);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += "," + space();
      out += key() + space() + ":" + space() + value(depth);
    }
    return out + space() + "}";
  }

 private:
  // The distribution includes both bounds, hence n - 1, and n must be at least 1. Its algorithm is
  // left to the standard library, so a seed can give different text elsewhere.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string space() {
    // Four of the seven entries are empty, so most gaps have no spacing. The count passed to pick
    // must match the array.
    static const char* spaces[] = {"", "", "", "", " ", "\n  ", "\t"};
    return spaces[pick(7)];
  }

  std::string key() {
    // v appears plainly and escaped, next to near misses such as "v " and gg. With up to eight
    // draws from nine keys, repeated names are common.
    static const char* keys[] = {R"("v")",      R"("g")",    R"("score")",
                                 R"("\u0076")", R"("v ")",   R"("gg")",
                                 R"("a:b")",    R"("x\"y")", R"("padding_key_long_enough_to_cross")"};
    return keys[pick(9)];
  }

  std::string value(int depth) {
    static const char* scalars[] = {"1",
                                    "-0",
                                    "0.37",
                                    "1.50",
                                    "-12",
                                    "1e2",
                                    "12345678901234567890",
                                    "990.5",
                                    "-0.0",
                                    "0.1234567890123456",
                                    "true",
                                    "false",
                                    "null",
                                    R"("x")",
                                    R"("\u0078")",
                                    R"("x\"}")",
                                    R"("{\"v\":1}")",
                                    R"("a:b,")",
                                    R"("]")",
                                    R"("\\")",
                                    R"("long text long text long text long text")",
                                    R"("é")"};
    // 0 to 21 pick a scalar, 22 and 23 an object, 24 and 25 an array. From depth 2 on only scalars
    // can be drawn, which ends the recursion. Adding a scalar means moving all of these bounds.
    const int i = pick(depth < 2 ? 26 : 22);
    if (i < 22) return scalars[i];
    if (i < 24) return object(depth + 1);
    return "[" + value(depth + 1) + "," + space() + value(depth + 1) + "]";
  }

  std::mt19937 rng_;
};

TEST(MemberScanTest, RandomObjectsReadAsTheWholeParseReadsThem) {
  Database db;
  const std::vector<std::string> names = {"v", "g", "score", "v ", "a:b", "x\"y", "absent"};
  MemberReader reader(db, names);
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    const std::string text = ObjectText(seed).object();
    const json::Value parsed = json::parse(text);
    ASSERT_TRUE(reader.read_bytes(text)) << text;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const json::Value* want = parsed.get(names[k]);
      const auto number = reader.number(k);
      const std::string_view compact = reader.compact_text(k);
      ASSERT_EQ(number.has_value(), want != nullptr && want->is_number()) << text << " " << names[k];
      if (number) {
        // This comparison takes -0.0 and 0.0 as equal; a lost sign shows in the written text
        // compared further down.
        EXPECT_EQ(*number, want->as_f64()) << text << " " << names[k];
      }
      if (!compact.empty()) {
        EXPECT_EQ(compact, json::to_string(*want)) << text << " " << names[k];
      }
      const json::Value* got = reader.value(k);
      ASSERT_EQ(got == nullptr, want == nullptr) << text << " " << names[k];
      if (want != nullptr) {
        EXPECT_EQ(json::to_string(*got), json::to_string(*want)) << text << " " << names[k];
        EXPECT_EQ(got->kind(), want->kind()) << text << " " << names[k];
      }
    }
  }
}

TEST(MemberScanTest, RawTextGroupsAndFiltersAsTheCompactText) {
  Database raw;
  Database compact;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::string text = ObjectText(seed).object();
    const bool empty = json::parse(text).as_object().empty();
    // The comma is left out for an empty object, where it would trail: { } becomes
    // {"_collection":"t" }. The generator has no _collection key at any level, so no later repeat
    // can override this one.
    text.insert(text.find('{') + 1, empty ? R"("_collection":"t")" : R"("_collection":"t",)");
    const std::string slug = "t/" + std::to_string(seed);
    raw.put_node(slug, text);
    compact.put_node(slug, json::to_string(json::parse(text)));
  }
  for (const char* sql :
       {"SELECT g, COUNT(*) AS n, SUM(v) AS s, AVG(score) AS m, MIN(v) AS lo, MAX(v) AS hi FROM t GROUP BY g",
        "SELECT g, v, COUNT(*) AS n FROM t GROUP BY g, v", "SELECT COUNT(v) AS n, SUM(score) AS s FROM t",
        "SELECT * FROM t WHERE v > 0", "SELECT * FROM t WHERE score <= 1", "SELECT * FROM t WHERE v BETWEEN 0.3 AND 1",
        "SELECT * FROM t WHERE g = 'x'", "SELECT * FROM t WHERE v != 1", "SELECT * FROM t WHERE g IS NULL"}) {
    // Whole documents differ by their write times; grouped and aggregate rows hold none.
    if (std::string_view(sql).starts_with("SELECT *")) {
      EXPECT_EQ(slugs(query(raw, sql)), slugs(query(compact, sql))) << sql;
    } else {
      // Rows are compared in sequence, so the groups must also come out in the same order.
      EXPECT_EQ(texts(query(raw, sql)), texts(query(compact, sql))) << sql;
    }
  }
}

}  // namespace
}  // namespace varnoke::exec_testing
