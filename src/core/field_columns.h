// Values of payload members kept between queries, one column per member name: the shape the number
// columns (core/number_columns.h) and the text columns (core/text_columns.h) share. A large scan
// reads each node's member from its payload once and later scans take it from the column. Writing
// or removing a node takes it out of every column (an edit of some members, out of their columns),
// so a column only ever holds what the payloads hold now. `Kind` supplies what is a kind's own:
//   Column                       the column (size() is the entries it holds)
//   Value, Added                 what add() takes and gives back
//   add(column, id, value, entries)  records a node's value within the entry budget
//   forget(column, id)           takes a node out; true when the column held it
//   reserve(column, count)       room for `count` entries
//   worn_out(column)             whether a column is to start again empty when next taken
// A column is handed out as a Handle that keeps it: a column the cache drops while a caller holds it
// (a later column() call needing room) stays whole for that caller, still forgets written nodes,
// and its entries count against the budget until the last handle goes.
// Callers serialise access (the binding runs every call under the GIL).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/node_id.h"
#include "core/named_columns.h"

namespace varnoke {

// The entries all columns of one cache hold, against their common budget.
class ColumnEntries {
 public:
  static constexpr std::size_t kMax = std::size_t{4} << 20;

  std::size_t count() const { return count_; }
  bool full() const { return count_ >= kMax; }
  // How many of `wanted` more entries the budget allows.
  std::size_t room(std::size_t wanted) const { return full() ? 0 : std::min(wanted, kMax - count_); }
  void add_one() {
    ++count_;
    assert(count_ <= kMax);
  }
  void remove(std::size_t count) {
    assert(count <= count_ && "the column's entries were counted");
    count_ -= count;
  }

 private:
  std::size_t count_ = 0;
};

template <class Kind>
class FieldColumns {
 public:
  using Column = typename Kind::Column;
  using Value = typename Kind::Value;
  using Added = typename Kind::Added;
  using Handle = std::shared_ptr<Column>;

  // Sets smaller than this are read from their payloads every time.
  static constexpr std::size_t kMinRows = 4096;
  // At most this many columns, the least recently used going first, and this many entries in all.
  static constexpr std::size_t kMaxColumns = 8;
  static constexpr std::size_t kMaxEntries = ColumnEntries::kMax;

  FieldColumns() = default;
  FieldColumns(const FieldColumns&) = delete;
  FieldColumns& operator=(const FieldColumns&) = delete;
  FieldColumns(FieldColumns&&) noexcept = default;
  FieldColumns& operator=(FieldColumns&&) noexcept = default;
  ~FieldColumns() = default;

  // The column of member `field`, created empty when there is none or when its kind finds it worn out.
  Handle column(std::string_view field) {
    auto& named = columns_.use(
        field, [&] { return new_column(); }, [&](Named&& gone) { let_go(std::move(gone)); });
    if (Kind::worn_out(*named.column)) {
      let_go(Named{named.field, std::move(named.column), 0});
      named.column = new_column();
    }
    return named.column;
  }
  // Records a node's value in a column, as far as the budgets allow (see the kind's add).
  Added add(Column& column, NodeId id, Value value) { return Kind::add(column, id, value, *entries_); }
  // Makes room for `more` entries in a column, as far as the entry budget goes.
  void reserve(Column& column, std::size_t more) const { Kind::reserve(column, column.size() + entries_->room(more)); }
  // A node was written or removed: no column holds it any more.
  void forget(NodeId id) {
    for (auto& c : columns_) forget_in(*c.column, id);
    for_each_held([&](const std::string&, Column& column) { forget_in(column, id); });
  }
  // A node's members of these names were written, its others kept: only their columns forget it.
  void forget_members(NodeId id, std::span<const std::string_view> names) {
    const auto named = [&](std::string_view field) {
      return std::find(names.begin(), names.end(), field) != names.end();
    };
    for (auto& c : columns_) {
      if (named(c.field)) forget_in(*c.column, id);
    }
    for_each_held([&](const std::string& field, Column& column) {
      if (named(field)) forget_in(column, id);
    });
  }
  // Drops every column (those a caller still holds leave the budget when it lets them go).
  void clear() {
    for (auto& c : columns_) let_go(std::move(c));
    columns_.clear();
  }
  // The entries of the columns, cached or still held.
  std::size_t entries() const { return entries_->count(); }

  // What a scan may do to the columns as it reads (Database::fill_number_columns,
  // fill_text_columns): take a member's column and add the values read. Forgetting written nodes
  // is left to the writes.
  class Filler {
   public:
    explicit Filler(FieldColumns& columns) : columns_(columns) {}
    Handle column(std::string_view field) const { return columns_.column(field); }
    Added add(Column& column, NodeId id, Value value) const { return columns_.add(column, id, value); }
    void reserve(Column& column, std::size_t more) const { columns_.reserve(column, more); }

   private:
    FieldColumns& columns_;
  };

 private:
  void forget_in(Column& column, NodeId id) {
    if (Kind::forget(column, id)) entries_->remove(1);
  }
  using Named = typename NamedColumns<Column, kMaxColumns>::Named;

  // A column leaving the cache: kept in sight, to forget written nodes, while a caller holds it.
  void let_go(Named&& gone) {
    std::erase_if(held_, [](const auto& h) { return h.second.expired(); });
    if (gone.column.use_count() > 1) held_.emplace_back(std::move(gone.field), gone.column);
  }
  template <class Visit>
  void for_each_held(Visit&& visit) {
    if (held_.empty()) return;
    std::erase_if(held_, [](const auto& h) { return h.second.expired(); });
    for (auto& [field, weak] : held_) {
      if (const Handle column = weak.lock()) visit(field, *column);
    }
  }
  // An empty column whose entries leave the budget with it.
  Handle new_column() {
    return Handle(new Column(), [entries = entries_](Column* column) {
      entries->remove(column->size());
      delete column;
    });
  }

  std::shared_ptr<ColumnEntries> entries_ = std::make_shared<ColumnEntries>();
  NamedColumns<Column, kMaxColumns> columns_;
  std::vector<std::pair<std::string, std::weak_ptr<Column>>> held_;  // dropped while held
};

}  // namespace varnoke
