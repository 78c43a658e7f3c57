#include "common/raw_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace varnoke {
namespace {

// The text of one field's value as json_field_value reads it, or "-" when it is not found.
std::string read_field(std::string_view text, std::string_view name) {
  auto value = json_field_value(text, name);
  return value ? json::to_string(*value) : "-";
}

struct ReadCase {
  std::string text;
  std::string name;
  std::string expected;
};

TEST(RawScanTest, ReadsOnlyTopLevelMembers) {
  const std::vector<ReadCase> cases = {
      {R"({"a":1,"b":{"a":2}})", "a", "1"},  // a later nested member does not win
      {R"({"b":{"a":2},"a":1})", "a", "1"},
      {R"({"b":{"a":2}})", "a", "-"},                  // only nested: not found
      {R"({"b":[{"a":2}],"c":"\"a\":3"})", "a", "-"},  // inside arrays and strings
      {R"({"a":1,"a":2})", "a", "2"},                  // the last top-level member wins
      {R"({"a" : 1})", "a", "-"},                      // a space before the colon does not match
      {R"({"a": 5 })", "a", "5"},
      {R"({"s":"he said \"hi\" \\","t":[1,"]",{"u":[2]}]})", "s", R"("he said \"hi\" \\")"},
      {R"({"s":"he said \"hi\" \\","t":[1,"]",{"u":[2]}]})", "t", R"([1,"]",{"u":[2]}])"},
      {R"({"n":-12)", "n", "-12"},  // cut off after a number
      {R"({"x":true,"y":false,"z":null})", "y", "false"},
      {R"({"x":tru})", "x", "-"},        // a literal cut short is not recognised
      {R"({"k\"q":1})", "k\\\"q", "1"},  // the name is compared byte for byte as given
      {"", "a", "-"},
      {"[1,2]", "a", "-"},
      {R"({"a":{"b":1}} )", "a", R"({"b":1})"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(read_field(c.text, c.name), c.expected) << c.text << " / " << c.name;
}

TEST(RawScanTest, ReadsSeveralNamesAtOnce) {
  const std::vector<std::string> names = {"b", "a", "zz", "a"};
  json::Object found = json_field_value(R"({"a":1,"b":"x","c":{"zz":3}})", std::span<const std::string>(names));
  EXPECT_EQ(json::to_string(json::Value(std::move(found))), R"({"a":1,"b":"x"})");
  EXPECT_TRUE(json_field_value("{}", std::span<const std::string>()).empty());
}

TEST(RawScanTest, ReadsTheTailOfAPayload) {
  const std::string text = R"({"long":"xxxxxxxx","n":{"v":1},"v":2})";
  const std::string_view tail = std::string_view(text).substr(text.size() - 16);  // ..."v":1},"v":2}
  EXPECT_EQ(read_field(tail, "v"), "2");
}

TEST(RawScanTest, NeverReadsPastTheText) {
  // Texts cut at every length must be handled without reading beyond them (checked under ASan).
  const std::string text = R"({"a":"x\\\"y","b":[1,{"c":"]"}],"d":-1.5e3,"e":true})";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      json_field_value(cut, name);
    }
  }
}

}  // namespace
}  // namespace varnoke

namespace varnoke {
namespace {

// The value text of each name as json_member_spans_by_name finds it ("-" when absent), or "refused".
std::vector<std::string> spans_by_name(std::string_view text, std::vector<std::string_view> names) {
  std::vector<std::optional<FieldSpan>> spans(names.size());
  if (!json_member_spans_by_name(text, names, spans)) return {"refused"};
  std::vector<std::string> out;
  for (const auto& span : spans) {
    out.push_back(span ? std::string(text.substr(span->begin, span->end - span->begin)) : "-");
  }
  return out;
}

TEST(RawScanTest, MembersBySpelledName) {
  using Texts = std::vector<std::string>;
  // Keys are matched by the names their escapes spell; the last member of a name wins.
  EXPECT_EQ(spans_by_name(R"({"\u00e9":1,"n":5})", {"é", "n"}), (Texts{"1", "5"}));
  EXPECT_EQ(spans_by_name(R"({"q\"k":[2], "\u0073" : "old"})", {"q\"k", "s", "x"}), (Texts{"[2]", "\"old\"", "-"}));
  EXPECT_EQ(spans_by_name(R"({"s":1,"\u0073":2})", {"s"}), (Texts{"2"}));
  EXPECT_EQ(spans_by_name(R"({"\ud83d\ude00":{"s":3}})", {"😀", "s"}), (Texts{"{\"s\":3}", "-"}));
  // A key whose escape does not read, or a text that is not an object, is refused.
  EXPECT_EQ(spans_by_name(R"({"\u00zz":1})", {"n"}), (Texts{"refused"}));
  EXPECT_EQ(spans_by_name(R"([1])", {"n"}), (Texts{"refused"}));
}

}  // namespace
}  // namespace varnoke
