/*
 * Escapes caller-given names into file names, refuses those over the byte limit, and derives
 * staging names that stay within it even for a name that is itself too long.
 */
#include "common/file_name.h"

#include "common/error.h"
#include "common/hash.h"

namespace varnoke {

namespace {

bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

void check_file_name_length(std::string_view what, std::string_view file_name) {
  const std::size_t bytes = file_name.size() + std::string_view(".tmp").size();
  if (bytes <= kMaxFileNameBytes) return;
  throw Error(std::string(what) + " too long: the name of the file made from it would be " + std::to_string(bytes) +
              " bytes, over the limit of " + std::to_string(kMaxFileNameBytes));
}

// The suffix takes 4 bytes and the tag 17, so a 300-byte name keeps its first 234 bytes and the
// result is exactly 255. The hash covers the whole name, so names that differ only after the cut
// get different tags unless their hashes collide.
std::string temporary_file_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (file_name.size() + kSuffix.size() <= kMaxFileNameBytes) return std::string(file_name) + std::string(kSuffix);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "~";
  for (std::uint64_t h = seahash(file_name), i = 0; i < 16; ++i, h >>= 4) tag += kHex[h & 15];
  return std::string(file_name.substr(0, kMaxFileNameBytes - kSuffix.size() - tag.size())) + tag + std::string(kSuffix);
}

std::string file_name_component(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that a byte from 0x80 up gives 8 to 15 for its high digit rather than a
    // negative index.
    auto c = static_cast<unsigned char>(name[i]);
    if (is_plain(c) && !(i == 0 && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace varnoke
