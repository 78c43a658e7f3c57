// One logged mutation (`WalEntry`), its two encodings as the payload of a log frame, and the log
// settings. JSON texts inside entries (payload, meta, props, sets, schema_json, op_json, steps_json,
// updates_json) are carried unchanged as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varnoke {

// The encoding of every frame of one log file, fixed by its header.
enum class WalFormat : std::uint8_t { Json = 0, Binary = 1 };
// How an UPDATE is logged: one entry per changed node, or one `Update` entry.
enum class WalMode : std::uint8_t { Physical = 0, Logical = 1 };
// Stored only; every sync is the same data-only sync.
enum class WalSync : std::uint8_t { Full = 0, Barrier = 1, Os = 2 };

// The variants in declared order; the value is the index of the variant in `WalEntry::Variant`.
enum class WalOp : std::uint8_t {
  Put,
  Remove,
  Link,
  LinkMeta,
  Unlink,
  UnlinkWhere,
  UpdateEdge,
  CreateTable,
  PutVector,
  CreateIndex,
  DropTable,
  DropIndex,
  AlterTable,
  Update,
  TxnBegin,
  TxnEnd,
  Unknown,
};

namespace wal {

struct Put {
  std::string slug;
  std::string payload;
  bool operator==(const Put&) const = default;
};
struct Remove {
  std::string slug;
  bool operator==(const Remove&) const = default;
};
struct Link {
  std::string from, to, edge_type;
  bool operator==(const Link&) const = default;
};
struct LinkMeta {
  std::string from, to, edge_type, meta;
  bool operator==(const LinkMeta&) const = default;
};
struct Unlink {
  std::string from, to, edge_type;
  bool operator==(const Unlink&) const = default;
};
struct UnlinkWhere {
  std::string from, to, edge_type, props;
  bool operator==(const UnlinkWhere&) const = default;
};
struct UpdateEdge {
  std::string from, to, edge_type, props, sets;
  bool operator==(const UpdateEdge&) const = default;
};
struct CreateTable {
  std::string collection, schema_json;
  bool operator==(const CreateTable&) const = default;
};
struct PutVector {
  std::string slug, field;
  std::vector<float> data;
  // Bitwise on `data`, so a NaN element equals itself.
  bool operator==(const PutVector& other) const;
};
// The build settings an hnsw CREATE INDEX names in WITH; unnamed ones stay as recorded for the
// field. `metric` is the tag of the metric (0 Cosine, 1 L2, 2 Dot, 3 L1). A read entry holds only
// values within the bounds below.
inline constexpr std::uint64_t kHnswMLow = 2, kHnswMHigh = 2048;
inline constexpr std::uint64_t kEfConstructionLow = 1, kEfConstructionHigh = 100000;
inline constexpr std::uint8_t kMetricCount = 4;
struct HnswOptions {
  std::optional<std::uint64_t> m, ef_construction;
  std::optional<std::uint8_t> metric;
  bool empty() const { return !m && !ef_construction && !metric; }
  bool operator==(const HnswOptions&) const = default;
};
// An entry without options is written as one was before options were logged; they follow the
// fields when there are any.
struct CreateIndex {
  std::string collection, method;
  std::vector<std::string> fields;
  HnswOptions options = {};
  bool operator==(const CreateIndex&) const = default;
};
struct DropTable {
  std::string collection;
  bool operator==(const DropTable&) const = default;
};
struct DropIndex {
  std::string collection, method, field;
  bool operator==(const DropIndex&) const = default;
};
struct AlterTable {
  std::string collection, op_json;
  bool operator==(const AlterTable&) const = default;
};
struct Update {
  std::string steps_json, updates_json;
  std::int64_t now_ms = 0;
  bool operator==(const Update&) const = default;
};
struct TxnBegin {
  bool operator==(const TxnBegin&) const = default;
};
struct TxnEnd {
  bool operator==(const TxnEnd&) const = default;
};
// An entry of a kind this system does not know; replay skips it.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

}  // namespace wal

struct WalEntry {
  using Variant = std::variant<wal::Put, wal::Remove, wal::Link, wal::LinkMeta, wal::Unlink, wal::UnlinkWhere,
                               wal::UpdateEdge, wal::CreateTable, wal::PutVector, wal::CreateIndex, wal::DropTable,
                               wal::DropIndex, wal::AlterTable, wal::Update, wal::TxnBegin, wal::TxnEnd, wal::Unknown>;
  Variant value;

  WalEntry() : value(wal::Unknown{}) {}
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, WalEntry>>>
  WalEntry(T&& v) : value(std::forward<T>(v)) {}

  WalOp op() const { return static_cast<WalOp>(value.index()); }
  bool operator==(const WalEntry&) const = default;
};

// The "op" tag of the JSON form ("put", "link_meta", ..., "unknown").
std::string_view wal_op_tag(WalOp op);
// The variant a tag names, matched exactly; `Unknown` for any other text ("unknown" included).
WalOp wal_entry_op_from_str(std::string_view tag);

// Appends the entry's payload bytes in `format` to `out`. Cannot fail.
void encode_wal_entry(const WalEntry& entry, WalFormat format, std::string& out);
std::string encode_wal_entry(const WalEntry& entry, WalFormat format);

// Decodes one frame payload. Throws IoError ("bad binary WAL frame" for the binary form, the JSON
// reader's message for the JSON form) when the payload is not a valid entry.
WalEntry decode_wal_entry(std::string_view payload, WalFormat format);

// Decodes the JSON form; throws JsonError.
WalEntry deserialize_wal_entry(std::string_view text);

}  // namespace varnoke
