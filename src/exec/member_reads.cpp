#include "exec/member_reads.h"

#include <charconv>

#include "common/error.h"
#include "common/json_scan.h"
#include "core/database.h"
#include "storage/packed.h"

namespace varnoke {

namespace {

// Integers of up to 18 digits stay integers in the reader, whatever their sign (-0 aside).
std::optional<json::Value> short_integer(std::string_view slice) {
  const bool negative = slice.front() == '-';
  const std::string_view digits = negative ? slice.substr(1) : slice;
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!negative) return json::Value(n);
  if (n == 0) return json::Value(-0.0);
  return json::Value(-static_cast<std::int64_t>(n));
}

// The 64-bit float of a number slice in the forms read without the general reader: an integer as
// short_integer takes it, or a decimal fraction of at most 15 digits without an exponent (both the
// digits and the power of ten are exact doubles, so one division rounds correctly). None for any
// other text. `integer` tells which of the two it was.
std::optional<double> short_number(std::string_view slice, bool& integer) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = slice.data();
  const char* end = p + slice.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* first = p;
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once it is met
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (++count > 18) return std::nullopt;
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return std::nullopt;
    }
  }
  integer = fraction < 0;
  if (integer) {
    if (count == 0 || (count > 1 && *first == '0')) return std::nullopt;
    const double x = static_cast<double>(digits);
    return negative ? -x : x;
  }
  if (fraction == 0 || count > 15) return std::nullopt;
  const double x = static_cast<double>(digits) / kPow10[fraction];
  return negative ? -x : x;
}

// Requests the cache lines of the end of a payload, where the member scan starts. Always inlined:
// g++ 12 drops calls to a function whose only effect is a prefetch.
[[gnu::always_inline]] inline void prefetch_tail(std::string_view bytes) {
  constexpr std::size_t kTail = 256;
  constexpr std::size_t kLine = 64;
  if (bytes.empty()) return;
  const char* last = bytes.data() + bytes.size() - 1;
  const char* first = bytes.size() > kTail ? last - kTail : bytes.data();
  for (const char* p = last; p > first; p -= kLine) __builtin_prefetch(p);
  __builtin_prefetch(first);
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<json::Value> slice_json_value(std::string_view slice) {
  if (slice.empty()) return std::nullopt;
  const char c = slice.front();
  if (c == '"') {
    if (const auto inner = json::lex::unescaped_string(slice)) return json::Value(*inner);
    return json::parse_or_none(slice);
  }
  if (starts_number(c)) {
    if (slice.find_first_of(".eE") == std::string_view::npos) {
      if (auto n = short_integer(slice)) return n;
      return json::parse_or_none(slice);
    }
    bool integer = false;
    if (auto x = short_number(slice, integer)) return json::Value(*x);
    double x = 0;
    const auto [end, ec] = std::from_chars(slice.data(), slice.data() + slice.size(), x);
    const char last = slice.back();
    if (ec == std::errc() && end == slice.data() + slice.size() && last >= '0' && last <= '9') return json::Value(x);
    return json::parse_or_none(slice);
  }
  if (const std::optional<json::lex::Literal> literal = json::lex::literal_of(slice)) {
    switch (*literal) {
      case json::lex::Literal::False: return json::Value(false);
      case json::lex::Literal::True: return json::Value(true);
      case json::lex::Literal::Null: return json::Value(nullptr);
    }
  }
  return json::parse_or_none(slice);
}

MemberReader::MemberReader(const Database& db, std::span<const std::string> names)
    : db_(db),
      names_(names.begin(), names.end()),
      spans_(names.size()),
      members_(names.size()),
      values_(names.size()),
      all_resident_(db.payload_store().backend().all_resident()) {}

MemberReader::MemberReader(const Database& db, std::string_view name)
    : db_(db),
      names_{name},
      spans_(1),
      members_(1),
      values_(1),
      all_resident_(db.payload_store().backend().all_resident()) {}

void MemberReader::prefetch(std::span<const NodeId> ids) {
  if (all_resident_) return;
  // The places first, each node's record asked for ahead; then whether each payload is resident,
  // which looks at its first byte, that byte asked for ahead (independent misses overlap).
  std::vector<std::optional<PayloadLocation>> places(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kLocateRun < ids.size()) prefetch_record(ids[i + kLocateRun]);
    places[i] = db_.payload_location(ids[i]);
  }
  const PayloadStore& store = db_.payload_store();
  std::vector<NodeId> missing;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kLocateRun < ids.size() && places[i + kLocateRun]) store.prefetch(places[i + kLocateRun]->offset, 1);
    if (places[i] && !store.resident(places[i]->offset, places[i]->length)) missing.push_back(ids[i]);
  }
  if (!missing.empty()) prefetched_ = db_.fetch_payloads(missing);
}

void MemberReader::locate(std::span<const NodeId> ids, std::size_t buffer) {
  Place* places = places_[buffer];
  // The node map answers almost every id; payload_location also looks in the topology files.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<PayloadLocation> held = db_.nodes().location(ids[i]);
    places[i].at = held ? held : db_.payload_location(ids[i]);
  }
  const PayloadStore& store = db_.payload_store();
  if (!all_resident_) {
    // A file's bytes are looked at when they are read (a mapped range is checked to begin a
    // payload, which would wait for them here); fetch_ahead asks for them.
    for (std::size_t i = 0; i < ids.size(); ++i) places[i].resident.reset();
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Place& place = places[i];
    place.resident.reset();
    if (!place.at) continue;
    place.resident = store.resident(place.at->offset, place.at->length);
    if (place.resident) prefetch_tail(*place.resident);
  }
}

void MemberReader::prefetch_record(NodeId id) const { db_.nodes().prefetch(id); }

void MemberReader::fetch_ahead(const Place& place) const {
  if (!all_resident_ && place.at) db_.payload_store().prefetch(place.at->offset, place.at->length);
}

bool MemberReader::read(NodeId id) { return read_at(id, Place{db_.payload_location(id), std::nullopt}); }

bool MemberReader::read_at(NodeId id, const Place& place) {
  return db_.reading_payload_of(id, [&] { return read_place(id, place); });
}

bool MemberReader::read_place(NodeId id, const Place& place) {
  if (!place.at) return false;
  if (!prefetched_.empty()) {
    if (auto it = prefetched_.find(id); it != prefetched_.end()) return read_bytes(it->second);
  }
  if (place.resident) return read_bytes(*place.resident);
  const auto bytes = db_.payload_store().bytes(place.at->offset, place.at->length, scratch_);
  if (!bytes) return false;
  return read_bytes(*bytes);
}

bool MemberReader::read_bytes(std::string_view stored) {
  switch (payload_kind(stored)) {
    case PayloadKind::None: return false;
    case PayloadKind::Packed: return read_packed(stored);
    case PayloadKind::Coded: {
      // The wanted values alone, without writing the text; the text when they cannot be had so.
      const TextCodec* codec = db_.payload_store().text_codec();
      if (codec != nullptr && codec->member_values(stored, names_, lookup_, values_text_, spans_)) {
        return hold_spans(values_text_, stored);
      }
      const auto text = db_.payload_store().expand(stored, expanded_);
      if (!text) {
        refuse_damaged_version(stored);
        return false;
      }
      return read_text(*text);
    }
    case PayloadKind::Json: break;
  }
  return read_text(stored);
}

// The named members read from the packed bytes alone; the whole payload decoded when they cannot
// be had so (the answers are the same either way).
bool MemberReader::read_packed(std::string_view stored) {
  const PayloadStore& store = db_.payload_store();
  const FieldTable* table = store.field_table.get();
  if (table == nullptr) return read_whole(store.decode_packed(stored));
  const std::string_view body = store.packed_body(stored);
  if (table != ids_table_ || table->names.size() != ids_names_) {
    ids_table_ = table;
    ids_names_ = table->names.size();
    packed_ids_.clear();
    for (std::string_view name : names_) {
      const auto it = table->ids.find(absl::string_view(name.data(), name.size()));
      // An id past the table's names: no member has it.
      packed_ids_.push_back(it != table->ids.end() ? it->second : static_cast<std::uint32_t>(ids_names_));
    }
    packed_at_.resize(names_.size());
  }
  if (!packed_body_members(body, *table, packed_ids_, packed_at_)) return read_whole(store.decode_packed(stored));
  values_text_.clear();
  for (std::size_t k = 0; k < names_.size(); ++k) {
    members_[k] = Member{};
    if (packed_at_[k] != kNoPackedMember && !hold_packed(k, body, *table)) {
      return read_whole(store.decode_packed(stored));
    }
  }
  // The texts are in place: view them.
  for (std::size_t k = 0; k < names_.size(); ++k) {
    Member& m = members_[k];
    if (m.held == Held::Integer || m.held == Held::PlainString) {
      m.text = std::string_view(values_text_).substr(spans_[k]->begin, spans_[k]->end - spans_[k]->begin);
    }
  }
  return true;
}

// Holds a packed member as the text path holds the same value: a plain string or a short integer
// as its compact text (appended to values_text_, its place in spans_), anything else as its value.
bool MemberReader::hold_packed(std::size_t k, std::string_view body, const FieldTable& table) {
  const PackedMember packed = packed_member_at(body, packed_at_[k]);
  Member& m = members_[k];
  const std::size_t begin = values_text_.size();
  switch (packed.kind) {
    case PackedMember::Kind::Null: return hold_value(k, json::Value(nullptr));
    case PackedMember::Kind::False: return hold_value(k, json::Value(false));
    case PackedMember::Kind::True: return hold_value(k, json::Value(true));
    case PackedMember::Kind::Float: return hold_value(k, json::Value(packed.number));
    case PackedMember::Kind::Signed:
    case PackedMember::Kind::Unsigned: {
      const bool is_signed = packed.kind == PackedMember::Kind::Signed;
      const auto n = static_cast<std::int64_t>(packed.integer);
      const json::Value value = is_signed ? json::Value(n) : json::Value(packed.integer);
      // Up to 18 digits, as short_number takes them.
      constexpr std::uint64_t kShort = 999'999'999'999'999'999;
      const std::uint64_t magnitude = is_signed && n < 0 ? 0 - packed.integer : packed.integer;
      if (magnitude > kShort) return hold_value(k, value);
      char digits[24];
      char* end = is_signed ? std::to_chars(std::begin(digits), std::end(digits), n).ptr
                            : std::to_chars(std::begin(digits), std::end(digits), packed.integer).ptr;
      values_text_.append(digits, static_cast<std::size_t>(end - digits));
      m.held = Held::Integer;
      m.number = value.as_f64();
      break;
    }
    case PackedMember::Kind::Text: {
      if (!json::lex::needs_no_escape(packed.text)) return hold_value(k, json::Value(packed.text));
      values_text_ += '"';
      values_text_.append(packed.text);
      values_text_ += '"';
      m.held = Held::PlainString;
      break;
    }
    case PackedMember::Kind::Nested: {
      std::optional<json::Value> value = decode_packed_member(body, packed_at_[k], table);
      return value && hold_value(k, std::move(*value));
    }
  }
  spans_[k] = FieldSpan{begin, values_text_.size()};
  return true;
}

bool MemberReader::hold_value(std::size_t k, json::Value value) {
  values_[k] = std::move(value);
  members_[k] = Member{Held::Value, 0, {}, &values_[k]};
  return true;
}

bool MemberReader::read_text(std::string_view text) {
  if (!json_member_spans(text, names_, spans_)) {
    std::optional<json::Value> value = json::parse_or_none(text);
    if (!value) refuse_damaged_version(text);
    return read_whole(std::move(value));
  }
  return hold_spans(text, text);
}

// Holds the spans' values out of `values`; `stored` is the payload to parse whole when one of them
// does not parse (which makes the whole payload unreadable).
bool MemberReader::hold_spans(std::string_view values, std::string_view stored) {
  for (std::size_t k = 0; k < names_.size(); ++k) {
    members_[k] = Member{};
    if (!spans_[k]) continue;
    if (!hold(k, values.substr(spans_[k]->begin, spans_[k]->end - spans_[k]->begin))) {
      if (payload_kind(stored) != PayloadKind::Coded) return read_whole(json::parse_or_none(stored));
      const auto text = db_.payload_store().expand(stored, expanded_);
      return text && read_whole(json::parse_or_none(*text));
    }
  }
  return true;
}

// Holds the member's text when it is a number in a short form or a plain string, its value
// otherwise; false when the slice does not parse.
bool MemberReader::hold(std::size_t k, std::string_view slice) {
  Member& m = members_[k];
  if (!slice.empty() && starts_number(slice.front())) {
    bool integer = false;
    if (auto x = short_number(slice, integer)) {
      m.held = integer ? Held::Integer : Held::Number;
      m.number = *x;
      m.text = slice;
      return true;
    }
  } else if (json::lex::is_verbatim_string(slice)) {
    m.held = Held::PlainString;
    m.text = slice;
    return true;
  }
  auto value = slice_json_value(slice);
  if (!value) return false;
  values_[k] = std::move(*value);
  m.held = Held::Value;
  m.value = &values_[k];
  return true;
}

bool MemberReader::read_whole(std::optional<json::Value> document) {
  document_ = std::move(document);
  if (!document_) return false;
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const json::Value* found = document_->get(names_[k]);
    members_[k] = found == nullptr ? Member{} : Member{Held::Value, 0, {}, found};
  }
  return true;
}

const json::Value* MemberReader::value(std::size_t k) const {
  Member& m = members_[k];
  switch (m.held) {
    case Held::Missing: return nullptr;
    case Held::Value: return m.value;
    case Held::PlainString: values_[k] = json::Value(m.text.substr(1, m.text.size() - 2)); break;
    case Held::Number:
    case Held::Integer: values_[k] = *slice_json_value(m.text); break;
  }
  m.held = Held::Value;
  m.value = &values_[k];
  return m.value;
}

std::optional<double> MemberReader::number(std::size_t k) const {
  const Member& m = members_[k];
  switch (m.held) {
    case Held::Number:
    case Held::Integer: return m.number;
    case Held::Value:
      if (m.value->is_number()) return m.value->as_f64();
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<ExactNumber> MemberReader::exact_number(std::size_t k) const {
  const Member& m = members_[k];
  switch (m.held) {
    case Held::Number: return ExactNumber::floating(m.number);
    case Held::Integer:
      if (m.text == "-0") return ExactNumber::floating(-0.0);  // the reader makes it the float
      if (!may_round(m.number)) return ExactNumber::whole(m.number);
      return ExactNumber::of(*short_integer(m.text));  // 18 digits at most: an int64 holds them
    case Held::Value:
      if (m.value->is_number()) return ExactNumber::of(*m.value);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::string_view> MemberReader::string(std::size_t k) const {
  const Member& m = members_[k];
  if (m.held == Held::PlainString) return m.text.substr(1, m.text.size() - 2);
  if (m.held == Held::Value && m.value->is_string()) return std::string_view(m.value->as_string());
  return std::nullopt;
}

std::string_view MemberReader::compact_text(std::size_t k) const {
  const Member& m = members_[k];
  // -0 reads as the float -0.0, which is written differently.
  if (m.held == Held::PlainString || (m.held == Held::Integer && m.text != "-0")) return m.text;
  return {};
}

}  // namespace varnoke
