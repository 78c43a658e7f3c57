#include "plan/raw_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "common/error.h"
#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// True when the quote at `pos` is escaped: an odd run of backslashes stands before it.
bool quote_escaped(std::string_view text, std::size_t pos) {
  std::size_t run = 0;
  while (pos > run && text[pos - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// Visits the members of the top-level object from the last to the first. For each key written
// as `"key":` it calls visit(key, value_pos), value_pos being the byte after the colon; visiting
// stops when visit returns false. A text whose last non-space byte is not "}" is taken as an
// object cut short (the scan starts inside it); one ending in "]" or a scalar has no members.
template <class Visit>
void visit_top_level_keys(std::string_view text, Visit&& visit) {
  std::size_t i = text.size();
  while (i > 0 && is_ws(text[i - 1])) --i;
  if (i == 0 || text[i - 1] == ']') return;
  int depth = 1;
  if (text[i - 1] == '}') --i;  // the top-level object's own closing brace
  while (i > 0) {
    const std::size_t pos = --i;
    const char c = text[pos];
    if (c == '"') {
      // `pos` closes a string; find the quote that opens it.
      std::size_t open = pos;
      do {
        if (open == 0) return;  // the text starts inside this string (a tail)
        open = text.rfind('"', open - 1);
        if (open == std::string_view::npos) return;
      } while (quote_escaped(text, open));
      if (depth == 1 && pos + 1 < text.size() && text[pos + 1] == ':') {
        if (!visit(text.substr(open + 1, pos - open - 1), pos + 2)) return;
      }
      i = open;
    } else if (c == '}' || c == ']') {
      ++depth;
    } else if (c == '{' || c == '[') {
      if (--depth == 0) return;
    }
  }
}

enum class Delimit { Absent, Unrecognised, Unclosed, Ok };

// Delimits the value that starts at or after `pos` (whitespace skipped) into `span`.
Delimit delimit_value(std::string_view text, std::size_t pos, FieldSpan& span) {
  const std::size_t n = text.size();
  while (pos < n && is_ws(text[pos])) ++pos;
  if (pos == n) return Delimit::Absent;
  span.begin = pos;
  const char c = text[pos];
  auto literal = [&](std::string_view word) {
    if (n - pos < word.size() || text.substr(pos, word.size()) != word) return Delimit::Unrecognised;
    span.end = pos + word.size();
    return Delimit::Ok;
  };
  if (c == '"') {
    for (std::size_t i = pos + 1; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        span.end = i + 1;
        return Delimit::Ok;
      }
    }
    span.end = n;
    return Delimit::Unclosed;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t i = pos;
    while (i < n && !is_ws(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
    span.end = i;
    return Delimit::Ok;
  }
  if (c == '[' || c == '{') {
    const char close = c == '[' ? ']' : '}';
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = pos; i < n; ++i) {
      const char b = text[i];
      if (in_string) {
        if (b == '\\') {
          ++i;
        } else if (b == '"') {
          in_string = false;
        }
      } else if (b == '"') {
        in_string = true;
      } else if (b == c) {
        ++depth;
      } else if (b == close && --depth == 0) {
        span.end = i + 1;
        return Delimit::Ok;
      }
    }
    span.end = n;
    return Delimit::Unclosed;
  }
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  return Delimit::Unrecognised;
}

// The value of a delimited (or unclosed) slice, when it parses.
std::optional<json::Value> slice_value(std::string_view text, std::size_t value_pos) {
  FieldSpan span;
  const Delimit d = delimit_value(text, value_pos, span);
  if (d == Delimit::Absent || d == Delimit::Unrecognised) return std::nullopt;
  const std::string_view slice = text.substr(span.begin, span.end - span.begin);
  switch (slice.front()) {
    case 't': return json::Value(true);
    case 'f': return json::Value(false);
    case 'n': return json::Value();
    default: break;
  }
  try {
    return json::parse(slice);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

template <class Names>
json::Object field_values(std::string_view text, const Names& names) {
  json::Object out;
  if (names.empty()) return out;
  std::vector<std::size_t> found(names.size(), std::string_view::npos);
  std::size_t missing = names.size();
  visit_top_level_keys(text, [&](std::string_view key, std::size_t value_pos) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (found[k] == std::string_view::npos && key == std::string_view(names[k])) {
        found[k] = value_pos;
        --missing;
      }
    }
    return missing > 0;
  });
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (found[k] == std::string_view::npos) continue;
    if (auto value = slice_value(text, found[k])) out.set(std::string(names[k]), std::move(*value));
  }
  return out;
}

// Byte position just after the colon of the last top-level `"name":`, or npos.
std::size_t find_member(std::string_view text, std::string_view name) {
  std::size_t at = std::string_view::npos;
  visit_top_level_keys(text, [&](std::string_view key, std::size_t value_pos) {
    if (key != name) return true;
    at = value_pos;
    return false;
  });
  return at;
}

// ---- Forward walk of the top-level object ----------------------------------------------------

const char* skip_ws(const char* p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// Past the closing quote of the string that opens at `p`; nullptr when unclosed or when it holds a
// raw control character. `escaped` is set when it holds a backslash escape.
const char* skip_string(const char* p, const char* end, bool& escaped) {
  ++p;
  for (;;) {
    while (p < end && !json::detail::is_special(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2) return nullptr;
    escaped = true;
    p += 2;
  }
}

// Bytes that end a number or a literal.
constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\n', '\t', '\r', ',', '}', ']', ':'}) t[c] = true;
  return t;
}();

// Past the value that starts at `p`; nullptr when it cannot be delimited.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return nullptr;
  bool escaped = false;
  if (*p == '"') return skip_string(p, end, escaped);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      const char b = *p;
      if (b == '"') {
        p = skip_string(p, end, escaped);
        if (p == nullptr) return nullptr;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if ((b == '}' || b == ']') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return nullptr;
  }
  const char* q = p;
  while (q < end && !kScalarEnd[static_cast<unsigned char>(*q)]) ++q;
  return q == p ? nullptr : q;
}

// ---- Compact form check ----------------------------------------------------------------------

constexpr int kMaxDepth = 128;  // the reader refuses nesting this deep

// True when `p` starts the escape json::write uses for the byte it stands for.
bool compact_escape(const char* p, const char* end) {
  switch (p[1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
      const char d = p[5];
      const int low = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
      if (low < 0) return false;
      const int c = (p[4] - '0') * 16 + low;
      return c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t';
    }
    default:
      return false;
  }
}

class CompactCheck {
 public:
  CompactCheck(std::string_view text, std::string& scratch)
      : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A string in the writer's form; `key` (when given) receives its bytes, and then no escape is
  // accepted, so the bytes are the name.
  bool string(std::string_view* key) {
    const char* start = ++p_;
    unsigned high = 0;
    for (;;) {
      p_ = json::detail::find_special(p_, end_, high);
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
    bool fraction = false;
    while (p_ < end_ && (*p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                         (*p_ >= '0' && *p_ <= '9'))) {
      fraction = fraction || *p_ == '.' || *p_ == 'e' || *p_ == 'E';
      ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (token.empty()) return false;
    if (!fraction) return compact_integer(token);
    double x = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), x);
    if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(x)) return false;
    scratch_.clear();
    json::write_f64(x, scratch_);
    return scratch_ == token;
  }

  static bool compact_integer(std::string_view token) {
    const bool negative = token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.empty() || digits.size() > 18) return false;  // longer ones may not stay integers
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    if (digits.size() > 1 && digits.front() == '0') return false;
    return !(negative && digits == "0");  // -0 reads as a float
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
};

}  // namespace

json::Object json_field_value(std::string_view text, std::span<const std::string_view> names) {
  return field_values(text, names);
}

json::Object json_field_value(std::string_view text, std::span<const std::string> names) {
  return field_values(text, names);
}

std::optional<json::Value> json_field_value(std::string_view text, std::string_view name) {
  const std::size_t at = find_member(text, name);
  if (at == std::string_view::npos) return std::nullopt;
  return slice_value(text, at);
}

std::optional<FieldSpan> json_field_span(std::string_view text, std::string_view name) {
  const std::size_t at = find_member(text, name);
  if (at == std::string_view::npos) return std::nullopt;
  FieldSpan span;
  if (delimit_value(text, at, span) != Delimit::Ok) return std::nullopt;
  return span;
}

std::optional<std::string> json_field_raw(std::string_view text, std::string_view name, std::string_view value) {
  const std::size_t at = find_member(text, name);
  std::string out;
  if (at != std::string_view::npos) {
    FieldSpan span;
    if (delimit_value(text, at, span) != Delimit::Ok) return std::nullopt;
    out.reserve(text.size() - (span.end - span.begin) + value.size());
    out.append(text.substr(0, span.begin)).append(value).append(text.substr(span.end));
    return out;
  }
  const std::size_t close = text.rfind('}');
  if (close == std::string_view::npos) return std::nullopt;
  bool comma = false;
  for (std::size_t i = close; i > 0; --i) {
    const char b = text[i - 1];
    if (!is_ws(b) && b != '{') {
      comma = true;
      break;
    }
  }
  out.reserve(text.size() + name.size() + value.size() + 4);
  out.append(text.substr(0, close));
  if (comma) out.push_back(',');
  out.push_back('"');
  out.append(name).append("\":").append(value).append(text.substr(close));
  return out;
}

namespace {

// Walks the members of a top-level object forwards, calling visit(key, value span) for each; false
// when the text is not an object the walk can vouch for (a key with an escape included).
template <class Visit>
bool walk_top_level(std::string_view text, Visit&& visit) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = skip_ws(begin, end);
  if (p == end || *p != '{') return false;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') return skip_ws(p + 1, end) == end;
  for (;;) {
    if (p == end || *p != '"') return false;
    bool escaped = false;
    const char* key_end = skip_string(p, end, escaped);
    if (key_end == nullptr || escaped) return false;
    const std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
    p = skip_ws(key_end, end);
    if (p == end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    const char* value_end = skip_value(p, end);
    if (value_end == nullptr) return false;
    if (!visit(key, FieldSpan{static_cast<std::size_t>(p - begin), static_cast<std::size_t>(value_end - begin)})) {
      return false;
    }
    p = skip_ws(value_end, end);
    if (p == end) return false;
    if (*p == '}') return skip_ws(p + 1, end) == end;
    if (*p != ',') return false;
    p = skip_ws(p + 1, end);
  }
}

// Bytes the backward scan stops at.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
  return t;
}();

// The member spans of a top-level object read from the end: while no quote is escaped, every
// quote delimits a string, so the strings pair up backwards exactly, and the first member of a
// name met from the end is its last one. Stops once every name is found. False when the text is not
// an object this scan can vouch for: a backslash before a quote or in a key ends it.
bool member_spans_from_end(std::string_view text, std::span<const std::string_view> names,
                           std::span<std::optional<FieldSpan>> spans) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = end;
  while (p > begin && is_ws(p[-1])) --p;
  if (p == begin || p[-1] != '}') return false;
  --p;
  std::size_t missing = names.size();
  int depth = 1;
  while (p > begin) {
    const char c = *--p;
    if (!kStructural[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
      const char* close = p;
      const void* open = memrchr(begin, '"', static_cast<std::size_t>(close - begin));
      if (open == nullptr) return false;
      p = static_cast<const char*>(open);
      if (close[-1] == '\\' || (p > begin && p[-1] == '\\')) return false;
      if (depth != 1) continue;
      const char* after = skip_ws(close + 1, end);
      if (after == end || *after != ':') continue;  // a string value, not a key
      const std::string_view key(p + 1, static_cast<std::size_t>(close - p - 1));
      if (key.find('\\') != std::string_view::npos) return false;
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (spans[k] || names[k] != key) continue;
        const char* value = skip_ws(after + 1, end);
        const char* value_end = skip_value(value, end);
        if (value_end == nullptr) return false;
        spans[k] = FieldSpan{static_cast<std::size_t>(value - begin), static_cast<std::size_t>(value_end - begin)};
        if (--missing == 0) return true;
      }
    } else if (c == '}' || c == ']') {
      ++depth;
    } else if (--depth == 0) {
      return c == '{' && skip_ws(begin, p) == p;
    }
  }
  return false;
}

}  // namespace

bool json_member_spans(std::string_view text, std::span<const std::string_view> names,
                       std::span<std::optional<FieldSpan>> spans) {
  for (auto& span : spans) span.reset();
  if (!names.empty()) {
    if (member_spans_from_end(text, names, spans)) return true;
    for (auto& span : spans) span.reset();
  }
  return walk_top_level(text, [&](std::string_view key, FieldSpan value) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) spans[k] = value;
    }
    return true;
  });
}

bool is_compact_json(std::string_view text, std::string& scratch) { return CompactCheck(text, scratch).whole(); }

bool compact_json_text(std::string_view text, std::string& out, std::string& scratch) {
  if (text.empty() || text.front() != '{') {
    if (!is_compact_json(text, scratch)) return false;
    out.assign(text);
    return true;
  }
  struct Entry {
    std::string_view name;
    std::string_view value;
  };
  absl::InlinedVector<Entry, 16> members;
  const bool walked = walk_top_level(text, [&](std::string_view name, FieldSpan value) {
    const std::string_view value_text = text.substr(value.begin, value.end - value.begin);
    // The walk refused escapes in names and raw control bytes; what is left to check is UTF-8.
    if (!is_valid_utf8(name)) return false;
    if (value_text.front() == '"' && value_text.find('\\') == std::string_view::npos) {
      // Delimited by the walk, which refused raw control bytes: only UTF-8 is left to check.
      if (!is_valid_utf8(value_text.substr(1, value_text.size() - 2))) return false;
    } else if (!is_compact_json(value_text, scratch)) {
      return false;
    }
    members.push_back(Entry{name, value_text});
    return true;
  });
  if (!walked) return false;
  // Stored members are mostly in order already (a few appended at the end): insertion sort.
  auto before = [](const Entry& a, const Entry& b) {
    if (!a.name.empty() && !b.name.empty() && a.name.front() != b.name.front()) {
      return static_cast<unsigned char>(a.name.front()) < static_cast<unsigned char>(b.name.front());
    }
    return a.name < b.name;
  };
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!before(members[i], members[i - 1])) continue;
    const Entry moving = members[i];
    std::size_t j = i;
    for (; j > 0 && before(moving, members[j - 1]); --j) members[j] = members[j - 1];
    members[j] = moving;
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i - 1].name == members[i].name) return false;  // a repeated name: the last one wins
  }
  out.clear();
  out.reserve(text.size());
  out.push_back('{');
  for (const Entry& m : members) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(m.name).append("\":");
    out.append(m.value);
  }
  out.push_back('}');
  return true;
}

}  // namespace varnoke
