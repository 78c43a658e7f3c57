/*
 * Turns log entries into frame payloads and back, in a binary and a JSON form. One table of op
 * facts and one list of fields per struct drive both forms, so encoder and decoder walk the same
 * members in the same order. Encoding looks the op up by variant index, writes it, then writes the
 * fields. Decoding maps the op byte or tag back to a variant index, makes an empty struct of that
 * variant and fills it field by field. The options of a CreateIndex lie outside the field lists
 * and are handled after them in each form. An op that is not recognised becomes Unknown, while a
 * malformed payload throws.
 */
#include "storage/wal_entry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "common/coding.h"
#include "common/error.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/utf8.h"

namespace varnoke {

// Vectors are compared by their bytes, not by float equality: a NaN equals a NaN of the same bits,
// while 0.0 and -0.0 differ. The sizes are compared first, so memcmp stays within both buffers.
bool wal::PutVector::operator==(const PutVector& other) const {
  return slug == other.slug && field == other.field && data.size() == other.data.size() &&
         std::memcmp(data.data(), other.data.data(), data.size() * sizeof(float)) == 0;
}

namespace {

// ---- Per-variant facts: tag, op byte, name, fields in encoding order ----

struct OpInfo {
  // The value of "op" in the JSON form, matched exactly when reading.
  std::string_view tag;
  // The first byte of a binary payload; it is independent of the variant index.
  std::uint8_t byte;
  // Used in the error messages of the JSON array form, not stored in the log.
  std::string_view name;
};

// Rows stand in the order of WalEntry::Variant and of WalOp, since both index this table. The
// bytes follow another order, which kVariantOfByte undoes: unlink_where is row 5 with byte 14, and
// kVariantOfByte[14] is 5. A new op needs its row, its entry there, a larger kKnownOps and a
// larger limit in decode_binary.
constexpr OpInfo kOps[] = {
    {"put", 0, "Put"},
    {"remove", 1, "Remove"},
    {"link", 2, "Link"},
    {"link_meta", 3, "LinkMeta"},
    {"unlink", 4, "Unlink"},
    {"unlink_where", 14, "UnlinkWhere"},
    {"update_edge", 15, "UpdateEdge"},
    {"create_table", 5, "CreateTable"},
    {"put_vector", 6, "PutVector"},
    {"create_index", 7, "CreateIndex"},
    {"drop_table", 8, "DropTable"},
    {"drop_index", 9, "DropIndex"},
    {"alter_table", 10, "AlterTable"},
    {"update", 13, "Update"},
    {"txn_begin", 11, "TxnBegin"},
    {"txn_end", 12, "TxnEnd"},
    {"unknown", 255, "Unknown"},
};
constexpr std::size_t kKnownOps = 16;  // every variant but Unknown

// Op byte (0..15) -> variant index.
constexpr std::uint8_t kVariantOfByte[16] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 14, 15, 13, 5, 6};

// A member pointer paired with its JSON name. The binary form and the JSON array form go by
// position and do not store the name.
template <typename S, typename M>
struct Field {
  std::string_view name;
  M S::*member;
};
template <typename S, typename M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return {name, member};
}

// The order of the fields is part of the stored format: binary payloads and JSON arrays carry no
// names, so reordering a list would misread existing logs. Structs without a branch, such as
// TxnBegin and TxnEnd, get an empty tuple and are stored as their op alone.
template <typename S>
constexpr auto fields_of() {
  using namespace wal;
  if constexpr (std::is_same_v<S, Put>) {
    return std::tuple{field("slug", &Put::slug), field("payload", &Put::payload)};
  } else if constexpr (std::is_same_v<S, Remove>) {
    return std::tuple{field("slug", &Remove::slug)};
  } else if constexpr (std::is_same_v<S, Link>) {
    return std::tuple{field("from", &Link::from), field("to", &Link::to), field("edge_type", &Link::edge_type)};
  } else if constexpr (std::is_same_v<S, LinkMeta>) {
    return std::tuple{field("from", &LinkMeta::from), field("to", &LinkMeta::to),
                      field("edge_type", &LinkMeta::edge_type), field("meta", &LinkMeta::meta)};
  } else if constexpr (std::is_same_v<S, Unlink>) {
    return std::tuple{field("from", &Unlink::from), field("to", &Unlink::to), field("edge_type", &Unlink::edge_type)};
  } else if constexpr (std::is_same_v<S, UnlinkWhere>) {
    return std::tuple{field("from", &UnlinkWhere::from), field("to", &UnlinkWhere::to),
                      field("edge_type", &UnlinkWhere::edge_type), field("props", &UnlinkWhere::props)};
  } else if constexpr (std::is_same_v<S, UpdateEdge>) {
    return std::tuple{field("from", &UpdateEdge::from), field("to", &UpdateEdge::to),
                      field("edge_type", &UpdateEdge::edge_type), field("props", &UpdateEdge::props),
                      field("sets", &UpdateEdge::sets)};
  } else if constexpr (std::is_same_v<S, CreateTable>) {
    return std::tuple{field("collection", &CreateTable::collection), field("schema_json", &CreateTable::schema_json)};
  } else if constexpr (std::is_same_v<S, PutVector>) {
    return std::tuple{field("slug", &PutVector::slug), field("field", &PutVector::field),
                      field("data", &PutVector::data)};
  } else if constexpr (std::is_same_v<S, CreateIndex>) {
    return std::tuple{field("collection", &CreateIndex::collection), field("method", &CreateIndex::method),
                      field("fields", &CreateIndex::fields)};
  } else if constexpr (std::is_same_v<S, DropTable>) {
    return std::tuple{field("collection", &DropTable::collection)};
  } else if constexpr (std::is_same_v<S, DropIndex>) {
    return std::tuple{field("collection", &DropIndex::collection), field("method", &DropIndex::method),
                      field("field", &DropIndex::field)};
  } else if constexpr (std::is_same_v<S, AlterTable>) {
    return std::tuple{field("collection", &AlterTable::collection), field("op_json", &AlterTable::op_json)};
  } else if constexpr (std::is_same_v<S, Update>) {
    return std::tuple{field("steps_json", &Update::steps_json), field("updates_json", &Update::updates_json),
                      field("now_ms", &Update::now_ms)};
  } else {
    return std::tuple{};
  }
}

// For CreateIndex this is 3, as its options are not in the field list.
template <typename S>
constexpr std::size_t field_count = std::tuple_size_v<decltype(fields_of<S>())>;

// The comma fold runs f strictly from the first field to the last, which the positional readers
// and writers depend on. An empty list calls nothing.
template <typename S, typename F>
void for_each_field(F&& f) {
  std::apply([&](auto... fs) { (f(fs), ...); }, fields_of<S>());
}

// Calls f(S{}) with S the struct of variant `index`.
template <typename F, std::size_t... I>
WalEntry make_variant(std::size_t index, F&& f, std::index_sequence<I...>) {
  // The variant index is known at run time but S must be a compile-time type, so f is instantiated
  // for all alternatives and the fold runs just the one whose position equals `index`. A callback
  // must therefore compile for each struct, including those with no fields.
  WalEntry result;
  ((index == I ? (void)(result = f(std::variant_alternative_t<I, WalEntry::Variant>{})) : (void)0), ...);
  return result;
}
template <typename F>
WalEntry make_variant(std::size_t index, F&& f) {
  return make_variant(index, std::forward<F>(f), std::make_index_sequence<std::variant_size_v<WalEntry::Variant>>{});
}

// ---- Binary form ----

void put_field(std::string& out, const std::string& text) {
  // A text is its byte length followed by its bytes, with no terminator: "ab" takes 4 + 2 = 6
  // bytes.
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}
void put_field(std::string& out, const std::vector<float>& data) {
  // The count is of elements, not bytes: three floats store 3 and take 4 + 12 = 16 bytes.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  for (float f : data) put_le(out, f);
}
void put_field(std::string& out, const std::vector<std::string>& texts) {
  // The number of texts comes first, then each text with its own length, so an empty list is just
  // the four bytes of the count.
  put_u32(out, static_cast<std::uint32_t>(texts.size()));
  for (const auto& t : texts) put_field(out, t);
}
void put_field(std::string& out, std::int64_t v) { put_le(out, v); }

// False means that the length or the text runs past the payload, or that the text is not valid
// UTF-8; `out` is then unchanged. The bytes are copied, so the entry does not depend on the
// payload's buffer.
bool read_field(ByteReader& in, std::string& out) {
  auto n = in.u32();
  if (!n) return false;
  auto text = in.bytes(*n);
  if (!text || !is_valid_utf8(*text)) return false;
  out.assign(*text);
  return true;
}

bool read_field(ByteReader& in, std::vector<float>& out) {
  auto n = in.u32();
  // The product is taken in 64 bits: a count of 1073741824 times 4 would wrap to 0 in 32 bits and
  // pass as an empty read. Taking the bytes before the resize also keeps a damaged count from
  // allocating more than the payload can back.
  auto data = n ? in.bytes(std::uint64_t{4} * *n) : std::nullopt;
  if (!data) return false;
  out.resize(*n);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<float>(data->data() + 4 * i);
  return true;
}

// The count is checked against the bytes left before the resize, so a damaged count cannot cause a
// huge allocation. With 10 bytes left at most 10 / 4 = 2 texts are possible, and a count of 3 is
// refused at once.
bool read_field(ByteReader& in, std::vector<std::string>& out) {
  auto n = in.u32();
  if (!n || in.left() / 4 < *n) return false;  // every text needs its 4 length bytes
  out.resize(*n);
  for (auto& t : out) {
    if (!read_field(in, t)) return false;
  }
  return true;
}

bool read_field(ByteReader& in, std::int64_t& v) {
  auto bits = in.u64();
  if (!bits) return false;
  // The cast keeps the bit pattern, so negative values return as they were written: 64 set bits
  // become -1.
  v = static_cast<std::int64_t>(*bits);
  return true;
}

// The options of a CreateIndex follow its fields: a byte of flags (1 m, 2 ef_construction, 4
// metric), then the u64 m, the u64 ef_construction and the metric byte that the flags name.
constexpr std::uint8_t kOptionM = 1, kOptionEf = 2, kOptionMetric = 4;

// Both ends are inclusive.
bool in_bounds(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// Without options nothing is written, not even a zero flag byte, which read_options would refuse.
// With m and metric set the flags are 1 | 4 = 5, followed by 8 bytes of m and 1 of metric, 10
// bytes in all.
void put_options(std::string& out, const wal::HnswOptions& options) {
  if (options.empty()) return;
  out += static_cast<char>((options.m ? kOptionM : 0) | (options.ef_construction ? kOptionEf : 0) |
                           (options.metric ? kOptionMetric : 0));
  if (options.m) put_u64(out, *options.m);
  if (options.ef_construction) put_u64(out, *options.ef_construction);
  if (options.metric) out += static_cast<char>(*options.metric);
}

// Nothing after the fields is no options; anything else must be options whole and in bounds.
bool read_options(ByteReader& in, wal::HnswOptions& options) {
  // The end of the payload is the sole sign that there are no options, which works because they
  // come last.
  if (in.left() == 0) return true;
  const std::optional<std::uint8_t> flags = in.u8();
  // A zero byte names no option and bits above 4 name none known here, so both count as damage
  // rather than being skipped.
  if (!flags || *flags == 0 || (*flags & ~(kOptionM | kOptionEf | kOptionMetric)) != 0) return false;
  if (*flags & kOptionM) {
    options.m = in.u64();
    // An absent value and one out of bounds fail alike. Options already filled in do not matter
    // then, as decode_binary throws the whole entry away.
    if (!options.m || !in_bounds(*options.m, wal::kHnswMLow, wal::kHnswMHigh)) return false;
  }
  if (*flags & kOptionEf) {
    options.ef_construction = in.u64();
    if (!options.ef_construction ||
        !in_bounds(*options.ef_construction, wal::kEfConstructionLow, wal::kEfConstructionHigh))
      return false;
  }
  if (*flags & kOptionMetric) {
    options.metric = in.u8();
    if (!options.metric || *options.metric >= wal::kMetricCount) return false;
  }
  // Bytes left after the last named option make the entry bad.
  return in.left() == 0;
}

// Appends the op byte, the fields in list order and, for a CreateIndex, the options. An Unknown
// entry is written as the single byte 255, which decode_binary reads back as Unknown.
void encode_binary(const WalEntry& entry, std::string& out) {
  out += static_cast<char>(kOps[entry.value.index()].byte);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        for_each_field<S>([&](auto f) { put_field(out, s.*(f.member)); });
        if constexpr (std::is_same_v<S, wal::CreateIndex>) put_options(out, s.options);
      },
      entry.value);
}

[[noreturn]] void throw_bad_binary() { throw IoError("bad binary WAL frame"); }

WalEntry decode_binary(std::string_view payload) {
  if (payload.empty()) throw_bad_binary();
  auto byte = static_cast<std::uint8_t>(payload[0]);
  // An op byte without a variant is no error: the rest of the payload is ignored and the caller
  // gets Unknown. The test also keeps the index into kVariantOfByte within its 16 entries.
  if (byte >= 16) return wal::Unknown{};
  ByteReader in(payload, 1);
  // The callback has to return an entry even when a field is bad, so failure is carried out in
  // `ok`. Once it is false the && skips the remaining reads, and the half-filled entry is dropped
  // by the throw below.
  bool ok = true;
  WalEntry entry = make_variant(kVariantOfByte[byte], [&](auto s) -> WalEntry {
    using S = decltype(s);
    for_each_field<S>([&](auto f) { ok = ok && read_field(in, s.*(f.member)); });
    if constexpr (std::is_same_v<S, wal::CreateIndex>) ok = ok && read_options(in, s.options);
    return s;
  });
  if (!ok) throw_bad_binary();
  return entry;
}

// ---- JSON form ----

void write_vector_element(float f, std::string& out) {
  // NaN has no JSON number: it is written null and read back as NaN. An infinity is written as a
  // number beyond the f32 range, which narrows back to that infinity.
  if (std::isnan(f)) {
    out += "null";
  } else if (std::isinf(f)) {
    out += f > 0 ? "1e39" : "-1e39";
  } else {
    json::write_f32(f, out);
  }
}

void put_json(std::string& out, const std::string& text) { json::write_string(text, out); }
void put_json(std::string& out, const std::vector<float>& data) {
  out += '[';
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    write_vector_element(data[i], out);
  }
  out += ']';
}
void put_json(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    json::write_string(texts[i], out);
  }
  out += ']';
}
void put_json(std::string& out, std::int64_t v) { out += std::to_string(v); }

// The position of a name is the metric's stored byte in the binary form, so the order is fixed:
// "L2" is 1.
constexpr std::string_view kMetricNames[wal::kMetricCount] = {"Cosine", "L2", "Dot", "L1"};

// ,"options":{...} with the members that are set; nothing when none is.
void put_json_options(std::string& out, const wal::HnswOptions& options) {
  if (options.empty()) return;
  out += ",\"options\":{";
  // Stays empty until a member has been written, so the first one present gets no comma whichever
  // it is. With m 16 and metric 1 the result is ,"options":{"m":16,"metric":"L2"}.
  const char* comma = "";
  if (options.m) {
    out += "\"m\":" + std::to_string(*options.m);
    comma = ",";
  }
  if (options.ef_construction) {
    out += comma;
    out += "\"ef_construction\":" + std::to_string(*options.ef_construction);
    comma = ",";
  }
  if (options.metric) {
    out += comma;
    out += "\"metric\":\"";
    // The metric must be below kMetricCount; both decoders ensure that for the entries they
    // return.
    out += kMetricNames[*options.metric];
    out += '"';
  }
  out += '}';
}

// Writes one object with the op first: a Remove of slug "a" becomes {"op":"remove","slug":"a"}.
// Field names are plain constants and go out without escaping.
void encode_json(const WalEntry& entry, std::string& out) {
  out += "{\"op\":\"";
  out += kOps[entry.value.index()].tag;
  out += '"';
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        for_each_field<S>([&](auto f) {
          out += ",\"";
          out += f.name;
          out += "\":";
          put_json(out, s.*(f.member));
        });
        if constexpr (std::is_same_v<S, wal::CreateIndex>) put_json_options(out, s.options);
      },
      entry.value);
  out += '}';
}

// All faults found after parsing leave through here as JsonError, which decode_wal_entry turns
// into IoError.
[[noreturn]] void reject(const std::string& message) { throw JsonError(message, 0, 0); }

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case json::Kind::UInt:
    case json::Kind::Int: return "integer `" + json::to_string(v) + "`";
    case json::Kind::Double: return "floating point `" + json::to_string(v) + "`";
    case json::Kind::String: return "string " + json::to_string(v);
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

// Builds messages such as: invalid type: null, expected a string.
[[noreturn]] void reject_type(const json::Value& v, std::string_view expected) {
  reject("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Narrows to the nearest f32 (ties to even); values beyond the f32 range become infinities.
float narrow_to_f32(double d) {
  // Converting a double outside the float range is undefined in C++, so that case is decided by
  // hand. The limit lies halfway between FLT_MAX and 2^128; the tie goes to infinity. Thus
  // 3.4028235e38, slightly above FLT_MAX, still becomes FLT_MAX, while 1e39 becomes infinity. A
  // NaN fails the comparison and takes the plain cast.
  if (std::fabs(d) > FLT_MAX) {
    constexpr double kHalfwayToOverflow = 0x1.ffffffp127;
    float big = std::fabs(d) >= kHalfwayToOverflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::copysign(big, static_cast<float>(std::signbit(d) ? -1 : 1));
  }
  return static_cast<float>(d);
}

// The text is moved out of the parsed value, so a value can be taken once; the callers ask for
// each field a single time.
void take_json(json::Value& v, std::string& out) {
  if (!v.is_string()) reject_type(v, "a string");
  out = std::move(v.as_string());
}
void take_json(json::Value& v, std::vector<float>& out) {
  if (!v.is_array()) reject_type(v, "a sequence");
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (e.is_number()) {
      out.push_back(narrow_to_f32(e.as_f64()));
    } else if (e.is_null()) {
      // The sign and payload bits of a NaN are not kept by the JSON form, so a vector holding one
      // may compare unequal, byte for byte, to the vector that was written.
      out.push_back(std::numeric_limits<float>::quiet_NaN());
    } else {
      reject_type(e, "f32");
    }
  }
}
void take_json(json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) reject_type(v, "a sequence");
  out.clear();
  out.reserve(v.as_array().size());
  for (auto& e : v.as_array()) {
    if (!e.is_string()) reject_type(e, "a string");
    out.push_back(std::move(e.as_string()));
  }
}
void take_json(json::Value& v, std::int64_t& out) {
  // The signed test comes first, so an integer that reaches the next branch is too large for i64,
  // such as 9223372036854775808, and is reported as a bad value rather than a bad type.
  if (v.is_i64()) {
    out = v.as_i64();
  } else if (v.is_u64()) {
    reject("invalid value: integer `" + json::to_string(v) + "`, expected i64");
  } else {
    reject_type(v, "i64");
  }
}

std::uint64_t take_bounded(const json::Value& v, std::uint64_t low, std::uint64_t high) {
  if (!v.is_u64() && !v.is_i64()) reject_type(v, "u64");
  // A negative integer is a number of the right kind but not a u64, so it gets the range message.
  // The || keeps as_u64 from being called on it.
  if (!v.is_u64() || !in_bounds(v.as_u64(), low, high)) {
    reject("invalid value: integer `" + json::to_string(v) + "`, expected a value from " + std::to_string(low) +
           " to " + std::to_string(high));
  }
  return v.as_u64();
}

// All three members are optional, but an unknown one is refused, whereas entry_from_object ignores
// unknown members of the entry itself.
void take_json(json::Value& v, wal::HnswOptions& out) {
  if (!v.is_object()) reject_type(v, "struct HnswOptions");
  for (const auto& [name, value] : v.as_object()) {
    if (name == "m") {
      out.m = take_bounded(value, wal::kHnswMLow, wal::kHnswMHigh);
    } else if (name == "ef_construction") {
      out.ef_construction = take_bounded(value, wal::kEfConstructionLow, wal::kEfConstructionHigh);
    } else if (name == "metric") {
      if (!value.is_string()) reject_type(value, "a string");
      // The match is case-sensitive, and the position found is the metric's number.
      const auto* at = std::find(std::begin(kMetricNames), std::end(kMetricNames), value.as_string());
      if (at == std::end(kMetricNames)) {
        reject("unknown variant `" + value.as_string() + "`, expected one of `Cosine`, `L2`, `Dot`, `L1`");
      }
      out.metric = static_cast<std::uint8_t>(at - std::begin(kMetricNames));
    } else {
      reject("unknown field `" + name + "`, expected one of `m`, `ef_construction`, `metric`");
    }
  }
}

// The value of member `name`, which must occur exactly once.
json::Value& unique_member(json::Object& object, const std::vector<std::string>& names, std::string_view name) {
  // Counting the names as they occur in the text lets a repeated member be refused instead of
  // silently settling on one of its values. A count of exactly one is also what allows the result
  // of find to be dereferenced.
  std::size_t count = 0;
  for (const auto& n : names) count += n == name;
  if (count == 0) reject("missing field `" + std::string(name) + "`");
  if (count > 1) reject("duplicate field `" + std::string(name) + "`");
  return *object.find(name);
}

WalEntry entry_from_object(std::string_view text, json::Object& object) {
  // The reader read the text as this object, so the member walk delimits it.
  std::vector<std::string> names;
  json_member_names(text, names);
  // The op may stand anywhere in the object, since members are looked up by name.
  json::Value& tag = unique_member(object, names, "op");
  if (!tag.is_string()) reject_type(tag, "a string");
  // An unrecognised tag gives Unknown, which has no fields, so the other members are not looked
  // at.
  WalOp op = wal_entry_op_from_str(tag.as_string());
  return make_variant(static_cast<std::size_t>(op), [&](auto s) -> WalEntry {
    using S = decltype(s);
    for_each_field<S>([&](auto f) { take_json(unique_member(object, names, f.name), s.*(f.member)); });
    if constexpr (std::is_same_v<S, wal::CreateIndex>) {
      // Absent options are fine and leave the struct's defaults; a null is refused, as it is not
      // an object.
      if (std::find(names.begin(), names.end(), "options") != names.end()) {
        take_json(unique_member(object, names, "options"), s.options);
      }
    }
    return s;
  });
}

// Reads the positional form, the tag and then the field values in list order: ["remove","a"] is a
// Remove of slug "a".
WalEntry entry_from_array(json::Array& items) {
  if (items.empty()) reject("missing field `op`");
  if (!items[0].is_string()) reject_type(items[0], "a string");
  WalOp op = wal_entry_op_from_str(items[0].as_string());
  std::string_view name = kOps[static_cast<std::size_t>(op)].name;
  return make_variant(static_cast<std::size_t>(op), [&](auto s) -> WalEntry {
    using S = decltype(s);
    constexpr std::size_t count = field_count<S>;
    // The length must match exactly. A CreateIndex takes three values, so its options cannot be
    // given in this form, and an unrecognised tag followed by any value is refused here, unlike in
    // the object form. The subtraction cannot wrap because an empty array was rejected above.
    if (items.size() - 1 != count) {
      std::string expected =
          count == 0 ? "unit variant WalEntry::" + std::string(name)
                     : "struct variant WalEntry::" + std::string(name) + " with " + std::to_string(count) + " elements";
      reject("invalid length " + std::to_string(items.size() - 1) + ", expected " + expected);
    }
    // Starts past the tag and advances once per field, relying on the order kept by
    // for_each_field.
    std::size_t next = 1;
    for_each_field<S>([&](auto f) { take_json(items[next++], s.*(f.member)); });
    return s;
  });
}

}  // namespace

std::string_view wal_op_tag(WalOp op) { return kOps[static_cast<std::size_t>(op)].tag; }

// The position in kOps is the WalOp value. A tag that matches no row gives WalOp::Unknown instead
// of an error.
WalOp wal_entry_op_from_str(std::string_view tag) {
  for (std::size_t i = 0; i < kKnownOps; ++i) {
    if (kOps[i].tag == tag) return static_cast<WalOp>(i);
  }
  return WalOp::Unknown;
}

// Appends to `out` and keeps what it already holds, so a caller can build several pieces in one
// buffer.
void encode_wal_entry(const WalEntry& entry, WalFormat format, std::string& out) {
  if (format == WalFormat::Binary) {
    encode_binary(entry, out);
  } else {
    encode_json(entry, out);
  }
}

std::string encode_wal_entry(const WalEntry& entry, WalFormat format) {
  std::string out;
  // A starting capacity only; longer entries grow the string.
  out.reserve(format == WalFormat::Binary ? 64 : 128);
  encode_wal_entry(entry, format, out);
  return out;
}

// Accepts an object or an array and lets JsonError reach the caller. The last line needs no return
// after it because reject_type does not return.
WalEntry deserialize_wal_entry(std::string_view text) {
  json::Value value = json::parse(text);
  if (value.is_object()) return entry_from_object(text, value.as_object());
  if (value.is_array()) return entry_from_array(value.as_array());
  reject_type(value, "internally tagged enum WalEntry");
}

// Malformed content is reported as IoError in both forms, so a caller reading the log need not
// know which form it has. Just JsonError is translated; other exceptions pass through.
WalEntry decode_wal_entry(std::string_view payload, WalFormat format) {
  if (format == WalFormat::Binary) return decode_binary(payload);
  try {
    return deserialize_wal_entry(payload);
  } catch (const JsonError& e) {
    throw IoError(e.what());
  }
}

}  // namespace varnoke
