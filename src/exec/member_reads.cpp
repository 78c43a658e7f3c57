#include "exec/member_reads.h"

#include <charconv>

#include "common/error.h"
#include "core/database.h"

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

// A decimal fraction of at most 15 digits without an exponent, as the nearest double: both the
// digits and the power of ten are exact doubles, so one division rounds correctly.
std::optional<double> short_decimal(std::string_view slice) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = slice.front() == '-';
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once it is met
  for (std::size_t i = negative ? 1 : 0; i < slice.size(); ++i) {
    const char c = slice[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++count > 15) return std::nullopt;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (fraction <= 0) return std::nullopt;
  const double x = static_cast<double>(digits) / kPow10[fraction];
  return negative ? -x : x;
}

std::optional<json::Value> parse_slice(std::string_view slice) {
  try {
    return json::parse(slice);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<json::Value> slice_json_value(std::string_view slice) {
  if (slice.empty()) return std::nullopt;
  const char c = slice.front();
  if (c == '"') {
    const std::string_view inner = slice.substr(1, slice.size() - 2);
    if (slice.size() >= 2 && slice.back() == '"' && inner.find('\\') == std::string_view::npos) {
      return json::Value(inner);
    }
    return parse_slice(slice);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (slice.find_first_of(".eE") == std::string_view::npos) {
      if (auto n = short_integer(slice)) return n;
      return parse_slice(slice);
    }
    if (auto x = short_decimal(slice)) return json::Value(*x);
    double x = 0;
    const auto [end, ec] = std::from_chars(slice.data(), slice.data() + slice.size(), x);
    const char last = slice.back();
    if (ec == std::errc() && end == slice.data() + slice.size() && last >= '0' && last <= '9') return json::Value(x);
    return parse_slice(slice);
  }
  if (slice == "true") return json::Value(true);
  if (slice == "false") return json::Value(false);
  if (slice == "null") return json::Value(nullptr);
  return parse_slice(slice);
}

MemberReader::MemberReader(const Database& db, std::span<const std::string> names)
    : db_(db), names_(names.begin(), names.end()), spans_(names.size()), values_(names.size()),
      found_(names.size(), nullptr) {}

MemberReader::MemberReader(const Database& db, std::string_view name)
    : db_(db), names_{name}, spans_(1), values_(1), found_(1, nullptr) {}

void MemberReader::prefetch(std::span<const NodeId> ids) {
  std::vector<NodeId> missing;
  for (NodeId id : ids) {
    const auto at = db_.payload_location(id);
    if (at && !db_.payload_store.resident(at->offset, at->length)) missing.push_back(id);
  }
  if (!missing.empty()) prefetched_ = db_.fetch_payloads(missing);
}

void MemberReader::locate(std::span<const NodeId> ids, std::vector<std::optional<PayloadLocation>>& places) const {
  places.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) places[i] = db_.payload_location(ids[i]);
}

bool MemberReader::read(NodeId id) { return read_at(id, db_.payload_location(id)); }

bool MemberReader::read_at(NodeId id, const std::optional<PayloadLocation>& place) {
  if (!place) return false;
  if (!prefetched_.empty()) {
    if (auto it = prefetched_.find(id); it != prefetched_.end()) return read_bytes(it->second);
  }
  const auto bytes = db_.payload_store.bytes(place->offset, place->length, scratch_);
  if (!bytes) return false;
  return read_bytes(*bytes);
}

bool MemberReader::read_bytes(std::string_view bytes) {
  switch (payload_kind(bytes)) {
    case PayloadKind::None:
      return false;
    case PayloadKind::Packed:
      return read_whole(db_.payload_store.decode_packed(bytes));
    case PayloadKind::Json:
      break;
  }
  if (!json_member_spans(bytes, names_, spans_)) return read_whole(parse_slice(bytes));
  for (std::size_t k = 0; k < names_.size(); ++k) {
    found_[k] = nullptr;
    if (!spans_[k]) continue;
    auto value = slice_json_value(bytes.substr(spans_[k]->begin, spans_[k]->end - spans_[k]->begin));
    // A member that does not parse makes the whole payload unreadable.
    if (!value) return read_whole(parse_slice(bytes));
    values_[k] = std::move(*value);
    found_[k] = &values_[k];
  }
  return true;
}

bool MemberReader::read_whole(std::optional<json::Value> document) {
  document_ = std::move(document);
  if (!document_) return false;
  for (std::size_t k = 0; k < names_.size(); ++k) found_[k] = document_->get(names_[k]);
  return true;
}

}  // namespace varnoke
