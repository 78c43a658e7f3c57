// The result row of every query: a node's slug and id with its payload or projected columns, or a
// grouped / aggregate / MATCH row with an empty slug and id 0.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "common/node_id.h"

namespace varnoke {

class FieldTable;
class TextCodec;

struct HitRow {
  std::string slug;                  // empty for rows that stand for no single node
  std::optional<json::Value> value;  // absent only when a whole-payload row's payload cannot be read
  NodeId node_id = 0;                // 0 where the slug is empty; never leaves the engine
  // The value's compact JSON text, set instead of `value` for a whole-payload row whose stored
  // text already is that text (it then goes to the caller without a parse and a rewrite), and for
  // a row of top-level members written from their stored texts.
  std::optional<std::string> text;
  // Set only for callers that asked for stored texts: the row holds the payload's stored JSON text
  // as it is, its packed blob when `packed_names` is set or its coded bytes when `coded_names` is,
  // and stored_payload_text(stored_bytes(row), packed_names.get(), coded_names.get()) gives what
  // the row stands for.
  bool stored = false;
  // The field table a stored packed blob decodes against (tables only grow, so it decodes the same
  // whenever it is read).
  std::shared_ptr<const FieldTable> packed_names = nullptr;
  // The same for coded bytes: the codec of the store that holds them.
  std::shared_ptr<const TextCodec> coded_names = nullptr;
  // A stored row's bytes are in `text`, or, when the store keeps them in memory or mapped, viewed
  // there: valid until the database changes, for a caller that copies them out before it lets any
  // change run.
  std::string_view in_place = {};
  // For a stored row of top-level members written here: the block of row texts `in_place` views,
  // shared by the rows of one result, each row's bytes already its compact text.
  std::shared_ptr<const std::string> text_block = nullptr;
  // For such a row, a score member whose value is left out of `in_place` until the row is read:
  // the score, and where in the bytes its text goes (see scored_row_text).
  struct PendingScore {
    double value = 0;
    std::size_t at = 0;
  };
  std::optional<PendingScore> pending_score = std::nullopt;
};

// The stored bytes of a row with `stored` set.
inline std::string_view stored_bytes(const HitRow& row) {
  return row.text ? std::string_view(*row.text) : row.in_place;
}

// Writes into `text` the compact text of row bytes `bytes` with the score's text put in at its
// place (a value that is not finite is null).
inline void write_scored_row_text(std::string_view bytes, const HitRow::PendingScore& score, std::string& text) {
  text.assign(bytes.substr(0, score.at));
  json::write_f64(score.value, text);
  text.append(bytes.substr(score.at));
}

inline std::string scored_row_text(std::string_view bytes, const HitRow::PendingScore& score) {
  std::string text;
  write_scored_row_text(bytes, score, text);
  return text;
}

// How whole-payload rows carry a payload stored as JSON or packed: as the row's compact text or
// value, or as the stored bytes themselves, for a caller that makes them compact text only when
// they are read.
enum class PayloadTexts { Compact, Stored };

}  // namespace varnoke
