#include "apply/logged_update.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "plan/plan_json.h"
#include "sql/sql_error.h"
#include "storage/wal_entry.h"

namespace varnoke {

namespace {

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

std::string logged_assignments(const UpdateAssignments& assignments) {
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
  db.cut_log_back(stored == 0 ? log_before : put_ends[stored - 1]);
}

// An UPDATE logged as one entry that ran out of memory after storing some nodes: the entry gives
// way to puts of the texts those nodes now hold, so that a reopen reads what the handle does.
void log_stored_part(Database& db, const UpdateProgress& progress, std::uint64_t log_before) {
  db.cut_log_back(log_before);
  if (progress.stored.empty()) return;
  try {
    run_logged_unit(db, progress.stored.size() > 1, [&] {
      std::string scratch;
      for (const NodeId id : progress.stored) {
        NodeView node = db.node_data(id);
        const std::optional<std::string_view> text =
            node ? db.payload_store().json_text(node->payload_offset, node->payload_len, scratch) : std::nullopt;
        if (!text) throw std::bad_alloc();  // a stored node that cannot be read back: the log cannot follow
        db.write_log_now(wal::Put{std::string(node->slug), std::string(*text)});
      }
    });
  } catch (const std::bad_alloc&) {
    // Memory now holds changes the log cannot: a reopen would read less than the handle does.
    db.mark_log_failed();
    throw InternalAbort("varnoke: UPDATE could not log the rows it stored before memory ran out");
  }
}

// Logged as one `update` entry: the statement is prepared (nothing changes when it is refused),
// logged, then stored by the entry's apply function, as replay stores it.
std::uint64_t update_logged_entry(Database& db, const StepList& steps, const UpdateAssignments& assignments,
                                  std::int64_t now_ms) {
  const wal::Update entry{logged_steps(steps), logged_assignments(assignments), now_ms};
  const std::optional<PreparedUpdate> update = prepare_update(db, steps, assignments, now_ms);
  if (!update) return 0;
  WriteScope scope(db, {.defer_index = true});
  std::uint64_t rewritten = 0;
  run_logged_unit(db, false, [&] {
    const std::uint64_t log_before = db.log().size();
    UpdateProgress progress;
    try {
      db.wal_append(entry);
      rewritten = store_update(db, *update, &progress);
    } catch (const std::bad_alloc&) {
      log_stored_part(db, progress, log_before);
      // The last row stored holds its text with its indexes part way: a reopen carries its put out.
      if (progress.partial) db.mark_log_failed();
      throw;
    }
  });
  scope.close();
  return rewritten;
}

// Logged as a put per node: every new text is built before anything is logged or stored, so a
// refused statement changes nothing; the texts are then logged and stored as puts.
std::uint64_t update_logged_puts(Database& db, const StepList& steps, const UpdateAssignments& assignments,
                                 std::int64_t now_ms) {
  const std::optional<SplicedTexts> texts = spliced_update_texts(db, steps, assignments, now_ms);
  if (!texts) return 0;
  const std::vector<UpdateTarget>& rewritten = texts->targets;
  for (const UpdateTarget& target : rewritten) db.check_stored_put(target.slug, target.text);

  WriteScope scope(db, {.defer_index = true});
  run_logged_unit(db, rewritten.size() > 1, [&] {
    const std::uint64_t log_before = db.log().size();
    std::vector<std::uint64_t> put_ends;  // the log's length after each put
    put_ends.reserve(rewritten.size());
    std::size_t stored = 0;
    bool partial = false;
    try {
      for (const UpdateTarget& target : rewritten) {
        db.wal_append(wal::Put{target.slug, target.text});
        put_ends.push_back(db.log().size());
      }
      store_update_texts(db, *texts, stored, partial);
    } catch (const std::bad_alloc&) {
      keep_stored_puts(db, stored, log_before, put_ends);
      // The last row stored holds its text with its indexes part way: a reopen carries its put out.
      if (partial) db.mark_log_failed();
      throw;
    }
  });
  scope.close();
  return rewritten.size();
}

}  // namespace

std::uint64_t logged_spliced_update(Database& db, const StepList& steps, const UpdateAssignments& assignments,
                                    std::int64_t now_ms) {
  if (!db.log().active()) return apply_spliced_update(db, steps, assignments, now_ms);
  if (db.log().wal_mode() == WalMode::Logical) return update_logged_entry(db, steps, assignments, now_ms);
  return update_logged_puts(db, steps, assignments, now_ms);
}

}  // namespace varnoke
