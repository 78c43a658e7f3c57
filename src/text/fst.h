// A finite-state-transducer map from byte-string keys to u64 values, and the Levenshtein automaton
// its fuzzy walk runs. The map is built once from keys in ascending byte order and then read in
// place over owned or mapped bytes: nothing is decoded beyond the nodes a lookup visits.
//
// Byte form: "VFST", u32 version 1, the nodes, then a trailer of u64 key count and u64 root
// address. Nodes are written children first, so every edge points to a smaller address; a reader
// refuses any other edge, which keeps a walk over damaged bytes finite. A node is: a flags byte
// (bit 0 final, bits 1-4 the output width 0-8), the target width (1-8), the LEB128 edge count, the
// final output when the node is final, then the edge labels (ascending), the edge outputs and the
// edge targets, each at the node's widths. A key's value is the sum of the outputs along its path
// plus the final output; identical nodes are written once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace varnoke {

class FstBuilder {
 public:
  FstBuilder();
  // Keys must come in strictly ascending byte order; anything else throws InternalAbort.
  void insert(std::string_view key, std::uint64_t value);
  // The map's bytes. The builder is spent afterwards.
  std::string finish();

 private:
  struct Edge {
    std::uint8_t label;
    std::uint64_t output;
    std::uint64_t target;
  };
  struct Node {
    std::vector<Edge> edges;
    bool final = false;
    std::uint64_t final_output = 0;
  };

  void freeze_down_to(std::size_t depth);
  std::uint64_t compile(const Node& node);

  std::vector<Node> unfinished_;  // the path of the last key; [0] is the root
  std::string last_key_;
  bool has_last_ = false;
  std::uint64_t count_ = 0;
  std::string bytes_;
  absl::flat_hash_map<std::string, std::uint64_t> registry_;  // node bytes -> address
};

// A deterministic automaton accepting the texts within `distance` edits (insert, delete or
// substitute one Unicode scalar value) of a term, whole text against whole term. It steps over
// scalar values; FstMap::search feeds it the UTF-8 of the keys. Its size is counted as states of
// the equivalent automaton over UTF-8 bytes, and a build that would exceed kStateLimit is refused.
class LevenshteinAutomaton {
 public:
  static constexpr std::size_t kStateLimit = 10000;
  static constexpr std::int32_t kDead = -1;

  // None when the automaton would need more than kStateLimit states.
  static std::optional<LevenshteinAutomaton> build(std::string_view term, std::uint32_t distance);

  std::int32_t start() const { return 0; }
  // kDead once no continuation can be accepted. A value above U+10FFFF stands for "no character
  // of the term" (used for bytes that are not UTF-8).
  std::int32_t step(std::int32_t state, char32_t c) const;
  bool accepts(std::int32_t state) const { return state >= 0 && states_[state].accepting; }
  // Whether the whole of `text` is accepted.
  bool matches(std::string_view text) const;
  std::size_t byte_state_count() const { return byte_states_; }

 private:
  struct State {
    std::vector<std::pair<char32_t, std::int32_t>> on_char;  // sorted by character
    std::int32_t other = kDead;
    bool accepting = false;
  };
  std::vector<State> states_;
  std::size_t byte_states_ = 0;
};

// Plain edit distance over Unicode scalar values (the automaton's definition, for tests and checks).
std::uint32_t levenshtein_distance(std::string_view a, std::string_view b);

// A read-only view of a map's bytes; the bytes must outlive it.
class FstMap {
 public:
  using Visit = std::function<void(std::string_view key, std::uint64_t value)>;

  // None when the bytes are not a map of this form (short, wrong magic or version, bad root).
  static std::optional<FstMap> open(std::string_view bytes);

  std::uint64_t size() const { return count_; }
  std::optional<std::uint64_t> get(std::string_view key) const;
  // Every key that begins with `prefix`, ascending.
  void scan_prefix(std::string_view prefix, const Visit& visit) const;
  // Every key the automaton accepts, ascending; branches the automaton rejects are not entered.
  void search(const LevenshteinAutomaton& automaton, const Visit& visit) const;
  // Every key, ascending.
  void scan_all(const Visit& visit) const { scan_prefix({}, visit); }

 private:
  struct NodeView;
  explicit FstMap(std::string_view bytes, std::uint64_t root, std::uint64_t count)
      : bytes_(bytes), root_(root), count_(count) {}
  std::optional<NodeView> node_at(std::uint64_t address) const;
  void walk(std::uint64_t address, std::uint64_t output, std::string& key, const Visit& visit) const;

  std::string_view bytes_;
  std::uint64_t root_;
  std::uint64_t count_;
};

}  // namespace varnoke
