// Coded form to text: the whole text (decode, decode_view), a query row's text, and the values of
// named members; the numbers written from their coded digits.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/compact_json.h"
#include "common/raw_scan.h"
#include "core/coded_text.h"
#include "core/coded_text_form.h"
#include "core/node_model.h"

namespace varnoke {

using namespace coded_text_detail;

namespace {

// Copies `n` bytes, with one fixed-size move when `n` is short and both ends have kHeadPad bytes of
// room (the bytes past `n` written are overwritten later or cut off).
inline char* copy_bytes(char* to, const char* from, std::size_t n, bool room) {
  if (room && n <= kHeadPad) {
    std::memcpy(to, from, kHeadPad);
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

// The eight decimal digits of `x` (below 10^8, with leading zeros) as ASCII, the first digit in the
// lowest byte: the halves, quarters and single digits split by multiplying, in lanes of one word.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t v = x;
  const std::uint64_t high = (v * 109951163) >> 40;  // x / 10^4
  v = high | (v - high * 10000) << 32;
  std::uint64_t top = ((v * 10486) >> 20) & 0x0000007F0000007FULL;  // each lane / 100
  v = top | (v - 100 * top) << 16;
  top = ((v * 103) >> 10) & 0x000F000F000F000FULL;  // each lane / 10
  v = top | (v - 10 * top) << 8;
  return v | 0x3030303030303030ULL;
}

// The count of zero digits before the first other one in a word of eight_digits (8: all zero).
[[gnu::always_inline]] inline std::size_t leading_zero_digits(std::uint64_t word) {
  const std::uint64_t values = word & 0x0F0F0F0F0F0F0F0FULL;
  return values == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(values)) / 8;
}

// The digits of `v` right-aligned in the first 24 bytes of `buf` (zeros in front: every uint64
// fits), zeros after them up to 48 bytes so that fixed-size moves may read past; the count of
// digits, at least one.
[[gnu::always_inline]] inline std::size_t digits_in(char* buf, std::uint64_t v) {
  constexpr std::uint64_t kTen8 = 100000000;
  const std::uint64_t upper = v / kTen8;
  const std::uint64_t words[6] = {eight_digits(static_cast<std::uint32_t>(upper / kTen8)),
                                  eight_digits(static_cast<std::uint32_t>(upper % kTen8)),
                                  eight_digits(static_cast<std::uint32_t>(v % kTen8)),
                                  0,
                                  0,
                                  0};
  std::memcpy(buf, words, sizeof words);
  const std::size_t zeros = upper >= kTen8 ? leading_zero_digits(words[0])
                            : upper != 0   ? 8 + leading_zero_digits(words[1])
                                           : 16 + std::min<std::size_t>(leading_zero_digits(words[2]), 7);
  return 24 - zeros;
}

// Writes the digits of `v`, storing up to 24 bytes from `p` (the writers leave that room). Inlined
// into the decoders: a call per number cost as much as writing a short one.
[[gnu::always_inline]] inline char* write_unsigned(char* p, std::uint64_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100000000) {
    const std::uint64_t word = eight_digits(static_cast<std::uint32_t>(v));
    const std::size_t zeros = leading_zero_digits(word);
    const std::uint64_t shifted = word >> (8 * zeros);
    std::memcpy(p, &shifted, 8);
    return p + 8 - zeros;
  }
  // Word by word from registers: the first without its leading zeros, then whole ones.
  constexpr std::uint64_t kTen8 = 100000000;
  const std::uint64_t upper = v / kTen8;
  const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(v % kTen8));
  std::uint64_t first = eight_digits(static_cast<std::uint32_t>(upper >= kTen8 ? upper / kTen8 : upper));
  const std::size_t zeros = leading_zero_digits(first);
  first >>= 8 * zeros;
  std::memcpy(p, &first, 8);
  p += 8 - zeros;
  if (upper >= kTen8) {
    const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(upper % kTen8));
    std::memcpy(p, &middle, 8);
    p += 8;
  }
  std::memcpy(p, &low, 8);
  return p + 8;
}

[[gnu::always_inline]] inline char* write_signed(char* p, std::int64_t v) {
  if (v < 0) *p++ = '-';
  return write_unsigned(p, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
}

// The `n` (at most 8) bytes at `in` as a little-endian integer; one load when 8 bytes are readable.
std::uint64_t read_little_endian(const char* in, const char* end, std::uint64_t n) {
  std::uint64_t v = 0;
  if (end - in >= 8) {
    std::memcpy(&v, in, 8);
    return n == 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
  }
  for (std::uint64_t k = 0; k < n; ++k) v |= std::uint64_t{static_cast<std::uint8_t>(in[k])} << (8 * k);
  return v;
}

// Writes the decimal with `scale` (at most kMaxDigits) digits after the point, from its digits as
// an integer: the fraction is the last `scale` of its zero-filled digits. Stores up to 46 bytes from
// `p` (the writers leave that room) in fixed-size moves.
char* write_decimal(char* p, std::int64_t mantissa, std::uint64_t scale) {
  if (mantissa < 0) *p++ = '-';
  const std::uint64_t magnitude =
      mantissa < 0 ? 0 - static_cast<std::uint64_t>(mantissa) : static_cast<std::uint64_t>(mantissa);
  constexpr std::uint64_t kTen8 = 100000000;
  const std::uint64_t upper = magnitude / kTen8;
  if (scale <= 16) {
    // Up to eight digits before the point and sixteen after (a coordinate's): written from the
    // words in registers, with no copy out of a buffer (whose loads would wait on its stores).
    const std::uint64_t high = eight_digits(static_cast<std::uint32_t>(upper / kTen8));
    const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(upper % kTen8));
    const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(magnitude % kTen8));
    const std::size_t zeros = upper >= kTen8 ? leading_zero_digits(high)
                              : upper != 0   ? 8 + leading_zero_digits(middle)
                                             : 16 + std::min<std::size_t>(leading_zero_digits(low), 7);
    const std::size_t whole = 24 - zeros > scale ? 24 - zeros - scale : 0;  // digits before the point
    if (whole <= 8) {
      const unsigned __int128 tail = static_cast<unsigned __int128>(low) << 64 | middle;  // digits 8 to 23
      if (whole == 0) {
        *p++ = '0';
      } else {
        // The eight digits before the point's place, of which the last `whole` are written.
        const std::size_t before = 16 - scale;  // where the point falls in `tail`, at least 0
        const unsigned __int128 head = static_cast<unsigned __int128>(middle) << 64 | high;  // digits 0 to 15
        const std::uint64_t eight =
            static_cast<std::uint64_t>(before >= 8 ? tail >> (8 * (before - 8)) : head >> (8 * before));
        const std::uint64_t digits = eight >> (8 * (8 - whole));
        std::memcpy(p, &digits, 8);
        p += whole;
      }
      *p++ = '.';
      // Two word stores: a 16-byte copy of the pair would wait on their stores to the stack.
      const unsigned __int128 fraction = tail >> (8 * (16 - scale));
      const auto fraction_low = static_cast<std::uint64_t>(fraction);
      const auto fraction_high = static_cast<std::uint64_t>(fraction >> 64);
      std::memcpy(p, &fraction_low, 8);
      std::memcpy(p + 8, &fraction_high, 8);
      return p + scale;
    }
  }
  char buf[48];
  const std::size_t digits = digits_in(buf, magnitude);
  if (digits > scale) {
    std::memcpy(p, buf + 24 - digits, 24);
    p += digits - scale;
  } else {
    *p++ = '0';
  }
  *p++ = '.';
  std::memcpy(p, buf + 24 - scale, 24);
  return p + scale;
}

// read_uleb128 for the coded numbers: up to eight bytes (56 bits, a decimal of 16 digits or a
// 17-digit one below 3.6e16) from one load with their 7-bit groups joined in lanes; longer ones and
// those near the end of the bytes byte by byte.
[[gnu::always_inline]] inline bool read_number_leb(const char*& in, const char* end, std::uint64_t& out) {
  if (end - in < 8) return read_uleb128(in, end, out);
  std::uint64_t w = 0;
  std::memcpy(&w, in, 8);
  const std::uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops == 0) return read_uleb128(in, end, out);
  const auto bytes = static_cast<std::size_t>(__builtin_ctzll(stops)) / 8 + 1;
  w &= 0x7F7F7F7F7F7F7F7FULL & (bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1);
  w = ((w & 0x7F007F007F007F00ULL) >> 1) | (w & 0x007F007F007F007FULL);
  w = ((w & 0x3FFF00003FFF0000ULL) >> 2) | (w & 0x00003FFF00003FFFULL);
  w = ((w & 0x0FFFFFFF00000000ULL) >> 4) | (w & 0x000000000FFFFFFFULL);
  out = w;
  in += bytes;
  return true;
}

// Writes at `p` (24 bytes of room) the number a kInteger, kDecimal or kNear value codes, `operand`
// from its tag and `base` the codec's base for kNear, moving `in` past its bytes; null when they do
// not hold such a number.
[[gnu::always_inline]] inline char* write_coded_number(Tag kind, std::uint64_t operand, std::int64_t base,
                                                       const char*& in, const char* end, char* p) {
  std::uint64_t zz = 0;
  switch (kind) {
    case kInteger:
      if (operand > 8 || operand > static_cast<std::uint64_t>(end - in)) return nullptr;
      zz = read_little_endian(in, end, operand);
      in += operand;
      return write_signed(p, zigzag_decode(zz));
    case kDecimal:
      if (operand == 0 || operand > kMaxDigits || !read_number_leb(in, end, zz)) return nullptr;
      return write_decimal(p, zigzag_decode(zz), operand);
    case kNear:
      if (!read_uleb128(in, end, zz)) return nullptr;
      return write_signed(p, static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                                       static_cast<std::uint64_t>(zigzag_decode(zz))));
    default: return nullptr;
  }
}

}  // namespace

bool TextCodec::row_text(std::string_view coded, std::string& out) const {
  const char* in = coded.data();
  const char* const end = in + coded.size();
  std::uint64_t shape_id = 0;
  if (!read_header(in, end, shape_id)) return false;
  const Shape& shape = shapes_[shape_id];
  if (!shape.row_ready) return false;
  // Reused from row to row.
  thread_local std::string text;
  thread_local std::vector<ValueSpan> spans;
  thread_local std::string number_scratch;
  constexpr std::size_t kKeptBytes = 1u << 16;
  if (text.capacity() > kKeptBytes) std::string().swap(text);
  if (spans.capacity() > kKeptBytes) std::vector<ValueSpan>().swap(spans);
  spans.clear();
  std::size_t text_end = 0;
  if (!decode_members(coded, text, 0, text_end, &spans) || spans.size() != shape.row_order.size()) return false;
  std::size_t size = 2 + shape.row_head_text.size();
  for (const ValueSpan& v : spans) {
    if (!v.compact && !is_compact_json(std::string_view(text).substr(v.at, v.length), number_scratch)) return false;
    size += v.length;
  }
  out.resize(size);
  char* p = out.data();
  *p++ = '{';
  const char* const heads = shape.row_head_text.data();
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::uint32_t head_at = k == 0 ? 0 : shape.row_head_ends[k - 1];
    const std::size_t head_len = shape.row_head_ends[k] - head_at;
    std::memcpy(p, heads + head_at, head_len);
    p += head_len;
    const ValueSpan& v = spans[shape.row_order[k]];
    std::memcpy(p, text.data() + v.at, v.length);
    p += v.length;
  }
  *p = '}';
  return true;
}

bool TextCodec::decode(std::string_view coded, std::string& out) const {
  std::size_t end = 0;
  const bool ok = decode_members(coded, out, out.size(), end, nullptr);
  out.resize(end);
  return ok;
}

std::optional<std::string_view> TextCodec::decode_view(std::string_view coded, std::string& buffer) const {
  std::size_t end = 0;
  if (!decode_members(coded, buffer, 0, end, nullptr)) return std::nullopt;
  return std::string_view(buffer.data(), end);
}

// Kept to local pointers: a char store may alias any memory, so state held in objects would be
// reloaded after every byte written.
bool TextCodec::decode_members(std::string_view coded, std::string& out, std::size_t base, std::size_t& end,
                               std::vector<ValueSpan>* spans) const {
  end = base;
  const char* const in_end = coded.data() + coded.size();
  std::uint64_t shape_id = 0;
  const char* header = coded.data();
  if (!read_header(header, in_end, shape_id)) return false;
  const char* in = header;
  const Shape& shape = shapes_[shape_id];
  const char* const head_text = shape.head_text.data();
  const std::uint32_t* const head_ends = shape.head_ends.data();
  const std::uint8_t* const roles = shape.roles.data();
  const std::size_t count = shape.head_ends.size();
  // The longest number or literal a tag writes: sign, 19 digits, point (its fixed-size stores run
  // into the kHeadPad bytes after it).
  constexpr std::size_t kNumberRoom = 24;
  // Room for every value but the copies of earlier ones (repeats, derived), and for the overrun of a
  // fixed-size move at the end: a copy grows it only when the room left would not hold the copy
  // and what the bytes still to read may write. A larger `out` is kept as it is, so that a reused
  // buffer is not cleared on every call.
  const std::size_t fixed = shape.head_bytes + (kNumberRoom + 2) * count + 2 + kHeadPad;
  if (out.size() < base + coded.size() + fixed) out.resize(base + coded.size() + fixed);
  char* origin = out.data();
  char* p = origin + base;
  auto extend = [&](std::size_t n) {
    const std::size_t at = static_cast<std::size_t>(p - origin);
    const std::size_t need = at + n + static_cast<std::size_t>(in_end - in) + fixed;
    if (need <= out.size()) return;
    out.resize(need);
    origin = out.data();
    p = origin + at;
  };
  auto copy = [&](const char* from, std::size_t n) {
    std::memcpy(p, from, n);
    p += n;
  };
  // Copies `n` bytes written earlier in `out` (a repeat, or a part of `_key` or `_id`), a short run
  // in one fixed-size move: `out` has kHeadPad bytes of room past `p`, and the read is whole before
  // the write, as the two may overlap.
  auto copy_written = [&](std::size_t from, std::size_t n) {
    if (n <= kHeadPad) {
      char run[kHeadPad];
      std::memcpy(run, origin + from, kHeadPad);
      std::memcpy(p, run, kHeadPad);
    } else {
      std::memmove(p, origin + from, n);
    }
    p += n;
  };
  std::size_t previous_at = 0;
  std::size_t previous_len = 0;
  std::size_t key_at = 0;
  std::size_t key_len = 0;
  std::size_t id_at = 0;
  std::size_t id_len = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    const std::uint32_t head_at = i == 0 ? 0 : head_ends[i - 1];
    p = copy_bytes(p, head_text + head_at, head_ends[i] - head_at, true);
    const std::size_t value_at = static_cast<std::size_t>(p - origin);
    std::uint8_t tag = 0;
    std::uint64_t operand = 0;
    if (!read_tag(in, in_end, tag, operand)) {
      ok = false;
      break;
    }
    Form nested_form = Form::kCompact;
    switch (static_cast<Tag>(tag & 7)) {
      case kString:
        if (operand > static_cast<std::uint64_t>(in_end - in)) {
          ok = false;
          break;
        }
        *p++ = '"';
        p = copy_bytes(p, in, operand, in_end - in >= static_cast<std::ptrdiff_t>(kHeadPad));
        in += operand;
        *p++ = '"';
        break;
      case kRaw:
        if (operand > static_cast<std::uint64_t>(in_end - in)) {
          ok = false;
          break;
        }
        copy(in, operand);
        in += operand;
        break;
      case kLiteral:
        if (operand >= kObjectOperand) {
          // For a row (spans wanted), written as the row writes it: members in name order, compact.
          // Through copies: `in` and `p` whose address escaped would be reloaded after every store.
          const char* nested_in = in;
          char* nested_p = p;
          ok = append_nested(nested_in, in_end, operand, 1, spans != nullptr, out, nested_p, nested_form);
          in = nested_in;
          p = nested_p;
          origin = out.data();
          extend(0);
          // A row cannot take the text as written: it is told by the slower route at once.
          if (spans != nullptr && nested_form == Form::kLoose) ok = false;
        } else if (operand > 2) {
          ok = false;
        } else if (operand == 0) {
          copy("false", 5);
        } else {
          copy(operand == 1 ? "true" : "null", 4);
        }
        break;
      case kInteger:
      case kDecimal:
      case kNear: {
        char* const next = write_coded_number(static_cast<Tag>(tag & 7), operand, base_, in, in_end, p);
        if (next == nullptr) {
          ok = false;
          break;
        }
        p = next;
        break;
      }
      case kDerived: {
        std::uint64_t at = 0;
        if (operand == 2) {
          if (!read_uleb128(in, in_end, at) || at >= prefixes_.size()) {
            ok = false;
            break;
          }
          const std::string& name = prefixes_[at];
          extend(name.size() + 2);
          *p++ = '"';
          copy(name.data(), name.size());
          *p++ = '"';
        } else if (operand == 0) {
          if (!read_uleb128(in, in_end, at) || at >= prefixes_.size() || key_len == 0) {
            ok = false;
            break;
          }
          const std::string& prefix = prefixes_[at];
          extend(prefix.size() + key_len + 3);
          *p++ = '"';
          copy(prefix.data(), prefix.size());
          *p++ = '/';
          copy_written(key_at, key_len);
          *p++ = '"';
        } else {
          const std::size_t slash = NodeModel::slug_cut(std::string_view(origin + id_at, id_len));
          if (operand != 1 || id_len == 0 || slash == std::string_view::npos) {
            ok = false;
            break;
          }
          extend(id_len + 2);
          *p++ = '"';
          copy_written(id_at + slash + 1, id_len - slash - 1);
          *p++ = '"';
        }
        break;
      }
      case kRepeat:
        if (previous_len == 0) {
          ok = false;
          break;
        }
        extend(previous_len);
        copy_written(previous_at, previous_len);
        break;
    }
    const std::size_t value_len = static_cast<std::size_t>(p - origin) - value_at;
    if (spans != nullptr) {
      const auto kind = static_cast<Tag>(tag & 7);
      const bool compact = kind == kRepeat                   ? !spans->empty() && spans->back().compact
                           : kind == kLiteral && operand > 2 ? nested_form == Form::kCompact
                                                             : kind != kRaw;
      spans->push_back(ValueSpan{static_cast<std::uint32_t>(value_at), static_cast<std::uint32_t>(value_len), compact});
    }
    previous_at = value_at;
    previous_len = value_len;
    if (roles[i] == kKeyRole || roles[i] == kIdRole) {
      const std::size_t content = previous_len >= 2 && origin[value_at] == '"' ? previous_len - 2 : 0;
      (roles[i] == kKeyRole ? key_at : id_at) = value_at + 1;
      (roles[i] == kKeyRole ? key_len : id_len) = content;
    }
  }
  if (ok) {
    const std::uint32_t close_at = count == 0 ? 0 : head_ends[count - 1];
    p = copy_bytes(p, head_text + close_at, shape.head_bytes - close_at, true);
  }
  end = static_cast<std::size_t>(p - origin);
  return ok && in == in_end;
}

bool TextCodec::append_nested(const char*& in_at, const char* end, std::uint64_t operand, std::size_t depth, bool row,
                              std::string& out, char*& at, Form& form) const {
  // Read through a local pointer, as the text is written through one (see decode_members).
  const char* in = in_at;
  std::uint64_t length = 0;
  std::uint64_t head = 0;
  if (depth > kMaxDepth || operand > kSpacedArrayOperand || !read_uleb128(in, end, length) ||
      length > static_cast<std::uint64_t>(end - in))
    return false;
  const char* const body_end = in + length;
  if (!read_uleb128(in, body_end, head)) return false;
  const bool object = operand == kObjectOperand;
  if (object && head >= shapes_.size()) return false;
  if (!object && head > static_cast<std::uint64_t>(body_end - in)) return false;  // a byte per element at least
  const Shape* const shape = object ? &shapes_[head] : nullptr;
  const std::size_t count = object ? shape->names.size() : head;
  const bool spaced = operand == kSpacedArrayOperand && !row;
  // A row writes an object's members in name order: read in the order written when they are.
  constexpr std::size_t kRowMembers = 32;
  const bool reorder = row && object && !shape->row_sorted;
  if (row) {
    form = Form::kCompact;
    if (object && (!shape->row_ready || count > kRowMembers)) {
      form = Form::kLoose;  // names a row does not take as they are, or too many to reorder here
      in_at = body_end;
      return true;
    }
  } else {
    form = object   ? (shape->row_sorted                    ? Form::kCompact
                       : shape->row_ready && !shape->spaced ? Form::kLoose
                                                            : Form::kCheck)
           : spaced ? Form::kLoose
                    : Form::kCompact;
    if (object && shape->spaced) form = Form::kLoose;
  }
  const char* const heads = object ? (reorder ? shape->row_head_text.data() : shape->head_text.data()) : nullptr;
  const std::uint32_t* const head_ends =
      object ? (reorder ? shape->row_head_ends.data() : shape->head_ends.data()) : nullptr;
  // Where each member's tagged value starts, a repeat's at the value it repeats.
  const char* starts[kRowMembers];  // NOLINT(cppcoreguidelines-init-variables): set before any read
  if (reorder) {
    for (std::size_t i = 0; i < count; ++i) {
      if (in == body_end) return false;
      const bool repeat = (static_cast<std::uint8_t>(*in) & 7) == kRepeat;
      if (repeat && i == 0) return false;
      starts[i] = repeat ? starts[i - 1] : in;
      if (!skip_tagged(in, body_end)) return false;
    }
  }
  // Kept to local pointers, as in decode_members; `room` makes space for `n` bytes and the overrun
  // of a fixed-size move.
  char* origin = out.data();
  char* p = at;
  char* limit = origin + out.size();
  constexpr std::size_t kNumberRoom = 24;
  auto room = [&](std::size_t n) {
    if (static_cast<std::size_t>(limit - p) >= n + kHeadPad) return;
    const auto pos = static_cast<std::size_t>(p - origin);
    out.resize(std::max(2 * out.size(), pos + n + kHeadPad + 64));
    origin = out.data();
    p = origin + pos;
    limit = origin + out.size();
  };
  room(2);
  if (!object || reorder) *p++ = object ? '{' : '[';
  std::size_t previous_at = 0;
  std::size_t previous_len = 0;
  Form previous_form = Form::kCompact;
  for (std::size_t i = 0; i < count; ++i) {
    if (object) {
      const std::uint32_t head_at = i == 0 ? 0 : head_ends[i - 1];
      const std::size_t head_len = head_ends[i] - head_at;
      room(head_len);
      if (reorder) {
        std::memcpy(p, heads + head_at, head_len);  // the row heads have no pad
        p += head_len;
      } else {
        p = copy_bytes(p, heads + head_at, head_len, true);
      }
    } else if (i > 0) {
      room(2);
      *p++ = ',';
      if (spaced) *p++ = ' ';
    }
    const char* value_in = reorder ? starts[shape->row_order[i]] : in;
    std::uint8_t tag = 0;
    std::uint64_t value_operand = 0;
    if (!read_tag(value_in, body_end, tag, value_operand)) return false;
    const auto value_at = static_cast<std::size_t>(p - origin);
    Form value_form = Form::kCompact;
    switch (static_cast<Tag>(tag & 7)) {
      case kString:
      case kRaw: {
        if (value_operand > static_cast<std::uint64_t>(body_end - value_in)) return false;
        const bool quoted = (tag & 7) == kString;
        room(value_operand + 2);
        if (quoted) *p++ = '"';
        p = copy_bytes(p, value_in, value_operand, body_end - value_in >= static_cast<std::ptrdiff_t>(kHeadPad));
        value_in += value_operand;
        if (quoted) {
          *p++ = '"';
        } else {
          value_form = Form::kCheck;
        }
        break;
      }
      case kLiteral:
        if (value_operand >= kObjectOperand) {
          const char* inner_in = value_in;
          char* inner = p;
          if (!append_nested(inner_in, body_end, value_operand, depth + 1, row, out, inner, value_form)) return false;
          value_in = inner_in;
          origin = out.data();
          p = inner;
          limit = origin + out.size();
        } else if (value_operand > 2) {
          return false;
        } else {
          static constexpr std::array<std::string_view, 3> kWords = {"false", "true", "null"};
          const std::string_view word = kWords[value_operand];
          room(word.size());
          std::memcpy(p, word.data(), word.size());
          p += word.size();
        }
        break;
      case kInteger:
      case kDecimal:
      case kNear: {
        room(kNumberRoom);
        char* const next = write_coded_number(static_cast<Tag>(tag & 7), value_operand, base_, value_in, body_end, p);
        if (next == nullptr) return false;
        p = next;
        break;
      }
      case kDerived: return false;  // never written inside a nested value
      case kRepeat:
        if (previous_len == 0 || reorder) return false;
        room(previous_len);
        std::memcpy(p, origin + previous_at, previous_len);
        p += previous_len;
        value_form = previous_form;
        break;
    }
    if (!reorder) in = value_in;
    previous_at = value_at;
    previous_len = static_cast<std::size_t>(p - origin) - value_at;
    previous_form = value_form;
    form = std::max(form, value_form);
  }
  if (reorder) {
    room(1);
    *p++ = '}';
  } else if (object) {
    const std::uint32_t close_at = count == 0 ? 0 : head_ends[count - 1];
    room(shape->head_bytes - close_at);
    p = copy_bytes(p, heads + close_at, shape->head_bytes - close_at, true);
  } else {
    *p++ = ']';
  }
  at = p;
  in_at = in;
  return in == body_end;
}

bool TextCodec::append_value(const char*& in, const char* end, const Written& written, bool row, std::string& out,
                             bool& compact) const {
  if (in == end) return false;
  const auto tag = static_cast<std::uint8_t>(*in);
  compact = (tag & 7) != kRaw;
  if ((tag & 7) == kLiteral && (tag >> 3) >= kObjectOperand && (tag >> 3) != 31) {
    ++in;
    const std::size_t at = out.size();
    out.resize(at + 160);  // a GeoJSON point's text and the room its writes ask for
    char* p = out.data() + at;
    Form form = Form::kCompact;
    const bool ok = append_nested(in, end, tag >> 3, 1, row, out, p, form) && !(row && form == Form::kLoose);
    out.resize(ok ? static_cast<std::size_t>(p - out.data()) : at);
    compact = form == Form::kCompact;
    return ok;
  }
  const char* const start = in;
  if (!skip_tagged(in, end)) return false;
  const std::string_view bytes(start, static_cast<std::size_t>(in - start));
  const auto kind = static_cast<Tag>(tag & 7);
  if (kind == kRepeat) {
    if (written.previous_len == 0) return false;
    out.append(out, written.previous_at, written.previous_len);
    return true;
  }
  if (kind == kDerived) {
    const std::uint64_t operand = tag >> 3;
    if (operand > 2) return false;
    const char* p = bytes.data() + 1;
    std::uint64_t at = 0;
    if (operand == 1) {
      const std::string_view id = std::string_view(out).substr(written.id_at, written.id_len);
      const std::size_t key_len = NodeModel::key_of_slug(id).size();
      if (written.id_len == 0 || key_len == id.size()) return false;  // no '/'
      out.push_back('"');
      out.append(out, written.id_at + id.size() - key_len, key_len);
      out.push_back('"');
      return true;
    }
    if (!read_uleb128(p, bytes.data() + bytes.size(), at) || at >= prefixes_.size()) return false;
    out.push_back('"');
    out.append(prefixes_[at]);
    if (operand == 0) {
      if (written.key_len == 0) return false;
      out.push_back('/');
      out.append(out, written.key_at, written.key_len);
    }
    out.push_back('"');
    return true;
  }
  // The forms that stand alone.
  const char* p = bytes.data();
  const char* const p_end = bytes.data() + bytes.size();
  std::uint8_t head = 0;
  std::uint64_t operand = 0;
  read_tag(p, p_end, head, operand);  // skip_tagged read it whole
  char buf[64];
  switch (kind) {
    case kString:
      out.push_back('"');
      out.append(p, operand);
      out.push_back('"');
      return true;
    case kRaw: out.append(p, operand); return true;
    case kLiteral:
      if (operand > 2) return false;
      out.append(operand == 0 ? "false" : operand == 1 ? "true" : "null");
      return true;
    case kInteger:
    case kDecimal:
    case kNear: {
      char* const written_end = write_coded_number(kind, operand, base_, p, p_end, buf);
      if (written_end == nullptr) return false;
      out.append(buf, written_end);
      return true;
    }
    case kDerived:
    case kRepeat: break;
  }
  return false;
}

bool TextCodec::member_values(std::string_view coded, std::span<const std::string_view> names, MemberLookup& lookup,
                              std::string& out, std::span<std::optional<FieldSpan>> spans, bool rows) const {
  const char* in = coded.data();
  const char* const end = in + coded.size();
  std::uint64_t shape_id = 0;
  if (!read_header(in, end, shape_id)) return false;
  const Shape& shape = shapes_[shape_id];
  if (lookup.shape != shape_id) {
    lookup.shape = shape_id;
    lookup.plain = true;
    lookup.at.assign(names.size(), std::string::npos);
    lookup.walk = 0;
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
      const std::string& name = names_[shape.names[i]];
      lookup.plain = lookup.plain && name.find('\\') == std::string::npos;
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (name != names[k]) continue;
        lookup.at[k] = i;
        lookup.walk = i + 1;
      }
    }
  }
  if (!lookup.plain) return false;
  out.clear();
  for (auto& span : spans) span.reset();
  Written written;
  bool previous_compact = false;
  const std::size_t walk = lookup.walk;
  for (std::size_t i = 0; i < walk; ++i) {
    const std::uint8_t role = shape.roles[i];
    bool wanted = role == kKeyRole || role == kIdRole;
    for (std::size_t k = 0; !wanted && k < names.size(); ++k) wanted = lookup.at[k] == i;
    if (!wanted && i + 1 < walk) {
      // A repeat after it needs its text.
      const char* next = in;
      if (!skip_tagged(next, end)) return false;
      wanted = next != end && (static_cast<std::uint8_t>(*next) & 7) == kRepeat;
    }
    const std::size_t at = out.size();
    bool compact = false;
    if (wanted) {
      const bool repeat = in != end && (static_cast<std::uint8_t>(*in) & 7) == kRepeat;
      if (!append_value(in, end, written, rows, out, compact)) return false;
      if (repeat) compact = previous_compact;
    } else if (!skip_tagged(in, end)) {
      return false;
    }
    previous_compact = compact;
    const std::size_t len = out.size() - at;
    written.previous_at = at;
    written.previous_len = wanted ? len : 0;
    const std::size_t content = len >= 2 && out[at] == '"' ? len - 2 : 0;
    if (role == kKeyRole) {
      written.key_at = at + 1;
      written.key_len = content;
    } else if (role == kIdRole) {
      written.id_at = at + 1;
      written.id_len = content;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (lookup.at[k] == i) spans[k] = FieldSpan{at, out.size(), compact};
    }
  }
  // A whole walk checks that the bytes end where the shape does.
  return walk < shape.names.size() || in == end;
}

}  // namespace varnoke
