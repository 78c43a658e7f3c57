// The packed payload encoding (`PackedValue`) of compacted node payloads, and its field-name
// dictionary `FieldTable`, persisted as field_table.bin. A blob is the byte 2, the u32 CRC-32 of the
// rest, then one tagged value whose object member names are ids into the table. Decoders report
// damage only as absence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/json_value.h"

namespace varnoke {

inline constexpr std::uint8_t kPackedBlobVersion = 2;
inline constexpr std::size_t kPackedBlobHeader = 5;

// Member names by id; it only grows, so a blob decodes against the table it was built with or any
// later one.
class FieldTable {
 public:
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, std::uint32_t> ids;

  // The id of `name`, appending it when new.
  std::uint32_t intern(std::string_view name);
  bool empty() const { return names.empty(); }

  // The bytes of field_table.bin for `names` in id order.
  static std::string encode(const std::vector<std::string>& names);
  // A table from the bytes of one copy of field_table.bin; none when they are damaged.
  static std::optional<FieldTable> decode(std::string_view bytes);
};

// Whether the packed form of the JSON text keeps the value of every number it holds: false when an
// integer literal lies beyond 64 bits, which the value model, and so a packed blob, holds only as
// the nearest float. Such a text is stored as it is.
bool packs_exactly(std::string_view json_text);

// Appends the tagged encoding of `value` to `out`, adding new member names to `table`.
void encode_packed_value(const json::Value& value, FieldTable& table, std::string& out);
// A whole blob: version byte, CRC-32, tagged value.
std::string build_payload_blob(const json::Value& value, FieldTable& table);

// Whether a blob's version byte and checksum hold: false means its bytes were damaged.
bool payload_blob_intact(std::string_view blob);
// Whether bytes that do not read as a payload are a blob whose version byte was damaged: the rest
// passes the checksum.
bool blob_with_damaged_version(std::string_view bytes);
// The tagged value of a blob whose version byte and checksum hold; none otherwise.
std::optional<std::string_view> checked_blob_body(std::string_view blob);
// packed_field_value() over the body checked_blob_body() gave, without checking it again.
std::optional<json::Value> packed_body_field_value(std::string_view body, std::string_view name,
                                                   const FieldTable& table);

inline constexpr std::size_t kNoPackedMember = static_cast<std::size_t>(-1);
// Where, in a checked blob body holding an object, the tagged value of the member with each of
// `ids` starts (the last such member, as the decoded object keeps it), kNoPackedMember where the
// object has none. Every member is walked and checked as the whole decode checks it: false when the
// body is no object, names an id `table` lacks, `table` repeats a name, or any part would not decode
// (then the members are had only from decode_payload_blob, which may still give the object).
bool packed_body_members(std::string_view body, const FieldTable& table, std::span<const std::uint32_t> ids,
                         std::span<std::size_t> at);
// A member's tagged value at a place packed_body_members gave: a scalar as it is held (a Signed
// integer's bits as the int64 they are), a list or map only as Nested (decode_packed_member builds
// it).
struct PackedMember {
  enum class Kind : std::uint8_t { Null, False, True, Signed, Unsigned, Float, Text, Nested };
  Kind kind = Kind::Null;
  std::uint64_t integer = 0;  // Signed, Unsigned
  double number = 0;          // Float
  std::string_view text;      // Text: the string's bytes, views the body
};
PackedMember packed_member_at(std::string_view body, std::size_t at);
// The value of the member's tagged value at a place packed_body_members gave, as the whole decode
// builds it.
std::optional<json::Value> decode_packed_member(std::string_view body, std::size_t at, const FieldTable& table);
// Appends, back to back, the compact JSON text of each tagged value of a body (members' values) at
// `at` that is not kNoPackedMember, as json::write writes its decoded value, setting `ends[k]` to
// where that text ends in `out`; false, with `out` as it was, where one does not decode.
bool append_packed_value_texts(std::string_view body, std::span<const std::size_t> at, const FieldTable& table,
                               std::string& out, std::span<std::size_t> ends);

// The value of a whole blob; none when it is damaged or names an id the table lacks.
std::optional<json::Value> decode_payload_blob(std::string_view blob, const FieldTable& table);
// Appends the compact JSON text of a whole blob to `out`: the text json::write gives for the value of
// decode_payload_blob, made without building that value. False, with `out` as it was, where that
// value is none.
bool append_payload_blob_text(std::string_view blob, const FieldTable& table, std::string& out);
// Decodes one tagged value at `pos` and advances past it.
std::optional<json::Value> decode_packed_value(std::string_view bytes, std::size_t& pos, const FieldTable& table);
// One top-level member of a blob holding an object, without decoding the other members.
std::optional<json::Value> packed_field_value(std::string_view blob, std::string_view name, const FieldTable& table);
// Advances `pos` past one tagged value; false when it is cut short or malformed.
bool skip_packed_value(std::string_view bytes, std::size_t& pos);

}  // namespace varnoke
