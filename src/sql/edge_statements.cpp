/*
 * Parses edge statements around one shared reader, parse_arrow, which takes source, type and
 * target with the optional properties. INSERT turns the properties into JSON text, DELETE keeps
 * them as part of a pattern, and UPDATE merges them with its WHERE equalities into one filter.
 * INSERT and DELETE accept several arrows separated by commas, UPDATE a single one.
 */
#include "sql/edge_statements.h"

#include <utility>

#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

// How a missing token is reported at the end of the text: INSERT and DELETE as UnexpectedEof,
// UPDATE as Expected with the Eof's debug text.
enum class EofReport { UnexpectedEof, Expected };

// Consumes the token or throws; under Expected the token found is described by its debug text even
// when it is not the end.
void need(Parser& p, TokenKind kind, std::string_view text, EofReport report) {
  if (p.eat(kind)) return;
  if (report == EofReport::UnexpectedEof) throw p.error_here(text);
  throw sql_error::expected(text, p.peek().debug_fmt());
}

struct Arrow {
  std::string from, to, edge_type;
  std::optional<json::Object> props;  // present when braces were written
};

// Properties inside braces; commas between them are optional. Inside the braces INSERT reports the
// end of the text as UnexpectedEof, DELETE and UPDATE as Expected.
json::Object parse_props(Parser& p, EofReport report) {
  json::Object props;
  while (true) {
    // Testing for the brace before anything else lets {} give an empty object and lets a comma
    // stand before the closing brace, as in {a: 1,}.
    if (p.eat(TokenKind::RBrace)) return props;
    if (p.at_end()) {
      if (report == EofReport::UnexpectedEof) throw sql_error::unexpected_eof("}");
      throw sql_error::expected("}", p.peek().debug_fmt());
    }
    std::string key = p.expect_ident();
    need(p, TokenKind::Colon, ":", report);
    props.set(std::move(key), parse_value(p));
    p.eat(TokenKind::Comma);
  }
}

// Takes two reports because DELETE words a missing token differently inside the braces and outside
// them.
Arrow parse_arrow(Parser& p, EofReport report, EofReport props_report) {
  Arrow arrow;
  p.expect_lparen();
  arrow.from = parse_string_literal(p);
  p.expect_rparen();
  need(p, TokenKind::Dash, "-", report);
  need(p, TokenKind::LBracket, "[", report);
  need(p, TokenKind::Colon, ":", report);
  arrow.edge_type = p.expect_ident();
  if (p.eat(TokenKind::LBrace)) arrow.props = parse_props(p, props_report);
  need(p, TokenKind::RBracket, "]", report);
  need(p, TokenKind::Arrow, "->", report);
  p.expect_lparen();
  arrow.to = parse_string_literal(p);
  p.expect_rparen();
  return arrow;
}

// A field of SET or WHERE; `e.weight` and `weight` name the same member.
std::string parse_field(Parser& p) {
  std::string field = p.expect_ident();
  // Only one qualifier is dropped, whatever its name: e.weight gives weight, while in a.b.c the
  // second dot is left and fails the callers' test for "=".
  if (p.eat(TokenKind::Dot)) field = p.expect_ident();
  return field;
}

}  // namespace

Statement parse_edge_insert(Parser& p) {
  Statement::InsertEdge statement;
  do {
    Arrow arrow = parse_arrow(p, EofReport::UnexpectedEof, EofReport::UnexpectedEof);
    std::optional<std::string> meta;
    // No braces and empty braces alike leave meta unset.
    if (arrow.props && !arrow.props->empty()) meta = json::to_string(json::Value(std::move(*arrow.props)));
    statement.edges.push_back(
        EdgeInsert{std::move(arrow.from), std::move(arrow.to), std::move(arrow.edge_type), std::move(meta)});
  } while (p.eat(TokenKind::Comma));
  return statement;
}

Statement parse_edge_delete(Parser& p) {
  Statement::DeleteEdge statement;
  do {
    Arrow arrow = parse_arrow(p, EofReport::UnexpectedEof, EofReport::Expected);
    statement.patterns.push_back(
        EdgePattern{std::move(arrow.from), std::move(arrow.to), std::move(arrow.edge_type), std::move(arrow.props)});
  } while (p.eat(TokenKind::Comma));
  expect_statement_end(p);
  return statement;
}

Statement parse_edge_update(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  Arrow arrow = parse_arrow(p, EofReport::Expected, EofReport::Expected);
  // Braces and WHERE fill the same object, so [:knows {since: 1}] with WHERE weight = 2 filters on
  // both members.
  json::Object filter = arrow.props ? std::move(*arrow.props) : json::Object();
  p.expect_keyword(Keyword::Set, "SET");
  Statement::UpdateEdge statement{std::move(arrow.from), std::move(arrow.to), std::move(arrow.edge_type), {}, {}};
  do {
    std::string field = parse_field(p);
    // Runs after parse_field has dropped a qualifier, so e._key is refused as well.
    if (field == "_key")
      throw sql_error::invalid_value("cannot UPDATE _key (edge identity); delete and re-insert instead");
    need(p, TokenKind::Eq, "=", EofReport::Expected);
    statement.sets.emplace_back(std::move(field), parse_value(p));
  } while (p.eat(TokenKind::Comma));
  if (p.eat_keyword(Keyword::Where)) {
    do {
      std::string name = parse_field(p);
      need(p, TokenKind::Eq, "=", EofReport::Expected);
      filter.set(std::move(name), parse_value(p));
    } while (p.eat_keyword(Keyword::And));
  }
  expect_statement_end(p);
  // props stays unset when neither the braces nor WHERE gave a member.
  if (!filter.empty()) statement.props = std::move(filter);
  return statement;
}

}  // namespace varnoke::sql
