/*
 * Stores JSON values under increasing indexes, in a vector or in a file, with is_file() choosing
 * the branch in each operation. In the file form a write goes to the end offset and yields a slot;
 * a read takes the slot's bytes from the mapping if it covers them, and by a positioned read
 * otherwise. Written texts are not overwritten, so an older mapping stays good for what it covers.
 */
#include "storage/edge_meta_file.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "common/error.h"
#include "common/json_value.h"

namespace varnoke {

namespace {

constexpr const char* kFileName = "edge_meta.bin";
constexpr const char* kWriteFailed = "varnoke: edge meta disk write failed";

// A mapping of the file's current length, or none when mapping fails (reads then use pread).
MappedFile map_or_empty(const File& file) {
  try {
    return MappedFile::map(file);
  } catch (const IoError&) {
    return MappedFile();
  }
}

}  // namespace

// Defaulted here rather than in the header, where json::Value is just declared and the vector of
// values could not be destroyed.
EdgeMetaStore::EdgeMetaStore() = default;
EdgeMetaStore::~EdgeMetaStore() = default;
EdgeMetaStore::EdgeMetaStore(EdgeMetaStore&&) noexcept = default;
EdgeMetaStore& EdgeMetaStore::operator=(EdgeMetaStore&&) noexcept = default;

EdgeMetaStore EdgeMetaStore::open(const std::filesystem::path& dir) {
  const std::string path = (dir / kFileName).string();
  EdgeMetaStore store;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    store.file_ = File::open(path, OpenMode::Truncate);
    return store;
  }
  store.file_ = File::open(path, OpenMode::ReadWrite);
  // New texts go after the ones already there: in a file of 100 bytes the first slot starts at
  // offset 100.
  store.end_offset_ = store.file_.size();
  if (store.end_offset_ > 0) store.mapping_ = map_or_empty(store.file_);
  return store;
}

EdgeMetaStore EdgeMetaStore::create(const std::filesystem::path& path) {
  EdgeMetaStore store;
  store.file_ = File::create_temp(path.parent_path().string(), path.filename().string());
  return store;
}

std::uint32_t EdgeMetaStore::size() const {
  return static_cast<std::uint32_t>(is_file() ? slots_.size() : values_.size());
}

EdgeMetaStore::MetaSlot EdgeMetaStore::write_text(std::string_view text) {
  try {
    file_.pwrite(text, end_offset_);
  } catch (const IoError& error) {
    throw InternalAbort(std::string(kWriteFailed) + ": " + error.what());
  }
  // The end offset moves after a successful write, so a failed one leaves it in place. At 100, a
  // text of 20 bytes gets slot {100, 20} and the end becomes 120.
  MetaSlot slot{end_offset_, text.size()};
  end_offset_ += text.size();
  return slot;
}

std::uint32_t EdgeMetaStore::append_meta(const json::Value& value) {
  const std::uint32_t index = size();
  if (is_file()) {
    slots_.push_back(write_text(json::to_string(value)));
  } else {
    values_.push_back(value);
  }
  return index;
}

void EdgeMetaStore::replace_meta(std::uint32_t index, json::Value value) {
  if (!is_file()) {
    if (index < values_.size()) values_[index] = std::move(value);
    return;
  }
  const MetaSlot slot = write_text(json::to_string(value));
  // Until this assignment the index still leads to the old text.
  if (index < slots_.size()) slots_[index] = slot;
}

std::optional<json::Value> EdgeMetaStore::meta_value(std::int32_t index) const {
  if (index < 0) return std::nullopt;
  const auto at = static_cast<std::size_t>(index);
  if (!is_file()) {
    if (at >= values_.size()) return std::nullopt;
    return values_[at];
  }
  if (at >= slots_.size() || slots_[at].length == 0) return std::nullopt;
  return read_slot(slots_[at]);
}

std::optional<json::Value> EdgeMetaStore::read_slot(MetaSlot slot) const {
  // The mapping must hold the whole text: with 100 bytes mapped, slot {90, 20} ends at 110 and is
  // read from the file.
  if (mapping_.size() >= slot.offset + slot.length) {
    return json::parse_or_none(mapping_.bytes().substr(slot.offset, slot.length));
  }
  std::string text(slot.length, '\0');
  try {
    file_.pread(text.data(), text.size(), slot.offset);
  } catch (const IoError&) {
    return std::nullopt;
  }
  return json::parse_or_none(text);
}

void EdgeMetaStore::remap() {
  if (!is_file()) return;
  if (end_offset_ == 0) {
    mapping_ = MappedFile();
    return;
  }
  if (mapping_.size() >= end_offset_) return;
  // If mapping fails, the old mapping is replaced by an empty one and reads go to the file.
  mapping_ = map_or_empty(file_);
}

}  // namespace varnoke
