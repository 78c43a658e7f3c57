#include "storage/packed.h"

#include <bit>
#include <cmath>

#include "common/hash.h"
#include "common/varint.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

enum Tag : std::uint8_t { Null = 0, False = 1, True = 2, Signed = 3, Float = 4, Unsigned = 5, Text = 6, List = 7, Map = 8 };

// Deeper nesting than the JSON reader admits fails the decode instead of exhausting the stack.
constexpr int kMaxNesting = 128;

constexpr std::string_view kTableMagic = "VRFT";
constexpr std::uint8_t kTableVersion = 1;
constexpr std::size_t kTableHeader = 9;

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The checked tagged value of a blob (after its header), or an empty view when the header is bad.
bool blob_body(std::string_view blob, std::string_view& body) {
  if (blob.size() < kPackedBlobHeader || static_cast<std::uint8_t>(blob[0]) != kPackedBlobVersion) return false;
  body = blob.substr(kPackedBlobHeader);
  return crc32(body) == get_u32(blob, 1);
}

// `length` bytes at `pos` when they are present; advances past them.
bool take_bytes(std::string_view bytes, std::size_t& pos, std::uint64_t length, std::string_view& out) {
  if (length > bytes.size() - pos) return false;
  out = bytes.substr(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  return true;
}

void encode_number(const json::Value& value, std::string& out) {
  if (value.is_f64()) {
    out += static_cast<char>(Float);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value.as_f64());
    put_u32(out, static_cast<std::uint32_t>(bits));
    put_u32(out, static_cast<std::uint32_t>(bits >> 32));
  } else if (value.is_i64()) {
    out += static_cast<char>(Signed);
    put_uleb128(out, zigzag_encode(value.as_i64()));
  } else {
    out += static_cast<char>(Unsigned);
    put_uleb128(out, value.as_u64());
  }
}

std::optional<json::Value> decode_at(std::string_view bytes, std::size_t& pos, const FieldTable& table, int depth);

std::optional<json::Value> decode_array(std::string_view bytes, std::size_t& pos, const FieldTable& table, int depth) {
  auto count = read_leb128(bytes, pos);
  if (!count || *count > bytes.size() - pos || depth >= kMaxNesting) return std::nullopt;
  json::Array items;
  items.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = decode_at(bytes, pos, table, depth + 1);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return json::Value(std::move(items));
}

std::optional<json::Value> decode_object(std::string_view bytes, std::size_t& pos, const FieldTable& table, int depth) {
  auto count = read_leb128(bytes, pos);
  // Every member takes at least an id byte and a tag byte.
  if (!count || *count > (bytes.size() - pos) / 2 || depth >= kMaxNesting) return std::nullopt;
  json::Object object;
  object.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = read_leb128(bytes, pos);
    if (!id) return std::nullopt;
    auto index = static_cast<std::uint32_t>(*id);
    if (index >= table.names.size()) return std::nullopt;
    auto value = decode_at(bytes, pos, table, depth + 1);
    if (!value) return std::nullopt;
    object.push_unsorted(table.names[index], std::move(*value));
  }
  object.finish_unsorted();
  return json::Value(std::move(object));
}

std::optional<json::Value> decode_at(std::string_view bytes, std::size_t& pos, const FieldTable& table, int depth) {
  if (pos >= bytes.size()) return std::nullopt;
  auto tag = static_cast<std::uint8_t>(bytes[pos++]);
  switch (tag) {
    case Null: return json::Value(nullptr);
    case False: return json::Value(false);
    case True: return json::Value(true);
    case Signed: {
      auto u = read_leb128(bytes, pos);
      if (!u) return std::nullopt;
      return json::Value(zigzag_decode(*u));
    }
    case Unsigned: {
      auto u = read_leb128(bytes, pos);
      if (!u) return std::nullopt;
      return json::Value(*u);
    }
    case Float: {
      std::string_view raw;
      if (!take_bytes(bytes, pos, 8, raw)) return std::nullopt;
      auto bits = get_u32(raw, 0) | (static_cast<std::uint64_t>(get_u32(raw, 4)) << 32);
      double d = std::bit_cast<double>(bits);
      if (!std::isfinite(d)) return std::nullopt;
      return json::Value(d);
    }
    case Text: {
      auto length = read_leb128(bytes, pos);
      std::string_view text;
      if (!length || !take_bytes(bytes, pos, *length, text) || !is_valid_utf8(text)) return std::nullopt;
      return json::Value(text);
    }
    case List: return decode_array(bytes, pos, table, depth);
    case Map: return decode_object(bytes, pos, table, depth);
    default: return std::nullopt;
  }
}

bool skip_at(std::string_view bytes, std::size_t& pos, int depth) {
  if (pos >= bytes.size()) return false;
  auto tag = static_cast<std::uint8_t>(bytes[pos++]);
  std::string_view ignored;
  switch (tag) {
    case Null:
    case False:
    case True: return true;
    case Signed:
    case Unsigned: return read_leb128(bytes, pos).has_value();
    case Float: return take_bytes(bytes, pos, 8, ignored);
    case Text: {
      auto length = read_leb128(bytes, pos);
      return length && take_bytes(bytes, pos, *length, ignored);
    }
    case List:
    case Map: {
      auto count = read_leb128(bytes, pos);
      if (!count || depth >= kMaxNesting) return false;
      for (std::uint64_t i = 0; i < *count; ++i) {
        if (tag == Map && !read_leb128(bytes, pos)) return false;
        if (!skip_at(bytes, pos, depth + 1)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// This Abseil's string_view is its own type, not std::string_view.
absl::string_view key_of(std::string_view name) { return {name.data(), name.size()}; }

}  // namespace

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
      static_cast<std::uint8_t>(bytes[4]) != kTableVersion || crc32(bytes.substr(kTableHeader)) != get_u32(bytes, 5)) {
    return std::nullopt;
  }
  std::size_t pos = kTableHeader;
  auto count = read_leb128(bytes, pos);
  if (!count || *count > bytes.size() - pos) return std::nullopt;  // every name takes a length byte
  FieldTable table;
  table.names.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto length = read_leb128(bytes, pos);
    std::string_view name;
    if (!length || !take_bytes(bytes, pos, *length, name) || !is_valid_utf8(name)) return std::nullopt;
    table.ids.insert_or_assign(std::string(name), static_cast<std::uint32_t>(i));
    table.names.emplace_back(name);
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
  std::uint32_t crc = crc32(std::string_view(out).substr(kPackedBlobHeader));
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

std::optional<json::Value> decode_payload_blob(std::string_view blob, const FieldTable& table) {
  std::string_view body;
  if (!blob_body(blob, body)) return std::nullopt;
  std::size_t pos = 0;
  return decode_at(body, pos, table, 0);
}

std::optional<json::Value> decode_packed_value(std::string_view bytes, std::size_t& pos, const FieldTable& table) {
  return decode_at(bytes, pos, table, 0);
}

std::optional<json::Value> packed_field_value(std::string_view blob, std::string_view name, const FieldTable& table) {
  auto it = table.ids.find(key_of(name));
  if (it == table.ids.end()) return std::nullopt;
  std::string_view body;
  if (!blob_body(blob, body) || body.empty() || static_cast<std::uint8_t>(body[0]) != Map) return std::nullopt;
  std::size_t pos = 1;
  auto count = read_leb128(body, pos);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = read_leb128(body, pos);
    if (!id) return std::nullopt;
    if (static_cast<std::uint32_t>(*id) == it->second) return decode_at(body, pos, table, 1);
    if (!skip_at(body, pos, 1)) return std::nullopt;
  }
  return std::nullopt;
}

bool skip_packed_value(std::string_view bytes, std::size_t& pos) { return skip_at(bytes, pos, 0); }

std::optional<std::uint64_t> read_leb128(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    auto b = static_cast<std::uint8_t>(bytes[pos++]);
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      return value | (static_cast<std::uint64_t>(b & 1) << 63);
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return value;
}

}  // namespace varnoke
