// The in-memory record of one node, and views of node records that are either borrowed from the
// database's maps or assembled for the caller (from topology files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "geo/spatial_meta.h"

namespace varnoke {

struct NodeData {
  std::string slug;
  // The payload's `_collection` when it was a string at the last put; empty otherwise.
  std::string collection;
  std::unique_ptr<SpatialMeta> spatial_meta;  // none without a geometry
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
};

// A node record borrowed from the node map (valid until the database changes) or owned.
class NodeView {
 public:
  NodeView() = default;
  explicit NodeView(const NodeData* borrowed) : ptr_(borrowed) {}
  explicit NodeView(NodeData owned) : owned_(std::make_unique<NodeData>(std::move(owned))), ptr_(owned_.get()) {}

  explicit operator bool() const { return ptr_ != nullptr; }
  const NodeData& operator*() const { return *ptr_; }
  const NodeData* operator->() const { return ptr_; }
  bool borrowed() const { return ptr_ != nullptr && !owned_; }

 private:
  std::unique_ptr<NodeData> owned_;
  const NodeData* ptr_ = nullptr;
};

}  // namespace varnoke
