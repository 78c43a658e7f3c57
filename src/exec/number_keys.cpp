#include "exec/number_keys.h"

#include <cmath>
#include <numeric>

#include "core/database.h"
#include "exec/member_reads.h"
#include "schema/scalar_key.h"

namespace varnoke {

namespace {

constexpr std::size_t kAhead = 16;  // column slots are requested this many positions ahead

}  // namespace

NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, std::span<const std::size_t> at,
                       const std::string& member) {
  const NumberColumns::Filler columns = db.fill_number_columns();
  NumberColumns::Column& column = columns.column(member);
  NumberKeys out;
  out.numbers.resize(at.size());
  std::vector<NodeId> missing;
  std::vector<std::size_t> missing_k;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (k + kAhead < at.size()) column.prefetch(ids[at[k + kAhead]]);
    const NodeId id = ids[at[k]];
    if (const double* x = column.find(id)) {
      out.numbers[k] = column.exact_of(id, *x);
    } else {
      missing.push_back(id);
      missing_k.push_back(k);
    }
  }
  if (!missing.empty()) {
    MemberReader reader(db, member);
    columns.reserve(column, missing.size());
    std::size_t next = 0;
    // A failed read adds nothing, so it is tried again next time.
    reader.read_each(missing, [&](NodeId id, bool read) {
      const std::size_t k = missing_k[next++];
      const ExactNumber x = read ? reader.exact_number(0).value_or(ExactNumber::none()) : ExactNumber::none();
      if (read) columns.add(column, id, x);
      out.numbers[k] = x;
    });
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (out.numbers[k].is_none()) out.unkeyed.push_back(at[k]);
  }
  return out;
}

NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, const std::string& member) {
  std::vector<std::size_t> every(ids.size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  return number_keys(db, ids, every, member);
}

ExactNumber node_number(const Database& db, NodeId id, const std::string& member) {
  const NumberColumns::Filler columns = db.fill_number_columns();
  NumberColumns::Column& column = columns.column(member);
  if (const double* x = column.find(id)) return column.exact_of(id, *x);
  return number_keys(db, std::span<const NodeId>(&id, 1), member).numbers.front();
}

bool index_numbers_written_alike(const Database& db, OrderedIndexRef index, const std::string& member) {
  std::vector<NodeId> ids;
  std::vector<std::size_t> ends;  // of each such key's run in `ids`
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange listed) {
    // A key with a fraction is one float, which has one spelling; only a whole key may stand for
    // an integer and a float, or for several integers.
    if (key.kind() != ScalarKind::Number || listed.size() < 2) return true;
    if (std::trunc(key.as_number()) != key.as_number()) return true;
    ids.insert(ids.end(), listed.begin(), listed.end());
    ends.push_back(ids.size());
    return true;
  });
  if (ids.empty()) return true;
  const NumberKeys keys = number_keys(db, ids, member);
  if (!keys.unkeyed.empty()) return false;
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    for (std::size_t k = begin + 1; k < end; ++k) {
      if (!same_spelling(keys.numbers[k], keys.numbers[begin])) return false;
    }
    begin = end;
  }
  return true;
}

}  // namespace varnoke
