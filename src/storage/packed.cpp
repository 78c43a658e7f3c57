#include "storage/packed.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "common/coding.h"
#include "common/hash.h"
#include "common/json_scan.h"
#include "common/json_text_buffer.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

enum Tag : std::uint8_t {
  Null = 0,
  False = 1,
  True = 2,
  Signed = 3,
  Float = 4,
  Unsigned = 5,
  Text = 6,
  List = 7,
  Map = 8
};

// Deeper nesting than the JSON reader admits fails the decode instead of exhausting the stack.
constexpr int kMaxNesting = 128;

constexpr std::string_view kTableMagic = "VRFT";
constexpr std::uint8_t kTableVersion = 1;
constexpr std::size_t kTableHeader = 9;

// The checked tagged value of a blob (after its header), or false when the header is bad.
bool blob_body(std::string_view blob, std::string_view& body) {
  if (blob.size() < kPackedBlobHeader || static_cast<std::uint8_t>(blob[0]) != kPackedBlobVersion) return false;
  body = blob.substr(kPackedBlobHeader);
  return crc32(body) == read_u32_at(blob, 1);
}

void encode_number(const json::Value& value, std::string& out) {
  if (value.is_f64()) {
    out += static_cast<char>(Float);
    put_f64(out, value.as_f64());
  } else if (value.is_i64()) {
    out += static_cast<char>(Signed);
    put_uleb128(out, zigzag_encode(value.as_i64()));
  } else {
    out += static_cast<char>(Unsigned);
    put_uleb128(out, value.as_u64());
  }
}

// ---- One walk over the tags -----------------------------------------------------------------
// walk_at reads the tagged value at a reader and hands its parts to a visitor. Every reader of
// tagged values (the decode, the text writer, the check, the skip, the member read) is such a
// visitor, so the tags and their bodies are read in this one place. A visitor has
//   static constexpr bool kChecked: also check the value as the decode checks it (finite floats,
//     UTF-8 texts, counts the bytes can hold, member ids in the table); unchecked, no table is read;
//   void null(), boolean(bool), integer(std::int64_t), integer(std::uint64_t), number(double),
//     text(std::string_view): one scalar;
//   bool list(std::uint64_t count, PackedParts<kChecked>&), map(...): a list's elements or a map's
//     members, walked through the parts; false fails the walk.
// The walk fails when the bytes end first, a tag is unknown or the nesting is too deep.
template <bool kChecked>
class PackedParts;

template <class Visitor>
bool walk_at(ByteReader& in, Visitor& visitor, const FieldTable* table, int depth);

// The elements of a list or the members of a map, read in order: a member is its name's id, then
// its value.
template <bool kChecked>
class PackedParts {
 public:
  PackedParts(ByteReader& in, const FieldTable* table, int depth) : in_(in), first_(in), table_(table), depth_(depth) {}

  // The next member's name id; checked, the table must hold a name for it.
  bool id(std::uint32_t& index) {
    auto id = in_.leb128();
    if (!id) return false;
    index = static_cast<std::uint32_t>(*id);
    return !kChecked || index < table_->names.size();
  }
  // The name of an id that id() gave (checked walks only).
  const std::string& name(std::uint32_t index) const { return table_->names[index]; }
  // Walks the next element, or the value of the member whose id was just read.
  template <class Visitor>
  bool value(Visitor& visitor) {
    return walk_at(in_, visitor, table_, depth_);
  }
  // Back to the first part, to walk them all again.
  void restart() { in_ = first_; }

 private:
  ByteReader& in_;
  const ByteReader first_;
  const FieldTable* table_;
  int depth_;
};

template <class Visitor>
bool walk_at(ByteReader& in, Visitor& visitor, const FieldTable* table, int depth) {
  constexpr bool kChecked = Visitor::kChecked;
  auto tag = in.u8();
  if (!tag) return false;
  switch (*tag) {
    case Null: visitor.null(); return true;
    case False: visitor.boolean(false); return true;
    case True: visitor.boolean(true); return true;
    case Signed: {
      auto u = in.leb128();
      if (!u) return false;
      visitor.integer(zigzag_decode(*u));
      return true;
    }
    case Unsigned: {
      auto u = in.leb128();
      if (!u) return false;
      visitor.integer(*u);
      return true;
    }
    case Float: {
      auto bits = in.u64();
      if (!bits) return false;
      const double d = std::bit_cast<double>(*bits);
      if (kChecked && !std::isfinite(d)) return false;
      visitor.number(d);
      return true;
    }
    case Text: {
      auto length = in.leb128();
      if (!length) return false;
      auto text = in.bytes(*length);
      if (!text || (kChecked && !is_valid_utf8(*text))) return false;
      visitor.text(*text);
      return true;
    }
    case List: {
      auto count = in.leb128();
      // Every element takes at least a tag byte.
      if (!count || (kChecked && *count > in.left()) || depth >= kMaxNesting) return false;
      PackedParts<kChecked> parts(in, table, depth + 1);
      return visitor.list(*count, parts);
    }
    case Map: {
      auto count = in.leb128();
      // Every member takes at least an id byte and a tag byte.
      if (!count || (kChecked && *count > in.left() / 2) || depth >= kMaxNesting) return false;
      PackedParts<kChecked> parts(in, table, depth + 1);
      return visitor.map(*count, parts);
    }
    default: return false;
  }
}

// Passes over a value, checked as the decode checks it or not at all.
template <bool kCheck>
struct Passer {
  static constexpr bool kChecked = kCheck;
  void null() {}
  void boolean(bool) {}
  void integer(std::int64_t) {}
  void integer(std::uint64_t) {}
  void number(double) {}
  void text(std::string_view) {}
  bool list(std::uint64_t count, PackedParts<kCheck>& parts) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!parts.value(*this)) return false;
    }
    return true;
  }
  bool map(std::uint64_t count, PackedParts<kCheck>& parts) {
    std::uint32_t id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!parts.id(id) || !parts.value(*this)) return false;
    }
    return true;
  }
};

// Builds the value.
struct ValueBuilder {
  static constexpr bool kChecked = true;
  json::Value value;

  void null() { value = json::Value(nullptr); }
  void boolean(bool b) { value = json::Value(b); }
  void integer(std::int64_t n) { value = json::Value(n); }
  void integer(std::uint64_t n) { value = json::Value(n); }
  void number(double d) { value = json::Value(d); }
  void text(std::string_view t) { value = json::Value(t); }
  bool list(std::uint64_t count, PackedParts<true>& parts) {
    json::Array items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!parts.value(*this)) return false;
      items.push_back(std::move(value));
    }
    value = json::Value(std::move(items));
    return true;
  }
  bool map(std::uint64_t count, PackedParts<true>& parts) {
    json::Object object;
    object.reserve(static_cast<std::size_t>(count));
    std::uint32_t id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!parts.id(id) || !parts.value(*this)) return false;
      object.push_unsorted(parts.name(id), std::move(value));
    }
    object.finish_unsorted();
    value = json::Value(std::move(object));
    return true;
  }
};

// Writes what json::write writes for the value ValueBuilder builds, and fails where that fails, so
// a query row of a packed payload needs no value built and torn down.
class TextWriter {
 public:
  static constexpr bool kChecked = true;
  explicit TextWriter(json::TextBuffer& out) : out_(out) {}

  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? std::string_view("true") : std::string_view("false")); }
  void integer(std::int64_t n) { json::append_integer(n, out_); }
  void integer(std::uint64_t n) { json::append_integer(n, out_); }
  void number(double d) { json::write_f64(d, out_); }
  void text(std::string_view t) { json::write_string(t, out_); }
  bool list(std::uint64_t count, PackedParts<true>& parts) {
    out_.put('[');
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      if (!parts.value(*this)) return false;
    }
    out_.put(']');
    return true;
  }
  // Members come in ascending name order, as the encoder wrote them from a value. Bytes that break
  // that order (names out of order or repeated) are written through the decoded object, which sorts
  // them and keeps the last of equal names.
  bool map(std::uint64_t count, PackedParts<true>& parts) {
    const std::size_t mark = out_.size();
    out_.put('{');
    const std::string* previous = nullptr;
    std::uint32_t id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!parts.id(id)) return false;
      const std::string& name = parts.name(id);
      if (previous != nullptr && std::string_view(*previous) >= std::string_view(name)) {
        out_.truncate(mark);
        parts.restart();
        ValueBuilder object;
        if (!object.map(count, parts)) return false;
        json::write(object.value, out_);
        return true;
      }
      if (previous != nullptr) out_.put(',');
      json::write_string(name, out_);
      out_.put(':');
      if (!parts.value(*this)) return false;
      previous = &name;
    }
    out_.put('}');
    return true;
  }

 private:
  json::TextBuffer& out_;
};

// Reads a member's tagged value at a place a checked walk passed: a scalar as it is held, a list or
// map only as Nested.
struct MemberReader {
  static constexpr bool kChecked = false;
  PackedMember member;

  void null() { member.kind = PackedMember::Kind::Null; }
  void boolean(bool b) { member.kind = b ? PackedMember::Kind::True : PackedMember::Kind::False; }
  void integer(std::int64_t n) { hold(PackedMember::Kind::Signed).integer = static_cast<std::uint64_t>(n); }
  void integer(std::uint64_t n) { hold(PackedMember::Kind::Unsigned).integer = n; }
  void number(double d) { hold(PackedMember::Kind::Float).number = d; }
  void text(std::string_view t) { hold(PackedMember::Kind::Text).text = t; }
  bool list(std::uint64_t, PackedParts<false>&) { return nested(); }
  bool map(std::uint64_t, PackedParts<false>&) { return nested(); }

 private:
  PackedMember& hold(PackedMember::Kind kind) {
    member.kind = kind;
    return member;
  }
  bool nested() {
    member.kind = PackedMember::Kind::Nested;
    return true;
  }
};

std::optional<json::Value> decode_at(ByteReader& in, const FieldTable& table, int depth) {
  ValueBuilder builder;
  if (!walk_at(in, builder, &table, depth)) return std::nullopt;
  return std::move(builder.value);
}

bool text_at(ByteReader& in, const FieldTable& table, int depth, json::TextBuffer& out) {
  TextWriter writer(out);
  return walk_at(in, writer, &table, depth);
}

bool skip_at(ByteReader& in, int depth) {
  Passer<false> passer;
  return walk_at(in, passer, nullptr, depth);
}

// This Abseil's string_view is its own type, not std::string_view.
absl::string_view key_of(std::string_view name) { return {name.data(), name.size()}; }

constexpr std::string_view kMaxUnsigned = "18446744073709551615";  // 2^64 - 1
constexpr std::string_view kMaxNegative = "9223372036854775808";   // -(-2^63)

// Whether the digits of an integer literal (no leading zeros) exceed `limit`.
bool digits_exceed(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool packs_exactly(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      json::lex::StringBytes seen;
      const char* past = json::lex::skip_string(text.data() + i, text.data() + text.size(), seen);
      i = past == nullptr ? text.size() : static_cast<std::size_t>(past - text.data());
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const bool negative = c == '-';
    const std::size_t start = negative ? i + 1 : i;
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end])) ++end;
    const bool fraction = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
    if (!fraction && digits_exceed(text.substr(start, end - start), negative ? kMaxNegative : kMaxUnsigned)) {
      return false;
    }
    i = end;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E' ||
                               text[i] == '+' || text[i] == '-')) {
      ++i;
    }
  }
  return true;
}

std::uint32_t FieldTable::intern(std::string_view name) {
  auto it = ids.find(key_of(name));
  if (it != ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(names.size());
  names.emplace_back(name);
  ids.emplace(std::string(name), id);
  return id;
}

std::string FieldTable::encode(const std::vector<std::string>& names) {
  std::string body;
  put_uleb128(body, names.size());
  for (const auto& name : names) {
    put_uleb128(body, name.size());
    body += name;
  }
  std::string out(kTableMagic);
  out += static_cast<char>(kTableVersion);
  put_u32(out, crc32(body));
  out += body;
  return out;
}

std::optional<FieldTable> FieldTable::decode(std::string_view bytes) {
  if (bytes.size() < kTableHeader || bytes.substr(0, 4) != kTableMagic ||
      static_cast<std::uint8_t>(bytes[4]) != kTableVersion ||
      crc32(bytes.substr(kTableHeader)) != read_u32_at(bytes, 5)) {
    return std::nullopt;
  }
  ByteReader in(bytes, kTableHeader);
  auto count = in.leb128();
  if (!count || *count > in.left()) return std::nullopt;  // every name takes a length byte
  FieldTable table;
  table.names.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto length = in.leb128();
    if (!length) return std::nullopt;
    auto name = in.bytes(*length);
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    table.ids.insert_or_assign(std::string(*name), static_cast<std::uint32_t>(i));
    table.names.emplace_back(*name);
  }
  return table;
}

void encode_packed_value(const json::Value& value, FieldTable& table, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null: out += static_cast<char>(Null); return;
    case json::Kind::Bool: out += static_cast<char>(value.as_bool() ? True : False); return;
    case json::Kind::UInt:
    case json::Kind::Int:
    case json::Kind::Double: encode_number(value, out); return;
    case json::Kind::String: {
      const auto& text = value.as_string();
      out += static_cast<char>(Text);
      put_uleb128(out, text.size());
      out += text;
      return;
    }
    case json::Kind::Array: {
      const auto& items = value.as_array();
      out += static_cast<char>(List);
      put_uleb128(out, items.size());
      for (const auto& item : items) encode_packed_value(item, table, out);
      return;
    }
    case json::Kind::Object: {
      const auto& object = value.as_object();
      out += static_cast<char>(Map);
      put_uleb128(out, object.size());
      for (const auto& member : object) {
        put_uleb128(out, table.intern(member.name));
        encode_packed_value(member.value, table, out);
      }
      return;
    }
  }
}

std::string build_payload_blob(const json::Value& value, FieldTable& table) {
  std::string out(kPackedBlobHeader, '\0');
  out[0] = static_cast<char>(kPackedBlobVersion);
  encode_packed_value(value, table, out);
  store_u32(out.data() + 1, crc32(std::string_view(out).substr(kPackedBlobHeader)));
  return out;
}

std::optional<json::Value> decode_payload_blob(std::string_view blob, const FieldTable& table) {
  std::string_view body;
  if (!blob_body(blob, body)) return std::nullopt;
  ByteReader in(body);
  return decode_at(in, table, 0);
}

bool append_payload_blob_text(std::string_view blob, const FieldTable& table, std::string& out) {
  std::string_view body;
  if (!blob_body(blob, body)) return false;
  json::TextBuffer buffer(out);
  const std::size_t mark = buffer.size();
  buffer.room(3 * body.size() + 32);  // one growth for the usual text, which names make longer than the blob
  ByteReader in(body);
  if (text_at(in, table, 0, buffer)) return true;
  buffer.truncate(mark);
  return false;
}

std::optional<json::Value> decode_packed_value(std::string_view bytes, std::size_t& pos, const FieldTable& table) {
  ByteReader in(bytes, pos);
  auto value = decode_at(in, table, 0);
  pos = in.position();
  return value;
}

bool payload_blob_intact(std::string_view blob) {
  std::string_view body;
  return blob_body(blob, body);
}

bool blob_with_damaged_version(std::string_view bytes) {
  if (bytes.size() < kPackedBlobHeader) return false;
  return static_cast<std::uint8_t>(bytes[0]) != kPackedBlobVersion &&
         crc32(bytes.substr(kPackedBlobHeader)) == read_u32_at(bytes, 1);
}

std::optional<std::string_view> checked_blob_body(std::string_view blob) {
  std::string_view body;
  if (!blob_body(blob, body)) return std::nullopt;
  return body;
}

std::optional<json::Value> packed_body_field_value(std::string_view body, std::string_view name,
                                                   const FieldTable& table) {
  auto it = table.ids.find(key_of(name));
  if (it == table.ids.end()) return std::nullopt;
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != Map) return std::nullopt;
  ByteReader in(body, 1);
  auto count = in.leb128();
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = in.leb128();
    if (!id) return std::nullopt;
    if (static_cast<std::uint32_t>(*id) == it->second) return decode_at(in, table, 1);
    if (!skip_at(in, 1)) return std::nullopt;
  }
  return std::nullopt;
}

bool packed_body_members(std::string_view body, const FieldTable& table, std::span<const std::uint32_t> ids,
                         std::span<std::size_t> at) {
  std::fill(at.begin(), at.end(), kNoPackedMember);
  // Two ids of one name (a table that repeats a name) would both be that member.
  if (table.ids.size() != table.names.size()) return false;
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != Map) return false;
  ByteReader in(body, 1);
  auto count = in.leb128();
  if (!count || *count > in.left() / 2) return false;
  Passer<true> check;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = in.leb128();
    if (!id || *id >= table.names.size()) return false;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (*id == ids[k]) at[k] = in.position();
    }
    // Each member is checked as the whole decode checks it, so that a member read alone is had
    // exactly when it is.
    if (!walk_at(in, check, &table, 1)) return false;
  }
  return true;
}

PackedMember packed_member_at(std::string_view body, std::size_t at) {
  ByteReader in(body, at);
  MemberReader reader;
  walk_at(in, reader, nullptr, 1);
  return reader.member;
}

std::optional<json::Value> decode_packed_member(std::string_view body, std::size_t at, const FieldTable& table) {
  ByteReader in(body, at);
  return decode_at(in, table, 1);
}

bool append_packed_value_texts(std::string_view body, std::span<const std::size_t> at, const FieldTable& table,
                               std::string& out, std::span<std::size_t> ends) {
  json::TextBuffer buffer(out);
  const std::size_t mark = buffer.size();
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (at[k] == kNoPackedMember) continue;
    ByteReader in(body, at[k]);
    if (!text_at(in, table, 1, buffer)) {
      buffer.truncate(mark);
      return false;
    }
    ends[k] = buffer.size();
  }
  return true;
}

std::optional<json::Value> packed_field_value(std::string_view blob, std::string_view name, const FieldTable& table) {
  if (!table.ids.contains(key_of(name))) return std::nullopt;
  std::string_view body;
  if (!blob_body(blob, body)) return std::nullopt;
  return packed_body_field_value(body, name, table);
}

bool skip_packed_value(std::string_view bytes, std::size_t& pos) {
  ByteReader in(bytes, pos);
  const bool skipped = skip_at(in, 0);
  pos = in.position();
  return skipped;
}

}  // namespace varnoke
