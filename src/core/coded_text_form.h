// The byte form of a coded text that both halves of the codec read: the value tags and their
// operands, the member roles, the pad after a shape's heads, and the reading of a tagged value's
// head and of a whole tagged value (inline: the decoders read one per value). The encoding and edits
// are in coded_text_encode.cpp, the texts written from the form in coded_text_decode.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/coding.h"
#include "core/coded_text.h"

namespace varnoke::coded_text_detail {

// Value tags: the low three bits; the high five hold a small operand (31: a LEB128 operand follows,
// to which 31 is added).
enum Tag : std::uint8_t {
  kString = 0,   // operand: length of the bytes between the quotes, which follow
  kRaw = 1,      // operand: length of the value text, which follows
  kLiteral = 2,  // operand: 0 false, 1 true, 2 null; 3 an object, 4 an array, 5 an array spaced as
                 // `, `: a LEB128 length and that many bytes follow, a LEB128 shape id (object) or
                 // element count (array) and one tagged value per member or element (never derived)
  kInteger = 3,  // operand: byte count of the zigzag value, which follows little-endian
  kDecimal = 4,  // operand: digits after the point; a zigzag LEB128 of the digits as an integer follows
  kNear = 5,     // a zigzag LEB128 difference from the codec's base integer follows
  kDerived = 6,  // operand 0: `_id` as prefix `/` `_key` (a LEB128 prefix id follows); 1: `_key` from
                 // `_id`; 2: a string held in the prefix table (a LEB128 prefix id follows)
  kRepeat = 7,   // the previous member's value text again
};

inline constexpr std::uint64_t kObjectOperand = 3;
inline constexpr std::uint64_t kArrayOperand = 4;
inline constexpr std::uint64_t kSpacedArrayOperand = 5;
inline constexpr std::uint8_t kKeyRole = 1;
inline constexpr std::uint8_t kIdRole = 2;
inline constexpr std::uint8_t kCollectionRole = 3;  // `_collection`: one name shared by many texts
inline constexpr std::size_t kMaxDigits = 18;       // an int64 holds every such number
inline constexpr std::size_t kHeadPad = 32;         // a decode copies up to this many bytes in one move

// Reads a tagged value's head: its tag byte and its operand (from 31 on, continued in a ULEB128).
// False when the bytes end first. Inlined: the decoders read one per value.
[[gnu::always_inline]] inline bool read_tag(const char*& in, const char* end, std::uint8_t& tag,
                                            std::uint64_t& operand) {
  if (in == end) return false;
  tag = static_cast<std::uint8_t>(*in++);
  operand = tag >> 3;
  if (operand != 31) return true;
  std::uint64_t more = 0;
  if (!read_uleb128(in, end, more)) return false;
  operand += more;
  return true;
}

// Moves `in` past one tagged value; false when the bytes end first.
inline bool skip_tagged(const char*& in, const char* end) {
  std::uint8_t tag = 0;
  std::uint64_t operand = 0;
  if (!read_tag(in, end, tag, operand)) return false;
  std::uint64_t ignored = 0;
  switch (static_cast<Tag>(tag & 7)) {
    case kString:
    case kRaw:
    case kInteger:
      if (operand > static_cast<std::uint64_t>(end - in)) return false;
      in += operand;
      return true;
    case kDecimal:
    case kNear: return read_uleb128(in, end, ignored);
    case kDerived: return operand == 1 || read_uleb128(in, end, ignored);
    case kLiteral:
      if (operand >= kObjectOperand) {
        if (!read_uleb128(in, end, ignored) || ignored > static_cast<std::uint64_t>(end - in)) return false;
        in += ignored;
      }
      return true;
    case kRepeat: return true;
  }
  return false;
}

}  // namespace varnoke::coded_text_detail

namespace varnoke {

inline bool TextCodec::read_header(const char*& in, const char* end, std::uint64_t& shape_id) const {
  return in != end && *in++ == kCodedPayloadByte && read_uleb128(in, end, shape_id) && shape_id < shapes_.size();
}

}  // namespace varnoke
