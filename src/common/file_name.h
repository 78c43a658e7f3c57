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

// The longest file name, in bytes, that the file systems a database lives on take (NAME_MAX).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Refuses a caller-given name whose file would be named beyond kMaxFileNameBytes, counting the
// ".tmp" its rewrite is staged under: throws Error "<what> too long: the name of the file made from
// it would be <n> bytes, over the limit of 255". Checked where such a name is declared, before
// anything is logged, since every later rewrite of the file would fail.
void check_file_name_length(std::string_view what, std::string_view file_name);

// Whether `file_name` can name a file at all.
inline bool file_name_fits(std::string_view file_name) { return file_name.size() <= kMaxFileNameBytes; }

// The name a rewrite of `file_name` is staged under: "<file_name>.tmp", or, where that would not fit
// (a name declared before long names were refused), the name cut short, "~", 16 hexadecimal digits
// of its hash and ".tmp".
std::string temporary_file_name(std::string_view file_name);

}  // namespace varnoke
