/*
 * Checks the JSON form of an HNSW graph in both directions: graphs are written and read back, and
 * damaged texts must be refused with a given error. Helpers turn what the reader does into a
 * string: error_of keeps the message alone, outcome_of adds the position, or gives the slot count
 * and written form of a text that was read. The tables of texts and expected strings are walked by
 * the last test. nested_outcome_of starts the reader at a cursor already inside some arrays, to
 * find where the nesting budget ends. The tests share only constants, so their order does not
 * matter.
 */
#include "vector/hnsw_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_cursor.h"

namespace varnoke {
namespace {

// The nodes object is closed but the outer object is left open, so a test can append further
// members and must add the last brace itself: kBase + "}" is a whole graph without an entry point.
const std::string kBase = R"({"m":16,"m_max0":32,"level_mult":0.36,"nodes":{})";

// The classic number reader may round a long fraction differently in the last bit.
void expect_same_graph(const HnswGraph& a, const HnswGraph& b) {
  // These are EXPECT checks rather than ASSERT, so one call reports each member that differs
  // instead of stopping at the first.
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.m_max0, b.m_max0);
  // EXPECT_DOUBLE_EQ accepts a difference of up to four units in the last place, which is what
  // lets a fraction of many digits come back slightly rounded.
  EXPECT_DOUBLE_EQ(a.level_mult, b.level_mult);
  // The loop below walks only the ids of a, so a node that b alone holds is noticed here and
  // nowhere else.
  EXPECT_EQ(a.ids(), b.ids());
  for (NodeId id : a.ids()) EXPECT_EQ(a.lists(id), b.lists(id)) << id;
  // Both are optionals: two empty ones count as equal, and an empty one differs from one that
  // holds a value.
  EXPECT_EQ(a.entry_point, b.entry_point);
}

// Reduces a refusal to its message, without line and column. Only JsonError is caught, so an
// exception of another type escapes and fails the calling test.
std::string error_of(std::string_view text) {
  try {
    // The graph is dropped on purpose: what counts here is only whether reading throws.
    parse_hnsw_graph(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  // Reached when the text was accepted. No expected message starts with these words, so a text
  // that should have been refused fails its comparison and the output says why.
  return "no error";
}

// Pins the exact bytes the writer gives for a small graph, then takes two graphs through writing
// and reading. The second covers what the first leaves out: no entry point, and the largest
// possible id.
TEST(HnswJson, WritesMembersInDeclaredOrder) {
  HnswGraph graph = HnswGraph::with_m(16);
  // Node 7 gets two lists, one id at level 0 and none at level 1. The empty list must survive,
  // since the number of lists tells how many levels the node has. Id 9 is only named as a
  // neighbour and never becomes a node, so it must not appear as a key in the text.
  graph.set_lists(7, {{9}, {}});
  graph.entry_point = HnswEntryPoint{7, 1};
  std::string out;
  write_hnsw_graph(graph, out);
  // Besides the member order this fixes the compact form: no spaces, ids as quoted keys but as
  // bare numbers within lists, and the entry point as a two-element array. The numbers after m
  // show what with_m(16) derives: 32 is twice 16, and 0.36067376022224085 is 1 / ln 16.
  EXPECT_EQ(out, R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9],[]]},"entry_point":[7,1]})");
  expect_same_graph(parse_hnsw_graph(out), graph);

  graph.entry_point.reset();
  // This id is 2^64 - 1, the largest an unsigned 64-bit number holds, so a reader or writer going
  // through a signed type or a double would change it. The suffix is needed because the literal
  // fits no signed 64-bit type.
  graph.set_lists(18446744073709551615ull, {{7}});
  // The writer appends to the string it is given, as outcome_of relies on. Without this the second
  // graph would follow the first in one text.
  out.clear();
  write_hnsw_graph(graph, out);
  expect_same_graph(parse_hnsw_graph(out), graph);
}

// Whatever a loaded graph holds is written back unchanged, in the order read: lists longer than the
// level-0 cap, ids that are no node, a node without lists, an entry point that is no node.
TEST(HnswJson, LoadedGraphWritesBackAsRead) {
  // The keys 9, 3, 1 are in descending order, so a writer that sorted them would be caught, and
  // the list [9,9] shows that repeated neighbours are kept. The multiplier has to be spelled 1.0
  // because the writer prints a whole number that way; with a plain 1 the text could not come back
  // byte for byte.
  const std::string text =
      R"({"m":2,"m_max0":4,"level_mult":1.0,"nodes":{"9":[[1,2,3,4,5,6,7],[8]],"3":[],"1":[[9,9]]},)"
      R"("entry_point":[42,3]})";
  std::string out;
  write_hnsw_graph(parse_hnsw_graph(text), out);
  EXPECT_EQ(out, text);
}

// Covers the accepted shapes of a graph: an object with its members in any order, or an array with
// the values in a fixed order. The first graph is checked member by member and then serves as the
// reference that the other forms are compared with.
TEST(HnswJson, ReadsObjectAndArrayForms) {
  const HnswGraph plain = parse_hnsw_graph(kBase + "}");
  EXPECT_EQ(plain.m, 16u);
  EXPECT_EQ(plain.m_max0, 32u);
  // Exact equality is meant here: a short fraction such as 0.36 must be read as the very double
  // the compiler makes of the same literal. Only expect_same_graph allows a difference.
  EXPECT_EQ(plain.level_mult, 0.36);
  EXPECT_EQ(plain.size(), 0u);
  // A missing entry_point is no error and reads as none, unlike a missing m or nodes, which the
  // refusals below cover.
  EXPECT_FALSE(plain.entry_point);

  // An unknown member is skipped whole. Its value is nested, so the reader has to step over the
  // inner array and object to find the brace that ends the graph.
  EXPECT_EQ(parse_hnsw_graph(kBase + R"(,"extra":[1,{"a":2}]})"), plain);
  // The array form gives m, m_max0, level_mult, nodes and entry_point by position, so a graph
  // without an entry point must say null. The blanks in front check that leading whitespace is
  // skipped.
  EXPECT_EQ(parse_hnsw_graph(" \t\n[16,32,0.36,{},null]"), plain);
  // All members are in reverse order, and the multiplier is written as an integer, which must
  // still be read as the double 1.0.
  EXPECT_EQ(parse_hnsw_graph(R"({"nodes":{},"level_mult":1,"m_max0":4,"m":2})").level_mult, 1.0);

  const HnswGraph two_levels =
      parse_hnsw_graph(R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[6,7],[]]},"entry_point":[5,1]})");
  // The empty second list is a level without neighbours, not a missing level, so two lists must
  // come back.
  EXPECT_EQ(two_levels.lists(5), (std::vector<std::vector<NodeId>>{{6, 7}, {}}));
  EXPECT_EQ(*two_levels.entry_point, (HnswEntryPoint{5, 1}));
  // When a key is repeated, the later lists replace the earlier ones; they are neither joined nor
  // refused. A repeated member of the graph itself, by contrast, is an error, as the first refusal
  // below shows.
  EXPECT_EQ(parse_hnsw_graph(R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1]],"5":[[2]]}})").lists(5),
            (std::vector<std::vector<NodeId>>{{2}}));
}

// Each text breaks one rule of the graph's outer shape or of a single value. Only the start of the
// message is compared, and the position not at all.
TEST(HnswJson, Refusals) {
  struct Case {
    std::string text;
    std::string expected_start;
  };
  // Some pairs differ by rule and not by chance. The object form may leave out entry_point, but an
  // array of four values is refused for its length. The third text lacks both m and nodes, and the
  // member declared first is the one reported. Too many values in an array give "trailing
  // characters", while too few give "invalid length".
  const std::vector<Case> cases = {
      {R"({"m":16,"m":16,"m_max0":32,"level_mult":0.36,"nodes":{}})", "duplicate field `m`"},
      {R"({"m":16,"m_max0":32,"level_mult":0.36})", "missing field `nodes`"},
      {R"({"m_max0":32,"level_mult":0.36})", "missing field `m`"},
      {"[16,32,0.36,{}]", "invalid length 4, expected struct HnswGraph with 5 elements"},
      {"[16,32,0.36,{},null,1]", "trailing characters"},
      {"\"graph\"", "invalid type: string \"graph\", expected struct HnswGraph"},
      {kBase + R"(,"entry_point":[5]})", "invalid length 1, expected a tuple of size 2"},
      {kBase + R"(,"entry_point":[5,1,2]})", "trailing characters"},
      {R"({"m":16,"m_max0":32,"level_mult":0.36,"nodes":{"x":[[1]]}})", "invalid value"},
      {R"({"m":-1,"m_max0":32,"level_mult":0.36,"nodes":{}})", "invalid value"},
  };
  for (const Case& c : cases) {
    // Calling rfind with position 0 can match only at the very start, so a result of 0 means the
    // message begins with the expected words. Where they occur later or not at all the result is
    // npos, and the check fails.
    EXPECT_EQ(error_of(c.text).rfind(c.expected_start, 0), 0u) << c.text << " -> " << error_of(c.text);
  }
}

// What the reader gives for a text: the graph's slot count and its written form, or the error's
// line, column and message.
std::string outcome_of(std::string_view text) {
  try {
    const HnswGraph graph = parse_hnsw_graph(text);
    // The slot count goes in front because the written form cannot show ghosts, ids that some list
    // names but that are no node. For nodes 5 with [[6,7],[6]] and 6 with [[5]] the count is 3:
    // slots for 5 and 6, and one for the ghost 7.
    std::string out = "slots " + std::to_string(graph.table.slot_count()) + " ";
    write_hnsw_graph(graph, out);
    return out;
  } catch (const JsonError& e) {
    // The position is part of the outcome, so two ways of reading must agree on where they stop
    // and not just on the message. In the refusal of the key "-1" the column is 46: 42 bytes come
    // before the key, and its closing quote is the fourth byte of it.
    return std::to_string(e.line()) + ":" + std::to_string(e.column()) + " " + e.message();
  }
}

// Small enough to be cut at each byte, yet it holds what is hard to read: a key and a neighbour of
// 20 digits, the largest 64-bit id, an empty level and an entry point. The ids take four slots, as
// the last list names a node that already has one.
const std::string kSmallGraph =
    R"({"m":2,"m_max0":4,"level_mult":1.0,"nodes":{"12345678901234567890":[[1,18446744073709551615],[]],)"
    R"("7":[[12345678901234567890]]},"entry_point":[7,1]})";

// What the reader gives for the small graph read inside `depth` arrays, which take from the nesting
// budget the graph's own arrays need.
std::string nested_outcome_of(std::size_t depth) {
  // The closing brackets only make the text well formed. Nothing reads them, since the function
  // stops once the graph has been taken from the cursor.
  const std::string text = std::string(depth, '[') + kSmallGraph + std::string(depth, ']');
  try {
    JsonCursor c(text);
    // Each array entered takes one level of the cursor's nesting budget and is not left again, so
    // the graph starts with depth levels fewer than it would have at the top of a text.
    for (std::size_t i = 0; i < depth; ++i) c.begin_seq("a sequence");
    // The graph is read from the cursor where it stands, not from the start of a text as
    // parse_hnsw_graph does; this is what allows a graph to sit inside other JSON.
    const HnswGraph graph = deserialize_hnsw_graph(c);
    std::string out = "slots " + std::to_string(graph.table.slot_count()) + " ";
    write_hnsw_graph(graph, out);
    return out;
  } catch (const JsonError& e) {
    return std::to_string(e.line()) + ":" + std::to_string(e.column()) + " " + e.message();
  }
}

// Texts with what the reader gives for them: odd whitespace, repeated ids, empty and long lists, keys
// and ids at and past the edges of u64, and damage of every kind the lists can hold.
const std::vector<std::pair<std::string, std::string>> kReads = {
    // Plain and odd whitespace.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[6,7],[6]],"6":[[5]]},"entry_point":[5,1]})",
     "slots 3 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6,7],[6]],\"6\":[[5]]},\"entry_point\":[5,1]}"},
    {"{\"m\":2,\"m_max0\":4,\"level_mult\":1,\"nodes\":{ \"5\" : [ [ 6 , 7 ] ,\n[ ] ] ,\t\"6\":[[5] ]\r\n}}",
     "slots 3 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6,7],[]],\"6\":[[5]]},\"entry_point\":null}"},
    {"{\"m\":2,\"m_max0\":4,\"level_mult\":1,\"nodes\":{\"5\":[[6,\n7]],\"6\":[\t[5]]}}",
     "slots 3 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6,7]],\"6\":[[5]]},\"entry_point\":null}"},
    {R"({"nodes":{"5":[[6]]},"m":2,"m_max0":4,"level_mult":1})",
     "slots 2 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6]]},\"entry_point\":null}"},
    {R"([2,4,1,{"5":[[6,7]],"6":[]},null])",
     "slots 3 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6,7]],\"6\":[]},\"entry_point\":null}"},
    // Repeated ids keep their last lists and their first place; ghosts named earlier stay.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,2]],"6":[[5]],"5":[[6]]}})",
     "slots 4 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[6]],\"6\":[[5]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1],[2]],"5":[]}})",
     "slots 3 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[]},\"entry_point\":null}"},
    // Empty levels, long rows, a node listing itself.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[],"6":[[]],"7":[[],[],[]]}})",
     "slots 3 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[],\"6\":[[]],\"7\":[[],[],[]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":2,"level_mult":1,"nodes":{"5":[[1,2,3,4,5,6],[1,2,3]]}})",
     "slots 6 "
     "{\"m\":2,\"m_max0\":2,\"level_mult\":1.0,\"nodes\":{\"5\":[[1,2,3,4,5,6],[1,2,3]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":0,"level_mult":1,"nodes":{"5":[[5,5]]}})",
     "slots 1 {\"m\":2,\"m_max0\":0,\"level_mult\":1.0,\"nodes\":{\"5\":[[5,5]]},\"entry_point\":null}"},
    // Keys.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"007":[[0]],"0":[]}})",
     "slots 2 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"7\":[[0]],\"0\":[]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"000000000000000000000018446744073709551615":[]}})",
     "slots 1 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"18446744073709551615\":[]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"18446744073709551615":[[18446744073709551615]]}})",
     "slots 1 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"18446744073709551615\":[[18446744073709551615]]},\"entry_"
     "point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"18446744073709551616":[]}})",
     "1:64 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"99999999999999999999":[]}})",
     "1:64 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"123456789012345678901":[]}})",
     "1:65 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"-1":[]}})",
     "1:46 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"+1":[]}})",
     "1:46 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"":[]}})",
     "1:44 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"1a":[]}})",
     "1:46 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{" 1":[]}})",
     "1:46 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"1 ":[]}})",
     "1:46 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"1.0":[]}})",
     "1:47 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"1e2":[]}})",
     "1:47 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"\u0031\u0032":[[12]]}})",
     "slots 1 {\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"12\":[[12]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"1\"":[]}})",
     "1:47 invalid value: expected key to be a number in quotes"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"12)"
     "\x01"
     R"(":[]}})",
     "1:46 control character (\\u0000-\\u001F) found while parsing a string"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"12\x":[]}})", "1:47 invalid escape"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{5:[]}})", "1:43 key must be a string"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5"[]}})", "1:46 expected `:`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[],}})", "1:50 trailing comma"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[]"6":[]}})", "1:49 expected `,` or `}`"},
    // Ids in lists.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[18446744073709551616]]}})",
     "1:68 invalid type: floating point `18446744073709552000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[99999999999999999999]]}})",
     "1:68 invalid type: floating point `100000000000000000000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1234567890123456789012]]}})",
     "1:70 invalid type: floating point `1.2345678901234568e21`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[-1]]}})", "1:50 invalid value: integer `-1`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[-0]]}})",
     "1:50 invalid type: floating point `-0.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[01]]}})", "1:50 invalid number"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1.5]]}})",
     "1:51 invalid type: floating point `1.5`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1e3]]}})",
     "1:51 invalid type: floating point `1000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[12345678901234567890.0]]}})",
     "1:70 invalid type: floating point `12345678901234567000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,"2"]]}})", "1:53 invalid type: string \"2\", expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[null]]}})", "1:52 invalid type: null, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[true]]}})", "1:52 invalid type: boolean `true`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[[1]]]}})", "1:48 invalid type: sequence, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,]]}})", "1:51 trailing comma"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1 2]]}})", "1:51 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1],]}})", "1:52 trailing comma"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1][2]]}})", "1:51 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[,1]]}})", "1:49 expected value"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1}}})", "1:50 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[1]}})", "1:48 invalid type: integer `1`, expected a sequence"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":{}}})", "1:46 invalid type: map, expected a sequence"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":null}})", "1:50 invalid type: null, expected a sequence"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[x]]}})", "1:49 expected value"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":[]})", "1:41 invalid type: sequence, expected a map"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":null})", "1:45 invalid type: null, expected a map"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{},"nodes":{}})", "1:51 duplicate field `nodes`"},
    // Ids long enough to be read a word at a time: every length up to 20 digits, past u64, too many
    // digits, leading zeros, fractions, exponents, other bytes, and lists of every shape.
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,12,123456789,1234567890123456,12345678901234567,18446744073709551615,18446744073709551614,10000000000000000000,9999999999999999999,12345678,123456781234567812]],"6":[[0,7]]},"entry_point":null})",
     "slots 15 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[1,12,123456789,1234567890123456,12345678901234567,"
     "18446744073709551615,18446744073709551614,10000000000000000000,9999999999999999999,12345678,123456781234567812]],"
     "\"6\":[[0,7]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1234567890123456]],"6":[[12345678901234567890],[1234567890123456789]]},"entry_point":null})",
     "slots 5 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[1234567890123456]],\"6\":[[12345678901234567890],["
     "1234567890123456789]]},\"entry_point\":null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[18446744073709551616,1,2,3,4,5]]},"entry_point":null})",
     "1:68 invalid type: floating point `18446744073709552000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[99999999999999999999,1,2,3,4,5]]},"entry_point":null})",
     "1:68 invalid type: floating point `100000000000000000000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[123456789012345678901,1,2,3,4,5]]},"entry_point":null})",
     "1:69 invalid type: floating point `123456789012345680000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[012345678901234567,1,2,3,4,5]]},"entry_point":null})",
     "1:50 invalid number"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[00,1,2,3,4,5,6,7,8,9,10,11,12]]},"entry_point":null})",
     "1:50 invalid number"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1234567890123456.5,1,2,3,4,5]]},"entry_point":null})",
     "1:66 invalid type: floating point `1234567890123456.5`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[12345678901234567890e0,1,2,3]]},"entry_point":null})",
     "1:70 invalid type: floating point `12345678901234567000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1234567890123456E5,1,2,3,4,5]]},"entry_point":null})",
     "1:66 invalid type: floating point `123456789012345600000.0`, expected u64"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[12345678)"
     "\xc3\xa9"
     R"(,1,2,3,4,5,6,7]]},"entry_point":null})",
     "1:57 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[12345678901234567890 ,1,2,3,4,5]]},"entry_point":null})",
     "slots 6 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[12345678901234567890,1,2,3,4,5]]},\"entry_point\":"
     "null}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[12345678-1234567,1,2,3,4,5]]},"entry_point":null})",
     "1:57 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1234567812345678:1,2,3,4,5]]},"entry_point":null})",
     "1:65 expected `,` or `]`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,2],[3,4]],"6":[[5],[5],[5]],"7":[[]],"8":[]},"entry_point":[5,1]})",
     "slots 8 "
     "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"5\":[[1,2],[3,4]],\"6\":[[5],[5],[5]],\"7\":[[]],\"8\":[]},"
     "\"entry_point\":[5,1]}"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,2]]],"6":[[5]]},"entry_point":null})",
     "1:54 expected `,` or `}`"},
    {R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1,2],"6":[[5]]},"entry_point":null})",
     "1:56 invalid type: string \"6\", expected a sequence"},
};

// What the reader gives for the small graph cut to each length, from 0 up.
const std::vector<std::string> kCutReads = {
    "1:0 EOF while parsing a value",     "1:1 EOF while parsing an object",   "1:2 EOF while parsing a string",
    "1:3 EOF while parsing a string",    "1:4 EOF while parsing an object",   "1:5 EOF while parsing a value",
    "1:6 EOF while parsing an object",   "1:7 EOF while parsing a value",     "1:8 EOF while parsing a string",
    "1:9 EOF while parsing a string",    "1:10 EOF while parsing a string",   "1:11 EOF while parsing a string",
    "1:12 EOF while parsing a string",   "1:13 EOF while parsing a string",   "1:14 EOF while parsing a string",
    "1:15 EOF while parsing an object",  "1:16 EOF while parsing a value",    "1:17 EOF while parsing an object",
    "1:18 EOF while parsing a value",    "1:19 EOF while parsing a string",   "1:20 EOF while parsing a string",
    "1:21 EOF while parsing a string",   "1:22 EOF while parsing a string",   "1:23 EOF while parsing a string",
    "1:24 EOF while parsing a string",   "1:25 EOF while parsing a string",   "1:26 EOF while parsing a string",
    "1:27 EOF while parsing a string",   "1:28 EOF while parsing a string",   "1:29 EOF while parsing a string",
    "1:30 EOF while parsing an object",  "1:31 EOF while parsing a value",    "1:32 EOF while parsing an object",
    "1:33 EOF while parsing a value",    "1:34 EOF while parsing an object",  "1:35 EOF while parsing a value",
    "1:36 EOF while parsing a string",   "1:37 EOF while parsing a string",   "1:38 EOF while parsing a string",
    "1:39 EOF while parsing a string",   "1:40 EOF while parsing a string",   "1:41 EOF while parsing a string",
    "1:42 EOF while parsing an object",  "1:43 EOF while parsing a value",    "1:44 EOF while parsing an object",
    "1:45 EOF while parsing a string",   "1:46 EOF while parsing a string",   "1:47 EOF while parsing a string",
    "1:48 EOF while parsing a string",   "1:49 EOF while parsing a string",   "1:50 EOF while parsing a string",
    "1:51 EOF while parsing a string",   "1:52 EOF while parsing a string",   "1:53 EOF while parsing a string",
    "1:54 EOF while parsing a string",   "1:55 EOF while parsing a string",   "1:56 EOF while parsing a string",
    "1:57 EOF while parsing a string",   "1:58 EOF while parsing a string",   "1:59 EOF while parsing a string",
    "1:60 EOF while parsing a string",   "1:61 EOF while parsing a string",   "1:62 EOF while parsing a string",
    "1:63 EOF while parsing a string",   "1:64 EOF while parsing a string",   "1:65 EOF while parsing a string",
    "1:66 EOF while parsing an object",  "1:67 EOF while parsing a value",    "1:68 EOF while parsing a list",
    "1:69 EOF while parsing a list",     "1:70 EOF while parsing a list",     "1:71 EOF while parsing a value",
    "1:72 EOF while parsing a list",     "1:73 EOF while parsing a list",     "1:74 EOF while parsing a list",
    "1:75 EOF while parsing a list",     "1:76 EOF while parsing a list",     "1:77 EOF while parsing a list",
    "1:78 EOF while parsing a list",     "1:79 EOF while parsing a list",     "1:80 EOF while parsing a list",
    "1:81 EOF while parsing a list",     "1:82 EOF while parsing a list",     "1:83 EOF while parsing a list",
    "1:84 EOF while parsing a list",     "1:85 EOF while parsing a list",     "1:86 EOF while parsing a list",
    "1:87 EOF while parsing a list",     "1:88 EOF while parsing a list",     "1:89 EOF while parsing a list",
    "1:90 EOF while parsing a list",     "1:91 EOF while parsing a list",     "1:92 EOF while parsing a list",
    "1:93 EOF while parsing a value",    "1:94 EOF while parsing a list",     "1:95 EOF while parsing a list",
    "1:96 EOF while parsing an object",  "1:97 EOF while parsing a value",    "1:98 EOF while parsing a string",
    "1:99 EOF while parsing a string",   "1:100 EOF while parsing an object", "1:101 EOF while parsing a value",
    "1:102 EOF while parsing a list",    "1:103 EOF while parsing a list",    "1:104 EOF while parsing a list",
    "1:105 EOF while parsing a list",    "1:106 EOF while parsing a list",    "1:107 EOF while parsing a list",
    "1:108 EOF while parsing a list",    "1:109 EOF while parsing a list",    "1:110 EOF while parsing a list",
    "1:111 EOF while parsing a list",    "1:112 EOF while parsing a list",    "1:113 EOF while parsing a list",
    "1:114 EOF while parsing a list",    "1:115 EOF while parsing a list",    "1:116 EOF while parsing a list",
    "1:117 EOF while parsing a list",    "1:118 EOF while parsing a list",    "1:119 EOF while parsing a list",
    "1:120 EOF while parsing a list",    "1:121 EOF while parsing a list",    "1:122 EOF while parsing a list",
    "1:123 EOF while parsing a list",    "1:124 EOF while parsing a list",    "1:125 EOF while parsing an object",
    "1:126 EOF while parsing an object", "1:127 EOF while parsing a value",   "1:128 EOF while parsing a string",
    "1:129 EOF while parsing a string",  "1:130 EOF while parsing a string",  "1:131 EOF while parsing a string",
    "1:132 EOF while parsing a string",  "1:133 EOF while parsing a string",  "1:134 EOF while parsing a string",
    "1:135 EOF while parsing a string",  "1:136 EOF while parsing a string",  "1:137 EOF while parsing a string",
    "1:138 EOF while parsing a string",  "1:139 EOF while parsing a string",  "1:140 EOF while parsing an object",
    "1:141 EOF while parsing a value",   "1:142 EOF while parsing a list",    "1:143 EOF while parsing a list",
    "1:144 EOF while parsing a value",   "1:145 EOF while parsing a list",    "1:146 EOF while parsing an object",
};

// The reader's fast path for plain lists gives what the general reader gives: the values, the
// table's slots (ghosts included) and order, or the same error at the same place.
TEST(HnswJson, ReadsAsTheGeneralReader) {
  // Several kinds of damage occur twice in the table, in a short list and in one with more ids
  // behind it, so that both ways of reading digits meet them. For instance 18446744073709551616,
  // one past the largest id, must fail at column 68 in either: 48 bytes come before it and its
  // 20th digit is the 68th.
  for (const auto& [text, outcome] : kReads) EXPECT_EQ(outcome_of(text), outcome) << text;
  // This must stop the test when it fails, because the loop below uses n as an index into
  // kCutReads. The graph has 147 bytes, so the cuts to 0 through 146 bytes need 147 entries; a
  // change to kSmallGraph needs new entries too.
  ASSERT_EQ(kCutReads.size(), kSmallGraph.size());
  // The full length is left out, since the closing brace is the last byte and each shorter text is
  // therefore incomplete. The expected column equals n, the number of bytes present. A cut inside
  // a number leaves digits that would be a valid id, yet the error must still be the end of the
  // text and not a shorter id taken as read.
  for (std::size_t n = 0; n < kSmallGraph.size(); ++n) {
    EXPECT_EQ(outcome_of(kSmallGraph.substr(0, n)), kCutReads[n]) << kSmallGraph.substr(0, n);
  }
  // The four slots are 12345678901234567890, 1, 18446744073709551615 and 7, where 1 and
  // 18446744073709551615 are ghosts. The same string serves for the uncut text and for the nested
  // reading, which must not differ.
  const std::string whole =
      "slots 4 "
      "{\"m\":2,\"m_max0\":4,\"level_mult\":1.0,\"nodes\":{\"12345678901234567890\":[[1,18446744073709551615],[]],"
      "\"7\":[[12345678901234567890]]},\"entry_point\":[7,1]}";
  EXPECT_EQ(outcome_of(kSmallGraph), whole);
  // Its lists need two more levels of the nesting budget than the arrays around it leave.
  EXPECT_EQ(nested_outcome_of(123), whole);
  // The graph object, its nodes, a node's lists and one list nest four deep. Inside 123 arrays
  // that makes 127 levels, which still passes; inside 124 it makes 128, which is refused. The
  // column shows the bracket at fault: 124 for the arrays in front plus 69, where the first inner
  // list of the graph opens.
  EXPECT_EQ(nested_outcome_of(124), "1:193 recursion limit exceeded");
}

}  // namespace
}  // namespace varnoke
