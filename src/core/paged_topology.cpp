#include "core/paged_topology.h"

#include <utility>

#include "storage/topology.h"

namespace varnoke {

PagedTopology::PagedTopology() = default;
PagedTopology::~PagedTopology() = default;
PagedTopology::PagedTopology(PagedTopology&&) noexcept = default;
PagedTopology& PagedTopology::operator=(PagedTopology&&) noexcept = default;

void PagedTopology::serve(TopologyFiles files) {
  files_ = std::make_unique<TopologyFiles>(std::move(files));
  removed_.clear();
  unlinked_.clear();
  replaced_.clear();
}

void PagedTopology::remove_node(NodeId id) {
  if (files_ && files_->find_adjacency_row(id)) removed_.insert(id);
}

}  // namespace varnoke
