#include "persist/compaction.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/error.h"
#include "common/file.h"
#include "common/file_name.h"
#include "common/hash.h"
#include "common/interrupt.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_probes.h"
#include "core/payload_file.h"
#include "core/search_indexes.h"
#include "core/spatial_index.h"
#include "core/text_checks.h"
#include "exec/key_lookup.h"
#include "exec/number_keys.h"
#include "geo/grid_file.h"
#include "persist/field_index_files.h"
#include "persist/file_set.h"
#include "persist/snapshot.h"
#include "persist/spatial_grid_file.h"
#include "persist/text_index_files.h"
#include "schema/btree.h"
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
  explicit StagedSet(const fs::path& dir) : dir_(dir.string()) {}
  ~StagedSet() {
    if (published_) return;
    for (const StagedFile& file : files_) {
      try {
        remove_file(dir_ + "/" + file.temp);
      } catch (const IoError&) {
        // A temp file left behind is overwritten by the next compaction.
      }
    }
  }
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  // Writes `bytes` to "<name>.tmp" (temporary_file_name) and syncs it; the rename waits for publish().
  void write(const std::string& name, std::string_view bytes) {
    add(temporary_file_name(name), name);
    write_synced(dir_, files_.back().temp, bytes);
  }
  // A temp file the caller fills and syncs itself.
  File open_temp(const std::string& name) {
    add(temporary_file_name(name), name);
    return File::create_temp(dir_, files_.back().temp);
  }
  void add(std::string temp, std::string name) { files_.push_back(StagedFile{std::move(temp), std::move(name)}); }
  void delete_on_publish(std::string name) { deletions_.push_back(std::move(name)); }

  // Records the whole list durably. From then on the new set is the directory's state, whatever
  // happens next: finish_published_compaction carries the list out, now or at the next open.
  void record() {
    std::string list;
    for (const StagedFile& file : files_) list += "R\t" + file.temp + "\t" + file.name + "\n";
    for (const std::string& name : deletions_) list += "D\t" + name + "\n";
    const StagedFile marker{std::string(kCompactCommitName) + ".tmp", std::string(kCompactCommitName)};
    try {
      write_synced(dir_, marker.temp, list);
      // The names of the staged files first: the marker may not outlast a power cut that they do
      // not, or the next open would carry out a set that is not all there.
      sync_directory(dir_);
    } catch (const IoError&) {
      // A full disk may have cut the marker short: the directory keeps the old set, and no part of it.
      try {
        remove_file(dir_ + "/" + marker.temp);
      } catch (const IoError&) {
      }
      throw;
    }
    try {
      publish_files(dir_, std::span<const StagedFile>(&marker, 1));
    } catch (const IoError& error) {
      std::error_code ec;
      if (!fs::exists(fs::path(dir_) / marker.name, ec)) throw;
      // The marker is in place: an open would carry the set out, so this database must not write on.
      published_ = true;
      throw;
    }
    published_ = true;
  }
  bool published() const { return published_; }

 private:
  std::string dir_;
  std::vector<StagedFile> files_;
  std::vector<std::string> deletions_;
  bool published_ = false;
};

// The directory already holds the new set (its marker is in place); memory, which holds what the
// set holds, answers on, but its log is not the directory's: it must not write on.
void refuse_writes(Database& db, std::string_view cause) {
  db.mark_log_failed();  // allocates nothing: refused even if the message below cannot be made
  DatabaseLoader::refuse_log_appends(db, std::string("compaction could not switch to its new files: ") +
                                             std::string(cause) + "; reopen the database to write");
}

// The stored blob of one payload: packed when the encoding is on and the text is small JSON whose
// numbers the packed form keeps.
std::string payload_blob(Database& db, std::string text) {
  if (!db.payload_store().binary_payloads || text.size() > kMaxPackedText || !packs_exactly(text)) return text;
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const JsonError&) {
    return text;
  }
  return build_payload_blob(value, DatabaseLoader::payload_field_table(db));
}

struct PayloadLayout {
  absl::flat_hash_map<NodeId, PayloadLocation> locations;
  std::uint64_t end = 0;
  std::vector<SnapTextCheck> texts;        // each payload stored as text, with its checksum
  std::vector<CensusTally::Taken> census;  // each named collection's key census, of the blobs written
};

// Every node's payload, back to back from offset 0. A payload that cannot be read gets the empty
// location, never one inside the new file; one that reads as damaged stops the compaction.
PayloadLayout stage_payloads(Database& db, StagedSet& staged) {
  PayloadLayout layout;
  reserve_whole(layout.locations, db.nodes().size());
  File file = staged.open_temp("payloads.bin");
  CensusTally census(db);
  for_each_live_node(db, [&](NodeId id, const NodeRef& node) {
    check_interrupt();
    std::optional<std::string> text = db.reading_payload_of(
        id, [&] { return db.payload_store().read_json_bytes(node.payload_offset, node.payload_len); });
    room_for_one(layout.locations);  // a paged database lists file nodes beyond db.nodes
    if (!text) {
      layout.locations[id] = PayloadLocation{};
      if (!node.collection.empty()) census.add(node.collection, id, std::nullopt);
      return;
    }
    const std::string blob = payload_blob(db, std::move(*text));
    if (!node.collection.empty()) census.add(node.collection, id, blob);
    file.pwrite(blob, layout.end);
    if (!blob.empty() && payload_kind(blob) == PayloadKind::Json) {
      layout.texts.push_back(SnapTextCheck{layout.end, static_cast<std::uint32_t>(blob.size()), crc32(blob)});
    }
    layout.locations[id] = PayloadLocation{layout.end, static_cast<std::uint32_t>(blob.size())};
    layout.end += blob.size();
  });
  file.sync();
  file.close();
  layout.census = census.take();
  return layout;
}

void stage_field_tables(const Database& db, StagedSet& staged) {
  const PayloadStore& store = db.payload_store();
  if (!store.binary_payloads || !store.field_table || store.field_table->empty()) return;
  const std::string bytes = FieldTable::encode(store.field_table->names);
  for (const char* name : kFieldTableCopies) staged.write(name, bytes);
}

void stage_vector_files(const Database& db, StagedSet& staged) {
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    if (!store.is_file_backed()) return;
    staged.write(vector_file_name(field), encode_vector_file(store));
  });
}

void stage_topology(const Database& db, const PayloadLayout& payloads, StagedSet& staged) {
  const auto nodes = topology_node_entries(db, [&](NodeId id) { return payloads.locations.at(id); });
  const TopologyImages images = build_topology_files(nodes, topology_edge_entries(db));
  for (const auto& [kind, bytes] : topology_file_images(images)) staged.write(std::string(kind.name), bytes);
}

// One file per ordered index; files of indexes that no longer exist go when the set is published.
// Returns the snapshot's record of each file written.
std::vector<SnapFieldIndexCheck> stage_field_index_files(const Database& db, StagedSet& staged) {
  std::vector<SnapFieldIndexCheck> checks;
  SafeHashSet<std::string> written;
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex& index) {
    std::string name = field_index_file_name(key.first, key.second);
    // A field declared before such names were refused gets no file: the open builds its index.
    if (!file_name_fits(name)) return;
    const std::string bytes = encode_field_index_file(index);
    staged.write(name, bytes);
    checks.push_back(field_index_check(key.first, key.second, bytes));
    written.insert(std::move(name));
  });
  std::error_code ec;
  for (fs::directory_iterator it(db.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_field_index_file_name(name) && !written.contains(name)) staged.delete_on_publish(std::move(name));
  }
  std::sort(checks.begin(), checks.end(), [](const SnapFieldIndexCheck& a, const SnapFieldIndexCheck& b) {
    return std::tie(a.collection_hash, a.field) < std::tie(b.collection_hash, b.field);
  });
  return checks;
}

// bm25.bin and the postings files; text-index files the set does not hold any more go.
void stage_text_index_files(const Database& db, StagedSet& staged) {
  SafeHashSet<std::string> written;
  for (auto& [name, bytes] : text_index_files(db)) {
    if (!file_name_fits(name)) continue;  // as for field index files: the open builds the index
    staged.write(name, bytes);
    written.insert(std::move(name));
  }
  std::error_code ec;
  for (fs::directory_iterator it(db.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_text_index_file_name(name) && !written.contains(name)) staged.delete_on_publish(std::move(name));
  }
}

void stage_search_file(const Database& db, StagedSet& staged) {
  if (const std::optional<std::string> image = search_file_image(db)) staged.write("search.bin", *image);
}

// One compact index per HNSW graph, built from the graph and its field's vectors, except where the
// index loaded from the file still holds the field's vectors: that one is kept byte for byte. When
// the file already holds exactly what would be written it is left alone; with no index at all an
// old file goes. Entries go in field order, so the file does not depend on map order.
void stage_compact_indexes(const Database& db, StagedSet& staged) {
  const CompactIndexes& loaded = db.vectors().compact_indexes();
  std::map<std::string, CompactIndex> built;
  db.vectors().for_each_hnsw([&](const std::string& field, const HnswGraph& graph) {
    const VectorStore* store = db.vectors().vector_store(field);
    if (store != nullptr && loaded.find(field) == nullptr) {
      built.emplace(field, CompactIndex::build(graph, *store, db.vectors().metric(field)));
    }
  });
  if (built.empty() && loaded.holds_whole_file()) return;
  std::map<std::string, const CompactIndex*> entries;
  loaded.for_each([&](const std::string& field, const CompactIndex& index) { entries.emplace(field, &index); });
  for (const auto& [field, index] : built) entries.emplace(field, &index);
  if (entries.empty()) {
    std::error_code ec;
    if (fs::exists(db.dir() / kCompactIndexFile, ec)) staged.delete_on_publish(std::string(kCompactIndexFile));
    return;
  }
  staged.write(
      std::string(kCompactIndexFile),
      CompactIndexes::encode(std::vector<std::pair<std::string, const CompactIndex*>>(entries.begin(), entries.end())));
}

// A census record, its lists in id order so that the same state writes the same bytes.
SnapKeyCensus snap_key_census(const CensusTally::Taken& taken) {
  const auto sorted = [](const std::optional<KeyCensus::OddSet>& odd) -> std::optional<std::vector<NodeId>> {
    if (!odd) return std::nullopt;
    std::vector<NodeId> ids(odd->begin(), odd->end());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  SnapKeyCensus snap{.collection_hash = taken.collection_hash,
                     .members = taken.members,
                     .odd_keys = sorted(taken.lists.key),
                     .odd_ids = sorted(taken.lists.id),
                     .crc32 = 0};
  snap.crc32 = key_census_crc(snap);
  return snap;
}

// Whether a record lists few enough numbers written otherwise than plainly to be worth reading at
// every open, against the ids of its index.
bool worth_storing(const NumberSpellings& record, std::size_t ids) {
  constexpr std::size_t kFewOdd = 64;
  constexpr std::size_t kOddShare = 8;
  return record.odd_count() <= std::max(kFewOdd, ids / kOddShare);
}

// Each ordered index's record of how its nodes write their numbers, taken where none is held; the
// staged indexes are whole here, so each is read without its file.
std::vector<SnapNumberSpellings> snap_number_spellings(const Database& db) {
  std::vector<SnapNumberSpellings> out;
  db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex& index) {
    const NumberSpellings* record = index_number_spellings(db, key.first, OrderedIndexRef{&index}, key.second);
    if (record == nullptr || !worth_storing(*record, index.id_count())) return;
    out.push_back(snap_number_spellings(key.first, key.second, index.id_count(), *record));
  });
  std::sort(out.begin(), out.end(), [](const SnapNumberSpellings& a, const SnapNumberSpellings& b) {
    return std::tie(a.collection_hash, a.field) < std::tie(b.collection_hash, b.field);
  });
  return out;
}

void stage_snapshot(const Database& db, const PayloadLayout& payloads,
                    const std::vector<SnapFieldIndexCheck>& field_index_checks, StagedSet& staged) {
  Snapshot snapshot = build_snapshot(db);
  snapshot.text_checks = payloads.texts;
  std::vector<SnapKeyCensus>& census = snapshot.key_census.emplace();
  for (const CensusTally::Taken& taken : payloads.census) census.push_back(snap_key_census(taken));
  std::sort(census.begin(), census.end(),
            [](const SnapKeyCensus& a, const SnapKeyCensus& b) { return a.collection_hash < b.collection_hash; });
  snapshot.number_spellings = snap_number_spellings(db);
  snapshot.field_index_checks = field_index_checks;
  staged.write(std::string(kSnapshotFileName), snapshot_file_bytes(snapshot));
}

// The fresh log, opened before the old writer is given up so that a failure leaves logging intact.
std::unique_ptr<WalWriter> stage_log(const Database& db, StagedSet& staged) {
  std::unique_ptr<WalWriter> wal = WalWriter::open(staged.open_temp("wal.log"), db.log().wal_format());
  wal->set_sync_mode(db.log().wal_sync());
  return wal;
}

// In paged mode an ordered index with a field index file is held as the file plus the entries
// written since the open. While the new set is staged, the index set holds the whole of each such
// index; the guard puts the in-memory parts back.
class WholeOrderedIndexes {
 public:
  explicit WholeOrderedIndexes(Database& db) : db_(db) {
    if (!db.indexes().has_field_index_files()) return;
    absl::flat_hash_map<CollectionField, std::unique_ptr<BtreeIndex>> whole;
    db.indexes().for_each_btree([&](const CollectionField& key, const BtreeIndex&) {
      const std::optional<OrderedIndexRef> ref = ordered_index(db, key.first, key.second);
      if (!ref || ref->file == nullptr) return;
      std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries;
      ordered_index_scan_all(*ref, false, [&](const ScalarKey& k, IdRange ids) {
        entries.emplace_back(k, std::vector<NodeId>(ids.begin(), ids.end()));
        return true;
      });
      whole[key] = std::make_unique<BtreeIndex>(btree_index_from_entries(std::move(entries)));
    });
    for (auto& [key, index] : whole) index = DatabaseLoader::put_btree(db, key, std::move(index));
    parts_ = std::move(whole);
  }
  ~WholeOrderedIndexes() {
    for (auto& [key, index] : parts_) index = DatabaseLoader::put_btree(db_, key, std::move(index));
  }
  WholeOrderedIndexes(const WholeOrderedIndexes&) = delete;
  WholeOrderedIndexes& operator=(const WholeOrderedIndexes&) = delete;

 private:
  Database& db_;
  absl::flat_hash_map<CollectionField, std::unique_ptr<BtreeIndex>> parts_;
};

// A paged database serves the new set from its files: the topology files replace the node map, the
// in-memory edges, the removals and the unlinked file edges, and the field index files the ordered
// indexes.
void adopt_paged_files(Database& db, const std::vector<SnapFieldIndexCheck>& field_index_checks) {
  DatabaseLoader::serve_topology_files(db, TopologyFiles::open(db.dir().string()));
  DatabaseLoader::clear_nodes(db);
  const bool meta_file = db.edge_store().meta_store().is_file();
  DatabaseLoader::set_edge_store(db, EdgeStore());
  if (meta_file) {
    // Every edge's metadata now lives in edgemeta.bin; the store starts again from an empty file.
    const StagedFile empty{"edge_meta.bin.tmp", "edge_meta.bin"};
    write_synced(db.dir().string(), empty.temp, "");
    publish_files(db.dir().string(), std::span<const StagedFile>(&empty, 1));
    DatabaseLoader::set_edge_store(db, EdgeStore(EdgeMetaStore::open(db.dir())));
  }
  DatabaseLoader::drop_field_index_files(db);
  load_field_index_files(db);
  trust_field_index_files(db, field_index_checks);
  DatabaseLoader::serve_btrees_from_files(db);
}

// Points the memory at the published files.
void adopt_new_files(Database& db, PayloadLayout& payloads, const std::vector<SnapFieldIndexCheck>& field_index_checks,
                     std::unique_ptr<WalWriter> wal) {
  // The new log first: the old one is gone from the directory. The stores over the new files are
  // opened before anything else changes: should one fail (out of memory, say), memory still reads
  // the old stores, which hold what the new files hold, and writes go to the new log, so the handle
  // stays whole. Moving the payload locations first would leave them pointing into the new file
  // while reads went to the old store.
  DatabaseLoader::attach_log(db, std::move(wal));
  const std::string dir = db.dir().string();
  PayloadStore store(DiskPayloads::open((db.dir() / "payloads.bin").string(), payloads.end));
  std::vector<std::pair<std::string, VectorStore>> vector_stores;
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& old) {
    if (old.is_file_backed()) vector_stores.emplace_back(field, VectorStore::open(dir, field, true));
  });
  DatabaseLoader::drop_query_columns(db);
  DatabaseLoader::relocate_payloads(db, [&](NodeId id) { return payloads.locations.at(id); });
  store.field_table = db.payload_store().field_table;
  store.binary_payloads = db.payload_store().binary_payloads;
  store.opened_file_end = payloads.end;
  store.set_text_checks(std::make_unique<TextChecks>(std::move(payloads.texts)));
  DatabaseLoader::set_payload_store(db, std::move(store));
  for (auto& [field, fresh] : vector_stores) DatabaseLoader::replace_vector_store(db, field, std::move(fresh));
  if (db.topology().files()) adopt_paged_files(db, field_index_checks);
  // What the files hold, as the next open takes it from the snapshot. A cache: a census that finds
  // no memory is taken by a pass when a lookup needs it.
  try {
    for (CensusTally::Taken& taken : payloads.census) {
      db.record_key_census(taken.collection_hash, std::move(taken.lists));
    }
  } catch (const std::bad_alloc&) {
  }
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

// The marker's list: the staged files to rename and the stale files to delete (before the renames).
struct PublishList {
  std::vector<StagedFile> renames;
  std::vector<std::string> deletions;
};

PublishList read_publish_list(std::string_view marker) {
  PublishList list;
  for (const std::string& line : split(std::string(marker), '\n')) {
    const std::vector<std::string> parts = split(line, '\t');
    if (parts.size() == 3 && parts[0] == "R") {
      list.renames.push_back(StagedFile{parts[1], parts[2]});
    } else if (parts.size() == 2 && parts[0] == "D") {
      list.deletions.push_back(parts[1]);
    }
  }
  return list;
}

}  // namespace

void finish_published_compaction(const fs::path& dir) {
  const fs::path marker = dir / kCompactCommitName;
  std::string text;
  try {
    text = File::open(marker.string(), OpenMode::Read).read_all();
  } catch (const IoError& error) {
    if (error.os_errno() == ENOENT) return;  // nothing published and unfinished
    throw;                                   // a marker that cannot be read still holds the directory's state
  }
  const PublishList list = read_publish_list(text);
  for (const std::string& name : list.deletions) remove_file((dir / name).string());
  // A missing temp file was renamed by an earlier, interrupted finish. The marker may go only once
  // the renames are durable, and its removal must be durable before a later compaction stages
  // temp files of the same names.
  publish_files(dir.string(), list.renames, true);
  remove_file(marker.string());
  sync_directory(dir.string());
}

PublishedSet published_set(const fs::path& dir, std::string_view marker) {
  const PublishList list = read_publish_list(marker);
  std::size_t staged = 0;
  for (const StagedFile& file : list.renames) staged += path_exists(dir / file.temp);
  if (staged == list.renames.size()) return PublishedSet::OldWhole;
  return staged == 0 ? PublishedSet::NewWhole : PublishedSet::Torn;
}

void compact_database(Database& db) {
  db.require_writable();
  if (db.dir().empty()) return;
  if (!db.log().refusal().empty()) throw Error(db.log().refusal());
  StagedSet staged(db.dir());
  PayloadLayout payloads = stage_payloads(db, staged);
  stage_field_tables(db, staged);
  stage_vector_files(db, staged);
  stage_compact_indexes(db, staged);
  stage_topology(db, payloads, staged);
  if (spatial_grid(db) != nullptr) staged.write(std::string(kGridFileName), spatial_grid_image(db));
  stage_search_file(db, staged);
  std::vector<SnapFieldIndexCheck> field_index_checks;
  {
    const WholeOrderedIndexes whole(db);
    field_index_checks = stage_field_index_files(db, staged);
    stage_text_index_files(db, staged);
    stage_snapshot(db, payloads, field_index_checks, staged);
  }
  std::unique_ptr<WalWriter> wal = stage_log(db, staged);
  check_interrupt(kInterruptStride);  // the last moment to stop: the staged files go, nothing changed
  try {
    staged.record();
    finish_published_compaction(db.dir());
  } catch (const std::bad_alloc&) {
    if (staged.published()) refuse_writes(db, "out of memory");
    throw;
  } catch (const std::exception& error) {
    if (!staged.published()) throw;
    refuse_writes(db, error.what());
    throw InternalAbort(db.log().refusal());
  }
  adopt_new_files(db, payloads, field_index_checks, std::move(wal));  // a failure leaves the handle whole
  db.trim_memory();
}

}  // namespace varnoke
