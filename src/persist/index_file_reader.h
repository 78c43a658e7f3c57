// How an open that has no directory reaches the index files of the last compaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnoke {

// The bytes of the named file, or none when it is not there or cannot be had.
using IndexFileReader = std::function<std::optional<std::string>(std::string_view name)>;

}  // namespace varnoke
