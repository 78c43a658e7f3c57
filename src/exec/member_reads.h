// Top-level payload members read for per-node work (filters, groups, aggregates): only the named
// members' values are parsed when the stored JSON text allows it, otherwise the whole payload is,
// with the same answers either way.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/json_value.h"
#include "core/node_data.h"
#include "core/payload_store.h"
#include "plan/raw_scan.h"

namespace varnoke {

class Database;

class MemberReader {
 public:
  MemberReader(const Database& db, std::span<const std::string> names);
  MemberReader(const Database& db, std::string_view name);

  // Reads the payloads of `ids` that are not held in memory in few large reads, for the reads
  // that follow.
  void prefetch(std::span<const NodeId> ids);
  // Looks up the payload places of a run of ids ahead of reading them: independent lookups in a
  // tight loop overlap their cache misses. Reads then take `places[i]` with read_at.
  void locate(std::span<const NodeId> ids, std::vector<std::optional<PayloadLocation>>& places) const;
  // Reads the payload at a place found by locate; false as for read.
  bool read_at(NodeId id, const std::optional<PayloadLocation>& place);
  // Reads node `id`; false when it has no readable payload (no node, no payload, or one that is
  // not valid JSON), as Database::node_payload_value would find.
  bool read(NodeId id);
  // The same for stored payload bytes in hand (JSON text or packed).
  bool read_bytes(std::string_view bytes);
  // After a successful read: the value of the k-th name, nullptr when the payload has none. Valid
  // until the next read.
  const json::Value* value(std::size_t k) const { return found_[k]; }

 private:
  bool read_whole(std::optional<json::Value> document);

  const Database& db_;
  std::vector<std::string_view> names_;
  std::vector<std::optional<FieldSpan>> spans_;
  std::vector<json::Value> values_;
  std::vector<const json::Value*> found_;
  std::optional<json::Value> document_;
  std::string scratch_;
  absl::flat_hash_map<NodeId, std::string> prefetched_;
};

// The value of one JSON text slice (a member value delimited by json_member_spans); none when it
// does not parse. Scalars are read without the general reader.
std::optional<json::Value> slice_json_value(std::string_view slice);

}  // namespace varnoke
