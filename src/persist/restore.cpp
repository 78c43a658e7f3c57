#include "persist/restore.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "core/index_probes.h"
#include "core/index_set.h"
#include "core/text_checks.h"
#include "core/vector_ops.h"
#include "persist/snapshot.h"
#include "schema/btree.h"
#include "schema/table_schema.h"
#include "storage/topology.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

void restore_disk_node(Database& db, SnapNode& snap) {
  if (!snap.payload_offset || !snap.payload_len) return;
  const NodeId id = seahash(snap.slug);
  NodeData node;
  node.slug = std::move(snap.slug);
  node.collection = snap.collection.value_or(std::string());
  if (snap.spatial_meta) node.spatial_meta = std::make_unique<SpatialMeta>(*snap.spatial_meta);
  node.payload_offset = *snap.payload_offset;
  node.payload_len = *snap.payload_len;
  DatabaseLoader::load_node(db, id, node);
}

// Stored the way a logged put is applied; a refused payload leaves the node out.
void restore_inline_node(Database& db, const SnapNode& snap) {
  if (!snap.payload) return;
  try {
    db.apply_put(snap.slug, json::to_string(*snap.payload));
  } catch (const Error&) {
  }
}

void restore_edge(Database& db, const SnapEdge& edge) {
  if (!edge.meta) {
    DatabaseLoader::load_restored_edge(db, seahash(edge.from), seahash(edge.to), seahash(edge.edge_type),
                                       edge.edge_type);
    return;
  }
  try {
    DatabaseLoader::load_restored_edge(db, seahash(edge.from), seahash(edge.to), seahash(edge.edge_type),
                                       edge.edge_type, *edge.meta);
  } catch (const Error&) {
  }
}

void restore_vectors(Database& db, std::vector<SnapVector>& vectors) {
  for (SnapVector& v : vectors) {
    try {
      DatabaseLoader::load_vector(db, v.field, seahash(v.slug), std::move(v.data));
    } catch (const Error&) {
    }
  }
}

void restore_hnsw(Database& db, std::vector<SnapHnsw>& graphs) {
  for (SnapHnsw& snap : graphs) {
    if (snap.version != 1) {
      build_hnsw_graph(db, snap.field, snap.m, snap.ef_construction, snap.metric);
      continue;
    }
    // An empty graph records only what the field's next graph and its exact searches use.
    if (snap.graph.size() == 0 && !snap.graph.entry_point) {
      db.set_hnsw_settings(snap.field, HnswSettings{snap.m, snap.ef_construction}, snap.metric);
      continue;
    }
    snap.graph.clamp_parameters();
    DatabaseLoader::load_hnsw(db, snap.field, std::make_unique<HnswGraph>(std::move(snap.graph)),
                              HnswSettings{snap.m, snap.ef_construction}, snap.metric);
  }
}

// Of entries with equal keys the later one wins.
BtreeIndex btree_from_snapshot(std::vector<std::pair<ScalarKey, std::vector<NodeId>>> entries) {
  const auto before = [](const auto& a, const auto& b) {
    return compare_scalar_keys(a.first.view(), b.first.view()) < 0;
  };
  // Entries a snapshot or a build lists come in key order; a stable sort would leave them as they are.
  if (!std::is_sorted(entries.begin(), entries.end(), before)) std::stable_sort(entries.begin(), entries.end(), before);
  std::vector<std::pair<ScalarKey, std::vector<NodeId>>> unique;
  unique.reserve(entries.size());
  for (auto& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = std::move(entry);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  return btree_index_from_entries(std::move(unique));
}

void restore_btrees(Database& db, std::vector<SnapBtree>& btrees) {
  for (SnapBtree& snap : btrees) {
    DatabaseLoader::put_btree(db, CollectionField{snap.collection_hash, snap.field},
                              std::make_unique<BtreeIndex>(btree_from_snapshot(std::move(snap.entries))));
  }
}

std::uint32_t build_version(const TableSchema& schema, std::string_view kind, std::string_view field) {
  const auto it = schema.indexes.build_versions.find(std::string(kind) + ":" + std::string(field));
  return it == schema.indexes.build_versions.end() ? 0 : it->second;
}

// Each field of `list` across the schemas, once, whose "kind:field" build is not `current`.
std::vector<std::string> stale_fields(const Database& db, std::vector<std::string> IndexHint::*list,
                                      std::string_view kind, std::uint32_t current) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> kept;
  db.indexes().for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const std::string& field : schema.indexes.*list) {
      if (build_version(schema, kind, field) != current && kept.insert(field).second) out.push_back(field);
    }
  });
  return out;
}

// The members a collection holds as the state is loaded, from the count its list in the files
// gives (the lists themselves are checked when first read) or from the node model.
std::optional<std::uint64_t> members_now(const Database& db, std::uint64_t collection_hash) {
  if (const TopologyFiles* files = db.topology().files()) return files->listed_row_count(collection_hash);
  const IdSequence* members = db.nodes().members(collection_hash);
  return members != nullptr ? members->size() : 0;
}

// Each collection's key census as compaction recorded it, for the state the snapshot and the
// topology files hold (before a replay, whose writes keep it). A record whose checksum or member
// count does not hold is passed over: that collection's census is taken by a pass when needed.
void restore_key_census(const Database& db, const std::vector<SnapKeyCensus>& records) {
  const auto set_of = [](const std::optional<std::vector<NodeId>>& ids) -> std::optional<KeyCensus::OddSet> {
    if (!ids) return std::nullopt;
    return KeyCensus::OddSet(ids->begin(), ids->end());
  };
  for (const SnapKeyCensus& record : records) {
    const std::optional<std::uint64_t> members = members_now(db, record.collection_hash);
    const auto fits = [&](const std::optional<std::vector<NodeId>>& ids) {
      return !ids || KeyCensus::worth_listing(ids->size(), *members);
    };
    if (!members || *members != record.members || key_census_crc(record) != record.crc32 || !fits(record.odd_keys) ||
        !fits(record.odd_ids) || db.key_census().holds(record.collection_hash)) {
      continue;
    }
    db.record_key_census(record.collection_hash,
                         KeyCensus::Lists{.key = set_of(record.odd_keys), .id = set_of(record.odd_ids)});
  }
}

// Each ordered index's record of how its nodes write their numbers, as compaction wrote it, for the
// state the snapshot and the field index files hold (before a replay, whose writes keep it). A
// record whose checksum, numbers or id count does not hold is passed over: the first grouping
// that needs it reads the numbers instead.
void restore_number_spellings(const Database& db, const std::vector<SnapNumberSpellings>& records) {
  for (const SnapNumberSpellings& stored : records) {
    const std::optional<OrderedIndexRef> index = ordered_index(db, stored.collection_hash, stored.field);
    if (!index || ordered_index_id_count(*index) != stored.ids) continue;
    if (std::optional<NumberSpellings> record = number_spellings_of(stored)) {
      db.indexes().record_number_spellings(CollectionField(stored.collection_hash, stored.field), std::move(*record));
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> stale_btree_fields(const Database& db, bool had_btree_list) {
  std::vector<std::pair<std::string, std::string>> out;
  db.indexes().for_each_schema([&](const std::string& collection, const TableSchema& schema) {
    for (const std::string& field : schema.indexes.range) {
      if (!had_btree_list || build_version(schema, "btree", field) != kBtreeBuildVersion) {
        out.emplace_back(collection, field);
      }
    }
  });
  return out;
}

std::vector<std::string> stale_bm25_fields(const Database& db) {
  return stale_fields(db, &IndexHint::bm25, "bm25", kBm25BuildVersion);
}

std::vector<std::string> stale_gin_fields(const Database& db) {
  return stale_fields(db, &IndexHint::fulltext, "gin", kGinBuildVersion);
}

void restore_snapshot(Database& db, Snapshot snapshot, RestoreMode mode) {
  if (mode == RestoreMode::Full) {
    DatabaseLoader::drop_query_columns(db);  // nodes are set in place below
    for (SnapNode& node : snapshot.nodes) {
      if (snapshot.is_disk_backed) {
        restore_disk_node(db, node);
      } else {
        restore_inline_node(db, node);
      }
    }
    for (const SnapEdge& edge : snapshot.edges) restore_edge(db, edge);
    if (!snapshot.nodes.empty() || !snapshot.edges.empty()) DatabaseLoader::recount_loose_ends(db);
  }
  if (snapshot.text_checks)
    DatabaseLoader::set_payload_text_checks(db, std::make_unique<TextChecks>(std::move(*snapshot.text_checks)));
  if (snapshot.schemas) {
    for (TableSchema& schema : *snapshot.schemas) db.set_schema(std::move(schema));
  }
  if (!snapshot.has_vector_files && snapshot.vectors) restore_vectors(db, *snapshot.vectors);
  if (snapshot.hnsw_indexes) restore_hnsw(db, *snapshot.hnsw_indexes);
  if (snapshot.btree_indexes) restore_btrees(db, *snapshot.btree_indexes);
  if (snapshot.key_census) restore_key_census(db, *snapshot.key_census);
  if (snapshot.number_spellings) restore_number_spellings(db, *snapshot.number_spellings);

  for (const auto& [collection, field] : stale_btree_fields(db, snapshot.btree_indexes.has_value())) {
    rebuild_btree_index(db, collection, field);
  }
  for (const std::string& field : stale_bm25_fields(db)) rebuild_bm25_index(db, field);
  for (const std::string& field : stale_gin_fields(db)) rebuild_gin_index(db, field);
}

}  // namespace varnoke
