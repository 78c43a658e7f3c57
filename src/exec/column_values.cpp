/*
 * Fills the answer from the kept columns in two passes. The first copies what each column already
 * holds and flags each position that some column lacks. The second reads the flagged nodes once
 * for all the members, adds what it read to the columns and writes it at the same positions of the
 * answer. Both passes write by position in the id list, so codes and numbers stay parallel to it.
 */
#include "exec/column_values.h"

#include <cmath>
#include <limits>

#include "common/safe_hash.h"
#include "core/database.h"
#include "exec/member_reads.h"

namespace varnoke {

namespace {

constexpr std::size_t kAhead = 16;  // column slots are requested this many ids ahead
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// Copies what `column` holds for each id into `out` (`none` where it holds nothing) and flags the
// positions it lacks.
template <class Column, class T>
void gather(const Column& column, std::span<const NodeId> ids, T none, std::vector<T>& out,
            std::vector<char>& lacking) {
  out.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) column.prefetch(ids[i + kAhead]);
    const T* held = column.find(ids[i]);
    out[i] = held != nullptr ? *held : none;
    // Flags are set and never cleared, because all columns share them: a node that one column
    // lacks is read for every member. A held kNotText or NaN is an answer and sets no flag.
    if (held == nullptr) lacking[i] = 1;
  }
}

}  // namespace

ColumnValues column_values(const Database& db, std::span<const NodeId> ids, std::span<const std::string> text_members,
                           std::span<const std::string> number_members, bool batch_read) {
  ColumnValues out;
  out.ids = ids;
  std::vector<char> lacking(ids.size(), 0);
  const TextColumns::Filler text_filler = db.fill_text_columns();
  const NumberColumns::Filler number_filler = db.fill_number_columns();
  for (const std::string& name : text_members) {
    // This reference is used up before the next emplace_back, which may move the handles.
    const TextColumns::Handle& column = out.text_columns.emplace_back(text_filler.column(name));
    gather(*column, ids, TextColumns::kNotText, out.texts.emplace_back(), lacking);
  }
  for (const std::string& name : number_members) {
    const NumberColumns::Handle& column = out.number_columns.emplace_back(number_filler.column(name));
    gather(*column, ids, kNoNumber, out.numbers.emplace_back(), lacking);
  }
  out.unheld_numbers.resize(number_members.size());

  std::vector<NodeId> missing;
  std::vector<std::size_t> missing_at;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (lacking[i] == 0) continue;
    missing.push_back(ids[i]);
    missing_at.push_back(i);
  }
  if (missing.empty()) return out;

  std::vector<std::string> names(text_members.begin(), text_members.end());
  // Numbers follow texts in the reader: with two text members, number member 0 is reader member 2.
  names.insert(names.end(), number_members.begin(), number_members.end());
  MemberReader members(db, names);
  if (batch_read) members.prefetch(missing);
  for (const TextColumns::Handle& column : out.text_columns) text_filler.reserve(*column, missing.size());
  for (const NumberColumns::Handle& column : out.number_columns) number_filler.reserve(*column, missing.size());
  std::size_t k = 0;
  // Each read asks for the column slots of the node read kAhead reads later. A failed read (from a
  // remote store, say) adds nothing, so it is tried again next time.
  members.read_each(missing, [&](NodeId id, bool read) {
    if (k + kAhead < missing.size()) {
      for (const TextColumns::Handle& column : out.text_columns) column->prefetch(missing[k + kAhead]);
      for (const NumberColumns::Handle& column : out.number_columns) column->prefetch(missing[k + kAhead]);
    }
    // Advances on failed reads too, keeping k in step with the visits. With positions 1 and 4
    // lacking, the second visit writes at 4.
    const std::size_t at = missing_at[k++];
    bool answered = read;
    for (std::size_t t = 0; read && t < out.text_columns.size(); ++t) {
      const auto code = text_filler.add(*out.text_columns[t], id, members.string(t));
      out.texts[t][at] = code.value_or(TextColumns::kNotText);
      // Without a code the text would pass for no string, so the position goes to the caller.
      answered = answered && code.has_value();
    }
    for (std::size_t n = 0; read && n < out.number_columns.size(); ++n) {
      const std::size_t member = text_members.size() + n;
      const ExactNumber x = members.exact_number(member).value_or(ExactNumber::none());
      // A number the column refuses still counts as answered: its exact form is kept by position,
      // where exact_number looks first.
      if (!number_filler.add(*out.number_columns[n], id, x) && !x.is_none()) {
        room_for_one(out.unheld_numbers[n]);
        out.unheld_numbers[n].emplace(at, x);
      }
      out.numbers[n][at] = x.approx;
    }
    if (!answered) out.unanswered.push_back(at);
  });
  return out;
}

}  // namespace varnoke
