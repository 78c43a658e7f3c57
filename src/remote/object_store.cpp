/*
 * Holds what does not depend on a particular store: the size check for whole-object GETs, its
 * error text, and the joining of prefix and file name into a key.
 */
#include "remote/object_store.h"

namespace varnoke {

GetResult ObjectStore::get_whole(const std::string& key, std::uint64_t max_size) {
  GetResult got = get(key, std::nullopt);
  // Applied after the body is in memory; an override can stop earlier.
  if (got.status == GetResult::Status::Ok && got.body.size() > max_size) {
    got.status = GetResult::Status::Cut;
    got.error = oversized_body_error(max_size);
    got.body.clear();
  }
  return got;
}

std::string oversized_body_error(std::uint64_t max_size) {
  return "the store sent more than the " + std::to_string(max_size) + " bytes expected";
}

std::string object_key(std::string_view prefix, std::string_view name) {
  std::string joined = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  std::string key;
  std::size_t start = 0;
  // Runs once more when `start` equals the size, for the empty piece after a trailing slash.
  // "/a//b/" with "x" gives "a/b/x".
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view segment = std::string_view(joined).substr(start, slash - start);
    if (!segment.empty()) {
      if (!key.empty()) key += '/';
      if (segment == ".") {
        key += "%2E";
      } else if (segment == "..") {
        key += "%2E%2E";
      } else {
        key += segment;
      }
    }
    start = slash + 1;
  }
  return key;
}

}  // namespace varnoke
