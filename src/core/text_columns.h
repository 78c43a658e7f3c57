// Texts of string members kept between queries, one column per member name: a string equality or
// a grouping over a large set reads each node's member from its payload once, and later scans take
// a small code from the column instead. Each column numbers the distinct texts it has met (its
// dictionary), so equal texts share a code: a test compares codes and a grouping indexes by them.
// Writing or removing a node takes it out of every column (an edit of some members, out of their
// columns), as the number columns do; a dictionary keeps texts no node holds any more until its
// column starts again (when its text budget is spent, mostly on such texts). A node whose new text
// finds no room is left out and read by each scan. Callers serialise access (the binding runs every
// call under the GIL).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/named_columns.h"
#include "core/node_value_map.h"

namespace varnoke {

class TextColumns {
 public:
  // Sets smaller than this are read from their payloads every time.
  static constexpr std::size_t kMinRows = 4096;
  // The code of a member that is missing or no string.
  static constexpr std::uint32_t kNotText = UINT32_MAX;
  // At most this many columns, the least recently used going first, this many entries in all, and
  // this many text bytes in one column's dictionary.
  static constexpr std::size_t kMaxColumns = 8;
  static constexpr std::size_t kMaxEntries = std::size_t{4} << 20;
  static constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

  class Column {
   public:
    bool empty() const { return codes_.empty(); }
    std::size_t size() const { return codes_.size(); }
    // The code held for `id` (kNotText for no string), or null.
    const std::uint32_t* find(NodeId id) const { return codes_.find(id); }
    void prefetch(NodeId id) const { codes_.prefetch(id); }
    // The code of `text`, none when no node of the column has held it.
    std::optional<std::uint32_t> code_of(std::string_view text) const;
    // The text of a code below text_count().
    std::string_view text(std::uint32_t code) const {
      assert(code < texts_.size());
      return texts_[code];
    }
    std::size_t text_count() const { return texts_.size(); }

   private:
    friend class TextColumns;

    NodeValueMap<std::uint32_t> codes_;
    std::deque<std::string> texts_;  // by code; a deque keeps the views of `by_text_` valid
    absl::flat_hash_map<std::string_view, std::uint32_t> by_text_;
    std::size_t text_bytes_ = 0;
  };

  // The column of member `field`, created empty when there is none; one whose dictionary has
  // spent its budget on texts mostly no node holds any more starts again empty.
  Column& column(std::string_view field);
  // Records a node's text (none: no string) when the budgets allow, and returns its code: kNotText
  // for none, no code when the dictionary has no room for a new text.
  std::optional<std::uint32_t> add(Column& column, NodeId id, std::optional<std::string_view> text);
  // Makes room for `more` entries in a column, as far as the entry budget goes.
  void reserve(Column& column, std::size_t more) const;
  // A node was written or removed: no column holds it any more.
  void forget(NodeId id) {
    for (auto& c : columns_) entries_ -= c.column->codes_.erase(id) ? 1 : 0;
  }
  // A node's members of these names were written, its others kept: only their columns forget it.
  void forget_members(NodeId id, std::span<const std::string_view> names) {
    for (auto& c : columns_) {
      if (std::find(names.begin(), names.end(), c.field) != names.end()) entries_ -= c.column->codes_.erase(id) ? 1 : 0;
    }
  }
  void clear() {
    columns_.clear();
    entries_ = 0;
  }
  std::size_t entries() const { return entries_; }

  // What a scan may do to the columns as it reads (Database::fill_text_columns): take a member's
  // column and add the texts read. Forgetting written nodes is left to the writes.
  class Filler {
   public:
    explicit Filler(TextColumns& columns) : columns_(columns) {}
    Column& column(std::string_view field) const { return columns_.column(field); }
    std::optional<std::uint32_t> add(Column& column, NodeId id, std::optional<std::string_view> text) const {
      return columns_.add(column, id, text);
    }
    void reserve(Column& column, std::size_t more) const { columns_.reserve(column, more); }

   private:
    TextColumns& columns_;
  };

 private:
  NamedColumns<Column, kMaxColumns> columns_;
  std::size_t entries_ = 0;
};

}  // namespace varnoke
