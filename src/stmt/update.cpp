#include "stmt/update.h"

#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/column_types.h"
#include "apply/spliced_update.h"
#include "common/json_value.h"
#include "common/raw_scan.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "plan/plan_json.h"
#include "schema/table_schema.h"
#include "sql/sql_error.h"
#include "stmt/row_writes.h"
#include "storage/vector_file.h"
#include "storage/wal_entry.h"

namespace varnoke::stmt {

namespace {

using Assignments = UpdateAssignments;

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

// An UPDATE logged as puts that ran out of memory after storing the first `stored` texts: the log
// is cut back to hold just their puts, so that a reopen reads what the handle does.
void keep_stored_puts(Database& db, std::size_t stored, std::uint64_t log_before,
                      const std::vector<std::uint64_t>& put_ends) {
  db.log.cut_back(stored == 0 ? log_before : put_ends[stored - 1]);
}

// An UPDATE logged as one entry that ran out of memory after storing some nodes: the entry gives
// way to puts of the texts those nodes now hold, so that a reopen reads what the handle does.
void log_stored_part(Database& db, const UpdateProgress& progress, std::uint64_t log_before) {
  db.log.cut_back(log_before);
  if (progress.stored.empty()) return;
  try {
    run_logged_unit(db, progress.stored.size() > 1, [&] {
      std::string scratch;
      for (const NodeId id : progress.stored) {
        NodeView node = db.node_data(id);
        const std::optional<std::string_view> text =
            node ? db.payload_store().json_text(node->payload_offset, node->payload_len, scratch) : std::nullopt;
        if (!text) throw std::bad_alloc();  // a stored node that cannot be read back: the log cannot follow
        db.log.write_now(wal::Put{std::string(node->slug), std::string(*text)});
      }
    });
  } catch (const std::bad_alloc&) {
    // Memory now holds changes the log cannot: a reopen would read less than the handle does.
    db.log.mark_failed();
    throw InternalAbort("varnoke: UPDATE could not log the rows it stored before memory ran out");
  }
}

// Logged as one `update` entry: the statement is prepared (nothing changes when it is refused),
// logged, then stored by the entry's apply function, as replay stores it.
std::uint64_t update_logged_entry(Database& db, const StepList& steps, const Assignments& assignments,
                                  std::int64_t now_ms) {
  const wal::Update entry{logged_steps(steps), logged_assignments(assignments), now_ms};
  const std::optional<PreparedUpdate> update = prepare_update(db, steps, assignments, now_ms);
  if (!update) return 0;
  WriteScope scope(db, {.defer_index = true});
  std::uint64_t rewritten = 0;
  run_logged_unit(db, false, [&] {
    const std::uint64_t log_before = db.log.size();
    UpdateProgress progress;
    try {
      db.wal_append(entry);
      rewritten = store_update(db, *update, &progress);
    } catch (const std::bad_alloc&) {
      log_stored_part(db, progress, log_before);
      // The last row stored holds its text with its indexes part way: a reopen carries its put out.
      if (progress.partial) db.log.mark_failed();
      throw;
    }
  });
  scope.close();
  return rewritten;
}

// Logged as a put per node: every new text is built before anything is logged or stored, so a
// refused statement changes nothing; the texts are then logged and stored as puts.
std::uint64_t update_logged_puts(Database& db, const StepList& steps, const Assignments& assignments,
                                 std::int64_t now_ms) {
  const std::optional<SplicedTexts> texts = spliced_update_texts(db, steps, assignments, now_ms);
  if (!texts) return 0;
  const std::vector<UpdateTarget>& rewritten = texts->targets;

  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, rewritten.size() > 1, [&] {
    const std::uint64_t log_before = db.log.size();
    std::vector<std::uint64_t> put_ends;  // the log's length after each put
    put_ends.reserve(rewritten.size());
    std::size_t stored = 0;
    bool partial = false;
    try {
      for (const UpdateTarget& target : rewritten) {
        db.wal_append(wal::Put{target.slug, target.text});
        put_ends.push_back(db.log.size());
      }
      store_update_texts(db, *texts, stored, partial);
    } catch (const std::bad_alloc&) {
      keep_stored_puts(db, stored, log_before, put_ends);
      // The last row stored holds its text with its indexes part way: a reopen carries its put out.
      if (partial) db.log.mark_failed();
      throw;
    }
  });
  scope.close();
  return rewritten.size();
}

// The spliced route: in a memory database the entry's apply function alone, since nothing is logged.
std::uint64_t update_spliced(Database& db, const StepList& steps, const Assignments& assignments) {
  const std::int64_t now_ms = clock_now_ms();
  if (!db.log.active()) return apply_spliced_update(db, steps, assignments, now_ms);
  if (db.log.wal_mode() == WalMode::Logical) return update_logged_entry(db, steps, assignments, now_ms);
  return update_logged_puts(db, steps, assignments, now_ms);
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
      if (field.generated)
        document.as_object().set(field.name, json::Value(evaluate_gen_expr(*field.generated, document.as_object())));
    }
  }
  put_row(db, slug, json::to_string(document));
  for (auto& [field, data] : vectors) db.put_vector(slug, field, std::move(data));
}

std::uint64_t update_rows(Database& db, const StepList& steps, const Assignments& assignments) {
  std::vector<UpdateTarget> targets = collect_update_targets(db, steps);
  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, true, [&] {
    for (const UpdateTarget& target : targets) {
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
  for (const auto& [name, value] : statement.assignments) {
    if (vector_value(value)) check_vector_field_name(name);  // before any row is written
  }
  if (needs_row_route(db, statement.assignments)) return update_rows(db, statement.steps, statement.assignments);
  return update_spliced(db, statement.steps, statement.assignments);
}

}  // namespace varnoke::stmt
