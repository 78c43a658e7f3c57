// Per-field vector files and the in-memory vector store.
#include "storage/vector_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/coding.h"
#include "common/error.h"
#include "common/file_name.h"
#include "common/map_capacity.h"
#include "common/safe_hash.h"

namespace varnoke {

namespace {

struct RecordHeader {
  NodeId id = 0;
  std::uint16_t dimension = 0;
};

RecordHeader decode_header(const std::uint8_t* bytes) { return RecordHeader{load_u64(bytes), load_u16(bytes + 8)}; }

std::uint64_t record_length(std::size_t dimension) { return kVectorRecordHeader + 4 * std::uint64_t{dimension}; }

}  // namespace

std::uint64_t VectorStore::Generation::next() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string vector_file_name(std::string_view field) { return "vectors_" + file_name_component(field) + ".bin"; }

void check_vector_field_name(std::string_view field) {
  check_file_name_length("vector field name", vector_file_name(field));
}

void append_vector_record(std::string& out, NodeId id, std::span<const float> values) {
  put_u64(out, id);
  put_u16(out, static_cast<std::uint16_t>(values.size()));
  put_u16(out, 0);  // reserved
  out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

std::string encode_vector_file(const VectorStore& store) {
  std::string bytes;
  store.for_each_in_record_order(
      [&](NodeId id, std::span<const float> values) { append_vector_record(bytes, id, values); });
  return bytes;
}

void check_vector_length(std::size_t length) {
  if (length == 0) throw Error("vector is empty");
  if (length > kMaxVectorElements) {
    throw Error("vector has " + std::to_string(length) + " elements; at most 65535 can be stored");
  }
}

Error vector_length_mismatch(std::size_t length, std::size_t held) {
  return Error("vector has " + std::to_string(length) + " elements but the field holds vectors of " +
               std::to_string(held));
}

void VectorIdDigest::add(NodeId id) {
  if (taken_ == limit_) return;
  ++taken_;
  // The finalizer of splitmix64: ids that differ in one bit differ in about half the bits mixed.
  std::uint64_t x = id;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  sum_ += x ^ (x >> 31);
}

VectorStore VectorStore::open(const std::string& dir, std::string_view field, bool writable, VectorIdDigest* ids) {
  VectorStore store;
  File directory = File::open_directory(dir);
  store.file_ = File::open_in(directory, vector_file_name(field), writable ? OpenMode::Create : OpenMode::Read);
  store.writable_ = writable;
  store.file_size_ = store.file_.size();
  store.map_file();

  // Index every complete record of the first record's dimension, up to the first of another; the
  // scan stops at a short or unreadable header, a dimension of 0 or values cut off by the end of the
  // file. A field takes a new length only once it holds no vector, so every record past one of
  // another length was put after its vectors were all removed: the log that removed them puts it
  // again.
  std::uint8_t bytes[kVectorRecordHeader];
  std::uint64_t offset = 0;
  bool indexing = true;
  while (store.file_size_ - offset >= kVectorRecordHeader) {
    if (offset + kVectorRecordHeader <= store.map_.size()) {
      std::memcpy(bytes, store.map_.data() + offset, kVectorRecordHeader);
    } else {
      try {
        if (store.file_.pread(bytes, kVectorRecordHeader, offset) != kVectorRecordHeader) break;
      } catch (const IoError&) {
        break;
      }
    }
    RecordHeader header = decode_header(bytes);
    if (header.dimension == 0) break;
    if (store.dimension_ == 0) store.dimension_ = header.dimension;
    indexing = indexing && header.dimension == store.dimension_;
    const std::uint64_t length = record_length(header.dimension);
    if (length > store.file_size_ - offset) break;
    if (indexing) {
      store.index_[header.id] = offset;
      if (ids != nullptr) ids->add(header.id);
    }
    offset += length;
  }
  // New records go right after the last readable one, so the next open's scan finds them.
  store.end_ = offset;
  if (store.index_.empty()) store.dimension_ = 0;  // a field without vectors takes any length
  return store;
}

void VectorStore::check_put(std::size_t length) const {
  check_vector_length(length);
  if (!is_file_backed()) return;
  if (!writable_) throw Error("vector store is read-only");
  if (dimension_ != 0 && length != dimension_) throw vector_length_mismatch(length, dimension_);
}

VectorStore::Replaced VectorStore::replace(NodeId id, std::vector<float> values) {
  check_put(values.size());
  Replaced replaced;
  if (!is_file_backed()) {
    room_for_one(vectors_);  // then nothing below allocates
    auto [it, added] = vectors_.try_emplace(id);
    if (!added) {
      generation_.bump();
      content_.bump();
      replaced.values = std::move(it->second);
    }
    it->second = std::move(values);
    return replaced;
  }
  room_for_one(index_);
  std::string record;
  record.reserve(record_length(values.size()));
  append_vector_record(record, id, values);
  // Old mappings go, and the id may move to its new record.
  generation_.bump();
  retired_maps_.clear();
  try {
    truncate_unread_tail();
    file_.pwrite(record, end_);
  } catch (const IoError& e) {
    throw InternalAbort(std::string("varnoke: vector disk write failed: ") + e.what());
  }
  replaced.end = end_;
  replaced.dimension = dimension_;
  if (dimension_ == 0) dimension_ = static_cast<std::uint16_t>(values.size());
  auto [it, added] = index_.try_emplace(id, end_);
  if (!added) {
    replaced.offset = it->second;
    it->second = end_;
    content_.bump();
  }
  end_ += record.size();
  file_size_ = end_;
  return replaced;
}

void VectorStore::take_back(NodeId id, Replaced replaced) {
  generation_.bump();
  content_.bump();
  retired_maps_.clear();
  if (!is_file_backed()) {
    auto it = vectors_.find(id);
    if (replaced.values) {
      it->second = std::move(*replaced.values);
    } else {
      vectors_.erase(it);
    }
    return;
  }
  auto it = index_.find(id);
  if (replaced.offset) {
    it->second = *replaced.offset;
  } else {
    index_.erase(it);
  }
  end_ = replaced.end;
  dimension_ = replaced.dimension;
  // No mapping may reach past the cut.
  map_ = MappedFile();
  file_.truncate(end_);
  file_size_ = end_;
}

// Drops bytes the open's scan did not accept, so they cannot be misread after the new records.
void VectorStore::truncate_unread_tail() {
  if (file_size_ > end_) {
    map_ = MappedFile();
    file_.truncate(end_);
    file_size_ = end_;
  }
}

bool VectorStore::erase(NodeId id) {
  generation_.bump();
  content_.bump();
  retired_maps_.clear();
  if (!is_file_backed()) return vectors_.erase(id) > 0;
  const bool erased = index_.erase(id) > 0;
  if (index_.empty()) dimension_ = 0;  // the next vector sets the field's length
  return erased;
}

std::optional<std::vector<float>> VectorStore::get(NodeId id) const {
  if (!is_file_backed()) {
    auto it = vectors_.find(id);
    if (it == vectors_.end()) return std::nullopt;
    return it->second;
  }
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  if (auto values = mapped_values(it->second)) return std::vector<float>(values->begin(), values->end());
  std::vector<float> values(dimension_, 0.0f);
  try {
    file_.pread_exact(values.data(), values.size() * 4, it->second + kVectorRecordHeader);
  } catch (const IoError&) {
    return std::nullopt;
  }
  return values;
}

std::optional<std::span<const float>> VectorStore::lend(NodeId id) const {
  if (!is_file_backed()) {
    auto it = vectors_.find(id);
    if (it == vectors_.end()) return std::nullopt;
    return std::span<const float>(it->second);
  }
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  if (auto values = mapped_values(it->second)) return values;
  ensure_mapped();
  return mapped_values(it->second);
}

std::optional<std::span<const float>> VectorStore::mapped_values(std::uint64_t offset) const {
  const std::uint64_t start = offset + kVectorRecordHeader;
  if (start + 4 * std::uint64_t{dimension_} > map_.size()) return std::nullopt;
  return std::span<const float>(reinterpret_cast<const float*>(map_.data() + start), dimension_);
}

void VectorStore::remap() {
  if (!is_file_backed()) return;
  generation_.bump();
  retired_maps_.clear();
  ensure_mapped();
}

void VectorStore::ensure_mapped() const {
  if (end_ == 0) {
    if (map_.size() != 0) retired_maps_.push_back(std::move(map_));
    map_ = MappedFile();
    return;
  }
  if (map_.size() >= end_) return;
  map_file();
}

// Maps the whole file; on failure the store works unmapped (reads go through the file).
void VectorStore::map_file() const {
  MappedFile fresh;
  try {
    fresh = MappedFile::map(file_);
  } catch (const IoError&) {
  }
  if (map_.size() != 0) retired_maps_.push_back(std::move(map_));
  map_ = std::move(fresh);
}

std::uint64_t VectorStore::memory_bytes() const {
  if (is_file_backed()) return map_.size() + map_capacity(index_) * 24;
  std::uint64_t bytes = map_capacity(vectors_) * 32;
  for (const auto& [id, values] : vectors_) bytes += values.capacity() * 4;
  return bytes;
}

}  // namespace varnoke
