// Names of the field index files ("fieldidx_<collection hash>_<field name as hex>.bin"), and their
// loading by the paged open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnoke {

class Database;
struct SnapFieldIndexCheck;

std::string field_index_file_name(std::uint64_t collection_hash, std::string_view field);
bool is_field_index_file_name(std::string_view name);
// (collection hash, field) of a well-formed file name; none for any other name.
std::optional<std::pair<std::uint64_t, std::string>> parse_field_index_file_name(std::string_view name);

// Maps every field index file of the directory into the database's index set; files too short,
// without the magic or whose header, first or last entry is not laid out as the writer lays it out
// are passed over. Each other entry is checked against the topology files the first time a read
// needs it (see FieldIndexFile::set_node_checks). Returns the number loaded. Throws IoError for a
// file that cannot be read.
std::size_t load_field_index_files(Database& db);

// The snapshot's record of a field index file compaction writes with `bytes`.
SnapFieldIndexCheck field_index_check(std::uint64_t collection_hash, std::string field, std::string_view bytes);
// Hands each loaded file the length and CRC-32 the snapshot records for it
// (FieldIndexFile::trust_written); records of files not loaded are passed over.
void trust_field_index_files(Database& db, const std::vector<SnapFieldIndexCheck>& checks);

// After the snapshot restore of a paged open: each loaded file serves its ordered index in place of
// the in-memory one. A damaged entry is found when a read first needs it, and that read throws
// IoError; the index is never answered from it.
void serve_btrees_from_field_index_files(Database& db);

}  // namespace varnoke
