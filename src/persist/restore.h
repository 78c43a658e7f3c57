// Filling a freshly made Database from a parsed snapshot, and the collectors of the declared index
// fields whose stored builds are out of date.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnoke {

class Database;
struct Snapshot;

enum class RestoreMode : std::uint8_t {
  Full,   // nodes and edges come from the snapshot
  Files,  // nodes and edges come from the topology files; the snapshot's lists are not read
};

// Restores nodes, edges, schemas, vectors, HNSW graphs and ordered indexes, then rebuilds every
// declared index whose recorded build is stale. Reports no failure: what a put or an edge insert
// refuses is left out.
void restore_snapshot(Database& db, Snapshot snapshot, RestoreMode mode);

// (collection, field) of each declared range index needing a rebuild: every one when the snapshot
// carried no ordered-index list, otherwise those whose "btree:<field>" build is not current.
std::vector<std::pair<std::string, std::string>> stale_btree_fields(const Database& db, bool had_btree_list);
// Fields of the bm25 / fulltext declarations whose recorded build is not current, each once.
std::vector<std::string> stale_bm25_fields(const Database& db);
std::vector<std::string> stale_gin_fields(const Database& db);

}  // namespace varnoke
