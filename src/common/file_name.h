// Safe file-name components made from caller-given names (field names, collection names).
#pragma once

#include <string>
#include <string_view>

namespace varnoke {

// A name made only of [A-Za-z0-9_.-] and not starting with "." maps to itself; every other byte
// (and "%" itself, and a leading ".") is written as %XX in uppercase hexadecimal. The mapping is
// reversible, and its result never contains "/", NUL, or a leading ".", so it cannot name a
// parent directory, a hidden file or a path outside the directory it is joined to.
std::string file_name_component(std::string_view name);

}  // namespace varnoke
