#include "persist/field_index_files.h"

namespace varnoke {

std::string field_index_file_name(std::uint64_t collection_hash, std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "fieldidx_" + std::to_string(collection_hash) + "_";
  for (unsigned char c : field) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name + ".bin";
}

bool is_field_index_file_name(std::string_view name) {
  return name.size() > 12 && name.substr(0, 9) == "fieldidx_" && name.substr(name.size() - 4) == ".bin";
}

}  // namespace varnoke
