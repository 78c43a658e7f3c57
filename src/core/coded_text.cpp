#include "core/coded_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/coding.h"
#include "common/json_scan.h"
#include "common/safe_hash.h"

namespace varnoke {

namespace {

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

constexpr std::uint64_t kObjectOperand = 3;
constexpr std::uint64_t kArrayOperand = 4;
constexpr std::uint64_t kSpacedArrayOperand = 5;
// Nested objects intern names and shapes only while the tables are at most half full, so that
// objects keyed by data leave room for the names of top-level members.
constexpr std::size_t kNestedEntries = 1u << 15;
constexpr std::uint8_t kKeyRole = 1;
constexpr std::uint8_t kIdRole = 2;
constexpr std::uint8_t kCollectionRole = 3;         // `_collection`: one name shared by many texts
constexpr std::uint32_t kMaxEntries = 1u << 16;     // names, shapes and prefixes each
constexpr std::size_t kMaxSpacedShapes = 1u << 12;  // of them, shapes of spaced objects
constexpr std::size_t kMaxNameBytes = 256;          // longer names, and prefixes, are not interned
constexpr std::size_t kMaxMembers = 4096;           // per shape
constexpr std::size_t kMaxCodedText = 1u << 20;     // larger texts stay text
constexpr std::size_t kMaxDigits = 18;              // an int64 holds every such number
constexpr std::size_t kHeadPad = 32;                // a decode copies up to this many bytes in one move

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

// The end of the string whose opening quote is at `at` (past the closing quote); npos when open.
// `plain` tells whether its bytes are ASCII with no escape and no control character.
std::size_t skip_string(std::string_view text, std::size_t at, bool& plain) {
  const char* const end = text.data() + text.size();
  const char* p = text.data() + at + 1;
  unsigned high = 0;
  plain = true;
  for (;;) {
    p = json::detail::find_special(p, end, high);
    if (p == end) return std::string_view::npos;
    if (*p == '"') {
      plain = plain && high == 0;
      return static_cast<std::size_t>(p + 1 - text.data());
    }
    plain = false;
    p += *p == '\\' ? 2 : 1;  // an escape, or a control character (not JSON: kept as text)
    if (p >= end) return std::string_view::npos;
  }
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The end of the value starting at `at`: a string, a bracketed value, or a scalar running to the
// next `,`, `}` or space; npos when the text ends first. `plain` tells a plain string (see skip_string).
std::size_t skip_value(std::string_view text, std::size_t at, bool& plain) {
  const char c = text[at];
  plain = false;
  if (c == '"') return skip_string(text, at, plain);
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inner = false;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char d = text[i];
      if (d == '"') {
        i = skip_string(text, i, inner);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && !is_space(text[i])) ++i;
  return i;
}

bool starts_value(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The top-level members of a tight object (no space outside the values); false otherwise.
template <class Member>
bool split_members(std::string_view text, std::vector<Member>& members) {
  members.clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t at = 1;
  if (text.size() == 2) return true;
  for (;;) {
    if (text[at] != '"') return false;
    bool plain = false;
    const std::size_t name_end = skip_string(text, at, plain);
    if (name_end == std::string_view::npos || name_end >= text.size() || text[name_end] != ':') return false;
    const std::size_t value_at = name_end + 1;
    if (value_at >= text.size() || !starts_value(text[value_at])) return false;
    const std::size_t value_end = skip_value(text, value_at, plain);
    if (value_end == std::string_view::npos || value_end >= text.size()) return false;
    members.push_back(Member{text.substr(at + 1, name_end - at - 2), text.substr(value_at, value_end - value_at), plain,
                             std::string_view()});
    if (text[value_end] == '}') return value_end + 1 == text.size();
    if (text[value_end] != ',') return false;
    at = value_end + 1;
    if (at >= text.size()) return false;
  }
}

// The top-level members of an object with space about its names, colons and commas (none before
// its `{` or after its `}`), each with the bytes from the end of the value before (or the start of
// the text) to its value, and in `close` the bytes after the last value (the whole text when there
// is no member); false otherwise, or when a run of space is longer than kMaxSpace.
template <class Member>
bool split_spaced_members(std::string_view text, std::vector<Member>& members, std::string_view& close) {
  constexpr std::size_t kMaxSpace = 64;  // longer runs stay text: each way of spacing is a shape
  members.clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t piece = 0;  // where the bytes before the next value start
  auto spaced_to = [&](std::size_t from) {
    const std::size_t to = skip_space(text, from);
    return to - from <= kMaxSpace ? to : std::string_view::npos;
  };
  std::size_t at = spaced_to(1);
  if (at == std::string_view::npos) return false;
  if (text[at] == '}') {
    close = text;
    return at + 1 == text.size();
  }
  for (;;) {
    if (text[at] != '"') return false;
    bool plain = false;
    const std::size_t name_end = skip_string(text, at, plain);
    if (name_end == std::string_view::npos) return false;
    const std::size_t colon = spaced_to(name_end);
    if (colon >= text.size() || text[colon] != ':') return false;
    const std::size_t value_at = spaced_to(colon + 1);
    if (value_at >= text.size() || !starts_value(text[value_at])) return false;
    const std::size_t value_end = skip_value(text, value_at, plain);
    if (value_end == std::string_view::npos || value_end >= text.size()) return false;
    members.push_back(Member{text.substr(at + 1, name_end - at - 2), text.substr(value_at, value_end - value_at), plain,
                             text.substr(piece, value_at - piece)});
    const std::size_t next = spaced_to(value_end);
    if (next >= text.size()) return false;
    if (text[next] == '}') {
      close = text.substr(value_end);
      return next + 1 == text.size();
    }
    if (text[next] != ',') return false;
    piece = value_end;
    at = spaced_to(next + 1);
    if (at >= text.size()) return false;
  }
}

// The elements of an array with no space outside its values, or (`spaced`) one space after each
// comma and none elsewhere, as members without names; false otherwise.
template <class Member>
bool split_elements(std::string_view text, std::vector<Member>& elements, bool& spaced) {
  elements.clear();
  spaced = false;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  if (text.size() == 2) return true;
  std::size_t at = 1;
  for (;;) {
    if (!starts_value(text[at])) return false;
    bool plain = false;
    std::size_t end = at;
    if (text[at] == '"' || text[at] == '{' || text[at] == '[') {
      end = skip_value(text, at, plain);
    } else {
      while (end < text.size() && text[end] != ',' && text[end] != ']' && !is_space(text[end])) ++end;  // a scalar
    }
    if (end == std::string_view::npos || end >= text.size()) return false;
    elements.push_back(Member{std::string_view(), text.substr(at, end - at), plain, std::string_view()});
    if (text[end] == ']') return end + 1 == text.size();
    if (text[end] != ',') return false;
    at = end + 1;
    if (elements.size() == 1) spaced = at < text.size() && text[at] == ' ';
    if (spaced && (at >= text.size() || text[at++] != ' ')) return false;
    if (at >= text.size()) return false;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The content of a plain string value (quotes stripped); none for any other value.
std::optional<std::string_view> string_content(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  return value.substr(1, value.size() - 2);
}

int byte_count(std::uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

}  // namespace

// Appends the coded form to a string sized for it ahead.
class TextCodec::Writer {
 public:
  explicit Writer(std::string& out, std::size_t expect) : out_(out), base_(out.size()) {
    out_.resize(base_ + expect);
    p_ = out_.data() + base_;
  }
  ~Writer() { out_.resize(size()); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::size_t size() const { return static_cast<std::size_t>(p_ - out_.data()); }
  void put(char c) { *p_++ = c; }
  void put(const char* s, std::size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put_leb(std::uint64_t v) { p_ = store_uleb128(p_, v); }
  // A value tag: the tag in the low three bits, the operand in the high five (31: more follows).
  void put_tag(std::uint8_t tag, std::uint64_t operand) {
    if (operand < 31) {
      *p_++ = static_cast<char>(tag | operand << 3);
      return;
    }
    *p_++ = static_cast<char>(tag | 31 << 3);
    put_leb(operand - 31);
  }

 private:
  std::string& out_;
  std::size_t base_;
  char* p_;
};

namespace {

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

// Moves `in` past one tagged value; false when the bytes end first.
bool skip_tagged(const char*& in, const char* end) {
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

}  // namespace

bool TextCodec::encode(std::string_view text, std::string& out) {
  out.clear();
  return text.size() <= kMaxCodedText && encode_members(text, out);
}

bool TextCodec::encode_members(std::string_view text, std::string& out) {
  std::vector<Member>& members = members_;
  std::optional<std::string_view> close;
  if (!split_members(text, members)) {
    close.emplace();
    if (!split_spaced_members(text, members, *close)) return false;
  }
  if (members.size() > kMaxMembers) return false;
  const auto shape_id = shape_of(members, close, last_shape_);
  if (!shape_id) return false;
  constexpr std::size_t kTagRoom = 12;  // a tag with its operand, or a number's bytes
  std::size_t room = text.size() + kTagRoom * (members.size() + 1);
  // A nested value's coded form is at most 2.5 times its text: the 5 bytes of an empty object's tag,
  // length and shape stand for its 2.
  for (const Member& m : members) room += m.value.front() == '{' || m.value.front() == '[' ? 2 * m.value.size() : 0;
  Writer w(out, room);
  w.put(kCodedPayloadByte);
  w.put_leb(*shape_id);
  std::string_view previous;
  std::string_view key_content;
  std::string_view id_content;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view value = members[i].value;
    const bool plain = members[i].plain;
    // Read by index: a nested value may intern a shape, moving the table.
    const std::uint8_t role = shapes_[*shape_id].roles[i];
    if (!encode_value(value, plain, previous, role, key_content, id_content, w)) return false;
    // Only plain strings are derived from: what is written from them stays plain.
    const std::string_view content = plain ? value.substr(1, value.size() - 2) : std::string_view();
    if (role == kKeyRole) key_content = content;
    if (role == kIdRole) id_content = content;
    previous = value;
  }
  return true;
}

bool TextCodec::encode_value(std::string_view value, bool plain, std::string_view previous, std::uint8_t role,
                             std::string_view key_content, std::string_view id_content, Writer& out,
                             std::size_t depth) {
  if (value.size() > 1 && value == previous) {
    out.put_tag(kRepeat, 0);
    return true;
  }
  // Strings with escapes or other than ASCII bytes stay text: a coded string is known compact.
  const auto content = plain ? string_content(value) : std::nullopt;
  if (content && role == kIdRole && !key_content.empty() && content->size() > key_content.size() &&
      content->ends_with(key_content) && (*content)[content->size() - key_content.size() - 1] == '/') {
    if (auto prefix = intern_prefix(content->substr(0, content->size() - key_content.size() - 1))) {
      out.put_tag(kDerived, 0);
      out.put_leb(*prefix);
      return true;
    }
  }
  if (content && role == kKeyRole && !id_content.empty()) {
    const std::size_t slash = id_content.find('/');
    if (slash != std::string_view::npos && id_content.substr(slash + 1) == *content) {
      out.put_tag(kDerived, 1);
      return true;
    }
  }
  if (content && role == kCollectionRole) {
    if (auto name = intern_prefix(*content)) {
      out.put_tag(kDerived, 2);
      out.put_leb(*name);
      return true;
    }
  }
  if (content) {
    out.put_tag(kString, content->size());
    out.put(*content);
  } else if (value.front() == '"') {
    out.put_tag(kRaw, value.size());
    out.put(value);
  } else if ((value.front() == '{' || value.front() == '[') && depth < kMaxDepth && encode_nested(value, depth, out)) {
    // written
  } else if (value == "false" || value == "true" || value == "null") {
    out.put_tag(kLiteral, value == "false" ? 0 : value == "true" ? 1 : 2);
  } else {
    encode_number(value, out);
  }
  return true;
}

// An integer or a plain decimal as a number when writing it back gives the same text; its text
// otherwise (other values too).
void TextCodec::encode_number(std::string_view value, Writer& out) {
  const bool negative = !value.empty() && value.front() == '-';
  const std::string_view body = value.substr(negative ? 1 : 0);
  const std::size_t point = body.find('.');
  const std::string_view whole = body.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  const bool shaped = all_digits(whole) && (whole.size() == 1 || whole.front() != '0') &&
                      (point == std::string_view::npos || all_digits(fraction)) &&
                      whole.size() + fraction.size() <= kMaxDigits;
  std::int64_t digits = 0;
  if (shaped) {
    for (char c : whole) digits = digits * 10 + (c - '0');
    for (char c : fraction) digits = digits * 10 + (c - '0');
  }
  // A decimal is coded only in the writer's own form, so that rows may copy it as written.
  if (!shaped || (negative && digits == 0) ||
      (point != std::string_view::npos && !is_compact_json(value, number_scratch_))) {
    out.put_tag(kRaw, value.size());
    out.put(value);
    return;
  }
  const std::int64_t v = negative ? -digits : digits;
  if (point != std::string_view::npos) {
    out.put_tag(kDecimal, fraction.size());
    out.put_leb(zigzag_encode(v));
    return;
  }
  const std::uint64_t zz = zigzag_encode(v);
  const int bytes = byte_count(zz);
  if (bytes >= 5 && !base_set_) {
    base_ = v;
    base_set_ = true;
  }
  if (base_set_ && uleb128_size(zigzag_encode(v - base_)) < static_cast<std::size_t>(bytes)) {
    out.put_tag(kNear, 0);
    out.put_leb(zigzag_encode(v - base_));
    return;
  }
  out.put_tag(kInteger, static_cast<std::uint64_t>(bytes));
  char le[8];
  std::memcpy(le, &zz, sizeof zz);
  out.put(le, static_cast<std::size_t>(bytes));
}

bool TextCodec::encode_nested(std::string_view value, std::size_t depth, Writer& out) {
  std::vector<Member>& members = nested_members_[depth];
  const bool object = value.front() == '{';
  std::optional<std::string_view> close;
  bool spaced = false;
  if (object && !split_members(value, members)) {
    close.emplace();
    if (!split_spaced_members(value, members, *close)) return false;
  } else if (!object && !split_elements(value, members, spaced)) {
    return false;
  }
  if (members.size() > kMaxMembers) return false;
  std::uint64_t head = members.size();
  if (object) {
    std::uint32_t& last = nested_last_shapes_[depth];
    if (!same_shape(last, members, close) &&
        (names_.size() + members.size() > kNestedEntries || shapes_.size() >= kNestedEntries ||
         (close && spaced_shapes_ >= kMaxSpacedShapes / 2)))
      return false;
    const auto shape = shape_of(members, close, last);
    if (!shape) return false;
    head = *shape;
  }
  std::string& body = nested_bodies_[depth];
  body.clear();
  {
    Writer w(body, 4 * value.size() + 16);
    w.put_leb(head);
    std::string_view previous;
    for (const Member& m : members) {
      if (!encode_value(m.value, m.plain, previous, 0, std::string_view(), std::string_view(), w, depth + 1))
        return false;
      previous = m.value;
    }
  }
  out.put_tag(kLiteral, object ? kObjectOperand : spaced ? kSpacedArrayOperand : kArrayOperand);
  out.put_leb(body.size());
  out.put(body);
  return true;
}

bool TextCodec::same_shape(std::uint32_t last, const std::vector<Member>& members,
                           std::optional<std::string_view> close) const {
  if (last >= shapes_.size()) return false;
  const Shape& shape = shapes_[last];
  bool same = shape.spaced == close.has_value() && shape.names.size() == members.size();
  for (std::size_t i = 0; same && i < members.size(); ++i) same = names_[shape.names[i]] == members[i].name;
  if (same && close) {
    const std::string_view heads(shape.head_text);
    for (std::size_t i = 0; same && i < members.size(); ++i) {
      const std::uint32_t at = i == 0 ? 0 : shape.head_ends[i - 1];
      same = heads.substr(at, shape.head_ends[i] - at) == members[i].head;
    }
    const std::size_t close_at = members.empty() ? 0 : shape.head_ends.back();
    same = same && heads.substr(close_at, shape.head_bytes - close_at) == *close;
  }
  return same;
}

std::optional<std::uint32_t> TextCodec::shape_of(const std::vector<Member>& members,
                                                 std::optional<std::string_view> close, std::uint32_t& last) {
  if (same_shape(last, members, close)) return last;
  member_names_.clear();
  for (const Member& m : members) {
    const auto id = intern_name(m.name);
    if (!id) return std::nullopt;
    member_names_.push_back(*id);
  }
  const auto id = intern_shape(members, close);
  if (id) last = *id;
  return id;
}

std::optional<std::uint32_t> TextCodec::intern_name(std::string_view raw) {
  if (auto it = name_ids_.find(absl::string_view(raw.data(), raw.size())); it != name_ids_.end()) return it->second;
  if (raw.size() > kMaxNameBytes || names_.size() >= kMaxEntries) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(names_.size());
  std::string key(raw);
  room_for_one(name_ids_);  // the tables grow before either changes (common/safe_hash.h)
  names_.emplace_back(raw);
  name_ids_.emplace(std::move(key), id);
  return id;
}

std::optional<std::uint32_t> TextCodec::intern_shape(const std::vector<Member>& members,
                                                     std::optional<std::string_view> close) {
  // A tight shape's key is its names; a spaced one's adds a mark, then each head and the closing
  // bytes, each after its length.
  shape_key_.assign(reinterpret_cast<const char*>(member_names_.data()), member_names_.size() * sizeof(std::uint32_t));
  auto add_piece = [&](std::string_view piece) {
    const auto size = static_cast<std::uint32_t>(piece.size());
    shape_key_.append(reinterpret_cast<const char*>(&size), sizeof size);
    shape_key_.append(piece);
  };
  if (close) {
    shape_key_.push_back('s');
    for (const Member& m : members) add_piece(m.head);
    add_piece(*close);
  }
  if (auto it = shape_ids_.find(shape_key_); it != shape_ids_.end()) return it->second;
  if (shapes_.size() >= kMaxEntries || (close && spaced_shapes_ >= kMaxSpacedShapes)) return std::nullopt;
  Shape shape;
  shape.names = member_names_;
  shape.spaced = close.has_value();
  for (std::size_t i = 0; i < member_names_.size(); ++i) {
    const std::string& name = names_[member_names_[i]];
    if (close) {
      shape.head_text += members[i].head;
    } else {
      shape.head_text += i == 0 ? "{\"" : ",\"";
      shape.head_text += name;
      shape.head_text += "\":";
    }
    shape.head_ends.push_back(static_cast<std::uint32_t>(shape.head_text.size()));
    shape.roles.push_back(name == "_key"          ? kKeyRole
                          : name == "_id"         ? kIdRole
                          : name == "_collection" ? kCollectionRole
                                                  : 0);
  }
  if (close) {
    shape.head_text += *close;
  } else {
    shape.head_text += member_names_.empty() ? "{}" : "}";
  }
  shape.head_bytes = shape.head_text.size();
  shape.head_text.append(kHeadPad, ' ');
  order_rows(shape, names_);
  const auto id = static_cast<std::uint32_t>(shapes_.size());
  std::string key = shape_key_;
  room_for_one(shape_ids_);
  shapes_.push_back(std::move(shape));
  shape_ids_.emplace(std::move(key), id);
  spaced_shapes_ += close ? 1 : 0;
  return id;
}

void TextCodec::order_rows(Shape& shape, const std::vector<std::string>& names) {
  const std::size_t count = shape.names.size();
  shape.row_order.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) shape.row_order[i] = i;
  auto name = [&](std::uint32_t i) -> const std::string& { return names[shape.names[i]]; };
  std::sort(shape.row_order.begin(), shape.row_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); });
  shape.row_ready = true;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string& n = name(shape.row_order[k]);
    for (char c : n) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x80 || c == '\\') shape.row_ready = false;
    }
    if (k > 0 && n == name(shape.row_order[k - 1])) shape.row_ready = false;
    shape.row_head_text += k == 0 ? "\"" : ",\"";
    shape.row_head_text += n;
    shape.row_head_text += "\":";
    shape.row_head_ends.push_back(static_cast<std::uint32_t>(shape.row_head_text.size()));
  }
  shape.row_sorted = shape.row_ready && !shape.spaced;
  for (std::uint32_t k = 0; shape.row_sorted && k < count; ++k) shape.row_sorted = shape.row_order[k] == k;
}

bool TextCodec::read_header(const char*& in, const char* end, std::uint64_t& shape_id) const {
  return in != end && *in++ == kCodedPayloadByte && read_uleb128(in, end, shape_id) && shape_id < shapes_.size();
}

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

std::optional<std::uint32_t> TextCodec::intern_prefix(std::string_view prefix) {
  if (last_prefix_ < prefixes_.size() && prefixes_[last_prefix_] == prefix) return last_prefix_;
  if (auto it = prefix_ids_.find(absl::string_view(prefix.data(), prefix.size())); it != prefix_ids_.end()) {
    last_prefix_ = it->second;
    return it->second;
  }
  if (prefix.size() > kMaxNameBytes || prefixes_.size() >= kMaxEntries) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(prefixes_.size());
  std::string key(prefix);
  room_for_one(prefix_ids_);
  prefixes_.emplace_back(prefix);
  prefix_ids_.emplace(std::move(key), id);
  last_prefix_ = id;
  return id;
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
          // The slash of a short `_id` found in place: a call out to memchr cost more.
          std::size_t slash = 0;
          while (slash < id_len && origin[id_at + slash] != '/') ++slash;
          if (operand != 1 || id_len == 0 || slash == id_len) {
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
      const std::size_t slash = std::string_view(out).substr(written.id_at, written.id_len).find('/');
      if (written.id_len == 0 || slash == std::string_view::npos) return false;
      out.push_back('"');
      out.append(out, written.id_at + slash + 1, written.id_len - slash - 1);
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

void TextCodec::prepare_edit(std::span<const std::string_view> names, std::span<const std::string_view> values,
                             EditLookup& lookup) {
  lookup.names.assign(names.begin(), names.end());
  lookup.values.assign(values.begin(), values.end());
  lookup.shape = UINT64_MAX;
  lookup.coded_values.assign(values.size(), std::string());
  lookup.values_coded = names.size() == values.size();
  for (std::size_t k = 0; lookup.values_coded && k < values.size(); ++k) {
    // Never coded as a repeat: the member before may be edited too.
    bool plain = false;
    const std::string_view value = values[k];
    lookup.values_coded = !value.empty() && skip_value(value, 0, plain) == value.size();
    if (!lookup.values_coded) break;
    Writer w(lookup.coded_values[k], 4 * value.size() + 16);
    lookup.values_coded = encode_value(value, plain, std::string_view(), 0, std::string_view(), std::string_view(), w);
  }
}

void TextCodec::locate_edit(std::uint64_t shape_id, EditLookup& lookup) const {
  const Shape& shape = shapes_[shape_id];
  const std::size_t count = shape.names.size();
  lookup.shape = shape_id;
  lookup.edited_at.assign(count, std::string::npos);
  lookup.editable = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = names_[shape.names[i]];
    if (name.find('\\') != std::string::npos) {
      lookup.editable = false;  // the text's reader tells such names
      return;
    }
  }
  for (std::size_t k = 0; k < lookup.names.size(); ++k) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (names_[shape.names[i]] != lookup.names[k]) continue;
      if (shape.roles[i] != 0 || lookup.edited_at[i] != std::string::npos) {
        lookup.editable = false;
        return;
      }
      lookup.edited_at[i] = k;
      ++found;
    }
    if (found != 1) {
      lookup.editable = false;
      return;
    }
  }
}

bool TextCodec::edit_members(std::string_view coded, std::span<const std::string_view> names,
                             std::span<const std::string_view> values, EditLookup& lookup, std::string& out) {
  out.clear();
  const char* in = coded.data();
  const char* const end = in + coded.size();
  std::uint64_t shape_id = 0;
  if (!read_header(in, end, shape_id)) return false;
  if (!std::equal(names.begin(), names.end(), lookup.names.begin(), lookup.names.end()) ||
      !std::equal(values.begin(), values.end(), lookup.values.begin(), lookup.values.end()))
    prepare_edit(names, values, lookup);
  if (!lookup.values_coded) return false;
  if (lookup.shape != shape_id) locate_edit(shape_id, lookup);
  if (!lookup.editable) return false;
  std::size_t room = coded.size();
  for (const std::string& value : lookup.coded_values) room += value.size();
  Writer w(out, room);
  w.put(kCodedPayloadByte);
  w.put_leb(shape_id);
  bool after_edit = false;
  for (const std::size_t k : lookup.edited_at) {
    const char* const start = in;
    if (!skip_tagged(in, end)) return false;
    if (after_edit && (static_cast<std::uint8_t>(*start) & 7) == kRepeat) return false;
    after_edit = k != std::string::npos;
    w.put(after_edit ? std::string_view(lookup.coded_values[k])
                     : std::string_view(start, static_cast<std::size_t>(in - start)));
  }
  return in == end;
}

}  // namespace varnoke
