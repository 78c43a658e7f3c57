#include "exec/score_steps.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/interrupt.h"
#include "common/raw_scan.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/frame.h"
#include "exec/search_steps.h"
#include "exec/stable_sort.h"
#include "exec/vector_steps.h"
#include "plan/plan_depth.h"
#include "plan/score_eval.h"
#include "text/bm25.h"

namespace varnoke {

namespace {

json::Value payload_or_null(const Database& db, NodeId id) {
  auto value = db.node_payload_value(id);
  return value ? std::move(*value) : json::Value();
}

// Whether the expression reads members of the document (its fields or its geometry).
bool reads_document(const ScoreExpr& expr, int depth = 0) {
  if (depth > kMaxPlanDepth) return true;
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Field> || std::is_same_v<T, ScoreExpr::StDistance>) {
          return true;
        } else if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                             std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          return reads_document(*e.left, depth + 1) || reads_document(*e.right, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          return reads_document(*e.operand, depth + 1);
        } else {
          return false;
        }
      },
      expr.v);
}

// Appends to `out` `row` (a compact JSON object, members in ascending bytewise order) with member
// `name` set to the JSON text `value`, as parsing it, setting the member and writing it out would
// give; false, with `out` as it was, when a key holds an escape, or the text is not such an object
// or cannot be delimited.
bool append_with_member(std::string_view row, std::string_view name, std::string_view value, std::string& out) {
  if (row.size() < 2 || row.front() != '{' || row.back() != '}') return false;
  // Where the member goes: [from, to) is replaced, `comma_before` / `comma_after` join it.
  std::size_t from = row.size() - 1;
  std::size_t to = from;
  bool placed = false;
  bool comma_before = row.size() > 2;
  bool comma_after = false;
  std::string_view previous;
  for (std::size_t at = 1; row.size() > 2;) {
    if (row[at] != '"') return false;
    const std::size_t key_end = row.find('"', at + 1);
    if (key_end == std::string_view::npos || key_end + 1 >= row.size() || row[key_end + 1] != ':') return false;
    const std::string_view key = row.substr(at + 1, key_end - at - 1);
    if (key.find('\\') != std::string_view::npos || (at > 1 && !(previous < key))) return false;
    previous = key;
    const std::optional<std::size_t> end = json_value_end(row, key_end + 2);
    if (!end || *end >= row.size()) return false;
    if (!placed && key == name) {
      from = at, to = *end, comma_before = false, placed = true;
    } else if (!placed && name < key) {
      from = to = at, comma_before = false, comma_after = true, placed = true;
    }
    if (row[*end] == '}') {
      if (*end + 1 != row.size()) return false;
      break;
    }
    if (row[*end] != ',') return false;
    at = *end + 1;
  }
  out.reserve(out.size() + row.size() + name.size() + value.size() + 4);
  out.append(row.substr(0, from));
  if (comma_before) out += ',';
  json::write_string(name, out);
  out += ':';
  out.append(value);
  if (comma_after) out += ',';
  out.append(row.substr(to));
  return true;
}

// `row` with member `name` set to `value` as append_with_member writes it; none when it cannot.
std::optional<std::string> with_member(std::string_view row, std::string_view name, std::string_view value) {
  std::string out;
  if (!append_with_member(row, name, value, out)) return std::nullopt;
  return out;
}

// `row` with a member per column, each set to `value`, written into `out` (emptied first); false when
// the row cannot take them in place. `scratch`: a buffer for the rows between.
bool with_members(std::string_view row, std::span<const ScoreProjection> columns, std::string_view value,
                  std::string& out, std::string& scratch) {
  out.clear();
  if (columns.empty()) return false;
  for (const ScoreProjection& column : columns) {
    scratch.clear();
    if (!append_with_member(row, column.column, value, scratch)) return false;
    out.swap(scratch);
    row = out;
  }
  return true;
}

}  // namespace

Bm25ScoreMap bm25_score_maps(std::span<const Bm25FieldIndex> indexes, const Bm25PairSet& pairs,
                             std::optional<std::span<const NodeId>> ids) {
  Bm25ScoreMap maps;
  for (const Bm25Key& pair : pairs) {
    const auto chosen =
        std::find_if(indexes.begin(), indexes.end(), [&](const Bm25FieldIndex& at) { return at.field == pair.first; });
    if (chosen == indexes.end() || chosen->index == nullptr) continue;
    auto scores = ids ? chosen->index->score_map(pair.second, *ids) : chosen->index->score_map(pair.second);
    room_for_one(maps);
    maps[pair] = std::move(scores);
  }
  return maps;
}

void apply_sort_by_expr(EvalFrame& f, const Step::SortByExpr& step) {
  VectorTermSet terms;
  collect_vector_refs(step.expr, terms);
  const VectorScoreMap vectors = vector_score_maps(f.db, terms, f.ids, false);
  Bm25PairSet pairs;
  collect_bm25_refs(step.expr, pairs);
  const Bm25ScoreMap bm25 =
      bm25_score_maps(f.plan != nullptr ? std::span(f.plan->score_bm25) : std::span<const Bm25FieldIndex>(), pairs);
  const SearchScores indexes(f.db);
  std::vector<std::pair<NodeId, double>> scored;
  scored.reserve(f.ids.size());
  for (NodeId id : f.ids) {
    scored.emplace_back(id, eval_score_expr(step.expr, id, payload_or_null(f.db, id), indexes, bm25, vectors));
    check_interrupt();
  }
  stable_sort_by_score(
      scored, [](const auto& s) { return s.second; }, step.ascending);
  for (std::size_t i = 0; i < scored.size(); ++i) f.ids[i] = scored[i].first;
}

namespace {

// Sets the score columns of rows of members from their known scores, as the general pass below
// would: the same member texts, in name order, written into the row's compact text, or set on its
// value when the text cannot take them in place. Rows written into a shared block of texts are
// written into a new one.
void attach_known_scores(std::vector<HitRow>& rows, const Step::ScoreProject& step, const KnownBm25Scores& known) {
  std::string number;
  std::string text;
  std::string scratch;
  std::string block;                                          // the new texts of the rows of a block, back to back
  std::vector<std::pair<std::size_t, std::size_t>> in_block;  // (row, end of its text in `block`)
  std::size_t next = 0;  // the rows come in the order of the ids, some of them missing
  for (std::size_t r = 0; r < rows.size(); ++r) {
    HitRow& row = rows[r];
    if (row.slug.empty()) continue;
    std::size_t at = next;
    while (at < known.ids.size() && known.ids[at] != row.node_id) ++at;
    if (at == known.ids.size())
      at = static_cast<std::size_t>(std::find(known.ids.begin(), known.ids.end(), row.node_id) - known.ids.begin());
    const double score = at < known.ids.size() ? known.scores[at] : 0.0;
    if (at < known.ids.size()) next = at + 1;
    const json::Value value = std::isfinite(score) ? json::Value(score) : json::Value();
    number.clear();
    json::write(value, number);
    const bool blocked = !row.value && !row.text && row.text_block != nullptr;
    if (blocked && with_members(row.in_place, step.projections, number, text, scratch)) {
      block += text;
      in_block.emplace_back(r, block.size());
      continue;
    }
    if (!row.value && row.text && with_members(*row.text, step.projections, number, text, scratch)) {
      row.text->swap(text);
      continue;
    }
    if (blocked) row.value = json::parse(row.in_place);
    if (!row.value && row.text) row.value = json::parse(*row.text);
    row.text.reset();
    row.stored = false;
    row.in_place = {};
    row.text_block.reset();
    if (!row.value || !row.value->is_object()) row.value = json::Value(json::Object());
    for (const ScoreProjection& column : step.projections) row.value->as_object().set(column.column, value);
  }
  if (in_block.empty()) return;
  const auto shared = std::make_shared<const std::string>(std::move(block));
  std::size_t begin = 0;
  for (const auto& [r, end] : in_block) {
    rows[r].in_place = std::string_view(*shared).substr(begin, end - begin);
    rows[r].text_block = shared;
    begin = end;
  }
}

}  // namespace

bool score_columns_known(const Step::ScoreProject& step, bool projected, const KnownBm25Scores& known) {
  return projected && known.term != nullptr &&
         std::all_of(step.projections.begin(), step.projections.end(), [&](const ScoreProjection& column) {
           const auto* term = std::get_if<ScoreExpr::Bm25>(&column.expr.v);
           return term != nullptr && *term == *known.term;
         });
}

std::optional<ScoreMemberNames> score_member_names(const Step::ScoreProject& step,
                                                   const std::vector<Column>& projection) {
  std::string quoted;
  const auto plain = [&](std::string_view name) {
    quoted.clear();
    json::write_string(name, quoted);
    return quoted.size() == name.size() + 2;
  };
  ScoreMemberNames names;
  for (const ScoreProjection& column : step.projections) {
    if (!plain(column.column)) return std::nullopt;
    names.emplace_back(column.column);
  }
  for (const Column& column : projection) {
    if (!plain(column.output_name())) return std::nullopt;
    for (std::string_view name : names) {
      if (name == column.name() || name == column.output_name()) return std::nullopt;
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void attach_score_columns(const Database& db, std::vector<HitRow>& rows, const Step::ScoreProject& step, bool projected,
                          std::span<const Bm25FieldIndex> bm25_indexes, const KnownBm25Scores& known_scores) {
  if (score_columns_known(step, projected, known_scores)) return attach_known_scores(rows, step, known_scores);
  Bm25ScoreMap known;
  if (known_scores.term != nullptr) {
    auto& by_id = known[Bm25Key(known_scores.term->field, known_scores.term->query)];
    reserve_whole(by_id, known_scores.ids.size());
    for (std::size_t i = 0; i < known_scores.ids.size(); ++i) by_id[known_scores.ids[i]] = known_scores.scores[i];
  }
  VectorTermSet terms;
  Bm25PairSet pairs;
  for (const ScoreProjection& column : step.projections) {
    collect_vector_refs(column.expr, terms);
    collect_bm25_refs(column.expr, pairs);
  }
  std::vector<NodeId> ids;
  for (const HitRow& row : rows) ids.push_back(row.node_id);
  const VectorScoreMap vectors = vector_score_maps(db, terms, ids, false);
  // The rows are usually few after a LIMIT: their own scores, not those of every document.
  for (const auto& [pair, scores] : known) pairs.erase(pair);
  Bm25ScoreMap bm25 = bm25_score_maps(bm25_indexes, pairs, std::span<const NodeId>(ids));
  for (auto& [pair, scores] : known) {
    room_for_one(bm25);
    bm25.emplace(pair, std::move(scores));
  }
  const SearchScores indexes(db);
  // With a projection the stored payload is read only for expressions that read it.
  const bool stored_read =
      projected && std::any_of(step.projections.begin(), step.projections.end(),
                               [](const ScoreProjection& column) { return reads_document(column.expr); });
  for (HitRow& row : rows) {
    if (row.slug.empty()) continue;
    const json::Value stored = stored_read ? payload_or_null(db, row.node_id) : json::Value();
    // A row of members written as compact text takes its score members into the text, with no parse
    // and no rewrite of the rest.
    if (projected && !row.value && row.text) {
      std::optional<std::string> text;
      std::string_view current = *row.text;
      for (const ScoreProjection& column : step.projections) {
        const double score = eval_score_expr(column.expr, row.node_id, stored, indexes, bm25, vectors);
        text = with_member(current, column.column,
                           json::to_string(std::isfinite(score) ? json::Value(score) : json::Value()));
        if (!text) break;
        current = *text;
      }
      if (text) {
        row.text = std::move(text);
        continue;
      }
    }
    if (!row.value && row.text) row.value = json::parse(*row.text);
    row.text.reset();
    if (!row.value || !row.value->is_object()) row.value = json::Value(json::Object());
    for (const ScoreProjection& column : step.projections) {
      const json::Value& document = projected ? stored : *row.value;
      const double score = eval_score_expr(column.expr, row.node_id, document, indexes, bm25, vectors);
      row.value->as_object().set(column.column, std::isfinite(score) ? json::Value(score) : json::Value());
    }
  }
}

}  // namespace varnoke
