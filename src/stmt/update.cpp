#include "stmt/update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "exec/pipeline.h"
#include "plan/plan_json.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/row_writes.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

namespace {

using Assignments = std::vector<std::pair<std::string, json::Value>>;

struct Target {
  std::string slug;
  std::string text;  // the payload as JSON text
};

std::int64_t clock_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void refuse_identity_assignments(const Assignments& assignments) {
  for (const auto& [name, value] : assignments) {
    if (name == "_key" || name == "_id" || name == "_collection") {
      throw sql_error::invalid_value("UPDATE cannot set " + name + ": it names the node (delete and insert instead)");
    }
  }
}

// A non-empty list of numbers, as 32-bit floats; none for any other value.
std::optional<std::vector<float>> vector_value(const json::Value& value) {
  if (!value.is_array() || value.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    if (!element.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(element.as_f64()));
  }
  return out;
}

bool declares_column(const Database& db, const std::string& name, ColumnType type) {
  bool found = false;
  db.indexes.for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const FieldDef& field : schema.fields) found |= field.name == name && field.ty == type;
  });
  return found;
}

bool any_generated_column(const Database& db) {
  bool found = false;
  db.indexes.for_each_schema([&](const std::string&, const TableSchema& schema) {
    for (const FieldDef& field : schema.fields) found |= field.generated.has_value();
  });
  return found;
}

bool needs_row_route(const Database& db, const Assignments& assignments) {
  for (const auto& [name, value] : assignments) {
    if (vector_value(value)) return true;
  }
  for (const auto& [name, value] : assignments) {
    if (declares_column(db, name, ColumnType::Geo)) return true;
  }
  return any_generated_column(db);
}

// The matched nodes with their payload texts, each once, in pipeline order. Nodes a paged handle
// serves from its topology files count like the others.
std::vector<Target> collect_targets(const Database& db, std::span<const Step> steps) {
  std::vector<NodeId> ids = run_steps(db, steps);
  absl::flat_hash_set<NodeId> seen;
  std::vector<Target> targets;
  std::string scratch;
  for (NodeId id : ids) {
    if (!seen.insert(id).second) continue;
    NodeView node = db.node_data(id);
    if (!node) continue;
    std::optional<std::string_view> text = db.payload_json(id, scratch);
    if (!text) continue;
    targets.push_back(Target{std::string(node->slug), std::string(*text)});
  }
  return targets;
}

// ---- Splicing ---------------------------------------------------------------------------------

// The assignments with one value text per name (the last assignment of a name wins), plus
// `_updated_unix`, which always ends as the statement's time.
struct Edits {
  std::vector<std::string_view> names;
  std::vector<std::string> values;
};

Edits build_edits(const Assignments& assignments, std::int64_t now_ms) {
  Edits edits;
  auto set = [&](std::string_view name, std::string value) {
    auto at = std::find(edits.names.begin(), edits.names.end(), name);
    if (at != edits.names.end()) {
      edits.values[static_cast<std::size_t>(at - edits.names.begin())] = std::move(value);
      return;
    }
    edits.names.push_back(name);
    edits.values.push_back(std::move(value));
  };
  for (const auto& [name, value] : assignments) set(name, json::to_string(value));
  set("_updated_unix", std::to_string(now_ms));
  return edits;
}

bool object_is_empty(std::string_view text, std::size_t close) {
  std::size_t open = text.find('{');
  if (open == std::string_view::npos) return true;
  for (std::size_t i = open + 1; i < close; ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Edits the top-level members in place when the text's object can be walked exactly as the reader
// reads it; none otherwise.
std::optional<std::string> splice_members(std::string_view text, const Edits& edits) {
  std::vector<std::optional<FieldSpan>> spans(edits.names.size());
  if (!json_member_spans(text, edits.names, spans)) return std::nullopt;
  std::size_t close = text.rfind('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<FieldSpan, std::size_t>> replaced;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (spans[k]) replaced.emplace_back(*spans[k], k);
  }
  std::sort(replaced.begin(), replaced.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  for (const auto& [span, k] : replaced) {
    out.append(text.substr(at, span.begin - at));
    out.append(edits.values[k]);
    at = span.end;
  }
  out.append(text.substr(at, close - at));
  bool comma = !object_is_empty(text, close);
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (spans[k]) continue;
    if (comma) out.push_back(',');
    comma = true;
    json::write(json::Value(edits.names[k]), out);
    out.push_back(':');
    out.append(edits.values[k]);
  }
  out.append(text.substr(close));
  return out;
}

// The whole document parsed, changed and written again; none when it is not an object.
std::optional<std::string> rewrite_members(std::string_view text, const Assignments& assignments, std::int64_t now_ms) {
  std::optional<json::Value> parsed;
  try {
    parsed = json::parse(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;
  for (const auto& [name, value] : assignments) parsed->as_object().set(name, value);
  parsed->as_object().set("_updated_unix", json::Value(now_ms));
  return json::to_string(*parsed);
}

// The steps as the log stores them, refused when they would not read back as they are.
std::string logged_steps(const StepList& steps) {
  std::string text = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i != 0) text.push_back(',');
    serialize_step(steps[i], text);
  }
  text.push_back(']');
  bool reads_back = false;
  try {
    reads_back = parse_step_list(text) == steps;
  } catch (const JsonError&) {
  }
  if (!reads_back) {
    throw sql_error::invalid_value(
        "UPDATE cannot be logged in logical mode: its WHERE clause does not read back from the log (nested too "
        "deeply, or a number out of range)");
  }
  return text;
}

std::string logged_assignments(const Assignments& assignments) {
  std::string text = "[";
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.push_back('[');
    json::write(json::Value(assignments[i].first), text);
    text.push_back(',');
    json::write(assignments[i].second, text);
    text.push_back(']');
  }
  text.push_back(']');
  return text;
}

void check_against_schema(const Database& db, const Target& first, const Assignments& assignments) {
  std::optional<json::Value> collection = json_field_value(first.text, "_collection");
  if (!collection || !collection->is_string()) return;
  if (const TableSchema* schema = db.indexes.schema(collection->as_string())) check_field_types(schema->fields, assignments);
}

// The spliced route. `log` is false for replay. Every new text is built before anything is logged or
// stored, so a refused statement changes nothing.
std::uint64_t apply_update(Database& db, const StepList& steps, const Assignments& assignments, std::int64_t now_ms,
                           bool log) {
  const bool logical = log && db.log.active() && db.log.wal_mode() == WalMode::Logical;
  std::optional<wal::Update> entry;
  if (logical) entry = wal::Update{logged_steps(steps), logged_assignments(assignments), now_ms};
  std::vector<Target> targets = collect_targets(db, steps);
  if (targets.empty()) return 0;
  check_against_schema(db, targets.front(), assignments);

  const Edits edits = build_edits(assignments, now_ms);
  std::vector<Target> rewritten;
  rewritten.reserve(targets.size());
  for (Target& target : targets) {
    std::optional<std::string> text = splice_members(target.text, edits);
    if (!text) text = rewrite_members(target.text, assignments, now_ms);
    if (text) rewritten.push_back(Target{std::move(target.slug), std::move(*text)});
  }

  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, !entry && rewritten.size() > 1, [&] {
    if (entry) {
      db.wal_append(*entry);
    } else if (log && db.log.active()) {
      for (const Target& target : rewritten) db.wal_append(wal::Put{target.slug, target.text});
    }
    // A put of the new text keeps every index, the spatial meta included, in step with it.
    for (const Target& target : rewritten) db.apply_put(target.slug, target.text);
  });
  scope.close();
  return rewritten.size();
}

// ---- Row-by-row route -------------------------------------------------------------------------

const TableSchema* schema_of(const Database& db, const json::Value& document) {
  const json::Value* collection = document.get("_collection");
  if (collection == nullptr || !collection->is_string()) return nullptr;
  return db.indexes.schema(collection->as_string());
}

bool is_geo_column(const TableSchema* schema, const std::string& name) {
  if (schema == nullptr) return false;
  for (const FieldDef& field : schema->fields) {
    if (field.name == name && field.ty == ColumnType::Geo) return true;
  }
  return false;
}

void update_row(Database& db, const std::string& slug, json::Value document, const Assignments& assignments) {
  const TableSchema* schema = schema_of(db, document);
  if (schema != nullptr) check_field_types(schema->fields, assignments);
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  for (const auto& [name, value] : assignments) {
    std::optional<std::vector<float>> floats = is_geo_column(schema, name) ? std::nullopt : vector_value(value);
    if (floats) {
      vectors.emplace_back(name, std::move(*floats));
    } else if (document.is_object()) {
      document.as_object().set(name, value);
    }
  }
  if (schema != nullptr && document.is_object()) {
    for (const FieldDef& field : schema->fields) {
      if (field.generated) document.as_object().set(field.name, json::Value(evaluate_gen_expr(*field.generated, document.as_object())));
    }
  }
  put_row(db, slug, json::to_string(document));
  for (auto& [field, data] : vectors) db.put_vector(slug, field, std::move(data));
}

std::uint64_t update_rows(Database& db, const StepList& steps, const Assignments& assignments) {
  std::vector<Target> targets = collect_targets(db, steps);
  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, true, [&] {
    for (const Target& target : targets) {
      json::Value document;
      try {
        document = json::parse(target.text);
      } catch (const JsonError&) {
        continue;
      }
      update_row(db, target.slug, std::move(document), assignments);
    }
  });
  scope.close();
  return targets.size();
}

}  // namespace

std::uint64_t execute_update(Database& db, sql::Statement::Update statement) {
  refuse_identity_assignments(statement.assignments);
  if (needs_row_route(db, statement.assignments)) return update_rows(db, statement.steps, statement.assignments);
  return apply_update(db, statement.steps, statement.assignments, clock_now_ms(), true);
}

void replay_update(Database& db, const wal::Update& entry) {
  StepList steps;
  Assignments assignments;
  try {
    steps = parse_step_list(entry.steps_json);
    json::Value pairs = json::parse(entry.updates_json);
    if (!pairs.is_array()) return;
    for (json::Value& pair : pairs.as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return;
      assignments.emplace_back(pair.as_array()[0].as_string(), std::move(pair.as_array()[1]));
    }
  } catch (const JsonError&) {
    return;
  }
  apply_update(db, steps, assignments, entry.now_ms, false);
}

}  // namespace varnoke::stmt
