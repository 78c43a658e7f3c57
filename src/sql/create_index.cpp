#include "sql/create_index.h"

#include "common/unicode.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

Statement parse_create_index(Parser& p) {
  p.expect_keyword(Keyword::Index, "INDEX");
  std::optional<std::string> index_name;
  if (!p.at_keyword(Keyword::On)) index_name = p.expect_ident();
  p.expect_keyword(Keyword::On, "ON");
  std::string collection = parse_table_name(p);
  IndexTarget target = parse_index_target(p);
  return Statement::CreateIndex{std::move(collection), std::move(target.fields), std::move(index_name), target.method};
}

IndexTarget parse_index_target(Parser& p) {
  p.expect_keyword(Keyword::Using, "USING");
  std::string lower = unicode::to_lower(p.expect_ident());
  std::optional<IndexMethod> method = index_method_from_name(lower);
  if (!method) throw sql_error::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", lower);
  p.expect_lparen();
  std::vector<std::string> fields{p.expect_ident()};
  while (p.eat(TokenKind::Comma)) fields.push_back(p.expect_ident());
  p.expect_rparen();
  return {*method, std::move(fields)};
}

}  // namespace varnoke::sql
