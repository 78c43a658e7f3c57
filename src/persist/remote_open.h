// Opening a database published under an object-store prefix: the manifest, the snapshot, the field
// tables, the topology, vector and index files are fetched whole; payloads stay in the store and
// are read in blocks through the block cache. The database is read-only: every change is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnoke {

class Database;
class RemoteStore;

struct RemoteOpenOptions {
  std::uint64_t cache_budget_bytes = 0;  // bounds the block files; used only with cache_dir
  std::optional<std::string> cache_dir;  // block files go to "<cache_dir>/payloads"
};

// Throws IoError with the reason ("no manifest found on remote", "fetching <name>: …", …); nothing
// is left behind but the cache directory.
std::unique_ptr<Database> open_remote_database(const RemoteStore& store, const RemoteOpenOptions& options);

}  // namespace varnoke
