// The cache of the remote payload object: 64 KiB blocks fetched on demand, held in memory up to a
// fixed limit and, with a cache directory, spilled to block files "<n>.blk" when memory evicts them,
// least recently used first in both tiers. The block files of one object carry its identity (store,
// key, size, manifest generation) in the file "identity" beside them; files left by another object
// or another publication of it are deleted when the directory is attached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "common/file.h"

namespace varnoke {

inline constexpr std::uint64_t kBlockSize = 65536;
inline constexpr std::uint64_t kBlockMemoryLimit = 268435456;

// What a cache has done since it was made.
struct BlockCacheStats {
  std::uint64_t memory_hits = 0;  // block passes served from memory
  std::uint64_t disk_hits = 0;    // served from a block file
  std::uint64_t fetches = 0;      // ranged GETs
  std::uint64_t fetched_bytes = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t disk_used = 0;
  std::size_t memory_blocks = 0;
  std::size_t disk_blocks = 0;
};

class BlockCache {
 public:
  // Fetches the object's bytes [start, end), exactly; throws IoError when it cannot.
  using Fetch = std::function<std::string(std::uint64_t start, std::uint64_t end)>;

  // `disk_budget` bounds the block files (used only once a directory is attached).
  BlockCache(Fetch fetch, std::uint64_t object_size, std::uint64_t disk_budget,
             std::uint64_t memory_limit = kBlockMemoryLimit);

  // Uses "<cache_dir>/payloads" for block files: created (with cache_dir) mode 0700 when missing,
  // refused when it is a symbolic link or not a directory. Block files of the right length are
  // adopted when the directory's identity file holds `identity`; otherwise every block file is
  // deleted and the identity written. Throws IoError "creating cache dir: …".
  void attach_cache_dir(const std::string& cache_dir, const std::string& identity);

  // The object's bytes [offset, offset + length) cut at the object's end; none when offset is at or
  // past it. Throws IoError when a block it needs cannot be fetched; nothing is cached then.
  std::optional<std::string> read_range(std::uint64_t offset, std::uint64_t length);

  BlockCacheStats stats() const;

 private:
  // The length block `b` has in the object; 0 past its end.
  std::uint64_t block_length(std::uint64_t b) const;
  // Block `b` from memory, its file or the store, recorded as just used.
  const std::string& block(std::uint64_t b);
  std::optional<std::string> read_block_file(std::uint64_t b) const;
  void insert_block(std::uint64_t b, std::string bytes);
  void spill(std::uint64_t b, std::string bytes);
  void drop_block_file(std::uint64_t b);
  void adopt_block_files(bool keep);

  Fetch fetch_;
  std::uint64_t object_size_;
  std::uint64_t disk_budget_;
  std::uint64_t memory_limit_;
  File block_dir_;  // open while a directory is attached
  absl::flat_hash_map<std::uint64_t, std::string> memory_blocks_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> disk_blocks_;  // block -> file size
  absl::flat_hash_map<std::uint64_t, std::uint64_t> last_access_;
  std::uint64_t tick_ = 0;
  BlockCacheStats stats_;
};

// "<n>.blk" for block n, and the block of such a name: decimal digits without sign or leading zero.
std::string block_file_name(std::uint64_t b);
std::optional<std::uint64_t> block_of_file_name(std::string_view name);

}  // namespace varnoke
