#include "exec/projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "common/interrupt.h"
#include "common/raw_scan.h"
#include "core/database.h"
#include "core/payload_reads.h"
#include "core/topology_lookups.h"
#include "plan/columns.h"
#include "schema/table_schema.h"
#include "storage/packed.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

constexpr std::uint32_t kPrefetchMax = 65536;  // larger payloads are read from their tail first

json::Value vector_json(std::span<const float> values) {
  json::Array out;
  out.reserve(values.size());
  for (float x : values) {
    if (std::isfinite(x)) {
      out.emplace_back(static_cast<double>(x));
    } else {
      out.emplace_back();
    }
  }
  return json::Value(std::move(out));
}

// The plain columns of one payload longer than the prefetch limit: from the tail of its JSON text
// when the tail holds them all, otherwise from the whole payload. None when it cannot be read.
std::optional<json::Object> large_payload_columns(const Database& db, NodeId id,
                                                  const std::vector<std::string>& projection, std::string& scratch) {
  const auto preview = db.payload_preview(id);
  if (!preview) return std::nullopt;
  if (payload_kind(preview->head) == PayloadKind::Json) {
    json::Object found = json_field_value(preview->tail, projection);
    bool complete = true;
    for (const std::string& column : projection) complete = complete && found.contains(column);
    if (complete) return found;
  }
  const auto text = db.payload_json(id, scratch);
  if (!text) return json::Object();
  return json_field_value(*text, projection);
}

// A plain field's output name is its name.
json::Object document_columns(const Database& db, NodeId id, const std::vector<Column>& projection) {
  const auto doc = db.node_payload_value(id);
  const json::Value document = doc ? std::move(*doc) : json::Value();
  json::Object out;
  for (const Column& column : projection) {
    if (auto value = column.value(document)) out.set(column.name(), std::move(*value));
  }
  return out;
}

// The row of a present node with its whole payload: as compact text when it is coded or packed, or
// stored as JSON that gives one, otherwise as the parsed value.
HitRow payload_row(const Database& db, NodeId id, const NodeSlug& node, PayloadTexts texts, std::string& scratch,
                   std::string& expanded, std::string& number_scratch) {
  const auto stored = db.payload_store.bytes(node.payload_offset, node.payload_len, scratch);
  std::string text;
  const auto text_row = [&] { return HitRow{std::string(node.slug), std::nullopt, id, std::move(text)}; };
  // Stored bytes the store lends in place are viewed there; those read or decoded into a buffer
  // here are copied.
  const auto stored_row = [&](std::string_view bytes, std::shared_ptr<const FieldTable> names) {
    HitRow row{std::string(node.slug), std::nullopt, id, std::nullopt, true, std::move(names)};
    if (bytes.data() == scratch.data() || bytes.data() == expanded.data()) {
      row.text.emplace(bytes);
    } else {
      row.in_place = bytes;
    }
    return row;
  };
  if (stored && db.payload_store.coded_row_text(*stored, text)) return text_row();
  const bool packed = stored && payload_kind(*stored) == PayloadKind::Packed;
  // The blob decodes the same later, against the same (or a grown) table.
  if (packed && texts == PayloadTexts::Stored && db.payload_store.field_table)
    return stored_row(*stored, db.payload_store.field_table);
  // Written into the reused buffer, then copied out at its size.
  if (packed && db.payload_store.packed_text(*stored, expanded)) {
    text = expanded;
    return text_row();
  }
  const auto bytes = stored ? db.payload_store.expand(*stored, expanded) : std::nullopt;
  const bool json = bytes && payload_kind(*bytes) == PayloadKind::Json;
  // The payload's value is that of these bytes alone, so reading them can wait.
  if (json && texts == PayloadTexts::Stored) return stored_row(*bytes, nullptr);
  if (json && compact_json_text(*bytes, text, number_scratch)) return text_row();
  return HitRow{std::string(node.slug), db.node_payload_value(id), id, std::nullopt};
}

// A stored row as the caller would have had it built.
void settle_stored(HitRow& row) {
  if (!row.stored) return;
  row.stored = false;
  try {
    row.text = stored_payload_text(stored_bytes(row), row.packed_names.get());
  } catch (const DamagedPayload&) {
    throw_damaged_payload_of("'" + row.slug + "'");
  }
  row.in_place = {};
  row.packed_names.reset();
}

}  // namespace

std::vector<HitRow> build_projected_rows(const Database& db, std::span<const NodeId> ids,
                                         const std::vector<Column>* projection) {
  std::vector<HitRow> rows;
  rows.reserve(ids.size());
  json::Value scratch;
  for (NodeId id : ids) {
    check_interrupt();
    const NodeView node = db.node_data(id);
    if (!node) continue;
    auto doc = db.node_payload_value(id);
    if (projection == nullptr) {
      rows.push_back(HitRow{std::string(node->slug), std::move(doc), id, std::nullopt});
      continue;
    }
    const json::Value document = doc ? std::move(*doc) : json::Value();
    json::Object out;
    out.reserve(projection->size());
    for (const Column& column : *projection) {
      if (const json::Value* v = column.resolve(document, scratch)) out.push_unsorted(column.output_name(), *v);
    }
    out.finish_unsorted();
    rows.push_back(HitRow{std::string(node->slug), json::Value(std::move(out)), id, std::nullopt});
  }
  return rows;
}

std::optional<std::string> stored_payload_text(std::string_view stored, const FieldTable* packed_names) {
  std::string text, number_scratch;
  if (packed_names != nullptr) {
    if (append_payload_blob_text(stored, *packed_names, text)) return text;
    require_intact_blob(stored);
    return std::nullopt;
  }
  if (compact_json_text(stored, text, number_scratch)) return text;
  if (auto value = json::parse_or_none(stored)) return json::to_string(*value);
  return std::nullopt;
}

std::vector<HitRow> build_payload_rows(const Database& db, std::span<const NodeId> ids, PayloadTexts texts) {
  std::vector<HitRow> rows;
  rows.reserve(ids.size());
  std::string scratch;
  std::string expanded;
  std::string number_scratch;
  // A block of rows at a time: their records, then their slugs and payloads, are asked for before
  // any is read, so that the reads of one row do not wait on memory one after another. A lone row
  // has no other reads to overlap with and is read at once. A row reads only the node's slug and
  // payload place.
  constexpr std::size_t kBlock = 16;
  const bool ahead = ids.size() > 1;
  std::array<std::optional<NodeSlug>, kBlock> nodes;
  std::array<bool, kBlock> asked{};  // the payload of a node the model holds is asked for with its slug
  for (std::size_t start = 0; start < ids.size(); start += kBlock) {
    const std::span<const NodeId> block = ids.subspan(start, std::min(kBlock, ids.size() - start));
    if (ahead) {
      for (NodeId id : block) db.nodes.prefetch(id);
      for (std::size_t i = 0; i < block.size(); ++i) {
        const auto at = db.nodes.prefetch_slug(block[i]);
        asked[i] = at.has_value();
        if (at) db.payload_store.prefetch(at->offset, at->length);
      }
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      nodes[i] = db.node_slug(block[i]);
      if (ahead && nodes[i] && !asked[i]) db.payload_store.prefetch(nodes[i]->payload_offset, nodes[i]->payload_len);
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (nodes[i]) {
        rows.push_back(db.reading_payload_of(
            block[i], [&] { return payload_row(db, block[i], *nodes[i], texts, scratch, expanded, number_scratch); }));
      }
    }
    check_interrupt(block.size());
  }
  return rows;
}

std::vector<HitRow> build_plain_field_rows(const Database& db, std::span<const NodeId> ids,
                                           const std::vector<Column>& projection,
                                           std::span<const std::optional<NodeSlug>> file_slugs) {
  std::vector<std::string> names;
  names.reserve(projection.size());
  for (const Column& column : projection) names.push_back(column.name());
  std::vector<NodeId> small;
  small.reserve(ids.size());
  std::size_t held = 0;  // of the small ones, those whose bytes the store holds in memory
  // Records are asked for a few ids ahead and held bytes as they are met, so that the reads of the
  // rows below overlap instead of waiting one after another.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(kAhead, ids.size()); ++i) db.nodes.prefetch(ids[i]);
  // Nodes the topology files serve are looked up once, here, all together so that their searches
  // overlap; held ones twice, their slugs asked for here and read below.
  std::vector<std::optional<NodeSlug>> filed(ids.size());
  std::vector<std::optional<PayloadLocation>> places(ids.size());
  std::vector<NodeId> on_file;
  std::vector<std::size_t> at_file;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!file_slugs.empty() && file_slugs[i]) {
      filed[i] = file_slugs[i];
      places[i] = PayloadLocation{filed[i]->payload_offset, filed[i]->payload_len};
      if (filed[i]->payload_len <= kPrefetchMax)
        db.payload_store.prefetch(filed[i]->payload_offset, filed[i]->payload_len);
      continue;
    }
    if (i + kAhead < ids.size()) db.nodes.prefetch(ids[i + kAhead]);
    places[i] = db.nodes.prefetch_slug(ids[i]);
    if (places[i]) continue;
    on_file.push_back(ids[i]);
    at_file.push_back(i);
  }
  // Their payloads are asked for by address as soon as their places are known: the first reads below
  // then find them on the way.
  const std::vector<std::optional<NodeSlug>> looked_up = topology_node_slugs(db, on_file);
  for (std::size_t j = 0; j < at_file.size(); ++j) {
    const std::optional<NodeSlug>& node = looked_up[j];
    filed[at_file[j]] = node;
    if (!node) continue;
    places[at_file[j]] = PayloadLocation{node->payload_offset, node->payload_len};
    if (node->payload_len <= kPrefetchMax) db.payload_store.prefetch(node->payload_offset, node->payload_len);
  }
  // A loop of its own, so that the first reads of the payloads, one per row, overlap.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NodeId id = ids[i];
    const std::optional<PayloadLocation>& at = places[i];
    if (at && at->length > kPrefetchMax) continue;
    if (const auto in_memory = at ? db.payload_store.resident(at->offset, at->length) : std::nullopt) {
      // Members are read from the end of the text back: its last bytes are asked for too.
      if (!in_memory->empty()) {
        __builtin_prefetch(in_memory->data());
        __builtin_prefetch(in_memory->data() + in_memory->size() - 1);
      }
      ++held;
    } else {
      small.push_back(id);
    }
  }
  // Several small payloads are read together; those held in memory are read in place.
  const bool together = small.size() + held > 1;
  absl::flat_hash_map<NodeId, std::string> prefetched;
  if (together && !small.empty()) prefetched = db.fetch_payloads(small);

  std::vector<HitRow> rows;
  rows.reserve(ids.size());
  std::string scratch;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NodeId id = ids[i];
    const std::optional<NodeSlug> node = filed[i] ? filed[i] : db.node_slug(id);
    if (!node) continue;
    json::Object out;
    if (node->payload_len > kPrefetchMax) {
      auto found = large_payload_columns(db, id, names, scratch);
      if (!found) continue;
      out = std::move(*found);
    } else if (auto it = prefetched.find(id); it != prefetched.end()) {
      out = db.reading_payload_of(id, [&] { return payload_field_values(db, it->second, names); });
    } else if (const auto in_memory =
                   together ? db.payload_store.resident(node->payload_offset, node->payload_len) : std::nullopt) {
      out = db.reading_payload_of(id, [&] { return payload_field_values(db, *in_memory, names); });
    } else {
      out = document_columns(db, id, projection);
    }
    rows.push_back(HitRow{std::string(node->slug), json::Value(std::move(out)), id, std::nullopt});
  }
  return rows;
}

void attach_vector_columns(const Database& db, std::vector<HitRow>& rows, const std::vector<Column>* projection,
                           std::span<const Step> steps) {
  const Step::Collection* collection = nullptr;
  for (const Step& step : steps) {
    collection = std::get_if<Step::Collection>(&step.v);
    if (collection != nullptr) break;
  }
  if (collection == nullptr) return;
  const auto name = db.collection_name(collection->hash);
  if (!name) return;
  const TableSchema* schema = db.indexes.schema(*name);
  if (schema == nullptr) return;

  std::vector<std::pair<const std::string*, const VectorStore*>> columns;
  for (const FieldDef& field : schema->fields) {
    if (field.ty != ColumnType::Vector) continue;
    if (projection != nullptr &&
        std::none_of(projection->begin(), projection->end(), [&](const Column& c) { return c.name() == field.name; })) {
      continue;
    }
    if (const VectorStore* store = db.vectors.vector_store(field.name)) columns.emplace_back(&field.name, store);
  }
  if (columns.empty()) return;
  for (HitRow& row : rows) {
    settle_stored(row);
    if (row.text) {
      row.value = json::parse(*row.text);
      row.text.reset();
    }
    if (!row.value || !row.value->is_object()) continue;
    for (const auto& [column, store] : columns) {
      if (auto vector = store->get(row.node_id)) row.value->as_object().set(*column, vector_json(*vector));
    }
  }
}

}  // namespace varnoke
