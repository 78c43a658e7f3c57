// The graph traversal steps, run from step lists in their JSON form: the listed edge cases, a
// comparison with a brute-force walk over random graphs (in memory and on a paged handle after a
// compaction and later writes), and termination on cycles and deep hop counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "../storage/temp_dir.h"
#include "common/hash.h"
#include "core/database.h"
#include "exec/pipeline.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "plan/plan_json.h"

namespace varnoke {
namespace {

// Runs graph steps given as JSON and checks the ids they return, first on a small hand-built graph
// and then against Reference, a second walker over plain maps. Slugs and edge types enter the JSON
// as the decimal text of their seahash, and the expected slugs are hashed the same way, so both
// sides meet as numeric ids. The random tests write each node and edge to the database and to
// Reference, and compare_with_walk then puts the same questions to both. A write made to only one
// of them would make the comparison meaningless.
std::string id(std::string_view slug) { return std::to_string(seahash(slug)); }

std::vector<NodeId> run_json(const Database& db, const std::string& json) {
  return run_steps(db, parse_step_list(json));
}

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Keeps argument order and repeats, so comparing against it without sorting also pins the order of
// the result.
std::vector<NodeId> ids_of(std::initializer_list<const char*> slugs) {
  std::vector<NodeId> out;
  for (const char* s : slugs) out.push_back(seahash(s));
  return out;
}

void add_nodes(Database& db, std::initializer_list<const char*> slugs) {
  for (const char* s : slugs) db.put_node(s, "{\"_collection\": \"g\"}");
}

TEST(GraphSteps, ListedCases) {
  Database db;
  add_nodes(db, {"g/a", "g/b", "g/c", "g/d", "g/e", "g/x"});
  const std::string t = std::to_string(seahash("t"));
  // The array is left open; each use appends its step and the closing bracket.
  const std::string one = "[{\"One\":" + id("g/a") + "}";
  db.link("g/a", "g/b", "t");
  // The same edge a second time: Forward must still give g/b once.
  db.link("g/a", "g/b", "t");
  db.link("g/a", "g/x", "u");
  EXPECT_EQ(run_json(db, one + ",{\"Forward\":" + t + "}]"), ids_of({"g/b"}));
  EXPECT_EQ(run_json(db, "[{\"One\":" + id("g/x") + "},{\"Backward\":" + std::to_string(seahash("u")) + "}]"),
            ids_of({"g/a"}));
  EXPECT_TRUE(run_json(db, "[{\"One\":" + id("g/x") + "},{\"Forward\":" + t + "}]").empty());
  // g/gone is linked to but never put as a node, so Forward must leave it out.
  db.link("g/a", "g/gone", "t");
  EXPECT_EQ(run_json(db, one + ",{\"Forward\":" + t + "}]"), ids_of({"g/b"}));

  // a -t-> b -t-> c -t-> d -t-> e, and e -u-> a closes a cycle.
  db.link("g/b", "g/c", "t");
  db.link("g/c", "g/d", "t");
  db.link("g/d", "g/e", "t");
  db.link("g/e", "g/a", "u");
  auto typed = [&](std::uint32_t min, std::uint32_t max) {
    return run_json(db, one + ",{\"HopsTyped\":{\"type_hash\":" + t + ",\"min_depth\":" + std::to_string(min) +
                            ",\"max_depth\":" + std::to_string(max) + "}}]");
  };
  // Distances over t from g/a are b 1, c 2, d 3 and e 4, so the range 2 to 3 gives c and d.
  EXPECT_EQ(typed(2, 3), ids_of({"g/c", "g/d"}));
  // A minimum of 0 does not bring in the start node: g/a is absent.
  EXPECT_EQ(typed(0, 1), ids_of({"g/b"}));
  EXPECT_TRUE(typed(1, 0).empty());
  // The walk has to end when it runs out of new nodes, not by counting to the maximum. g/a stays
  // out because the edge back to it has type u.
  EXPECT_EQ(typed(1, 4000000000), ids_of({"g/b", "g/c", "g/d", "g/e"}));
  // Hops follows edges of any type and keeps the start, so x is reached over u.
  EXPECT_EQ(sorted(run_json(db, one + ",{\"Hops\":1}]")), sorted(ids_of({"g/a", "g/b", "g/x"})));
  EXPECT_EQ(sorted(run_json(db, one + ",{\"Hops\":4000000000}]")),
            sorted(ids_of({"g/a", "g/b", "g/c", "g/d", "g/e", "g/x"})));
  // A repeated start comes out once and an id without a node is dropped, even at zero hops.
  EXPECT_EQ(run_json(db, "[{\"Many\":[" + id("g/a") + "," + id("g/a") + "," + id("g/none") + "]},{\"Hops\":0}]"),
            ids_of({"g/a"}));

  // With a self-loop the start is its own neighbour at distance 1, so HopsTyped does return it.
  db.link("g/d", "g/d", "s");
  EXPECT_EQ(run_json(db, "[{\"One\":" + id("g/d") + "},{\"HopsTyped\":{\"type_hash\":" + std::to_string(seahash("s")) +
                             ",\"min_depth\":1,\"max_depth\":1}}]"),
            ids_of({"g/d"}));

  // Leaves filters the set as it stands: e goes because of its edge to a, and x stays both times.
  const std::string set = "[{\"Many\":[" + id("g/e") + "," + id("g/x") + "," + id("g/x") + "]}";
  EXPECT_EQ(run_json(db, set + ",\"Leaves\"]"), ids_of({"g/x", "g/x"}));
  add_nodes(db, {"g/lone"});
  EXPECT_EQ(run_json(db, "[{\"Many\":[" + id("g/lone") + "," + id("g/b") + "]},\"Roots\"]"), ids_of({"g/lone"}));

  // An empty set stays empty; a graph step first in a pipeline has nothing to start from.
  for (const char* step : {"{\"Forward\":1}", "{\"Backward\":1}", "{\"Hops\":3}", "\"Leaves\"", "\"Roots\"",
                           "{\"HopsTyped\":{\"type_hash\":1,\"min_depth\":1,\"max_depth\":3}}"}) {
    EXPECT_TRUE(run_json(db, std::string("[") + step + "]").empty()) << step;
    EXPECT_TRUE(run_json(db, "[{\"One\":" + id("g/none") + "}," + step + "]").empty()) << step;
  }
}

struct Edge {
  std::string from, to, type;
};

// Adjacency by slug: `out` maps a source to (target, type) pairs and `in` maps a target to
// (source, type) pairs. `nodes` holds the slugs that were really put, since an edge may name one
// that was not.
struct Reference {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> out, in;
  std::set<std::string> nodes;

  std::vector<std::string> step(const std::vector<std::string>& from, const std::string& type, bool back) const {
    std::set<std::string> got;
    for (const auto& n : from) {
      // The conditional yields a reference to one of the two maps, not a copy, so the iterator may
      // be compared with end() from the next, identical expression.
      auto it = (back ? in : out).find(n);
      if (it == (back ? in : out).end()) continue;
      for (const auto& [m, t] : it->second) {
        if (t == type && nodes.contains(m)) got.insert(m);
      }
    }
    return {got.begin(), got.end()};
  }
  // Every node whose shortest distance (over `type`, or any) is within [min, max]; with `keep_start`
  // the start nodes at distance 0 too.
  std::vector<std::string> within(const std::vector<std::string>& from, const std::string* type, std::uint32_t min,
                                  std::uint32_t max, bool keep_start) const {
    std::map<std::string, std::uint32_t> dist;
    std::vector<std::string> frontier;
    // Without `keep_start` the starts have no distance yet, so a cycle leading back to one can
    // still record it at 1 or more.
    if (keep_start) {
      for (const auto& n : from) dist.emplace(n, 0);
    }
    frontier = from;
    for (std::uint32_t d = 1; d <= max && !frontier.empty(); ++d) {
      std::vector<std::string> next;
      for (const auto& n : frontier) {
        auto it = out.find(n);
        if (it == out.end()) continue;
        for (const auto& [m, t] : it->second) {
          // The type test must come first: emplace marks m as visited, and an edge of another type
          // must not do that. As the walk goes level by level, the first distance stored is the
          // shortest, and a refused emplace stops cycles.
          if ((type == nullptr || t == *type) && dist.emplace(m, d).second) next.push_back(m);
        }
      }
      frontier = std::move(next);
    }
    std::vector<std::string> got;
    for (const auto& [n, d] : dist) {
      if (d >= min && nodes.contains(n)) got.push_back(n);
    }
    return got;
  }
};

// Sorting comes after hashing because slug order says nothing about id order.
std::vector<NodeId> sorted_ids(const std::vector<std::string>& slugs) {
  std::vector<NodeId> out;
  for (const auto& s : slugs) out.push_back(seahash(s));
  return sorted(out);
}

// Needs at least one node in `ref`, as starts are drawn modulo the node count.
void compare_with_walk(const Database& db, const Reference& ref, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> all(ref.nodes.begin(), ref.nodes.end());
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> start;
    std::string many = "[{\"Many\":[";
    for (int i = 0; i < 3; ++i) {
      // Draws may repeat a node, which exercises the handling of duplicates in the start set.
      start.push_back(all[rng() % all.size()]);
      many += (i ? "," : "") + id(start.back());
    }
    many += "]}";
    const std::string type = rng() % 2 ? "x" : "y";
    const std::string th = std::to_string(seahash(type));
    // The minimum is 0 to 2 and the maximum 0 to 4, so reversed ranges such as 2 to 1 turn up and
    // must give nothing.
    const std::uint32_t min = rng() % 3, max = rng() % 5;
    EXPECT_EQ(sorted(run_json(db, many + ",{\"Forward\":" + th + "}]")), sorted_ids(ref.step(start, type, false)));
    EXPECT_EQ(sorted(run_json(db, many + ",{\"Backward\":" + th + "}]")), sorted_ids(ref.step(start, type, true)));
    EXPECT_EQ(sorted(run_json(db, many + ",{\"Hops\":" + std::to_string(max) + "}]")),
              sorted_ids(ref.within(start, nullptr, 0, max, true)));
    // The reference takes a minimum of 0 as 1 and leaves the starts unrecorded, matching the
    // listed case where the range 0 to 1 gives only g/b.
    EXPECT_EQ(sorted(run_json(db, many + ",{\"HopsTyped\":{\"type_hash\":" + th + ",\"min_depth\":" +
                                      std::to_string(min) + ",\"max_depth\":" + std::to_string(max) + "}}]")),
              sorted_ids(ref.within(start, &type, std::max<std::uint32_t>(min, 1), max, false)));
    std::vector<NodeId> leaves, roots;
    for (const auto& n : start) {
      auto o = ref.out.find(n);
      auto i = ref.in.find(n);
      // record() creates a map entry only along with an edge, so a missing key means no edge of
      // any type in that direction.
      if (o == ref.out.end()) leaves.push_back(seahash(n));
      if (i == ref.in.end()) roots.push_back(seahash(n));
    }
    // Compared unsorted: Leaves and Roots must keep the order and repeats of the start set.
    EXPECT_EQ(run_json(db, many + ",\"Leaves\"]"), leaves);
    EXPECT_EQ(run_json(db, many + ",\"Roots\"]"), roots);
  }
}

std::vector<Edge> random_edges(std::uint32_t seed, int nodes, int count) {
  std::mt19937 rng(seed);
  std::vector<Edge> edges;
  for (int i = 0; i < count; ++i) {
    // Braced initializers are evaluated left to right, so a seed gives the same edges on each run.
    // Repeated edges and self-loops can occur.
    edges.push_back(
        {"g/n" + std::to_string(rng() % nodes), "g/n" + std::to_string(rng() % nodes), rng() % 2 ? "x" : "y"});
  }
  return edges;
}

void record(Reference& ref, const Edge& e) {
  ref.out[e.from].emplace_back(e.to, e.type);
  ref.in[e.to].emplace_back(e.from, e.type);
}

TEST(GraphSteps, MatchABruteForceWalkInMemory) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    Database db;
    Reference ref;
    for (int i = 0; i < 40; ++i) {
      const std::string slug = "g/n" + std::to_string(i);
      db.put_node(slug, "{\"_collection\": \"g\"}");
      ref.nodes.insert(slug);
    }
    for (const Edge& e : random_edges(seed, 40, 70)) {
      db.link(e.from, e.to, e.type);
      record(ref, e);
    }
    compare_with_walk(db, ref, seed);
  }
}

TEST(GraphSteps, MatchABruteForceWalkOnAPagedHandleWithLaterWrites) {
  testing::TempDir dir;
  Reference ref;
  const std::vector<Edge> edges = random_edges(9, 50, 90);
  {
    std::unique_ptr<Database> db = open_database(dir.path(), DatabaseOptions{});
    for (int i = 0; i < 40; ++i) {
      const std::string slug = "g/n" + std::to_string(i);
      db->put_node(slug, "{\"_collection\": \"g\"}");
      ref.nodes.insert(slug);
    }
    // These edges may name g/n40 to g/n49, which become nodes only after the reopening; from then
    // on such edges must count.
    for (std::size_t i = 0; i < 60; ++i) {
      db->link(edges[i].from, edges[i].to, edges[i].type);
      record(ref, edges[i]);
    }
    compact_database(*db);
  }
  DatabaseOptions paged;
  paged.paged = true;
  // The first handle is gone by now, its block having ended, so this one starts from what is on
  // disk.
  std::unique_ptr<Database> db = open_database(dir.path(), paged);
  // In another mode the comparison could pass without touching the paged path.
  ASSERT_EQ(db->mode(), DatabaseMode::Paged);
  for (int i = 40; i < 50; ++i) {
    const std::string slug = "g/n" + std::to_string(i);
    db->put_node(slug, "{\"_collection\": \"g\"}");
    ref.nodes.insert(slug);
  }
  // The last 30 of the 90 edges arrive after compaction, so answers must combine them with the 60
  // stored before.
  for (std::size_t i = 60; i < edges.size(); ++i) {
    db->link(edges[i].from, edges[i].to, edges[i].type);
    record(ref, edges[i]);
  }
  compare_with_walk(*db, ref, 9);
}

}  // namespace
}  // namespace varnoke
