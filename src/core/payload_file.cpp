#include "core/payload_file.h"

#include <filesystem>

#include "common/error.h"
#include "common/json_scan.h"
#include "common/prefetch.h"

namespace varnoke {

namespace {

// Appends gather up to this many bytes before one write.
constexpr std::size_t kWriteBehind = 1 << 20;

// A mapping of the file's current length; none when the file is empty or cannot be mapped.
MappedFile map_or_empty(const File& file) {
  try {
    return MappedFile::map(file);
  } catch (const IoError&) {
    return MappedFile();
  }
}

// A writer's mapping of the first `used` bytes and room past them, so that the payloads it appends
// are read in place as those before, not by a read each, until they outgrow the room (the mapping
// is then made again, twice as large). None when the mapping cannot be made: reads go to the file.
MappedFile map_with_room(const File& file, std::uint64_t used) {
  constexpr std::uint64_t kLeastRoom = std::uint64_t{64} << 20;
  try {
    return MappedFile::map_ahead(file, used + std::max(used, kLeastRoom));
  } catch (const IoError&) {
    return MappedFile();
  }
}

// Bytes of the file can begin a stored payload: a JSON object (whitespace first allowed), a packed
// one or the none mark. Anything else is what a damaged place points at (or a packed payload whose
// version byte was damaged): an error, never a document nor a node without one.
void require_payload_start(std::string_view bytes) {
  if (bytes.empty()) return;
  const char first = bytes[0];
  if (first == 1 || first == 2 || first == '{' || json::lex::is_ws(first)) return;
  refuse_damaged_version(bytes);
  throw DamagedPayload(bytes, PayloadFault::NoPayload);
}

bool in_range(std::uint64_t offset, std::uint32_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

bool pread_bytes(const File& file, std::uint64_t offset, std::uint32_t length, std::string& out) {
  out.assign(length, '\0');
  try {
    return file.pread(out.data(), length, offset) == length;
  } catch (const IoError&) {
    return false;
  }
}

bool pread_range(const File& file, std::uint64_t offset, std::uint32_t length, std::string& out) {
  if (!pread_bytes(file, offset, length, out)) return false;
  require_payload_start(out);
  return true;
}

// The mapped bytes of a range below `limit`, unread; none when the mapping does not cover it.
std::optional<std::string_view> mapped_bytes(const MappedFile& map, std::uint64_t limit, std::uint64_t offset,
                                             std::uint32_t length) {
  if (!in_range(offset, length, std::min<std::uint64_t>(map.size(), limit))) return std::nullopt;
  return map.bytes().substr(offset, length);
}

// The mapped bytes of a range, when the mapping covers it and they can begin a payload.
std::optional<std::string_view> mapped_range(const MappedFile& map, std::uint64_t limit, std::uint64_t offset,
                                             std::uint32_t length) {
  const auto bytes = mapped_bytes(map, limit, offset, length);
  if (bytes) require_payload_start(*bytes);
  return bytes;
}

void prefetch_mapped(const MappedFile& map, std::uint64_t limit, std::uint64_t offset, std::uint32_t length) {
  if (const auto bytes = mapped_bytes(map, limit, offset, length)) prefetch_lines(bytes->data(), bytes->size());
}

}  // namespace

// ---- DiskPayloads ----

std::unique_ptr<DiskPayloads> DiskPayloads::open(const std::string& path, std::uint64_t length) {
  std::unique_ptr<DiskPayloads> store(new DiskPayloads(File::open(path, OpenMode::ReadWrite), length));
  store->map_ = map_with_room(store->file_, length);
  return store;
}

std::unique_ptr<DiskPayloads> DiskPayloads::create(const std::string& path) {
  const std::filesystem::path at(path);
  return std::unique_ptr<DiskPayloads>(
      new DiskPayloads(File::create_temp(at.parent_path().string(), at.filename().string()), 0));
}

DiskPayloads::~DiskPayloads() {
  try {
    write_pending(kPayloadWriteFailed);
  } catch (const InternalAbort&) {
    // The log holds these payloads; the next open appends them again.
  }
}

void DiskPayloads::write_pending(std::string_view abort_message) {
  if (pending_.empty()) return;
  try {
    file_.pwrite(pending_, written_);
  } catch (const IoError& e) {
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
  written_ += pending_.size();
  pending_.clear();
  grow_mapping();
}

void DiskPayloads::grow_mapping() {
  if (written_ <= map_.size()) return;
  // The views the former mapping lent last until this append anyway.
  MappedFile fresh = map_with_room(file_, written_);
  if (fresh.size() >= written_) map_ = std::move(fresh);
}

void DiskPayloads::flush() { write_pending(kPayloadWriteFailed); }

PayloadLocation DiskPayloads::append(std::string_view bytes) {
  const PayloadLocation at{end(), static_cast<std::uint32_t>(bytes.size())};
  if (pending_.size() + bytes.size() > kWriteBehind) write_pending(kPayloadWriteFailed);
  if (bytes.size() >= kWriteBehind) {
    pending_.assign(bytes);
    write_pending(kPayloadWriteFailed);
  } else {
    pending_.append(bytes);
  }
  return at;
}

std::vector<PayloadLocation> DiskPayloads::append_batch(const std::vector<std::string_view>& payloads) {
  std::vector<PayloadLocation> out;
  out.reserve(payloads.size());
  for (std::string_view p : payloads) {
    out.push_back(PayloadLocation{end(), static_cast<std::uint32_t>(p.size())});
    pending_.append(p);
  }
  write_pending(kPayloadBatchWriteFailed);
  return out;
}

std::optional<std::string_view> DiskPayloads::resident(std::uint64_t offset, std::uint32_t length) const {
  if (offset >= written_) {
    if (!in_range(offset - written_, length, pending_.size())) return std::nullopt;
    return std::string_view(pending_).substr(offset - written_, length);
  }
  return mapped_range(map_, written_, offset, length);
}

void DiskPayloads::prefetch(std::uint64_t offset, std::uint32_t length) const {
  if (offset >= written_) return PayloadBackend::prefetch(offset, length);
  prefetch_mapped(map_, written_, offset, length);
}

bool DiskPayloads::read(std::uint64_t offset, std::uint32_t length, std::string& out) const {
  if (auto view = resident(offset, length)) {
    out.assign(*view);
    return true;
  }
  return in_range(offset, length, written_) && pread_range(file_, offset, length, out);
}

bool DiskPayloads::read_inside(std::uint64_t offset, std::uint32_t length, std::string& out) const {
  if (offset >= written_) return read(offset, length, out);
  if (const auto bytes = mapped_bytes(map_, written_, offset, length)) {
    out.assign(*bytes);
    return true;
  }
  return in_range(offset, length, written_) && pread_bytes(file_, offset, length, out);
}

std::string DiskPayloads::rewind(std::uint64_t length) {
  if (length >= written_ || !pending_.empty()) return {};
  std::string tail(written_ - length, '\0');
  file_.pread_exact(tail.data(), tail.size(), length);
  written_ = length;
  return tail;
}

void DiskPayloads::trim() {
  flush();
  // The mapping stays: it reads nothing past the tracked end, and the file grows into it again.
  if (file_.size() > written_) file_.truncate(written_);
}

// ---- ReadOnlyPayloads ----

ReadOnlyPayloads::ReadOnlyPayloads(File file, std::uint64_t base)
    : file_(std::move(file)), base_(base), memory_(make_memory_payloads()) {}

std::unique_ptr<ReadOnlyPayloads> ReadOnlyPayloads::open(const std::optional<std::string>& path, std::uint64_t length) {
  if (!path) return std::unique_ptr<ReadOnlyPayloads>(new ReadOnlyPayloads(File(), 0));
  std::unique_ptr<ReadOnlyPayloads> store(new ReadOnlyPayloads(File::open(*path, OpenMode::Read), length));
  if (length > 0) store->map_ = map_or_empty(store->file_);
  return store;
}

PayloadLocation ReadOnlyPayloads::append(std::string_view bytes) {
  PayloadLocation at = memory_->append(bytes);
  at.offset += base_;
  return at;
}

std::vector<PayloadLocation> ReadOnlyPayloads::append_batch(const std::vector<std::string_view>& payloads) {
  std::vector<PayloadLocation> out = memory_->append_batch(payloads);
  for (PayloadLocation& at : out) at.offset += base_;
  return out;
}

std::optional<std::string_view> ReadOnlyPayloads::resident(std::uint64_t offset, std::uint32_t length) const {
  if (offset >= base_) return memory_->resident(offset - base_, length);
  return mapped_range(map_, base_, offset, length);
}

void ReadOnlyPayloads::prefetch(std::uint64_t offset, std::uint32_t length) const {
  if (offset >= base_) return memory_->prefetch(offset - base_, length);
  prefetch_mapped(map_, base_, offset, length);
}

bool ReadOnlyPayloads::read(std::uint64_t offset, std::uint32_t length, std::string& out) const {
  if (offset >= base_) return memory_->read(offset - base_, length, out);
  if (auto view = resident(offset, length)) {
    out.assign(*view);
    return true;
  }
  return file_.is_open() && in_range(offset, length, base_) && pread_range(file_, offset, length, out);
}

bool ReadOnlyPayloads::read_inside(std::uint64_t offset, std::uint32_t length, std::string& out) const {
  if (offset >= base_) return memory_->read_inside(offset - base_, length, out);
  if (const auto bytes = mapped_bytes(map_, base_, offset, length)) {
    out.assign(*bytes);
    return true;
  }
  return file_.is_open() && in_range(offset, length, base_) && pread_bytes(file_, offset, length, out);
}

}  // namespace varnoke
