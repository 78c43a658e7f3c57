#include "common/compact_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

using json::lex::is_ws;

constexpr int kMaxDepth = 128;  // the reader refuses nesting this deep

// True when `p` starts the escape json::write uses for the byte it stands for.
bool compact_escape(const char* p, const char* end) {
  if (p[1] == 'u') return json::lex::is_written_unicode_escape(p, end);
  const int byte = json::lex::escaped_byte(p[1]);
  return byte >= 0 && json::lex::short_escape(static_cast<unsigned char>(byte)) == p[1];
}

class CompactCheck {
 public:
  CompactCheck(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  bool whole() { return value(0) && p_ == end_; }

  // The end of the value in the writer's form that starts the text; null when there is none.
  const char* value_end() { return value(0) ? p_ : nullptr; }

  // Walks a top-level object whose keys have no escape and whose member values are each in the
  // writer's form, calling visit(key, key size, value, value size) in written order (plain
  // pointers and sizes: views passed through memory stall the loads); white space around the
  // object's own tokens is allowed and reported in `spaced`.
  template <class Visit>
  bool top_level_members(Visit&& visit, bool& spaced) {
    skip_space(spaced);
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    skip_space(spaced);
    if (p_ < end_ && *p_ == '}') return end_object(spaced);
    for (;;) {
      std::string_view unused;
      const char* key = p_ + 1;
      if (p_ == end_ || *p_ != '"' || !string(&unused)) return false;
      const std::size_t key_size = static_cast<std::size_t>(p_ - 1 - key);
      skip_space(spaced);
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space(spaced);
      const char* start = p_;
      if (!value(0)) return false;
      visit(key, key_size, start, static_cast<std::size_t>(p_ - start));
      skip_space(spaced);
      if (p_ == end_) return false;
      if (*p_ == '}') return end_object(spaced);
      if (*p_ != ',') return false;
      ++p_;
      skip_space(spaced);
    }
  }

 private:
  void skip_space(bool& spaced) {
    if (p_ == end_ || !is_ws(*p_)) return;
    spaced = true;
    p_ = json::lex::skip_ws(p_ + 1, end_);
  }

  bool end_object(bool& spaced) {
    ++p_;
    skip_space(spaced);
    return p_ == end_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't':
      case 'f':
      case 'n': return json::lex::take_literal(p_, end_);
      default: return number();
    }
  }

  // A string in the writer's form; `key` (when given) receives its bytes, and then no escape is
  // accepted, so the bytes are the name.
  bool string(std::string_view* key) {
    const char* start = ++p_;
    unsigned high = 0;
    for (;;) {
      p_ = json::lex::find_special(p_, end_, high);
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\' || key != nullptr || end_ - p_ < 2 || !compact_escape(p_, end_)) return false;
      p_ += p_[1] == 'u' ? 6 : 2;
    }
    const char* stop = p_++;
    const std::string_view body(start, static_cast<std::size_t>(stop - start));
    if (high != 0 && !is_valid_utf8(body)) return false;
    if (key != nullptr) *key = body;
    return true;
  }

  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !string(&key)) return false;
      if (!first && !(previous < key)) return false;
      previous = key;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth)) return false;
      if (p_ == end_) return false;
      if (*p_ == '}') return ++p_, true;
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      if (!value(depth) || p_ == end_) return false;
      if (*p_ == ']') return ++p_, true;
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Integers as the reader keeps them (u64, or i64 when negative) print their own digits; other
  // numbers must be the writer's text of the float they read as.
  bool number() {
    const char* start = p_;
    json::lex::NumberParts parts;
    const char* const stop = json::lex::skip_number(p_, end_, parts);
    if (stop == nullptr) return false;
    p_ = stop;
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (!parts.fraction && !parts.exponent) return compact_integer(token);
    if (plain_decimal(token)) return true;
    double x = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), x);
    if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(x)) return false;
    scratch_.clear();
    json::write_f64(x, scratch_);
    return scratch_ == token;
  }

  // An integer token (skip_number's grammar holds).
  static bool compact_integer(std::string_view token) {
    const bool negative = token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.size() > 18) return false;  // longer ones may not stay integers
    return !(negative && digits == "0");   // -0 reads as a float
  }

  // A positional decimal of at most 15 significant digits, without a trailing zero after the point
  // (".0" after a non-zero integer part aside), whose first digit lies between 1e-5 and 1e15: such
  // a text is the writer's own, since 15 digits survive the round trip through a double, so no
  // shorter text reads as the same float. False only means "not known": the caller then checks
  // by formatting.
  static bool plain_decimal(std::string_view token) {
    if (token.front() == '-') token.remove_prefix(1);
    const std::size_t point = token.find('.');
    if (point == std::string_view::npos || point == 0 || point + 1 == token.size()) return false;
    const std::string_view whole = token.substr(0, point);
    const std::string_view fraction = token.substr(point + 1);
    auto all_digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), json::lex::is_digit); };
    if (!all_digits(whole) || !all_digits(fraction)) return false;
    if (whole == "0") {
      const std::size_t zeros = fraction.find_first_not_of('0');
      return zeros != std::string_view::npos && zeros <= 4 && fraction.size() - zeros <= 15 && fraction.back() != '0';
    }
    if (whole.front() == '0' || whole.size() > 16) return false;
    if (fraction == "0") return whole.find_last_not_of('0') + 1 <= 15;
    return fraction.back() != '0' && whole.size() + fraction.size() <= 15;
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
};

}  // namespace

bool is_compact_json(std::string_view text, std::string& scratch) { return CompactCheck(text, scratch).whole(); }

namespace {

// A member of an object being put in name order: plain pointers and sizes, and the name's first
// eight bytes as a number that orders as they do (zeros after a shorter name: a name holds no byte
// below 0x20), so that a comparison is mostly one.
struct MemberText {
  std::uint64_t head;
  const char* name;
  const char* value;
  std::uint32_t name_size;  // a stored text's length fits 32 bits
  std::uint32_t value_size;
  std::uint32_t index;  // the member's place in the text
};

// `end`: how far past the name the text may be read.
std::uint64_t name_head(const char* name, std::size_t size, const char* end) {
  std::uint64_t head = 0;
  if (end - name >= 8) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, name, 8);
    head = std::endian::native == std::endian::little ? __builtin_bswap64(bytes) : bytes;
  } else {
    for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (name + i < end ? static_cast<unsigned char>(name[i]) : 0u);
  }
  // The bytes past a shorter name cleared (all of them for an empty one).
  const std::uint64_t kept = size >= 8 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (8 * size));
  return head & kept;
}

// Bytewise name order.
bool name_before(const MemberText& a, const MemberText& b) {
  if (a.head != b.head) return a.head < b.head;
  if (a.name_size <= 8 || b.name_size <= 8) return a.name_size < b.name_size;
  const int order = std::memcmp(a.name + 8, b.name + 8, std::min(a.name_size, b.name_size) - 8);
  return order != 0 ? order < 0 : a.name_size < b.name_size;
}

// The members of one object: on the stack while they are few (rows are built by the thousand, and a
// thread-local list costs a lookup at each use in a shared library), in a vector beyond.
class MemberList {
 public:
  MemberList() = default;
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  void push_back(const MemberText& member) {
    if (size_ == capacity_) grow();
    data_[size_++] = member;
  }
  std::size_t size() const { return size_; }
  MemberText* data() { return data_; }

 private:
  static constexpr std::size_t kInline = 32;

  void grow() {
    std::vector<MemberText> more(capacity_ * 2);
    std::copy(data_, data_ + size_, more.begin());
    heap_ = std::move(more);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  std::array<MemberText, kInline> inline_;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled as used
  std::vector<MemberText> heap_;
  MemberText* data_ = inline_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// Copies `n` bytes from `from` in blocks of 16, so up to 15 bytes past both ends: `to` must have
// room for them (they are written over next) and `from` + n + 15 must lie within the text.
char* copy_blocks(char* to, const char* from, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    char block[16];
    std::memcpy(block, from + i, 16);
    std::memcpy(to + i, block, 16);
  }
  return to + n;
}

// Puts `members` (at most kRankedMembers) in name order into `ordered` when their names' heads
// are all different: each member's place is the number of heads below its own, counted without a
// branch over a list padded with heads above every name's (no name holds a byte 0xFF). False, with
// nothing placed, when two heads are equal.
constexpr std::size_t kRankedMembers = 32;
bool rank_by_heads(const MemberText* members, std::size_t count, MemberText* ordered) {
  std::array<std::uint64_t, kRankedMembers> heads;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  const std::size_t padded = (count + 3) / 4 * 4;
  for (std::size_t i = 0; i < padded; ++i) heads[i] = i < count ? members[i].head : ~std::uint64_t{0};
  std::array<std::uint8_t, kRankedMembers> places;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  std::size_t equal = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t head = heads[i];
    std::size_t place = 0;
    for (std::size_t j = 0; j < padded; j += 4) {
      place += static_cast<std::size_t>(heads[j] < head) + static_cast<std::size_t>(heads[j + 1] < head) +
               static_cast<std::size_t>(heads[j + 2] < head) + static_cast<std::size_t>(heads[j + 3] < head);
      equal += static_cast<std::size_t>(heads[j] == head) + static_cast<std::size_t>(heads[j + 1] == head) +
               static_cast<std::size_t>(heads[j + 2] == head) + static_cast<std::size_t>(heads[j + 3] == head);
    }
    places[i] = static_cast<std::uint8_t>(place);
  }
  if (equal != count) return false;  // each head equals only itself
  for (std::size_t i = 0; i < count; ++i) ordered[places[i]] = members[i];
  return true;
}

// Sorts `members` by name in place, for lists rank_by_heads does not take; false when a name is
// repeated.
bool insertion_sort_by_name(MemberText* members, std::size_t count) {
  for (std::size_t i = 1; i < count; ++i) {
    if (!name_before(members[i], members[i - 1])) continue;
    const MemberText moving = members[i];
    std::size_t j = i;
    for (; j > 0 && name_before(moving, members[j - 1]); --j) members[j] = members[j - 1];
    members[j] = moving;
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (!name_before(members[i - 1], members[i])) return false;
  }
  return true;
}

constexpr std::size_t kLayoutMembers = 64;  // objects with more members are not remembered
constexpr std::size_t kLayoutPad = 16;
constexpr std::uint32_t kColdMisses = 8;  // texts in a row that took no layout, each learning its own
constexpr std::uint32_t kColdTries = 16;  // then one text in so many tries and learns

// Whether the `n` bytes at `p` (before `end`) are those at `want`, which has kLayoutPad bytes of
// room after them. Heads are short: they are compared a block at a time where the text has room.
bool same_bytes(const char* p, const char* end, const char* want, std::size_t n) {
  const auto left = static_cast<std::size_t>(end - p);
  if (left < n) return false;
#if defined(__SSE2__)
  if (left >= ((n + 15) & ~std::size_t{15})) {
    for (std::size_t i = 0; i < n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(want + i));
      unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
      if (n - i < 16) differ &= (1u << (n - i)) - 1;
      if (differ != 0) return false;
    }
    return true;
  }
#endif
  return std::memcmp(p, want, n) == 0;
}

// Writes the row of `text` by `layout` when the text has its bytes about the values and each value
// is in the writer's form: the general walk would find the same names in the same places, so the
// same row. False, with `out` unspecified, otherwise (the general walk then tells).
bool write_by_layout(std::string_view text, const ObjectLayout& layout, std::string& out, std::string& number) {
  const std::size_t count = layout.order.size();
  if (count == 0) return false;
  std::array<const char*, kLayoutMembers> values;   // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  std::array<std::uint32_t, kLayoutMembers> sizes;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* const heads = layout.heads.data();
  std::size_t head_at = 0;
  std::size_t value_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t head_end = layout.head_ends[i];
    if (!same_bytes(p, end, heads + head_at, head_end - head_at)) return false;
    p += head_end - head_at;
    head_at = head_end;
    const char* value_end = CompactCheck(std::string_view(p, static_cast<std::size_t>(end - p)), number).value_end();
    if (value_end == nullptr) return false;
    values[i] = p;
    sizes[i] = static_cast<std::uint32_t>(value_end - p);
    value_bytes += sizes[i];
    p = value_end;
  }
  const std::size_t closing = layout.head_ends[count] - head_at;
  if (static_cast<std::size_t>(end - p) != closing || std::memcmp(p, heads + head_at, closing) != 0) return false;
  if (layout.as_is) {
    out.assign(text);
    return true;
  }
  const std::size_t row_heads = layout.row_head_ends[count - 1];
  out.resize(row_heads + value_bytes + 1 + kLayoutPad);
  char* at = out.data();
  const char* const names = layout.row_heads.data();
  std::size_t name_at = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t name_end = layout.row_head_ends[k];
    at = copy_blocks(at, names + name_at, name_end - name_at);
    name_at = name_end;
    const std::uint32_t member = layout.order[k];
    const char* value = values[member];
    const std::size_t size = sizes[member];
    if (end - (value + size) >= static_cast<std::ptrdiff_t>(kLayoutPad)) {
      at = copy_blocks(at, value, size);
    } else {
      std::memcpy(at, value, size);
      at += size;
    }
  }
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

// Remembers the layout of `text`, whose members the general walk found and put in name order as
// `ordered`. Written in one pass into buffers sized first: a text that misses pays for this.
void learn_layout(std::string_view text, const MemberText* ordered, std::size_t count, bool as_is,
                  ObjectLayout& layout) {
  layout.order.clear();
  if (count == 0 || count > kLayoutMembers) return;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled below
  std::array<const MemberText*, kLayoutMembers> in_text;
  std::size_t value_bytes = 0;
  std::size_t name_bytes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    in_text[ordered[k].index] = &ordered[k];
    value_bytes += ordered[k].value_size;
    name_bytes += ordered[k].name_size;
  }
  layout.heads.resize(text.size() - value_bytes + kLayoutPad);
  layout.head_ends.resize(count + 1);
  char* const heads = layout.heads.data();
  char* at = heads;
  const char* from = text.data();
  for (std::size_t i = 0; i < count; ++i) {
    const MemberText& m = *in_text[i];
    const auto n = static_cast<std::size_t>(m.value - from);
    std::memcpy(at, from, n);
    at += n;
    layout.head_ends[i] = static_cast<std::uint32_t>(at - heads);
    from = m.value + m.value_size;
  }
  const auto closing = static_cast<std::size_t>(text.data() + text.size() - from);
  std::memcpy(at, from, closing);
  at += closing;
  layout.head_ends[count] = static_cast<std::uint32_t>(at - heads);
  std::memset(at, 0, kLayoutPad);
  // `{"name":` or `,"name":` per member in name order.
  layout.row_heads.resize(name_bytes + 4 * count + kLayoutPad);
  layout.row_head_ends.resize(count);
  layout.order.resize(count);
  char* const names = layout.row_heads.data();
  at = names;
  for (std::size_t k = 0; k < count; ++k) {
    const MemberText& m = ordered[k];
    layout.order[k] = m.index;
    *at++ = k == 0 ? '{' : ',';
    *at++ = '"';
    std::memcpy(at, m.name, m.name_size);
    at += m.name_size;
    *at++ = '"';
    *at++ = ':';
    layout.row_head_ends[k] = static_cast<std::uint32_t>(at - names);
  }
  std::memset(at, 0, kLayoutPad);
  layout.as_is = as_is;
}

// Learns the layout in place of the one that took a text least lately, and tries it first next.
void remember(std::string_view text, const MemberText* ordered, std::size_t count, bool as_is,
              CompactScratch& scratch) {
  scratch.last ^= 1;
  learn_layout(text, ordered, count, as_is, scratch.layouts[scratch.last]);
}

}  // namespace

bool compact_json_text(std::string_view text, std::string& out, CompactScratch& scratch) {
  if (text.empty() || text.front() != '{') {
    if (!is_compact_json(text, scratch.number)) return false;
    out.assign(text);
    return true;
  }
  // The layout that took the last text first, then the other, which a text that takes neither
  // replaces. Once texts keep missing (written in more ways than two), only one in so many tries
  // and learns, so that such texts pay next to nothing for it.
  const bool tries = scratch.misses < kColdMisses || scratch.misses % kColdTries == 0;  // and learns
  if (tries) {
    for (unsigned i = 0; i < 2; ++i) {
      if (write_by_layout(text, scratch.layouts[scratch.last ^ i], out, scratch.number)) {
        scratch.last ^= i;
        scratch.misses = 0;
        return true;
      }
    }
  }
  ++scratch.misses;
  MemberList list;
  const char* const text_end = text.data() + text.size();
  // In order while each head is above the one before; equal heads go the sorting way, which tells.
  bool in_order = true;
  std::uint64_t last_head = 0;
  bool spaced = false;
  const bool walked = CompactCheck(text, scratch.number)
                          .top_level_members(
                              [&](const char* name, std::size_t name_size, const char* value, std::size_t value_size) {
                                const MemberText member{name_head(name, name_size, text_end),
                                                        name,
                                                        value,
                                                        static_cast<std::uint32_t>(name_size),
                                                        static_cast<std::uint32_t>(value_size),
                                                        static_cast<std::uint32_t>(list.size())};
                                in_order = in_order && (list.size() == 0 || last_head < member.head);
                                last_head = member.head;
                                list.push_back(member);
                              },
                              spaced);
  if (!walked) return false;
  MemberText* const members = list.data();
  const std::size_t count = list.size();
  // The common stored payload: compact as it is.
  if (in_order && !spaced) {
    if (tries) remember(text, members, count, true, scratch);
    out.assign(text);
    return true;
  }
  std::array<MemberText, kRankedMembers> placed;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled as ranked
  const MemberText* ordered = members;
  if (in_order) {
    // Spaced only.
  } else if (count <= kRankedMembers && rank_by_heads(members, count, placed.data())) {
    ordered = placed.data();
  } else if (!insertion_sort_by_name(members, count)) {
    return false;  // a repeated name: the last one wins
  }
  if (tries) remember(text, ordered, count, false, scratch);
  constexpr std::size_t kSlack = 16;  // the blocks of copy_blocks past the last byte
  std::size_t size = 2;
  for (std::size_t i = 0; i < count; ++i) size += ordered[i].name_size + ordered[i].value_size + 4;
  out.resize(size + kSlack);
  char* at = out.data();
  *at++ = '{';
  for (std::size_t i = 0; i < count; ++i) {
    const MemberText& m = ordered[i];
    // Unspaced, a member's text runs unbroken from its key's opening quote to its value's end;
    // spaced, the key with its quotes, then the value. Runs near the text's end are copied exactly.
    const char* key = m.name - 1;
    const char* value_end = m.value + m.value_size;
    if (!spaced) {
      const auto n = static_cast<std::size_t>(value_end - key);
      if (text_end - value_end >= static_cast<std::ptrdiff_t>(kSlack)) {
        at = copy_blocks(at, key, n);
      } else {
        std::memcpy(at, key, n);
        at += n;
      }
    } else if (text_end - value_end >= static_cast<std::ptrdiff_t>(kSlack)) {
      at = copy_blocks(at, key, m.name_size + 2);
      *at++ = ':';
      at = copy_blocks(at, m.value, m.value_size);
    } else {
      std::memcpy(at, key, m.name_size + 2);
      at += m.name_size + 2;
      *at++ = ':';
      std::memcpy(at, m.value, m.value_size);
      at += m.value_size;
    }
    *at++ = ',';
  }
  if (count > 0) --at;  // the last comma
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

}  // namespace varnoke
