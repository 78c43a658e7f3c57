/*
 * Gives each distinct text of a column a small code: add() looks the text up, numbers it when it
 * is new and the budget has room, and files the code under the node.
 */
#include "core/text_columns.h"

namespace varnoke {

std::optional<std::uint32_t> TextColumnKind::Column::code_of(std::string_view text) const {
  const auto it = by_text_.find(text);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> TextColumnKind::add(Column& column, NodeId id, std::optional<std::string_view> text,
                                                 ColumnEntries& entries) {
  std::uint32_t code = kNotText;
  if (text) {
    if (const auto held = column.code_of(*text)) {
      code = *held;
    } else {
      // Tested before the text is added, so the last one taken may carry the total past the limit.
      if (column.text_bytes_ >= kMaxTextBytes) return std::nullopt;
      code = static_cast<std::uint32_t>(column.texts_.size());
      const std::string& kept = column.texts_.emplace_back(*text);
      column.by_text_.emplace(kept, code);
      column.text_bytes_ += kept.size() + sizeof(std::string);
    }
  }
  // With the entries full the node is not recorded, but the caller still gets its code.
  if (!entries.full() && column.codes_.insert(id, code)) entries.add_one();
  return code;
}

}  // namespace varnoke
