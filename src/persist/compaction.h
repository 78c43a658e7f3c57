// Compaction: rewrites the payload, field-table, vector, topology, field index and snapshot files
// of a directory from the live state and starts a fresh log.
//
// Every new file is first written and synced under a temporary name; then "compact.commit" lists
// the renames (and the stale files to delete) that publish the set, and only after that are they
// carried out. An open that finds "compact.commit" finishes the list, so a crash at any point
// leaves either the whole old set (with its log) or the whole new set (with an empty log).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace varnoke {

// Present from the moment a compaction records its list of renames until the new set is in place.
inline constexpr std::string_view kCompactCommitName = "compact.commit";

class Database;

// Compacts db's directory; nothing for a database without one. Throws IoError (or Error for a
// read-only database); on failure the directory and the memory keep the old state, the old log
// writer stays in place, and only temporary files may remain.
void compact_database(Database& db);

// Completes a compaction that was published but not finished. Throws IoError.
void finish_published_compaction(const std::filesystem::path& dir);

// What a publish left in `dir` when it stopped with its marker in place (its text `marker`): the
// old file set whole (no staged file renamed yet; the stale files the list deletes are indexes an
// open rebuilds), the new one whole (every staged file renamed), or parts of both.
enum class PublishedSet : std::uint8_t { OldWhole, NewWhole, Torn };
PublishedSet published_set(const std::filesystem::path& dir, std::string_view marker);

}  // namespace varnoke
