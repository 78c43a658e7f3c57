/*
 * Reads a CREATE INDEX statement into Statement::CreateIndex, from INDEX through the optional WITH
 * list. The target part stands apart so that REINDEX can read the same USING clause. Field names
 * are taken as written, without a check against the table or for duplicates, and option names are
 * not compared with the chosen method.
 */
#include "sql/create_index.h"

#include <cmath>
#include <string>

#include "common/unicode.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

Statement parse_create_index(Parser& p) {
  p.expect_keyword(Keyword::Index, "INDEX");
  std::optional<std::string> index_name;
  // The name is optional, so whatever stands before ON is taken as the name.
  if (!p.at_keyword(Keyword::On)) index_name = p.expect_ident();
  p.expect_keyword(Keyword::On, "ON");
  std::string collection = parse_table_name(p);
  IndexTarget target = parse_index_target(p);
  Statement::CreateIndex statement{std::move(collection), std::move(target.fields), std::move(index_name),
                                   target.method};
  if (p.eat_keyword(Keyword::With)) statement.options = parse_index_options(p);
  return statement;
}

std::vector<std::pair<std::string, std::string>> parse_index_options(Parser& p) {
  std::vector<std::pair<std::string, std::string>> options;
  p.expect_lparen();
  do {
    std::string name = unicode::to_lower(p.expect_ident());
    if (!p.eat(TokenKind::Eq)) throw p.error_here("=");
    const Token& value = p.advance();
    if (value.kind == TokenKind::Num) {
      // The negated range test also refuses NaN. Up to 1e15 a double holds whole numbers exactly,
      // so the cast loses nothing: 16 becomes "16", while 2.5 and -1 throw.
      if (!(value.number >= 0.0 && value.number <= 1e15) || value.number != std::floor(value.number)) {
        throw sql_error::invalid_value("index option '" + name + "' must be a whole number");
      }
      options.emplace_back(std::move(name), std::to_string(static_cast<std::uint64_t>(value.number)));
    } else if (value.kind == TokenKind::Str || value.kind == TokenKind::Ident) {
      // Words and quoted strings are stored alike, with their case kept.
      options.emplace_back(std::move(name), value.text);
    } else {
      throw Parser::error_at(value, "option value");
    }
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  return options;
}

IndexTarget parse_index_target(Parser& p) {
  p.expect_keyword(Keyword::Using, "USING");
  std::string lower = unicode::to_lower(p.expect_ident());
  std::optional<IndexMethod> method = index_method_from_name(lower);
  if (!method) throw sql_error::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", lower);
  p.expect_lparen();
  // At least one field is required.
  std::vector<std::string> fields{p.expect_ident()};
  while (p.eat(TokenKind::Comma)) fields.push_back(p.expect_ident());
  p.expect_rparen();
  return {*method, std::move(fields)};
}

}  // namespace varnoke::sql
