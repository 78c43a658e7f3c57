/*
 * Turns the text of one statement into a Statement, trying the cheaper or more special routes
 * first. A remembered INSERT shape is bound straight to the parameters, the materialized-view
 * forms are cut out of the raw text, and the rest is tokenized, checked for nesting and either
 * compiled to a new shape or dispatched on its first keyword. DROP, REINDEX and SET are read here,
 * while larger statements go to their own readers. Each route ends in a Statement or a thrown
 * SqlError.
 */
#include "sql/statements.h"

#include <array>

#include "common/unicode.h"
#include "sql/alter_table.h"
#include "sql/char_class.h"
#include "sql/create_index.h"
#include "sql/create_table.h"
#include "sql/delete_update.h"
#include "sql/edge_statements.h"
#include "sql/insert.h"
#include "sql/insert_shape.h"
#include "sql/lexer.h"
#include "sql/match_insert.h"
#include "sql/parser.h"
#include "sql/query.h"
#include "sql/sql_error.h"

namespace varnoke::sql {

namespace {

constexpr std::string_view kStatementKeywords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// The position in this array is the numeric value of IndexMethod, and both lookups below cast
// between the two. The order must therefore follow the enum.
constexpr std::array<std::string_view, 8> kMethodNames = {"btree", "hash",    "gin",  "gist",
                                                          "bm25",  "spatial", "hnsw", "search"};

// ---- Text pre-pass of the materialized-view forms -------------------------------------------

std::string_view trim_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return text;
}

// Splits at Unicode whitespace. The words are views into the text, so they are valid only as long
// as its storage is.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_char moves pos past the character, so its first byte is remembered here to mark where a
    // word starts or ends.
    std::size_t at = pos;
    bool space = unicode::is_whitespace(unicode::next_char(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end of the text has no blank after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first occurrence of `word` at or after `from` whose neighbouring bytes are not ASCII letters
// or digits.
std::size_t find_whole_word(std::string_view text, std::string_view word, std::size_t from) {
  // In "view basic as", the search for "as" first hits byte 6 inside basic, rejects it for the b
  // before it, goes on from byte 7 and returns 11.
  for (std::size_t at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool before_ok = at == 0 || !is_ascii_alnum(text[at - 1]);
    bool after_ok = at + word.size() >= text.size() || !is_ascii_alnum(text[at + word.size()]);
    if (before_ok && after_ok) return at;
  }
  return std::string_view::npos;
}

// Changes ASCII letters only and keeps the byte length, so an offset found in the lowered copy is
// also valid in the original text.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Statement> refresh_view_form(const std::vector<std::string_view>& w) {
  // MATERIALIZED is optional, so i is the index where VIEW must stand and i + 1 that of the name.
  // A text that does not fit returns nothing and goes on to the tokenizer.
  std::size_t i = w.size() > 1 && equals_ignore_ascii_case(w[1], "materialized") ? 2 : 1;
  if (i + 1 >= w.size() || !equals_ignore_ascii_case(w[i], "view")) return std::nullopt;
  return Statement::RefreshMaterializedView{std::string(trim_trailing_semicolons(w[i + 1]))};
}

std::optional<Statement> create_view_form(std::string_view t, const std::vector<std::string_view>& w) {
  // Four words are needed because the view's name is taken from w[3].
  if (w.size() < 4 || !equals_ignore_ascii_case(w[1], "materialized") || !equals_ignore_ascii_case(w[2], "view")) {
    return std::nullopt;
  }
  std::string low = ascii_lower(t);
  std::size_t view = find_whole_word(low, "view", 0);
  if (view == std::string_view::npos) return std::nullopt;
  // Offsets come from the lowered copy, the query from the original, which keeps its letter case.
  // In "create materialized view v as select 1", view is at byte 20, v becomes 24, a is 27 and the
  // query is cut from byte 29.
  std::size_t v = view + 4;
  std::size_t a = find_whole_word(low, "as", v);
  if (a == std::string_view::npos) return std::nullopt;
  // Only the stretch between VIEW and AS is searched, so the word autoindex inside the query does
  // not set the flag.
  bool autoindex = std::string_view(low).substr(v, a - v).find("autoindex") != std::string_view::npos;
  std::string_view query = trim_unicode(t.substr(a + 2));
  if (query.empty()) return std::nullopt;
  return Statement::CreateMaterializedView{std::string(w[3]), std::string(query), autoindex};
}

// True when the first word of `text` (after ASCII blanks) may start a view statement; a cheap
// test that spares every other statement the word split.
bool may_be_view_statement(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r'))) ++start;
  // A first byte of 0x80 or above may belong to a Unicode blank that the ASCII loop does not skip.
  // The answer is then yes, and the full split decides.
  if (start == text.size() || static_cast<unsigned char>(text[start]) >= 0x80) return true;
  std::string_view rest = text.substr(start);
  // A prefix test is enough here: a longer word that begins with create passes, and the whole-word
  // comparison in view_statement turns it down.
  auto starts_with = [&](std::string_view word) {
    return rest.size() >= word.size() && equals_ignore_ascii_case(rest.substr(0, word.size()), word);
  };
  return starts_with("refresh") || starts_with("create");
}

// The two view statements, recognised on the raw text before tokenizing.
std::optional<Statement> view_statement(std::string_view text) {
  if (!may_be_view_statement(text)) return std::nullopt;
  // The outer trim is needed again because removing semicolons can expose blanks: "refresh view v
  // ; " becomes "refresh view v ;", then "refresh view v ", then "refresh view v".
  std::string_view t = trim_unicode(trim_trailing_semicolons(trim_unicode(text)));
  std::vector<std::string_view> words = split_words(t);
  if (words.empty()) return std::nullopt;
  if (equals_ignore_ascii_case(words[0], "refresh")) return refresh_view_form(words);
  if (equals_ignore_ascii_case(words[0], "create")) return create_view_form(t, words);
  return std::nullopt;
}

// ---- Statements read here ------------------------------------------------------------------

// IF EXISTS after DROP TABLE / DROP INDEX; EXISTS is required once IF is written.
bool parse_if_exists(Parser& p) {
  if (!p.eat_keyword(Keyword::If)) return false;
  if (!p.eat_keyword(Keyword::Exists)) throw sql_error::expected("EXISTS", p.peek().debug_fmt());
  return true;
}

Statement parse_drop(Parser& p) {
  // DROP is already consumed. The table form ends with the name; the index form goes on with ON
  // table USING method (field).
  if (p.eat_keyword(Keyword::Table)) {
    bool if_exists = parse_if_exists(p);
    return Statement::DropTable{parse_table_name(p), if_exists};
  }
  if (!p.eat_keyword(Keyword::Index)) throw sql_error::expected("TABLE or INDEX", p.peek().debug_fmt());
  bool if_exists = parse_if_exists(p);
  p.expect_keyword(Keyword::On, "ON");
  std::string collection = parse_table_name(p);
  p.expect_keyword(Keyword::Using, "USING");
  // The method is kept in upper case for the error text, which lists the choices that way, and
  // lowered again for the lookup in kMethodNames.
  std::string upper = to_upper_ascii(p.expect_ident());
  std::optional<IndexMethod> method = index_method_from_name(ascii_lower(upper));
  if (!method) throw sql_error::expected("BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH", upper);
  p.expect_lparen();
  std::string field = p.expect_ident();
  p.expect_rparen();
  return Statement::DropIndex{std::move(collection), std::move(field), if_exists, *method};
}

Statement parse_reindex(Parser& p) {
  p.expect_keyword(Keyword::On, "ON");
  std::string collection = parse_table_name(p);
  IndexTarget target = parse_index_target(p);
  return Statement::Reindex{std::move(collection), std::move(target.fields), target.method};
}

Statement parse_set(Parser& p) {
  std::string name = p.expect_ident();
  // The setting name is matched in upper case and the value in lower case, so both may be written
  // in any case. An unknown name is reported as written, an unknown value in its lowered form.
  std::string upper = to_upper_unicode(name);
  if (upper != "WAL_FORMAT" && upper != "WAL_MODE" && upper != "WAL_SYNC") {
    throw sql_error::expected("WAL_FORMAT, WAL_MODE, or WAL_SYNC", name);
  }
  if (!p.eat(TokenKind::Eq)) throw sql_error::expected("=", p.peek().debug_fmt());
  std::string value = unicode::to_lower(p.expect_ident());
  if (upper == "WAL_FORMAT") {
    if (value == "json") return Statement::SetWalFormat{WalFormat::Json};
    if (value == "binary") return Statement::SetWalFormat{WalFormat::Binary};
    throw sql_error::expected("json or binary", value);
  }
  if (upper == "WAL_MODE") {
    if (value == "physical") return Statement::SetWalMode{WalMode::Physical};
    if (value == "logical") return Statement::SetWalMode{WalMode::Logical};
    throw sql_error::expected("physical or logical", value);
  }
  // The name check above leaves only WAL_SYNC at this point.
  if (value == "full") return Statement::SetWalSync{WalSync::Full};
  if (value == "barrier") return Statement::SetWalSync{WalSync::Barrier};
  if (value == "os") return Statement::SetWalSync{WalSync::Os};
  throw sql_error::expected("full, barrier, or os", value);
}

Statement parse_after_insert(Parser& p) {
  // INSERT is consumed but INTO or the parenthesis is only looked at, so the chosen reader starts
  // on that token. The same holds for FROM in parse_after_delete.
  if (p.at_keyword(Keyword::Into)) return build_insert_statement(parse_insert_into(p));
  if (p.at(TokenKind::LParen)) return parse_edge_insert(p);
  throw p.error_here("INTO or (");
}

Statement parse_after_delete(Parser& p) {
  if (p.at_keyword(Keyword::From)) return parse_delete_from(p);
  if (p.at(TokenKind::LParen)) return parse_edge_delete(p);
  throw p.error_here("FROM or (");
}

Statement dispatch(Parser& p) {
  // A reference to the parser's current token. The default case can still read it because nothing
  // has been consumed on that path.
  const Token& first = p.peek();
  if (first.is(TokenKind::Eof)) throw sql_error::unexpected_eof(kStatementKeywords);
  if (!first.is(TokenKind::Kw)) throw sql_error::expected(kStatementKeywords, first.debug_fmt());
  switch (first.keyword) {
    case Keyword::Insert: p.advance(); return parse_after_insert(p);
    case Keyword::Delete: p.advance(); return parse_after_delete(p);
    case Keyword::Update:
      // Looks one token past UPDATE to tell an edge update from a table update, and leaves UPDATE
      // itself for the chosen reader.
      if (p.peek_next().is(TokenKind::LParen)) return parse_edge_update(p);
      return build_update_statement(parse_update(p));
    case Keyword::Match: return parse_match_insert(p);
    case Keyword::Create:
      p.advance();
      // Anything after CREATE other than INDEX is handed to the table reader, which reports what
      // does not fit.
      if (p.at_keyword(Keyword::Index)) return parse_create_index(p);
      {
        TableSchema schema = parse_create_table(p);
        // The statement holds the name on its own and inside the schema, so it is copied out
        // before the schema is moved.
        std::string collection = schema.collection;
        return Statement::CreateTable{std::move(collection), std::move(schema)};
      }
    case Keyword::Alter: {
      p.advance();
      ParsedAlter parsed = parse_alter_table(p);
      return Statement::AlterTable{std::move(parsed.collection), std::move(parsed.op)};
    }
    case Keyword::Drop: p.advance(); return parse_drop(p);
    case Keyword::Reindex: p.advance(); return parse_reindex(p);
    case Keyword::Set: p.advance(); return parse_set(p);
    case Keyword::Begin: return Statement::Begin{};
    case Keyword::Commit: return Statement::Commit{};
    case Keyword::Rollback: return Statement::Rollback{};
    case Keyword::Compact: return Statement::Compact{};
    default: throw sql_error::expected(kStatementKeywords, first.debug_fmt());
  }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!unicode::is_whitespace(unicode::next_char(text, next))) break;
    start = next;
  }
  // Multi-byte characters are decoded forwards only, so the end is found by scanning on and noting
  // the byte after the last non-blank. For "  a b " start is 2 and end is 5. For blank text both
  // equal the size and the result is empty.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    if (!unicode::is_whitespace(unicode::next_char(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

// The index is not range-checked, so the method must be one of those named in the array.
std::string_view index_method_name(IndexMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

// Compares exactly, so the caller must pass the name already in lower case.
std::optional<IndexMethod> index_method_from_name(std::string_view lower) {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == lower) return static_cast<IndexMethod>(i);
  }
  return std::nullopt;
}

std::string parse_table_name(Parser& p) {
  // public.users and users both give users, as the schema name is dropped after the check. Another
  // schema is refused, but only once the name after the dot has been read.
  std::string first = p.expect_ident();
  if (!p.eat(TokenKind::Dot)) return first;
  std::string second = p.expect_ident();
  if (!equals_ignore_ascii_case(first, "public")) throw sql_error::schema_not_found(first);
  return second;
}

void expect_statement_end(const Parser& p) {
  if (!p.at_end()) throw sql_error::expected("end of statement", p.peek().debug_fmt());
}

Statement parse_statement(std::string_view text, std::vector<json::Value> params) {
  // A one-row INSERT run again with new parameters is neither tokenized nor parsed again.
  if (const InsertShape* shape = find_insert_shape(text)) return bind_insert_shape(*shape, std::move(params));
  // Must come before tokenizing: the view's query is stored as raw text, not as tokens.
  if (std::optional<Statement> view = view_statement(text)) return std::move(*view);
  std::vector<Token> tokens = tokenize_sql(text);
  // The nesting check comes before the tokens are handed to the shape compiler or a Parser.
  check_query_nesting(tokens);
  // The text is the key under which a shape is remembered, so this limit bounds the size of a
  // stored key. Longer statements go straight to the parser.
  if (text.size() <= kMaxInsertShapeText) {
    if (std::optional<InsertShape> shape = compile_insert_shape(tokens)) {
      // Remembered before binding, so the shape is kept even if binding these parameters throws.
      remember_insert_shape(text, *shape);
      return bind_insert_shape(*shape, std::move(params));
    }
  }
  // The tokens can be moved only now, since the nesting check and the shape attempt both read
  // them.
  Parser parser(std::move(tokens), std::move(params));
  return dispatch(parser);
}

}  // namespace varnoke::sql
