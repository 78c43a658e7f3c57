// Node rows of a plain SELECT and the executor's reading of encoded column names: each column's
// output name, which columns are aggregates, which are plain fields.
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

// The member name a column's value lands under: the alias of "__AS__" alias 0x01 column; the
// lower-cased function of "__AGG__" ("count" for COUNTD); the last path segment of a JSON path;
// "case"; the field of "__ST_AsGeoJSON__"; the name itself otherwise (computed columns included).
std::string output_column_name(std::string_view name);
// The column without one "__AS__" alias 0x01 prefix (unchanged when it has none).
std::string_view strip_alias(std::string_view name);
// The aggregate text ("__AGG__" FN ["__" field]) of an aggregate column; none for any other column.
std::optional<std::string_view> aggregate_column(std::string_view name);

// One row per id whose node exists, in id order: the whole payload without a projection, else an
// object of the columns that have a value, under their output names. Computed columns allowed.
std::vector<HitRow> build_projected_rows(const Database& db, std::span<const NodeId> ids,
                                         const std::vector<std::string>* projection);
// Whole-payload rows (no projection) for the caller as they are: a payload whose stored JSON text
// is compact, or only needs its top-level members put in order, comes as `text`, any other as
// `value`.
std::vector<HitRow> build_payload_rows(const Database& db, std::span<const NodeId> ids,
                                       PayloadTexts texts = PayloadTexts::Compact);
// The compact JSON text a whole-payload row gives for a payload stored as the JSON text `stored`:
// the text itself made compact, else that of its parsed value; none when it does not parse.
std::optional<std::string> stored_payload_text(std::string_view stored);
// The same for a projection of plain fields only, reading payloads in batches and large payloads
// from their tail when it holds every column.
std::vector<HitRow> build_plain_field_rows(const Database& db, std::span<const NodeId> ids,
                                           const std::vector<std::string>& projection);

// Adds the declared vector columns of the pipeline's first Collection's table to every object row:
// all of them without a projection, else those the projection names exactly. Rows that carry
// `text` get their `value` from it first (a stored text made compact first).
void attach_vector_columns(const Database& db, std::vector<HitRow>& rows, const std::vector<std::string>* projection,
                           std::span<const Step> steps);

}  // namespace varnoke
