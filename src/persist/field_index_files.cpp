#include "persist/field_index_files.h"

#include <charconv>
#include <filesystem>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/error.h"
#include "common/id_sequence.h"
#include "common/json_value.h"
#include "common/safe_hash.h"
#include "common/utf8.h"
#include "core/database.h"
#include "core/index_build.h"
#include "schema/btree.h"
#include "schema/scalar_key.h"
#include "storage/field_index_file.h"
#include "storage/packed.h"

namespace varnoke {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// The key of `field` that the node's payload gives; a packed payload is read for that member only.
std::optional<ScalarKey> node_key(const Database& db, NodeId id, std::string_view field) {
  const std::optional<PayloadLocation> at = db.payload_location(id);
  if (!at) return std::nullopt;
  std::string scratch;
  const std::optional<std::string_view> stored = db.payload_store().bytes(at->offset, at->length, scratch);
  if (stored && payload_kind(*stored) == PayloadKind::Packed && db.payload_store().field_table) {
    const std::string_view body = db.reading_payload_of(id, [&] { return db.payload_store().packed_body(*stored); });
    const std::optional<json::Value> member = packed_body_field_value(body, field, *db.payload_store().field_table);
    return member ? scalar_key_from_json(*member) : ScalarKey::null();
  }
  const std::optional<json::Value> payload = db.node_payload_value(id);
  const std::optional<ScalarKeyView> key = payload ? node_scalar_key(*payload, field) : std::nullopt;
  if (!key) return std::nullopt;
  return ScalarKey::from_view(*key);
}

// Whether every id of `file` (laid out as the writer lays it out) names a node of the collection
// and each key is the key its first node holds. No checksum guards the file: this is what finds a
// damaged key or id.
bool agrees_with_nodes(const Database& db, std::uint64_t collection_hash, std::string_view field,
                       const FieldIndexFile& file) {
  const IdListView listed = db.collection_members_of(collection_hash);
  // A flat table sized once: a node-based set would leave a freed block per member behind, and the
  // first allocation after the open would pay for merging them all.
  absl::flat_hash_set<NodeId> members;
  reserve_whole(members, listed.ids().size());
  for (NodeId id : listed.ids()) members.insert(id);
  std::vector<NodeId> ids;
  for (std::uint64_t i = 0; i < file.count(); ++i) {
    ids = file.ids_at(i);
    for (NodeId id : ids) {
      if (!members.contains(id)) return false;
    }
    if (ids.empty()) continue;
    const std::optional<ScalarKey> key = node_key(db, ids.front(), field);
    if (!key || compare_scalar_keys(key->view(), file.key_at(i).view()) != 0) return false;
  }
  return true;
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
    db.put_field_index_file(CollectionField(key->first, std::move(key->second)),
                            std::make_unique<FieldIndexFile>(std::move(*file)));
    ++loaded;
  }
  return loaded;
}

void serve_btrees_from_field_index_files(Database& db) {
  std::vector<CollectionField> damaged;
  db.indexes().for_each_field_index_file([&](const CollectionField& key, const FieldIndexFile& file) {
    bool agrees = false;
    try {
      agrees = agrees_with_nodes(db, key.first, key.second, file);
    } catch (const IoError&) {
    }
    if (!agrees) damaged.push_back(key);
  });
  for (const CollectionField& key : damaged) db.erase_field_index_file(key);
  db.serve_btrees_from_files();
  for (const auto& [collection_hash, field] : damaged) {
    if (db.indexes().btree(collection_hash, field) == nullptr) continue;
    if (const std::optional<std::string_view> collection = db.collection_name(collection_hash)) {
      rebuild_btree_index(db, std::string(*collection), field);
    } else {
      db.put_btree(CollectionField(collection_hash, field), std::make_unique<BtreeIndex>());
    }
  }
}

}  // namespace varnoke
