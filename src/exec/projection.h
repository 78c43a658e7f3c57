// Node rows of a plain SELECT: whole payloads, or the decoded columns of a projection under their
// output names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_data.h"
#include "exec/hit_row.h"
#include "plan/step.h"

namespace varnoke {

class Database;

// One row per id whose node exists, in id order: the whole payload without a projection, else an
// object of the columns that have a value, under their output names. Computed columns allowed.
std::vector<HitRow> build_projected_rows(const Database& db, std::span<const NodeId> ids,
                                         const std::vector<Column>* projection);
// Whole-payload rows (no projection) for the caller as they are: a payload whose stored JSON text
// is compact, or only needs its top-level members put in order, comes as `text`, any other as
// `value`.
std::vector<HitRow> build_payload_rows(const Database& db, std::span<const NodeId> ids,
                                       PayloadTexts texts = PayloadTexts::Compact);
// The compact JSON text a whole-payload row gives for a payload stored as the JSON text `stored`:
// the text itself made compact, else that of its parsed value; none for empty text, and
// DamagedPayload (PayloadFault::NotObject) for text that does not parse. With `packed_names`,
// `stored` is a packed blob and the text is its decoded one, none when it does not decode; with
// `coded_names`, coded bytes, and the text that of their decoded text.
std::optional<std::string> stored_payload_text(std::string_view stored, const FieldTable* packed_names = nullptr,
                                               const TextCodec* coded_names = nullptr);
// True when every column of the (non-empty) projection reads one top-level member, under its name
// or an alias.
bool reads_members_only(const std::vector<Column>& projection);

// A vector as the JSON array rows and stored members write it: each finite value as a number, any
// other as null.
json::Value vector_json(std::span<const float> values);
// build_projected_rows for such a projection, with each row as its compact text: the same text,
// written from the members' stored values without building the document. Payloads not held in
// memory are read together, large ones from their tail when it holds every member. `file_slugs`
// is empty or holds, per id, the node_slug() of a file node its caller read already (none: looked
// up here).
// With PayloadTexts::Stored the rows are stored rows viewing one block of row texts they share
// (HitRow::text_block), and a row's one score member has its value left to HitRow::pending_score.
// `scores`: members every row takes beside its columns, each set to the row's number.
struct RowScores {
  // Names in ascending bytewise order, none twice, none a column's output name, each written
  // without escapes.
  std::span<const std::string_view> names;
  std::span<const double> values;  // values[i] for ids[i]; a value that is not finite is null
};
std::vector<HitRow> build_member_rows(const Database& db, std::span<const NodeId> ids,
                                      const std::vector<Column>& projection, PayloadTexts texts = PayloadTexts::Compact,
                                      std::span<const std::optional<NodeSlug>> file_slugs = {},
                                      const RowScores& scores = {});

// Adds the declared vector columns of the pipeline's first Collection's table to every object row:
// all of them without a projection, else those the projection names exactly. Rows that carry
// `text` get their `value` from it first (a stored text made compact first).
void attach_vector_columns(const Database& db, std::vector<HitRow>& rows, const std::vector<Column>* projection,
                           std::span<const Step> steps);

}  // namespace varnoke
