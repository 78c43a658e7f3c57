// The module's four classes: their instance layouts, their type objects (created once per process)
// and the constructors the binding uses to make instances.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "convert.h"
#include "exec/hit_row.h"
#include "py.h"
#include "sql/plan_cache.h"
#include "sql/token.h"
#include "stmt/session.h"

namespace varnoke {
class Database;
class FieldTable;
}  // namespace varnoke

namespace varnoke::py {

// A DB handle: the open Database (null once closed), the handle's statement session (its open
// transaction and view definitions), the borrow flag (0 free, n > 0 shared borrows,
// kExclusiveBorrow while one exclusive borrow is held) and the id of the process that opened it.
struct DbObject {
  PyObject_HEAD std::unique_ptr<Database> database;
  stmt::Session session;
  std::int64_t borrow;
  std::int64_t owner;
};
inline constexpr std::int64_t kExclusiveBorrow = -1;

// A hit whose payload is still its stored bytes (stored JSON text, a packed blob when
// `packed_names` is set, coded bytes when `coded_names` is) keeps them inline, after the object's
// fields (ob_size bytes, in the object's own allocation rather than a heap block of their own), and
// makes them compact text, in `payload` (or inline, for JSON text), when first read.
struct HitObject {
  PyObject_VAR_HEAD std::string slug;
  std::optional<std::string> payload;
  bool stored_payload;
  bool compact_payload;  // the stored bytes are the payload's compact text already
  // A compact text still without its score member's value, which goes in at `score.at`.
  bool score_pending;
  HitRow::PendingScore score;
  std::shared_ptr<const FieldTable> packed_names;
  std::shared_ptr<const TextCodec> coded_names;
};

struct EdgeHitObject {
  PyObject_HEAD std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

// The token list of one SQL text, its final Eof included, with the plan of its last run.
struct PreparedQueryObject {
  PyObject_HEAD sql::PreparedPlan prepared;
};

// The type objects; each is created on first use and lives as long as the process. A type that
// cannot be created throws InternalAbort "failed to create type object for <name>".
PyTypeObject* db_type();
PyTypeObject* hit_type();
PyTypeObject* edge_hit_type();
PyTypeObject* prepared_query_type();

// A new plain DB owning `database` (open_paged, open_read_only, open_s3). If the object cannot be
// allocated, the database is dropped and the call aborts.
Ref wrap_database(std::unique_ptr<Database> database);
// Takes the database out of the handle, leaving it closed, and drops it with the session's
// transaction and views; nothing when closed. In a process other than the one that opened the
// handle (a fork's child) the database is let go of without being dropped: dropping it would write
// to the opener's files (the log's held frames, a compaction on close).
void close_db_object(DbObject* handle);

// Whether the handle was opened by this process; every call from another one is refused, with
// OSError kOtherProcessMessage, save closing it.
bool opened_here(const DbObject* handle);

Ref make_hit(std::string&& slug, std::optional<std::string>&& payload);
// A hit of a payload's stored bytes (a packed blob when `packed_names` is set, coded bytes when
// `coded_names` is), copied in.
Ref make_stored_hit(std::string&& slug, std::string_view stored, std::shared_ptr<const FieldTable> packed_names,
                    std::shared_ptr<const TextCodec> coded_names);
// A hit whose payload is the compact JSON text `text`, copied in, with `score`'s text put in when
// there is one.
Ref make_text_hit(std::string&& slug, std::string_view text,
                  const std::optional<HitRow::PendingScore>& score = std::nullopt);
Ref make_edge_hit(std::optional<std::string> from_slug, std::optional<std::string> to_slug,
                  std::optional<std::string> edge_type, std::optional<std::string> meta_json);
Ref make_prepared_query(std::vector<sql::Token> tokens);

// The compact JSON text of an optional value.
std::optional<std::string> json_text(const std::optional<json::Value>& value);

// A list of Hit from engine rows (fields `slug`, optional JSON `value` and optional `text`, the
// value's compact text when the engine has it, or the stored bytes with `stored`, `packed_names`
// and `coded_names`), consuming the rows.
template <class Rows>
Ref hit_list(Rows&& rows) {
  return build_list(rows.size(), [&](std::size_t i) {
    auto& row = rows[i];
    if (row.text_block) return make_text_hit(std::move(row.slug), row.in_place, row.pending_score);
    if (row.stored) {
      return make_stored_hit(std::move(row.slug), stored_bytes(row), std::move(row.packed_names),
                             std::move(row.coded_names));
    }
    return make_hit(std::move(row.slug), row.text ? std::move(row.text) : json_text(row.value));
  });
}

// A list of Hit from result objects (an empty slug and the object's compact text), consuming them.
Ref object_hit_list(std::vector<json::Object>&& objects);

// A list of EdgeHit from engine edge rows (optional `from`, `to`, `edge_type`, optional JSON
// `meta`), consuming the rows.
template <class Rows>
Ref edge_hit_list(Rows&& rows) {
  return build_list(rows.size(), [&](std::size_t i) {
    auto& row = rows[i];
    return make_edge_hit(std::move(row.from), std::move(row.to), std::move(row.edge_type), json_text(row.meta));
  });
}

}  // namespace varnoke::py
