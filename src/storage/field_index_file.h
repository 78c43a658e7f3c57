// A field index file: the keys of one ordered index in ascending key order, each with its node
// ids, used in place from a read-only mapping (paged mode serves ordered indexes from it). Layout:
// "VRFIDX\0\0", u64 n, n entries of (u64 key offset, u32 key length, u64 ids offset, u32 id
// count), the tagged keys, zero padding to 8, the id lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "schema/btree.h"
#include "schema/scalar_key.h"
#include "storage/mapped_bytes.h"

namespace varnoke {

class FieldIndexFile {
 public:
  // None when `path` does not exist, is shorter than 16 bytes, lacks the magic or is not well
  // formed (see well_formed). Throws IoError when it cannot be opened or read.
  static std::optional<FieldIndexFile> open(const std::string& path);
  // Over bytes already in memory: none when they are shorter than 16 bytes or lack the magic;
  // IoError when the entry table runs past their end. The rest is checked as it is read.
  static std::optional<FieldIndexFile> from_bytes(MappedBytes bytes);

  std::uint64_t count() const { return count_; }
  // The number of ids the entries list, read from the entry table alone.
  std::uint64_t id_total() const;

  // Whether the file is laid out as the writer lays it out: the entries' keys and id lists back to
  // back in entry order, each key well formed and above the one before it, zero padding, and the
  // id area ending with the file. What it lists is not compared with any node here.
  bool well_formed() const;

  // The key of entry `i` (< count). Reads of an entry, key or id list that lie outside the file
  // throw IoError, here and below.
  ScalarKey key_at(std::uint64_t i) const;
  // The ids of entry `i` (< count), in stored order.
  std::vector<NodeId> ids_at(std::uint64_t i) const;
  // (true, i) when entry i holds `key`; else (false, the number of entries below it).
  std::pair<bool, std::uint64_t> lower_bound(ScalarKeyView key) const;
  // The ids stored for `key`, or none.
  std::optional<std::vector<NodeId>> lookup(ScalarKeyView key) const;
  // The ids of every entry within the bounds, keys ascending, each entry's ids in stored order.
  std::vector<NodeId> range(const KeyBound& lower, const KeyBound& upper) const;
  // Every (key, ids), in ascending entry order or, with `descending`, the reverse.
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> all_ids(bool descending) const;

 private:
  struct Entry {
    std::uint64_t key_offset;
    std::uint32_t key_length;
    std::uint64_t ids_offset;
    std::uint32_t id_count;
  };

  FieldIndexFile(MappedBytes bytes, std::uint64_t count) : bytes_(std::move(bytes)), count_(count) {}
  Entry entry(std::uint64_t i) const;
  // The key of entry i, borrowing its text from the file; numbers as stored (-0.0 stays -0.0).
  ScalarKeyView key_view(std::uint64_t i) const;
  void append_ids(const Entry& entry, std::vector<NodeId>& out) const;

  MappedBytes bytes_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> id_total_;  // known once the layout was checked
};

// The file of an ordered index: its keys ascending with their id lists. Throws Error for a key
// or an id list too long for its 32-bit length.
std::string encode_field_index_file(const BtreeIndex& index);

}  // namespace varnoke
