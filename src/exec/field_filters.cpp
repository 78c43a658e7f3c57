#include "exec/field_filters.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "core/topology_lookups.h"
#include "exec/access_path.h"
#include "exec/collection_route.h"
#include "exec/column_values.h"
#include "exec/frame.h"
#include "exec/member_reads.h"
#include "plan/number_interval.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr std::size_t kBatchReadMin = 64;

bool in_list(const json::Value& value, const std::vector<json::Value>& values) {
  for (const json::Value& listed : values) {
    if (listed == value) return true;
  }
  if (!value.is_number()) return false;
  const ExactNumber x = ExactNumber::of(value);
  for (const json::Value& listed : values) {
    if (listed.is_number() && compare_numbers(ExactNumber::of(listed), x) == 0) return true;
  }
  return false;
}

// ---- Index answers ---------------------------------------------------------------------------

// Ids the index answers for a step: `sure` hold the condition; `maybe` must still pass the
// per-node test: those of the Null key, which also holds nodes lacking the field, and those of a
// number key of 2^53 or more that a bound or value shares, which stands for several integers.
struct IndexCandidates {
  absl::flat_hash_set<NodeId> sure;
  absl::flat_hash_set<NodeId> maybe;
};

void add_ids(absl::flat_hash_set<NodeId>& set, const IdListView& ids) {
  reserve_whole(set, set.size() + ids.ids().size());
  set.insert(ids.ids().begin(), ids.ids().end());
}

// Adds the ids stored under the value's key.
void add_key_ids(OrderedIndexRef index, const json::Value& value, IndexCandidates& out) {
  const auto key = scalar_key_view_of(value);
  if (!key) return;
  const bool sure = key->kind != ScalarKind::Null && !key_may_round(*key);
  add_ids(sure ? out.sure : out.maybe, ordered_index_lookup(index, *key));
}

// The ids whose field holds a number within the interval; those of a bound's key that stands for
// several numbers are left to the per-node test.
void add_range_ids(OrderedIndexRef index, const NumberInterval& interval, IndexCandidates& out) {
  if (interval.has_nan_bound()) return;  // no number compares with NaN
  ordered_index_visit_number_range(index, number_key_bound(interval.lower()), number_key_bound(interval.upper()), false,
                                   [&](const ScalarKey& key, IdRange ids) {
                                     auto& set = interval.ties(key.as_number()) ? out.maybe : out.sure;
                                     reserve_whole(set, set.size() + ids.size());
                                     set.insert(ids.begin(), ids.end());
                                     return true;
                                   });
}

// The index answer of a step the access pass marked for its index (equality, number range, IN
// with values that all have keys).
IndexCandidates index_candidates(const Step& step, OrderedIndexRef index) {
  IndexCandidates out;
  if (auto* s = std::get_if<Step::WhereEq>(&step.v)) {
    add_key_ids(index, s->value, out);
  } else if (const auto interval = number_interval(step)) {
    add_range_ids(index, *interval, out);
  } else if (auto* s = std::get_if<Step::WhereIn>(&step.v)) {
    for (const json::Value& v : s->values) add_key_ids(index, v, out);
  }
  return out;
}

// A filter's field of one node at a time: only that member's value is read where the field is a
// top-level member, the whole payload otherwise.
class NodeField {
 public:
  NodeField(const Database& db, const std::string& field) : db_(db), reader_(field) {
    if (reader_.reads_member()) members_.emplace(db, field);
  }

  void prefetch(std::span<const NodeId> ids) {
    if (members_) members_->prefetch(ids);
  }
  // The member reader, when the field is a top-level member.
  MemberReader* members() { return members_ ? &*members_ : nullptr; }
  // Reads the nodes of `ids` in order, calling visit(id, value or nullptr when missing).
  template <class Visit>
  void read_all(std::span<const NodeId> ids, Visit&& visit) {
    if (!members_) {
      for (NodeId id : ids) visit(id, read(id));
      return;
    }
    members_->read_each(ids, [&](NodeId id, bool ok) { visit(id, ok ? members_->value(0) : nullptr); });
  }

  // The value, or nullptr when missing; valid until the next read.
  const json::Value* read(NodeId id) {
    if (members_) return members_->read(id) ? members_->value(0) : nullptr;
    document_ = db_.node_payload_value(id);
    return document_ ? reader_.read(*document_, scratch_) : nullptr;
  }

 private:
  const Database& db_;
  FieldReader reader_;
  std::optional<MemberReader> members_;
  std::optional<json::Value> document_;
  json::Value scratch_;
};

void filter_by_index(EvalFrame& f, const Step& step, OrderedIndexRef index, const std::string& field) {
  const IndexCandidates candidates = index_candidates(step, index);
  if (candidates.maybe.empty()) {
    retain_in_set(f.ids, candidates.sure);
    return;
  }
  NodeField node_field(f.db, field);
  std::erase_if(f.ids, [&](NodeId id) {
    if (candidates.sure.contains(id)) return false;
    return !candidates.maybe.contains(id) || !field_test_holds(step, node_field.read(id));
  });
}

// ---- Per-node tests --------------------------------------------------------------------------

// A numeric test over a member's number, NaN standing for a missing, unreadable or non-number
// value: the range steps, and equality and inequality with a number (equal in value). The test of
// a double alone is exact unless ties(x): a bound of 2^53 or more that the double equals, which
// the exact number decides.
struct NumberTest {
  NumberInterval range;
  bool negated = false;  // WhereNeq: kept when the range does not hold, a missing value included

  bool holds(double x) const { return range.holds(x) != negated; }
  bool ties(double x) const { return range.ties(x); }
  bool holds(const ExactNumber& x) const { return (!x.is_none() && range.holds(x)) != negated; }
  // The test of the number whose double is `x`, the exact number asked of exact() on a tie only.
  template <class Exact>
  bool holds(double x, Exact&& exact) const {
    return ties(x) ? holds(exact()) : holds(x);
  }
};

std::optional<NumberTest> number_test(const Step& step) {
  if (const auto range = number_interval(step)) return NumberTest{*range, false};
  const json::Value* value = nullptr;
  bool negated = false;
  if (auto* s = std::get_if<Step::WhereEq>(&step.v)) value = &s->value;
  if (auto* s = std::get_if<Step::WhereNeq>(&step.v)) value = &s->value, negated = true;
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const ExactNumber x = ExactNumber::of(*value);
  return NumberTest{NumberInterval(nullptr, NumberBound{x, true}, NumberBound{x, true}), negated};
}

bool is_equality(const Step& step) {
  return std::holds_alternative<Step::WhereEq>(step.v) || std::holds_alternative<Step::WhereNeq>(step.v);
}

// Equality tests over large sets read the payloads they will test in few large reads first.
void batch_read_for(const Step& step, const std::string& field, NodeField& node_field, std::span<const NodeId> ids) {
  if (is_equality(step) && ids.size() >= kBatchReadMin && is_plain_field(field)) node_field.prefetch(ids);
}

ExactNumber number_of(const MemberReader& members, bool read) {
  return read ? members.exact_number(0).value_or(ExactNumber::none()) : ExactNumber::none();
}

constexpr std::size_t kColumnAhead = 16;  // column slots are requested this many ids ahead

// Reads the member of each node of `ids`, nodes the column lacks, making room in the column first
// and asking for each node's column slot ahead of its record; calls take(k, id, read, number) for
// ids[k] in order, the number none where the read failed or found no number.
template <class Take>
void read_into_column(const Step& step, const std::string& field, NodeField& node_field,
                      const NumberColumns::Filler& columns, NumberColumns::Column& column, std::span<const NodeId> ids,
                      Take&& take) {
  batch_read_for(step, field, node_field, ids);
  columns.reserve(column, ids.size());
  MemberReader& members = *node_field.members();
  std::size_t k = 0;
  members.read_each(ids, [&](NodeId id, bool read) {
    if (k + kColumnAhead < ids.size()) column.prefetch(ids[k + kColumnAhead]);
    take(k++, id, read, number_of(members, read));
  });
}

// The numbers of the member for each id of a large set, as doubles: from the member's column,
// reading only the nodes it lacks and adding those whose payload was read (a failed read, from a
// remote store say, is tried again next time). `unheld`: the numbers read that the column had no
// room for, by position, which exact() finds there.
struct ColumnNumbers {
  std::vector<double> numbers;
  absl::flat_hash_map<std::size_t, ExactNumber> unheld;
  const NumberColumns::Column* column = nullptr;

  ExactNumber exact(std::span<const NodeId> ids, std::size_t i) const {
    if (const auto it = unheld.find(i); it != unheld.end()) return it->second;
    return column->exact_of(ids[i], numbers[i]);
  }
};

ColumnNumbers column_numbers(EvalFrame& f, const Step& step, const std::string& field, NodeField& node_field) {
  const std::vector<NodeId>& ids = f.ids;
  const NumberColumns::Filler columns = f.db.fill_number_columns();
  const NumberColumns::Handle held = columns.column(field);
  NumberColumns::Column& column = *held;
  ColumnNumbers out;
  out.column = &column;
  out.numbers.resize(ids.size());
  // Reads the nodes of `list`, list[k] being the set's id at position at(k).
  auto read_missing = [&](std::span<const NodeId> list, auto&& at) {
    read_into_column(step, field, node_field, columns, column, list,
                     [&](std::size_t k, NodeId id, bool read, const ExactNumber& x) {
                       out.numbers[at(k)] = x.approx;
                       if (read && !columns.add(column, id, x) && !x.is_none()) {
                         room_for_one(out.unheld);
                         out.unheld.emplace(at(k), x);
                       }
                     });
  };
  if (column.empty()) {
    read_missing(ids, [](std::size_t k) { return k; });
    return out;
  }
  std::vector<NodeId> missing;
  std::vector<std::size_t> missing_at;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kColumnAhead < ids.size()) column.prefetch(ids[i + kColumnAhead]);
    if (const double* x = column.find(ids[i])) {
      out.numbers[i] = *x;
    } else {
      missing.push_back(ids[i]);
      missing_at.push_back(i);
    }
  }
  if (!missing.empty()) read_missing(missing, [&](std::size_t k) { return missing_at[k]; });
  return out;
}

// A numeric test of a top-level member, compared as read from the text; a large set takes its
// numbers from the member's column.
void filter_numbers(EvalFrame& f, const Step& step, const NumberTest& test, NodeField& node_field) {
  std::vector<NodeId>& ids = f.ids;
  const std::string& field = *filter_field(step);
  std::size_t kept = 0;
  if (ids.size() >= NumberColumns::kMinRows) {
    const ColumnNumbers numbers = column_numbers(f, step, field, node_field);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (test.holds(numbers.numbers[i], [&] { return numbers.exact(ids, i); })) ids[kept++] = ids[i];
    }
  } else {
    batch_read_for(step, field, node_field, ids);
    MemberReader& members = *node_field.members();
    members.read_each(ids, [&](NodeId id, bool read) {
      if (test.holds(number_of(members, read))) ids[kept++] = id;
    });
  }
  ids.resize(kept);
}

// Reads the members at `open` slots of a collection's member list, whose numbers the column laid
// out by slot lacks, and records them; returns, in slot order, the numbers of those it could not
// record (a failed read, a number the budget left out), which stay unknown in the layout.
std::vector<ExactNumber> read_open_slots(EvalFrame& f, const Step& step, const IdSequence& list,
                                         std::span<const std::size_t> open, NumberColumns::Column& column,
                                         NodeField& node_field) {
  std::vector<ExactNumber> unrecorded;
  if (open.empty()) return unrecorded;
  std::vector<NodeId> ids;
  ids.reserve(open.size());
  for (std::size_t slot : open) ids.push_back(list.at_slot(slot));
  const NumberColumns::Filler columns = f.db.fill_number_columns();
  read_into_column(step, *filter_field(step), node_field, columns, column, ids,
                   [&](std::size_t k, NodeId id, bool read, const ExactNumber& x) {
                     const std::size_t slot = open[k];
                     if (read) columns.add_at_slot(column, slot, id, x);
                     if (!NumberColumns::SlotNumbers::known(column.by_slot.values[slot])) unrecorded.push_back(x);
                   });
  return unrecorded;
}

// Equality, inequality or IN where every value compared with is a string: a member that is no
// string equals none of them, so only strings are read, as text.
class StringTest {
 public:
  static std::optional<StringTest> of(const Step& step) {
    StringTest test;
    bool strings = false;
    if (auto* s = std::get_if<Step::WhereEq>(&step.v)) {
      strings = test.add(s->value);
    } else if (auto* s = std::get_if<Step::WhereNeq>(&step.v)) {
      test.negated_ = true;
      strings = test.add(s->value);
    } else if (auto* s = std::get_if<Step::WhereIn>(&step.v)) {
      strings = std::all_of(s->values.begin(), s->values.end(), [&](const json::Value& v) { return test.add(v); });
    }
    if (!strings) return std::nullopt;
    if (test.values_.size() > kListedMax) {
      test.set_.emplace();
      reserve_whole(*test.set_, test.values_.size());
      test.set_->insert(test.values_.begin(), test.values_.end());
    }
    return test;
  }

  bool holds(std::optional<std::string_view> text) const {
    if (!text) return negated_;
    const bool found = set_ ? set_->contains(*text) : std::find(values_.begin(), values_.end(), *text) != values_.end();
    return found != negated_;
  }

  // The test over the codes of a text column: flags by code, set for the values compared with.
  std::vector<char> wanted_codes(const TextColumns::Column& column) const {
    std::vector<char> wanted(column.text_count(), 0);
    for (std::string_view value : values_) {
      if (const auto code = column.code_of(value)) wanted[*code] = 1;
    }
    return wanted;
  }
  bool holds_code(const std::vector<char>& wanted, std::uint32_t code) const {
    return (code != TextColumns::kNotText && wanted[code] != 0) != negated_;
  }

 private:
  static constexpr std::size_t kListedMax = 8;  // longer IN lists are looked up in a set

  bool add(const json::Value& value) {
    if (!value.is_string()) return false;
    values_.push_back(value.as_string());
    return true;
  }

  std::vector<std::string_view> values_;  // views the step's values
  std::optional<absl::flat_hash_set<std::string_view>> set_;
  bool negated_ = false;
};

// A large set takes its texts from the member's text column, reading only the nodes it lacks.
void filter_column_strings(EvalFrame& f, const Step& step, const StringTest& test, NodeField& node_field) {
  std::vector<NodeId>& ids = f.ids;
  const std::string& field = *filter_field(step);
  const bool batch = is_equality(step) && is_plain_field(field);
  const ColumnValues values = column_values(f.db, ids, std::span(&field, 1), {}, batch);
  const std::vector<char> wanted = test.wanted_codes(*values.text_columns.front());
  const std::vector<std::uint32_t>& codes = values.texts.front();
  MemberReader& members = *node_field.members();
  std::size_t kept = 0;
  visit_in_order(
      ids, values.unanswered, members,
      [&](std::size_t i) {
        if (test.holds_code(wanted, codes[i])) ids[kept++] = ids[i];
      },
      [&](std::size_t i, bool read) {
        if (test.holds(read ? members.string(0) : std::nullopt)) ids[kept++] = ids[i];
      });
  ids.resize(kept);
}

void filter_strings(EvalFrame& f, const Step& step, const StringTest& test, NodeField& node_field) {
  if (f.ids.size() >= TextColumns::kMinRows) return filter_column_strings(f, step, test, node_field);
  std::vector<NodeId>& ids = f.ids;
  batch_read_for(step, *filter_field(step), node_field, ids);
  MemberReader& members = *node_field.members();
  std::size_t kept = 0;
  members.read_each(ids, [&](NodeId id, bool read) {
    if (test.holds(read ? members.string(0) : std::nullopt)) ids[kept++] = id;
  });
  ids.resize(kept);
}

void filter_per_node(EvalFrame& f, const Step& step, const std::string& field) {
  NodeField node_field(f.db, field);
  if (const auto test = number_test(step); test && node_field.members() != nullptr) {
    filter_numbers(f, step, *test, node_field);
    return;
  }
  if (const auto test = StringTest::of(step); test && node_field.members() != nullptr) {
    filter_strings(f, step, *test, node_field);
    return;
  }
  std::vector<NodeId>& ids = f.ids;
  batch_read_for(step, field, node_field, ids);
  std::size_t kept = 0;
  node_field.read_all(ids, [&](NodeId id, const json::Value* value) {
    if (field_test_holds(step, value)) ids[kept++] = id;
  });
  ids.resize(kept);
}

}  // namespace

FieldReader::FieldReader(std::string_view field) : field_(field) {
  if (!reads_top_level_member(field)) column_.emplace(std::string(field));
}

const json::Value* FieldReader::read(const json::Value& document, json::Value& scratch) const {
  return column_ ? column_->resolve(document, scratch) : document.get(field_);
}

const std::string* filter_field(const Step& step) {
  return std::visit(
      [](const auto& s) -> const std::string* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                      std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                      std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                      std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn> ||
                      std::is_same_v<T, Step::ArrayContains> || std::is_same_v<T, Step::WhereIsNull>) {
          return &s.field;
        } else {
          return nullptr;
        }
      },
      step.v);
}

bool values_equal_as_filter(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(ExactNumber::of(a), ExactNumber::of(b)) == 0;
  return a == b;
}

bool array_contains_all(const json::Array& elements, const std::vector<json::Value>& values) {
  for (const json::Value& wanted : values) {
    bool found = false;
    for (const json::Value& e : elements) {
      if (e == wanted) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool field_test_holds(const Step& step, const json::Value* v) {
  if (auto* s = std::get_if<Step::WhereEq>(&step.v)) return v != nullptr && values_equal_as_filter(*v, s->value);
  if (auto* s = std::get_if<Step::WhereNeq>(&step.v)) return v == nullptr || !values_equal_as_filter(*v, s->value);
  if (const auto range = number_interval(step))
    return v != nullptr && v->is_number() && range->holds(ExactNumber::of(*v));
  if (auto* s = std::get_if<Step::WhereIn>(&step.v)) return v != nullptr && in_list(*v, s->values);
  if (auto* s = std::get_if<Step::ArrayContains>(&step.v)) {
    return v != nullptr && v->is_array() && array_contains_all(v->as_array(), s->values);
  }
  if (auto* s = std::get_if<Step::WhereIsNull>(&step.v)) return (v == nullptr || v->is_null()) != s->negated;
  return false;
}

// `_collection = 'name'` from the node model, which records the payload's `_collection` string at
// each put, so no payload is read. The empty name is left to the payload test: the model also
// records it for a payload without the member.
bool try_collection_answer(EvalFrame& f, const Step& step, const std::string& field) {
  const auto* eq = std::get_if<Step::WhereEq>(&step.v);
  if (eq == nullptr || field != "_collection" || !eq->value.is_string() || eq->value.as_string().empty()) return false;
  const std::string& name = eq->value.as_string();
  // Records are asked for a few ids ahead, so that their reads do not wait one after another.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(kAhead, f.ids.size()); ++i) f.db.nodes().prefetch(f.ids[i]);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < f.ids.size(); ++i) {
    if (i + kAhead < f.ids.size()) f.db.nodes().prefetch(f.ids[i + kAhead]);
    if (f.db.node_in_collection(f.ids[i], name)) f.ids[kept++] = f.ids[i];
  }
  f.ids.resize(kept);
  return true;
}

namespace {

// The list a collection's number column is laid out by: paged, the files' list, which holds the
// members of the open; else the member list in memory.
const IdSequence* number_layout_list(const Database& db, std::uint64_t collection) {
  const IdSequence* filed = db.topology().file_members(collection);
  return filed != nullptr ? filed : db.nodes().members(collection);
}

// The test of a slot the column laid out without a number (one it could not record: the next of
// `unrecorded`) or whose double ties a bound of 2^53 or more (its node's exact number decides).
// Kept out of the loop over the slots, which it would slow.
[[gnu::noinline]] bool rare_slot_passes(const NumberTest& test, const NumberColumns::Column& column, NodeId id,
                                        double x, const std::vector<ExactNumber>& unrecorded, std::size_t& next) {
  if (!NumberColumns::SlotNumbers::known(x)) return test.holds(unrecorded[next++]);
  return test.holds(column.exact_of(id, x));  // a known slot's node is one the column holds
}

}  // namespace

bool number_column_serves(const Database& db, std::uint64_t collection, const Step& step) {
  const std::string* field = filter_field(step);
  if (field == nullptr || !number_test(step) || !reads_top_level_member(*field)) return false;
  const IdSequence* list = number_layout_list(db, collection);
  return list != nullptr && list->size() >= NumberColumns::kMinRows && NumberColumns::lays_out(*list);
}

std::vector<NodeId> collection_number_matches(const Database& db, std::uint64_t collection, const Step& step) {
  const NumberTest test = *number_test(step);
  EvalFrame f(db, std::span<const Step>(&step, 1));
  NodeField node_field(db, *filter_field(step));
  const IdSequence& list = *number_layout_list(db, collection);
  // A hidden slot of the files' list is a node written or removed since the open.
  const std::optional<FileMembers> filed = topology_file_members(db, collection);
  const IdSequence* written = db.nodes().members(collection);
  const NumberColumns::Filler columns = db.fill_number_columns();
  const NumberColumns::Handle held = columns.column(*filter_field(step));
  NumberColumns::Column& column = *held;
  const std::optional<std::span<const std::size_t>> open = columns.lay_out_slots(column, collection, list);
  if (!open) {
    // The plan saw a list it could lay out; should the run not, the members are tested one by one.
    f.ids = collection_members(db, collection);
    filter_numbers(f, step, test, node_field);
    return std::move(f.ids);
  }
  const std::span<const std::size_t> hidden =
      filed ? std::span<const std::size_t>(filed->hidden) : std::span<const std::size_t>();
  std::vector<std::size_t> live_open;
  if (!hidden.empty())
    std::set_difference(open->begin(), open->end(), hidden.begin(), hidden.end(), std::back_inserter(live_open));
  const std::vector<ExactNumber> unrecorded = read_open_slots(
      f, step, list, hidden.empty() ? *open : std::span<const std::size_t>(live_open), column, node_field);
  const double* values = column.by_slot.values.data();
  std::vector<NodeId> kept;
  std::size_t next_unrecorded = 0;
  std::size_t next_hidden = 0;
  // Inlined into both loops of for_each_slot: this is the scan's whole cost.
  list.for_each_slot([&](std::size_t slot) __attribute__((always_inline)) {
    if (next_hidden < hidden.size() && hidden[next_hidden] == slot) {
      ++next_hidden;
      return;
    }
    const double x = values[slot];
    const bool plain = NumberColumns::SlotNumbers::known(x) && !test.ties(x);
    if (plain ? test.holds(x) : rare_slot_passes(test, column, list.at_slot(slot), x, unrecorded, next_unrecorded)) {
      kept.push_back(list.at_slot(slot));
    }
  });
  if (filed && written != nullptr && !written->empty()) {
    f.ids.assign(written->begin(), written->end());
    filter_numbers(f, step, test, node_field);
    kept.insert(kept.end(), f.ids.begin(), f.ids.end());
  }
  return kept;
}

void apply_field_filter(EvalFrame& f, const Step& step, const StepMark& mark) {
  if (f.ids.empty()) return;
  const std::string& field = *filter_field(step);
  if (mark.access == StepAccess::IndexFilter) return filter_by_index(f, step, mark.index, field);
  if (try_collection_answer(f, step, field)) return;
  filter_per_node(f, step, field);
}

}  // namespace varnoke
