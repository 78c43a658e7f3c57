#include "plan/raw_scan.h"

#include <vector>

#include "common/error.h"
#include "common/json_value.h"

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

}  // namespace varnoke
