/*
 * Keeps a small persistent list of names by reading the whole file, changing the list in memory
 * and writing the whole file back. A lookup needs nothing more than a directory to read from,
 * while adding or removing a name also needs a handle that may write there. Both changes return
 * before writing when the list already stands as asked.
 */
#include "stmt/view_names.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/json_value.h"
#include "core/database.h"

namespace varnoke::stmt {

namespace {

constexpr std::string_view kFileName = "views.json";

// Modes other than Writable and Paged leave the file alone, though a lookup through such a handle
// still reads it.
bool writes_directory(const Database& db) {
  return !db.dir().empty() && (db.mode() == DatabaseMode::Writable || db.mode() == DatabaseMode::Paged);
}

std::string file_path(const Database& db) { return (db.dir() / kFileName).string(); }

// The recorded names; none for a missing or damaged file.
std::vector<std::string> read_names(const Database& db) {
  std::vector<std::string> names;
  if (db.dir().empty()) return names;
  std::string bytes;
  try {
    bytes = File::open(file_path(db), OpenMode::Read).read_all();
  } catch (const IoError&) {
    return names;
  }
  std::optional<json::Value> value = json::parse_or_none(bytes);
  if (!value || !value->is_array()) return names;
  for (const json::Value& item : value->as_array()) {
    // One item of another kind voids the whole list: ["a", 3] yields no names, not "a".
    if (!item.is_string()) return {};
    names.push_back(item.as_string());
  }
  return names;
}

void write_names(const Database& db, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  json::Array items;
  for (std::string& name : names) items.push_back(json::Value(std::move(name)));
  write_file_atomic(file_path(db), json::to_string(json::Value(std::move(items))));
}

}  // namespace

bool recorded_view_collection(const Database& db, std::string_view name) {
  const std::vector<std::string> names = read_names(db);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void record_view_collection(const Database& db, std::string_view name) {
  if (!writes_directory(db)) return;
  std::vector<std::string> names = read_names(db);
  // Keeps a name from being listed twice; forget_view_collection counts on that, since it erases a
  // single occurrence.
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
  write_names(db, std::move(names));
}

void forget_view_collection(const Database& db, std::string_view name) {
  if (!writes_directory(db)) return;
  std::vector<std::string> names = read_names(db);
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return;
  names.erase(found);
  write_names(db, std::move(names));
}

}  // namespace varnoke::stmt
