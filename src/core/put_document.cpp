#include "core/put_document.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/json_scan.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/utf8.h"
#include "core/node_model.h"

namespace varnoke {

namespace {

constexpr int kScanMaxDepth = 100;  // deeper texts are left to the reader and its own limit

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Walks a JSON text without building anything. Returns false at the first byte that is certainly
// not JSON, and at great depth; sets `unsure` for what only the reader can judge (exponents, long
// numbers, \u escapes), in which case a true result still needs the reader's confirmation.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool unsure = false;

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }

  void skip_ws() { p_ = json::lex::skip_ws(p_, end_); }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // At the opening quote; ends past the closing one.
  bool string(bool& escaped) {
    const char* const start = p_ + 1;
    json::lex::StringBytes seen;
    const char* const stop = json::lex::skip_string(p_, end_, seen);
    if (stop == nullptr || seen.control) return false;
    p_ = stop;
    const std::string_view inner(start, static_cast<std::size_t>(p_ - 1 - start));
    if (seen.high != 0 && !is_valid_utf8(inner)) return false;
    if (!seen.escaped) return true;
    escaped = true;
    for (std::size_t at = inner.find('\\'); at != std::string_view::npos; at = inner.find('\\', at + 2)) {
      if (inner[at + 1] == 'u') {
        unsure = true;  // the hex digits and surrogate pairing are the reader's to judge
      } else if (json::lex::escaped_byte(inner[at + 1]) < 0) {
        return false;
      }
    }
    return true;
  }

  bool number() {
    const char* const start = p_;
    json::lex::NumberParts parts;
    const char* const stop = json::lex::skip_number(p_, end_, parts);
    if (stop == nullptr) return false;
    p_ = stop;
    if (parts.exponent || p_ - start > 40) unsure = true;  // range errors and long digits are the reader's
    return true;
  }

  // Any value, at its first byte (whitespace skipped).
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 't':
      case 'f':
      case 'n': return json::lex::take_literal(p_, end_);
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth > kScanMaxDepth) return false;
    ++p_;
    skip_ws();
    if (consume(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skip_ws();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_ws();
    }
  }

  bool object(int depth) {
    if (depth > kScanMaxDepth) return false;
    ++p_;
    skip_ws();
    if (consume('}')) return true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      bool escaped = false;
      if (!string(escaped)) return false;
      skip_ws();
      if (!consume(':')) return false;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skip_ws();
    }
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

PutDocument::PutDocument(std::string_view text) : text_(text) {
  if (!scan()) parse_now();
}

PutDocument::PutDocument(std::string_view text, Trusted) : text_(text), is_object_(true) {}

PutDocument::~PutDocument() = default;

// Reads the top level itself, recording each member; nested values go through the scanner. True
// when the text is certainly valid JSON; otherwise the reader decides.
bool PutDocument::scan() {
  Scanner s(text_);
  s.skip_ws();
  if (s.at_end() || *s.pos() != '{') return false;
  s.consume('{');
  s.skip_ws();
  if (!s.consume('}')) {
    for (;;) {
      if (s.at_end() || *s.pos() != '"') return false;
      const char* key_start = s.pos() + 1;
      bool escaped = false;
      if (!s.string(escaped)) return false;
      std::string_view key(key_start, static_cast<std::size_t>(s.pos() - 1 - key_start));
      const bool tight = !s.at_end() && *s.pos() == ':';
      s.skip_ws();
      if (!s.consume(':')) return false;
      s.skip_ws();
      const char* value_start = s.pos();
      if (!s.value(1)) return false;
      members_.push_back(
          Member{key, std::string_view(value_start, static_cast<std::size_t>(s.pos() - value_start)), escaped, tight});
      keys_escaped_ |= escaped;
      s.skip_ws();
      if (s.consume('}')) break;
      if (!s.consume(',')) return false;
      s.skip_ws();
    }
  }
  s.skip_ws();
  if (!s.at_end()) return false;
  is_object_ = true;
  members_known_ = true;
  if (s.unsure) parse_now();
  return true;
}

void PutDocument::parse_now() {
  value_ = std::make_unique<json::Value>(json::parse(text_));
  is_object_ = value_->is_object();
  if (!members_known_) members_.clear();
}

bool PutDocument::empty_object() const {
  if (members_known_) return members_.empty();
  return value().is_object() && value().as_object().empty();
}

bool PutDocument::has_member(std::string_view name) const {
  if (!members_known_ || keys_escaped_) return value().get(name) != nullptr;
  for (const Member& m : members_) {
    if (m.key == name) return true;
  }
  return false;
}

std::optional<std::string> PutDocument::collection() const {
  constexpr std::string_view kName = "_collection";
  if (!members_known_ || keys_escaped_) {
    const json::Value* v = value().get(kName);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key != kName) continue;
    std::string_view v = it->value;
    if (v.empty() || v.front() != '"') return std::nullopt;
    if (const auto inner = json::lex::unescaped_string(v)) return std::string(*inner);
    return json::parse(v).as_string();
  }
  return std::nullopt;
}

std::optional<std::string_view> PutDocument::raw_member_value(std::string_view name) const {
  if (!members_known_) {
    auto span = json_field_span(text_, name);
    if (!span) return std::nullopt;
    return text_.substr(span->begin, span->end - span->begin);
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->tight && !it->key_escaped && it->key == name) return it->value;
  }
  return std::nullopt;
}

std::optional<std::string_view> PutDocument::last_member_text(std::string_view name) const {
  if (!members_known_ || keys_escaped_) return std::nullopt;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == name) return it->value;
  }
  return std::nullopt;
}

const json::Value& PutDocument::value() const {
  if (!value_) value_ = std::make_unique<json::Value>(json::parse(text_));
  return *value_;
}

namespace {

// The length of the longest common prefix of the two texts, compared a word at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// Compares `before` with this text in runs of equal bytes: each run ends in a value this text
// changed (the old one is scanned to its end, the texts meet again after both) or where the members
// it adds begin, so that the stored text is read once and little of it is scanned.
bool PutDocument::spliced_from(std::string_view before, SplicedMembers& out) const {
  if (!members_known_ || keys_escaped_) return false;
  auto begin_of = [&](std::size_t i) { return static_cast<std::size_t>(members_[i].value.data() - text_.data()); };
  auto end_of = [&](std::size_t i) { return begin_of(i) + members_[i].value.size(); };
  absl::InlinedVector<std::size_t, 8> changed;  // places of the members whose value changed
  std::size_t was = 0;                          // how far `before` is matched
  std::size_t at = 0;                           // how far this text is matched
  std::size_t next = 0;                         // the first member whose value does not end before `at`
  bool adds = false;                            // the texts part where added members begin
  for (;;) {
    const std::size_t same = common_prefix(before.substr(was), text_.substr(at));
    was += same;
    at += same;
    if (was == before.size() && at == text_.size()) break;
    while (next < members_.size() && end_of(next) < at) ++next;
    if (next == members_.size()) return false;
    const std::size_t begin = begin_of(next);
    const std::size_t end = end_of(next);
    // Past a number, `before` may hold a longer one; past any other value the texts part outside it.
    const bool in_value = at < end || (at == end && was < before.size() && json::lex::is_number_byte(before[was]) &&
                                       json::lex::is_number_byte(members_[next].value.front()));
    if (at < begin || !in_value) {
      adds = true;
      break;
    }
    Scanner old(before.substr(was - (at - begin)));
    if (!old.value(1)) return false;
    was = static_cast<std::size_t>(old.pos() - before.data());
    at = end;
    changed.push_back(next++);
  }
  // The members of `before`, each at its place here; the others are added.
  std::size_t kept = members_.size();
  std::size_t close = before.size();
  if (adds) {
    close = before.rfind('}');
    if (close != was) return false;
    kept = next + (at < begin_of(next) ? 0 : 1);
  }
  out.names.clear();
  out.values.clear();
  // The splice edits the last member of a name.
  for (const std::size_t place : changed) {
    const std::string_view key = members_[place].key;
    for (std::size_t later = place + 1; later < kept; ++later) {
      if (members_[later].key == key) return false;
    }
    out.names.push_back(key);
    out.values.push_back(members_[place].value);
  }
  for (std::size_t i = kept; i < members_.size(); ++i) {
    const Member& added = members_[i];
    const bool named = std::any_of(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(i),
                                   [&](const Member& m) { return m.key == added.key; });
    if (named) return false;
    const std::string_view lead = text_.substr(at, begin_of(i) - at);
    const std::size_t comma = i == 0 ? 0 : 1;
    if (lead.size() != comma + added.key.size() + 3 || (comma == 1 && lead[0] != ',') || lead[comma] != '"' ||
        lead.substr(comma + 1, added.key.size()) != added.key || !lead.ends_with("\":"))
      return false;
    out.names.push_back(added.key);
    out.values.push_back(added.value);
    at = end_of(i);
  }
  return !adds || text_.substr(at) == before.substr(close);
}

bool PutDocument::compact_members() const {
  if (!members_known_ || text_.size() < 2 || text_.front() != '{' || text_.back() != '}') return false;
  std::size_t at = 1;  // where the next member (after its ',') or the closing '}' must begin
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    const auto key = static_cast<std::size_t>(m.key.data() - text_.data());
    const std::size_t comma = i == 0 ? 0 : 1;
    if ((comma == 1 && text_[at] != ',') || key != at + comma + 1 || !m.tight ||
        static_cast<std::size_t>(m.value.data() - text_.data()) != key + m.key.size() + 2)
      return false;
    at = static_cast<std::size_t>(m.value.data() - text_.data()) + m.value.size();
  }
  return at == text_.size() - 1;
}

void write_stamped_text(std::string_view slug, const PutDocument& doc, std::int64_t now, std::int64_t created,
                        std::string& out) {
  const std::string_view text = doc.text();
  const std::size_t close = text.rfind('}');

  out.clear();
  out.reserve(text.size() + 2 * slug.size() + 96);
  const auto updated = doc.raw_member_value("_updated_unix");
  if (updated) {
    const auto begin = static_cast<std::size_t>(updated->data() - text.data());
    out.append(text.substr(0, begin));
    append_int(now, out);
    out.append(text.substr(begin + updated->size(), close - begin - updated->size()));
  } else {
    out.append(text.substr(0, close));
  }

  bool comma = !doc.empty_object();
  auto open_member = [&](std::string_view name) {
    if (comma) out.push_back(',');
    comma = true;
    out.push_back('"');
    out.append(name);
    out.append("\":");
  };
  if (!updated) {
    open_member("_updated_unix");
    append_int(now, out);
  }
  if (!doc.has_member("_created_unix")) {
    open_member("_created_unix");
    append_int(created, out);
  }
  if (!doc.has_member("_id")) {
    open_member("_id");
    json::write_string(slug, out);
  }
  if (!doc.has_member("_key")) {
    open_member("_key");
    json::write_string(NodeModel::key_of_slug(slug), out);
  }
  out.append(text.substr(close));
}

}  // namespace varnoke
