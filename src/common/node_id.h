// The id of a node: the SeaHash of its slug. Every layer names nodes by it.
#pragma once

#include <cstdint>

namespace varnoke {

using NodeId = std::uint64_t;

}  // namespace varnoke
