// Fuzzes the SQL front end: tokenize_sql, parse_query and parse_statement on the same text. The
// input is the text, optionally followed by a NUL byte and a JSON array of the values bound to $1,
// $2, ...; without it a fixed list of one value of each kind is bound. The text must be valid UTF-8,
// as the binding guarantees. Any text either parses or throws SqlError; a text the tokenizer accepts
// ends where it ends (nothing runs off the end of the text). The step list of a query,
// DELETE or UPDATE writes out as plan JSON and reads back to the same list, unless a number literal
// in the text is beyond the 64-bit float range (infinite; bound values never are) or a query's list
// nests deeper than the reader allows. INSERT payloads and UPDATE assignments read back from their
// JSON text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "plan/plan_json.h"
#include "sql/lexer.h"
#include "sql/query.h"
#include "sql/statements.h"

namespace {

namespace json = varnoke::json;
using varnoke::sql::Token;
using varnoke::sql::TokenKind;

std::vector<json::Value> default_params() {
  json::Object object;
  object.set("a", json::Value(1));
  return {json::Value(3),
          json::Value("a%"),
          json::Array{json::Value(1.5), json::Value(-2)},
          json::Value(2.5),
          json::Value(),
          json::Value(true),
          json::Value(std::move(object)),
          json::Value(std::int64_t{-7})};
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80                 ? 1
                            : b >= 0xC2 && b <= 0xDF ? 2
                            : b >= 0xE0 && b <= 0xEF ? 3
                            : b >= 0xF0 && b <= 0xF4 ? 4
                                                     : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Reads the values after the NUL; false when they are not a JSON array.
bool read_params(std::string_view text, std::vector<json::Value>& params) {
  try {
    json::Value value = json::parse(text);
    if (!value.is_array()) return false;
    params = std::move(value.as_array());
    return true;
  } catch (const varnoke::JsonError&) {
    return false;
  }
}

// JSON has no infinity. Vector elements beyond the 32-bit float range are refused by the parser, so
// finite numbers of any size must read back.
bool numbers_round_trip(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.is(TokenKind::Num) && !std::isfinite(t.number)) return false;
  }
  return true;
}

// An accepted text ends where the text ends: a line break and a word after it add just that word. A
// string or comment that ran off the end would swallow them.
void check_ends_with_text(std::string_view text, std::vector<Token> tokens) {
  tokens.insert(tokens.end() - 1, Token::ident("x"));
  if (!(varnoke::sql::tokenize_sql(std::string(text) + "\nx") == tokens)) std::abort();
}

// `logged`: the list is stored in the log and must read back. A query's list only has to read back
// when it nests within the reader's budget (a long chain of + or - in ORDER BY nests deeper).
void check_round_trip(const varnoke::StepList& steps, bool logged) {
  std::string written;
  varnoke::serialize_step_list(steps, written);
  varnoke::StepList again;
  try {
    again = varnoke::parse_step_list(written);
  } catch (const varnoke::JsonError& e) {
    if (logged || e.message() != "recursion limit exceeded") throw;
    return;
  }
  if (!(again == steps)) std::abort();
}

const varnoke::StepList* steps_of(const varnoke::sql::QueryPlan& plan) {
  const auto* steps = std::get_if<varnoke::sql::QueryPlan::Steps>(&plan.v);
  return steps ? &steps->steps : nullptr;
}

const varnoke::StepList* steps_of(const varnoke::sql::Statement& statement) {
  using varnoke::sql::Statement;
  if (const auto* d = std::get_if<Statement::Delete>(&statement.v)) return &d->steps;
  if (const auto* u = std::get_if<Statement::Update>(&statement.v)) return &u->steps;
  return nullptr;
}

// A value the log stores as JSON must read back from its text unchanged.
void check_json_round_trip(const json::Value& value) {
  if (!(json::parse(json::to_string(value)) == value)) std::abort();  // a JsonError is a finding too
}

void check_stored_values(const varnoke::sql::QueryPlan&) {}

// INSERT payloads and UPDATE assignments.
void check_stored_values(const varnoke::sql::Statement& statement) {
  using varnoke::sql::Statement;
  if (const auto* one = std::get_if<Statement::Insert>(&statement.v)) {
    check_json_round_trip(json::Value(one->document.payload));
  } else if (const auto* many = std::get_if<Statement::InsertMany>(&statement.v)) {
    for (const auto& document : many->documents) check_json_round_trip(json::Value(document.payload));
  } else if (const auto* update = std::get_if<Statement::Update>(&statement.v)) {
    for (const auto& assignment : update->assignments) check_json_round_trip(assignment.second);
  }
}

// Parses with `parse`, then checks what the result would store.
template <class Parse>
void parse_and_check(Parse&& parse, bool round_trip, bool logged) {
  try {
    const auto parsed = parse();
    const varnoke::StepList* steps = steps_of(parsed);
    if (round_trip && steps != nullptr) check_round_trip(*steps, logged);
    check_stored_values(parsed);
  } catch (const varnoke::SqlError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<json::Value> params = default_params();
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (!read_params(text.substr(nul + 1), params)) return 0;
    text = text.substr(0, nul);
  }
  if (!valid_utf8(text)) return 0;
  bool round_trip = false;
  try {
    const std::vector<Token> tokens = varnoke::sql::tokenize_sql(text);
    check_ends_with_text(text, tokens);
    round_trip = numbers_round_trip(tokens);
  } catch (const varnoke::SqlError&) {
  }
  parse_and_check([&] { return varnoke::sql::parse_query(text, params); }, round_trip, false);
  parse_and_check([&] { return varnoke::sql::parse_statement(text, params); }, round_trip, true);
  return 0;
}
