// A smaller in-memory form of stored JSON object texts that gives the text back byte for byte. A
// coded payload is the byte 3, the id of its shape (the member names in order, and the bytes about
// them when the object is spaced, interned), then one tagged value per member: strings as their
// bytes between the quotes, integers and plain decimals as numbers when writing them back gives the
// same text, a value equal to the previous one as a back reference, `_id`/`_key` as derived from
// each other, `_collection` from a table of names, a tight object or array (a few levels deep) as
// its coded length and the same form of its members or elements (an object's names and bytes about
// them as a shape), anything else as its text. Every coded form writes back its own bytes, so decoding gives the text
// back exactly; strings with escapes or non-ASCII bytes, and decimals not in the writer's form, stay text, so that a
// coded value is known compact. The codec's tables only grow, so every coded payload stays decodable. The form never
// leaves memory: files get the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/raw_scan.h"

namespace varnoke {

inline constexpr char kCodedPayloadByte = 3;

class TextCodec {
 public:
  // Where a reader's member names sit in the shape it last read, kept by the reader between calls.
  struct MemberLookup {
    std::uint64_t shape = UINT64_MAX;
    bool plain = false;           // no name of the shape holds an escape
    std::vector<std::size_t> at;  // per name: the index of its last member, or npos
    std::size_t walk = 0;         // the members read: up to the last named one
  };

  // Appends the coded form of `text` to `out` (cleared first); false, with `out` unspecified, when
  // the text is not coded (not an object from `{` to `}`, a long run of space, or a table full).
  // Space at the top level belongs to the shape, so that an object written with it (as most JSON
  // writers do) is coded, edited and read as a tight one is.
  bool encode(std::string_view text, std::string& out);
  // Appends the text of a coded payload to `out`; false when the bytes do not decode.
  bool decode(std::string_view coded, std::string& out) const;
  // The text of a coded payload, written at the start of `buffer` (left at least that long, so that
  // a reused buffer is not cleared for every call); none when the bytes do not decode.
  std::optional<std::string_view> decode_view(std::string_view coded, std::string& buffer) const;
  // The payload as a query row writes it (compact, members in name order) into `out`, as
  // compact_json_text would give it from the text; false when that route must tell (names with
  // escapes or repeated, or a value not in compact form).
  bool row_text(std::string_view coded, std::string& out) const;

  // The value texts of the named top-level members (the last of a name wins) written to `out`, with
  // `spans[k]` locating the value of `names[k]` in it (none when absent, `compact` set when the text
  // is known compact); the other values are stepped over, and those after the last named member not read. With
  // `rows`, a nested object is written as a row writes it (members in name order, compact). False when the bytes
  // do not decode, a name of their shape holds an escape, or (`rows`) a nested object's names are not a row's:
  // the text then tells.
  bool member_values(std::string_view coded, std::span<const std::string_view> names, MemberLookup& lookup,
                     std::string& out, std::span<std::optional<FieldSpan>> spans, bool rows = false) const;

  // What edit_members works out once for its names and values, and for the shape it last edited;
  // kept by the caller between calls.
  struct EditLookup {
    std::vector<std::string> names;
    std::vector<std::string> values;
    bool values_coded = false;              // every value is one compact JSON value, coded below
    std::vector<std::string> coded_values;  // per name: the tagged value written in its member's place
    std::uint64_t shape = UINT64_MAX;
    bool editable = false;               // the shape has one plain member of every name, none a system one
    std::vector<std::size_t> edited_at;  // per member of the shape: the index of its name, or npos
  };

  // The coded payload with the values of the named top-level members replaced by `values` (compact
  // JSON texts, one per name) written to `out` (cleared first): what encoding the edited text
  // would give back, without decoding or scanning it (a member after an edited one that repeated
  // its old value is written out as that value). False, with `out` unspecified, when the payload
  // has no single plain member of every name, a name is `_key`, `_id` or `_collection`, or a
  // member after an edited one repeats an old object, array or derived value.
  bool edit_members(std::string_view coded, std::span<const std::string_view> names,
                    std::span<const std::string_view> values, EditLookup& lookup, std::string& out);

 private:
  class Writer;
  struct Member {
    std::string_view name;   // between the quotes, as written
    std::string_view value;  // the value's text
    bool plain;              // a string of ASCII bytes with no escape and no control character
    std::string_view head;   // of a spaced object: the bytes from the value before to this one
  };
  struct Shape {
    std::vector<std::uint32_t> names;  // name ids, in order
    // Per member the bytes before its value (`{"name":` for the first, `,"name":` after, or as
    // spaced), back to back, then the bytes after the last value (`}`, or the whole `{}`), then
    // kHeadPad bytes so that a short head is copied in one fixed-size move.
    std::string head_text;
    std::vector<std::uint32_t> head_ends;  // per member: the end of its head in head_text
    std::vector<std::uint8_t> roles;       // per member: kKeyRole, kIdRole or 0
    std::size_t head_bytes = 0;            // the end of the closing bytes
    bool spaced = false;                   // the heads hold space, so they are part of the shape
    // Rows: whether the names are plain ASCII and all different, the members in name order, and
    // their `"name":` heads in that order as above (no pad).
    bool row_ready = false;
    std::vector<std::uint32_t> row_order;
    std::string row_head_text;
    std::vector<std::uint32_t> row_head_ends;
    bool row_sorted = false;  // tight, row-ready and in name order: its text as a row writes it
  };
  // Where a decoded member's value sits in the text, and whether it is known compact.
  struct ValueSpan {
    std::uint32_t at;
    std::uint32_t length;
    bool compact;
  };
  // Reads the coded payload's marker byte and shape id from `in` (moved past them): false when the
  // marker is missing or the shape is not one of this codec's.
  bool read_header(const char*& in, const char* end, std::uint64_t& shape_id) const;
  // Writes the text from `out[base]` on, growing `out` when needed, and sets `end` past it.
  bool decode_members(std::string_view coded, std::string& out, std::size_t base, std::size_t& end,
                      std::vector<ValueSpan>* spans) const;
  static void order_rows(Shape& shape, const std::vector<std::string>& names);

  bool encode_members(std::string_view text, std::string& out);
  // Appends the value text of the member whose tag is at `in` (moved past it); the spans of the
  // previous member's value and of the `_key` and `_id` contents are those already written.
  struct Written {
    std::size_t previous_at = 0, previous_len = 0, key_at = 0, key_len = 0, id_at = 0, id_len = 0;
  };
  // `row`: a nested object as a row writes it; `compact` tells whether the text is known compact
  // (a repeat's is its previous value's, left to the caller).
  bool append_value(const char*& in, const char* end, const Written& written, bool row, std::string& out,
                    bool& compact) const;
  // How a nested value's text stands for a row: compact as written, to be checked (it holds a text
  // or names a row does not take), or never compact (spaced, or names out of order). Ordered so
  // that a container's form is the largest of its own and its values'.
  enum class Form : std::uint8_t { kCompact, kCheck, kLoose };
  // Writes the text of the nested object (`operand` kObjectOperand) or array whose tag was read at
  // `in_at` at `at` in `out`, growing `out` (and moving `at` with it) where it needs room; `in_at` is
  // moved past its body, and `form` set. With `row`, as a row writes it: objects' members in name order and
  // every value compact where it can be (kLoose, and nothing written, for an object whose names a
  // row does not take).
  bool append_nested(const char*& in_at, const char* end, std::uint64_t operand, std::size_t depth, bool row,
                     std::string& out, char*& at, Form& form) const;
  std::optional<std::uint32_t> intern_name(std::string_view raw);
  // `close` is set for a spaced object only: its heads and closing bytes are part of the shape.
  std::optional<std::uint32_t> intern_shape(const std::vector<Member>& members, std::optional<std::string_view> close);
  // The shape of the members' names (and of a spaced object's heads): `last`, the shape this caller
  // found last, when it fits (most texts repeat it).
  std::optional<std::uint32_t> shape_of(const std::vector<Member>& members, std::optional<std::string_view> close,
                                        std::uint32_t& last);
  // Whether `last` is the shape of the members (see shape_of).
  bool same_shape(std::uint32_t last, const std::vector<Member>& members, std::optional<std::string_view> close) const;
  std::optional<std::uint32_t> intern_prefix(std::string_view prefix);
  // Appends one member's tagged value; `previous` is the value text of the member before it.
  bool encode_value(std::string_view value, bool plain, std::string_view previous, std::uint8_t role,
                    std::string_view key_content, std::string_view id_content, Writer& out, std::size_t depth = 0);
  // Appends the nested form of a tight object or array at `depth` (0: a top-level member's value);
  // false, with nothing appended, when it is not one or its names cannot be interned.
  bool encode_nested(std::string_view value, std::size_t depth, Writer& out);
  void encode_number(std::string_view value, Writer& out);
  void prepare_edit(std::span<const std::string_view> names, std::span<const std::string_view> values,
                    EditLookup& lookup);
  void locate_edit(std::uint64_t shape_id, EditLookup& lookup) const;

  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, std::uint32_t> name_ids_;
  std::vector<Shape> shapes_;
  absl::flat_hash_map<std::string, std::uint32_t> shape_ids_;  // key: the name ids as bytes
  std::vector<std::string> prefixes_;                          // slug parts before the `/` of `_id`
  absl::flat_hash_map<std::string, std::uint32_t> prefix_ids_;
  std::int64_t base_ = 0;  // large integers may be coded as a difference from it
  bool base_set_ = false;
  std::uint32_t last_shape_ = 0;
  std::uint32_t last_prefix_ = 0;  // the prefix last looked up: most texts repeat it
  std::size_t spaced_shapes_ = 0;

  // Scratch of encode, kept to save allocations.
  std::vector<Member> members_;
  std::string shape_key_;
  std::vector<std::uint32_t> member_names_;
  std::string number_scratch_;
  // Per depth of nesting: the members or elements, the body written and the shape found last.
  static constexpr std::size_t kMaxDepth = 4;
  std::vector<Member> nested_members_[kMaxDepth];
  std::string nested_bodies_[kMaxDepth];
  std::uint32_t nested_last_shapes_[kMaxDepth] = {};
};

}  // namespace varnoke
