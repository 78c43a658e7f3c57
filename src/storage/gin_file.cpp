/*
 * Turns a set of GIN indexes into the bytes of gin.bin and back, and keeps an in-memory index
 * current as node texts change. Encoding writes a header, then one record per store: its rows, a
 * key directory and the bitmaps. Both ways of loading go through parse_records, which bounds the
 * parts of each record; decode then copies them into memory, while map_file notes their offsets in
 * a shared mapping and leaves each bitmap to postings_of_key.
 */
#include "storage/gin_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/utf8.h"
#include "storage/fixed_table.h"
#include "storage/mapped_bytes.h"

namespace varnoke {

namespace {

// Must stay 8 bytes long: parse_records compares 8 bytes and reads the record count at offset 8.
constexpr std::string_view kMagic = "VRGIN001";
// Stored in each record rather than in the header; one record with another version makes
// parse_records reject the whole file.
constexpr std::uint32_t kGinVersion = 3;
constexpr std::uint64_t kDirectoryEntrySize = 16;  // u32 key, u64 blob offset, u32 blob length

// Collects the bytes in memory.
struct StringWriter {
  std::string bytes;
  void write(std::string_view more) { bytes.append(more); }
};

template <class Out, class T>
void write_le(Out& out, T value) {
  char bytes[sizeof(T)];
  store_le(bytes, value);
  out.write(std::string_view(bytes, sizeof(T)));
}

// Out needs only a write(std::string_view). The order of the writes here is the layout
// parse_records walks, so the two must change together.
template <class Out>
void write_store(Out& out, const GinStore& store) {
  // Checked before the casts below, which would otherwise cut the lengths down to 16 and 32 bits
  // and shift all that is read after them.
  if (store.field.size() > 0xFFFF) throw Error("gin.bin: a field name is longer than 65535 bytes");
  if (store.postings.size() > 0xFFFFFFFF) throw Error("gin.bin: an index has more than 4294967295 keys");
  write_le(out, static_cast<std::uint16_t>(store.field.size()));
  out.write(store.field);
  write_le(out, kGinVersion);
  write_le(out, std::uint64_t{store.rows.size()});
  for (NodeId id : store.rows) write_le(out, id);

  std::vector<std::pair<std::uint32_t, std::string>> blobs;
  blobs.reserve(store.postings.size());
  for (const auto& [key, bitmap] : store.postings) {
    // The portable format (true) must be asked for in both calls, since the size has to match what
    // write() produces and decode_bitmap reads that format.
    std::string bytes(bitmap.getSizeInBytes(true), '\0');
    bitmap.write(bytes.data(), true);
    if (bytes.size() > 0xFFFFFFFF) throw Error("gin.bin: a bitmap is longer than 4294967295 bytes");
    blobs.emplace_back(key, std::move(bytes));
  }
  // The hash map yields keys in no useful order, but postings_of_key finds a key by binary search
  // over the directory, so entries must ascend. Keys are unique in the map, so comparing them
  // alone settles the order.
  std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  write_le(out, static_cast<std::uint32_t>(blobs.size()));
  std::uint64_t offset = 0;
  // Offsets count from the start of the record's bitmaps, not of the file: bitmaps of 20, 30 and
  // 10 bytes get offsets 0, 20 and 50, and the total written after the directory is 60.
  for (const auto& [key, bytes] : blobs) {
    write_le(out, key);
    write_le(out, offset);
    write_le(out, static_cast<std::uint32_t>(bytes.size()));
    offset += bytes.size();
  }
  write_le(out, offset);
  for (const auto& [key, bytes] : blobs) out.write(bytes);
}

// One index record of gin.bin, its parts located in the file's bytes.
struct GinRecord {
  std::string_view field;
  std::uint64_t rows_offset;
  std::uint64_t row_count;
  std::uint64_t directory_offset;
  std::uint32_t key_count;
  std::uint64_t blob_offset;
  std::uint64_t blob_length;
};

// Every record of the file, each checked to lie within it (no size computation can overflow);
// none for a foreign, damaged or other-version file.
std::optional<std::vector<GinRecord>> parse_records(std::string_view data) {
  // The fixed header is 12 bytes: the magic and a u32 record count.
  if (data.size() < 12 || data.substr(0, 8) != kMagic) return std::nullopt;
  const std::uint32_t count = read_u32_at(data, 8);
  std::vector<GinRecord> records;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at > data.size()) return std::nullopt;
    std::uint64_t left = data.size() - at;
    if (left < 2) return std::nullopt;
    const std::uint64_t name_length = load_u16(data.data() + at);
    // The 14 bytes are the u16 name length, u32 version and u64 row count. With a 5-byte name the
    // version lies at at + 7, the row count at at + 11 and the rows at at + 19.
    if (left < name_length + 14) return std::nullopt;  // name, version, row count
    GinRecord record{};
    record.field = data.substr(at + 2, name_length);
    if (!is_valid_utf8(record.field)) return std::nullopt;
    if (read_u32_at(data, at + 2 + name_length) != kGinVersion) return std::nullopt;
    record.row_count = read_u64_at(data, at + 6 + name_length);
    record.rows_offset = at + 14 + name_length;
    left -= name_length + 14;
    // table_fits must come first: row_count is an unchecked u64 from the file, and 8 * row_count
    // may be computed only once it is known to fit. The 4 bytes are the key count that follows the
    // rows.
    if (!table_fits(left, 0, record.row_count, 8) || left - 8 * record.row_count < 4) return std::nullopt;
    left -= 8 * record.row_count + 4;
    record.key_count = read_u32_at(data, record.rows_offset + 8 * record.row_count);
    record.directory_offset = record.rows_offset + 8 * record.row_count + 4;
    // key_count has 32 bits and the product is taken in 64, so it stays below 2^36 and needs no
    // check of its own before multiplying.
    if (left < kDirectoryEntrySize * record.key_count + 8) return std::nullopt;
    left -= kDirectoryEntrySize * record.key_count + 8;
    record.blob_length = read_u64_at(data, record.directory_offset + kDirectoryEntrySize * record.key_count);
    record.blob_offset = record.directory_offset + kDirectoryEntrySize * record.key_count + 8;
    if (record.blob_length > left) return std::nullopt;
    at = record.blob_offset + record.blob_length;
    records.push_back(record);
  }
  return records;
}

// Decodes one portable bitmap from exactly `bytes`; none when they do not hold one.
std::optional<Roaring> decode_bitmap(std::string_view bytes) {
  // Yields 0 when the bytes do not begin with a complete bitmap; readSafe may still throw on
  // inconsistent contents, which also ends as none.
  const std::size_t size = roaring_bitmap_portable_deserialize_size(bytes.data(), bytes.size());
  if (size == 0 || size > bytes.size()) return std::nullopt;
  try {
    return Roaring::readSafe(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Relies on parse_records for the bounds of the rows and the directory; the ranges inside the
// directory entries have not been checked until this loop.
std::optional<GinStore> decode_store(std::string_view data, const GinRecord& record) {
  GinStore store;
  store.field = std::string(record.field);
  store.rows.resize(record.row_count);
  // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
  if (record.row_count > 0) std::memcpy(store.rows.data(), data.data() + record.rows_offset, 8 * record.row_count);
  store.postings.reserve(record.key_count);
  const FixedTable directory(data, record.directory_offset, record.key_count, kDirectoryEntrySize);
  for (std::uint64_t i = 0; i < directory.size(); ++i) {
    const char* entry = directory.record(i);
    const std::uint64_t offset = load_u64(entry + 4);
    const std::uint32_t length = load_u32(entry + 12);
    // Measured against this record's own bitmaps, so an entry cannot reach into a neighbouring
    // record.
    if (!range_fits(record.blob_length, offset, length)) return std::nullopt;
    std::optional<Roaring> bitmap = decode_bitmap(data.substr(record.blob_offset + offset, length));
    if (!bitmap) return std::nullopt;
    store.postings.insert_or_assign(load_u32(entry), std::move(*bitmap));
  }
  return store;
}

}  // namespace

// row_index_ is filled on demand: a decoded store has rows but no index, so its first lookup
// builds it. Only the sizes are compared, so an id replaced in place would go unnoticed; rows
// should only grow.
std::optional<std::uint32_t> GinStore::row_of(NodeId id) const {
  if (row_index_.size() != rows.size()) {
    row_index_.clear();
    for (std::size_t row = 0; row < rows.size(); ++row)
      row_index_.try_emplace(rows[row], static_cast<std::uint32_t>(row));
  }
  auto it = row_index_.find(id);
  if (it == row_index_.end()) return std::nullopt;
  return it->second;
}

// Does not lift an earlier keyless mark. When a text changes, remove_keys with the old keys (an
// empty span for a keyless text) does that.
void GinStore::add_keys(NodeId id, std::span<const std::uint32_t> keys) {
  if (keys.empty()) {
    keyless_.insert(id);
    return;
  }
  std::optional<std::uint32_t> row = row_of(id);
  if (!row) {
    row = static_cast<std::uint32_t>(rows.size());
    rows.push_back(id);
    // row_of has just brought the index up to date, so adding the pair here keeps both sizes equal
    // and spares a rebuild at the next lookup.
    row_index_.emplace(id, *row);
  }
  for (std::uint32_t key : keys) postings[key].add(*row);
}

void GinStore::remove_keys(NodeId id, std::span<const std::uint32_t> keys) {
  if (keys.empty()) {
    keyless_.erase(id);
    return;
  }
  const std::optional<std::uint32_t> row = row_of(id);
  if (!row) return;
  for (std::uint32_t key : keys) {
    auto it = postings.find(key);
    if (it == postings.end()) continue;
    it->second.remove(*row);
    // Dropping an emptied bitmap makes the key absent again, so encode writes no directory entry
    // for it.
    if (it->second.isEmpty()) postings.erase(it);
  }
}

std::optional<NodeId> GinStore::row_id(std::uint64_t row) const {
  if (row >= row_count()) return std::nullopt;
  if (!mapped) return rows[row];
  // Rows are 8 bytes each: row 3 is read 24 bytes past rows_offset.
  return read_u64_at(mapped->file->bytes(), mapped->rows_offset + 8 * row);
}

std::optional<Roaring> GinStore::postings_of_key(std::uint32_t key) const {
  if (auto it = postings.find(key); it != postings.end()) return it->second;
  if (!mapped) return std::nullopt;
  const std::string_view data = mapped->file->bytes();
  // FixedTable checks no bounds itself, so the directory must be known to fit before find reads
  // from it.
  if (!table_fits(data.size(), mapped->directory_offset, mapped->key_count, kDirectoryEntrySize)) return std::nullopt;
  const FixedTable directory(data, mapped->directory_offset, mapped->key_count, kDirectoryEntrySize);
  const std::optional<std::uint64_t> at = directory.find(key);
  if (!at) return std::nullopt;
  const char* entry = directory.record(*at);
  const std::uint64_t offset = load_u64(entry + 4);
  const std::uint32_t length = load_u32(entry + 12);
  if (!range_fits(data.size(), mapped->blob_offset, mapped->blob_length) ||
      !range_fits(mapped->blob_length, offset, length)) {
    return std::nullopt;
  }
  return decode_bitmap(data.substr(mapped->blob_offset + offset, length));
}

void GinStore::write_file(std::span<const GinStore* const> stores, const std::string& path) {
  for (const GinStore* store : stores) {
    // A mapped store has empty rows and postings, so encoding it would replace its index in the
    // file with an empty one.
    if (store->mapped) return;
  }
  write_file_atomic(path, encode(stores));
}

std::string GinStore::encode(std::span<const GinStore* const> stores) {
  if (stores.size() > 0xFFFFFFFF) throw Error("gin.bin: more than 4294967295 indexes");
  StringWriter out;
  out.write(kMagic);
  write_le(out, static_cast<std::uint32_t>(stores.size()));
  for (const GinStore* store : stores) write_store(out, *store);
  // A member of a local is not moved implicitly; without std::move the whole image would be
  // copied.
  return std::move(out.bytes);
}

std::optional<std::vector<GinStore>> GinStore::decode(std::string_view data) {
  std::optional<std::vector<GinRecord>> records = parse_records(data);
  if (!records) return std::nullopt;
  std::vector<GinStore> stores;
  stores.reserve(records->size());
  for (const GinRecord& record : *records) {
    std::optional<GinStore> store = decode_store(data, record);
    // One bad bitmap discards every store, so a caller never gets a partial set.
    if (!store) return std::nullopt;
    stores.push_back(std::move(*store));
  }
  return stores;
}

std::optional<std::vector<GinStore>> GinStore::map_file(const std::string& path) {
  std::shared_ptr<const MappedBytes> file;
  try {
    file = std::make_shared<const MappedBytes>(MappedBytes::map_file(path));
  } catch (const IoError&) {
    return std::nullopt;
  }
  std::optional<std::vector<GinRecord>> records = parse_records(file->bytes());
  if (!records) return std::nullopt;
  std::vector<GinStore> stores;
  stores.reserve(records->size());
  for (const GinRecord& record : *records) {
    GinStore& store = stores.emplace_back();
    store.field = std::string(record.field);
    // Each store shares ownership of the mapping, which therefore lives until the last of them is
    // gone.
    store.mapped = Mapping{file,
                           record.rows_offset,
                           record.row_count,
                           record.directory_offset,
                           record.key_count,
                           record.blob_offset,
                           record.blob_length};
  }
  return stores;
}

std::optional<std::vector<GinStore>> GinStore::read_file(const std::string& path) {
  std::string data;
  try {
    data = File::open(path, OpenMode::Read).read_all();
  } catch (const IoError&) {
    return std::nullopt;
  }
  return decode(data);
}

}  // namespace varnoke
