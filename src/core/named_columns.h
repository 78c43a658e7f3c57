// The columns a cache keeps by member name: at most `kMax` of them, the least recently used going
// first when a new name needs room (FieldColumns keeps its columns in one). Columns are shared: one
// that leaves the cache lives on while a caller holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnoke {

template <class Column, std::size_t kMax>
class NamedColumns {
 public:
  struct Named {
    std::string field;
    std::shared_ptr<Column> column;
    std::uint64_t last_use = 0;
  };

  // The entry of `field`, marked as used now; a new one holding make() when there is none, the
  // least recently used entry leaving to make room, handed to dropped(Named&&).
  template <class Make, class Dropped>
  Named& use(std::string_view field, Make&& make, Dropped&& dropped) {
    for (Named& c : columns_) {
      if (c.field == field) {
        c.last_use = ++clock_;
        return c;
      }
    }
    if (columns_.size() >= kMax) {
      const auto oldest = std::min_element(columns_.begin(), columns_.end(),
                                           [](const Named& a, const Named& b) { return a.last_use < b.last_use; });
      dropped(std::move(*oldest));
      columns_.erase(oldest);
    }
    columns_.push_back(Named{std::string(field), make(), ++clock_});
    return columns_.back();
  }
  auto begin() { return columns_.begin(); }
  auto end() { return columns_.end(); }
  void clear() { columns_.clear(); }

 private:
  std::vector<Named> columns_;
  std::uint64_t clock_ = 0;
};

}  // namespace varnoke
