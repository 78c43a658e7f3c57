// Texts of string members kept between queries, one column per member name (FieldColumns): a string
// equality or a grouping over a large set reads each node's member from its payload once, and later
// scans take a small code from the column instead. Each column numbers the distinct texts it has met
// (its dictionary), so equal texts share a code: a test compares codes and a grouping indexes by
// them. A dictionary keeps texts no node holds any more until its column starts again (when its text
// budget is spent, mostly on such texts). A node whose new text finds no room is left out and read
// by each scan.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/field_columns.h"
#include "core/node_value_map.h"

namespace varnoke {

// The parts of the text columns that are theirs alone (FieldColumns' `Kind`).
struct TextColumnKind {
  // The code of a member that is missing or no string.
  static constexpr std::uint32_t kNotText = UINT32_MAX;
  // At most this many text bytes in one column's dictionary.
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
    friend struct TextColumnKind;

    NodeValueMap<std::uint32_t> codes_;
    std::deque<std::string> texts_;  // by code; a deque keeps the views of `by_text_` valid
    absl::flat_hash_map<std::string_view, std::uint32_t> by_text_;
    std::size_t text_bytes_ = 0;
  };

  using Value = std::optional<std::string_view>;
  using Added = std::optional<std::uint32_t>;
  // Records a node's text (none: no string) when the budgets allow, and returns its code: kNotText
  // for none, no code when the dictionary has no room for a new text.
  static std::optional<std::uint32_t> add(Column& column, NodeId id, std::optional<std::string_view> text,
                                          ColumnEntries& entries);
  static bool forget(Column& column, NodeId id) { return column.codes_.erase(id); }
  static void reserve(Column& column, std::size_t count) { column.codes_.reserve(count); }
  // A dictionary that has spent its budget on texts mostly no node holds any more.
  static bool worn_out(const Column& column) {
    return column.text_bytes_ >= kMaxTextBytes && column.text_count() > 2 * column.size();
  }
};

class TextColumns : public FieldColumns<TextColumnKind> {
 public:
  static constexpr std::uint32_t kNotText = TextColumnKind::kNotText;
  static constexpr std::size_t kMaxTextBytes = TextColumnKind::kMaxTextBytes;
};

}  // namespace varnoke
