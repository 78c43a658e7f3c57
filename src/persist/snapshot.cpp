#include "persist/snapshot.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json_cursor.h"
#include "common/json_scan.h"
#include "common/record_json.h"
#include "plan/json_codec.h"
#include "plan/plan_json.h"
#include "vector/hnsw_json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoke {

namespace {

constexpr std::string_view kMagic{"VRSNAP\0\0", 8};

// ---- Value codecs -------------------------------------------------------------------------
// Each member type's codec (plan/json_codec.h), the snapshot's own below. A float member the
// writer may have written as null (not finite) reads back as NaN, and an optional member is its
// value, left out when absent (Record below).

using json_codec::read_with;
using record_json::FieldSpec;
using record_json::Presence;

// What a reader may pass over: the whole text and the caller's choice.
struct EntrySkip {
  std::string_view text;
  const SnapshotReadOptions& options;
};

// A float that reads null back as NaN.
template <class T>
struct NanForNull {
  static void write(T v, std::string& out) { Codec<T>::write(v, out); }
  static T read(JsonCursor& c) {
    return static_cast<T>(record_json::read_optional<double>(c, [&] {
                            return c.read_f64();
                          }).value_or(std::numeric_limits<double>::quiet_NaN()));
  }
};

// An optional member: written only when present (the record leaves an absent one out), and read
// as present.
template <class T, class C = Codec<T>>
struct PresentCodec {
  static void write(const std::optional<T>& v, std::string& out) { C::write(*v, out); }
  static std::optional<T> read(JsonCursor& c, const EntrySkip& skip) { return read_with<C>(c, skip); }
};

void write_table_schema(const TableSchema& schema, std::string& out) { out += schema.to_json(); }

}  // namespace

template <>
struct Codec<HnswGraph> : json_codec::FunctionCodec<HnswGraph, write_hnsw_graph, deserialize_hnsw_graph> {};
template <>
struct Codec<TableSchema> : json_codec::FunctionCodec<TableSchema, write_table_schema, deserialize_table_schema> {};
template <>
struct Codec<ScalarKey> : json_codec::FunctionCodec<ScalarKey, write_scalar_key, deserialize_scalar_key> {};

namespace {

// One [key, ids] pair; `read_key` and `read_ids` read its two elements at the cursor.
template <class K, class I>
void read_entry_pair(JsonCursor& c, K&& read_key, I&& read_ids) {
  constexpr std::string_view kPair = "a tuple of size 2";
  record_json::read_tuple(
      c, 2, kPair, kPair,
      [&](std::size_t i) {
        if (i == 0) {
          read_key();
        } else {
          read_ids();
        }
      },
      record_json::RefusalAt::AtBracketPastColon);
}

using BtreeEntry = std::pair<ScalarKey, std::vector<NodeId>>;

}  // namespace

template <>
struct Codec<BtreeEntry> {
  static void write(const BtreeEntry& entry, std::string& out) {
    out += '[';
    Codec<ScalarKey>::write(entry.first, out);
    out += ',';
    Codec<std::vector<NodeId>>::write(entry.second, out);
    out += ']';
  }
  static BtreeEntry read(JsonCursor& c, const EntrySkip& skip) {
    BtreeEntry entry;
    read_entry_pair(
        c, [&] { entry.first = Codec<ScalarKey>::read(c); },
        [&] { entry.second = Codec<std::vector<NodeId>>::read(c, skip); });
    return entry;
  }
};

namespace {

// ---- Passing over entry lists ---------------------------------------------------------------
// Entry lists hold millions of plain decimal ids, and as many keys when most keys name one node. A
// byte scan checks the entries in the writer's own form (ids sixteen bytes at a time), and
// whatever else a list holds is read the full way, so a skipped list fails exactly where and how a
// full read would.

constexpr std::string_view kU64Max = "18446744073709551615";

// How many decimal digits [p, end) starts with; eight at a time while eight bytes remain.
inline std::size_t digit_run(const char* p, const char* end) {
  const char* q = p;
  while (end - q >= 8) {
    const std::uint64_t bytes = load_u64(q);
    // Each byte becomes 0x33 exactly when it is a digit: high nibble 3, and 3 again after adding 6.
    const std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
    const std::uint64_t nibbles = (bytes & high) | (((bytes + 0x0606060606060606ull) & high) >> 4);
    const std::uint64_t other = nibbles ^ 0x3333333333333333ull;
    if (other != 0) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctzll(other) / 8);
    q += 8;
  }
  while (q < end && *q >= '0' && *q <= '9') ++q;
  return static_cast<std::size_t>(q - p);
}

// The length of the plain decimal u64 that [p, end) starts with, or 0 when it starts otherwise.
std::size_t plain_u64_length(const char* p, const char* end) {
  const std::size_t n = digit_run(p, end);
  if (n == 0 || n > kU64Max.size() || (n > 1 && *p == '0')) return 0;
  if (p + n < end && (p[n] == '.' || p[n] == 'e' || p[n] == 'E')) return 0;
  // Twenty digits fit when they start with "1" and a second digit below 8; closer calls are rare.
  if (n == kU64Max.size() && (p[0] != '1' || p[1] >= '8')) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != kU64Max[i]) return p[i] < kU64Max[i] ? n : 0;
    }
  }
  return n;
}

// Where the run of plain ids and separators starting just inside an id list at `pos` ends (after
// its last id), and whether it holds any.
struct IdRun {
  std::size_t end = 0;
  bool any = false;
};

// Whether the digits [p, p + n), ended by a byte that is no digit, '.', 'e' or 'E', are a plain
// u64 (plain_u64_length() == n).
bool plain_u64_digits(const char* p, std::size_t n) {
  const bool shape = n - 1 < kU64Max.size() && (n == 1 || *p != '0');
  if (n != kU64Max.size() || !shape || (p[0] == '1' && p[1] < '8')) return shape;
  return plain_u64_length(p, p + n) == n;
}

#if defined(__SSE2__)
// The ids and commas at [p, end) without whitespace, sixteen bytes at a time: the run as it
// stands after the last whole id before the first byte that is neither (or before an id that is
// not plain). `run` holds the ids before `p`, which sits where an id must start.
IdRun plain_id_block_run(const char* begin, const char* p, const char* end, IdRun run) {
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8('9');
  const __m128i comma = _mm_set1_epi8(',');
  const char* start = p;  // of the id being read
  for (const char* block = p; end - block >= 16; block += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i digits = _mm_cmpeq_epi8(_mm_max_epu8(_mm_min_epu8(bytes, nine), zero), bytes);
    auto others = static_cast<unsigned>(_mm_movemask_epi8(digits)) ^ 0xFFFFu;
    const auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)));
    while (others != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(others));
      others &= others - 1;
      const char* at = block + bit;
      const std::size_t n = static_cast<std::size_t>(at - start);
      // The common case without a branch to mispredict: an id of 1 to 19 digits, or of 20 below
      // 18000000000000000000, ended by a comma.
      const auto bit_of = [](bool b) { return static_cast<unsigned>(b); };
      const unsigned common = ((commas >> bit) & 1u) & (bit_of(n == 1) | bit_of(*start != '0')) &
                              (bit_of(n - 1 < kU64Max.size() - 1) |
                               (bit_of(n == kU64Max.size()) & bit_of(start[0] == '1') & bit_of(start[1] < '8')));
      if (common == 0) {
        // An id ended by '.', 'e' or 'E' is no plain id: the slower scan decides from there.
        const bool is_comma = *at == ',';
        if (!is_comma && (*at == '.' || *at == 'e' || *at == 'E')) return run;
        if (!plain_u64_digits(start, n)) return run;
        if (!is_comma) return {static_cast<std::size_t>(at - begin), true};
      }
      run = {static_cast<std::size_t>(at - begin), true};
      start = at + 1;
    }
  }
  return run;
}
#endif

// The run from `run` on, whitespace allowed: the slower scan, which every list ends in.
IdRun finish_id_run(std::string_view text, IdRun run, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos;
  while (true) {
    if (run.any) {
      p = json::lex::skip_ws(p, end);
      if (p == end || *p != ',') return run;
      ++p;
    }
    p = json::lex::skip_ws(p, end);
    const std::size_t n = plain_u64_length(p, end);
    if (n == 0) return run;
    p += n;
    run = {static_cast<std::size_t>(p - begin), true};
  }
}

IdRun plain_id_run(std::string_view text, std::size_t pos) {
  IdRun run{pos, false};
#if defined(__SSE2__)
  run = plain_id_block_run(text.data(), text.data() + pos, text.data() + text.size(), run);
#endif
  return finish_id_run(text, run, run.end);
}

void skip_id_list(JsonCursor& c, std::string_view text) {
  c.begin_seq("a sequence");
  const IdRun run = plain_id_run(text, c.position());
  while (c.position() < run.end) c.eat();
  bool first = !run.any;
  while (c.next_element(first)) c.read_u64();
  c.end_seq();
  c.leave();
}

// The end of a plain decimal at `p` (an optional minus, an integer of at most 16 digits, an
// optional fraction of at most 17), or nullptr. Every such text reads as a finite double.
const char* plain_decimal_end(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  const std::size_t whole = digit_run(p, end);
  if (whole == 0 || whole > 16 || (whole > 1 && *p == '0')) return nullptr;
  p += whole;
  if (p == end || *p != '.') return p;
  const std::size_t fraction = digit_run(p + 1, end);
  if (fraction == 0 || fraction > 17) return nullptr;
  return p + 1 + fraction;
}

// Whether [p, end) starts with the literal `head`; moves `p` past it when it does.
template <std::size_t N>
bool take_literal(const char*& p, const char* end, const char (&head)[N]) {
  constexpr std::size_t n = N - 1;
  if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, head, n) != 0) return false;
  p += n;
  return true;
}

// The end of an index key at `p` in the form the snapshot writer gives it (no whitespace, a
// number without exponent, a string of printable ASCII without escapes), or nullptr.
const char* plain_key_end(const char* p, const char* end) {
  if (take_literal(p, end, R"({"Number":)")) {
    p = plain_decimal_end(p, end);
  } else if (take_literal(p, end, R"({"Str":")")) {
    while (p < end && json::lex::is_plain_byte(*p)) ++p;
    if (!take_literal(p, end, "\"")) return nullptr;
  } else if (take_literal(p, end, R"("Null")") || take_literal(p, end, R"({"Bool":true})") ||
             take_literal(p, end, R"({"Bool":false})")) {
    return p;
  } else {
    return nullptr;
  }
  return p != nullptr && take_literal(p, end, "}") ? p : nullptr;
}

// Where the run of entries in the writer's plain form at `pos` ends: `[key,[ids]]` each, a comma
// before each but the list's first, no whitespace between their parts (the ids may hold some).
// Every such entry reads whole; the full reader takes over at the first one in another form.
std::size_t plain_entries_end(std::string_view text, std::size_t pos, bool first) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (;; first = false) {
    const char* p = begin + pos;
    if (!first && (p == end || *p++ != ',')) return pos;
    if (p == end || *p != '[') return pos;
    p = plain_key_end(p + 1, end);
    if (p == nullptr || end - p < 2 || p[0] != ',' || p[1] != '[') return pos;
    p += 2;
    if (p < end && *p != ']') {
      const IdRun run = plain_id_run(text, static_cast<std::size_t>(p - begin));
      if (!run.any) return pos;
      p = begin + run.end;
    }
    if (end - p < 2 || p[0] != ']' || p[1] != ']') return pos;
    pos = static_cast<std::size_t>(p + 2 - begin);
  }
}

void skip_btree_entries(JsonCursor& c, std::string_view text) {
  c.begin_seq("a sequence");
  bool first = true;
  while (true) {
    const std::size_t plain = plain_entries_end(text, c.position(), first);
    if (plain > c.position()) {
      while (c.position() < plain) c.eat();
      first = false;
    }
    if (!c.next_element(first)) break;
    read_entry_pair(
        c, [&] { deserialize_scalar_key(c); }, [&] { skip_id_list(c, text); });
  }
  c.end_seq();
  c.leave();
}

// ---- Records, each member described once --------------------------------------------------
// The reader and the writer both walk a record's member list, so the text holds the members in
// list order; an absent optional member is left out.

using record_json::member;

// The codec of a member type in the snapshot: its own, but for floats (NanForNull), optionals
// (PresentCodec) and the elements of lists.
template <class M>
struct SnapCoder {
  using Type = Codec<M>;
};
template <>
struct SnapCoder<double> {
  using Type = NanForNull<double>;
};
template <>
struct SnapCoder<float> {
  using Type = NanForNull<float>;
};
template <class T>
struct SnapCoder<std::optional<T>> {
  using Type = PresentCodec<T, typename SnapCoder<T>::Type>;
};
template <class T>
struct SnapCoder<std::vector<T>> {
  using Type = json_codec::ListCodec<T, typename SnapCoder<T>::Type>;
};

// A member: its JSON name, how a missing one reads, where it lives and its codec.
template <class R, class M, class C>
struct Member {
  std::string_view name;
  Presence presence;
  M R::*ptr;
  using Coder = C;
};

template <class C = void, class R, class M>
constexpr auto field(std::string_view name, Presence presence, M R::*ptr) {
  return Member<R, M, std::conditional_t<std::is_void_v<C>, typename SnapCoder<M>::Type, C>>{name, presence, ptr};
}

// A member the reader passes over whatever it holds and the writer never writes.
struct Ignored {
  std::string_view name;
};

template <class R>
struct Record;

template <class R, class F>
void for_each_member(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, Record<R>::kMembers);
}

template <class M>
constexpr FieldSpec spec_of(const M& m) {
  if constexpr (std::is_same_v<M, Ignored>) {
    return {m.name, Presence::Ignored};
  } else {
    return {m.name, m.presence};
  }
}

template <class R>
constexpr auto kSpecs = std::apply([](const auto&... m) { return std::array<FieldSpec, sizeof...(m)>{spec_of(m)...}; },
                                   Record<R>::kMembers);

// The place of the member named `name` in R's list.
template <class R>
constexpr std::size_t member_index(std::string_view name) {
  std::size_t i = 0;
  while (kSpecs<R>[i].name != name) ++i;
  return i;
}

template <class T>
bool is_present(const T&) {
  return true;
}
template <class T>
bool is_present(const std::optional<T>& v) {
  return v.has_value();
}

template <class R>
void write_record(const R& record, std::string& out) {
  out += '{';
  bool first = true;
  for_each_member<R>([&](const auto& m) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, Ignored>) {
      if (!is_present(record.*m.ptr)) return;
      member(out, m.name, first);
      first = false;
      std::decay_t<decltype(m)>::Coder::write(record.*m.ptr, out);
    }
  });
  out += '}';
}

// Which members of the record being read have been read so far.
using MembersRead = std::bitset<16>;

// Reads member `i` into `record`; a codec that reads into the record itself sees what was read.
template <class R, std::size_t... I>
void read_member_at(JsonCursor& c, R& record, std::size_t i, const MembersRead& read, const EntrySkip& skip,
                    std::index_sequence<I...>) {
  const auto one = [&](const auto& m) {
    using M = std::decay_t<decltype(m)>;
    if constexpr (!std::is_same_v<M, Ignored>) {
      if constexpr (requires { M::Coder::read_into(c, record, read, skip); }) {
        M::Coder::read_into(c, record, read, skip);
      } else {
        record.*m.ptr = read_with<typename M::Coder>(c, skip);
      }
    }
  };
  ((i == I ? one(std::get<I>(Record<R>::kMembers)) : void()), ...);
}

// One snapshot record, its refusals placed as the snapshot reader has always placed them.
template <class R>
R read_record(JsonCursor& c, const EntrySkip& skip) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(Record<R>::kMembers)>;
  static_assert(kCount <= MembersRead().size());
  R record;
  MembersRead read;
  record_json::read_record(
      c, record_json::RecordFields{kSpecs<R>}, Record<R>::kName, {},
      [&](std::size_t i) {
        read_member_at(c, record, i, read, skip, std::make_index_sequence<kCount>{});
        read.set(i);
      },
      record_json::RefusalAt::AtBracketPastColon);
  return record;
}

}  // namespace

// A record member goes through its member list.
template <class R>
requires requires { Record<R>::kName; }
struct Codec<R> {
  static void write(const R& record, std::string& out) { write_record(record, out); }
  static R read(JsonCursor& c, const EntrySkip& skip) { return read_record<R>(c, skip); }
};

namespace {

template <>
struct Record<SpatialMeta> {
  static constexpr std::string_view kName = "struct SpatialMeta";
  static constexpr auto kMembers = std::tuple{
      field("centroid_lat", Presence::Required, &SpatialMeta::centroid_lat),
      field("centroid_lon", Presence::Required, &SpatialMeta::centroid_lon),
      field("bbox_min_lat", Presence::Required, &SpatialMeta::bbox_min_lat),
      field("bbox_min_lon", Presence::Required, &SpatialMeta::bbox_min_lon),
      field("bbox_max_lat", Presence::Required, &SpatialMeta::bbox_max_lat),
      field("bbox_max_lon", Presence::Required, &SpatialMeta::bbox_max_lon),
  };
};

template <>
struct Record<SnapNode> {
  static constexpr std::string_view kName = "struct SnapNode";
  static constexpr auto kMembers = std::tuple{
      field("slug", Presence::Required, &SnapNode::slug),
      field("payload", Presence::Optional, &SnapNode::payload),
      field("payload_offset", Presence::Optional, &SnapNode::payload_offset),
      field("payload_len", Presence::Optional, &SnapNode::payload_len),
      field("collection", Presence::Optional, &SnapNode::collection),
      field("spatial_meta", Presence::Optional, &SnapNode::spatial_meta),
  };
};

template <>
struct Record<SnapEdge> {
  static constexpr std::string_view kName = "struct SnapEdge";
  static constexpr auto kMembers = std::tuple{
      field("from", Presence::Required, &SnapEdge::from),
      field("to", Presence::Required, &SnapEdge::to),
      field("edge_type", Presence::Required, &SnapEdge::edge_type),
      field("meta", Presence::Optional, &SnapEdge::meta),
  };
};

template <>
struct Record<SnapVector> {
  static constexpr std::string_view kName = "struct SnapVector";
  static constexpr auto kMembers = std::tuple{
      field("slug", Presence::Required, &SnapVector::slug),
      field("field", Presence::Required, &SnapVector::field),
      field("data", Presence::Required, &SnapVector::data),
  };
};

template <>
struct Record<SnapHnsw> {
  static constexpr std::string_view kName = "struct SnapHnsw";
  static constexpr auto kMembers = std::tuple{
      field("field", Presence::Required, &SnapHnsw::field),
      field("version", Presence::Defaulted, &SnapHnsw::version),
      field("m", Presence::Defaulted, &SnapHnsw::m),
      field("ef_construction", Presence::Defaulted, &SnapHnsw::ef_construction),
      field("metric", Presence::Defaulted, &SnapHnsw::metric),
      field("graph", Presence::Required, &SnapHnsw::graph),
  };
};

// The entry list of an ordered index: passed over unbuilt when the caller names the index (its
// field read before the list).
struct BtreeEntriesCodec {
  using Entries = std::vector<BtreeEntry>;
  static void write(const Entries& entries, std::string& out) { Codec<Entries>::write(entries, out); }
  static void read_into(JsonCursor& c, SnapBtree& btree, const MembersRead& read, const EntrySkip& skip);
};

template <>
struct Record<SnapBtree> {
  static constexpr std::string_view kName = "struct SnapBtree";
  static constexpr auto kMembers = std::tuple{
      field("collection_hash", Presence::Required, &SnapBtree::collection_hash),
      field("field", Presence::Required, &SnapBtree::field),
      field<BtreeEntriesCodec>("entries", Presence::Required, &SnapBtree::entries),
  };
};

void BtreeEntriesCodec::read_into(JsonCursor& c, SnapBtree& btree, const MembersRead& read, const EntrySkip& skip) {
  const bool named = read.test(member_index<SnapBtree>("field"));
  if (named && skip.options.skip_entries && skip.options.skip_entries(btree.collection_hash, btree.field)) {
    skip_btree_entries(c, skip.text);
  } else {
    btree.entries = Codec<Entries>::read(c, skip);
  }
}

template <>
struct Record<SnapTextCheck> {
  static constexpr std::string_view kName = "struct SnapTextCheck";
  static constexpr auto kMembers = std::tuple{
      field("offset", Presence::Required, &SnapTextCheck::offset),
      field("length", Presence::Required, &SnapTextCheck::length),
      field("crc32", Presence::Required, &SnapTextCheck::crc32),
  };
};

template <>
struct Record<SnapVectorCount> {
  static constexpr std::string_view kName = "struct SnapVectorCount";
  static constexpr auto kMembers = std::tuple{
      field("field", Presence::Required, &SnapVectorCount::field),
      field("count", Presence::Required, &SnapVectorCount::count),
      field("id_digest", Presence::Trailing, &SnapVectorCount::id_digest),
  };
};

template <>
struct Record<SnapKeyCensus> {
  static constexpr std::string_view kName = "struct SnapKeyCensus";
  static constexpr auto kMembers = std::tuple{
      field("collection_hash", Presence::Required, &SnapKeyCensus::collection_hash),
      field("members", Presence::Required, &SnapKeyCensus::members),
      field("odd_keys", Presence::Optional, &SnapKeyCensus::odd_keys),
      field("odd_ids", Presence::Optional, &SnapKeyCensus::odd_ids),
      field("crc32", Presence::Required, &SnapKeyCensus::crc32),
  };
};

template <>
struct Record<SnapNumberSpellings> {
  static constexpr std::string_view kName = "struct SnapNumberSpellings";
  static constexpr auto kMembers = std::tuple{
      field("collection_hash", Presence::Required, &SnapNumberSpellings::collection_hash),
      field("field", Presence::Required, &SnapNumberSpellings::field),
      field("ids", Presence::Required, &SnapNumberSpellings::ids),
      field("whole_floats", Presence::Required, &SnapNumberSpellings::whole_floats),
      field("odd", Presence::Required, &SnapNumberSpellings::odd),
      field("crc32", Presence::Required, &SnapNumberSpellings::crc32),
  };
};

template <>
struct Record<SnapFieldIndexCheck> {
  static constexpr std::string_view kName = "struct SnapFieldIndexCheck";
  static constexpr auto kMembers = std::tuple{
      field("collection_hash", Presence::Required, &SnapFieldIndexCheck::collection_hash),
      field("field", Presence::Required, &SnapFieldIndexCheck::field),
      field("length", Presence::Required, &SnapFieldIndexCheck::length),
      field("crc32", Presence::Required, &SnapFieldIndexCheck::crc32),
  };
};

template <>
struct Record<Snapshot> {
  static constexpr std::string_view kName = "struct Snapshot";
  static constexpr auto kMembers = std::tuple{
      field("version", Presence::Required, &Snapshot::version),
      field("is_disk_backed", Presence::Defaulted, &Snapshot::is_disk_backed),
      field("has_vector_files", Presence::Defaulted, &Snapshot::has_vector_files),
      field("topology_in_files", Presence::Defaulted, &Snapshot::topology_in_files),
      field("nodes", Presence::Required, &Snapshot::nodes),
      field("edges", Presence::Required, &Snapshot::edges),
      field("schemas", Presence::Optional, &Snapshot::schemas),
      field("vectors", Presence::Optional, &Snapshot::vectors),
      field("hnsw_indexes", Presence::Optional, &Snapshot::hnsw_indexes),
      field("btree_indexes", Presence::Optional, &Snapshot::btree_indexes),
      Ignored{"gin_indexes"},
      field("text_checks", Presence::Trailing, &Snapshot::text_checks),
      field("vector_counts", Presence::Trailing, &Snapshot::vector_counts),
      field("key_census", Presence::Trailing, &Snapshot::key_census),
      field("number_spellings", Presence::Trailing, &Snapshot::number_spellings),
      field("field_index_checks", Presence::Trailing, &Snapshot::field_index_checks),
  };
};

}  // namespace

std::string write_snapshot_json(const Snapshot& snapshot) {
  std::string out;
  write_record(snapshot, out);
  return out;
}

Snapshot read_snapshot_json(std::string_view text, const SnapshotReadOptions& options) {
  return JsonCursor::read_whole(text, [&](JsonCursor& c) {
    return read_record<Snapshot>(c, EntrySkip{text, options});
  });
}

std::uint32_t key_census_crc(const SnapKeyCensus& census) {
  std::string bytes;
  put_u64(bytes, census.collection_hash);
  put_u64(bytes, census.members);
  for (const std::optional<std::vector<NodeId>>* list : {&census.odd_keys, &census.odd_ids}) {
    bytes.push_back(list->has_value() ? 1 : 0);
    if (!*list) continue;
    put_u64(bytes, (*list)->size());
    for (NodeId id : **list) put_u64(bytes, id);
  }
  return crc32(bytes);
}

namespace {

std::uint32_t number_spellings_crc(const SnapNumberSpellings& record) {
  std::string bytes;
  put_u64(bytes, record.collection_hash);
  put_u64(bytes, record.field.size());
  bytes.append(record.field);
  put_u64(bytes, record.ids);
  bytes.push_back(record.whole_floats ? 1 : 0);
  put_u64(bytes, record.odd.size());
  for (std::uint64_t value : record.odd) put_u64(bytes, value);
  return crc32(bytes);
}

// A number as two values: its kind, then its integer bits or its double's bits.
void put_number(std::vector<std::uint64_t>& out, const ExactNumber& number) {
  out.push_back(static_cast<std::uint64_t>(number.kind));
  out.push_back(number.is_integer() ? number.bits : std::bit_cast<std::uint64_t>(number.approx));
}

std::optional<ExactNumber> number_at(std::uint64_t kind, std::uint64_t bits) {
  switch (kind) {
    case static_cast<std::uint64_t>(ExactNumber::Kind::Float):
      return ExactNumber::floating(std::bit_cast<double>(bits));
    case static_cast<std::uint64_t>(ExactNumber::Kind::Unsigned): return ExactNumber::integer(bits);
    case static_cast<std::uint64_t>(ExactNumber::Kind::Negative): {
      const auto value = static_cast<std::int64_t>(bits);
      if (value >= 0) return std::nullopt;
      return ExactNumber::integer(value);
    }
    default: return std::nullopt;
  }
}

}  // namespace

SnapNumberSpellings snap_number_spellings(std::uint64_t collection_hash, std::string field, std::uint64_t ids,
                                          const NumberSpellings& record) {
  std::vector<ExactNumber> odd = record.odd();
  std::sort(odd.begin(), odd.end(), [](const ExactNumber& a, const ExactNumber& b) {
    return std::bit_cast<std::uint64_t>(a.approx) < std::bit_cast<std::uint64_t>(b.approx);
  });
  SnapNumberSpellings stored{.collection_hash = collection_hash,
                             .field = std::move(field),
                             .ids = ids,
                             .whole_floats = record.whole_floats(),
                             .odd = {},
                             .crc32 = 0};
  stored.odd.reserve(odd.size() * 2);
  for (const ExactNumber& number : odd) put_number(stored.odd, number);
  stored.crc32 = number_spellings_crc(stored);
  return stored;
}

std::optional<NumberSpellings> number_spellings_of(const SnapNumberSpellings& stored) {
  if (number_spellings_crc(stored) != stored.crc32 || stored.odd.size() % 2 != 0) return std::nullopt;
  std::vector<ExactNumber> odd;
  odd.reserve(stored.odd.size() / 2);
  for (std::size_t k = 0; k < stored.odd.size(); k += 2) {
    const std::optional<ExactNumber> number = number_at(stored.odd[k], stored.odd[k + 1]);
    if (!number) return std::nullopt;
    odd.push_back(*number);
  }
  return NumberSpellings::from_parts(stored.whole_floats, odd);
}

namespace {

// The member that closes a checked text, up to its value.
constexpr std::string_view kCheckMember = ",\"crc32\":";

// The checksum a text closes with and the length of the text it covers; none for a text without one.
struct TextCheck {
  std::size_t covered = 0;
  std::uint64_t crc = 0;
};

std::optional<TextCheck> closing_check(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && json::lex::is_ws(text[end - 1])) --end;
  if (end == 0 || text[end - 1] != '}') return std::nullopt;
  --end;
  std::size_t digits = end;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  // A CRC-32 has at most ten digits; a longer run is no check this writer made.
  if (digits == end || end - digits > 10 || digits < kCheckMember.size()) return std::nullopt;
  const std::size_t member = digits - kCheckMember.size();
  if (text.substr(member, kCheckMember.size()) != kCheckMember) return std::nullopt;
  TextCheck check{member, 0};
  for (std::size_t i = digits; i < end; ++i) check.crc = check.crc * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return check;
}

}  // namespace

std::string checked_snapshot_json(const Snapshot& snapshot) {
  std::string text = write_snapshot_json(snapshot);
  text.pop_back();  // the record's closing brace
  const std::uint32_t crc = crc32(text);
  text.append(kCheckMember).append(std::to_string(crc)).push_back('}');
  return text;
}

Snapshot read_snapshot_text(std::string_view text, const SnapshotReadOptions& options) {
  if (const std::optional<TextCheck> check = closing_check(text)) {
    if (crc32(text.substr(0, check->covered)) != check->crc) {
      throw IoError(std::string(kSnapshotFileName) + " is damaged: its text does not match its checksum");
    }
  }
  try {
    return read_snapshot_json(text, options);
  } catch (const JsonError& e) {
    throw IoError(std::string("parsing snapshot: ") + e.what());
  }
}

std::string snapshot_header() {
  std::string header(kMagic);
  put_u64(header, kSnapshotVersion);
  return header;
}

SnapshotStart find_snapshot_json(std::string_view first_bytes) {
  if (first_bytes.size() < kSnapshotHeaderSize || first_bytes.substr(0, kMagic.size()) != kMagic) return {};
  return {kSnapshotHeaderSize, read_u32_at(first_bytes, 8)};
}

std::string snapshot_version_error(std::uint32_t version) {
  return "this database was written by a newer varnoke (snapshot format v" + std::to_string(version) +
         "; this build supports up to v" + std::to_string(kSnapshotVersion) +
         "). Your data is intact — this is a version check, not corruption.\n"
         "  → Upgrade varnoke to the version that wrote it, then open normally.\n"
         "  → Or open it with that newer varnoke and run `varnoke migrate <db>` to rewrite it in a format this "
         "build can read.";
}

std::string snapshot_file_bytes(const Snapshot& snapshot) {
  return snapshot_header() + checked_snapshot_json(snapshot);
}

std::optional<Snapshot> read_snapshot_file(const std::string& dir, const SnapshotReadOptions& options) {
  const std::string path = dir + "/" + std::string(kSnapshotFileName);
  File file;
  try {
    file = File::open(path, OpenMode::Read);
  } catch (const IoError& e) {
    if (e.os_errno() == ENOENT) return std::nullopt;
    throw;
  }
  char head[kSnapshotHeaderSize];
  std::size_t got = 0;
  try {
    got = file.pread(head, sizeof head, 0);
  } catch (const IoError&) {
    got = 0;
  }
  const SnapshotStart start = find_snapshot_json(std::string_view(head, got));
  if (start.header_version && *start.header_version > kSnapshotVersion) {
    throw IoError(snapshot_version_error(*start.header_version));
  }
  const MappedFile mapped = MappedFile::map(file);
  std::string_view text = mapped.bytes();
  text.remove_prefix(std::min(start.offset, text.size()));
  Snapshot snapshot = read_snapshot_text(text, options);
  if (snapshot.version > kSnapshotVersion) throw IoError(snapshot_version_error(snapshot.version));
  // Compaction sets both: nodes kept in topology files address their payloads in payloads.bin. An
  // open trusting a snapshot that says otherwise would write payloads.bin anew, losing every payload.
  if (snapshot.topology_in_files && !snapshot.is_disk_backed) {
    throw IoError("snapshot.json is damaged: its nodes are in topology files but not their payloads");
  }
  return snapshot;
}

}  // namespace varnoke
