// Payload reads for the executors: tail views, previews of large payloads, batched fetches that
// coalesce neighbouring payloads into one read, and field access on stored bytes.
#include "core/payload_reads.h"

#include <algorithm>

#include "common/json_value.h"
#include "common/raw_scan.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "storage/packed.h"

namespace varnoke {

namespace {

// A payload of up to 512 + 16384 = 16896 bytes is previewed whole; of a longer one only these two
// ends are read.
constexpr std::uint32_t kPreviewHead = 512;
constexpr std::uint32_t kPreviewTail = 16384;
constexpr std::uint64_t kMaxRunGap = 16384;              // hole allowed between coalesced payloads
constexpr std::uint64_t kMaxRunSpan = 32 * 1024 * 1024;  // bytes one coalesced read may cover
// Up to this many fields of a packed payload are each found among its top members, the others
// skipped undecoded (a name no document holds costs no read at all); more decode the payload once.
constexpr std::size_t kLookedUpNames = 4;

}  // namespace

// `bytes` views either `stored` or `scratch`, so both must stay alive and unchanged until the
// fields are taken. A coded text that does not expand gives an empty object, the same result as a
// node without a payload.
json::Object payload_field_values(const Database& db, std::string_view stored, std::span<const std::string> names) {
  std::string scratch;
  const auto expanded = db.payload_store().expand(stored, scratch);
  if (!expanded) return json::Object();
  const std::string_view bytes = *expanded;
  switch (payload_kind(bytes)) {
    case PayloadKind::None: return json::Object();
    case PayloadKind::Packed: {
      json::Object out;
      // Four names or fewer, with a field table, are looked up one by one in a body that is
      // checked once; five names, or a store without a table, take the full decoding below.
      if (names.size() <= kLookedUpNames && db.payload_store().field_table) {
        const std::string_view body = db.payload_store().packed_body(bytes);
        for (const std::string& name : names) {
          if (auto field = packed_body_field_value(body, name, *db.payload_store().field_table))
            out.set(name, std::move(*field));
        }
        return out;
      }
      auto value = db.payload_store().decode_packed(bytes);
      if (!value) return out;
      for (const std::string& name : names) {
        if (const json::Value* field = value->get(name)) out.set(name, *field);
      }
      return out;
    }
    case PayloadKind::Coded:  // expanded above
    case PayloadKind::Json: break;
  }
  return json_member_values(bytes, names).value_or(json::Object());
}

// Never reads the file: none also means that the payload is not resident, so a caller that needs
// the bytes must fetch them another way.
std::optional<std::string> Database::payload_slice(NodeId id, std::size_t n) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  const auto stored = payload_store_.resident(at->offset, at->length);
  if (!stored) return std::nullopt;
  std::string scratch;
  const auto text = payload_store_.expand(*stored, scratch);
  if (!text) return std::nullopt;
  // A text of 10 bytes with `n` = 4 is cut at 6; with `n` = 20 the minimum makes the cut 0 and the
  // whole text is returned. The cut counts bytes, so it can fall inside a UTF-8 character.
  return std::string(text->substr(text->size() - std::min(n, text->size())));
}

std::optional<PayloadPreview> Database::payload_preview(NodeId id) const {
  auto at = payload_location(id);
  if (!at) return std::nullopt;
  if (at->length > kPreviewHead + kPreviewTail) {
    auto head = payload_store_.read(at->offset, kPreviewHead);
    // The tail begins in the middle of the payload, where `read` of a file backend would refuse
    // bytes that cannot start one; hence `read_inside`. At 16897 bytes the head ends at 512 and
    // the tail starts at 513, so the two never overlap.
    auto tail = payload_store_.read_inside(at->offset + at->length - kPreviewTail, kPreviewTail);
    if (!head || !tail) return std::nullopt;
    return PayloadPreview{std::move(*head), std::move(*tail)};
  }
  auto text = reading_payload_of(id, [&] { return payload_store_.read_json_bytes(at->offset, at->length); });
  if (!text) return std::nullopt;
  // Braced initialisers are evaluated left to right: the copy must come first, before the move
  // empties the text.
  PayloadPreview preview{*text, std::move(*text)};
  return preview;
}

absl::flat_hash_map<NodeId, std::string> Database::fetch_payloads(std::span<const NodeId> ids) const {
  struct Wanted {
    NodeId id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(ids.size());
  for (NodeId id : ids) {
    if (auto at = payload_location(id)) wanted.push_back({id, at->offset, at->length});
  }
  // The run building below needs ascending offsets: it only ever extends a run forwards.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.offset < b.offset; });

  absl::flat_hash_map<NodeId, std::string> out;
  reserve_whole(out, ids.size());
  std::size_t i = 0;
  while (i < wanted.size()) {
    const std::uint64_t run_start = wanted[i].offset;
    std::uint64_t run_end = run_start + wanted[i].length;
    std::size_t j = i + 1;
    // Payloads at 0 (100 bytes) and 200 (50 bytes) leave a gap of 100 and share a run ending at
    // 250; one at 20000 leaves 19750, over the limit, and starts the next run.
    for (; j < wanted.size(); ++j) {
      const Wanted& w = wanted[j];
      const std::uint64_t end = w.offset + w.length;
      const std::uint64_t gap = w.offset > run_end ? w.offset - run_end : 0;
      const std::uint64_t span = end > run_start ? end - run_start : 0;
      if (gap > kMaxRunGap || span > kMaxRunSpan) break;
      // A payload can repeat or lie inside an earlier one, so the end must not move back.
      run_end = std::max(run_end, end);
    }
    // The length fits 32 bits: a run is either one payload, whose length is 32 bits wide already,
    // or at most `kMaxRunSpan`.
    auto buffer = payload_store_.read(run_start, static_cast<std::uint32_t>(run_end - run_start));
    for (std::size_t k = i; k < j; ++k) {
      const Wanted& w = wanted[k];
      if (buffer) {
        const std::uint64_t from = w.offset - run_start;
        // When the run as a whole cannot be read, its payloads are tried one at a time, so one
        // unreadable place does not cost its neighbours their entries.
        if (from + w.length <= buffer->size()) out[w.id] = buffer->substr(from, w.length);
      } else if (auto text =
                     reading_payload_of(w.id, [&] { return payload_store_.read_json_bytes(w.offset, w.length); })) {
        out[w.id] = std::move(*text);
      }
    }
    i = j;
  }
  return out;
}

}  // namespace varnoke
