// The record of one node as callers read it, and views of node records that are either borrowed
// from the node model or assembled for the caller (from topology files).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/node_id.h"
#include "geo/spatial_meta.h"

namespace varnoke {

// A node's spatial meta as a NodeRef carries it: a copy, since the node model keeps a point in a
// smaller form than SpatialMeta. Read like the pointer it stands for (null: no geometry).
class SpatialMetaRef {
 public:
  SpatialMetaRef() = default;
  SpatialMetaRef(const SpatialMeta* meta) : has_(meta != nullptr) {  // NOLINT(google-explicit-constructor)
    if (meta != nullptr) meta_ = *meta;
  }
  SpatialMetaRef(const SpatialMeta& meta) : meta_(meta), has_(true) {}  // NOLINT(google-explicit-constructor)
  operator const SpatialMeta*() const { return get(); }                 // NOLINT(google-explicit-constructor)
  const SpatialMeta* get() const { return has_ ? &meta_ : nullptr; }
  const SpatialMeta* operator->() const { return &meta_; }
  const SpatialMeta& operator*() const { return meta_; }

 private:
  SpatialMeta meta_;
  bool has_ = false;
};

// A node record read in place: the texts belong to whoever holds the record.
struct NodeRef {
  std::string_view slug;
  // The payload's `_collection` when it was a string at the last put; empty otherwise.
  std::string_view collection;
  SpatialMetaRef spatial_meta;  // none without a geometry
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
};

// A node's slug and payload place, read in place: for callers that need nothing else of the record.
struct NodeSlug {
  std::string_view slug;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;
};

// A node record that owns its texts (rebuilt from topology files, restored, or taken out of the
// node model).
struct NodeData {
  std::string slug;
  std::string collection;
  std::unique_ptr<SpatialMeta> spatial_meta;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_len = 0;

  NodeRef ref() const { return NodeRef{slug, collection, spatial_meta.get(), payload_offset, payload_len}; }
};

// A node record borrowed from the node model (valid until the database changes) or owned.
class NodeView {
 public:
  NodeView() = default;
  explicit NodeView(const NodeRef& borrowed) : ref_(borrowed), present_(true) {}
  explicit NodeView(NodeData owned)
      : owned_(std::make_unique<NodeData>(std::move(owned))), ref_(owned_->ref()), present_(true) {}

  explicit operator bool() const { return present_; }
  const NodeRef& operator*() const { return ref_; }
  const NodeRef* operator->() const { return &ref_; }
  bool borrowed() const { return present_ && !owned_; }

 private:
  std::unique_ptr<NodeData> owned_;  // on the heap, so the views in ref_ survive a move
  NodeRef ref_;
  bool present_ = false;
};

}  // namespace varnoke
