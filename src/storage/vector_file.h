// The vectors of one field (`VectorStore`): held in memory, or backed by the append-only file
// "vectors_<field>.bin" of the database directory. The file has no header; it is a run of records
//   u64 node id | u16 dimension d | u16 0 | d × f32      (little-endian)
// and a node's later record supersedes its earlier ones. A field's vectors have one length while it
// holds any; one that holds none takes the length of the next. A file-backed store reads the
// records of the field's one dimension (those of the first record, up to the first of another)
// and serves vectors in place from a read-only mapping of the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/error.h"
#include "common/file.h"
#include "common/node_id.h"

namespace varnoke {

// Size of the record header before the values.
inline constexpr std::size_t kVectorRecordHeader = 12;
// The record's element count is 16 bits wide.
inline constexpr std::size_t kMaxVectorElements = 65535;

// "vectors_" + the field name made safe for a file name + ".bin".
std::string vector_file_name(std::string_view field);
// Refuses a field whose vector file name would be too long (check_file_name_length).
void check_vector_field_name(std::string_view field);

// Appends one record for `id` holding `values` (at most kMaxVectorElements of them).
void append_vector_record(std::string& out, NodeId id, std::span<const float> values);

// Throws Error when `values` cannot be stored in any field: empty, or longer than 65535 elements.
void check_vector_length(std::size_t length);

// "vector has {length} elements but the field holds vectors of {held}": a vector put into, or a query
// vector compared with, a field whose vectors have another length.
Error vector_length_mismatch(std::size_t length, std::size_t held);

// A digest of node ids that does not depend on their order (the sum of a mix of each id), so that
// the ids of a store, listed in map order, compare with those of a file's records: compaction
// records the digest of the ids it writes to a vector file, and an open compares it with the
// digest of the file's first as many records. A changed or a repeated id changes it. Takes the
// first `limit` ids it is given and passes over the rest.
class VectorIdDigest {
 public:
  explicit VectorIdDigest(std::uint64_t limit = UINT64_MAX) : limit_(limit) {}
  void add(NodeId id);
  std::uint64_t value() const { return sum_; }

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  std::uint64_t sum_ = 0;
};

class VectorStore {
 public:
  // An empty store held in memory.
  VectorStore() = default;
  VectorStore(VectorStore&&) noexcept = default;
  VectorStore& operator=(VectorStore&&) noexcept = default;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Opens the field's vector file in the directory `dir` (not following a symbolic link), indexing
  // every complete record, and gives the node id of each to `ids` in file order when given. A
  // writable open creates a missing file (mode 0666 less umask); a read-only one requires it and
  // never writes. Throws IoError when the file cannot be opened.
  static VectorStore open(const std::string& dir, std::string_view field, bool writable, VectorIdDigest* ids = nullptr);

  bool is_file_backed() const { return file_.is_open(); }
  bool writable() const { return writable_; }
  // A file-backed store: where its next record goes, the end of its last readable record.
  std::uint64_t file_end() const { return end_; }
  // Number of vectors held.
  std::size_t size() const { return is_file_backed() ? index_.size() : vectors_.size(); }
  // The field's dimension in a file-backed store (0 while it holds no vector); 0 for a memory store.
  std::uint16_t dimension() const { return dimension_; }
  // The length of a vector held: the dimension of a file-backed store, the length of some vector
  // of a memory store (which keeps whatever lengths it is given); 0 while it holds none.
  std::size_t held_length() const {
    if (is_file_backed()) return dimension_;
    return vectors_.empty() ? 0 : vectors_.begin()->second.size();
  }

  // Throws Error when the store cannot take a vector of `length` elements: the general limits, or,
  // in a file-backed store, a length other than the field's dimension.
  void check_put(std::size_t length) const;
  // Throws vector_length_mismatch when a query vector of `length` elements differs in length from
  // the vectors held; a store holding none is compared with a query of any length (and finds none).
  void check_query(std::size_t length) const {
    if (size() != 0 && length != held_length()) throw vector_length_mismatch(length, held_length());
  }
  // Stores `values` for `id`, replacing its earlier vector. A file-backed store appends a record;
  // a failed write throws InternalAbort "varnoke: vector disk write failed: ...". Checks as check_put.
  // Allocates before it changes anything.
  void put(NodeId id, std::vector<float> values) { replace(id, std::move(values)); }

  // What a put replaced, so that it can be taken back.
  struct Replaced {
    std::optional<std::vector<float>> values;  // memory store: the earlier vector
    std::optional<std::uint64_t> offset;       // file store: the earlier record
    std::uint64_t end = 0;                     // file store: where the new record went
    std::uint16_t dimension = 0;
  };
  // put(), saying what it replaced.
  Replaced replace(NodeId id, std::vector<float> values);
  // Takes back the last replace() of `id`, allocating nothing; a file-backed store cuts its record
  // off the file, and throws IoError when the cut fails (the record then lies past the end, and the
  // next put cuts it).
  void take_back(NodeId id, Replaced replaced);
  // Forgets `id`'s vector (a file-backed store keeps the record in the file, and forgets its
  // dimension with its last vector). True when it had one.
  bool erase(NodeId id);

  bool contains(NodeId id) const { return is_file_backed() ? index_.contains(id) : vectors_.contains(id); }
  // A copy of `id`'s vector, or none.
  std::optional<std::vector<float>> get(NodeId id) const;
  // `id`'s vector read in place, or none; valid until the store is next changed.
  std::optional<std::span<const float>> lend(NodeId id) const;
  // Asks for the memory that lend(id) reads first, for a lend that follows soon.
  void prefetch(NodeId id) const {
    if (is_file_backed()) {
      index_.prefetch(id);
    } else {
      vectors_.prefetch(id);
    }
  }
  // Changes whenever a vector lent earlier may have moved, changed or gone (adding a vector under an
  // id without one leaves it), so a view lent while it had one value is still that id's vector
  // while it keeps that value. No two stores share a value, nor a store before and after being
  // moved from.
  std::uint64_t lend_generation() const { return generation_.value; }
  // Changes whenever the vector of an id that had one may have changed or gone (again not for a
  // vector under a new id), so values read while it had one value are still the ids' vectors.
  // Unique as the lend generation is.
  std::uint64_t content_generation() const { return content_.value; }

  // Calls fn(id, values) for every vector, in the order of the store's map; values are read in
  // place and stay valid until the store is next changed. Records appended since the last mapping
  // are mapped first, so every stored vector is listed.
  template <class Fn>
  void for_each(Fn&& fn) const {
    if (!is_file_backed()) {
      for (const auto& [id, values] : vectors_) fn(id, std::span<const float>(values));
      return;
    }
    ensure_mapped();
    for (const auto& [id, offset] : index_) {
      if (auto values = mapped_values(offset)) fn(id, *values);
    }
  }

  // The same in a fixed order: a file-backed store by the offset of each vector's record (then id),
  // a memory store by id, so that files written from it do not depend on the map's order.
  template <class Fn>
  void for_each_in_record_order(Fn&& fn) const {
    std::vector<std::pair<std::uint64_t, NodeId>> order;
    order.reserve(size());
    if (!is_file_backed()) {
      for (const auto& [id, values] : vectors_) order.emplace_back(0, id);
    } else {
      ensure_mapped();
      for (const auto& [id, offset] : index_) order.emplace_back(offset, id);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [offset, id] : order) {
      if (!is_file_backed()) {
        fn(id, std::span<const float>(vectors_.at(id)));
      } else if (auto values = mapped_values(offset)) {
        fn(id, *values);
      }
    }
  }

  // Extends the mapping of a file-backed store to the end of its records.
  void remap();

  // Estimated resident bytes: a memory store's float lists and map; a file store's mapping and index.
  std::uint64_t memory_bytes() const;

 private:
  void ensure_mapped() const;
  void map_file() const;
  void truncate_unread_tail();
  std::optional<std::span<const float>> mapped_values(std::uint64_t offset) const;

  // Drawn from one process-wide counter; a moved-from store draws a new one.
  struct Generation {
    std::uint64_t value = next();
    Generation() = default;
    Generation(Generation&& other) noexcept : value(other.value) { other.value = next(); }
    Generation& operator=(Generation&& other) noexcept {
      value = other.value;
      other.value = next();
      return *this;
    }
    void bump() { value = next(); }
    static std::uint64_t next();
  };
  Generation generation_;
  Generation content_;

  // Memory form.
  absl::flat_hash_map<NodeId, std::vector<float>> vectors_;

  // File form.
  File file_;
  bool writable_ = false;
  absl::flat_hash_map<NodeId, std::uint64_t> index_;
  std::uint64_t end_ = 0;        // where the next record goes: the end of the last readable record
  std::uint64_t file_size_ = 0;  // bytes in the file, unreadable tail included
  std::uint16_t dimension_ = 0;
  // Mapping refreshes from const readers keep the previous mapping alive until the next change,
  // so values lent earlier stay valid.
  mutable MappedFile map_;
  mutable std::vector<MappedFile> retired_maps_;
};

// The whole file image of `store`: its records in record order (offset in the file, then id).
std::string encode_vector_file(const VectorStore& store);

}  // namespace varnoke
