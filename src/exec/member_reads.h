// Top-level payload members read for per-node work (filters, groups, aggregates): only the named
// members' values are parsed when the stored JSON text allows it, otherwise the whole payload is,
// with the same answers either way. Numbers and plain strings are held as their text and read
// without building a JSON value unless the caller asks for one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/exact_number.h"
#include "common/interrupt.h"
#include "common/json_value.h"
#include "common/node_id.h"
#include "common/raw_scan.h"
#include "core/coded_text.h"
#include "core/payload_store.h"

namespace varnoke {

class Database;

class MemberReader {
 public:
  MemberReader(const Database& db, std::span<const std::string> names);
  MemberReader(const Database& db, std::string_view name);

  // Reads the payloads of `ids` that are not held in memory in few large reads, for the reads
  // that follow.
  void prefetch(std::span<const NodeId> ids);
  // Reads each node of `ids` in order and calls visit(id, read(id)). Ids are taken in runs: the
  // records of the run after next are asked for, the payload places of the next run are looked up
  // (independent lookups in a tight loop overlap their cache misses) and its payload bytes
  // requested before the current run is read; from a file, one payload a row, a run ahead, which
  // keeps the requests within what the memory system takes at once.
  template <class Visit>
  void read_each(std::span<const NodeId> ids, Visit&& visit) {
    std::size_t start = 0;
    std::size_t end = std::min(kLocateRun, ids.size());
    locate(ids.first(end), 0);
    for (std::size_t buffer = 0; start < ids.size(); buffer ^= 1) {
      const std::size_t next_end = std::min(end + kLocateRun, ids.size());
      for (std::size_t i = next_end; i < std::min(next_end + kLocateRun, ids.size()); ++i) prefetch_record(ids[i]);
      locate(ids.subspan(end, next_end - end), buffer ^ 1);
      for (std::size_t i = start; i < end; ++i) {
        if (i - start < next_end - end) fetch_ahead(places_[buffer ^ 1][i - start]);
        visit(ids[i], read_at(ids[i], places_[buffer][i - start]));
      }
      check_interrupt(end - start);
      start = end;
      end = next_end;
    }
  }
  // Reads node `id`; false when it has no readable payload (no node, no payload, or one that is
  // not valid JSON), as Database::node_payload_value would find.
  bool read(NodeId id);
  // The same for stored payload bytes in hand (JSON text or packed).
  bool read_bytes(std::string_view bytes);

  // After a successful read, until the next one: the value of the k-th name, nullptr when the
  // payload has none.
  const json::Value* value(std::size_t k) const;
  // The k-th member as a 64-bit float when it is a number; none when missing or not a number.
  std::optional<double> number(std::size_t k) const;
  // The k-th member as the exact number it is written as (an integer, or a float); none when
  // missing or not a number.
  std::optional<ExactNumber> exact_number(std::size_t k) const;
  // The k-th member's text when it is a string (escapes resolved), none otherwise; it views the
  // payload or the reader's storage until the next read.
  std::optional<std::string_view> string(std::size_t k) const;
  // The compact JSON text of the k-th member when it is known without building its value (a string
  // without escapes or control bytes, a short integer); empty otherwise.
  std::string_view compact_text(std::size_t k) const;

 private:
  static constexpr std::size_t kLocateRun = 16;

  // How a found member is held: a built value, or its text with what the text was found to be.
  enum class Held : std::uint8_t { Missing, Value, Number, Integer, PlainString };
  struct Member {
    Held held = Held::Missing;
    double number = 0;
    std::string_view text;               // Number, Integer, PlainString: the member's slice
    const json::Value* value = nullptr;  // Value
  };

  // Where a node's payload lies (none without one), and its bytes when the store holds every
  // payload in memory (a file's are looked at only when read).
  struct Place {
    std::optional<PayloadLocation> at;
    std::optional<std::string_view> resident;
  };

  void locate(std::span<const NodeId> ids, std::size_t buffer);
  void prefetch_record(NodeId id) const;
  void fetch_ahead(const Place& place) const;
  bool read_at(NodeId id, const Place& place);
  bool read_place(NodeId id, const Place& place);
  bool read_packed(std::string_view stored);
  bool hold_packed(std::size_t k, std::string_view body, const FieldTable& table);
  bool hold_value(std::size_t k, json::Value value);
  bool read_text(std::string_view text);
  bool hold_spans(std::string_view values, std::string_view stored);
  bool hold(std::size_t k, std::string_view slice);
  bool read_whole(std::optional<json::Value> document);

  const Database& db_;
  std::vector<std::string_view> names_;
  std::vector<std::optional<FieldSpan>> spans_;
  mutable std::vector<Member> members_;
  mutable std::vector<json::Value> values_;
  std::optional<json::Value> document_;
  std::string scratch_;
  std::string expanded_;     // a coded payload as text
  std::string values_text_;  // the wanted values of a coded payload; texts held of a packed one
  TextCodec::MemberLookup lookup_;
  // Packed payloads: the names' ids in the field table they were looked up in (by its size, which
  // only grows), and where each member's value starts.
  const FieldTable* ids_table_ = nullptr;
  std::size_t ids_names_ = 0;
  std::vector<std::uint32_t> packed_ids_;
  std::vector<std::size_t> packed_at_;
  absl::flat_hash_map<NodeId, std::string> prefetched_;
  bool all_resident_;            // the store holds every payload in memory
  Place places_[2][kLocateRun];  // two runs: the one read, the next
};

// The value of one JSON text slice (a member value delimited by json_member_spans); none when it
// does not parse. Scalars are read without the general reader.
std::optional<json::Value> slice_json_value(std::string_view slice);

}  // namespace varnoke
