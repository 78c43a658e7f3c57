// What a COMMIT of a memory database changed, noted before each change, so that a COMMIT whose
// statement is refused can put the database back as it was. A database on a directory goes back
// by reading its files again (persist/write_call.h); a memory database has nothing to read, so its
// COMMIT keeps this journal instead. Its size follows what the COMMIT changed, not the database.
//
// Each node put or removal notes where the node's payload lay before it, each vector change the vector before
// it, each change of a field's HNSW record its settings and the graph it replaced or dropped, and each
// schema change the table's schema before it, in the order they happen: played back
// in reverse through the apply functions, they bring the documents, vectors and declarations back
// with every index kept in step. A node's first change also notes where it stood in its
// collection's member list (after which member), so that the lists get their order back. The edge
// store keeps its own record meanwhile (EdgeStore::begin_savepoint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"
#include "core/payload_store.h"
#include "schema/table_schema.h"
#include "vector/hnsw.h"
#include "vector/hnsw_settings.h"
#include "vector/metric.h"

namespace varnoke {

class TxnJournal {
 public:
  // Where a node's payload lay before a change (none: no node held the slug). The payload store
  // only grows, so the bytes stay there to be read back should the COMMIT fail.
  struct NodeBefore {
    std::string slug;
    std::optional<PayloadLocation> payload;
  };
  // A node's vector of `field` before a change; none: it held none.
  struct VectorBefore {
    std::string slug;
    std::string field;
    std::optional<std::vector<float>> data;
  };
  // A table's schema before a change (none: it had none) and the fields of its ordered indexes: a
  // hash declaration's drop leaves its index in place, so the declarations do not tell them all.
  struct SchemaBefore {
    std::string collection;
    std::optional<TableSchema> schema;
    std::vector<std::string> ordered;
  };
  // A field's HNSW record before a change: the settings and metric it recorded (none: none) and,
  // when the change replaced or dropped the field's graph, that graph (null: it had none). The graph
  // itself is kept, not copied: the change would have let it go.
  struct HnswBefore {
    std::string field;
    std::optional<std::pair<HnswSettings, Metric>> settings;
    bool graph_noted = false;
    std::unique_ptr<HnswGraph> graph;
  };
  using Change = std::variant<NodeBefore, VectorBefore, SchemaBefore, HnswBefore>;

  // Where a node stood in its collection's member list before its first change: the live member
  // before it (none: it came first).
  struct Place {
    std::uint64_t collection_hash = 0;
    std::optional<NodeId> after;
  };

  void note(Change change) { changes_.push_back(std::move(change)); }
  // True the first time `id` is asked about; the caller then notes its place when it had one.
  bool first_change(NodeId id) { return changed_.insert(id).second; }
  void note_place(NodeId id, Place place) { places_.emplace_back(id, place); }

  // Where runs of holes in one member list begin, learnt while the list keeps its layout (holes
  // stay holes until a squeeze lays the list out anew): the members a COMMIT moves out leave long
  // runs, which finding the member before each next one would otherwise walk again.
  struct HoleRuns {
    std::uint64_t layout = 0;
    absl::flat_hash_map<std::size_t, std::size_t> start;  // a hole's slot -> the first slot of its run
  };
  HoleRuns& hole_runs(std::uint64_t collection_hash) { return hole_runs_[collection_hash]; }

  const std::vector<Change>& changes() const { return changes_; }
  // The changes for their play back, which may move what they hold (a graph) out.
  std::vector<Change>& changes() { return changes_; }
  // The places of the changed nodes that stood in a member list, in the order of their first change.
  const std::vector<std::pair<NodeId, Place>>& places() const { return places_; }

 private:
  std::vector<Change> changes_;
  absl::flat_hash_set<NodeId> changed_;
  std::vector<std::pair<NodeId, Place>> places_;
  absl::flat_hash_map<std::uint64_t, HoleRuns> hole_runs_;
};

}  // namespace varnoke
