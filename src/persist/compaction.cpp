#include "persist/compaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/error.h"
#include "common/file.h"
#include "common/interrupt.h"
#include "common/json_value.h"
#include "core/spatial_index.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "core/payload_file.h"
#include "core/search_indexes.h"
#include "persist/field_index_files.h"
#include "persist/text_index_files.h"
#include "persist/file_set.h"
#include "persist/snapshot.h"
#include "persist/spatial_grid_file.h"
#include "schema/btree.h"
#include "geo/grid_file.h"
#include "storage/field_index_file.h"
#include "storage/packed.h"
#include "storage/topology.h"
#include "storage/vector_file.h"
#include "storage/wal.h"
#include "vector/compact_index.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxPackedText = 65536;
constexpr const char* kFieldTableCopies[] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

// The new file set, written under temporary names, and what publishing it means.
class StagedSet {
 public:
  explicit StagedSet(const fs::path& dir) : dir_(dir) {}
  ~StagedSet() {
    if (published_) return;
    for (const auto& [temp, name] : renames_) ::unlink((dir_ / temp).c_str());
  }
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  // Writes `bytes` to "<name>.tmp" and syncs it; the rename waits for publish().
  void write(const std::string& name, std::string_view bytes) {
    File file = open_temp(name);
    file.pwrite(bytes, 0);
    file.sync();
    file.close();
  }
  // A temp file the caller fills and syncs itself.
  File open_temp(const std::string& name) {
    renames_.emplace_back(name + ".tmp", name);
    // Names may come from field names: never follow a link planted under one.
    return File::open_in(File::open_directory(dir_.string()), renames_.back().first, OpenMode::Truncate);
  }
  void add_rename(std::string temp, std::string name) { renames_.emplace_back(std::move(temp), std::move(name)); }
  void delete_on_publish(std::string name) { deletions_.push_back(std::move(name)); }

  // Records the whole list durably. From then on the new set is the directory's state, whatever
  // happens next: finish_published_compaction carries the list out, now or at the next open.
  void record() {
    std::string list;
    for (const auto& [temp, name] : renames_) list += "R\t" + temp + "\t" + name + "\n";
    for (const std::string& name : deletions_) list += "D\t" + name + "\n";
    const fs::path marker = dir_ / kCompactCommitName;
    const fs::path temp = dir_ / (std::string(kCompactCommitName) + ".tmp");
    {
      File file = File::open(temp.string(), OpenMode::Truncate);
      file.pwrite(list, 0);
      file.sync();
      file.close();
    }
    if (std::rename(temp.c_str(), marker.c_str()) != 0) throw IoError::from_errno(errno);
    published_ = true;
  }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> renames_;
  std::vector<std::string> deletions_;
  bool published_ = false;
};

// The stored blob of one payload: packed when the encoding is on and the text is small JSON.
std::string payload_blob(PayloadStore& store, std::string text) {
  if (!store.binary_payloads || text.size() > kMaxPackedText) return text;
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const JsonError&) {
    return text;
  }
  if (!store.field_table) store.field_table = make_owned<FieldTable>();
  return build_payload_blob(value, *store.field_table);
}

struct PayloadLayout {
  absl::flat_hash_map<NodeId, PayloadLocation> locations;
  std::uint64_t end = 0;
};

// Every node's payload, back to back from offset 0. A payload that cannot be read gets the empty
// location, never one inside the new file.
PayloadLayout stage_payloads(Database& db, StagedSet& staged) {
  PayloadLayout layout;
  layout.locations.reserve(db.nodes.size());
  File file = staged.open_temp("payloads.bin");
  for_each_live_node(db, [&](NodeId id, const NodeRef& node) {
    check_interrupt();
    std::optional<std::string> text = db.payload_store.read_json_bytes(node.payload_offset, node.payload_len);
    if (!text) {
      layout.locations[id] = PayloadLocation{};
      return;
    }
    const std::string blob = payload_blob(db.payload_store, std::move(*text));
    file.pwrite(blob, layout.end);
    layout.locations[id] = PayloadLocation{layout.end, static_cast<std::uint32_t>(blob.size())};
    layout.end += blob.size();
  });
  file.sync();
  file.close();
  return layout;
}

void stage_field_tables(const Database& db, StagedSet& staged) {
  const PayloadStore& store = db.payload_store;
  if (!store.binary_payloads || !store.field_table || store.field_table->empty()) return;
  const std::string bytes = FieldTable::encode(store.field_table->names);
  for (const char* name : kFieldTableCopies) staged.write(name, bytes);
}

void stage_vector_files(const Database& db, StagedSet& staged) {
  db.vectors.for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    if (!store.is_file_backed()) return;
    std::string bytes;
    store.for_each([&](NodeId id, std::span<const float> values) { append_vector_record(bytes, id, values); });
    staged.write(vector_file_name(field), bytes);
  });
}

void stage_topology(const Database& db, const PayloadLayout& payloads, StagedSet& staged) {
  const auto nodes = topology_node_entries(db, [&](NodeId id) { return payloads.locations.at(id); });
  const TopologyImages images = build_topology_files(nodes, topology_edge_entries(db));
  const std::pair<const TopologyFileKind&, const std::string&> files[] = {
      {kNodesFile, images.nodes},       {kAdjFwdFile, images.adj_fwd},   {kAdjRevFile, images.adj_rev},
      {kIdxFile, images.idx},           {kSlugsFile, images.slugs},      {kDictFile, images.dict},
      {kSpatialFile, images.spatial},   {kEdgeMetaFile, images.edgemeta}, {kCollectionsFile, images.collections},
      {kEndpointsFile, images.endpoints},
  };
  for (const auto& [kind, bytes] : files) staged.write(std::string(kind.name), bytes);
}

// One file per ordered index; files of indexes that no longer exist go when the set is published.
void stage_field_index_files(const Database& db, StagedSet& staged) {
  absl::flat_hash_set<std::string> written;
  db.indexes.for_each_btree([&](const CollectionField& key, const BtreeIndex& index) {
    std::string name = field_index_file_name(key.first, key.second);
    staged.write(name, encode_field_index_file(index));
    written.insert(std::move(name));
  });
  std::error_code ec;
  for (fs::directory_iterator it(db.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_field_index_file_name(name) && !written.contains(name)) staged.delete_on_publish(std::move(name));
  }
}

// gin.bin, bm25.bin and the postings files; BM25 files the set does not hold any more go.
void stage_text_index_files(const Database& db, StagedSet& staged) {
  absl::flat_hash_set<std::string> written;
  for (auto& [name, bytes] : text_index_files(db)) {
    staged.write(name, bytes);
    written.insert(std::move(name));
  }
  std::error_code ec;
  for (fs::directory_iterator it(db.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_bm25_file_name(name) && !written.contains(name)) staged.delete_on_publish(std::move(name));
  }
}

void stage_search_file(const Database& db, StagedSet& staged) {
  if (const std::optional<std::string> image = search_file_image(db)) staged.write("search.bin", *image);
}

// One compact index per HNSW graph, built from the graph and its field's vectors; with no graph an
// old file goes.
void stage_compact_indexes(const Database& db, StagedSet& staged) {
  std::vector<std::pair<std::string, CompactIndex>> built;
  db.vectors.for_each_hnsw([&](const std::string& field, const HnswGraph& graph) {
    if (const VectorStore* store = db.vectors.vector_store(field)) {
      built.emplace_back(field, CompactIndex::build(graph, *store, db.vectors.metric(field)));
    }
  });
  if (built.empty()) {
    std::error_code ec;
    if (fs::exists(db.dir / kCompactIndexFile, ec)) staged.delete_on_publish(std::string(kCompactIndexFile));
    return;
  }
  std::vector<std::pair<std::string, const CompactIndex*>> entries;
  for (const auto& [field, index] : built) entries.emplace_back(field, &index);
  staged.write(std::string(kCompactIndexFile), CompactIndexes::encode(entries));
}

void stage_snapshot(const Database& db, StagedSet& staged) {
  staged.write(std::string(kSnapshotFileName), snapshot_header() + write_snapshot_json(build_snapshot(db)));
}

// The fresh log, opened before the old writer is given up so that a failure leaves logging intact.
std::unique_ptr<WalWriter> stage_log(const Database& db, StagedSet& staged) {
  const fs::path temp = db.dir / "wal.log.tmp";
  ::unlink(temp.c_str());
  staged.add_rename("wal.log.tmp", "wal.log");
  std::unique_ptr<WalWriter> wal = WalWriter::open(temp.string(), db.log.wal_format());
  wal->set_sync_mode(db.log.wal_sync());
  return wal;
}

// In paged mode an ordered index with a field index file is held as the file plus the entries
// written since the open. While the new set is staged, the index set holds the whole of each such
// index; the guard puts the in-memory parts back.
class WholeOrderedIndexes {
 public:
  explicit WholeOrderedIndexes(Database& db) : db_(db) {
    if (!db.indexes.has_field_index_files()) return;
    absl::flat_hash_map<CollectionField, Owned<BtreeIndex>> whole;
    std::as_const(db.indexes).for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
      const std::optional<OrderedIndexRef> ref = ordered_index(db, key.first, key.second);
      if (!ref || ref->file == nullptr) return;
      std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
      ordered_index_scan_all(*ref, false, [&](const ScalarKey& k, IdRange ids) {
        entries.emplace_back(k, std::vector<NodeId>(ids.begin(), ids.end()));
        return true;
      });
      whole[key] = make_owned<BtreeIndex>(btree_index_from_entries(std::move(entries)));
    });
    for (auto& [key, index] : whole) index = db.indexes.put_btree(key, std::move(index));
    parts_ = std::move(whole);
  }
  ~WholeOrderedIndexes() {
    for (auto& [key, index] : parts_) index = db_.indexes.put_btree(key, std::move(index));
  }
  WholeOrderedIndexes(const WholeOrderedIndexes&) = delete;
  WholeOrderedIndexes& operator=(const WholeOrderedIndexes&) = delete;

 private:
  Database& db_;
  absl::flat_hash_map<CollectionField, Owned<BtreeIndex>> parts_;
};

// A paged database serves the new set from its files: the topology files replace the node map, the
// in-memory edges, the removals and the unlinked file edges, and the field index files the ordered
// indexes.
void adopt_paged_files(Database& db) {
  db.topology_files = make_owned<TopologyFiles>(TopologyFiles::open(db.dir.string()));
  db.nodes.clear();
  db.topology_removed.clear();
  db.topology_unlinked.clear();
  const bool meta_file = db.edge_store.meta_store().is_file();
  db.edge_store = EdgeStore();
  if (meta_file) {
    // Every edge's metadata now lives in edgemeta.bin; the store starts again from an empty file.
    const fs::path path = db.dir / "edge_meta.bin";
    const fs::path temp = db.dir / "edge_meta.bin.tmp";
    File::open(temp.string(), OpenMode::Truncate).close();
    if (std::rename(temp.c_str(), path.c_str()) != 0) throw IoError::from_errno(errno);
    db.edge_store = EdgeStore(EdgeMetaStore::open(db.dir));
  }
  db.indexes.drop_field_index_files();
  load_field_index_files(db);
  db.indexes.serve_btrees_from_files();
}

// Points the memory at the published files.
void adopt_new_files(Database& db, PayloadLayout& payloads, std::unique_ptr<WalWriter> wal) {
  db.log.attach(std::move(wal));
  db.number_columns.clear();
  db.nodes.relocate_payloads([&](NodeId id) { return payloads.locations.at(id); });
  Owned<FieldTable> table = std::move(db.payload_store.field_table);
  const bool binary = db.payload_store.binary_payloads;
  db.payload_store = PayloadStore(DiskPayloads::open((db.dir / "payloads.bin").string(), payloads.end));
  db.payload_store.field_table = std::move(table);
  db.payload_store.binary_payloads = binary;
  const std::string dir = db.dir.string();
  db.vectors.for_each_vector_store([&](const std::string& field, VectorStore& store) {
    if (store.is_file_backed()) store = VectorStore::open(dir, field, true);
  });
  if (db.topology_files) adopt_paged_files(db);
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = line.find(separator, start)) != std::string::npos; start = pos + 1) {
    parts.push_back(line.substr(start, pos - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

}  // namespace

void finish_published_compaction(const fs::path& dir) {
  const fs::path marker = dir / kCompactCommitName;
  std::string list;
  try {
    list = File::open(marker.string(), OpenMode::Read).read_all();
  } catch (const IoError&) {
    return;  // nothing published and unfinished
  }
  for (const std::string& line : split(list, '\n')) {
    const std::vector<std::string> parts = split(line, '\t');
    if (parts.size() == 3 && parts[0] == "R") {
      const fs::path temp = dir / parts[1];
      // A missing temp file was renamed by an earlier, interrupted finish.
      if (std::rename(temp.c_str(), (dir / parts[2]).c_str()) != 0 && errno != ENOENT) {
        throw IoError::from_errno(errno);
      }
    } else if (parts.size() == 2 && parts[0] == "D") {
      if (::unlink((dir / parts[1]).c_str()) != 0 && errno != ENOENT) throw IoError::from_errno(errno);
    }
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) throw IoError::from_errno(errno);
}

void compact_database(Database& db) {
  db.require_writable();
  if (db.dir.empty()) return;
  StagedSet staged(db.dir);
  PayloadLayout payloads = stage_payloads(db, staged);
  stage_field_tables(db, staged);
  stage_vector_files(db, staged);
  stage_compact_indexes(db, staged);
  stage_topology(db, payloads, staged);
  if (spatial_grid(db) != nullptr) staged.write(std::string(kGridFileName), spatial_grid_image(db));
  stage_search_file(db, staged);
  {
    const WholeOrderedIndexes whole(db);
    stage_field_index_files(db, staged);
    stage_text_index_files(db, staged);
    stage_snapshot(db, staged);
  }
  std::unique_ptr<WalWriter> wal = stage_log(db, staged);
  check_interrupt(kInterruptStride);  // the last moment to stop: the staged files go, nothing changed
  staged.record();
  try {
    finish_published_compaction(db.dir);
    adopt_new_files(db, payloads, std::move(wal));
  } catch (const std::exception& error) {
    // The directory already holds the new set; memory that cannot follow it must not write on.
    throw InternalAbort(std::string("compaction could not switch to its new files: ") + error.what());
  }
  db.trim_memory();
}

}  // namespace varnoke
