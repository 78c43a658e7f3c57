#include "vector/hnsw_json.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace varnoke {
namespace {

const std::string kBase = R"({"m":16,"m_max0":32,"level_mult":0.36,"nodes":{})";

// The classic number reader may round a long fraction differently in the last bit.
void expect_same_graph(const HnswGraph& a, const HnswGraph& b) {
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.m_max0, b.m_max0);
  EXPECT_DOUBLE_EQ(a.level_mult, b.level_mult);
  EXPECT_EQ(a.ids(), b.ids());
  for (NodeId id : a.ids()) EXPECT_EQ(a.lists(id), b.lists(id)) << id;
  EXPECT_EQ(a.entry_point, b.entry_point);
}

std::string error_of(std::string_view text) {
  try {
    parse_hnsw_graph(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "no error";
}

TEST(HnswJson, WritesMembersInDeclaredOrder) {
  HnswGraph graph = HnswGraph::with_m(16);
  graph.set_lists(7, {{9}, {}});
  graph.entry_point = HnswEntryPoint{7, 1};
  std::string out;
  write_hnsw_graph(graph, out);
  EXPECT_EQ(out, R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9],[]]},"entry_point":[7,1]})");
  expect_same_graph(parse_hnsw_graph(out), graph);

  graph.entry_point.reset();
  graph.set_lists(18446744073709551615ull, {{7}});
  out.clear();
  write_hnsw_graph(graph, out);
  expect_same_graph(parse_hnsw_graph(out), graph);
}

// Whatever a loaded graph holds is written back unchanged, in the order read: lists longer than the
// level-0 cap, ids that are no node, a node without lists, an entry point that is no node.
TEST(HnswJson, LoadedGraphWritesBackAsRead) {
  const std::string text =
      R"({"m":2,"m_max0":4,"level_mult":1.0,"nodes":{"9":[[1,2,3,4,5,6,7],[8]],"3":[],"1":[[9,9]]},)"
      R"("entry_point":[42,3]})";
  std::string out;
  write_hnsw_graph(parse_hnsw_graph(text), out);
  EXPECT_EQ(out, text);
}

TEST(HnswJson, ReadsObjectAndArrayForms) {
  const HnswGraph plain = parse_hnsw_graph(kBase + "}");
  EXPECT_EQ(plain.m, 16u);
  EXPECT_EQ(plain.m_max0, 32u);
  EXPECT_EQ(plain.level_mult, 0.36);
  EXPECT_EQ(plain.size(), 0u);
  EXPECT_FALSE(plain.entry_point);

  EXPECT_EQ(parse_hnsw_graph(kBase + R"(,"extra":[1,{"a":2}]})"), plain);
  EXPECT_EQ(parse_hnsw_graph(" \t\n[16,32,0.36,{},null]"), plain);
  EXPECT_EQ(parse_hnsw_graph(R"({"nodes":{},"level_mult":1,"m_max0":4,"m":2})").level_mult, 1.0);

  const HnswGraph two_levels =
      parse_hnsw_graph(R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[6,7],[]]},"entry_point":[5,1]})");
  EXPECT_EQ(two_levels.lists(5), (std::vector<std::vector<NodeId>>{{6, 7}, {}}));
  EXPECT_EQ(*two_levels.entry_point, (HnswEntryPoint{5, 1}));
  EXPECT_EQ(parse_hnsw_graph(R"({"m":2,"m_max0":4,"level_mult":1,"nodes":{"5":[[1]],"5":[[2]]}})").lists(5),
            (std::vector<std::vector<NodeId>>{{2}}));
}

TEST(HnswJson, Refusals) {
  struct Case {
    std::string text;
    std::string expected_start;
  };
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
    EXPECT_EQ(error_of(c.text).rfind(c.expected_start, 0), 0u) << c.text << " -> " << error_of(c.text);
  }
}

}  // namespace
}  // namespace varnoke
