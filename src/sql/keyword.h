// The 73 reserved words of the SQL dialect. A word is a keyword when, after folding ASCII a-z to
// upper case (and nothing else), it equals one of the recognised spellings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnoke::sql {

enum class Keyword : std::uint8_t {
  Select,
  From,
  Where,
  And,
  Order,
  By,
  Asc,
  Desc,
  Limit,
  Offset,
  All,
  Between,
  In,
  Like,
  ILike,
  Null,
  True,
  False,
  Insert,
  Into,
  Values,
  Delete,
  Update,
  Set,
  Match,
  Return,
  Union,
  Create,
  Table,
  Index,
  On,
  Using,
  Primary,
  Key,
  With,
  VectorNear,
  Not,
  Or,
  Is,
  As,
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Distinct,
  Group,
  Having,
  Show,
  Drop,
  If,
  Exists,
  Alter,
  Column,
  Rename,
  To,
  Add,
  Default,
  Reindex,
  Case,
  When,
  Then,
  Else,
  End,
  Explain,
  Analyze,
  Any,
  None_,
  Single,
  Begin,
  Commit,
  Rollback,
  Compact,
};

inline constexpr int kKeywordCount = 73;

// Lower-case spelling ("select", "vector_near", "none"): what a keyword means where an identifier
// is accepted.
std::string_view as_str(Keyword keyword);

// Variant name as shown in token debug text ("Select", "ILike", "None_").
std::string_view debug_name(Keyword keyword);

// The keyword spelled by `word` (ASCII letters in any case), if any.
std::optional<Keyword> lookup_keyword(std::string_view word);

}  // namespace varnoke::sql
