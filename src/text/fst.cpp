/*
 * Builds and reads a compact map from byte strings to integers, stored as a graph of nodes whose
 * edge outputs add up to a key's value. The builder keeps the path of the last key open and writes
 * nodes out children first, so a target always lies at a lower address than the node naming it;
 * the reader relies on that to reject loops. Lookups and scans decode nodes straight from the
 * bytes as they reach them. Fuzzy search walks the same graph in step with a Levenshtein
 * automaton, fed byte by byte, and leaves a branch once the automaton is dead.
 */
#include "text/fst.h"

#include <algorithm>

#include "common/coding.h"
#include "common/error.h"
#include "common/safe_hash.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

constexpr std::string_view kMagic = "VFST";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 16;
// One past the last Unicode code point, 0x10FFFF, so it equals no decoded character.
constexpr char32_t kNotUtf8 = 0x110000;

// Bytes needed for v: 0 for 0, 1 for 255, 2 for 256. Width 0 lets a node whose outputs are all
// zero store none.
std::uint8_t width_of(std::uint64_t v) {
  std::uint8_t w = 0;
  while (v != 0) {
    ++w;
    v >>= 8;
  }
  return w;
}

// Low byte first, as load_width reads it back.
void put_width(std::string& out, std::uint64_t v, std::uint8_t width) {
  for (std::uint8_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t load_width(const char* at, std::uint8_t width) {
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(at[i])) << (8 * i);
  return v;
}

// Scalar values of UTF-8 text; a byte that starts no well-formed sequence stands for itself as
// kNotUtf8.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const std::size_t n = *p < 0x80 ? 1 : utf8_sequence_length(p, end);
    out.push_back(n == 0 ? kNotUtf8 : utf8_sequence_value(p, n));
    // Moving on by one byte after a malformed one keeps the loop going forward.
    p += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

// ---- Builder -----------------------------------------------------------------------------------

FstBuilder::FstBuilder() : unfinished_(1) {
  // Node addresses are offsets into bytes_, so the first node lies at 8, after magic and version.
  bytes_.append(kMagic);
  put_u32(bytes_, kVersion);
}

// unfinished_[i] is the node reached by the first i bytes of the last key. Keys must ascend
// strictly in byte order, a duplicate throws, and that order is what lets nodes past the shared
// prefix be frozen and keeps edge labels sorted.
void FstBuilder::insert(std::string_view key, std::uint64_t value) {
  if (has_last_ && key <= std::string_view(last_key_)) throw InternalAbort("fst keys must be added in ascending order");
  std::size_t common = 0;
  const std::size_t limit = has_last_ ? std::min(key.size(), last_key_.size()) : 0;
  while (common < limit && key[common] == last_key_[common]) ++common;
  // No later key can pass through the old key's nodes below the shared prefix, so they are final
  // now.
  freeze_down_to(common);
  // Keep on each shared edge the part of its output both keys agree on; push the rest below.
  std::uint64_t rest = value;
  for (std::size_t i = 0; i < common; ++i) {
    Edge& edge = unfinished_[i].edges.back();
    const std::uint64_t shared = std::min(edge.output, rest);
    const std::uint64_t pushed = edge.output - shared;
    edge.output = shared;
    rest -= shared;
    if (pushed == 0) continue;
    // What the shared edge gives up goes to all that lies below it, so older keys keep their sums.
    // With "ab" at 5, adding "ac" at 3 cuts edge a to 3 and raises edge b to 2; c then gets 0.
    Node& below = unfinished_[i + 1];
    for (Edge& e : below.edges) e.output += pushed;
    if (below.final) below.final_output += pushed;
  }
  // Reached only by an empty key added first: a later key equal to the shared prefix would not be
  // greater than the last one.
  if (key.size() == common) {
    unfinished_[common].final = true;
    unfinished_[common].final_output = rest;
  } else {
    for (std::size_t i = common; i < key.size(); ++i) {
      // The first new edge carries all that is left of the value. Its target stays 0 until the
      // node below is frozen.
      unfinished_[i].edges.push_back({static_cast<std::uint8_t>(key[i]), i == common ? rest : 0, 0});
      unfinished_.emplace_back();
    }
    unfinished_.back().final = true;
  }
  last_key_.assign(key);
  has_last_ = true;
  ++count_;
}

// Works from the deepest node up, because a parent's bytes contain its children's addresses. The
// edge to the popped node is its parent's last, the one most recently added.
void FstBuilder::freeze_down_to(std::size_t depth) {
  while (unfinished_.size() > depth + 1) {
    const std::uint64_t address = compile(unfinished_.back());
    unfinished_.pop_back();
    unfinished_.back().edges.back().target = address;
  }
}

// Writes a node as a flags byte (final bit, output width above it), target width, edge count,
// final output if any, then columns of labels, outputs and targets. One width per column lets the
// reader index an edge directly. A final node with largest output 300 has width 2 and flags 1 | 2
// << 1 = 5.
std::uint64_t FstBuilder::compile(const Node& node) {
  std::uint64_t max_output = node.final ? node.final_output : 0;
  std::uint64_t max_target = 0;
  for (const Edge& e : node.edges) {
    max_output = std::max(max_output, e.output);
    max_target = std::max(max_target, e.target);
  }
  const std::uint8_t wo = width_of(max_output);
  // At least 1 even without edges, since node_at refuses a target width of 0.
  const std::uint8_t wt = std::max<std::uint8_t>(1, width_of(max_target));
  std::string buf;
  buf.push_back(static_cast<char>((node.final ? 1 : 0) | (wo << 1)));
  buf.push_back(static_cast<char>(wt));
  put_uleb128(buf, node.edges.size());
  if (node.final) put_width(buf, node.final_output, wo);
  for (const Edge& e : node.edges) buf.push_back(static_cast<char>(e.label));
  for (const Edge& e : node.edges) put_width(buf, e.output, wo);
  for (const Edge& e : node.edges) put_width(buf, e.target, wt);
  // Equal bytes mean the same outputs and the same children, so such nodes share one address and
  // common suffixes are stored once. A new node's address is the size before its bytes are
  // appended.
  auto [it, inserted] = registry_.try_emplace(buf, bytes_.size());
  if (inserted) bytes_ += buf;
  return it->second;
}

// The root is compiled last, when all its targets are known; the trailer then gives the key count
// and the root's address. The builder is emptied, so it serves for one map.
std::string FstBuilder::finish() {
  freeze_down_to(0);
  const std::uint64_t root = compile(unfinished_[0]);
  put_u64(bytes_, count_);
  put_u64(bytes_, root);
  registry_.clear();
  unfinished_.clear();
  return std::move(bytes_);
}

// ---- Reader ------------------------------------------------------------------------------------

struct FstMap::NodeView {
  std::uint64_t address;
  bool final;
  std::uint64_t final_output;
  std::size_t count;
  const char* labels;
  // The three columns point into the map's bytes; numbers are decoded when asked for. With wo 0 an
  // output reads as 0.
  const char* outputs;
  const char* targets;
  std::uint8_t wo;
  std::uint8_t wt;

  std::uint64_t output(std::size_t i) const { return load_width(outputs + i * wo, wo); }
  std::uint64_t target(std::size_t i) const { return load_width(targets + i * wt, wt); }
  std::uint8_t label(std::size_t i) const { return static_cast<std::uint8_t>(labels[i]); }
  std::optional<std::size_t> find(std::uint8_t byte) const {
    // Compared as unsigned bytes, the order the builder put them in; as plain char, labels from
    // 0x80 up could sort as negative.
    const auto* first = reinterpret_cast<const std::uint8_t*>(labels);
    const auto* at = std::lower_bound(first, first + count, byte);
    if (at == first + count || *at != byte) return std::nullopt;
    return static_cast<std::size_t>(at - first);
  }
};

// Checks the header, the version and that the root lies between header and trailer. Nodes are
// checked by node_at when a lookup reaches them.
std::optional<FstMap> FstMap::open(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kTrailerSize || bytes.substr(0, 4) != kMagic) return std::nullopt;
  if (read_u32_at(bytes, 4) != kVersion) return std::nullopt;
  const std::uint64_t count = read_u64_at(bytes, bytes.size() - kTrailerSize);
  const std::uint64_t root = read_u64_at(bytes, bytes.size() - 8);
  if (root < kHeaderSize || root >= bytes.size() - kTrailerSize) return std::nullopt;
  return FstMap(bytes, root, count);
}

std::optional<FstMap::NodeView> FstMap::node_at(std::uint64_t address) const {
  const std::uint64_t end = bytes_.size() - kTrailerSize;
  if (address < kHeaderSize || address >= end) return std::nullopt;
  // The reader ends before the trailer, so a node running into it fails to decode.
  ByteReader r(bytes_.substr(0, end), address);
  const auto flags = r.u8();
  const auto wt = r.u8();
  const auto count = r.leb128();
  if (!flags || !wt || !count) return std::nullopt;
  NodeView v{};
  v.address = address;
  v.final = (*flags & 1) != 0;
  v.wo = static_cast<std::uint8_t>(*flags >> 1);
  v.wt = *wt;
  // Widths above 8 would not fit 64 bits, and a node has at most one edge per byte value. These
  // limits also keep the table size below small, at most 256 * 17 bytes.
  if (v.wo > 8 || v.wt == 0 || v.wt > 8 || *count > 256) return std::nullopt;
  v.count = static_cast<std::size_t>(*count);
  if (v.final) {
    const auto fo = r.bytes(v.wo);
    if (!fo) return std::nullopt;
    v.final_output = load_width(fo->data(), v.wo);
  }
  const auto table = r.bytes(v.count * (1 + v.wo + v.wt));
  if (!table) return std::nullopt;
  v.labels = table->data();
  v.outputs = v.labels + v.count;
  v.targets = v.outputs + v.count * v.wo;
  return v;
}

// Adds the outputs along the key's path and the final output of the node it ends on. An empty key
// is answered by the root alone.
std::optional<std::uint64_t> FstMap::get(std::string_view key) const {
  auto node = node_at(root_);
  std::uint64_t output = 0;
  for (const char ch : key) {
    if (!node) return std::nullopt;
    const auto i = node->find(static_cast<std::uint8_t>(ch));
    if (!i) return std::nullopt;
    const std::uint64_t target = node->target(*i);
    // The builder writes children before parents, so a target at or above its node is damage.
    if (target >= node->address) return std::nullopt;
    output += node->output(*i);
    node = node_at(target);
  }
  if (!node || !node->final) return std::nullopt;
  return output + node->final_output;
}

// Follows the prefix as get does, then walks from where it ends with the output gathered so far.
// The prefix itself is visited too when it is a key.
void FstMap::scan_prefix(std::string_view prefix, const Visit& visit) const {
  auto node = node_at(root_);
  std::uint64_t output = 0;
  for (const char ch : prefix) {
    if (!node) return;
    const auto i = node->find(static_cast<std::uint8_t>(ch));
    if (!i) return;
    const std::uint64_t target = node->target(*i);
    if (target >= node->address) return;
    output += node->output(*i);
    node = node_at(target);
  }
  if (!node) return;
  std::string key(prefix);
  walk(node->address, output, key, visit);
}

// Depth first on a stack of its own, so long keys do not deepen the call stack. A node is visited
// before its children and edges go in stored order, which gives keys in ascending byte order.
void FstMap::walk(std::uint64_t address, std::uint64_t output, std::string& key, const Visit& visit) const {
  struct Frame {
    NodeView node;
    std::size_t next;
    std::uint64_t output;
  };
  const std::size_t base = key.size();
  std::vector<Frame> stack;
  const auto enter = [&](std::uint64_t at, std::uint64_t out) {
    const auto node = node_at(at);
    if (!node) return false;
    if (node->final) visit(key, out + node->final_output);
    stack.push_back({*node, 0, out});
    return true;
  };
  if (!enter(address, output)) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.count) {
      stack.pop_back();
      // The first frame belongs to the starting node, whose key bytes are the caller's prefix and
      // must stay.
      if (key.size() > base) key.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const std::uint64_t target = top.node.target(i);
    // Descending strictly in address also ends the walk on damaged bytes that would otherwise form
    // a loop.
    if (target >= top.node.address) continue;
    key.push_back(static_cast<char>(top.node.label(i)));
    // A node that cannot be read got no frame to take its byte off again, so it is removed here.
    // enter may move the stack's memory, so top must not be used after it.
    if (!enter(target, top.output + top.node.output(i))) key.pop_back();
  }
}

// The automaton's state between bytes: its state over scalars, and the bytes of a scalar begun.
namespace {
struct ByteState {
  std::int32_t state;
  char32_t partial;
  std::uint8_t need;
};

// Gathers a character's bits and steps the automaton once it is complete. For bytes C3 A9, the
// first leaves partial 3 and need 1; the second gives 3 << 6 | 0x29 = 0xE9.
ByteState step_byte(const LevenshteinAutomaton& a, ByteState s, std::uint8_t b) {
  if (s.need > 0) {
    if ((b & 0xC0) == 0x80) {
      s.partial = (s.partial << 6) | (b & 0x3F);
      if (--s.need == 0) s.state = a.step(s.state, s.partial);
      return s;
    }
    s.state = a.step(s.state, kNotUtf8);  // the sequence broke off; start afresh at this byte
    s.need = 0;
    if (s.state == LevenshteinAutomaton::kDead) return s;
  }
  if (b < 0x80) return {a.step(s.state, b), 0, 0};
  // C0 and C1 could begin only overlong forms, and F5 and up only values past 0x10FFFF; these and
  // stray continuation bytes fall through to the last line.
  if (b >= 0xC2 && b <= 0xDF) return {s.state, static_cast<char32_t>(b & 0x1F), 1};
  if (b >= 0xE0 && b <= 0xEF) return {s.state, static_cast<char32_t>(b & 0x0F), 2};
  if (b >= 0xF0 && b <= 0xF4) return {s.state, static_cast<char32_t>(b & 0x07), 3};
  return {a.step(s.state, kNotUtf8), 0, 0};
}
}  // namespace

// The walk of the map with an automaton state in every frame, so keys with a common prefix share
// the work of matching it.
void FstMap::search(const LevenshteinAutomaton& automaton, const Visit& visit) const {
  struct Frame {
    NodeView node;
    std::size_t next;
    std::uint64_t output;
    ByteState state;
  };
  std::string key;
  std::vector<Frame> stack;
  const auto enter = [&](std::uint64_t at, std::uint64_t out, ByteState s) {
    const auto node = node_at(at);
    if (!node) return false;
    // A key ending inside a multi-byte character is no match, as its last character was never
    // stepped.
    if (node->final && s.need == 0 && automaton.accepts(s.state)) visit(key, out + node->final_output);
    stack.push_back({*node, 0, out, s});
    return true;
  };
  if (!enter(root_, 0, {automaton.start(), 0, 0})) return;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.count) {
      stack.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const std::uint64_t target = top.node.target(i);
    if (target >= top.node.address) continue;
    const ByteState next = step_byte(automaton, top.state, top.node.label(i));
    // No continuation can bring a dead state back, so the whole branch is skipped.
    if (next.state == LevenshteinAutomaton::kDead) continue;
    key.push_back(static_cast<char>(top.node.label(i)));
    if (!enter(target, top.output + top.node.output(i), next)) key.pop_back();
  }
}

// ---- Levenshtein automaton ---------------------------------------------------------------------

namespace {

// A state is the row of edit distances from the text read so far to each prefix of the term, the
// entries after the first capped at distance + 1. The byte count follows the UTF-8 construction:
// every state with a transition for "any other character" needs 18 intermediate states for the
// multi-byte ranges, and every transition on a term character of n bytes needs n - 1 of its own.
constexpr std::size_t kAnyCharIntermediates = 18;

// Holds the term by reference, so the characters must outlive it.
struct RowBuilder {
  const std::vector<char32_t>& term;
  std::uint32_t distance;

  // The next row of the edit distance table after reading c; none stands for a character that is
  // not in the term. For "ab" at distance 1, the row 0, 1, 2 becomes 1, 0, 1 on a and 1, 1, 2 on
  // any other character.
  std::vector<std::uint32_t> next(const std::vector<std::uint32_t>& row, std::optional<char32_t> c) const {
    std::vector<std::uint32_t> out{row[0] + 1};
    out.reserve(row.size());
    for (std::size_t i = 0; i < term.size(); ++i) {
      const std::uint32_t cost = c && *c == term[i] ? 0 : 1;
      const std::uint32_t v = std::min({out[i] + 1, row[i + 1] + 1, row[i] + cost});
      // Values past the limit are all equally hopeless; capping them makes rows that differ only
      // there one state.
      out.push_back(std::min(v, distance + 1));
    }
    return out;
  }
  // The smallest entry never falls from one row to the next, so once it exceeds the distance no
  // further text can match.
  bool alive(const std::vector<std::uint32_t>& row) const {
    return *std::min_element(row.begin(), row.end()) <= distance;
  }
};

}  // namespace

// Numbers each distinct live row as a state and works through those not yet expanded. None is
// returned when the counted byte states pass kStateLimit, which is tested after each state is
// expanded.
std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view term, std::uint32_t distance) {
  const std::vector<char32_t> chars = scalars(term);
  const RowBuilder rows{chars, distance};
  LevenshteinAutomaton a;
  SafeHashMap<std::vector<std::uint32_t>, std::int32_t> ids;  // keys that allocate: a table that stays whole
  std::vector<std::pair<std::vector<std::uint32_t>, std::int32_t>> pending;
  const auto id_of = [&](const std::vector<std::uint32_t>& row) -> std::int32_t {
    if (!rows.alive(row)) return kDead;
    auto [it, inserted] = ids.try_emplace(row, static_cast<std::int32_t>(a.states_.size()));
    if (inserted) {
      // The last entry is the distance to the whole term, which decides acceptance.
      a.states_.push_back({{}, kDead, row.back() <= distance});
      ++a.byte_states_;
      pending.emplace_back(row, it->second);
    }
    return it->second;
  };
  std::vector<std::uint32_t> start(chars.size() + 1);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<std::uint32_t>(i);
  // Numbered first, so the start is state 0; its first entry is 0, so it is always alive.
  id_of(start);
  while (!pending.empty()) {
    const auto [row, from] = std::move(pending.back());
    pending.pop_back();
    // Taken before states_ is indexed, since id_of may grow states_ and move its elements.
    const std::int32_t other = id_of(rows.next(row, std::nullopt));
    a.states_[from].other = other;
    if (other != kDead) a.byte_states_ += kAnyCharIntermediates;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // A match at i carries row[i] over unchanged; when that is past the distance, it gives the
      // same row as any other character.
      if (row[i] > distance) continue;
      const std::int32_t to = id_of(rows.next(row, chars[i]));
      // A match never costs more than a mismatch, so other is dead here too and step needs no
      // entry.
      if (to == kDead) continue;
      a.byte_states_ += utf8_encoded_length(chars[i]) - 1;
      auto& on = a.states_[from].on_char;
      // A character occurring twice in the term leads to the same row from both places and is
      // entered once.
      if (std::none_of(on.begin(), on.end(), [&](const auto& p) { return p.first == chars[i]; }))
        on.emplace_back(chars[i], to);
    }
    if (a.byte_states_ > kStateLimit) return std::nullopt;
  }
  for (State& s : a.states_) std::sort(s.on_char.begin(), s.on_char.end());
  return a;
}

// Characters without an entry take the state's other transition. Entries were sorted by build, so
// the search can stop at the first greater one.
std::int32_t LevenshteinAutomaton::step(std::int32_t state, char32_t c) const {
  if (state < 0) return kDead;
  const State& s = states_[state];
  for (const auto& [ch, to] : s.on_char) {
    if (ch == c) return to;
    if (ch > c) break;
  }
  return s.other;
}

// Steps bytes just as search does, so a text matches here exactly when search would accept it as a
// key.
bool LevenshteinAutomaton::matches(std::string_view text) const {
  ByteState s{start(), 0, 0};
  for (const char b : text) {
    s = step_byte(*this, s, static_cast<std::uint8_t>(b));
    if (s.state == kDead) return false;
  }
  return s.need == 0 && accepts(s.state);
}

// Counts edits in characters, not bytes, keeping one row of the table over b. For "ab" and "b" the
// row goes 0, 1 then 1, 1 then 2, 1, so the distance is 1.
std::uint32_t levenshtein_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = scalars(a);
  const std::vector<char32_t> y = scalars(b);
  std::vector<std::uint32_t> row(y.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::uint32_t diagonal = row[0];
    row[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Saved before it is overwritten, as the next column needs it as its diagonal.
      const std::uint32_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0u : 1u)});
      diagonal = up;
    }
  }
  return row.back();
}

}  // namespace varnoke
