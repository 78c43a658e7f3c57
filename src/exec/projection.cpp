#include "exec/projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "common/compact_json.h"
#include "common/interrupt.h"
#include "common/json_scan.h"
#include "common/raw_scan.h"
#include "core/database.h"
#include "core/node_model.h"
#include "core/payload_reads.h"
#include "core/topology_lookups.h"
#include "exec/member_reads.h"
#include "plan/columns.h"
#include "schema/table_schema.h"
#include "storage/packed.h"
#include "storage/vector_file.h"

namespace varnoke {

namespace {

constexpr std::uint32_t kPrefetchMax = 65536;  // larger payloads are read from their tail first

// Whether a member's value text `slice` is the compact JSON text of its value already, as most
// are: a string without escapes or control bytes, or any text the compact check passes.
bool is_compact_value(std::string_view slice, std::string& scratch) {
  return json::lex::is_verbatim_string(slice) || is_compact_json(slice, scratch);
}

// Writes the rows of a projection whose every column reads one top-level member as their compact
// text, from the members' value texts in the stored payload, without building the document or the
// row's value. The text is the one the general path writes: the members are found the way the
// reader reads the document (the last member of a name wins), and stored bytes that cannot vouch
// for them that way are left to the caller, which reads the document.
class MemberRowWriter {
 public:
  // `score_names`: as RowScores::names.
  MemberRowWriter(const Database& db, const std::vector<Column>& projection,
                  std::span<const std::string_view> score_names)
      : db_(db) {
    absl::InlinedVector<std::size_t, 8> member_of_column;
    for (const Column& column : projection) {
      const std::string& member = *column.member();
      const auto it = std::find(names_.begin(), names_.end(), member);
      member_of_column.push_back(static_cast<std::size_t>(it - names_.begin()));
      if (it == names_.end()) names_.push_back(member);
    }
    views_.assign(names_.begin(), names_.end());
    key_only_ = names_.size() == 1 && names_.front() == "_key";
    // A put appends these to a text that lacks them: they are most often its last members.
    stamped_only_ = std::all_of(names_.begin(), names_.end(), [](const std::string& name) {
      return name == "_id" || name == "_created_unix" || name == "_updated_unix";
    });
    spans_.resize(names_.size());
    found_.resize(names_.size());
    // One output member per output name, in ascending bytewise order; of the columns under one
    // name, the last one with a value gives it.
    absl::InlinedVector<std::size_t, 8> order(projection.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    // (A lone column is not sorted: the sort would take a buffer from the heap.)
    if (order.size() > 1) {
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return projection[a].output_name() < projection[b].output_name();
      });
    }
    for (std::size_t c : order) {
      const std::string& name = projection[c].output_name();
      if (slots_.empty() || projection[slots_.back().column].output_name() != name) {
        Slot slot{c, {}, {}, false};
        json::write_string(name, slot.head);
        slot.head += ':';
        slots_.push_back(std::move(slot));
      }
      slots_.back().members.insert(slots_.back().members.begin(), member_of_column[c]);
    }
    // The score members among them, in name order.
    for (std::string_view name : score_names) {
      const auto at = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.score ? std::string_view(slot.head).substr(1, slot.head.size() - 3) > name
                          : std::string_view(projection[slot.column].output_name()) > name;
      });
      Slot slot{0, {}, {}, true};
      json::write_string(name, slot.head);
      slot.head += ':';
      slots_.insert(at, std::move(slot));
    }
  }

  // The JSON text of the score members of the rows written next; empty: no score members.
  void set_score(std::string_view text) {
    score_ = text;
    score_left_out_ = false;
  }
  // The rows written next leave the value of their one score member out: score_at() tells where
  // it goes.
  void leave_score_out() { score_left_out_ = true; }
  // Where the left-out score value goes in the row written last, from the row's start.
  std::size_t score_at() const { return score_at_; }

  // Appends to `out` the row of a node whose stored payload bytes are `stored`; false, with `out`
  // as it was, when they cannot tell it without the document.
  bool write_stored(std::string_view stored, std::string& out) {
    if (!read_stored(stored)) return false;
    write_row(out);
    return true;
  }
  // Whether every column reads `_key`.
  bool key_only() const { return key_only_; }
  // The compact JSON text of the first name's value in the row written last; none when absent.
  // Valid until the next row is written.
  std::optional<std::string_view> first_value_text() const {
    const Held& held = found_.front();
    if (!held.present) return std::nullopt;
    return std::string_view((held.own ? values_.data() : source_.data()) + held.at, held.length);
  }
  // Appends the row of a node whose payload's `_key` is the string `key`, printable ASCII without
  // quotes or backslashes (its own JSON text between quotes), with no payload read.
  void write_key(std::string_view key, std::string& out) {
    values_.clear();
    values_ += '"';
    values_.append(key);
    values_ += '"';
    found_.front() = Held{true, true, 0, values_.size()};
    write_row(out);
  }
  // Appends the row of a node whose payload reads as `document` (none: unreadable).
  void write_document(const std::optional<json::Value>& document, std::string& out) {
    values_.clear();
    for (std::size_t k = 0; k < names_.size(); ++k) {
      const json::Value* value = document && document->is_object() ? document->as_object().find(names_[k]) : nullptr;
      hold(k, value);
    }
    write_row(out);
  }
  // Appends the row of a node whose JSON text ends in `tail`, when the scan from its end vouches
  // for every member (see json_member_spans_in_tail); false, with `out` as it was, otherwise.
  bool write_tail(std::string_view tail, std::string& out) {
    if (!json_member_spans_in_tail(tail, views_, spans_) || !hold_spans(tail)) return false;
    write_row(out);
    return true;
  }

 private:
  struct Slot {
    std::size_t column;                           // the first column of the name
    std::string head;                             // the name as a JSON string and a colon
    absl::InlinedVector<std::size_t, 2> members;  // the members that may give the value, the last column's first
    bool score = false;                           // a score member: its value is `score_`
  };

  bool read_stored(std::string_view stored) {
    switch (payload_kind(stored)) {
      case PayloadKind::None: {
        for (Held& found : found_) found = Held{};
        return true;
      }
      case PayloadKind::Coded: {
        const TextCodec* codec = db_.payload_store().text_codec();
        if (codec != nullptr && codec->member_values(stored, views_, lookup_, coded_, spans_, true))
          return hold_spans(coded_);
        const auto text = db_.payload_store().expand(stored, expanded_);
        return text && read_text(*text);
      }
      case PayloadKind::Packed: {
        const FieldTable* table = db_.payload_store().field_table.get();
        if (table == nullptr) return false;
        const std::string_view body = db_.payload_store().packed_body(stored);
        if (table != ids_table_ || table->names.size() != ids_names_) {
          ids_table_ = table;
          ids_names_ = table->names.size();
          ids_.clear();
          for (const std::string& name : names_) {
            const auto it = table->ids.find(name);
            // An id past the table's names: no member has it.
            ids_.push_back(it != table->ids.end() ? it->second : static_cast<std::uint32_t>(ids_names_));
          }
          packed_at_.resize(names_.size());
          packed_ends_.resize(names_.size());
        }
        values_.clear();
        if (!packed_body_members(body, *table, ids_, packed_at_) ||
            !append_packed_value_texts(body, packed_at_, *table, values_, packed_ends_)) {
          return false;
        }
        std::size_t at = 0;
        for (std::size_t k = 0; k < names_.size(); ++k) {
          found_[k] = Held{};
          if (packed_at_[k] == kNoPackedMember) continue;
          found_[k] = Held{true, true, at, packed_ends_[k] - at};
          at = packed_ends_[k];
        }
        return true;
      }
      case PayloadKind::Json: break;
    }
    return read_text(stored);
  }

  bool read_text(std::string_view text) {
    return json_member_spans(text, views_, spans_, stamped_only_) && hold_spans(text);
  }

  // Holds the values the spans locate in `text`, in place where they are compact; false when one
  // of them does not parse.
  bool hold_spans(std::string_view text) {
    values_.clear();
    source_ = text;
    for (std::size_t k = 0; k < names_.size(); ++k) {
      found_[k] = Held{};
      if (!spans_[k]) continue;
      const std::string_view slice = text.substr(spans_[k]->begin, spans_[k]->end - spans_[k]->begin);
      if (spans_[k]->compact || is_compact_value(slice, number_scratch_)) {
        found_[k] = Held{true, false, spans_[k]->begin, slice.size()};
        continue;
      }
      const std::optional<json::Value> value = slice_json_value(slice);
      if (!value) return false;
      hold(k, &*value);
    }
    return true;
  }

  void hold(std::size_t k, const json::Value* value) {
    found_[k] = Held{};
    if (value == nullptr) return;
    const std::size_t at = values_.size();
    json::write(*value, values_);
    found_[k] = Held{true, true, at, values_.size() - at};
  }

  // Appends the row: its size is worked out first (at most that: a comma fewer), so that the
  // string grows once.
  void write_row(std::string& out) {
    std::size_t size = 2;
    for (const Slot& slot : slots_) {
      if (slot.score && (score_left_out_ || !score_.empty())) size += slot.head.size() + score_.size() + 1;
      for (std::size_t k : slot.members) {
        if (!found_[k].present) continue;
        size += slot.head.size() + found_[k].length + 1;
        break;
      }
    }
    const std::size_t at = out.size();
    out.resize(at + size);
    char* p = out.data() + at;
    *p++ = '{';
    const char* first = p;
    for (const Slot& slot : slots_) {
      if (slot.score && (score_left_out_ || !score_.empty())) {
        if (p != first) *p++ = ',';
        p = std::copy_n(slot.head.data(), slot.head.size(), p);
        score_at_ = static_cast<std::size_t>(p - (out.data() + at));
        p = std::copy_n(score_.data(), score_.size(), p);
        continue;
      }
      for (std::size_t k : slot.members) {
        const Held& held = found_[k];
        if (!held.present) continue;
        if (p != first) *p++ = ',';
        p = std::copy_n(slot.head.data(), slot.head.size(), p);
        p = std::copy_n((held.own ? values_.data() : source_.data()) + held.at, held.length, p);
        break;
      }
    }
    *p++ = '}';
    out.resize(static_cast<std::size_t>(p - out.data()));
  }

  // A projection names few members: its lists are held in place.
  template <class T>
  using Few = absl::InlinedVector<T, 4>;

  const Database& db_;
  Few<std::string> names_;
  Few<std::string_view> views_;
  bool key_only_ = false;      // the one name is `_key`
  bool stamped_only_ = false;  // every name is one a put appends
  Few<Slot> slots_;
  // Where the compact text of a member's value lies: in `values_`, or in place in the text read.
  struct Held {
    bool present = false;
    bool own = false;
    std::size_t at = 0;
    std::size_t length = 0;
  };

  Few<std::optional<FieldSpan>> spans_;  // of the values in the text read
  Few<Held> found_;
  std::string_view source_;      // the text read
  std::string_view score_;       // the score members' value text
  bool score_left_out_ = false;  // the score members' value is left out
  std::size_t score_at_ = 0;     // where it goes in the row written last
  std::string values_;           // values written here
  std::string coded_;            // the wanted values of a coded payload
  std::string expanded_;         // a coded payload as text
  std::string number_scratch_;
  TextCodec::MemberLookup lookup_;
  // The packed ids of the names in the field table they were looked up in (it only grows).
  const FieldTable* ids_table_ = nullptr;
  std::size_t ids_names_ = 0;
  std::vector<std::uint32_t> ids_;
  std::vector<std::size_t> packed_at_;
  std::vector<std::size_t> packed_ends_;
};

// The row of a present node with its whole payload: as compact text when it is coded or packed, or
// stored as JSON that gives one, otherwise as the parsed value.
HitRow payload_row(const Database& db, NodeId id, const NodeSlug& node, PayloadTexts texts, std::string& scratch,
                   std::string& expanded, CompactScratch& compact_scratch) {
  const auto stored = db.payload_store().bytes(node.payload_offset, node.payload_len, scratch);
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
  // Coded bytes decode the same later, against the same (or a grown) codec: a row whose payload is
  // never read costs no decoding.
  if (stored && texts == PayloadTexts::Stored && payload_kind(*stored) == PayloadKind::Coded) {
    if (std::shared_ptr<const TextCodec> codec = db.payload_store().shared_text_codec()) {
      HitRow row = stored_row(*stored, nullptr);
      row.coded_names = std::move(codec);
      return row;
    }
  }
  if (stored && db.payload_store().coded_row_text(*stored, text)) return text_row();
  const bool packed = stored && payload_kind(*stored) == PayloadKind::Packed;
  // The blob decodes the same later, against the same (or a grown) table.
  if (packed && texts == PayloadTexts::Stored && db.payload_store().field_table)
    return stored_row(*stored, db.payload_store().field_table);
  // Written into the reused buffer, then copied out at its size.
  if (packed && db.payload_store().packed_text(*stored, expanded)) {
    text = expanded;
    return text_row();
  }
  const auto bytes = stored ? db.payload_store().expand(*stored, expanded) : std::nullopt;
  const bool json = bytes && payload_kind(*bytes) == PayloadKind::Json;
  // The payload's value is that of these bytes alone, so reading them can wait.
  if (json && texts == PayloadTexts::Stored) return stored_row(*bytes, nullptr);
  if (json && compact_json_text(*bytes, text, compact_scratch)) return text_row();
  return HitRow{std::string(node.slug), db.node_payload_value(id), id, std::nullopt};
}

// A stored row as the caller would have had it built.
void settle_stored(HitRow& row) {
  if (!row.stored) return;
  row.stored = false;
  try {
    row.text = row.pending_score
                   ? scored_row_text(stored_bytes(row), *row.pending_score)
                   : stored_payload_text(stored_bytes(row), row.packed_names.get(), row.coded_names.get());
  } catch (const DamagedPayload& damaged) {
    throw_damaged_payload_of("'" + row.slug + "'", damaged.fault());
  }
  row.in_place = {};
  row.packed_names.reset();
  row.coded_names.reset();
  row.text_block.reset();
  row.pending_score.reset();
}

}  // namespace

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

std::optional<std::string> stored_payload_text(std::string_view stored, const FieldTable* packed_names,
                                               const TextCodec* coded_names) {
  std::string text;
  if (coded_names != nullptr) {
    if (coded_names->row_text(stored, text)) return text;
    // The text tells (see TextCodec::row_text).
    std::string decoded;
    if (!coded_names->decode(stored, decoded)) return std::nullopt;
    return stored_payload_text(decoded);
  }
  if (packed_names != nullptr) {
    if (append_payload_blob_text(stored, *packed_names, text)) return text;
    require_intact_blob(stored);
    return std::nullopt;
  }
  CompactScratch compact_scratch;
  if (compact_json_text(stored, text, compact_scratch)) return text;
  if (auto value = json::parse_or_none(stored)) return json::to_string(*value);
  // Every node's text is one JSON object: stored text that is none was damaged in its file.
  if (!stored.empty()) throw DamagedPayload(stored, PayloadFault::NotObject);
  return std::nullopt;
}

std::vector<HitRow> build_payload_rows(const Database& db, std::span<const NodeId> ids, PayloadTexts texts) {
  std::vector<HitRow> rows;
  rows.reserve(ids.size());
  std::string scratch;
  std::string expanded;
  CompactScratch compact_scratch;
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
      for (NodeId id : block) db.nodes().prefetch(id);
      for (std::size_t i = 0; i < block.size(); ++i) {
        const auto at = db.nodes().prefetch_slug(block[i]);
        asked[i] = at.has_value();
        if (at) db.payload_store().prefetch(at->offset, at->length);
      }
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      nodes[i] = db.node_slug(block[i]);
      if (ahead && nodes[i] && !asked[i]) db.payload_store().prefetch(nodes[i]->payload_offset, nodes[i]->payload_len);
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (nodes[i]) {
        rows.push_back(db.reading_payload_of(
            block[i], [&] { return payload_row(db, block[i], *nodes[i], texts, scratch, expanded, compact_scratch); }));
      }
    }
    check_interrupt(block.size());
  }
  return rows;
}

bool reads_members_only(const std::vector<Column>& projection) {
  return !projection.empty() &&
         std::all_of(projection.begin(), projection.end(), [](const Column& c) { return c.member() != nullptr; });
}

std::vector<HitRow> build_member_rows(const Database& db, std::span<const NodeId> ids,
                                      const std::vector<Column>& projection, PayloadTexts texts,
                                      std::span<const std::optional<NodeSlug>> file_slugs, const RowScores& scores) {
  MemberRowWriter writer(db, projection, scores.names);
  std::string score_text;
  std::vector<HitRow> rows;
  rows.reserve(ids.size());
  // Rows for a caller that takes stored texts are written back to back into blocks they share, so
  // that a row costs no allocation of its own; the others get a text each. A block is closed once
  // it holds kBlockBytes, so that none is copied as it grows or taken from the system on its own.
  constexpr std::size_t kBlockBytes = 32 * 1024;
  const bool in_block = texts == PayloadTexts::Stored;
  std::string row_texts;
  std::vector<std::size_t> ends;  // per row: where its text ends in its block
  std::size_t block_first = 0;    // the first row of the block being written
  const auto new_block = [&] { row_texts.reserve(std::min(kBlockBytes + 1024, (ids.size() - rows.size()) * 24)); };
  const auto close_block = [&] {
    if (rows.size() == block_first) return;
    const auto shared = std::make_shared<const std::string>(std::move(row_texts));
    std::size_t begin = 0;
    for (std::size_t i = block_first; i < rows.size(); ++i) {
      rows[i].in_place = std::string_view(*shared).substr(begin, ends[i] - begin);
      rows[i].text_block = shared;
      begin = ends[i];
    }
    block_first = rows.size();
    row_texts = std::string();
  };
  if (in_block) {
    ends.reserve(ids.size());
    new_block();
  }
  std::string line;  // the row being written
  std::string& out = in_block ? row_texts : line;
  std::string scratch;  // payload bytes read here
  // Payloads the store does not hold in memory are read together, once the first one is met.
  absl::flat_hash_map<NodeId, std::string> fetched;
  bool fetch_asked = false;
  const auto fetch_rest = [&](std::size_t from) {
    fetch_asked = true;
    std::vector<NodeId> wanted;
    for (std::size_t i = from; i < ids.size(); ++i) {
      const std::optional<PayloadLocation> at = !file_slugs.empty() && file_slugs[i]
                                                    ? std::optional<PayloadLocation>(PayloadLocation{
                                                          file_slugs[i]->payload_offset, file_slugs[i]->payload_len})
                                                    : db.payload_location(ids[i]);
      if (at && at->length <= kPrefetchMax && !db.payload_store().resident(at->offset, at->length)) {
        wanted.push_back(ids[i]);
      }
    }
    if (wanted.size() > 1) fetched = db.fetch_payloads(wanted);
  };

  // A block of rows at a time, as build_payload_rows reads them: their records, then their slugs
  // and both ends of their payloads (a coded payload is read from its start, a text from its end),
  // are asked for before any is read, each record looked up once. Nodes the topology files serve
  // are looked up together.
  constexpr std::size_t kBlock = 16;
  const bool ahead = ids.size() > 1;
  std::array<std::optional<NodeSlug>, kBlock> nodes;
  std::array<std::optional<std::string_view>, kBlock> keys;  // a held node's `_key` read from its slug
  // Whether a `_key` read from the payload is recorded when the slug gives it: for the nodes whose
  // slugs were read where such records are consulted.
  std::array<bool, kBlock> learn{};
  std::array<NodeId, kBlock> asked;
  std::array<std::size_t, kBlock> at_asked;
  std::array<std::optional<NodeModel::SlugRead>, kBlock> reads;
  const auto prefetch_payload = [&](std::uint64_t offset, std::uint32_t length) {
    if (length <= kPrefetchMax) db.payload_store().prefetch(offset, length);
  };
  for (std::size_t start = 0; start < ids.size(); start += kBlock) {
    const std::span<const NodeId> ids_block = ids.subspan(start, std::min(kBlock, ids.size() - start));
    std::size_t held = 0;
    for (std::size_t i = 0; i < ids_block.size(); ++i) {
      nodes[i].reset();
      keys[i].reset();
      learn[i] = false;
      if (!file_slugs.empty() && file_slugs[start + i]) {
        nodes[i] = file_slugs[start + i];
        if (ahead) prefetch_payload(nodes[i]->payload_offset, nodes[i]->payload_len);
      } else {
        asked[held] = ids_block[i];
        at_asked[held++] = i;
      }
    }
    // A `_key` alone is read from the slug where it can be: the payload is read only without it.
    const bool payloads_ahead = ahead && !writer.key_only();
    db.nodes().read_slugs(std::span<const NodeId>(asked.data(), held),
                          std::span<std::optional<NodeModel::SlugRead>>(reads.data(), held),
                          [&](std::size_t, PayloadLocation at) {
                            if (payloads_ahead) prefetch_payload(at.offset, at.length);
                          });
    std::size_t filed = 0;
    for (std::size_t j = 0; j < held; ++j) {
      const std::size_t i = at_asked[j];
      if (reads[j]) {
        nodes[i] = reads[j]->node;
        keys[i] = reads[j]->key;
        learn[i] = !keys[i];
        // A `_key` the slug does not give is read from the payload after all.
        if (ahead && writer.key_only() && !keys[i]) prefetch_payload(nodes[i]->payload_offset, nodes[i]->payload_len);
      } else {
        asked[filed] = ids_block[i];
        at_asked[filed++] = i;
      }
    }
    if (filed > 0) {
      const std::vector<std::optional<NodeModel::SlugRead>> looked_up =
          topology_slug_reads(db, std::span<const NodeId>(asked.data(), filed));
      for (std::size_t j = 0; j < filed; ++j) {
        if (!looked_up[j]) continue;
        const std::size_t i = at_asked[j];
        nodes[i] = looked_up[j]->node;
        keys[i] = looked_up[j]->key;
        learn[i] = !keys[i];
        if (ahead && (!writer.key_only() || !keys[i]))
          prefetch_payload(nodes[i]->payload_offset, nodes[i]->payload_len);
      }
    }
    for (std::size_t i = 0; i < ids_block.size(); ++i) {
      const NodeId id = ids_block[i];
      if (!nodes[i]) continue;
      const NodeSlug& node = *nodes[i];
      if (!in_block) line.clear();
      // A stored row's one score member is written out when the row is read.
      const bool score_later = in_block && scores.names.size() == 1 && !node.slug.empty();
      if (score_later) {
        writer.leave_score_out();
      } else if (!scores.names.empty()) {
        // As a score column sets it on a node row (exec/score_steps).
        score_text.clear();
        if (!node.slug.empty()) json::write_f64(scores.values[start + i], score_text);
        writer.set_score(score_text);
      }
      // A node put with its slug's key as `_key` has it read from the slug.
      const std::optional<std::string_view> key = writer.key_only() ? keys[i] : std::nullopt;
      if (key) writer.write_key(*key, out);
      const bool written = key || db.reading_payload_of(id, [&] {
        if (node.payload_len > kPrefetchMax) {
          if (const auto held = db.payload_store().resident(node.payload_offset, node.payload_len))
            return writer.write_stored(*held, out);
          // Its last bytes first (a stamped text ends with the system members); the whole payload
          // when they cannot vouch for every member, and the document when its text cannot.
          const auto preview = db.payload_preview(id);
          if (!preview) return false;
          if (payload_kind(preview->head) == PayloadKind::Json && writer.write_tail(preview->tail, out)) return true;
          const auto stored = db.payload_store().bytes(node.payload_offset, node.payload_len, scratch);
          if (!stored) {
            writer.write_document(std::nullopt, out);
          } else if (!writer.write_stored(*stored, out)) {
            writer.write_document(db.node_payload_value(id), out);
          }
          return true;
        }
        std::optional<std::string_view> stored = db.payload_store().resident(node.payload_offset, node.payload_len);
        if (!stored) {
          if (!fetch_asked) fetch_rest(start + i);
          if (auto it = fetched.find(id); it != fetched.end()) {
            stored = it->second;
          } else {
            stored = db.payload_store().bytes(node.payload_offset, node.payload_len, scratch);
          }
        }
        return stored && writer.write_stored(*stored, out);
      });
      if (!written) {
        // A large payload that cannot be read has no row; any other is read as the document.
        if (node.payload_len > kPrefetchMax && !db.payload_store().resident(node.payload_offset, node.payload_len))
          continue;
        writer.write_document(db.node_payload_value(id), out);
      }
      // A `_key` read from the payload that the slug gives is read from the slug next time (the
      // row of a large payload may view its tail, gone by now).
      if (writer.key_only() && learn[i] && node.payload_len <= kPrefetchMax) {
        const std::optional<std::string_view> text = writer.first_value_text();
        if (text && NodeModel::is_slug_key_text(node.slug, *text)) db.learn_slug_key(id, *text);
      }
      if (in_block) {
        ends.push_back(row_texts.size());
        HitRow& row = rows.emplace_back();
        row.slug.assign(node.slug);
        row.node_id = id;
        row.stored = true;
        if (score_later) row.pending_score = HitRow::PendingScore{scores.values[start + i], writer.score_at()};
        if (row_texts.size() >= kBlockBytes) {
          close_block();
          new_block();
        }
      } else {
        rows.push_back(HitRow{std::string(node.slug), std::nullopt, id, line});
      }
    }
    check_interrupt(ids_block.size());
  }
  if (in_block) close_block();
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
  const TableSchema* schema = db.indexes().schema(*name);
  if (schema == nullptr) return;

  std::vector<std::pair<const std::string*, const VectorStore*>> columns;
  for (const FieldDef& field : schema->fields) {
    if (field.ty != ColumnType::Vector) continue;
    if (projection != nullptr &&
        std::none_of(projection->begin(), projection->end(), [&](const Column& c) { return c.name() == field.name; })) {
      continue;
    }
    if (const VectorStore* store = db.vectors().vector_store(field.name)) columns.emplace_back(&field.name, store);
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
