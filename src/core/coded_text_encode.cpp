// Text to coded form: the splitting of an object's members, the tables of names, shapes and
// prefixes they are interned in, the tagged values, and the edit of a coded payload's members.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/compact_json.h"
#include "common/json_scan.h"
#include "common/safe_hash.h"
#include "core/coded_text.h"
#include "core/coded_text_form.h"
#include "core/node_model.h"

namespace varnoke {

using namespace coded_text_detail;

namespace {

// Nested objects intern names and shapes only while the tables are at most half full, so that
// objects keyed by data leave room for the names of top-level members.
constexpr std::size_t kNestedEntries = 1u << 15;
constexpr std::uint32_t kMaxEntries = 1u << 16;     // names, shapes and prefixes each
constexpr std::size_t kMaxSpacedShapes = 1u << 12;  // of them, shapes of spaced objects
constexpr std::size_t kMaxNameBytes = 256;          // longer names, and prefixes, are not interned
constexpr std::size_t kMaxMembers = 4096;           // per shape
constexpr std::size_t kMaxCodedText = 1u << 20;     // larger texts stay text

// The end of the string whose opening quote is at `at` (past the closing quote); npos when open.
// `plain` tells whether its bytes are ASCII with no escape and no control character (a control
// character is not JSON, but such a text is kept as text).
std::size_t skip_string(std::string_view text, std::size_t at, bool& plain) {
  json::lex::StringBytes seen;
  const char* past = json::lex::skip_string(text.data() + at, text.data() + text.size(), seen);
  plain = seen.plain();
  return past == nullptr ? std::string_view::npos : static_cast<std::size_t>(past - text.data());
}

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
  while (i < text.size() && text[i] != ',' && text[i] != '}' && !json::lex::is_ws(text[i])) ++i;
  return i;
}

bool starts_value(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  return static_cast<std::size_t>(json::lex::skip_ws(text.data() + at, text.data() + text.size()) - text.data());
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
      while (end < text.size() && text[end] != ',' && text[end] != ']' && !json::lex::is_ws(text[end]))
        ++end;  // a scalar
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
    // Only an `_id` holding a '/' gives a `_key`: the decoders refuse the tag for one without.
    const std::string_view key = NodeModel::key_of_slug(id_content);
    if (key.size() < id_content.size() && key == *content) {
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
  } else if (const std::optional<json::lex::Literal> literal = json::lex::literal_of(value)) {
    out.put_tag(kLiteral, static_cast<std::uint64_t>(*literal));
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

namespace {

// Whether a tagged value reads as the same text in any member: a string, a number or a literal
// (not an object or array, whose shapes are the codec's, nor a value derived from another member).
bool stands_alone(std::string_view tagged) {
  if (tagged.empty()) return false;
  const char* in = tagged.data();
  std::uint8_t tag = 0;
  std::uint64_t operand = 0;
  if (!read_tag(in, tagged.data() + tagged.size(), tag, operand)) return false;
  switch (static_cast<Tag>(tag & 7)) {
    case kString:
    case kRaw:
    case kInteger:
    case kDecimal:
    case kNear: return true;
    case kLiteral: return operand < kObjectOperand;
    case kDerived:
    case kRepeat: return false;
  }
  return false;
}

}  // namespace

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
  // Each member's value as it stands, the edited ones' new values, and a repeat of an edited
  // member's old value written out as that value, when its bytes stand for the same text wherever
  // they are (a string, number or literal, never derived). Written out in one pass: the room of the
  // payload and the new values holds it unless repeats are written out.
  std::size_t room = coded.size();
  for (const std::string& value : lookup.coded_values) room += value.size();
  out.reserve(room);
  out.push_back(kCodedPayloadByte);
  char shape_leb[10];
  out.append(shape_leb, store_uleb128(shape_leb, shape_id));
  bool after_edit = false;
  std::string_view repeated;  // the last value written in full, which a repeat stands for
  for (const std::size_t k : lookup.edited_at) {
    const char* const start = in;
    if (!skip_tagged(in, end)) return false;
    const std::string_view value(start, static_cast<std::size_t>(in - start));
    const bool repeat = (static_cast<std::uint8_t>(*start) & 7) == kRepeat;
    if (!repeat) repeated = value;
    if (k != std::string::npos) {
      out += lookup.coded_values[k];
    } else if (after_edit && repeat) {
      if (!stands_alone(repeated)) return false;
      out += repeated;
    } else {
      out += value;
    }
    after_edit = k != std::string::npos;
  }
  return in == end;
}

}  // namespace varnoke
