/*
 * Loads the manifest of a prefix and the whole objects it lists. load_manifest fetches and parses
 * manifest.json, and a caller may pass one of its segments to fetch_object, which then checks the
 * body's length and checksum against it. Store statuses and JSON errors become IoError texts here,
 * except that a missing manifest is an empty result.
 */
#include "remote/manifest.h"

#include <utility>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_cursor.h"
#include "common/record_json.h"

namespace varnoke {

namespace {

using record_json::FieldSpec;
using record_json::Presence;

// Hands `read_field` the index of a field in `fields`, so the case numbers in each caller's switch
// must follow the order of its kFields table.
template <class F>
void read_record(JsonCursor& c, std::span<const FieldSpec> fields, std::string_view record, F&& read_field) {
  record_json::read_record(c, record_json::RecordFields{fields}, record, {}, std::forward<F>(read_field));
}

Segment read_segment(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {
      {"name", Presence::Required}, {"size", Presence::Required}, {"crc32", Presence::Required}};
  Segment segment;
  read_record(c, kFields, "struct Segment", [&](std::size_t i) {
    switch (i) {
      case 0: segment.name = c.read_text(); break;
      case 1: segment.size = c.read_u64(); break;
      case 2: segment.crc32 = c.read_u32(); break;
    }
  });
  return segment;
}

Manifest read_manifest(JsonCursor& c) {
  static constexpr FieldSpec kFields[] = {{"version", Presence::Required},
                                          {"generation", Presence::Required},
                                          {"segments", Presence::Required},
                                          {"created_unix", Presence::Required}};
  Manifest manifest;
  read_record(c, kFields, "struct Manifest", [&](std::size_t i) {
    switch (i) {
      case 0: manifest.version = c.read_u32(); break;
      case 1: manifest.generation = c.read_u64(); break;
      // Each element is read from the same cursor and appended, so segments keep the order of the
      // text.
      case 2: record_json::read_list(c, [&] { manifest.segments.push_back(read_segment(c)); }); break;
      case 3: manifest.created_unix = c.read_u64(); break;
    }
  });
  return manifest;
}

}  // namespace

// A linear scan. The pointer points into `segments` and dangles once that vector changes or its
// Manifest is destroyed.
const Segment* Manifest::find(std::string_view name) const {
  for (const Segment& segment : segments) {
    if (segment.name == name) return &segment;
  }
  return nullptr;
}

Manifest parse_manifest(std::string_view text) { return JsonCursor::read_whole(text, read_manifest); }

std::optional<Manifest> RemoteStore::load_manifest() const {
  GetResult got = store_->get_whole(object_key(prefix_, "manifest.json"), kManifestSizeLimit);
  // Tested before the other statuses, because an absent manifest is an answer and not an error.
  if (got.status == GetResult::Status::NotFound) return std::nullopt;
  if (got.status == GetResult::Status::Cut) throw IoError("reading manifest: " + got.error);
  if (got.status != GetResult::Status::Ok) throw IoError("checking manifest: " + got.error);
  try {
    return parse_manifest(got.body);
  } catch (const JsonError& e) {
    throw IoError(std::string("parsing manifest: ") + e.what());
  }
}

std::string RemoteStore::fetch_object(std::string_view name, const Segment* listed) const {
  // The listed size is also the limit of the GET. With 100 listed, a body of 101 bytes comes back
  // as Cut ("reading …"), while one of 99 arrives as Ok and is refused by the length check below.
  GetResult got = store_->get_whole(object_key(prefix_, name), listed ? listed->size : kObjectSizeLimit);
  if (got.status == GetResult::Status::Cut) throw IoError("reading " + std::string(name) + ": " + got.error);
  if (got.status != GetResult::Status::Ok) throw IoError("fetching " + std::string(name) + ": " + got.error);
  // The move is spelled out because a member of a local is not moved implicitly on return; without
  // it the whole body would be copied.
  if (listed == nullptr) return std::move(got.body);
  if (got.body.size() != listed->size) {
    throw IoError("fetching " + std::string(name) + ": the object holds " + std::to_string(got.body.size()) +
                  " bytes, the manifest says " + std::to_string(listed->size));
  }
  // A body altered on the way keeps its length; the manifest's checksum tells.
  if (listed->crc32 != 0 && crc32(got.body) != listed->crc32) {
    throw IoError("fetching " + std::string(name) + ": the object's CRC-32 is " + std::to_string(crc32(got.body)) +
                  ", the manifest says " + std::to_string(listed->crc32));
  }
  return std::move(got.body);
}

}  // namespace varnoke
