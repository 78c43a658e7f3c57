#include "exec/aggregates.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/column_values.h"
#include "exec/member_places.h"
#include "exec/member_reads.h"
#include "exec/number_keys.h"
#include "exec/pipeline.h"
#include "exec/prefix_scan.h"
#include "exec/step_kinds.h"
#include "plan/columns.h"
#include "schema/scalar_key.h"

namespace varnoke {

namespace {

constexpr std::size_t kNoField = kNoMember;

// The numbers come from the indexes; they are fed in the result's order, as the payload row feeds
// them (a float sum depends on the order).
json::Object index_row(const Database& db, std::span<const FieldIndex> indexes, std::span<const Column> columns,
                       const std::vector<NodeId>& ids) {
  absl::flat_hash_set<NodeId> wanted;
  reserve_whole(wanted, ids.size());
  wanted.insert(ids.begin(), ids.end());
  absl::flat_hash_map<std::string, IndexNumbers> numbers;
  json::Object row;
  const auto is_wanted = [&](NodeId id) { return wanted.contains(id); };
  for (const Column& column : columns) {
    const AggregateColumn& spec = *column.aggregate();
    const IndexNumbers* field_numbers = nullptr;
    if (spec.field != "*") {
      auto it = numbers.find(spec.field);
      if (it == numbers.end()) {
        IndexNumbers field_map = index_numbers(*index_of(indexes, spec.field), is_wanted);
        room_for_one(numbers);
        it = numbers.emplace(spec.field, std::move(field_map)).first;
      }
      field_numbers = &it->second;
    }
    row.set(column.output_name(), aggregate_from_index(db, spec, ids, field_numbers));
  }
  return row;
}

// Of the nodes `tied` whose key is the end one, `end`, of a MIN or MAX: the exact end as written
// (end_passes). A key that is not whole is a float of that value; a whole one below 2^53 is one
// number, written as an integer by any node that does so; beyond, it may stand for several.
ExactNumber exact_end(const Database& db, const std::string& field, std::span<const NodeId> tied, double end,
                      bool max) {
  if (std::trunc(end) != end) return ExactNumber::floating(end);
  std::optional<ExactNumber> best;
  const auto consider = [&](const ExactNumber& n) {
    if (!n.is_none() && (!best || end_passes(n, *best, max))) best = n;
  };
  if (may_round(end)) {
    for (const ExactNumber& n : number_keys(db, tied, field).numbers) consider(n);
  } else {
    // Nodes one at a time, until one writes the number as an integer, which none passes.
    for (std::size_t k = 0; k < tied.size() && !(best && best->is_integer()); ++k)
      consider(node_number(db, tied[k], field));
  }
  return best.value_or(ExactNumber::floating(end));
}

// The smallest (or largest) number the ordered index of `field` holds, read at that end of its
// numbers; none when it holds no number.
std::optional<ExactNumber> index_end_number(const Database& db, OrderedIndexRef index, const std::string& field,
                                            bool max) {
  std::optional<ExactNumber> end;
  // Numbers lie between the Null and Bool keys and the strings: a walk from either end passes
  // the keys of the other kinds on its side.
  ordered_index_scan_all(index, max, [&](const ScalarKey& key, IdRange ids) {
    if (key.kind() != ScalarKind::Number) return max ? key.kind() == ScalarKind::Str : key.kind() != ScalarKind::Str;
    const double x = key.as_number();
    if (std::isnan(x) || ids.empty()) return true;
    const std::vector<NodeId> tied(ids.begin(), ids.end());
    end = exact_end(db, field, tied, x, max);
    return false;
  });
  return end;
}

// A whole collection's MIN and MAX columns over indexed fields (and its COUNT(*)): each read at an
// end of its field's index, without listing the members. None when the steps narrow the members or
// another column needs every row.
std::optional<json::Object> index_end_row(const Database& db, std::span<const Step> steps,
                                          std::span<const Column> columns, std::span<const FieldIndex> indexes) {
  if (steps.size() != 2 || !step_is<Step::Collection>(steps[0]) || !step_is<Step::Select>(steps[1])) {
    return std::nullopt;
  }
  json::Object row;
  for (const Column& column : columns) {
    const AggregateColumn& spec = *column.aggregate();
    if (spec.count_star()) {
      const std::optional<std::uint64_t> count = collection_count(db, steps);
      if (!count) return std::nullopt;
      row.set(column.output_name(), json::Value(*count));
      continue;
    }
    const bool max = spec.function == AggregateFunction::Max;
    if (!max && spec.function != AggregateFunction::Min) return std::nullopt;
    const std::optional<ExactNumber> end = index_end_number(db, *index_of(indexes, spec.field), spec.field, max);
    AggState state = new_agg_state(spec);
    if (end) feed_agg_number(state, *end);
    row.set(column.output_name(), finish_aggregate(state));
  }
  return row;
}

// COUNT(*) alone: a whole collection counts its members without listing them.
std::uint64_t count_rows(const Database& db, std::span<const Step> steps, const AccessPlan& plan) {
  if (const auto n = collection_count(db, steps)) return *n;
  return run_steps(db, steps, plan).size();
}

// Feeds a COUNT(DISTINCT) accumulator the values of its field over a large set: strings by their
// codes in the kept text column and numbers by their keys in the number column, each distinct one
// written once; the nodes neither column keys (other kinds, unreadable payloads) are read.
void count_distinct_from_columns(const Database& db, std::span<const NodeId> ids, AggState& state) {
  // Both columns are filled by one read of each node they lack.
  const std::span<const std::string> field(&state.field, 1);
  const ColumnValues values = column_values(db, ids, field, field, false);
  const TextColumns::Column& texts = *values.text_columns.front();
  const std::vector<std::uint32_t>& codes = values.texts.front();
  std::vector<char> seen_code(texts.text_count(), 0);
  std::vector<std::size_t> not_text;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (codes[at] == TextColumns::kNotText) {
      not_text.push_back(at);
    } else {
      seen_code[codes[at]] = 1;
    }
  }
  const NumberKeys keys = number_keys(db, ids, not_text, state.field);
  state.rows += ids.size() - keys.unkeyed.size();
  // Each distinct key's text, as the payload path writes it.
  const auto add = [&](const json::Value& value) {
    std::string text = json::to_string(value);
    room_for_one(*state.distinct);
    state.distinct->insert(std::move(text));
  };
  for (std::size_t code = 0; code < seen_code.size(); ++code) {
    if (seen_code[code] != 0) add(json::Value(texts.text(static_cast<std::uint32_t>(code))));
  }
  NumberKeyMap<bool> seen_number;
  for (const ExactNumber& number : keys.numbers) {
    if (!number.is_none() && seen_number.get(number, true).second) add(number.value());
  }
  std::vector<NodeId> unkeyed;
  unkeyed.reserve(keys.unkeyed.size());
  for (std::size_t at : keys.unkeyed) unkeyed.push_back(ids[at]);
  MemberReader reader(db, state.field);
  reader.read_each(unkeyed, [&](NodeId, bool ok) {
    if (ok) update_agg_member(state, reader, 0);
  });
}

// Aggregates alone over a large set: each field's numbers come from the kept number columns, fed
// in the result's order as the payload row feeds them; a COUNT(DISTINCT) keys its field's values
// from the kept columns. None when the columns do not apply.
std::optional<json::Object> number_column_row(const Database& db, std::span<const Column> projection,
                                              const std::vector<NodeId>& ids) {
  if (ids.size() < NumberColumns::kMinRows) return std::nullopt;
  std::vector<std::string> fields;  // each field once, "*" and COUNT(DISTINCT) fields left out
  std::vector<std::size_t> read_at;
  std::size_t distinct_columns = 0;
  for (const Column& column : projection) {
    const AggregateColumn* spec = column.aggregate();
    if (spec == nullptr) return std::nullopt;
    if (spec->function == AggregateFunction::CountDistinct) {
      if (spec->field == "*") return std::nullopt;
      ++distinct_columns;
      read_at.push_back(kNoField);
      continue;
    }
    const auto at = std::find(fields.begin(), fields.end(), spec->field);
    read_at.push_back(spec->field == "*" ? kNoField : static_cast<std::size_t>(at - fields.begin()));
    if (spec->field != "*" && at == fields.end()) fields.push_back(spec->field);
  }
  if (fields.size() > NumberColumns::kMaxColumns || distinct_columns > TextColumns::kMaxColumns) return std::nullopt;
  const ColumnValues values = column_values(db, ids, {}, fields, false);
  std::vector<AggState> states;
  for (const Column& column : projection) states.push_back(new_agg_state(*column.aggregate()));
  // Unanswered positions are nodes whose payload could not be read: the payload row skips them.
  std::size_t skip = 0;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (skip < values.unanswered.size() && values.unanswered[skip] == at) {
      ++skip;
      continue;
    }
    for (std::size_t c = 0; c < states.size(); ++c) {
      if (!states[c].distinct) update_agg_column(states[c], values, read_at[c], at);
    }
  }
  for (AggState& state : states) {
    if (state.distinct) count_distinct_from_columns(db, ids, state);
  }
  json::Object row;
  for (std::size_t c = 0; c < projection.size(); ++c) row.set(projection[c].output_name(), finish_aggregate(states[c]));
  return row;
}

json::Object payload_row(const Database& db, std::span<const Column> projection, const std::vector<NodeId>& ids) {
  if (std::optional<json::Object> row = number_column_row(db, projection, ids)) return std::move(*row);
  std::vector<AggState> states;
  states.reserve(projection.size());
  std::vector<std::string> fields;   // each field once, "*" included (read as nothing)
  std::vector<std::size_t> read_at;  // per column: its field's place among `fields`
  std::size_t unfilled = 0;          // plain columns still without a value
  for (const Column& column : projection) {
    const AggregateColumn* spec = column.aggregate();
    states.push_back(spec ? new_agg_state(*spec) : AggState{});
    const std::string field = spec ? spec->field : std::string();
    const auto at = std::find(fields.begin(), fields.end(), field);
    read_at.push_back(static_cast<std::size_t>(at - fields.begin()));
    if (at == fields.end()) fields.push_back(field);
    unfilled += spec ? 0 : 1;
  }
  MemberReader reader(db, fields);
  std::vector<std::optional<json::Value>> first_values(projection.size());
  // Per field, the row's number as the columns read it, decoded once for all of them.
  std::vector<std::optional<std::optional<double>>> numbers(fields.size());
  reader.read_each(ids, [&](NodeId id, bool ok) {
    if (!ok) return;
    std::fill(numbers.begin(), numbers.end(), std::nullopt);
    for (std::size_t c = 0; c < projection.size(); ++c) {
      if (!projection[c].aggregate()) continue;
      AggState& state = states[c];
      const std::size_t k = read_at[c];
      if (state.field == "*" || state.distinct) {
        update_agg_member(state, reader, k);
        continue;
      }
      if (!numbers[k]) numbers[k] = reader.number(k);
      state.rows += 1;
      if (*numbers[k]) feed_agg_double(state, **numbers[k], [&] { return *reader.exact_number(k); });
    }
    if (unfilled == 0) return;
    const auto doc = db.node_payload_value(id);
    if (!doc) return;
    for (std::size_t c = 0; c < projection.size(); ++c) {
      if (projection[c].aggregate() || first_values[c]) continue;
      first_values[c] = projection[c].value(*doc);
      if (first_values[c]) --unfilled;
    }
  });
  json::Object row;
  for (std::size_t c = 0; c < projection.size(); ++c) {
    if (projection[c].aggregate()) {
      row.set(projection[c].output_name(), finish_aggregate(states[c]));
    } else if (first_values[c]) {
      row.set(projection[c].output_name(), std::move(*first_values[c]));
    }
  }
  return row;
}

}  // namespace

AggState new_agg_state(const AggregateColumn& column) {
  AggState state;
  state.function = column.function;
  state.field = column.field;
  if (state.function == AggregateFunction::CountDistinct) state.distinct.emplace();
  return state;
}

void update_agg_value(AggState& state, const json::Value* value) {
  state.rows += 1;
  if (state.field == "*") return;
  if (state.distinct) {
    if (value != nullptr && !value->is_null()) state.distinct->insert(json::to_string(*value));
    return;
  }
  if (value != nullptr && value->is_number()) feed_agg_number(state, ExactNumber::of(*value));
}

void update_agg_member(AggState& state, const MemberReader& reader, std::size_t k) {
  if (state.field == "*") return update_agg_value(state, nullptr);
  if (state.distinct) {
    // A text known without building the value is looked up before it is copied.
    const std::string_view text = reader.compact_text(k);
    if (text.empty()) return update_agg_value(state, reader.value(k));
    state.rows += 1;
    if (!state.distinct->contains(absl::string_view(text.data(), text.size()))) {
      room_for_one(*state.distinct);
      state.distinct->emplace(text);
    }
    return;
  }
  state.rows += 1;
  if (const auto x = reader.number(k)) feed_agg_double(state, *x, [&] { return *reader.exact_number(k); });
}

IndexNumbers index_numbers(OrderedIndexRef index, absl::FunctionRef<bool(NodeId)> wanted) {
  IndexNumbers numbers;
  ordered_index_expect_whole_read(index);
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange ids) {
    if (key.kind() != ScalarKind::Number) return true;
    const double x = key.as_number();
    for (NodeId id : ids) {
      if (!wanted(id)) continue;
      room_for_one(numbers);
      numbers[id] = x;
    }
    return true;
  });
  return numbers;
}

json::Value aggregate_from_index(const Database& db, const AggregateColumn& spec, std::span<const NodeId> ids,
                                 const IndexNumbers* numbers) {
  if (spec.count_star()) return json::Value(static_cast<std::uint64_t>(ids.size()));
  if (spec.min_or_max()) {
    const bool max = spec.function == AggregateFunction::Max;
    return numbers == nullptr ? json::Value() : index_end_value(db, spec, index_end(ids, *numbers, max));
  }
  AggState state = new_agg_state(spec);
  state.rows = ids.size();
  if (numbers == nullptr) return finish_aggregate(state);
  for (NodeId id : ids) {
    const auto it = numbers->find(id);
    if (it == numbers->end()) continue;
    state.values += 1;
    state.sum += it->second;
  }
  return finish_aggregate(state);
}

IndexEnd index_end(std::span<const NodeId> ids, const IndexNumbers& numbers, bool max) {
  IndexEnd end;
  for (NodeId id : ids) {
    const auto it = numbers.find(id);
    if (it == numbers.end()) continue;
    const double x = it->second;
    if (!end.tied.empty() && (max ? x < end.key : x > end.key)) continue;
    if (end.tied.empty() || x != end.key) end.tied.clear();
    end.key = x;
    end.tied.push_back(id);
  }
  return end;
}

json::Value index_end_value(const Database& db, const AggregateColumn& spec, const IndexEnd& end) {
  AggState state = new_agg_state(spec);
  const bool max = spec.function == AggregateFunction::Max;
  if (!end.tied.empty()) (max ? state.max : state.min) = exact_end(db, spec.field, end.tied, end.key, max);
  return finish_aggregate(state);
}

std::vector<HitRow> aggregate_row(const Database& db, std::span<const Step> steps, std::span<const Column> projection,
                                  const AccessPlan& plan) {
  json::Object row;
  const bool count_only = std::all_of(projection.begin(), projection.end(), [](const Column& column) {
    return column.aggregate() != nullptr && column.aggregate()->count_star();
  });
  if (count_only) {
    const std::uint64_t count = count_rows(db, steps, plan);
    for (const Column& column : projection) row.set(column.output_name(), json::Value(count));
  } else if (std::optional<json::Object> ends;
             plan.aggregate_indexes && (ends = index_end_row(db, steps, projection, *plan.aggregate_indexes))) {
    row = std::move(*ends);
  } else {
    const std::vector<NodeId> ids = run_steps(db, steps, plan);
    row = plan.aggregate_indexes ? index_row(db, *plan.aggregate_indexes, projection, ids)
                                 : payload_row(db, projection, ids);
  }
  std::vector<HitRow> rows;
  rows.push_back(HitRow{std::string(), json::Value(std::move(row)), 0, std::nullopt});
  return rows;
}

}  // namespace varnoke
