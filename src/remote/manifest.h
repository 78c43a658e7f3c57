// manifest.json, the list of the files a writer published under a prefix, and the fetches of the
// remote open: the manifest itself and the small database files, each whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/object_store.h"

namespace varnoke {

struct Segment {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;  // of the whole object; 0 when the publisher gave none
};

struct Manifest {
  std::uint32_t version = 0;
  std::uint64_t generation = 0;
  std::vector<Segment> segments;
  std::uint64_t created_unix = 0;

  // The first segment named exactly `name`.
  const Segment* find(std::string_view name) const;
};

// The most manifest.json may hold: some tens of thousands of segments.
inline constexpr std::uint64_t kManifestSizeLimit = std::uint64_t{4} << 20;

// Reads the JSON text of manifest.json; throws JsonError.
Manifest parse_manifest(std::string_view text);

// One remote open's view of the store: the client and the prefix. Errors come back as IoError
// with the message texts the open reports.
class RemoteStore {
 public:
  RemoteStore(std::shared_ptr<ObjectStore> store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  // The manifest, or none when the prefix holds no manifest.json. Throws IoError "checking
  // manifest: …", "reading manifest: …" (also for one of more than kManifestSizeLimit bytes) or
  // "parsing manifest: …".
  std::optional<Manifest> load_manifest() const;
  // The whole object `name`. Throws IoError "fetching <name>: …" (a missing object included) or
  // "reading <name>: …" (the body was cut, or passed the listed size or, for an object the
  // manifest does not list, kObjectSizeLimit); with the manifest's `listed` segment, a body of
  // another length or (unless the segment's crc32 is 0) another CRC-32 is refused as well.
  std::string fetch_object(std::string_view name, const Segment* listed = nullptr) const;

  const std::shared_ptr<ObjectStore>& store() const { return store_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<ObjectStore> store_;
  std::string prefix_;
};

}  // namespace varnoke
