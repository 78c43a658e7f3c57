#include "persist/remote_open.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "common/error.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "geo/grid_file.h"
#include "persist/index_rebuilds.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/topology_apply.h"
#include "persist/vector_files.h"
#include "remote/block_cache.h"
#include "remote/manifest.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"
#include "storage/topology_load.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

constexpr std::string_view kPayloadsName = "payloads.bin";
constexpr const char* kFieldTableCopies[] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

// The payload store's backend: ranges of the remote payloads.bin through the block cache. A block
// that cannot be fetched is an IoError for the read, never a payload taken as missing.
class RemotePayloads final : public PayloadBackend {
 public:
  explicit RemotePayloads(BlockCache cache) : cache_(std::move(cache)) {}

  PayloadLocation append(std::string_view) override { refuse(); }
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>&) override { refuse(); }
  std::optional<std::string_view> resident(std::uint64_t, std::uint32_t) const override { return std::nullopt; }

  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    const std::lock_guard lock(mutex_);
    std::optional<std::string> bytes = cache_.read_range(offset, length);
    if (!bytes || bytes->size() != length) return false;
    out = std::move(*bytes);
    return true;
  }

  BlockCache& cache() { return cache_; }

 private:
  [[noreturn]] static void refuse() { throw IoError("varnoke: cannot write to remote payload store (read-only)"); }

  mutable std::mutex mutex_;
  mutable BlockCache cache_;
};

// The whole file, checked against the manifest's size and checksum when the manifest lists it.
std::string fetch_listed(const RemoteStore& store, const Manifest& manifest, std::string_view name) {
  return store.fetch_object(name, manifest.find(name));
}

Snapshot parse_snapshot(std::string_view bytes) {
  const SnapshotStart start = find_snapshot_json(bytes.substr(0, kSnapshotHeaderSize));
  if (start.header_version && *start.header_version > kSnapshotVersion) {
    throw IoError(snapshot_version_error(*start.header_version));
  }
  return read_snapshot_text(bytes.substr(start.offset));
}

// Payloads kept inside the snapshot would have to be written to the payload store, which takes
// no write: such a publication is refused before anything is built.
void refuse_inline_payloads(const Snapshot& snapshot) {
  if (snapshot.topology_in_files) return;
  for (const SnapNode& node : snapshot.nodes) {
    if (node.payload) {
      throw IoError(
          "cannot open remotely: snapshot.json holds node payloads inline; publish a compacted database directory");
    }
  }
}

// What ties block files to one publication of the payload object.
std::string cache_identity(const RemoteStore& store, const std::string& key, const Manifest& manifest) {
  const Segment* segment = manifest.find(kPayloadsName);
  return "varnoke block cache 1\nstore " + store.store()->location() + "\nkey " + key + "\nsize " +
         std::to_string(segment ? segment->size : 0) + "\ncrc32 " + std::to_string(segment ? segment->crc32 : 0) +
         "\ngeneration " + std::to_string(manifest.generation) + "\n";
}

std::unique_ptr<RemotePayloads> make_payloads(const RemoteStore& store, const Manifest& manifest,
                                              const RemoteOpenOptions& options) {
  const Segment* listed = manifest.find(kPayloadsName);
  const std::uint64_t size = listed ? listed->size : 0;
  const std::string key = object_key(store.prefix(), kPayloadsName);
  BlockCache::Fetch fetch = [client = store.store(), key](std::uint64_t start, std::uint64_t end) {
    GetResult got = client->get(key, ByteRange{start, end});
    if (got.status != GetResult::Status::Ok) throw IoError("reading payloads.bin: " + got.error);
    return std::move(got.body);
  };
  const std::uint64_t budget = options.cache_dir ? options.cache_budget_bytes : 0;
  auto payloads = std::make_unique<RemotePayloads>(BlockCache(std::move(fetch), size, budget));
  if (options.cache_dir) {
    payloads->cache().attach_cache_dir(*options.cache_dir, cache_identity(store, key, manifest));
  }
  return payloads;
}

// The first copy of the field table that decodes. When none does and a copy the manifest lists
// could not be fetched, the open fails with that fetch's error: without the table the packed
// payloads would read as missing.
void load_field_table(Database& db, const RemoteStore& store, const Manifest& manifest) {
  std::optional<IoError> failed;
  for (const char* name : kFieldTableCopies) {
    try {
      if (auto table = FieldTable::decode(fetch_listed(store, manifest, name))) {
        DatabaseLoader::set_payload_field_table(db, std::make_shared<FieldTable>(std::move(*table)));
        return;
      }
    } catch (const IoError& e) {
      if (!failed && manifest.find(name) != nullptr) failed = e;
    }
  }
  if (failed) throw *failed;
}

std::string fetch_topology_object(const RemoteStore& store, const Manifest& manifest, std::string_view name) {
  try {
    return fetch_listed(store, manifest, name);
  } catch (const IoError& e) {
    throw IoError("fetching " + std::string(name) + ": " + e.what());
  }
}

// A topology file a database may lack: empty when it is not published, required when the
// manifest lists it.
std::string fetch_optional(const RemoteStore& store, const Manifest& manifest, std::string_view name) {
  if (manifest.find(name) != nullptr) return fetch_topology_object(store, manifest, name);
  try {
    return store.fetch_object(name);
  } catch (const IoError&) {
    return {};
  }
}

void load_topology(Database& db, const RemoteStore& store, const Manifest& manifest) {
  TopologyImages images;
  images.nodes = fetch_topology_object(store, manifest, "nodes.bin");
  images.adj_fwd = fetch_topology_object(store, manifest, "adj_fwd.bin");
  images.adj_rev = fetch_topology_object(store, manifest, "adj_rev.bin");
  images.idx = fetch_topology_object(store, manifest, "idx.bin");
  images.slugs = fetch_topology_object(store, manifest, "slugs.bin");
  images.dict = fetch_topology_object(store, manifest, "dict.bin");
  images.spatial = fetch_optional(store, manifest, "spatial.bin");
  images.edgemeta = fetch_optional(store, manifest, "edgemeta.bin");
  images.collections = fetch_optional(store, manifest, "collections.bin");
  images.endpoints = fetch_optional(store, manifest, "endpoints.bin");
  try {
    load_topology_into_memory(db, buffers_of(images));
  } catch (const IoError& e) {
    throw IoError(std::string("loading topology files: ") + e.what());
  }
}

// The vectors of one vector file image, read as a file-backed store reads them: the records of the
// first record's dimension up to the first of another, the first cut or zero-dimension header.
VectorStore decode_vector_file(std::string_view bytes, VectorIdDigest& ids) {
  VectorStore store;
  std::uint64_t offset = 0;
  std::uint16_t dimension = 0;
  while (bytes.size() - offset >= kVectorRecordHeader) {
    const char* header = bytes.data() + offset;
    const NodeId id = load_u64(header);
    const std::uint16_t record_dimension = load_u16(header + 8);
    if (record_dimension == 0) break;
    if (dimension == 0) dimension = record_dimension;
    const std::uint64_t length = kVectorRecordHeader + 4 * std::uint64_t{record_dimension};
    if (record_dimension != dimension || length > bytes.size() - offset) break;
    std::vector<float> values(dimension);
    std::memcpy(values.data(), header + kVectorRecordHeader, 4 * std::size_t{dimension});
    store.put(id, std::move(values));
    ids.add(id);
    offset += length;
  }
  return store;
}

// The published vector files, fetched whole into memory stores (vector queries then answer as
// they do over the directory).
VectorFileDigests load_vector_files(Database& db, const RemoteStore& store, const Manifest& manifest,
                                    const std::vector<SnapVectorCount>& counts) {
  VectorFileDigests digests;
  for (const Segment& segment : manifest.segments) {
    const std::optional<std::string> field = vector_field_of_file_name(segment.name);
    if (!field || db.vectors().vector_store(*field) != nullptr) continue;
    VectorStore vectors = read_digested(counts, *field, digests, [&](VectorIdDigest& ids) {
      return decode_vector_file(store.fetch_object(segment.name, &segment), ids);
    });
    DatabaseLoader::load_vector_store(db, *field, std::make_unique<VectorStore>(std::move(vectors)));
  }
  return digests;
}

// The index files the manifest lists, fetched whole and checked against its sizes. A file that is
// missing, short or cannot be fetched is none, and the open rebuilds that index from the data as
// the open of a directory does. The grid file is used only beside a compacted topology set, which
// it was written with.
IndexFileReader listed_index_files(const RemoteStore& store, const Manifest& manifest) {
  return [&store, &manifest](std::string_view name) -> std::optional<std::string> {
    if (manifest.find(name) == nullptr) return std::nullopt;
    if (name == kGridFileName && manifest.find(kCollectionsFile.name) == nullptr) return std::nullopt;
    try {
      return fetch_listed(store, manifest, name);
    } catch (const IoError&) {
      return std::nullopt;
    }
  };
}

}  // namespace

std::unique_ptr<Database> open_remote_database(const RemoteStore& store, const RemoteOpenOptions& options) {
  const std::optional<Manifest> manifest = store.load_manifest();
  if (!manifest) throw IoError("no manifest found on remote");
  Snapshot snapshot = parse_snapshot(fetch_listed(store, *manifest, kSnapshotFileName));
  refuse_inline_payloads(snapshot);

  auto db = std::make_unique<Database>(DatabaseMode::Remote);
  DatabaseLoader::set_payload_store(*db, PayloadStore(make_payloads(store, *manifest, options)));
  load_field_table(*db, store, *manifest);

  const bool topology = snapshot.topology_in_files;
  const bool has_vector_files = snapshot.has_vector_files;
  const std::vector<SnapVectorCount> vector_counts = snapshot.vector_counts.value_or(std::vector<SnapVectorCount>());
  if (topology) load_topology(*db, store, *manifest);
  restore_snapshot(*db, std::move(snapshot), topology ? RestoreMode::Files : RestoreMode::Full);
  if (has_vector_files) {
    const VectorFileDigests digests = load_vector_files(*db, store, *manifest, vector_counts);
    check_vector_counts(*db, vector_counts, digests);
  }
  // As the open of a directory without a log: the graphs of the snapshot are kept, and the index
  // files are loaded from the fetched bytes, never through a file.
  open_indexes_from_files(*db, listed_index_files(store, *manifest));
  return db;
}

}  // namespace varnoke
