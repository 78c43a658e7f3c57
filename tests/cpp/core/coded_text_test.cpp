#include "core/coded_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/compact_json.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"

namespace varnoke {
namespace {

struct Case {
  const char* text;
  bool coded;  // the codec takes it (an object from `{` to `}`); every other text stays text
};

const Case kCases[] = {
    {"{}", true},
    {R"({"a":1})", true},
    {R"({"a":"","b":"","c":true,"d":false,"e":null})", true},
    // Space at the top level is part of the shape, inside a value part of the value; space
    // before `{` or after `}`, or a long run of it, keeps the text.
    {R"({ "a":1})", true},
    {R"({"a" :1})", true},
    {R"({"a": 1})", true},
    {" {\"a\":1}", false},
    {"{\"a\":1}\n", false},
    {R"({"a":1 })", true},
    {"{ }", true},
    {"{\n}", true},
    {"{\n  \"a\": [1, 2],\n  \"b\": \"x\" ,\t\"c\":true\r\n}", true},
    {R"({"_key": "p1", "x": 1, "x": 1,"_id":"people/p1", "y": 2.50 })", true},
    {R"({"a":1,"b":)"
     "\"s\""
     R"(                                                                    })",
     false},
    {R"({"a":1 2})", false},
    {R"({"a":1,})", false},
    {R"({"a" 1})", false},
    {R"({"o":{ "x" : [ 1 , 2 ] },"s":"}"})", true},
    // Escapes and raw UTF-8 in names and strings.
    {R"({"a\"b":"x\\y\u00e9","c":"\n\t","\u0041":"\"quoted\""})", true},
    {"{\"\xc3\xbc\":\"\xe6\x97\xa5\xe6\x9c\xac\"}", true},
    // Nested values, brackets inside strings.
    {R"({"o":{"a":[1,2,{"b":"}]"}]},"arr":[],"e":{}})", true},
    // Nested objects and arrays: empty, repeated, tight, spaced or neither, deeper than the coded levels.
    {R"({"g":{"type":"Point","coordinates":[-14.266350067892716,-8.35860203202575]},"h":{"type":"Point","coordinates":[1.5,1.5]}})",
     true},
    {R"({"g": {"type": "Point", "coordinates": [-14.266350067892716, -8.35860203202575]}, "h": {}, "i": { }})", true},
    {R"({"a":[[],{},[[]],[{}],"",[""],[1,1,1],["x","x"],[true,true],[{"a":1},{"a":1}]],"b":[[],{},[[]]]})", true},
    {R"({"d":[[[[[[1,2]]]]]],"e":{"a":{"b":{"c":{"d":{"e":{"f":1}}}}}},"f":[1,2 ],"g":{"a":1 },"h":[1,[2, 3]]})", true},
    {R"({"a":[1, 2,3],"b":[1 ,2],"c":[1,  2],"d":[ 1],"e":[1, 2] ,"f":[1,)"
     "\t"
     R"(2],"g":[1, [2,3], {"x": [4, 5]}]})",
     true},
    {R"({"n":[1.0,0.05,-0.5,1e5,12345678901234567890,-0,"é",null,false],"o":{"a\"b":[1],"a":{"a":"a"}}})", true},
    {R"({"r":{"a":1},"s":{"a":1},"t":[{"a":1,"a":2}],"u":[1,],"v":[,1],"w":[1 2],"x":{"_key":"k","_id":"c/k"}})", true},
    // Duplicate names, repeated values.
    {R"({"a":1,"a":2,"a":2,"b":[1],"c":[1]})", true},
    // Numbers: only what writes back the same is held as a number.
    {R"({"n":[1.0,1e5,-0]})", true},
    {R"({"a":1.0,"b":1e5,"c":1E5,"d":-0,"e":-0.0,"f":0.05,"g":0,"h":-5,"i":10.50,"j":0.0,"k":-0.5})", true},
    {R"({"a":123456789012345678,"b":1234567890123456789,"c":-9223372036854775808,"d":1.5e-3,"e":1797225632390})", true},
    {R"({"a":0.000000000000000001,"b":99999999999999999.9,"c":1797225632390,"d":1797225632391,"e":5})", true},
    // Decimals whose digits cross the eight-digit groups they are written in, zeros at either end.
    {R"({"a":[12345678.12345678,0.00000001,100000000.0,-123456789012345.67,10000000.00000001,0.10000000]})", true},
    {R"({"a":[99999999.9,-1.000000000000000,123456789012345678.0,0.123456789012345678,-7.0]})", true},
    // Integers of every digit count and byte width, last in the text (few bytes left to read) too.
    {R"({"a":9,"b":10,"c":99,"d":100,"e":-1,"f":255,"g":256,"h":65535,"i":65536,"j":-128,"k":4294967296})", true},
    {R"({"a":9223372036854775807,"b":-9223372036854775807,"c":72057594037927936,"d":-72057594037927937})", true},
    {R"({"x":"y","n":-1000000})", true},
    // Names and strings either side of the length copied in one move, at the end of the bytes or not.
    {R"({"name_of_thirty_characters_abc":"a","name_of_thirty_one_characters_a":"b","name_of_thirty_two_characters_ab":"c"})",
     true},
    {R"({"s31":"abcdefghijklmnopqrstuvwxyz01234","s32":"abcdefghijklmnopqrstuvwxyz012345","s33":"abcdefghijklmnopqrstuvwxyz0123456","t":1})",
     true},
    {R"({"t":1,"s32":"abcdefghijklmnopqrstuvwxyz012345"})", true},
    {R"({"t":1,"s33":"abcdefghijklmnopqrstuvwxyz0123456"})", true},
    // Texts that are not objects.
    {"[1,2]", false},
    {R"("x")", false},
    {"5", false},
    {"", false},
    // System members present, absent, and not derivable.
    {R"({"_key":"p1","x":1,"_updated_unix":1797225632390,"_created_unix":1797225632390,"_id":"people/p1"})", true},
    {R"({"x":1,"_updated_unix":17,"_created_unix":16,"_id":"people/p1","_key":"p1"})", true},
    {R"({"_id":"noslash","_key":"noslash"})", true},
    {R"({"_key":"","_id":"people/"})", true},
    {R"({"_key":"a\"b","_id":"c/a\"b"})", true},
    {R"({"_id":"x/y","_key":"z","_id":"q/z"})", true},
    {R"({"_key":5,"_id":"a/5"})", true},
    {R"({"_id":"a/b/c","_key":"b/c"})", true},
    {R"({"_collection":"people","_collection":"people","_collection":"c\"d","_collection":""})", true},
    {R"({"_collection":5,"_collection":["people"]})", true},
};

TEST(TextCodecTest, CodedTextsComeBackByteForByte) {
  TextCodec codec;
  for (const Case& c : kCases) {
    std::string coded;
    const bool taken = codec.encode(c.text, coded);
    EXPECT_EQ(taken, c.coded) << c.text;
    if (!taken) continue;
    EXPECT_EQ(coded.front(), kCodedPayloadByte);
    std::string text;
    ASSERT_TRUE(codec.decode(coded, text)) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(TextCodecTest, DamagedBytesDoNotDecode) {
  TextCodec codec;
  std::string coded;
  ASSERT_TRUE(codec.encode(R"({"a":"xyz","b":12,"_key":"k","_id":"c/k","g":{"t":[1,"x"],"u":[[2], [3]]}})", coded));
  std::string text;
  for (std::size_t cut = 0; cut < coded.size(); ++cut) {
    EXPECT_FALSE(codec.decode(coded.substr(0, cut), text)) << cut;
  }
  EXPECT_FALSE(codec.decode(coded + "x", text));
  EXPECT_FALSE(codec.decode(std::string("\x03\x7f", 2), text));  // an unknown shape
}

// A random JSON object text: random names (repeats included), values of every kind (nested objects
// now and then spaced as json.dumps writes them, arrays tight, spaced or neither), and now and then
// space at the top level; `spaced`, space of every kind about the top level's names, colons, commas
// and braces.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed, bool spaced = false) : rng_(seed), spaced_(spaced) {}

  std::string object(int depth) {
    if (depth > 0 && pick(4) == 0) return dumps_object(depth);
    const bool spaced = spaced_ && depth == 0;
    std::string out = "{";
    const int members = pick(6);
    for (int i = 0; i < members; ++i) {
      if (spaced) out += space();
      if (i > 0) out += ",";
      if (spaced) out += space();
      if (!spaced) {
        out += string_text() + (pick(40) == 0 ? " :" : ":") + value(depth);
        continue;
      }
      out += string_text();
      out += space();
      out += ":";
      out += space();
      out += value(depth);
    }
    if (spaced) out += space();
    return out + "}";
  }

 private:
  // An object as json.dumps writes it by default: `: ` and `, `.
  std::string dumps_object(int depth) {
    std::string out = "{";
    const int members = pick(4);
    for (int i = 0; i < members; ++i) out += (i == 0 ? "" : ", ") + string_text() + ": " + value(depth);
    return out + "}";
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string space() {
    static const char* const kSpaces[] = {"", "", " ", "  ", "\n  ", "\t", "\r\n"};
    return kSpaces[pick(7)];
  }

  std::string string_text() {
    static const char* const kPieces[] = {"a", "_key", "_id", "_created_unix", "\\\"", "\\u00e9", "\xc3\xbc",
                                          "/", "p1",   " ",   "\\n",           "x/y"};
    std::string out = "\"";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) out += kPieces[pick(12)];
    return out + "\"";
  }

  std::string value(int depth) {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "1",
                                           "-17",
                                           "1.0",
                                           "0.05",
                                           "-0.0",
                                           "1e5",
                                           "2.5E-3",
                                           "10.50",
                                           "1797225632390",
                                           "123456789012345678",
                                           "1234567890123456789",
                                           "-9223372036854775808"};
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0: return string_text();
      case 1: return kNumbers[pick(14)];
      case 2: return pick(3) == 0 ? "true" : pick(2) == 0 ? "false" : "null";
      case 3: return pick(8) == 0 ? " 1" : std::to_string(static_cast<long long>(rng_() % 100000000000000ull));
      case 4: return object(depth + 1);
      default: {
        // Arrays of any length, mostly tight or spaced as `, ` throughout, now and then neither.
        static const char* const kCommas[] = {",", ",", ", ", ", ", " ,", ",  "};
        const char* const comma = kCommas[pick(4)];
        std::string out = "[";
        const int n = pick(5);
        for (int i = 0; i < n; ++i) out += (i == 0 ? "" : pick(10) == 0 ? kCommas[pick(6)] : comma) + value(depth + 1);
        return out + "]";
      }
    }
  }

  std::mt19937_64 rng_;
  bool spaced_;
};

// Every text a put can store comes back from a database holding it coded exactly as a database
// holding the text gives it, and every tight object is coded.
TEST(TextCodecTest, RandomTextsReadBackAsStored) {
  Database coded;
  Database plain;
  DatabaseLoader::set_payload_store(plain, PayloadStore(make_memory_payloads()));
  TextMaker maker(19);
  TextMaker spaced_maker(29, true);
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    // Tight and spaced texts by turns: a spaced text takes a shape of its own.
    const std::string text = i % 2 == 0 ? maker.object(0) : spaced_maker.object(0);
    const std::string slug = "c/k" + std::to_string(i % 1500);  // the second half overwrites
    coded.apply_put(slug, text);
    plain.apply_put(slug, text);
    std::string scratch;
    const auto back = coded.payload_json(seahash(slug), scratch);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, text);
    const auto at = coded.payload_location(seahash(slug));
    const auto stored = coded.payload_store().resident(at->offset, at->length);
    taken += payload_kind(*stored) == PayloadKind::Coded;
    if (text.find(' ') == std::string::npos) EXPECT_EQ(payload_kind(*stored), PayloadKind::Coded) << text;
  }
  EXPECT_GT(taken, 2000);
  for (int i = 0; i < 1500; ++i) {
    const NodeId id = seahash("c/k" + std::to_string(i));
    EXPECT_EQ(json::to_string(*coded.node_payload_value(id)), json::to_string(*plain.node_payload_value(id)));
  }
}

// The values read alone from a coded payload are the values the text walk finds in its text, for
// every kind of value and reference (a `_key` cut from its `_id` too), and for members asked for
// twice, repeated or absent.
TEST(TextCodecTest, MemberValuesAreTheTextsMembers) {
  TextCodec codec;
  TextMaker maker(7);
  TextMaker spaced_maker(17, true);
  const std::vector<std::string_view> names = {"a", "_key", "_id", "_created_unix", "p1", "a", "absent"};
  TextCodec::MemberLookup lookup;
  std::vector<std::string> texts;
  for (const Case& c : kCases) texts.emplace_back(c.text);
  for (int i = 0; i < 3000; ++i) texts.push_back(maker.object(0));
  for (int i = 0; i < 3000; ++i) texts.push_back(spaced_maker.object(0));
  int read = 0;
  for (const std::string& text : texts) {
    std::string coded;
    if (!codec.encode(text, coded)) continue;
    std::string values;
    std::vector<std::optional<FieldSpan>> got(names.size());
    if (!codec.member_values(coded, names, lookup, values, got)) continue;
    ++read;
    std::vector<std::optional<FieldSpan>> want(names.size());
    ASSERT_TRUE(json_member_spans(text, names, want)) << text;
    for (std::size_t k = 0; k < names.size(); ++k) {
      ASSERT_EQ(got[k].has_value(), want[k].has_value()) << text << " " << names[k];
      if (!got[k]) continue;
      EXPECT_EQ(values.substr(got[k]->begin, got[k]->end - got[k]->begin),
                text.substr(want[k]->begin, want[k]->end - want[k]->begin))
          << text << " " << names[k];
    }
  }
  EXPECT_GT(read, 1000);
}

// A coded payload edited in place decodes to the text with the same members spliced, for values of
// every kind, edited members next to each other, and members repeating the value before them.
TEST(TextCodecTest, EditedPayloadsDecodeToTheSplicedText) {
  TextCodec codec;
  std::mt19937_64 rng(23);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Objects of a few members in random order, values often equal to the one before.
  const char* const kNames[] = {"a", "p1", "b", "_key", "_id", "_collection", "a\\\"", "c"};
  const char* const kValues[] = {"1", "\"s\"", "true", "1797225632390", "[1]", "{\"a\":1}", "1.5", "\"c/s\""};
  // Every other object spaced about its names, colons, commas and braces.
  const char* const kSpaces[] = {"", " ", "\n  ", "\t"};
  bool spaced = false;
  auto space = [&] { return spaced ? kSpaces[pick(std::size(kSpaces))] : ""; };
  auto object = [&] {
    std::vector<std::string_view> order(std::begin(kNames), std::end(kNames));
    std::shuffle(order.begin(), order.end(), rng);
    std::string out = "{";
    const std::size_t members = 1 + pick(order.size());
    bool first = true;
    for (std::size_t i = 0; i < members; ++i) {
      if (pick(20) == 0) continue;
      if (!first) out += ",";
      first = false;
      out += space();
      out += "\"" + std::string(order[i]) + "\"";
      out += space();
      out += ":";
      out += space();
      out += kValues[pick(std::size(kValues))];
      out += space();
    }
    out += "}";
    spaced = !spaced;
    return out;
  };
  const std::vector<std::string_view> names = {"a", "p1"};
  const std::vector<std::vector<std::string_view>> value_sets = {
      {"true", "1797225632391"}, {"\"x/y\"", "\"a\\\"b\""}, {"[1,2]", "{}"},
      {"null", "-0.5"},          {"1e5", "\"\""},           {"\"\xc3\xbc\"", "-9223372036854775808"}};
  int edited = 0;
  TextCodec::EditLookup lookup;  // shared, so that shapes, names and values change under it
  for (int i = 0; i < 3000; ++i) {
    const std::string text = object();
    std::string coded;
    if (!codec.encode(text, coded)) continue;
    const std::size_t used = 1 + pick(names.size());
    const auto edit_names = std::span(names).first(used);
    const auto values = std::span(value_sets[pick(value_sets.size())]).first(used);
    std::string out;
    if (!codec.edit_members(coded, edit_names, values, lookup, out)) continue;
    ++edited;
    std::vector<std::optional<FieldSpan>> spans(used);
    ASSERT_TRUE(json_member_spans(text, edit_names, spans)) << text;
    std::vector<std::pair<FieldSpan, std::string_view>> replaced;
    for (std::size_t k = 0; k < used; ++k) {
      ASSERT_TRUE(spans[k]) << text;
      replaced.emplace_back(*spans[k], values[k]);
    }
    std::sort(replaced.begin(), replaced.end(), [](auto& x, auto& y) { return x.first.begin < y.first.begin; });
    std::string want;
    std::size_t at = 0;
    for (const auto& [span, value] : replaced) {
      want += text.substr(at, span.begin - at);
      want += value;
      at = span.end;
    }
    want += text.substr(at);
    std::string back;
    ASSERT_TRUE(codec.decode(out, back)) << text;
    EXPECT_EQ(back, want) << text;
  }
  EXPECT_GT(edited, 100);
}

// Payloads an edit cannot vouch for are left to the text: a name absent, repeated, escaped in the
// shape or naming the node, and a member repeating the edited member's old object or array.
TEST(TextCodecTest, EditsTheTextMustTellAreRefused) {
  struct Refusal {
    const char* text;
    const char* name;
  };
  const Refusal kRefusals[] = {
      {R"({"b":1})", "a"},
      {R"({"a":1,"a":2})", "a"},
      {R"({"a\"":1,"a":2})", "a"},
      {R"({"_id":"c/k","_key":"k"})", "_key"},
      {R"({"_collection":"c","a":1})", "_collection"},
      {R"({"a":[1,2],"b":[1,2]})", "a"},
      {R"({"a":{"x":1},"b":{"x":1}})", "a"},
  };
  TextCodec codec;
  TextCodec::EditLookup lookup;
  for (const Refusal& r : kRefusals) {
    std::string coded;
    ASSERT_TRUE(codec.encode(r.text, coded)) << r.text;
    const std::vector<std::string_view> names = {r.name};
    const std::vector<std::string_view> values = {"7"};
    std::string out;
    EXPECT_FALSE(codec.edit_members(coded, names, values, lookup, out)) << r.text;
  }
}

// A member that repeated an edited member's old value (a put's two equal times, say) is written out
// as that value, so the edit keeps its text.
TEST(TextCodecTest, AnEditWritesOutARepeatOfTheOldValue) {
  struct Edit {
    const char* text;
    const char* name;
    const char* want;
  };
  const Edit kEdits[] = {
      {R"({"a":"same","b":"same"})", "a", R"({"a":7,"b":"same"})"},
      {R"({"u":1797225632391,"c":1797225632391,"k":"x"})", "u", R"({"u":7,"c":1797225632391,"k":"x"})"},
      {R"({"a":-0.5,"b":-0.5,"c":-0.5})", "a", R"({"a":7,"b":-0.5,"c":-0.5})"},
      {R"({"a":true,"b":true,"c":true})", "b", R"({"a":true,"b":7,"c":true})"},
      {R"({"a": "s", "b": "s"})", "a", R"({"a": 7, "b": "s"})"},
  };
  TextCodec codec;
  TextCodec::EditLookup lookup;
  for (const Edit& e : kEdits) {
    std::string coded;
    ASSERT_TRUE(codec.encode(e.text, coded)) << e.text;
    const std::vector<std::string_view> names = {e.name};
    const std::vector<std::string_view> values = {"7"};
    std::string out;
    ASSERT_TRUE(codec.edit_members(coded, names, values, lookup, out)) << e.text;
    std::string back;
    ASSERT_TRUE(codec.decode(out, back)) << e.text;
    EXPECT_EQ(back, e.want) << e.text;
  }
}

// A row written straight from a coded payload is the row the text walk writes from its text; when
// the walk must tell (escaped or repeated names, values not in compact form) the coded route says so.
TEST(TextCodecTest, RowsAreTheTextWalksRows) {
  TextCodec codec;
  std::vector<std::string> texts;
  for (const Case& c : kCases) texts.emplace_back(c.text);
  TextMaker maker(23);
  TextMaker spaced_maker(31, true);
  for (int i = 0; i < 3000; ++i) texts.push_back(maker.object(0));
  for (int i = 0; i < 3000; ++i) texts.push_back(spaced_maker.object(0));
  int taken = 0;
  int reordered = 0;
  for (const std::string& text : texts) {
    std::string coded;
    if (!codec.encode(text, coded)) continue;
    std::string want;
    CompactScratch scratch;
    // Nested objects out of name order or spaced: the text's walk leaves them to the document.
    const bool compact = compact_json_text(text, want, scratch);
    const auto value = compact ? std::nullopt : json::parse_or_none(text);
    if (value) want = json::to_string(*value);
    std::string row;
    if (!codec.row_text(coded, row)) continue;
    ASSERT_TRUE(compact || value) << text;
    ++taken;
    reordered += !compact;
    EXPECT_EQ(row, want) << text;
  }
  EXPECT_GT(taken, 1000);
  EXPECT_GT(reordered, 20);
  // Plain names out of order, every coded kind of value, and raw values either compact or not.
  const std::pair<const char*, const char*> kRows[] = {
      {R"({"x":"y","n":-1000000,"_key":"p1","d":0.05,"r":0.05,"t":true,"_collection":"c","_id":"c/p1"})",
       R"({"_collection":"c","_id":"c/p1","_key":"p1","d":0.05,"n":-1000000,"r":0.05,"t":true,"x":"y"})"},
      {R"({"b":[1,2],"a":{"z":1,"y":2}})", R"({"a":{"y":2,"z":1},"b":[1,2]})"},
      // Nested objects in a row are written in name order, a repeated value where it falls then.
      {R"({"g":{"type":"Point","coordinates":[1.5,1.5]},"h":{"b":[1],"a":[1],"c":{"y":{"q":2,"p":2},"x":3}}})",
       R"({"g":{"coordinates":[1.5,1.5],"type":"Point"},"h":{"a":[1],"b":[1],"c":{"x":3,"y":{"p":2,"q":2}}}})"},
      {R"({"g": {"type": "Point", "coordinates": [-14.266350067892716, -8.35860203202575]}, "e": {}})",
       R"({"e":{},"g":{"coordinates":[-14.266350067892716,-8.35860203202575],"type":"Point"}})"},
      {R"({"a":{"b":1,"b":2}})", nullptr},
      {R"({"a":{"y":1e5,"x":1}})", nullptr},
      {R"({"b":[1,2],"a":{"y":2,"z":1},"c":"\u00e9"})", nullptr},
      {R"({"b":[1,2],"a":{"y":2,"z":1},"c":"\n"})", R"({"a":{"y":2,"z":1},"b":[1,2],"c":"\n"})"},
      {"{\"b\":[1,2],\"c\":\"\xc3\xa9\"}", "{\"b\":[1,2],\"c\":\"\xc3\xa9\"}"},
      {R"({"a":10.50})", nullptr},
      {R"({"a":1e5})", nullptr},
      {R"({"a":1.5,"a":2})", nullptr},
      {R"({"a\"":1})", nullptr},
      {R"({"a":1 })", R"({"a":1})"},
      {R"({ "b" : [1, 2], "a": 2 })", R"({"a":2,"b":[1,2]})"},
      {"{\n  \"b\": true,\n  \"a\": \"x\"\n}", R"({"a":"x","b":true})"},
      {"{}", "{}"},
      {"{ }", "{}"},
  };
  // A codec of its own: the random texts above filled the tables nested names may take.
  TextCodec fresh;
  for (const auto& [text, row_want] : kRows) {
    std::string coded;
    ASSERT_TRUE(fresh.encode(text, coded)) << text;
    std::string row;
    EXPECT_EQ(fresh.row_text(coded, row), row_want != nullptr) << text;
    if (row_want != nullptr) EXPECT_EQ(row, row_want) << text;
  }
}

// Nested objects and arrays, tight or as json.dumps spaces them, are held in their coded form, not
// as their text: a GeoJSON point adds well under half its text to the coded payload.
TEST(TextCodecTest, NestedValuesAreHeldCoded) {
  TextCodec codec;
  const std::string point = R"({"type":"Point","coordinates":[-14.266350067892716,-8.35860203202575]})";
  const std::string spaced_point = R"({"type": "Point", "coordinates": [-14.266350067892716, -8.35860203202575]})";
  const std::string base = R"({"_collection":"item","rank":5,"body":"a b c")";
  for (const std::string& value : {point, spaced_point}) {
    std::string without;
    std::string with;
    for (int round = 0; round < 2; ++round) {  // the second with every shape known
      ASSERT_TRUE(codec.encode(base + "}", without));
      ASSERT_TRUE(codec.encode(base + R"(,"geometry":)" + value + "}", with));
    }
    EXPECT_LT(with.size() - without.size(), point.size() / 2) << value;
    std::string text;
    ASSERT_TRUE(codec.decode(with, text));
    EXPECT_EQ(text, base + R"(,"geometry":)" + value + "}");
  }
}

// The stamped text of a put (system members appended, a given `_updated_unix` replaced) is coded
// and read back whole, and sizes count the text.
TEST(TextCodecTest, PutTextsAreCodedAndSizedAsText) {
  Database db;
  const std::string texts[] = {R"({"_collection":"people","_key":"p1","name":"person 1","score":45.51,"active":true})",
                               R"({"_collection":"people","_updated_unix":5,"n":1})", R"({"_collection":"people"})"};
  std::uint64_t text_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string slug = "people/p" + std::to_string(i + 1);
    const NodeId id = db.put_node(slug, texts[i]);
    std::string scratch;
    const std::string text(*db.payload_json(id, scratch));
    text_bytes += text.size();
    EXPECT_TRUE(
        text.ends_with(",\"_id\":\"" + slug + "\"" + (i == 0 ? "}" : ",\"_key\":\"p" + std::to_string(i + 1) + "\"}")))
        << text;
    const auto at = db.payload_location(id);
    EXPECT_EQ(payload_kind(*db.payload_store().resident(at->offset, at->length)), PayloadKind::Coded);
    EXPECT_LT(at->length, text.size() / 2) << text;
    EXPECT_EQ(db.payload_store().written_size(at->offset, at->length, scratch), text.size());
  }
  EXPECT_EQ(db.payload_slice(seahash("people/p3"), 11), "_key\":\"p3\"}");
}

}  // namespace
}  // namespace varnoke
