// Names of the field index files ("fieldidx_<collection hash>_<field name as hex>.bin").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnoke {

std::string field_index_file_name(std::uint64_t collection_hash, std::string_view field);
bool is_field_index_file_name(std::string_view name);

}  // namespace varnoke
