#include "core/text_columns.h"

#include <algorithm>

namespace varnoke {

std::optional<std::uint32_t> TextColumns::Column::code_of(std::string_view text) const {
  const auto it = by_text_.find(text);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

TextColumns::Column& TextColumns::column(std::string_view field) {
  auto& named = columns_.use(field, [&](const Column& dropped) { entries_ -= dropped.size(); });
  Column& texts = *named.column;
  if (texts.text_bytes_ >= kMaxTextBytes && texts.text_count() > 2 * texts.size()) {
    entries_ -= texts.size();
    named.column = std::make_unique<Column>();
  }
  return *named.column;
}

std::optional<std::uint32_t> TextColumns::add(Column& column, NodeId id, std::optional<std::string_view> text) {
  std::uint32_t code = kNotText;
  if (text) {
    if (const auto held = column.code_of(*text)) {
      code = *held;
    } else {
      if (column.text_bytes_ >= kMaxTextBytes) return std::nullopt;
      code = static_cast<std::uint32_t>(column.texts_.size());
      const std::string& kept = column.texts_.emplace_back(*text);
      column.by_text_.emplace(kept, code);
      column.text_bytes_ += kept.size() + sizeof(std::string);
    }
  }
  if (entries_ < kMaxEntries && column.codes_.insert(id, code)) ++entries_;
  return code;
}

void TextColumns::reserve(Column& column, std::size_t more) const {
  const std::size_t left = entries_ < kMaxEntries ? kMaxEntries - entries_ : 0;
  column.codes_.reserve(column.size() + std::min(more, left));
}

}  // namespace varnoke
