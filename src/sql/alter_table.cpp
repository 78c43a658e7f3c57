/*
 * Turns the text after ALTER into a ParsedAlter. parse_alter_table reads TABLE and the table name,
 * then the next keyword chooses one helper, which starts just past that keyword and returns the
 * finished AlterTableOp. Everything moves forward through the one shared Parser, and a mismatch
 * leaves by exception. No schema is consulted here, so whether the named column exists is not
 * decided at this stage.
 */
#include "sql/alter_table.h"

#include <utility>

#include "sql/char_class.h"
#include "sql/create_table.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "sql/statements.h"

namespace varnoke::sql {

namespace {

AlterTableOp parse_drop_column(Parser& p) {
  p.eat_keyword(Keyword::Column);
  bool if_exists = false;
  if (p.eat_keyword(Keyword::If)) {
    p.expect_keyword(Keyword::Exists, "EXISTS");
    if_exists = true;
  }
  return {AlterTableOp::DropColumn{p.expect_ident(), if_exists}};
}

AlterTableOp parse_alter_column(Parser& p) {
  p.eat_keyword(Keyword::Column);
  std::string name = p.expect_ident();
  std::string word = p.expect_ident();
  // TYPE is read as a name and compared here, so type and Type pass as well.
  if (to_upper_ascii(word) != "TYPE") throw sql_error::expected("TYPE", word);
  return {AlterTableOp::AlterColumnType{std::move(name), parse_column_type(p)}};
}

AlterTableOp parse_rename(Parser& p) {
  if (p.eat_keyword(Keyword::Column)) {
    std::string old_name = p.expect_ident();
    p.expect_keyword(Keyword::To, "TO");
    return {AlterTableOp::RenameColumn{std::move(old_name), p.expect_ident()}};
  }
  if (p.eat_keyword(Keyword::To)) return {AlterTableOp::RenameTable{p.expect_ident()}};
  throw sql_error::expected("COLUMN or TO", p.peek().debug_fmt());
}

AlterTableOp parse_add_column(Parser& p) {
  p.eat_keyword(Keyword::Column);
  FieldDef def;
  def.name = p.expect_ident();
  def.ty = parse_column_type(p);
  // PRIMARY KEY and NOT NULL may come in either order; NOT NULL leaves no mark in def. Another
  // keyword, such as DEFAULT, stays unread for parse_column_rest.
  while (p.at(TokenKind::Kw)) {
    if (p.eat_keyword(Keyword::Primary)) {
      p.expect_keyword(Keyword::Key, "KEY");
      def.is_primary_key = true;
    } else if (p.eat_keyword(Keyword::Not)) {
      p.eat_keyword(Keyword::Null);
    } else {
      break;
    }
  }
  parse_column_rest(p, def);
  return {AlterTableOp::AddColumn{std::move(def)}};
}

}  // namespace

ParsedAlter parse_alter_table(Parser& p) {
  p.expect_keyword(Keyword::Table, "TABLE");
  // The empty op is replaced by whichever branch runs below.
  ParsedAlter parsed{parse_table_name(p), {}};
  if (p.eat_keyword(Keyword::Drop)) {
    parsed.op = parse_drop_column(p);
  } else if (p.eat_keyword(Keyword::Alter)) {
    parsed.op = parse_alter_column(p);
  } else if (p.eat_keyword(Keyword::Rename)) {
    parsed.op = parse_rename(p);
  } else if (p.eat_keyword(Keyword::Add)) {
    parsed.op = parse_add_column(p);
  } else {
    throw sql_error::expected("ADD, DROP, RENAME, or ALTER", p.peek().debug_fmt());
  }
  return parsed;
}

}  // namespace varnoke::sql
