/*
 * Carries out edge statements by turning each parsed edge or pattern into a call on the database's
 * link, unlink or update services. Inserts and deletes pass through three stages: check
 * everything, open a write scope, then make the changes inside one logged unit. The update is
 * handed over as a single call. Property objects travel as JSON text, with "{}" standing for no
 * condition.
 */
#include "stmt/edge_statements.h"

#include <string>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"
#include "core/log_unit.h"
#include "core/write_scope.h"
#include "exec/pipeline.h"
#include "sql/sql_error.h"

namespace varnoke::stmt {

namespace {

std::string object_text(const json::Object& object) { return json::to_string(json::Value(object)); }

}  // namespace

// Each statement checks every edge before it links or removes the first.
std::uint64_t execute_insert_edge(Database& db, const sql::Statement::InsertEdge& statement) {
  // A refusal here throws before the write scope is opened, so no edge of the statement has been
  // touched yet.
  for (const sql::EdgeInsert& edge : statement.edges) db.check_link(edge.from, edge.to, edge.edge_type, edge.meta);
  WriteScope scope(db, {.after_write = true});
  // The flag asks for a grouped unit only when there is more than one edge; with a single edge
  // there is nothing to hold together.
  run_logged_unit(db, statement.edges.size() > 1, [&] {
    for (const sql::EdgeInsert& edge : statement.edges) {
      if (!edge.meta) {
        db.link(edge.from, edge.to, edge.edge_type);
        continue;
      }
      try {
        db.link_meta(edge.from, edge.to, edge.edge_type, *edge.meta);
      } catch (const JsonError& e) {
        throw json_error_to_sql_error(e);
      }
    }
  });
  scope.close();
  return statement.edges.size();
}

std::uint64_t execute_delete_edge(Database& db, const sql::Statement::DeleteEdge& statement) {
  // An empty selection ("{}") takes every edge of the triple and says how many it took.
  std::vector<std::string> selections;
  // Entry i belongs to pattern i. The removal loop reads the texts back by index, so this loop
  // must add exactly one per pattern, in order.
  selections.reserve(statement.patterns.size());
  for (const sql::EdgePattern& pattern : statement.patterns) {
    selections.push_back(pattern.props ? object_text(*pattern.props) : "{}");
    db.check_unlink_where(pattern.from, pattern.to, pattern.edge_type, selections.back());
  }
  WriteScope scope(db, {.after_write = true});
  // Sums what each pattern took: patterns removing 3 and 0 edges give 3.
  std::uint64_t removed = 0;
  run_logged_unit(db, statement.patterns.size() > 1, [&] {
    for (std::size_t i = 0; i < statement.patterns.size(); ++i) {
      const sql::EdgePattern& pattern = statement.patterns[i];
      removed += db.unlink_where(pattern.from, pattern.to, pattern.edge_type, selections[i]);
    }
  });
  scope.close();
  return removed;
}

std::uint64_t execute_update_edge(Database& db, const sql::Statement::UpdateEdge& statement) {
  json::Object sets;
  for (const auto& [name, value] : statement.sets) sets.set(name, value);
  std::string selection = statement.props ? object_text(*statement.props) : "{}";
  return db.update_edge(statement.from, statement.to, statement.edge_type, selection, object_text(sets));
}

std::uint64_t execute_match_insert(Database& db, const sql::Statement::MatchInsert& statement) {
  // The source slugs are collected in full before the first link, so edges made by this statement
  // cannot change which nodes it selects.
  const std::vector<std::string> sources = db.collect_slugs_of_ids(run_steps(db, statement.source));
  for (const std::string& source : sources)
    db.check_link(source, statement.target, statement.edge_type, statement.meta);
  WriteScope scope(db, {.after_write = true});
  run_logged_unit(db, sources.size() > 1, [&] {
    for (const std::string& source : sources) {
      if (!statement.meta) {
        db.link(source, statement.target, statement.edge_type);
        continue;
      }
      try {
        db.link_meta(source, statement.target, statement.edge_type, *statement.meta);
      } catch (const JsonError& e) {
        throw json_error_to_sql_error(e);
      }
    }
  });
  scope.close();
  return sources.size();
}

}  // namespace varnoke::stmt
