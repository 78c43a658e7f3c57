/*
 * Encodes an ordered index into one byte image and serves point, range and full reads straight
 * from the mapped bytes. Opening tests just the header and the two end entries, then reads go
 * through lower_bound or an entry number to key_view and append_ids, which run the per-entry
 * checks first. Those checks go layout, then key, then ids, and record passes as bits in checked_,
 * shared by the const read methods. When trust_written has supplied a length and CRC-32, a single
 * pass over the file can replace the remaining checks. Files made by from_bytes alone carry no
 * checked_ array and rely on bounds tests at each read.
 */
#include "storage/field_index_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/coding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

// The explicit length keeps the two trailing zero bytes; built from the bare literal, the view
// would end at the first of them.
constexpr std::string_view kMagic{"VRFIDX\0\0", 8};
constexpr std::uint64_t kHeaderSize = 16;
// 8 + 4 + 8 + 4 bytes, packed without the padding an in-memory Entry may have.
constexpr std::uint64_t kEntrySize = 24;

// These values are stored in the file as the first byte of each key, so renumbering them makes
// existing files unreadable. Key order does not come from them but from compare_scalar_keys.
enum KeyTag : std::uint8_t { kNullTag = 0, kBoolTag = 1, kNumberTag = 2, kStrTag = 3 };

[[noreturn]] void throw_damaged(std::string_view what, std::uint64_t entry) {
  throw IoError("field index file damaged: the " + std::string(what) + " of entry " + std::to_string(entry) +
                " lies outside the file");
}

// Appends the tag and the value without a length, which goes into the entry table instead: null
// takes 1 byte, a bool 2, a number 9, and the string "ab" 3.
void encode_key(ScalarKeyView key, std::string& out) {
  switch (key.kind) {
    case ScalarKind::Null: out.push_back(static_cast<char>(kNullTag)); return;
    case ScalarKind::Bool:
      out.push_back(static_cast<char>(kBoolTag));
      out.push_back(key.flag ? 1 : 0);
      return;
    case ScalarKind::Number:
      out.push_back(static_cast<char>(kNumberTag));
      put_f64(out, key.num);
      return;
    case ScalarKind::Str:
      out.push_back(static_cast<char>(kStrTag));
      out.append(key.text);
      return;
  }
}

// A key as the writer encodes it: a known tag with the length of its value.
bool well_formed_key(std::string_view key) {
  if (key.empty()) return false;
  switch (static_cast<std::uint8_t>(key[0])) {
    case kNullTag: return key.size() == 1;
    // Accepting just 0 and 1 leaves each bool a single encoding, as encode_key produces it.
    case kBoolTag: return key.size() == 2 && static_cast<std::uint8_t>(key[1]) <= 1;
    case kNumberTag: return key.size() == 9;
    case kStrTag: return is_valid_utf8(key.substr(1));
    default: return false;
  }
}

}  // namespace

std::optional<FieldIndexFile> FieldIndexFile::open(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Mapping stays outside the try block, so an IoError raised here reaches the caller instead of
  // being turned into an empty result.
  MappedBytes bytes = MappedBytes::map_file(path);
  std::optional<FieldIndexFile> file;
  try {
    file = from_bytes(std::move(bytes));
  } catch (const IoError&) {
    return std::nullopt;  // damaged, not unreadable
  }
  if (file && !file->ends_as_written()) return std::nullopt;
  return file;
}

bool FieldIndexFile::ends_as_written() {
  const std::string_view data = bytes_.bytes();
  const std::uint64_t key_area = kHeaderSize + kEntrySize * count_;
  // With no entries, count_ - 1 below would wrap around. checked_ stays null in this case, which
  // the check methods take as nothing to check.
  if (count_ == 0) {
    id_total_ = 0;
    return data.size() == key_area;
  }
  const Entry first = entry(0), last = entry(count_ - 1);
  if (first.key_offset != key_area || !range_fits(data.size(), last.key_offset, last.key_length)) return false;
  keys_end_ = last.key_offset + last.key_length;
  // Guards the unsigned subtraction in the next statement, which would wrap if the last key ended
  // before the key area.
  if (keys_end_ < key_area) return false;
  // Zero to seven bytes: 13 bytes of keys give (8 - 5) % 8 = 3, and 16 bytes give (8 - 0) % 8 = 0
  // thanks to the outer modulo.
  const std::uint64_t padding = (8 - (keys_end_ - key_area) % 8) % 8;
  if (!range_fits(data.size(), keys_end_, padding)) return false;
  if (data.substr(keys_end_, padding).find_first_not_of('\0') != std::string_view::npos) return false;
  id_area_ = keys_end_ + padding;
  if (first.ids_offset != id_area_ || (data.size() - id_area_) % 8 != 0) return false;
  // The count is widened before multiplying; in 32 bits, 8 times 0x20000000 would wrap to 0 and a
  // huge list would seem to fit.
  if (!range_fits(data.size(), last.ids_offset, 8 * std::uint64_t{last.id_count})) return false;
  if (last.ids_offset + 8 * std::uint64_t{last.id_count} != data.size()) return false;
  // Laid out as written, the id lists fill the file from the first one to its end.
  id_total_ = (data.size() - id_area_) / 8;
  // make_unique zeroes the array, so every entry starts with no check passed.
  checked_ = std::make_unique<std::uint8_t[]>(count_);
  return true;
}

std::optional<FieldIndexFile> FieldIndexFile::from_bytes(MappedBytes bytes) {
  const std::string_view data = bytes.bytes();
  if (data.size() < kHeaderSize || data.substr(0, 8) != kMagic) return std::nullopt;
  const std::uint64_t count = read_u64_at(data, 8);
  // The count comes from the file itself. Every later kEntrySize * count_ and every read in
  // entry() depends on this test having passed.
  if (!table_fits(data.size(), kHeaderSize, count, kEntrySize)) {
    throw IoError("field index file damaged: the entry table runs past the end of the file");
  }
  return FieldIndexFile(std::move(bytes), count);
}

// Walks the file with `next` as the one offset allowed for the coming item. Keys need a full pass
// of their own, because the start of the id area is known only after the last key and its padding.
bool FieldIndexFile::well_formed() const {
  const std::string_view data = bytes_.bytes();
  const std::uint64_t key_area = kHeaderSize + kEntrySize * count_;
  std::uint64_t next = key_area;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const Entry e = entry(i);
    if (e.key_offset != next || !range_fits(data.size(), e.key_offset, e.key_length)) return false;
    if (!well_formed_key(data.substr(e.key_offset, e.key_length))) return false;
    if (i > 0 && compare_scalar_keys(unchecked_key_view(i - 1), unchecked_key_view(i)) >= 0) return false;
    next += e.key_length;
  }
  const std::uint64_t padding = (8 - (next - key_area) % 8) % 8;
  if (!range_fits(data.size(), next, padding)) return false;
  if (data.substr(next, padding).find_first_not_of('\0') != std::string_view::npos) return false;
  next += padding;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const Entry e = entry(i);
    if (e.ids_offset != next || !range_fits(data.size(), e.ids_offset, 8 * std::uint64_t{e.id_count})) return false;
    next += 8 * std::uint64_t{e.id_count};
  }
  // Equality also rejects extra bytes after the last id list; with no entries the file must be
  // exactly the 16-byte header.
  return next == data.size();
}

// Does not test `i`, so callers must keep it below count_. Fields are loaded one at a time since
// the ids offset sits at byte 12 of an entry and is not aligned to 8.
FieldIndexFile::Entry FieldIndexFile::entry(std::uint64_t i) const {
  const char* at = bytes_.bytes().data() + kHeaderSize + kEntrySize * i;
  return Entry{load_u64(at), load_u32(at + 8), load_u64(at + 12), load_u32(at + 20)};
}

// A file that passed open() has the total at hand; otherwise the whole entry table is summed on
// each call.
std::uint64_t FieldIndexFile::id_total() const {
  if (id_total_) return *id_total_;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count_; ++i) total += entry(i).id_count;
  return total;
}

namespace {

constexpr std::uint8_t kLayoutChecked = 1;
constexpr std::uint8_t kKeyChecked = 2;
constexpr std::uint8_t kIdsChecked = 4;
constexpr std::uint8_t kAllChecked = kLayoutChecked | kKeyChecked | kIdsChecked;

// What one id's check against the node table costs, in bytes of the file's CRC-32 pass (a lookup
// in the mapped node table misses the cache; the pass reads the mapping in order).
constexpr std::uint64_t kBytesPerIdCheck = 1024;
// A key's check reads its first node's payload: about as much as this many id checks.
constexpr std::uint64_t kIdChecksPerKeyCheck = 8;

[[noreturn]] void throw_entry_damaged(std::uint64_t entry, std::string_view what) {
  throw IoError("field index file damaged: entry " + std::to_string(entry) + " " + std::string(what));
}

}  // namespace

// The checks well_formed() makes of the whole file, made for one entry against its neighbours: its
// key and id list lie where the entries before and after it say, its key is well formed and lies
// strictly between theirs. An entry that passes holds the bytes the writer put there, apart from
// the values inside them (the key's and the ids'), which the node checks look at.
void FieldIndexFile::check_layout(std::uint64_t i) const {
  // A null checked_ means the file came from from_bytes alone or has no entries.
  if (!checked_ || (checked_[i] & kLayoutChecked) != 0) return;
  const std::string_view data = bytes_.bytes();
  const Entry e = entry(i);
  const auto laid_out = [&] {
    if (!range_fits(data.size(), e.key_offset, e.key_length)) return false;
    if (!well_formed_key(data.substr(e.key_offset, e.key_length))) return false;
    const std::uint64_t key_end = e.key_offset + e.key_length;
    const std::uint64_t id_length = 8 * std::uint64_t{e.id_count};
    if (!range_fits(data.size(), e.ids_offset, id_length)) return false;
    const std::uint64_t ids_end = e.ids_offset + id_length;
    // Entry 0 has no predecessor, so it is held against the fixed starts of the key and id areas;
    // the last entry is likewise held against keys_end_ and the file size, both settled by open().
    if (i > 0) {
      const Entry before = entry(i - 1);
      if (!range_fits(data.size(), before.key_offset, before.key_length)) return false;
      if (before.key_offset + before.key_length != e.key_offset) return false;
      if (before.ids_offset + 8 * std::uint64_t{before.id_count} != e.ids_offset) return false;
      if (compare_scalar_keys(unchecked_key_view(i - 1), unchecked_key_view(i)) >= 0) return false;
    } else if (e.key_offset != kHeaderSize + kEntrySize * count_ || e.ids_offset != id_area_) {
      return false;
    }
    if (i + 1 < count_) {
      const Entry after = entry(i + 1);
      if (after.key_offset != key_end || after.ids_offset != ids_end) return false;
      if (!range_fits(data.size(), after.key_offset, after.key_length)) return false;
      if (!well_formed_key(data.substr(after.key_offset, after.key_length))) return false;
      if (compare_scalar_keys(unchecked_key_view(i), unchecked_key_view(i + 1)) >= 0) return false;
    } else if (key_end != keys_end_ || ids_end != data.size()) {
      return false;
    }
    return true;
  };
  if (!laid_out()) throw_entry_damaged(i, "is not laid out as the writer lays it out");
  // Reached only on success, so a damaged entry throws again at every later read.
  checked_[i] |= kLayoutChecked;
}

// Resetting the spent cost and the compared flag allows one fresh comparison with the new values.
// Bits already set in checked_ stay set.
void FieldIndexFile::trust_written(std::uint64_t length, std::uint32_t crc32) {
  written_ = Written{length, crc32};
  checks_spent_ = 0;
  compared_ = false;
}

bool FieldIndexFile::found_as_written(std::uint64_t cost) const {
  if (!written_) return false;
  if (compared_) return false;  // a file found as written has every entry marked checked
  const std::string_view data = bytes_.bytes();
  checks_spent_ += cost;
  // A file of 1 MiB reaches its limit at 1024 id checks, or 128 key checks at 8 each. Below 1024
  // bytes the limit is 0 and the first check triggers the comparison.
  if (checks_spent_ < data.size() / kBytesPerIdCheck) return false;
  // Set before comparing, so a mismatch is not paid for again and later reads fall back to the
  // checks per entry.
  compared_ = true;
  if (data.size() != written_->length || crc32(data) != written_->crc32) return false;
  // This marks the node checks as passed too, so the callbacks are not asked about any entry after
  // a match.
  std::fill_n(checked_.get(), count_, kAllChecked);
  return true;
}

void FieldIndexFile::expect_whole_read() const {
  if (!checked_) return;
  // Charges exactly what brings the sum to the maximum, which passes any limit without wrapping
  // around.
  found_as_written(std::numeric_limits<std::uint64_t>::max() - checks_spent_);
}

void FieldIndexFile::check_key(std::uint64_t i) const {
  if (!checked_ || (checked_[i] & kKeyChecked) != 0) return;
  if (found_as_written(kIdChecksPerKeyCheck)) return;
  // Must come before the node check, which loads the first id through ids_offset and needs that
  // offset proven to lie in the file.
  check_layout(i);
  const Entry e = entry(i);
  // An entry lists at least one id as the writer writes it; its key is the key of its first node.
  if (node_checks_.key_holds && e.id_count > 0 &&
      !node_checks_.key_holds(unchecked_key_view(i), load_u64(bytes_.bytes().data() + e.ids_offset))) {
    throw_entry_damaged(i, "disagrees with the nodes");
  }
  checked_[i] |= kKeyChecked;
}

void FieldIndexFile::check_ids(std::uint64_t i) const {
  if (!checked_ || (checked_[i] & kIdsChecked) != 0) return;
  if (found_as_written(entry(i).id_count)) return;
  // The key check brings the layout check with it, so the copy below stays inside the file.
  check_key(i);
  if (node_checks_.members) {
    const Entry e = entry(i);
    std::vector<NodeId> ids(e.id_count);
    // Copies raw bytes, which works only while NodeId is 8 bytes wide and the stored byte order is
    // the machine's own.
    std::memcpy(ids.data(), bytes_.bytes().data() + e.ids_offset, 8 * std::uint64_t{e.id_count});
    if (!node_checks_.members(ids)) throw_entry_damaged(i, "disagrees with the nodes");
  }
  checked_[i] |= kIdsChecked;
}

ScalarKeyView FieldIndexFile::key_view(std::uint64_t i) const {
  check_key(i);
  return unchecked_key_view(i);
}

// The check methods call this form, since key_view would lead back into check_key. It tolerates
// malformed keys: an empty one, an unknown tag or a short number reads as null, and only a span
// outside the file throws.
ScalarKeyView FieldIndexFile::unchecked_key_view(std::uint64_t i) const {
  const Entry e = entry(i);
  const std::string_view data = bytes_.bytes();
  if (!range_fits(data.size(), e.key_offset, e.key_length)) throw_damaged("key", i);
  if (e.key_length == 0) return ScalarKeyView::null();
  const std::string_view key = data.substr(e.key_offset, e.key_length);
  switch (static_cast<std::uint8_t>(key[0])) {
    case kBoolTag: return ScalarKeyView::boolean(key.size() >= 2 && key[1] != 0);
    case kNumberTag:
      if (key.size() < 9) return ScalarKeyView::null();
      return ScalarKeyView{ScalarKind::Number, false, load_f64(key.data() + 1), {}};
    case kStrTag: return ScalarKeyView::str(key.substr(1));
    default: return ScalarKeyView::null();
  }
}

ScalarKey FieldIndexFile::key_at(std::uint64_t i) const {
  const ScalarKeyView view = key_view(i);
  // Text from a file made by from_bytes has not been tested as UTF-8, hence the lossy conversion
  // before an owned key is made.
  if (view.kind == ScalarKind::Str) return ScalarKey::str(unicode::utf8_lossy(view.text));
  return ScalarKey::from_view(view);
}

// Binary search that needs strictly ascending keys. Each probe goes through key_view, so damage in
// a probed entry throws even if another key was sought. With keys 10, 20, 30 and 25 sought, it
// probes 20, then 30, and returns (false, 2).
std::pair<bool, std::uint64_t> FieldIndexFile::lower_bound(ScalarKeyView key) const {
  std::uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const int order = compare_scalar_keys(key_view(mid), key);
    if (order == 0) return {true, mid};
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

void FieldIndexFile::append_ids(std::uint64_t i, std::vector<NodeId>& out) const {
  check_ids(i);
  const Entry e = entry(i);
  const std::string_view data = bytes_.bytes();
  const std::uint64_t length = 8 * std::uint64_t{e.id_count};
  // Still needed after check_ids, which does nothing for files without checked_.
  if (!range_fits(data.size(), e.ids_offset, length)) {
    throw IoError("field index file damaged: an id list lies outside the file");
  }
  const std::size_t first = out.size();
  out.resize(first + e.id_count);
  std::memcpy(out.data() + first, data.data() + e.ids_offset, length);
}

std::vector<NodeId> FieldIndexFile::ids_at(std::uint64_t i) const {
  std::vector<NodeId> ids;
  append_ids(i, ids);
  return ids;
}

std::optional<std::vector<NodeId>> FieldIndexFile::lookup(ScalarKeyView key) const {
  const auto [found, at] = lower_bound(key);
  if (!found) return std::nullopt;
  return ids_at(at);
}

// Turns the bounds into a half-open run of entries. With keys 10, 20, 30, excluding 10 gives start
// 1 and including 25 gives end 2, so only 20 is served. Bounds in reverse order leave start at or
// past end and yield nothing.
std::vector<NodeId> FieldIndexFile::range(const KeyBound& lower, const KeyBound& upper) const {
  std::uint64_t start = 0, end = count_;
  if (lower.kind != BoundKind::Unbounded) {
    const auto [found, at] = lower_bound(lower.key.view());
    start = at + (found && lower.kind == BoundKind::Excluded ? 1 : 0);
  }
  if (upper.kind != BoundKind::Unbounded) {
    const auto [found, at] = lower_bound(upper.key.view());
    end = at + (found && upper.kind == BoundKind::Included ? 1 : 0);
  }
  std::vector<NodeId> ids;
  for (std::uint64_t i = start; i < end; ++i) append_ids(i, ids);
  return ids;
}

std::vector<std::pair<ScalarKey, std::vector<NodeId>>> FieldIndexFile::all_ids(bool descending) const {
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
  entries.reserve(count_);
  for (std::uint64_t k = 0; k < count_; ++k) {
    // Counting k upwards avoids an unsigned index running below zero; three entries descending
    // give 2, 1, 0. Ids within an entry keep their stored order.
    const std::uint64_t i = descending ? count_ - 1 - k : k;
    std::vector<NodeId> ids;
    append_ids(i, ids);
    entries.emplace_back(key_at(i), std::move(ids));
  }
  return entries;
}

// Keys are encoded first because the id offsets depend on their total size. All three loops must
// visit the entries in the same order, or the table would point at the wrong keys and ids.
std::string encode_field_index_file(const BtreeIndex& index) {
  const BtreeIndex::Entries& entries = index.entries();
  const std::uint64_t n = entries.size();
  std::string keys;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> key_spans;  // (position, length) in `keys`
  key_spans.reserve(n);
  for (const auto& [key, ids] : entries) {
    const std::size_t start = keys.size();
    encode_key(key.view(), keys);
    key_spans.emplace_back(start, keys.size() - start);
    // Tested before anything is narrowed, so the 32-bit casts further down cannot lose digits.
    if (keys.size() - start > 0xFFFFFFFF || ids.size() > 0xFFFFFFFF) {
      throw Error("field index file: a key or id list is too long to be written");
    }
  }
  // Two number keys with 1 and 2 ids: the key area starts at 16 + 48 = 64, 18 key bytes need 6 of
  // padding, the id lists start at 88 and 96, and the file ends at 112.
  const std::uint64_t key_area = kHeaderSize + kEntrySize * n;
  // The header and table sizes are multiples of 8, so padding the keys alone aligns the id area.
  const std::uint64_t padding = (8 - keys.size() % 8) % 8;
  const std::uint64_t id_area = key_area + keys.size() + padding;

  std::string out;
  out.reserve(id_area + 8 * index.id_count());
  out.append(kMagic);
  put_u64(out, n);
  // Counts ids, not bytes, of the entries already written; the factor 8 is applied where the
  // offset is stored.
  std::uint64_t ids_before = 0, i = 0;
  for (const auto& [key, ids] : entries) {
    put_u64(out, key_area + key_spans[i].first);
    put_u32(out, static_cast<std::uint32_t>(key_spans[i].second));
    put_u64(out, id_area + 8 * ids_before);
    put_u32(out, static_cast<std::uint32_t>(ids.size()));
    ids_before += ids.size();
    ++i;
  }
  out += keys;
  out.append(padding, '\0');
  for (const auto& [key, ids] : entries) {
    for (NodeId id : ids) put_u64(out, id);
  }
  return out;
}

}  // namespace varnoke
