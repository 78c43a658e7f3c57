// The shape of a one-row INSERT INTO whose values are plain literals or $n parameters: what the
// parser would read from its tokens, kept so that a text run again with new parameters is neither
// tokenized nor parsed again. Parameters are bound afresh on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/statements.h"
#include "sql/token.h"

namespace varnoke::sql {

// Longer texts are rare as repeated statements; they are parsed as usual and never remembered.
inline constexpr std::size_t kMaxInsertShapeText = 4096;

struct InsertShape {
  // One value of the row: a literal, or the parameter $param when param is not 0.
  struct Slot {
    json::Value literal;
    std::uint64_t param = 0;
    bool last_use = false;  // no later slot binds the same parameter, so its value may be moved
  };
  std::string collection;
  std::vector<std::string> columns;
  std::vector<Slot> values;
};

// The shape of `tokens` when they are exactly INSERT INTO name [(public.)] (columns) VALUES (one
// row) with every value a string, a finite number, NULL, TRUE, FALSE or $n; otherwise none, and
// the caller parses the tokens as usual.
std::optional<InsertShape> compile_insert_shape(const std::vector<Token>& tokens);

// The statement the parser makes of the shape's text with `params`, errors included.
Statement bind_insert_shape(const InsertShape& shape, std::vector<json::Value> params);

// Shapes of recently run texts, per thread; nullptr when `text` has none remembered.
const InsertShape* find_insert_shape(std::string_view text);
void remember_insert_shape(std::string_view text, const InsertShape& shape);

}  // namespace varnoke::sql
