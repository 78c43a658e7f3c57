#include "core/number_columns.h"

#include <algorithm>

namespace varnoke {

NumberColumns::Column& NumberColumns::column(std::string_view field) {
  for (Named& c : columns_) {
    if (c.field == field) {
      c.last_use = ++clock_;
      return *c.numbers;
    }
  }
  if (columns_.size() >= kMaxColumns) {
    const auto oldest = std::min_element(columns_.begin(), columns_.end(),
                                         [](const Named& a, const Named& b) { return a.last_use < b.last_use; });
    entries_ -= oldest->numbers->size();
    columns_.erase(oldest);
  }
  columns_.push_back(Named{std::string(field), std::make_unique<Column>(), ++clock_});
  return *columns_.back().numbers;
}

}  // namespace varnoke
