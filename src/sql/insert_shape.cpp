/*
 * Compiles a token list into an InsertShape, keeps shapes in a per-thread cache looked up by
 * statement text, and binds parameters to a shape to make the statement. compile_insert_shape
 * gives up with no result at the first token that does not fit, so it reports no errors itself.
 * bind_insert_shape goes through build_insert_document, as a parsed INSERT does, so the checks on
 * columns and values happen there on each run.
 */
#include "sql/insert_shape.h"

#include <cmath>

#include "absl/container/flat_hash_set.h"

#include "sql/char_class.h"
#include "sql/insert.h"
#include "sql/keyword.h"
#include "sql/sql_error.h"
#include "sql/text_cache.h"

namespace varnoke::sql {

namespace {

constexpr std::size_t kCacheSlots = 8;

// Reads tokens the way the statement parser does, but only accepts, never reports.
class ShapeReader {
 public:
  explicit ShapeReader(const std::vector<Token>& tokens) : tokens_(tokens) {}

  bool keyword(Keyword k) { return tokens_[pos_].is_kw(k) && advance(); }
  bool punct(TokenKind kind) { return tokens_[pos_].is(kind) && advance(); }
  bool at(TokenKind kind) const { return tokens_[pos_].is(kind); }

  // An identifier as Parser::expect_ident reads it.
  std::optional<std::string> ident() {
    const Token& t = tokens_[pos_];
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Str: advance(); return t.text;
      case TokenKind::Kw: advance(); return std::string(as_str(t.keyword));
      default: return std::nullopt;
    }
  }

  // A value parse_value would read without looking at anything but the token.
  std::optional<InsertShape::Slot> value() {
    const Token& t = tokens_[pos_];
    InsertShape::Slot slot;
    switch (t.kind) {
      case TokenKind::Str: slot.literal = json::Value(t.text); break;
      case TokenKind::Num:
        // An infinite or NaN number gives no shape, which leaves the text to the parser.
        if (!std::isfinite(t.number)) return std::nullopt;
        slot.literal = json::Value(t.number);
        break;
      case TokenKind::Param: slot.param = t.param; break;
      case TokenKind::Kw:
        if (t.keyword == Keyword::Null) {
          slot.literal = json::Value(nullptr);
        } else if (t.keyword == Keyword::True || t.keyword == Keyword::False) {
          slot.literal = json::Value(t.keyword == Keyword::True);
        } else {
          return std::nullopt;
        }
        break;
      default: return std::nullopt;
    }
    advance();
    return slot;
  }

 private:
  // Returns true so that a test and the step past the token fit in one && expression.
  bool advance() {
    // Stays on the last token, so reading past the end sees it again instead of indexing out of
    // range; the list must hold at least one token.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return true;
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

std::optional<std::string> table_name(ShapeReader& r) {
  std::optional<std::string> first = r.ident();
  if (!first || !r.punct(TokenKind::Dot)) return first;
  std::optional<std::string> second = r.ident();
  // public.users and PUBLIC.users both give users; any other qualifier gives no shape.
  if (!second || !equals_ignore_ascii_case(*first, "public")) return std::nullopt;
  return second;
}

bool read_columns(ShapeReader& r, std::vector<std::string>& columns) {
  if (!r.punct(TokenKind::LParen)) return false;
  do {
    std::optional<std::string> name = r.ident();
    if (!name) return false;
    columns.push_back(std::move(*name));
  } while (r.punct(TokenKind::Comma));
  return r.punct(TokenKind::RParen);
}

// Does not compare the number of values with the number of columns; build_insert_document throws
// for that when the shape is bound.
bool read_row(ShapeReader& r, std::vector<InsertShape::Slot>& values) {
  if (!r.punct(TokenKind::LParen)) return false;
  do {
    std::optional<InsertShape::Slot> slot = r.value();
    if (!slot) return false;
    values.push_back(std::move(*slot));
  } while (r.punct(TokenKind::Comma));
  return r.punct(TokenKind::RParen);
}

// Walks backwards, so the first sight of a parameter is its last use: for ($1, $2, $1) the third
// and second slots are marked, the first is not.
void mark_last_uses(std::vector<InsertShape::Slot>& values) {
  absl::flat_hash_set<std::uint64_t> later;
  for (auto slot = values.rbegin(); slot != values.rend(); ++slot) {
    if (slot->param != 0) slot->last_use = later.insert(slot->param).second;
  }
}

TextCache<InsertShape, kCacheSlots>& shape_cache() {
  thread_local TextCache<InsertShape, kCacheSlots> cache;
  return cache;
}

}  // namespace

std::optional<InsertShape> compile_insert_shape(const std::vector<Token>& tokens) {
  ShapeReader r(tokens);
  if (!r.keyword(Keyword::Insert) || !r.keyword(Keyword::Into)) return std::nullopt;
  InsertShape shape;
  std::optional<std::string> collection = table_name(r);
  if (!collection) return std::nullopt;
  shape.collection = std::move(*collection);
  if (!read_columns(r, shape.columns) || !r.keyword(Keyword::Values)) return std::nullopt;
  // Demanding Eof here turns away a second row and any other trailing token.
  if (!read_row(r, shape.values) || !r.at(TokenKind::Eof)) return std::nullopt;
  mark_last_uses(shape.values);
  return shape;
}

Statement bind_insert_shape(const InsertShape& shape, std::vector<json::Value> params) {
  std::vector<json::Value> row;
  row.reserve(shape.values.size());
  for (const InsertShape::Slot& slot : shape.values) {
    if (slot.param == 0) {
      // Copied, because the shape is used again for later runs.
      row.push_back(slot.literal);
      continue;
    }
    // With two parameters $3 throws here, before the index below is used.
    if (slot.param > params.size()) throw sql_error::param_out_of_range(slot.param, params.size());
    json::Value& bound = params[slot.param - 1];
    // Moving at an earlier use would leave a later slot of the same parameter with a moved-from
    // value.
    if (slot.last_use) {
      row.push_back(std::move(bound));
    } else {
      row.push_back(bound);
    }
  }
  InsertDocument document = build_insert_document(shape.collection, shape.columns, std::move(row));
  return Statement::Insert{shape.collection, std::move(document)};
}

const InsertShape* find_insert_shape(std::string_view text) { return shape_cache().find(text); }

void remember_insert_shape(std::string_view text, const InsertShape& shape) {
  if (text.size() > kMaxInsertShapeText) return;
  shape_cache().remember(text, shape);
}

}  // namespace varnoke::sql
