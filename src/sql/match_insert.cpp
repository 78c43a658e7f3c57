/*
 * Parses a MATCH … INSERT statement into three things: a pipeline of steps that selects the source
 * nodes, an edge type with optional properties, and the slug of one target node. The pipeline
 * opens with the collection, then gets an equality step for each property in the source pattern,
 * then one step per WHERE condition, as written. The helpers share one token stream, so their
 * calls must keep the order of the text. A condition that cannot be applied throws instead of
 * being dropped, since a shorter pipeline would select more nodes.
 */
#include "sql/match_insert.h"

#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_value.h"
#include "sql/literals.h"
#include "sql/match_parse.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

// Wording for the error about a source without a variable: `(:people)` is shown as Some("people").
std::string label_debug(const std::optional<std::string>& label) {
  if (!label) return "None";
  return "Some(" + json::to_string(json::Value(*label)) + ")";
}

void need(Parser& p, TokenKind kind, std::string_view text) {
  if (p.eat(kind)) return;
  // The end of the text gets its own kind of error, apart from a wrong token.
  if (p.at_end()) throw sql_error::unexpected_eof(text);
  throw sql_error::expected(text, p.peek().debug_fmt());
}

ExactNumber number_bound(const std::string& field, const json::Value& value) {
  // Dropping the comparison would select every node of the source.
  if (!value.is_number()) {
    throw sql_error::invalid_value("MATCH ... INSERT: the comparison on '" + field + "' needs a number, got " +
                                   json::to_string(value));
  }
  // Used for the four ordering comparisons; = and <> accept other kinds of value as well.
  return ExactNumber::of(value);
}

// A condition on another variable would otherwise be applied to the source and link nodes the
// reader did not select.
Step parse_condition(Parser& p, const std::string& source) {
  std::string var = p.expect_ident();
  if (var != source) {
    throw sql_error::invalid_value("MATCH ... INSERT: the WHERE reads '" + var +
                                   "', which the source does not bind (the source is '" + source + "')");
  }
  need(p, TokenKind::Dot, ".");
  std::string field = p.expect_ident();
  if (p.at_end()) throw sql_error::unexpected_eof("comparison operator");
  // Copied before the parser moves on, because the step is chosen only after the value has been
  // read.
  const TokenKind op = p.peek().kind;
  switch (op) {
    case TokenKind::Eq:
    case TokenKind::Neq:
    case TokenKind::Gt:
    case TokenKind::Lt:
    case TokenKind::Gte:
    case TokenKind::Lte: break;
    default: throw sql_error::expected("comparison operator", p.peek().debug_fmt());
  }
  p.advance();
  // Keeps an integer literal exact, which a plain parse_value would turn into a float.
  json::Value value = parse_compared_value(p);
  switch (op) {
    case TokenKind::Eq: return Step{Step::WhereEq{std::move(field), std::move(value)}};
    case TokenKind::Neq: return Step{Step::WhereNeq{std::move(field), std::move(value)}};
    // field is copied, not moved: number_bound reads it afterwards for its message.
    case TokenKind::Gt: return Step{Step::WhereGt{field, number_bound(field, value)}};
    case TokenKind::Lt: return Step{Step::WhereLt{field, number_bound(field, value)}};
    case TokenKind::Gte: return Step{Step::WhereGte{field, number_bound(field, value)}};
    // Only Lte is left here, as the first switch has refused tokens that are not one of the six
    // operators.
    default: return Step{Step::WhereLte{field, number_bound(field, value)}};
  }
}

std::optional<std::string> parse_edge_props(Parser& p) {
  if (!p.eat(TokenKind::LBrace)) return std::nullopt;
  json::Object props;
  while (!p.eat(TokenKind::RBrace)) {
    std::string key = p.expect_ident();
    need(p, TokenKind::Colon, ":");
    props.set(std::move(key), parse_value(p));
    // The comma is optional, also before the closing brace.
    p.eat(TokenKind::Comma);
  }
  // `{}` and no braces give the same result: no meta at all.
  if (props.empty()) return std::nullopt;
  return json::to_string(json::Value(std::move(props)));
}

std::string target_slug(const NodePattern& target) {
  // A name with a slash is taken as the finished slug, ahead of label and properties. The lexer
  // keeps classroom/C in one identifier, so it arrives whole.
  if (target.name && target.name->find('/') != std::string::npos) return *target.name;
  if (!target.label) {
    if (target.name) {
      throw sql_error::expected("named target like (classroom/C) or (:label {_key: val})",
                                "variable '" + *target.name + "' without label or slug");
    }
    throw sql_error::expected("named target like (classroom/C)", "unnamed node");
  }
  for (const auto& [name, value] : target.props) {
    if (name != "_key") continue;
    // `(:classroom {_key: 'C'})` gives "classroom/C", the same slug as `(classroom/C)`.
    if (value.is_string() && !value.as_string().empty()) return *target.label + "/" + value.as_string();
    // The first _key decides: when it is empty or not text, the search stops and the error below
    // is thrown.
    break;
  }
  // An empty key would link to a slug no node can have.
  throw sql_error::invalid_value("MATCH ... INSERT target (:" + *target.label + ") needs a non-empty text _key");
}

}  // namespace

Statement parse_match_insert(Parser& p) {
  p.expect_keyword(Keyword::Match, "MATCH");
  NodePattern source = parse_node_pattern(p);
  if (!source.name) throw sql_error::expected("named node like (p:people) in MATCH source", label_debug(source.label));
  // Without a collection the pipeline starts from nothing and would link no node.
  if (!source.label) throw sql_error::invalid_value("MATCH ... INSERT source needs a label, like (s:students)");
  Statement::MatchInsert statement;
  // Stored as the hash of the label, not its text. It comes first, as the later steps narrow what
  // it yields.
  statement.source.push_back(Step{Step::Collection{seahash(*source.label)}});
  // The source's own properties select, as they do in SELECT … FROM MATCH.
  for (auto& [field, value] : source.props) statement.source.push_back(Step{Step::WhereEq{field, std::move(value)}});
  if (p.eat_keyword(Keyword::Where)) {
    do {
      // Conditions are joined by AND only; an OR ends the loop and fails at the INSERT check
      // below.
      statement.source.push_back(parse_condition(p, *source.name));
    } while (p.eat_keyword(Keyword::And));
  }
  p.expect_keyword(Keyword::Insert, "INSERT");
  parse_node_pattern(p);
  if (!p.eat(TokenKind::Dash)) throw sql_error::expected("-", p.peek().debug_fmt());
  p.expect_lbracket();
  // The colon is optional, so `[knows]` and `[:knows]` name the same type.
  p.eat(TokenKind::Colon);
  statement.edge_type = p.expect_ident();
  statement.meta = parse_edge_props(p);
  p.expect_rbracket();
  p.eat(TokenKind::Arrow);
  statement.target = target_slug(parse_node_pattern(p));
  return statement;
}

}  // namespace varnoke::sql
