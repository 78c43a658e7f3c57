/*
 * Turns a node DELETE or UPDATE into a statement whose step list starts with a source, either all
 * nodes or one collection, and continues with one compiled step per WHERE condition. DELETE goes
 * from tokens to statement in one call, while UPDATE first gives a ParsedUpdate, which
 * build_update_statement then consumes. Both read the optional WHERE last and demand the end of
 * the text after it.
 */
#include "sql/delete_update.h"

#include "common/hash.h"
#include "sql/column_value.h"
#include "sql/conditions.h"
#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

WhereList parse_optional_where(Parser& p) {
  if (!p.eat_keyword(Keyword::Where)) return {};
  return parse_where_conditions(p);
}

// Keeps the order in which the conditions were written; the list is taken by value so that each
// can be moved out.
void append_compiled(StepList& steps, WhereList conditions) {
  for (WhereCond& cond : conditions) steps.push_back(compile_condition(std::move(cond)));
}

}  // namespace

Statement parse_delete_from(Parser& p) {
  p.expect_keyword(Keyword::From, "FROM");
  std::optional<std::string> target = parse_from_target(p);
  WhereList conditions = parse_optional_where(p);
  expect_statement_end(p);
  return Statement::Delete{build_delete_steps(target, std::move(conditions))};
}

ParsedUpdate parse_update(Parser& p) {
  ParsedUpdate update;
  p.expect_keyword(Keyword::Update, "UPDATE");
  update.collection = parse_table_name(p);
  p.expect_keyword(Keyword::Set, "SET");
  do {
    std::string field = p.expect_ident();
    if (!p.eat(TokenKind::Eq)) throw p.error_here("=");
    json::Value value = parse_value(p);
    // False means the column does not become a member assignment, so only a true result moves the
    // pair into the list.
    if (file_column_value(field, value, update.vectors))
      update.assignments.emplace_back(std::move(field), std::move(value));
  } while (p.eat(TokenKind::Comma));
  update.conditions = parse_optional_where(p);
  expect_statement_end(p);
  return update;
}

Statement build_update_statement(ParsedUpdate update) {
  return Statement::Update{build_write_steps(update.collection, std::move(update.conditions)),
                           std::move(update.assignments), std::move(update.vectors)};
}

StepList build_delete_steps(const std::optional<std::string>& collection, WhereList conditions) {
  if (collection) return build_write_steps(*collection, std::move(conditions));
  StepList steps{Step::All{}};
  append_compiled(steps, std::move(conditions));
  return steps;
}

StepList build_write_steps(const std::string& collection, WhereList conditions) {
  // As in SELECT: a `_key` equality is a condition on the members, which the key route looks up.
  StepList steps;
  // One more than the conditions, for the collection step that comes first.
  steps.reserve(conditions.size() + 1);
  steps.push_back(Step::Collection{seahash(collection)});
  append_compiled(steps, std::move(conditions));
  return steps;
}

}  // namespace varnoke::sql
