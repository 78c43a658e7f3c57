/*
 * Reads one payload member of many nodes as exact numbers, through a per-member column that keeps
 * what earlier reads found. number_keys takes what the column holds, reads the payloads of the
 * other nodes in one pass and adds the results to the column. node_number tries the column for a
 * single id and falls back on number_keys. index_number_spellings sends the nodes under an ordered
 * index's whole-number keys through number_keys and has the database's indexes keep the summary
 * built from them.
 */
#include "exec/number_keys.h"

#include <cmath>
#include <numeric>

#include "core/database.h"
#include "core/index_set.h"
#include "exec/member_reads.h"
#include "schema/scalar_key.h"

namespace varnoke {

namespace {

constexpr std::size_t kAhead = 16;  // column slots are requested this many positions ahead

}  // namespace

NumberKeys number_keys(const Database& db, std::span<const NodeId> ids, std::span<const std::size_t> at,
                       const std::string& member) {
  const NumberColumns::Filler columns = db.fill_number_columns();
  const NumberColumns::Handle held = columns.column(member);
  NumberColumns::Column& column = *held;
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
    // read_each visits ids in the order given, so a running counter is enough to find each
    // result's place. With `at` = {4, 7, 9} and only ids[7] in the column, missing_k is {0, 2} and
    // the second visit writes numbers[2].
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
    // `unkeyed` takes positions in `ids`, not in `numbers`: in the example above, a none at k = 2
    // adds 9. Unreadable payloads, absent members and values that are not numbers all end up here.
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
  const NumberColumns::Handle held = columns.column(member);
  NumberColumns::Column& column = *held;
  if (const double* x = column.find(id)) return column.exact_of(id, *x);
  return number_keys(db, std::span<const NodeId>(&id, 1), member).numbers.front();
}

namespace {

std::optional<NumberSpellings> take_number_spellings(const Database& db, OrderedIndexRef index,
                                                     const std::string& member) {
  std::vector<NodeId> ids;
  ordered_index_expect_whole_read(index);
  ordered_index_scan_all(index, false, [&](const ScalarKey& key, IdRange listed) {
    // A key with a fraction is one float, written plainly; only a whole key may stand for an
    // integer and a float, or for several integers.
    if (key.kind() != ScalarKind::Number || std::trunc(key.as_number()) != key.as_number()) return true;
    ids.insert(ids.end(), listed.begin(), listed.end());
    return true;
  });
  NumberSpellings::Builder builder;
  // The index key alone cannot tell 3 from 3.0, so the payload member of each listed node is what
  // the builder gets.
  for (const ExactNumber& number : number_keys(db, ids, member).numbers) builder.add(number);
  return builder.take();
}

}  // namespace

const NumberSpellings* index_number_spellings(const Database& db, std::uint64_t collection_hash, OrderedIndexRef index,
                                              const std::string& member) {
  const CollectionField key(collection_hash, member);
  if (const NumberSpellings* held = db.indexes().number_spellings(key)) return held;
  std::optional<NumberSpellings> taken = take_number_spellings(db, index, member);
  // Nothing is recorded in this case, so the next call scans the index again.
  if (!taken) return nullptr;
  db.indexes().record_number_spellings(key, std::move(*taken));
  return db.indexes().number_spellings(key);  // null only where memory ran out: the general path answers
}

}  // namespace varnoke
