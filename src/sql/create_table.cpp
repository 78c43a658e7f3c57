/*
 * Builds a TableSchema from CREATE TABLE and supplies the column-level parsers that ALTER TABLE
 * uses too. A column is read in a fixed order: name, type, key marker, default, generated
 * expression. Generated expressions have their own small recursive grammar, where
 * parse_generated_concat handles || and parse_generated_expr a single term, each calling back into
 * the other. After the declared columns come the system columns and default indexes, and only the
 * completed schema is measured for JSON depth.
 */
#include "sql/create_table.h"

#include <algorithm>

#include "common/json_scan.h"
#include "sql/char_class.h"
#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/sql_error.h"
#include "sql/statements.h"

namespace varnoke::sql {

namespace {

constexpr std::string_view kTypeWords = "TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON";
constexpr std::string_view kGeneratedTerm =
    "generated expression (field, string, ||, concat_ws, lower, upper, coalesce)";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

FieldDef system_column(std::string name, ColumnType type, bool primary_key, bool default_now, bool uuid4) {
  FieldDef def;
  def.name = std::move(name);
  def.ty = type;
  def.is_primary_key = primary_key;
  def.default_now = default_now;
  def.default_uuid4 = uuid4;
  return def;
}

FieldDef parse_column_definition(Parser& p) {
  FieldDef def;
  def.name = p.expect_ident();
  def.ty = parse_column_type(p);
  // PRIMARY KEY is read only after a column named _key. On another column it stays unread, and the
  // statement then fails for want of a comma or closing parenthesis.
  if (def.name == "_key" && p.at_keyword(Keyword::Primary)) {
    p.expect_keyword(Keyword::Primary, "PRIMARY");
    p.expect_keyword(Keyword::Key, "KEY");
    def.is_primary_key = true;
  }
  parse_column_rest(p, def);
  return def;
}

// For words that arrive as identifiers instead of keywords, such as GENERATED and STORED; case
// does not matter.
bool is_ident(const Token& token, std::string_view word) {
  return token.is(TokenKind::Ident) && equals_ignore_ascii_case(token.text, word);
}

// "(" expr { "," expr } ")"; the opening parenthesis is current.
std::vector<GenExpr> parse_generated_arguments(Parser& p) {
  p.expect_lparen();
  std::vector<GenExpr> args{parse_generated_concat(p)};
  while (p.eat(TokenKind::Comma)) args.push_back(parse_generated_concat(p));
  p.expect_rparen();
  return args;
}

GenExpr parse_generated_call(Parser& p, std::string_view upper) {
  if (upper == "LOWER" || upper == "UPPER") {
    p.expect_lparen();
    GenExpr part = parse_generated_concat(p);
    p.expect_rparen();
    if (upper == "LOWER") return GenExpr::Lower{std::move(part)};
    return GenExpr::Upper{std::move(part)};
  }
  // CONCAT and a chain of || build the same Concat node.
  if (upper == "CONCAT") return GenExpr::Concat{parse_generated_arguments(p)};
  if (upper == "COALESCE") return GenExpr::Coalesce{parse_generated_arguments(p)};
  // The caller passes only five names, so this is CONCAT_WS. Its separator must be a string
  // literal, and the parts after it may be absent.
  p.expect_lparen();
  std::string separator = parse_string_literal(p);
  std::vector<GenExpr> parts;
  while (p.eat(TokenKind::Comma)) parts.push_back(parse_generated_concat(p));
  p.expect_rparen();
  return GenExpr::ConcatWs{std::move(separator), std::move(parts)};
}

// Deepest nesting of arrays and objects in a JSON text (strings passed over whole).
int json_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    const char c = *p;
    // Strings are skipped whole so that a bracket inside a name or literal does not count as
    // nesting.
    if (c == '"') {
      json::lex::StringBytes seen;
      p = json::lex::skip_string(p, end, seen);
      // An unterminated string ends the scan with the depth found so far.
      if (p == nullptr) break;
      continue;
    }
    if (c == '[' || c == '{') {
      // Depth is counted on opening: {"a":[{}]} reaches 3.
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++p;
  }
  return deepest;
}

}  // namespace

TableSchema parse_create_table(Parser& p) {
  TableSchema schema;
  p.expect_keyword(Keyword::Table, "TABLE");
  schema.collection = parse_table_name(p);
  p.expect_lparen();
  do {
    schema.fields.push_back(parse_column_definition(p));
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  bool declares_key =
      std::any_of(schema.fields.begin(), schema.fields.end(), [](const FieldDef& def) { return def.name == "_key"; });
  // A table without _key gets one in front, as text primary key with a UUID default. Thus CREATE
  // TABLE t (name TEXT) ends up with _key, name, _created_unix and _updated_unix, in that order; a
  // declared _key keeps its own place.
  if (!declares_key) {
    schema.fields.insert(schema.fields.begin(), system_column("_key", ColumnType::Text, true, false, true));
  }
  schema.indexes = IndexHint::table_default();
  schema.fields.push_back(system_column("_created_unix", ColumnType::Integer, false, true, false));
  schema.fields.push_back(system_column("_updated_unix", ColumnType::Integer, false, true, false));
  // Has to come last, because it measures the JSON of the schema with all its columns and indexes.
  check_schema_storable(schema);
  return schema;
}

ColumnType parse_column_type(Parser& p) {
  std::string word = p.expect_ident();
  // The upper-cased copy is for matching only; the error reports the word as typed.
  std::string upper = to_upper_unicode(word);
  if (upper == "TEXT") return ColumnType::Text;
  if (upper == "INTEGER") return ColumnType::Integer;
  if (upper == "REAL") return ColumnType::Real;
  if (upper == "BOOL" || upper == "BOOLEAN") return ColumnType::Bool;
  if (upper == "TIMESTAMPTZ") return ColumnType::Timestamptz;
  if (upper == "GEO") return ColumnType::Geo;
  if (upper == "VECTOR") return ColumnType::Vector;
  if (upper == "JSON") return ColumnType::Json;
  throw sql_error::expected(kTypeWords, word);
}

void parse_column_rest(Parser& p, FieldDef& def) {
  // The name's ending, not the declared type, sets both flags: created_at gets them even when
  // declared TEXT. Fields set here are overwritten, but is_primary_key is left alone, so callers
  // may set it beforehand.
  const bool timestamp_name = ends_with(def.name, "_at") || ends_with(def.name, "_time");
  def.is_timestamptz = timestamp_name;
  def.default_now = timestamp_name;
  ColumnDefault column_default = parse_column_default(p);
  def.default_uuid4 = column_default.uuid4;
  def.default_uuid5 = std::move(column_default.uuid5);
  def.generated = parse_generated_clause(p);
}

ColumnDefault parse_column_default(Parser& p) {
  ColumnDefault result;
  // Without DEFAULT the empty result means no UUID default of either kind.
  if (!p.eat_keyword(Keyword::Default)) return result;
  const Token& next = p.peek();
  if (!next.is(TokenKind::Ident)) return result;
  std::string upper = to_upper_unicode(next.text);
  if (upper == "UUIDV4") {
    p.advance();
    p.expect_lparen();
    p.expect_rparen();
    result.uuid4 = true;
  } else if (upper == "UUIDV5") {
    p.advance();
    p.expect_lparen();
    std::string namespace_text = parse_string_literal(p);
    p.expect_comma();
    std::string name = parse_string_literal(p);
    p.expect_rparen();
    // Both literals are kept as text; the namespace is not checked here.
    result.uuid5.emplace(std::move(namespace_text), std::move(name));
  }
  return result;
}

std::optional<GenExpr> parse_generated_clause(Parser& p) {
  if (!is_ident(p.peek(), "generated")) return std::nullopt;
  p.advance();
  // ALWAYS and STORED are optional, but the parentheses around the expression are not.
  if (is_ident(p.peek(), "always")) p.advance();
  p.expect_keyword(Keyword::As, "AS");
  p.expect_lparen();
  GenExpr expr = parse_generated_concat(p);
  p.expect_rparen();
  if (is_ident(p.peek(), "stored")) p.advance();
  return expr;
}

GenExpr parse_generated_concat(Parser& p) {
  GenExpr first = parse_generated_expr(p);
  // A single term is returned bare, while a || b || c becomes one flat Concat of three parts, not
  // nested pairs.
  if (!p.at(TokenKind::Concat)) return first;
  std::vector<GenExpr> parts;
  parts.push_back(std::move(first));
  while (p.eat(TokenKind::Concat)) parts.push_back(parse_generated_expr(p));
  return GenExpr::Concat{std::move(parts)};
}

GenExpr parse_generated_expr(Parser& p) {
  // Parentheses and call arguments both lead back through this function, so a guard here covers
  // every level of recursion.
  Parser::Nesting nesting(p);
  const Token& token = p.peek();
  switch (token.kind) {
    case TokenKind::Ident: {
      std::string name = p.advance().text;
      std::string upper = to_upper_ascii(name);
      bool function =
          upper == "LOWER" || upper == "UPPER" || upper == "CONCAT" || upper == "COALESCE" || upper == "CONCAT_WS";
      // Without "(" the word is a column reference, so a column named lower works and keeps its
      // original spelling.
      if (function && p.at(TokenKind::LParen)) return parse_generated_call(p, upper);
      return GenExpr::Field{std::move(name)};
    }
    case TokenKind::Str: return GenExpr::Lit{p.advance().text};
    case TokenKind::LParen: {
      p.advance();
      GenExpr inner = parse_generated_concat(p);
      p.expect_rparen();
      return inner;
    }
    default: throw sql_error::expected(kGeneratedTerm, token.debug_fmt());
  }
}

void check_schema_storable(const TableSchema& schema) {
  // A schema exactly at the limit passes; one level more throws.
  if (json_depth(schema.to_json()) > kMaxSchemaJsonDepth) {
    throw sql_error::invalid_value("table '" + schema.collection + "' nests too deeply to be stored (more than " +
                                   std::to_string(kMaxSchemaJsonDepth) + " levels of JSON)");
  }
}

}  // namespace varnoke::sql
