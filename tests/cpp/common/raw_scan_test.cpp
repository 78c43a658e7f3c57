#include "common/raw_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace varnoke {
namespace {

// The text of one field's value as json_field_value reads it, or "-" when it is not found or the
// text is no object.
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
      {R"({"a" : 1})", "a", "1"},                      // a space before the colon, as JSON allows
      {R"({"a": 5 })", "a", "5"},
      {R"({"s":"he said \"hi\" \\","t":[1,"]",{"u":[2]}]})", "s", R"("he said \"hi\" \\")"},
      {R"({"s":"he said \"hi\" \\","t":[1,"]",{"u":[2]}]})", "t", R"([1,"]",{"u":[2]}])"},
      {R"({"n":-12)", "n", "-"},  // cut off after a number: no object
      {R"({"x":true,"y":false,"z":null})", "y", "false"},
      {R"({"x":tru})", "x", "-"},      // a literal cut short is not recognised
      {R"({"k\"q":1})", "k\"q", "1"},  // a key counts by the name it spells
      {R"({"\u0061":1,"a":2,"\u0061" :3})", "a", "3"},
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

namespace varnoke {
namespace {

// The value text of each name as json_member_spans_in_tail finds it in `tail` ("-" when absent),
// or "refused".
std::vector<std::string> spans_in_tail(std::string_view tail, std::vector<std::string_view> names) {
  std::vector<std::optional<FieldSpan>> spans(names.size());
  if (!json_member_spans_in_tail(tail, names, spans)) return {"refused"};
  std::vector<std::string> out;
  for (const auto& span : spans) {
    out.push_back(span ? std::string(tail.substr(span->begin, span->end - span->begin)) : "-");
  }
  return out;
}

// Each name's value as the parsed document holds it ("-" when absent).
std::vector<std::string> document_members(std::string_view text, const std::vector<std::string_view>& names) {
  const json::Value document = json::parse(text);
  std::vector<std::string> out;
  for (std::string_view name : names) {
    const json::Value* value = document.get(name);
    out.push_back(value ? json::to_string(*value) : "-");
  }
  return out;
}

TEST(RawScanTest, TailScanVouchesOnlyForWhatItSaw) {
  using Texts = std::vector<std::string>;
  auto tail = [](std::string_view text, std::string_view from) { return text.substr(text.rfind(from)); };
  // Spacing anywhere JSON allows it; the last member of a name wins.
  EXPECT_EQ(spans_in_tail("{\"a\":1, \"a\" \n:\t2 }", {"a"}), (Texts{"2"}));
  EXPECT_EQ(spans_in_tail(tail(R"({"pad":"xxxx","n" : 3})", ",\"n\""), {"n"}), (Texts{"3"}));
  // A later key written with an escape, or a name the tail does not hold, cannot be vouched for.
  EXPECT_EQ(spans_in_tail(R"({"n":1,"\u006e":2})", {"n"}), (Texts{"refused"}));
  EXPECT_EQ(spans_in_tail(tail(R"({"n":1,"pad":"xxxxxxxx"})", "xxx\""), {"n"}), (Texts{"refused"}));
  // An escaped spelling before the last plain member is never met.
  EXPECT_EQ(spans_in_tail(tail(R"({"\u006e":1,"n":2})", ",\"n\""), {"n"}), (Texts{"2"}));
  // A tail that starts at a quote escaped by the byte before it: the key is "a\"n", not "n".
  EXPECT_EQ(spans_in_tail(tail(R"({"a\"n":1})", "\"n\""), {"n"}), (Texts{"refused"}));
  // Read back to the object's start, a name it lacks is absent.
  EXPECT_EQ(spans_in_tail(R"( {"a":1} )", {"a", "b"}), (Texts{"1", "-"}));
}

TEST(RawScanTest, EveryTailAgreesWithTheDocumentOrIsRefused) {
  const std::vector<std::string> texts = {
      R"({"x\u0041":1, "xA" : 2,"s":"q\"xA\":3","o":{"xA":4},"n" :5, "\u006e":6,"t":"\\"})",
      R"({"xA":1,"n":[{"n":2}],"p":"}}]]\"{[","xA" : {"n":3}, "z":null})",
      "{\"n\"\r\n:\t7,\"k\\\\\":\"v\",\"xA\":\"a:b\"}",
      R"({"n":0,"z\"xA" : 3,"q\"n":1})",  // keys that end like a name after an escaped quote
  };
  // All the names at once, and each alone.
  const std::vector<std::vector<std::string_view>> name_sets = {{"xA", "n", "z"}, {"xA"}, {"n"}, {"z"}};
  for (const std::string& text : texts) {
    for (const std::vector<std::string_view>& names : name_sets) {
      const std::vector<std::string> want = document_members(text, names);
      for (std::size_t from = 0; from < text.size(); ++from) {
        const std::vector<std::string> got = spans_in_tail(std::string_view(text).substr(from), names);
        if (got.size() == 1 && got[0] == "refused") continue;
        std::vector<std::string> compact;
        for (const std::string& slice : got)
          compact.push_back(slice == "-" ? slice : json::to_string(json::parse(slice)));
        EXPECT_EQ(compact, want) << text.substr(from);
      }
      // The whole text is always read, by the walk or the document.
      const std::vector<std::string> wanted(names.begin(), names.end());
      const std::optional<json::Object> values = json_member_values(text, wanted);
      ASSERT_TRUE(values.has_value()) << text;
      std::vector<std::string> read;
      for (std::string_view name : names) {
        const json::Value* value = values->find(name);
        read.push_back(value ? json::to_string(*value) : "-");
      }
      EXPECT_EQ(read, want) << text;
    }
  }
}

TEST(RawScanTest, MemberValuesOfTextsThatAreNoObject) {
  const std::vector<std::string> names = {"a"};
  EXPECT_FALSE(json_member_values("[1]", names).has_value());
  EXPECT_FALSE(json_member_values(R"({"a":1,)", names).has_value());
  EXPECT_FALSE(json_member_values(R"({"a":tru})", names).has_value());
  EXPECT_EQ(json_member_values(R"({"b":1})", names)->size(), 0u);
}

}  // namespace
}  // namespace varnoke

namespace varnoke {
namespace {

// Random object texts of the shapes stored payloads take: spacing anywhere JSON allows it, repeated
// names, names spelled with escapes, nested values, brackets, colons and escaped quotes in strings,
// at lengths on both sides of every 64-byte word edge.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : seed_(seed) {}

  std::string object(int depth = 0) {
    std::string out = "{" + space();
    const int members = static_cast<int>(below(depth == 0 ? 12 : 4));
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += space() + "," + space();
      out += key() + space() + ":" + space() + value(depth);
    }
    return out + space() + "}";
  }

 private:
  std::uint32_t below(std::uint32_t n) {
    seed_ = seed_ * 1103515245 + 12345;
    return (seed_ >> 8) % n;
  }
  std::string pick(const std::vector<std::string>& from) {
    return from[below(static_cast<std::uint32_t>(from.size()))];
  }
  std::string space() { return pick({"", "", "", " ", "\n\t", "  "}); }
  std::string key() {
    return pick({"\"a\"", "\"a\"", "\"xA\"", "\"xA\"", "\"n\"", "\"_key\"", "\"x\\u0041\"", "\"\\u006e\"", "\"q\\\"n\"",
                 "\"\"", "\"long name with spaces\"", "\"a:\"", "\"{\""});
  }
  std::string value(int depth) {
    switch (below(depth < 2 ? 8 : 5)) {
      case 0: return pick({"1", "-2.5e3", "true", "false", "null", "12345678901234567890"});
      case 1: return pick({"\"s\"", "\"\"", "\"a\\\\\"", "\"q\\\"xA\\\":3\"", "\"}]{[\"", "\"\\u00e9\\n\"", "\"a\""});
      case 2: return "\"" + std::string(below(90), 'p') + "\"";
      case 3: return "\"xA\"";
      case 4: return std::to_string(below(100000));
      case 5: return object(depth + 1);
      case 6: return "[" + value(depth + 1) + "," + space() + value(depth + 1) + "]";
      default: return "[" + space() + "]";
    }
  }
  std::uint32_t seed_;
};

// Each name's value as json_member_spans reads it ("-" when absent, compacted through the parser),
// or "refused".
std::vector<std::string> member_spans(std::string_view text, const std::vector<std::string_view>& names,
                                      bool written_last = false) {
  std::vector<std::optional<FieldSpan>> spans(names.size());
  if (!json_member_spans(text, names, spans, written_last)) return {"refused"};
  std::vector<std::string> out;
  for (const auto& span : spans) {
    out.push_back(span ? json::to_string(json::parse(text.substr(span->begin, span->end - span->begin))) : "-");
  }
  return out;
}

TEST(RawScanTest, MemberSpansAgreeWithTheDocument) {
  const std::vector<std::vector<std::string_view>> name_sets = {
      {"a"}, {"xA"}, {"n"}, {"_key", "a"}, {"xA", "n", "missing", ""}, {"a:", "{"}, {"q\"n"}};
  TextMaker maker(7);
  std::size_t read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = maker.object();
    // Long texts too, past the width the scan indexes whole.
    if (i % 10 == 0 && !json::parse(text).as_object().empty())
      text.insert(1, "\"pad\":\"" + std::string(static_cast<std::size_t>(i % 1100), 'p') + "\",");
    for (const std::vector<std::string_view>& names : name_sets) {
      const std::vector<std::string> got = member_spans(text, names);
      // Told the names are likely last, the scan may take another way to the same answer.
      EXPECT_EQ(member_spans(text, names, true), got) << text;
      if (got.size() == 1 && got[0] == "refused") continue;
      ++read;
      EXPECT_EQ(got, document_members(text, names)) << text;
    }
  }
  EXPECT_GT(read, 5000u);  // most texts are read without the document
}

TEST(RawScanTest, MemberSpansAtWordEdges) {
  using Texts = std::vector<std::string>;
  // Escapes, keys and nested brackets at every place across a 64-byte edge.
  for (std::size_t pad = 40; pad < 80; ++pad) {
    const std::string p(pad, 'p');
    for (const std::string escape : {"\\\"", "\\\\", "\\n"}) {
      const std::string text =
          "{\"s\":\"" + p + escape + "\",\"a\":1,\"o\":{\"a\":2},\"b\":\"" + p + escape + "x\",\"a\" :3}";
      EXPECT_EQ(member_spans(text, {"a", "b", "s"}), document_members(text, {"a", "b", "s"})) << text;
    }
    const std::string keyed = "{\"" + p + "\":1,\"" + p + "\":[2,{\"" + p + "\":3}]}";
    EXPECT_EQ(member_spans(keyed, {p}), (Texts{"[2,{\"" + p + "\":3}]"}));
  }
}

}  // namespace
}  // namespace varnoke
