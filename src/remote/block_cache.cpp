/*
 * Serves byte ranges of one object from fixed-size blocks, held in memory and, once a directory is
 * attached, in files. read_range cuts a range into blocks, and block() looks for each in memory,
 * then on disk, then calls the fetch function. A block reaches disk only when insert_block evicts
 * it from memory and hands it to spill. One tick counter orders use across both levels, so each
 * picks its least recently used victim by it. The methods change the maps without a lock, so calls
 * on one cache must not overlap.
 */
#include "remote/block_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "common/error.h"

namespace varnoke {

namespace {

constexpr const char* kIdentityFile = "identity";

[[noreturn]] void cache_dir_failure(const std::string& reason) { throw IoError("creating cache dir: " + reason); }

[[noreturn]] void cache_dir_errno(int os_errno) { cache_dir_failure(IoError::from_errno(os_errno).what()); }

// Creates `path` and its missing parents, each new one mode 0700.
void make_private_dirs(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/a/b" yields "/a", then the whole path
  // once no slash is left. EEXIST is accepted, so existing parents keep their mode.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) cache_dir_errno(errno);
    if (slash == std::string::npos) return;
  }
}

// The directory itself, never through a symbolic link, owned by this user and closed to others.
File open_private_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A symbolic link can come back as ELOOP; it is reported as ENOTDIR, like any other path that is
  // not a directory.
  if (fd < 0) cache_dir_errno(errno == ELOOP ? ENOTDIR : errno);
  File dir(fd);
  struct stat info {};
  // Owner and mode are read from the open descriptor, not the path, so they describe the very
  // directory that is used afterwards.
  if (::fstat(fd, &info) != 0) cache_dir_errno(errno);
  if (info.st_uid != ::geteuid()) cache_dir_failure(path + " belongs to another user");
  // 077 covers the group and other bits: 0750 leaves 050 and is reset to 0700, while 0700 leaves 0
  // and is not touched.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) cache_dir_errno(errno);
  return dir;
}

// A missing file, one that is not regular and a failed read all give nullopt. Callers take that as
// not cached: attach_cache_dir sees another object, block() fetches again.
std::optional<std::string> read_file_in(const File& dir, const char* name) {
  try {
    const File file = File::open_in(dir, name, OpenMode::Read);
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return file.read_all();
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Writes `bytes` as the whole file `name` (mode 0600, no symbolic link followed); false when any
// step fails, the file then removed.
bool write_file_in(const File& dir, const char* name, std::string_view bytes) {
  File file;
  try {
    file = File::open_in(dir, name, OpenMode::Truncate, 0600);
  } catch (const IoError&) {
    return false;
  }
  try {
    file.pwrite(bytes, 0);
    return true;
  } catch (const IoError&) {
    ::unlinkat(dir.fd(), name, 0);
    return false;
  }
}

std::vector<std::string> list_names(const File& dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and `dir`
  // stays open. The duplicate shares its read position with `dir`, hence the rewind before
  // reading.
  const int fd = ::dup(dir.fd());
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

}  // namespace

std::string block_file_name(std::uint64_t b) { return std::to_string(b) + ".blk"; }

std::optional<std::uint64_t> block_of_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".blk";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  // Accepts only the spelling block_file_name produces: "7.blk" is 7 and "0.blk" is 0, while
  // ".blk", "07.blk", "7a.blk" and numbers beyond 64 bits are refused. Each block thus has one
  // file name.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t b = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), b);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return b;
}

BlockCache::BlockCache(Fetch fetch, std::uint64_t object_size, std::uint64_t disk_budget, std::uint64_t memory_limit)
    : fetch_(std::move(fetch)), object_size_(object_size), disk_budget_(disk_budget), memory_limit_(memory_limit) {}

std::uint64_t BlockCache::block_length(std::uint64_t b) const {
  // Rounds up for a short last block: an object of two full blocks and 10 bytes has three, block 2
  // is 10 bytes long, and block 3 gives 0.
  const std::uint64_t blocks = object_size_ / kBlockSize + (object_size_ % kBlockSize != 0 ? 1 : 0);
  if (b >= blocks) return 0;
  return std::min(kBlockSize, object_size_ - b * kBlockSize);
}

void BlockCache::attach_cache_dir(const std::string& cache_dir, const std::string& identity) {
  const std::string path = cache_dir + "/payloads";
  make_private_dirs(path);
  File dir = open_private_dir(path);
  // A directory without a readable identity file gives nullopt, which equals no string, so it
  // counts as another object's.
  const bool same_object = read_file_in(dir, kIdentityFile) == identity;
  block_dir_ = std::move(dir);
  adopt_block_files(same_object);
  // The new identity is written only after the old block files were handled. Written first, an
  // interruption could leave another object's blocks under this identity.
  if (!same_object && !write_file_in(block_dir_, kIdentityFile, identity)) {
    const int error = errno;
    block_dir_ = File();
    cache_dir_errno(error);
  }
}

// Adopts the block files of this object that have their block's length, least recently used in
// listing order; deletes every other block file (all of them when `keep` is false).
void BlockCache::adopt_block_files(bool keep) {
  for (const std::string& name : list_names(block_dir_)) {
    const std::optional<std::uint64_t> b = block_of_file_name(name);
    // Names that are not block files, such as "identity", "." and "..", are left alone.
    if (!b) continue;
    struct stat info {};
    if (::fstatat(block_dir_.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The zero check rejects blocks past the end of the object, where an empty file would
    // otherwise match the length 0.
    const bool usable = keep && S_ISREG(info.st_mode) && block_length(*b) != 0 &&
                        static_cast<std::uint64_t>(info.st_size) == block_length(*b);
    if (!usable) {
      ::unlinkat(block_dir_.fd(), name.c_str(), 0);
      continue;
    }
    disk_blocks_[*b] = static_cast<std::uint32_t>(info.st_size);
    stats_.disk_used += static_cast<std::uint64_t>(info.st_size);
    last_access_[*b] = ++tick_;
  }
}

std::optional<std::string> BlockCache::read_range(std::uint64_t offset, std::uint64_t length) {
  if (offset >= object_size_) return std::nullopt;
  // Clamping against the bytes left avoids computing offset + length, which could overflow for a
  // huge length.
  std::uint64_t remaining = std::min(length, object_size_ - offset);
  std::string out;
  out.reserve(remaining);
  std::uint64_t pos = offset;
  while (remaining > 0) {
    const std::uint64_t inner = pos % kBlockSize;
    // The reference holds only until the next block() call, which may evict this block, so the
    // bytes are copied out at once.
    const std::string& bytes = block(pos / kBlockSize);
    // Only the first block can start at a nonzero `inner`; later ones start at 0, and the last may
    // be taken in part.
    const std::uint64_t take = std::min(remaining, bytes.size() - inner);
    out.append(bytes, inner, take);
    pos += take;
    remaining -= take;
  }
  return out;
}

const std::string& BlockCache::block(std::uint64_t b) {
  last_access_[b] = ++tick_;
  if (auto it = memory_blocks_.find(b); it != memory_blocks_.end()) {
    ++stats_.memory_hits;
    return it->second;
  }
  const std::uint64_t length = block_length(b);
  if (block_dir_.is_open() && disk_blocks_.contains(b)) {
    std::optional<std::string> bytes = read_block_file(b);
    if (bytes && bytes->size() == length) {
      ++stats_.disk_hits;
      insert_block(b, std::move(*bytes));
      return memory_blocks_.at(b);
    }
    // The file vanished or changed length, so its entry goes too; otherwise spill would take the
    // block as still stored.
    drop_block_file(b);
  }
  const std::uint64_t start = b * kBlockSize;
  // The end passed to fetch_ is exclusive. A reply of any other length throws before anything is
  // cached or counted.
  std::string bytes = fetch_(start, start + length);
  if (bytes.size() != length) {
    throw IoError("reading payloads.bin: block " + std::to_string(b) + " came back with " +
                  std::to_string(bytes.size()) + " bytes instead of " + std::to_string(length));
  }
  ++stats_.fetches;
  stats_.fetched_bytes += length;
  insert_block(b, std::move(bytes));
  return memory_blocks_.at(b);
}

std::optional<std::string> BlockCache::read_block_file(std::uint64_t b) const {
  return read_file_in(block_dir_, block_file_name(b).c_str());
}

void BlockCache::insert_block(std::uint64_t b, std::string bytes) {
  // Evicts before inserting, so the new block is never its own victim. With a limit of 100, 90
  // used and 30 coming in, it evicts until at most 70 remain. A block larger than the limit
  // empties the map and is still stored, since block() must return a reference to it.
  while (!memory_blocks_.empty() && stats_.memory_used + bytes.size() > memory_limit_) {
    auto victim = memory_blocks_.begin();
    std::uint64_t oldest = UINT64_MAX;
    for (auto it = memory_blocks_.begin(); it != memory_blocks_.end(); ++it) {
      const auto tick = last_access_.find(it->first);
      const std::uint64_t t = tick == last_access_.end() ? 0 : tick->second;
      if (t < oldest) {
        oldest = t;
        victim = it;
      }
    }
    const std::uint64_t v = victim->first;
    // The bytes are moved out before the erase, which destroys the map entry.
    std::string evicted = std::move(victim->second);
    memory_blocks_.erase(victim);
    stats_.memory_used -= evicted.size();
    if (block_dir_.is_open()) spill(v, std::move(evicted));
  }
  stats_.memory_used += bytes.size();
  memory_blocks_[b] = std::move(bytes);
}

// Writes an evicted block to its file, first deleting the least recently used files of blocks not
// in memory until it fits the budget; a block that cannot fit is dropped.
void BlockCache::spill(std::uint64_t b, std::string bytes) {
  if (disk_blocks_.contains(b)) return;  // read back from its file: the file still holds it
  while (stats_.disk_used + bytes.size() > disk_budget_) {
    std::optional<std::uint64_t> victim;
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [w, size] : disk_blocks_) {
      if (memory_blocks_.contains(w)) continue;
      const auto tick = last_access_.find(w);
      const std::uint64_t t = tick == last_access_.end() ? 0 : tick->second;
      if (t < oldest) {
        oldest = t;
        victim = w;
      }
    }
    // No file is left to delete, or only those of blocks in memory. The evicted block is then not
    // stored, and a later read fetches it.
    if (!victim) return;
    drop_block_file(*victim);
    // The victim is now neither in memory nor on disk, so its tick has no further use.
    last_access_.erase(*victim);
  }
  // The block is recorded only after a complete write, so a failed one leaves the map and
  // disk_used unchanged.
  if (!write_file_in(block_dir_, block_file_name(b).c_str(), bytes)) return;
  disk_blocks_[b] = static_cast<std::uint32_t>(bytes.size());
  stats_.disk_used += bytes.size();
}

void BlockCache::drop_block_file(std::uint64_t b) {
  const auto it = disk_blocks_.find(b);
  // Returning early for an unrecorded block keeps its size from being subtracted from disk_used
  // twice.
  if (it == disk_blocks_.end()) return;
  ::unlinkat(block_dir_.fd(), block_file_name(b).c_str(), 0);
  stats_.disk_used -= it->second;
  disk_blocks_.erase(it);
}

BlockCacheStats BlockCache::stats() const {
  BlockCacheStats out = stats_;
  out.memory_blocks = memory_blocks_.size();
  out.disk_blocks = disk_blocks_.size();
  return out;
}

}  // namespace varnoke
