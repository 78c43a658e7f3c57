// Numbers of payload members kept between queries, one column per member name: a numeric filter
// over a large set (`score > 990` over a whole collection) reads each node's number from its
// payload once and later scans from the column. Writing or removing a node takes it out of every
// column (an edit of some members, out of their columns), so a column only ever holds what the
// payloads hold now; the next scan reads the written nodes again. Callers serialise access (the
// binding runs every call under the GIL).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/named_columns.h"
#include "core/node_value_map.h"

namespace varnoke {

class NumberColumns {
 public:
  // Sets smaller than this are read from their payloads every time.
  static constexpr std::size_t kMinRows = 4096;
  // At most this many columns, the least recently used going first, and this many numbers in all.
  static constexpr std::size_t kMaxColumns = 8;
  static constexpr std::size_t kMaxEntries = std::size_t{4} << 20;

  // Node id -> the member's value as f64; NaN where the payload has no such member or it is not a
  // number.
  using Column = NodeValueMap<double>;

  // The column of member `field`, created empty when there is none.
  Column& column(std::string_view field);
  // Records a node's number in a column when the entry budget allows.
  void add(Column& column, NodeId id, double number) {
    if (entries_ < kMaxEntries && column.insert(id, number)) ++entries_;
  }
  // Makes room for `more` numbers in a column, as far as the entry budget goes.
  void reserve(Column& column, std::size_t more) const {
    const std::size_t left = entries_ < kMaxEntries ? kMaxEntries - entries_ : 0;
    column.reserve(column.size() + (more < left ? more : left));
  }
  // A node was written or removed: no column holds it any more.
  void forget(NodeId id) {
    for (auto& c : columns_) entries_ -= c.column->erase(id) ? 1 : 0;
  }
  // A node's members of these names were written, its others kept: only their columns forget it.
  void forget_members(NodeId id, std::span<const std::string_view> names) {
    for (auto& c : columns_) {
      if (std::find(names.begin(), names.end(), c.field) != names.end()) entries_ -= c.column->erase(id) ? 1 : 0;
    }
  }
  void clear() {
    columns_.clear();
    entries_ = 0;
  }
  std::size_t entries() const { return entries_; }

 private:
  NamedColumns<Column, kMaxColumns> columns_;
  std::size_t entries_ = 0;
};

}  // namespace varnoke
