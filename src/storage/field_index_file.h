// A field index file: the keys of one ordered index in ascending key order, each with its node
// ids, used in place from a read-only mapping (paged mode serves ordered indexes from it). Layout:
// "VRFIDX\0\0", u64 n, n entries of (u64 key offset, u32 key length, u64 ids offset, u32 id
// count), the tagged keys, zero padding to 8, the id lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  // What the nodes say of an entry, asked once per entry the first time a read needs it: whether
  // `key` is the key the node `first` (an entry's first id) held when the file was written, and
  // whether each id names a node of the file's collection.
  struct NodeChecks {
    std::function<bool(ScalarKeyView key, NodeId first)> key_holds;
    std::function<bool(std::span<const NodeId> ids)> members;
  };

  // None when `path` does not exist, is shorter than 16 bytes, lacks the magic, or when its header,
  // its first entry or its last one is not laid out as the writer lays them out (a few reads, not
  // one per entry). Each other entry's layout is checked the first time it is read, against its
  // neighbours (the checks of well_formed, one entry at a time); one that fails throws IoError
  // then. Throws IoError when the file cannot be opened or read.
  static std::optional<FieldIndexFile> open(const std::string& path);
  // Over bytes already in memory: none when they are shorter than 16 bytes or lack the magic;
  // IoError when the entry table runs past their end. The rest is checked as it is read.
  static std::optional<FieldIndexFile> from_bytes(MappedBytes bytes);

  std::uint64_t count() const { return count_; }
  // Asks `checks` about every entry a read serves or compares, once per entry: a key whose node
  // holds another one, or an id naming no node of the collection, throws IoError ("field index
  // file damaged: entry N disagrees with the nodes"). Only for a file that open() checks entry by
  // entry.
  void set_node_checks(NodeChecks checks) { node_checks_ = std::move(checks); }
  // The length and CRC-32 its writer recorded for the file. Once the reads would have spent about
  // as much on checks entry by entry as one pass over the file costs, the file's bytes are compared
  // with these instead: when they hold, every entry counts as checked; when not, the checks go on
  // entry by entry. A read that would check most of the file so pays about one pass, and a few
  // lookups pay only for the entries they read.
  void trust_written(std::uint64_t length, std::uint32_t crc32);
  // Before a read that serves every entry: compares the file's bytes with what trust_written was
  // told now, as the entry-by-entry checks would do once they had spent as much, so that a whole
  // read does not pay for both. Nothing when the file was compared already or was told nothing.
  void expect_whole_read() const;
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
  // Checked first when the file is checked entry by entry.
  ScalarKeyView key_view(std::uint64_t i) const;
  ScalarKeyView unchecked_key_view(std::uint64_t i) const;
  void append_ids(std::uint64_t i, std::vector<NodeId>& out) const;
  // The O(1) checks of open(): the header, the first and the last entry.
  bool ends_as_written();
  // Entry-by-entry checks; each throws IoError on damage and does nothing for a file made by
  // from_bytes.
  void check_layout(std::uint64_t i) const;
  void check_key(std::uint64_t i) const;
  void check_ids(std::uint64_t i) const;
  // Before checks entry by entry that cost `cost` (in ids looked up): true when the whole file was
  // found as written, at this call or before, so that they need not run.
  bool found_as_written(std::uint64_t cost) const;

  MappedBytes bytes_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> id_total_;  // known once the layout was checked
  std::uint64_t keys_end_ = 0;             // one past the last key
  std::uint64_t id_area_ = 0;              // the first id list
  // Per entry, the checks passed so far (the bits of check_layout, check_key and check_ids); none
  // for a file made by from_bytes. Reads hold the database borrowed, one at a time.
  std::unique_ptr<std::uint8_t[]> checked_;
  NodeChecks node_checks_;
  struct Written {
    std::uint64_t length;
    std::uint32_t crc32;
  };
  std::optional<Written> written_;          // what trust_written was told
  mutable std::uint64_t checks_spent_ = 0;  // in ids looked up, while the file is not compared
  mutable bool compared_ = false;           // with written_, once
};

// The file of an ordered index: its keys ascending with their id lists. Throws Error for a key
// or an id list too long for its 32-bit length.
std::string encode_field_index_file(const BtreeIndex& index);

}  // namespace varnoke
