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
