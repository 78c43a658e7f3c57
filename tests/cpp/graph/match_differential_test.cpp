// Random small graphs and random chains of one to three hops with WHERE conditions: the rows and the
// COUNT(*) of each MATCH query equal what a brute-force walk over the test's own copy of the graph
// gives, with the counting shortcuts on and off, in memory and in a paged directory written to after
// its compaction. The graphs hold edges to slugs that were never stored and to removed nodes.
// Conditions on the start variable and LIMITs give the rows of binding every row in every open mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "core/database.h"
#include "exec/rows.h"
#include "graph/count_shortcuts.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "stmt/routing.h"

namespace varnoke::graph {
namespace {

using varnoke::testing::TempDir;

struct Edge {
  int from, to;
  std::string type;
};

struct Hop {
  enum Dir { Out, In, Both } dir = Out;
  std::string type;  // empty: any
  int min = 1, max = 1;
  std::string text() const {
    std::string inner = type.empty() ? "" : ":" + type;
    if (max != 1 || min != 1) inner += "*" + std::to_string(min) + ".." + std::to_string(max);
    if (dir == In) return "<-[" + inner + "]-";
    return "-[" + inner + (dir == Out ? "]->" : "]-");
  }
};

struct Cond {
  int var;  // 0 = a, then one per hop
  std::string op;
  int value;
};

// The test's own copy of the graph: node i is "p/n{i}" (the last two in collection q), with an
// optional number v.
struct Model {
  std::vector<std::optional<int>> v;
  std::vector<bool> gone;  // never stored, or removed
  std::vector<Edge> edges;
  int p_count = 0;

  std::string slug(int i) const { return (i < p_count ? "p/n" : "q/n") + std::to_string(i); }
  std::string key(int i) const { return "n" + std::to_string(i); }

  // Ends of every walk of one hop from `node`: no visited set; a variable-length undirected hop never
  // steps straight back over the node it came from.
  std::vector<int> walk(const Hop& hop, int node) const {
    auto steps = [&](int at, int from, bool skip_back) {
      std::vector<int> out;
      auto take = [&](int neighbour, const Edge& e) {
        if (!hop.type.empty() && e.type != hop.type) return;
        if (gone[neighbour]) return;
        if (skip_back && neighbour == from) return;
        out.push_back(neighbour);
      };
      if (hop.dir != Hop::In) {
        for (const Edge& e : edges) {
          if (e.from == at) take(e.to, e);
        }
      }
      if (hop.dir != Hop::Out) {
        for (const Edge& e : edges) {
          if (e.to == at) take(e.from, e);
        }
      }
      return out;
    };
    if (hop.max == 1) return steps(node, node, false);
    std::vector<int> ends;
    std::vector<std::pair<int, int>> frontier{{node, node}};
    for (int depth = 1; depth <= hop.max && !frontier.empty(); ++depth) {
      std::vector<std::pair<int, int>> next;
      for (const auto& [at, from] : frontier) {
        for (int n : steps(at, from, hop.dir == Hop::Both)) next.emplace_back(n, at);
      }
      if (depth >= hop.min) {
        for (const auto& [n, from] : next) ends.push_back(n);
      }
      frontier = std::move(next);
    }
    return ends;
  }

  bool holds(const Cond& c, int node) const {
    if (gone[node] || !v[node]) return false;
    const int x = *v[node];
    if (c.op == "=") return x == c.value;
    if (c.op == "<>") return x != c.value;
    if (c.op == "<") return x < c.value;
    return x >= c.value;
  }

  // Every row (a, targets...) of the chain from the members of p, sorted.
  std::vector<std::vector<int>> rows(const std::vector<Hop>& hops, const std::vector<Cond>& conds) const {
    std::vector<std::vector<int>> done, current;
    for (int i = 0; i < p_count; ++i) {
      if (!gone[i]) current.push_back({i});
    }
    for (const Hop& hop : hops) {
      std::vector<std::vector<int>> next;
      for (const auto& row : current) {
        for (int end : walk(hop, row.back())) {
          next.push_back(row);
          next.back().push_back(end);
        }
      }
      current = std::move(next);
    }
    for (const auto& row : current) {
      if (std::all_of(conds.begin(), conds.end(), [&](const Cond& c) { return holds(c, row[c.var]); })) {
        done.push_back(row);
      }
    }
    std::sort(done.begin(), done.end());
    return done;
  }
};

constexpr const char* kVars[] = {"a", "b", "c", "d"};

std::string query_text(const std::vector<Hop>& hops, const std::vector<Cond>& conds, bool count) {
  std::string items;
  for (std::size_t i = 0; i <= hops.size(); ++i) {
    items += std::string(i ? ", " : "") + kVars[i] + "._key AS " + kVars[i];
  }
  std::string text = "SELECT " + (count ? std::string("COUNT(*) AS n") : items) + " FROM MATCH (a:p)";
  for (std::size_t i = 0; i < hops.size(); ++i) text += hops[i].text() + "(" + kVars[i + 1] + ")";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    text += (i ? " AND " : " WHERE ") + std::string(kVars[conds[i].var]) + ".v " + conds[i].op + " " +
            std::to_string(conds[i].value);
  }
  return text;
}

std::vector<HitRow> run(const Database& db, const std::string& text) {
  return execute_pipeline(stmt::run_query(db, text));
}

std::vector<std::vector<int>> engine_rows(const Database& db, const std::string& text, std::size_t width) {
  std::vector<std::vector<int>> rows;
  for (const HitRow& hit : run(db, text)) {
    std::vector<int> row;
    for (std::size_t i = 0; i < width; ++i) row.push_back(std::stoi(hit.value->get(kVars[i])->as_string().substr(1)));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::uint64_t engine_count(const Database& db, const std::string& text) {
  const std::vector<HitRow> rows = run(db, text);
  return rows.size() == 1 ? rows.front().value->get("n")->as_u64() : 0;
}

class ShortcutSwitch {
 public:
  explicit ShortcutSwitch(bool on) { set_match_shortcuts_enabled(on); }
  ~ShortcutSwitch() { set_match_shortcuts_enabled(true); }
};

void add_node(Database& db, Model& m, std::mt19937& rng) {
  const int i = static_cast<int>(m.v.size());
  std::optional<int> v;
  if (rng() % 5 != 0) v = static_cast<int>(rng() % 5);
  m.v.push_back(v);
  m.gone.push_back(false);
  const std::string collection = i < m.p_count ? "p" : "q";
  std::string doc = "{\"_collection\": \"" + collection + "\"" + (v ? ", \"v\": " + std::to_string(*v) : "") + "}";
  db.put_node(m.slug(i), doc);
}

void add_edges(Database& db, Model& m, std::mt19937& rng, int count) {
  const int n = static_cast<int>(m.v.size());
  for (int k = 0; k < count; ++k) {
    Edge e{static_cast<int>(rng() % n), static_cast<int>(rng() % n), rng() % 2 ? "r" : "s"};
    if (rng() % 3 == 0) {
      db.link_meta(m.slug(e.from), m.slug(e.to), e.type, "{\"w\": " + std::to_string(rng() % 4) + "}");
    } else {
      db.link(m.slug(e.from), m.slug(e.to), e.type);
    }
    m.edges.push_back(e);
  }
}

// Ids that edges may name but that hold no node: a slug never stored, and a removed node (its
// edges go with it; later edges may name it again).
void add_ghost(Model& m) {
  m.v.push_back(std::nullopt);
  m.gone.push_back(true);
}

void remove_node(Database& db, Model& m, int i) {
  db.remove_node(m.slug(i));
  m.gone[i] = true;
}

std::vector<Hop> random_hops(std::mt19937& rng) {
  std::vector<Hop> hops(1 + rng() % 3);
  for (Hop& hop : hops) {
    hop.dir = static_cast<Hop::Dir>(rng() % 3);
    hop.type = std::vector<std::string>{"", "r", "s"}[rng() % 3];
    switch (rng() % 4) {
      case 0: hop.max = 2; break;
      case 1: hop.min = 2, hop.max = 2; break;
      case 2: hop.max = hops.size() == 1 ? 3 : 2; break;
      default: break;
    }
  }
  return hops;
}

std::vector<Cond> random_conds(std::mt19937& rng, std::size_t hops) {
  std::vector<Cond> conds(rng() % 3);
  for (Cond& c : conds) {
    c.var = static_cast<int>(rng() % (hops + 1));
    c.op = std::vector<std::string>{"=", "<>", "<", ">="}[rng() % 4];
    c.value = static_cast<int>(rng() % 5);
  }
  return conds;
}

std::string chain_text(const std::vector<Hop>& hops) {
  std::string text;
  for (std::size_t i = 0; i < hops.size(); ++i) text += hops[i].text() + "(" + kVars[i + 1] + ")";
  return text;
}

// The rows as text: values, their types and their order.
std::string rows_text(const Database& db, const std::string& text) {
  std::string out;
  for (const HitRow& hit : run(db, text)) out += json::to_string(*hit.value) + "\n";
  return out;
}

// The directory opened again on its topology files.
std::unique_ptr<Database> open_paged(const TempDir& dir) {
  DatabaseOptions paged;
  paged.paged = true;
  return open_database(dir.path(), paged);
}

// Each form gives the same rows, in the same order, with the shortcuts on and off.
void check_same_with_and_without_shortcuts(const Database& db, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    std::string answers[2];
    for (bool shortcuts : {true, false}) {
      ShortcutSwitch on(shortcuts);
      answers[shortcuts] = rows_text(db, form);
    }
    ASSERT_EQ(answers[1], answers[0]) << form;
  }
}

// Paths counted per group of start nodes: the counts are the model's, and every form (ordered,
// cut by a LIMIT inside a run of equal counts, with aggregates the shortcuts leave to the general
// strategy) gives exactly the rows of the general strategy.
void check_grouped_by_start(const Database& db, const Model& m, const std::vector<Hop>& hops, std::mt19937& rng) {
  const std::string chain = chain_text(hops);
  const std::string text = "SELECT a.v AS v, COUNT(*) AS n FROM MATCH (a:p)" + chain + " GROUP BY a.v";
  std::map<std::string, std::uint64_t> expected;
  for (const auto& row : m.rows(hops, {})) expected[m.v[row[0]] ? std::to_string(*m.v[row[0]]) : "null"] += 1;
  std::map<std::string, std::uint64_t> counted;
  for (const HitRow& hit : run(db, text)) {
    counted[json::to_string(*hit.value->get("v"))] = hit.value->get("n")->as_u64();
  }
  ASSERT_EQ(counted, expected) << text;
  const std::string k = std::to_string(1 + rng() % 3);
  const std::string by_v = " FROM MATCH (a:p)" + chain + " GROUP BY a.v";
  const std::string by_key = " FROM MATCH (a:p)" + chain + " GROUP BY a._key";
  const std::string last = kVars[hops.size()];
  const std::vector<std::string> forms = {
      "SELECT a.v AS v, COUNT(*) AS n" + by_v,
      "SELECT a.v AS v, COUNT(*) AS n" + by_v + " ORDER BY n DESC LIMIT " + k,
      "SELECT a._key AS k, COUNT(*) AS n" + by_key,
      "SELECT a._key AS k, COUNT(*) AS n" + by_key + " ORDER BY n LIMIT " + k,
      "SELECT a._key AS k, COUNT(*) AS n" + by_key + " ORDER BY n DESC LIMIT " + k,
      "SELECT a._key AS k, COUNT(*) AS n" + by_key + " ORDER BY k DESC LIMIT " + k,
      "SELECT COUNT(*) AS n" + by_v + " ORDER BY a.v LIMIT " + k,
      "SELECT a.v AS v, COUNT(*) AS n" + by_key + ", a.v ORDER BY v DESC LIMIT " + k,
      "SELECT DISTINCT COUNT(*) AS n" + by_key + " ORDER BY n DESC LIMIT " + k,
      "SELECT a.v AS v, COUNT(DISTINCT " + last + ".v) AS d, SUM(" + last + ".v) AS s, COUNT(*) AS n" + by_v +
          " ORDER BY n DESC LIMIT " + k,
      "SELECT COUNT(DISTINCT " + last + ".v) AS d, COUNT(*) AS n FROM MATCH (a:p)" + chain,
      "SELECT COUNT(DISTINCT " + last + "._key) AS d FROM MATCH (a:p)" + chain + " LIMIT 0",
      // Grouped by the last node, by tuples of nodes, with conditions, and forms left to the general
      // strategy (an aggregate of another variable).
      "SELECT " + last + ".v AS v, COUNT(*) AS n FROM MATCH (a:p)" + chain + " GROUP BY " + last + ".v",
      "SELECT " + last + "._key AS k, " + last + ".v AS v, COUNT(*) AS n FROM MATCH (a:p)" + chain + " GROUP BY " +
          last + "._key, " + last + ".v ORDER BY n DESC LIMIT " + k,
      "SELECT a.v AS av, " + last + ".v AS lv, COUNT(*) AS n FROM MATCH (a:p)" + chain + " GROUP BY a.v, " + last +
          ".v",
      "SELECT " + last + " AS whole, COUNT(*) AS n FROM MATCH (a:p)" + chain + " GROUP BY " + last + "._key",
      "SELECT COUNT(*) AS n, b.missing AS m FROM MATCH (a:p)" + chain + " WHERE " + last + ".v >= 1 GROUP BY " +
          "b.missing, b.v LIMIT " + k,
      "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)" + chain + " WHERE a.v < 3 AND b.v <> 2 GROUP BY a._key",
      "SELECT " + last + ".v AS v, SUM(a.v) AS s FROM MATCH (a:p)" + chain + " GROUP BY " + last + ".v",
      // Aggregates of pattern nodes, with and without grouping.
      "SELECT SUM(b.v) AS s, AVG(" + last + ".v) AS m, MIN(b.v + " + last + ".v) AS lo, MAX(b.v * 2) AS hi, " +
          "COUNT(*) AS n, COUNT(DISTINCT " + last + ".v) AS d FROM MATCH (a:p)" + chain,
      "SELECT SUM(b.v) AS s, COUNT(DISTINCT b._key) AS d FROM MATCH (a:p)" + chain + " WHERE b.v <> 1 AND a.v < 4",
      "SELECT " + last + ".v AS v, SUM(b.v) AS s, COUNT(DISTINCT b._key) AS d, COUNT(*) AS n FROM MATCH (a:p)" + chain +
          " GROUP BY " + last + ".v",
      "SELECT COUNT(*) AS n, AVG(b.v / " + last + ".v) AS r FROM MATCH (a:p)" + chain + " WHERE " + last +
          ".v >= 1 GROUP BY b.v, " + last + "._key LIMIT " + k,
      "SELECT SUM(b.missing) AS s, COUNT(*) AS n FROM MATCH (a:p)" + chain + " LIMIT 0",
      // Counted per node: groups of a later variable under conditions on every variable, ties of
      // the count cut by the LIMIT, and aggregates of several variables at once.
      "SELECT b.v AS v, COUNT(*) AS n, SUM(b.v) AS s, MIN(b.v) AS lo FROM MATCH (a:p)" + chain + " WHERE a.v < 4 AND " +
          last + ".v <> 2 GROUP BY b.v ORDER BY n DESC LIMIT " + k,
      "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:p)" + chain + " WHERE " + last +
          ".v >= 1 GROUP BY b._key ORDER BY n DESC LIMIT " + k,
      "SELECT " + last + "._key AS k, MAX(" + last + ".v * 2) AS hi, COUNT(*) AS n FROM MATCH (a:p)" + chain +
          " WHERE b.v <> 0 GROUP BY " + last + "._key",
      "SELECT COUNT(*) AS n, SUM(a.v) AS s, AVG(" + last + ".v) AS m, MAX(b.v) AS hi FROM MATCH (a:p)" + chain +
          " WHERE " + last + ".v < 3",
      "SELECT COUNT(*) AS n FROM MATCH (a:p)" + chain + " WHERE b.v = 1 LIMIT 0",
  };
  check_same_with_and_without_shortcuts(db, forms);
}

// Aggregates of an edge variable over one hop from several start sets (one without members);
// edges without metadata or without the member read as 0.
std::vector<std::string> edge_aggregate_forms(const Hop& hop) {
  std::string inner = "e" + (hop.type.empty() ? "" : ":" + hop.type);
  const std::string pattern =
      hop.dir == Hop::In ? "<-[" + inner + "]-" : "-[" + inner + (hop.dir == Hop::Out ? "]->" : "]-");
  std::vector<std::string> forms;
  for (const char* start : {"(a:p)", "(a:q)", "(a:none)"}) {
    const std::string from = std::string(" FROM MATCH ") + start + pattern + "(b)";
    forms.push_back("SELECT SUM(e.w) AS s, COUNT(*) AS n, AVG(e.w) AS m, MIN(e.w) AS lo, MAX(e.w) AS hi" + from);
    forms.push_back("SELECT MAX(e.w * 2 - 1) AS hi, SUM(e.w / e.w) AS s, AVG(3) AS three" + from + " LIMIT 1");
    forms.push_back("SELECT SUM(e.w) AS s" + from + " LIMIT 0");
    forms.push_back("SELECT SUM(e.w) AS s, MIN(e.w + b.v) AS lo" + from);
  }
  return forms;
}

// Every single hop: each direction, typed and untyped.
void check_single_hops(const Database& db, const Model& m, std::mt19937& rng) {
  for (Hop::Dir dir : {Hop::Out, Hop::In, Hop::Both}) {
    for (const char* type : {"", "r"}) {
      Hop hop;
      hop.dir = dir;
      hop.type = type;
      check_grouped_by_start(db, m, {hop}, rng);
      check_same_with_and_without_shortcuts(db, edge_aggregate_forms(hop));
    }
  }
}

void check_random_queries(const Database& db, const Model& m, std::mt19937& rng, int queries) {
  for (int q = 0; q < queries; ++q) {
    const std::vector<Hop> hops = random_hops(rng);
    const std::vector<Cond> conds = random_conds(rng, hops.size());
    const std::vector<std::vector<int>> expected = m.rows(hops, conds);
    const std::string rows_query = query_text(hops, conds, false);
    ASSERT_EQ(engine_rows(db, rows_query, hops.size() + 1), expected) << rows_query;
    const std::string count_query = query_text(hops, conds, true);
    for (bool shortcuts : {true, false}) {
      ShortcutSwitch on(shortcuts);
      ASSERT_EQ(engine_count(db, count_query), expected.size()) << count_query << " shortcuts " << shortcuts;
    }
    std::string distinct_query = query_text(hops, conds, true);
    const std::string last = kVars[hops.size()];
    distinct_query.replace(distinct_query.find("COUNT(*)"), 8, "COUNT(DISTINCT " + last + ".v)");
    std::vector<std::string> seen;
    for (const auto& row : expected) {
      const std::optional<int>& v = m.v[row.back()];
      if (v) seen.push_back(std::to_string(*v) + ".0");
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    ASSERT_EQ(engine_count(db, distinct_query), seen.size()) << distinct_query;
    check_grouped_by_start(db, m, hops, rng);
  }
  check_single_hops(db, m, rng);
}

// The chain written from its other end: the last variable first, each hop turned around.
std::string reversed_text(const std::vector<Hop>& hops) {
  std::string text = std::string("(") + kVars[hops.size()] + ":p)";
  for (std::size_t i = hops.size(); i-- > 0;) {
    Hop turned = hops[i];
    if (turned.dir != Hop::Both) turned.dir = turned.dir == Hop::Out ? Hop::In : Hop::Out;
    text += turned.text() + "(" + kVars[i] + ")";
  }
  return text;
}

// Chains of single hops over graphs whose nodes are all in p, written from either end: each form
// gives the model's count and the same answer both ways, with the shortcuts on and off.
void check_both_directions(const Database& db, const Model& m, std::mt19937& rng, int queries) {
  for (int q = 0; q < queries; ++q) {
    std::vector<Hop> hops = random_hops(rng);
    for (Hop& hop : hops) hop.min = hop.max = 1;
    const std::vector<Cond> conds = random_conds(rng, hops.size());
    std::string where;
    for (std::size_t i = 0; i < conds.size(); ++i) {
      where += (i ? " AND " : " WHERE ") + std::string(kVars[conds[i].var]) + ".v " + conds[i].op + " " +
               std::to_string(conds[i].value);
    }
    const std::string last = kVars[hops.size()];
    const std::string forward = " FROM MATCH (a:p)" + chain_text(hops) + where;
    const std::string backward = " FROM MATCH " + reversed_text(hops) + where;
    const std::uint64_t expected = m.rows(hops, conds).size();
    ASSERT_EQ(engine_count(db, "SELECT COUNT(*) AS n" + forward), expected) << forward;
    const std::vector<std::string> items = {
        "SELECT COUNT(*) AS n",
        "SELECT SUM(a.v) AS s, AVG(" + last + ".v) AS m, COUNT(*) AS n",
        "SELECT MIN(b.v) AS lo, MAX(a.v) AS hi",
    };
    for (const std::string& item : items) {
      check_same_with_and_without_shortcuts(db, {item + forward, item + backward});
      ASSERT_EQ(rows_text(db, item + forward), rows_text(db, item + backward)) << item + forward;
    }
    // Groups and rows come in each direction's own order.
    for (const std::string& item : {"SELECT b.v AS v, COUNT(*) AS n", "SELECT a._key AS k, COUNT(*) AS n"}) {
      const std::string by = std::string(" GROUP BY ") + (item[7] == 'b' ? "b.v" : "a._key");
      check_same_with_and_without_shortcuts(db, {item + forward + by, item + backward + by});
      std::vector<std::string> ways[2];
      for (int way = 0; way < 2; ++way) {
        for (const HitRow& hit : run(db, item + (way ? backward : forward) + by)) {
          ways[way].push_back(json::to_string(*hit.value));
        }
        std::sort(ways[way].begin(), ways[way].end());
      }
      ASSERT_EQ(ways[0], ways[1]) << item + forward + by;
    }
  }
}

TEST(MatchDifferential, BothDirectionsInMemory) {
  std::mt19937 rng(23);
  for (int graph = 0; graph < 12; ++graph) {
    Database db;
    Model m;
    m.p_count = 1000;
    for (int i = 0; i < 9; ++i) add_node(db, m, rng);
    add_ghost(m);
    add_edges(db, m, rng, 18);
    remove_node(db, m, static_cast<int>(rng() % 9));
    add_edges(db, m, rng, 3);
    check_both_directions(db, m, rng, 15);
  }
}

TEST(MatchDifferential, BothDirectionsPagedAfterCompactionAndWrites) {
  std::mt19937 rng(29);
  for (int graph = 0; graph < 3; ++graph) {
    TempDir dir;
    Model m;
    m.p_count = 1000;
    {
      std::unique_ptr<Database> db = open_database(dir.path(), DatabaseOptions{});
      for (int i = 0; i < 8; ++i) add_node(*db, m, rng);
      add_ghost(m);
      add_edges(*db, m, rng, 14);
      compact_database(*db);
    }
    std::unique_ptr<Database> db = open_paged(dir);
    ASSERT_EQ(db->mode(), DatabaseMode::Paged);
    add_edges(*db, m, rng, 5);
    remove_node(*db, m, static_cast<int>(rng() % 8));
    check_both_directions(*db, m, rng, 15);
  }
}

// Nodes "m{i}" in the collections p and q (w indexed in both), r (not indexed) or none, whose w
// is of every kind or missing, beside a nested w that no condition may see.
constexpr const char* kMixedValues[] = {"0",      "1",      "2",    "2.5",   "-1",   "30",  "\"a\"", "\"b\"",
                                        "\"Ab\"", "\"30\"", "true", "false", "null", "[1]", "{}",    ""};
constexpr const char* kMixedCollections[] = {"p", "q", "r", ""};

void put_mixed(Database& db, std::mt19937& rng, int i) {
  const std::string w = kMixedValues[rng() % std::size(kMixedValues)];
  const std::string collection = kMixedCollections[rng() % std::size(kMixedCollections)];
  std::string doc = "{\"v\": " + std::to_string(rng() % 3);
  if (!collection.empty()) doc += ", \"_collection\": \"" + collection + "\"";
  if (!w.empty()) doc += ", \"w\": " + w;
  if (rng() % 3 == 0) doc += ", \"o\": {\"w\": 2}";
  db.put_node("m" + std::to_string(i), doc + "}");
}

// Edges among `nodes` stored nodes and two slugs never stored, some with a w of any kind.
void link_mixed(Database& db, std::mt19937& rng, int nodes, int count) {
  for (int k = 0; k < count; ++k) {
    const std::string from = "m" + std::to_string(rng() % (nodes + 2)), to = "m" + std::to_string(rng() % (nodes + 2));
    const std::string type = rng() % 2 ? "r" : "s";
    const std::string w = kMixedValues[rng() % std::size(kMixedValues)];
    if (rng() % 2) {
      db.link_meta(from, to, type, w.empty() ? "{\"x\": 1}" : "{\"w\": " + w + "}");
    } else {
      db.link(from, to, type);
    }
  }
}

std::string random_condition(std::mt19937& rng, const std::string& var) {
  static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">=", "ILIKE"};
  static const std::vector<std::string> literals = {"2", "2.5", "-1", "30", "'b'", "'30'", "true", "false", "null"};
  static const std::vector<std::string> patterns = {"'%b%'", "'a'", "'3%'", "'%'"};
  const std::string& op = ops[rng() % ops.size()];
  const std::string& literal = op == "ILIKE" ? patterns[rng() % patterns.size()] : literals[rng() % literals.size()];
  return var + ".w " + op + " " + literal;
}

// Conditions on w, with every operator and literal kind, over nodes of several collections: the
// index narrowing gives the rows of the value test.
void check_indexed_conditions(const Database& db, std::mt19937& rng, int queries) {
  std::vector<std::string> forms;
  for (int q = 0; q < queries; ++q) {
    const std::string start = rng() % 2 ? "p" : "q";
    const std::string b_cond = random_condition(rng, "b");
    const std::string two = b_cond + " AND " + random_condition(rng, rng() % 2 ? "a" : "c");
    forms.push_back("SELECT a._key AS a, b._key AS b, b.w AS w FROM MATCH (a:" + start + ")-[]->(b) WHERE " + b_cond);
    forms.push_back("SELECT COUNT(*) AS n FROM MATCH (a:" + start + ")-[:r]-(b)-[*1..2]->(c) WHERE " + two);
    forms.push_back("SELECT a._key AS a, c._key AS c FROM MATCH (a:" + start + ")<-[]-(b)-[]-(c) WHERE " + two);
    forms.push_back("SELECT COUNT(DISTINCT b.v) AS d FROM MATCH (a:" + start + ")-[]-(b) WHERE " + b_cond);
    forms.push_back("SELECT a.v AS v, COUNT(*) AS n FROM MATCH (a:" + start + ")-[]->(b) WHERE " + b_cond +
                    " GROUP BY a.v");
    forms.push_back("SELECT b.w AS w, COUNT(*) AS n FROM MATCH (a:" + start + ")-[]-(b) WHERE " + b_cond +
                    " GROUP BY b.w");
    forms.push_back("SELECT a.w AS aw, c.w AS cw, COUNT(*) AS n FROM MATCH (a:" + start + ")<-[]-(b)-[]-(c) WHERE " +
                    two + " GROUP BY a.w, c.w");
    forms.push_back(
        "SELECT b.w AS w, SUM(b.w) AS s, MIN(b.w) AS lo, MAX(c.w) AS hi, COUNT(DISTINCT c.w) AS d FROM "
        "MATCH (a:" +
        start + ")<-[]-(b)-[]-(c) WHERE " + two + " GROUP BY b.w");
    forms.push_back("SELECT AVG(b.w) AS m, COUNT(DISTINCT b.w) AS d, COUNT(*) AS n FROM MATCH (a:" + start +
                    ")-[]-(b) WHERE " + b_cond);
    // Sums of whole and fractional numbers counted per node, which must round as the rows do.
    forms.push_back("SELECT SUM(c.w) AS s, AVG(a.w * 0.1) AS m, MIN(b.w) AS lo, COUNT(*) AS n FROM MATCH (a:" + start +
                    ")-[]-(b)-[]->(c) WHERE " + two);
    forms.push_back("SELECT c.v AS v, SUM(c.w / 3) AS s, COUNT(*) AS n FROM MATCH (a:" + start + ")-[:r]-(b)-[]-(c) " +
                    "WHERE " + two + " GROUP BY c.v ORDER BY n DESC LIMIT 2");
    // Distinct texts of every kind at the chain's end, filtered on the member they count.
    const std::string c_cond = random_condition(rng, "c");
    forms.push_back("SELECT COUNT(DISTINCT c.w) AS d, COUNT(*) AS n FROM MATCH (a:" + start +
                    ")-[]->(b)-[*1..2]-(c) WHERE " + c_cond);
    forms.push_back("SELECT COUNT(DISTINCT c._key) AS k, COUNT(DISTINCT c.w) AS d FROM MATCH (a:" + start +
                    ")-[]-(b)<-[]-(c) WHERE " + c_cond + " AND c.v <> 1");
  }
  for (Hop::Dir dir : {Hop::Out, Hop::In, Hop::Both}) {
    Hop hop;
    hop.dir = dir;
    for (std::string& form : edge_aggregate_forms(hop)) forms.push_back(std::move(form));
  }
  check_same_with_and_without_shortcuts(db, forms);
}

TEST(MatchDifferential, IndexedConditionsInMemory) {
  std::mt19937 rng(13);
  for (int graph = 0; graph < 12; ++graph) {
    Database db;
    const int nodes = 14;
    for (int i = 0; i < nodes; ++i) put_mixed(db, rng, i);
    for (const char* collection : {"p", "q"}) {
      testing::run_sql(db, "CREATE INDEX ON " + std::string(collection) + " USING btree (w)");
    }
    link_mixed(db, rng, nodes, 40);
    db.remove_node("m" + std::to_string(rng() % nodes));
    put_mixed(db, rng, static_cast<int>(rng() % nodes));  // moves a node between kinds or collections
    check_indexed_conditions(db, rng, 30);
  }
}

TEST(MatchDifferential, IndexedConditionsPagedAfterCompactionAndWrites) {
  std::mt19937 rng(17);
  for (int graph = 0; graph < 4; ++graph) {
    TempDir dir;
    const int nodes = 14;
    {
      std::unique_ptr<Database> db = open_database(dir.path(), DatabaseOptions{});
      testing::run_sql(*db, "CREATE INDEX ON p USING btree (w)");
      testing::run_sql(*db, "CREATE INDEX ON q USING btree (w)");
      for (int i = 0; i < nodes; ++i) put_mixed(*db, rng, i);
      link_mixed(*db, rng, nodes, 30);
      compact_database(*db);
    }
    std::unique_ptr<Database> db = open_paged(dir);
    ASSERT_EQ(db->mode(), DatabaseMode::Paged);
    for (int k = 0; k < 4; ++k) put_mixed(*db, rng, static_cast<int>(rng() % (nodes + 2)));
    db->remove_node("m" + std::to_string(rng() % nodes));
    link_mixed(*db, rng, nodes, 10);
    check_indexed_conditions(*db, rng, 30);
  }
}

TEST(MatchDifferential, RandomGraphsInMemory) {
  std::mt19937 rng(7);
  for (int graph = 0; graph < 30; ++graph) {
    Database db;
    Model m;
    // From most of the nodes to a few of them as start nodes.
    m.p_count = 2 + graph % 5;
    for (int i = 0; i < 8; ++i) add_node(db, m, rng);
    add_ghost(m);
    add_edges(db, m, rng, 14);
    remove_node(db, m, static_cast<int>(rng() % 8));
    add_edges(db, m, rng, 3);
    check_random_queries(db, m, rng, 20);
  }
}

TEST(MatchDifferential, RandomGraphsPagedAfterCompactionAndWrites) {
  std::mt19937 rng(11);
  for (int graph = 0; graph < 4; ++graph) {
    TempDir dir;
    Model m;
    m.p_count = 5;
    {
      std::unique_ptr<Database> db = open_database(dir.path(), DatabaseOptions{});
      for (int i = 0; i < 7; ++i) add_node(*db, m, rng);
      add_ghost(m);
      add_edges(*db, m, rng, 10);
      compact_database(*db);
    }
    std::unique_ptr<Database> db = open_paged(dir);
    ASSERT_EQ(db->mode(), DatabaseMode::Paged);
    // The later writes give the p members and their edges in memory beside the files.
    m.p_count = 5;
    add_edges(*db, m, rng, 6);
    remove_node(*db, m, static_cast<int>(rng() % 7));
    add_edges(*db, m, rng, 2);
    check_random_queries(*db, m, rng, 25);
  }
}

// Start nodes "s{i}", most in p (w indexed there), some in q, with a w of every kind, missing, or
// a duplicate of another's (ints and floats that compare equal, -0, integers past 2^53).
constexpr const char* kStartValues[] = {
    "0",     "1",     "2",      "2.0",    "2.5",  "-1",    "-0.0", "9007199254740993",
    "\"a\"", "\"b\"", "\"Ab\"", "\"30\"", "true", "false", "null", "[2]",
    "{}",    "",      "",       "2",      "\"b\""};

void put_start(Database& db, std::mt19937& rng, int i) {
  const std::string w = kStartValues[rng() % std::size(kStartValues)];
  std::string doc =
      std::string("{\"_collection\": \"") + (rng() % 4 ? "p" : "q") + "\", \"v\": " + std::to_string(rng() % 3);
  if (!w.empty()) doc += ", \"w\": " + w;
  db.put_node("s" + std::to_string(i), doc + "}");
}

void link_starts(Database& db, std::mt19937& rng, int nodes, int count) {
  for (int k = 0; k < count; ++k) {
    const std::string from = "s" + std::to_string(rng() % nodes), to = "s" + std::to_string(rng() % (nodes + 2));
    db.link(from, to, rng() % 3 ? "r" : "s");
  }
}

// Overwrites (a node moves to the end of its collection, or to the other one), removals and new
// nodes with their edges: the start set's order after writes.
void write_starts(Database& db, std::mt19937& rng, int& nodes) {
  for (int k = 0; k < 6; ++k) put_start(db, rng, static_cast<int>(rng() % nodes));
  db.remove_node("s" + std::to_string(rng() % nodes));
  for (int k = 0; k < 4; ++k) put_start(db, rng, nodes++);
  link_starts(db, rng, nodes, 20);
}

// Literal conditions on the start variable, with and without a LIMIT, beside conditions on the
// other variables, a start variable the items read, chains of one to two hops in each direction
// and counts: every row and its place equal what binding every row gives (the switch off).
void check_start_conditions(const Database& db, std::mt19937& rng, int queries) {
  std::vector<std::string> forms;
  for (int q = 0; q < queries; ++q) {
    const std::string a = random_condition(rng, "a");
    const std::string a2 = a + " AND a.v " + (rng() % 2 ? "<> 1" : "<= 1");
    const std::string k = std::to_string(rng() % 6);
    const char* hops[] = {"-[:r]->(b)", "<-[]-(b)", "-[:r]-(b)", "-[]->(b)-[:r]->(c)", "-[]->(b)<-[:s]-(c)"};
    const std::string hop = hops[rng() % std::size(hops)];
    const std::string start = rng() % 4 ? "(a:p)" : "(a:q)";
    const std::string from = " FROM MATCH " + start + hop;
    forms.push_back("SELECT a._key AS a, b._key AS b" + from + " WHERE " + a + " LIMIT " + k);
    forms.push_back("SELECT a._key AS a, b._key AS b" + from + " WHERE " + a);
    forms.push_back("SELECT b._key AS b, a.w AS w" + from + " WHERE " + a2 + " LIMIT " + k);
    forms.push_back("SELECT b AS b" + from + " WHERE " + a + " AND b.v <> 2 LIMIT " + k);
    forms.push_back("SELECT COUNT(*) AS n, COUNT(DISTINCT b.v) AS d" + from + " WHERE " + a2);
    forms.push_back("SELECT b.v AS v, COUNT(*) AS n" + from + " WHERE " + a + " GROUP BY b.v");
    forms.push_back("SELECT a._key AS a, b._key AS b" + from + " LIMIT " + k);
    forms.push_back("SELECT a._key AS a, b._key AS b" + from + " WHERE b.w > 0 LIMIT " + k);
    forms.push_back("SELECT a._key AS a, b.w AS w" + from + " WHERE " + random_condition(rng, "b") + " LIMIT " + k);
    forms.push_back("SELECT b._key AS b" + from + " WHERE " + a + " ORDER BY b._key DESC LIMIT " + k);
    forms.push_back("SELECT DISTINCT b._key AS b" + from + " WHERE " + a + " LIMIT " + k);
    forms.push_back("SELECT a._key AS a, b._key AS b FROM MATCH (a)" + hop + " WHERE " + a + " LIMIT " + k);
    forms.push_back("SELECT b._key AS b FROM MATCH (a:p)" + hop + " WHERE a._key = 's" + std::to_string(rng() % 12) +
                    "' AND " + a);
  }
  check_same_with_and_without_shortcuts(db, forms);
}

class TempIndex {
 public:
  TempIndex(Database& db, bool before) : db_(db), before_(before) {
    if (before_) testing::run_sql(db_, "CREATE INDEX ON p USING btree (w)");
  }
  void after() {
    if (!before_) testing::run_sql(db_, "CREATE INDEX ON p USING btree (w)");
  }

 private:
  Database& db_;
  bool before_;
};

TEST(MatchDifferential, StartConditionsAndLimitsInMemory) {
  std::mt19937 rng(23);
  for (int graph = 0; graph < 8; ++graph) {
    Database db;
    // Past 256 members a collection's list finds a member's place through its own index.
    int nodes = graph % 2 ? 300 : 30;
    TempIndex index(db, graph % 4 < 2);
    for (int i = 0; i < nodes; ++i) put_start(db, rng, i);
    link_starts(db, rng, nodes, nodes * 2);
    index.after();
    write_starts(db, rng, nodes);
    check_start_conditions(db, rng, 12);
  }
}

TEST(MatchDifferential, StartConditionsAndLimitsInEveryOpenMode) {
  std::mt19937 rng(29);
  for (int graph = 0; graph < 4; ++graph) {
    TempDir dir;
    int nodes = graph % 2 ? 300 : 30;
    DatabaseOptions writable;
    writable.no_sync = true;
    {
      std::unique_ptr<Database> db = open_database(dir.path(), writable);
      TempIndex index(*db, graph < 2);
      for (int i = 0; i < nodes; ++i) put_start(*db, rng, i);
      link_starts(*db, rng, nodes, nodes * 2);
      index.after();
      compact_database(*db);
      write_starts(*db, rng, nodes);
    }
    {
      std::unique_ptr<Database> db = open_database(dir.path(), writable);
      check_start_conditions(*db, rng, 8);
      write_starts(*db, rng, nodes);
    }
    {
      DatabaseOptions read_only;
      read_only.read_only = true;
      std::unique_ptr<Database> db = open_database(dir.path(), read_only);
      check_start_conditions(*db, rng, 8);
    }
    DatabaseOptions paged = writable;
    paged.paged = true;
    std::unique_ptr<Database> db = open_database(dir.path(), paged);
    ASSERT_EQ(db->mode(), DatabaseMode::Paged);
    check_start_conditions(*db, rng, 4);
    write_starts(*db, rng, nodes);
    check_start_conditions(*db, rng, 8);
  }
}

}  // namespace
}  // namespace varnoke::graph
