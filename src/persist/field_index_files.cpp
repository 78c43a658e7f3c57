#include "persist/field_index_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/id_sequence.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "common/utf8.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/index_build.h"
#include "persist/snapshot.h"
#include "schema/btree.h"
#include "schema/scalar_key.h"
#include "storage/field_index_file.h"
#include "storage/packed.h"
#include "storage/topology.h"

namespace varnoke {

namespace {

std::optional<std::uint64_t> parse_hash(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> parse_hex_field(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string field;
  field.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    field.push_back(static_cast<char>(high * 16 + low));
  }
  if (!is_valid_utf8(field)) return std::nullopt;
  return field;
}

// The key of `field` in the payload the node record `row` addresses (the node as the file's
// writer saw it, whatever was written since); a packed payload is read for that member only.
std::optional<ScalarKey> file_node_key(const Database& db, const TopologyFiles& files, std::uint64_t row, NodeId id,
                                       std::string_view field) {
  const std::optional<NodeRecord> record = files.node_record(row);
  if (!record) return std::nullopt;
  std::string scratch;
  const std::optional<std::string_view> stored =
      db.payload_store().bytes(record->payload_offset, record->payload_len, scratch);
  if (!stored) return std::nullopt;
  if (payload_kind(*stored) == PayloadKind::Packed && db.payload_store().field_table) {
    const std::string_view body = db.reading_payload_of(id, [&] { return db.payload_store().packed_body(*stored); });
    const std::optional<json::Value> member = packed_body_field_value(body, field, *db.payload_store().field_table);
    return member ? scalar_key_from_json(*member) : ScalarKey::null();
  }
  const std::optional<json::Value> payload =
      db.payload_store().read_json_value(record->payload_offset, record->payload_len);
  const std::optional<ScalarKeyView> key = payload ? node_scalar_key(*payload, field) : std::nullopt;
  if (!key) return std::nullopt;
  return ScalarKey::from_view(*key);
}

// The checks each entry of a file meets the first time a read needs it, against the topology
// files the paged open serves (the nodes as compacted with the file): every id must name a node of
// the collection and the key must be the key its first node holds. The file holds no checksum of
// its own: these find a damaged key or id, unless the snapshot's length and CRC-32 of the file
// (trust_field_index_files) show it whole first. Entries no read reaches are never looked at, so
// the open costs the same at any size.
FieldIndexFile::NodeChecks node_checks(const Database& db, std::uint64_t collection_hash, std::string field) {
  FieldIndexFile::NodeChecks checks;
  checks.key_holds = [&db, field = std::move(field)](ScalarKeyView key, NodeId first) {
    const TopologyFiles* files = db.topology().files();
    const std::optional<std::uint64_t> row = files ? files->find_row(first) : std::nullopt;
    if (!row) return false;
    const std::optional<ScalarKey> held = file_node_key(db, *files, *row, first, field);
    return held && compare_scalar_keys(held->view(), key) == 0;
  };
  checks.members = [&db, collection_hash](std::span<const NodeId> ids) {
    const TopologyFiles* files = db.topology().files();
    const std::optional<std::uint32_t> collection = files ? files->collection_id(collection_hash) : std::nullopt;
    if (!collection) return ids.empty();
    std::vector<std::optional<std::uint64_t>> rows(ids.size());
    files->find_rows(ids, rows);
    return std::all_of(rows.begin(), rows.end(), [&](const std::optional<std::uint64_t>& row) {
      const std::optional<NodeRecord> record = row ? files->node_record(*row) : std::nullopt;
      return record && record->collection_id == *collection;
    });
  };
  return checks;
}

}  // namespace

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

std::optional<std::pair<std::uint64_t, std::string>> parse_field_index_file_name(std::string_view name) {
  if (!is_field_index_file_name(name) || !is_valid_utf8(name)) return std::nullopt;
  const std::string_view middle = name.substr(9, name.size() - 13);
  const std::size_t split = middle.find('_');
  if (split == std::string_view::npos || middle.find('_', split + 1) != std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> hash = parse_hash(middle.substr(0, split));
  std::optional<std::string> field = parse_hex_field(middle.substr(split + 1));
  if (!hash || !field) return std::nullopt;
  return std::pair{*hash, std::move(*field)};
}

std::size_t load_field_index_files(Database& db) {
  namespace fs = std::filesystem;
  std::size_t loaded = 0;
  std::error_code ec;
  for (fs::directory_iterator it(db.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto key = parse_field_index_file_name(name);
    if (!key) continue;
    std::optional<FieldIndexFile> file = FieldIndexFile::open((db.dir() / name).string());
    if (!file) continue;
    file->set_node_checks(node_checks(db, key->first, key->second));
    DatabaseLoader::put_field_index_file(db, CollectionField(key->first, std::move(key->second)),
                                         std::make_unique<FieldIndexFile>(std::move(*file)));
    ++loaded;
  }
  return loaded;
}

SnapFieldIndexCheck field_index_check(std::uint64_t collection_hash, std::string field, std::string_view bytes) {
  return SnapFieldIndexCheck{collection_hash, std::move(field), bytes.size(), crc32(bytes)};
}

void trust_field_index_files(Database& db, const std::vector<SnapFieldIndexCheck>& checks) {
  for (const SnapFieldIndexCheck& check : checks) {
    DatabaseLoader::trust_field_index_file(db, CollectionField(check.collection_hash, check.field), check.length,
                                           check.crc32);
  }
}

void serve_btrees_from_field_index_files(Database& db) { DatabaseLoader::serve_btrees_from_files(db); }

}  // namespace varnoke
