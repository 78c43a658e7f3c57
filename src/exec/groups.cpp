#include "exec/groups.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/index_probes.h"
#include "exec/access_path.h"
#include "exec/aggregates.h"
#include "exec/column_values.h"
#include "exec/distinct.h"
#include "exec/field_filters.h"
#include "exec/member_places.h"
#include "exec/member_reads.h"
#include "exec/number_keys.h"
#include "exec/pipeline.h"
#include "exec/row_order.h"
#include "exec/set_steps.h"
#include "exec/step_kinds.h"
#include "plan/columns.h"
#include "schema/scalar_key.h"

namespace varnoke {

namespace {

// The grouped query's clauses, read from its steps.
struct GroupClauses {
  const std::vector<std::string>* fields = nullptr;  // of the first GroupBy
  std::vector<const StepList*> having;
  const Step::Sort* sort = nullptr;
  const Step::Skip* skip = nullptr;
  const Step::Take* take = nullptr;
  bool distinct = false;
};

GroupClauses read_clauses(std::span<const Step> steps) {
  GroupClauses c;
  for (const Step& step : steps) {
    if (auto* s = std::get_if<Step::GroupBy>(&step.v)) {
      if (c.fields == nullptr) c.fields = &s->columns;
    } else if (auto* s = std::get_if<Step::Having>(&step.v)) {
      c.having.push_back(&s->steps);
    } else if (auto* s = std::get_if<Step::Sort>(&step.v)) {
      if (c.sort == nullptr) c.sort = s;
    } else if (auto* s = std::get_if<Step::Skip>(&step.v)) {
      if (c.skip == nullptr) c.skip = s;
    } else if (auto* s = std::get_if<Step::Take>(&step.v)) {
      if (c.take == nullptr) c.take = s;
    } else if (step_is<Step::Distinct>(step)) {
      c.distinct = true;
    }
  }
  return c;
}

// ORDER BY, then DISTINCT, then OFFSET and LIMIT: paging counts distinct group rows.
void finish_rows(std::vector<HitRow>& rows, const GroupClauses& c) {
  if (c.sort != nullptr) sort_rows_by_value(rows, c.sort->keys);
  if (c.distinct) distinct_rows(rows);
  if (c.skip != nullptr) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.skip->count, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (c.take != nullptr && c.take->count < rows.size()) rows.resize(static_cast<std::size_t>(c.take->count));
}

// ---- Ordered-index group path ----------------------------------------------------------------
//
// One group per entry of the group field's index, in key order. The access plan takes this path
// only where the entries are the general path's groups: the index lists every member, and the
// nodes of each number key write one number one way (exec/number_keys.h). The key is written as
// the general path writes it: a number as its nodes write it, null when a node of the Null key holds
// null (none when every one lacks the field). The aggregates read the numbers of their fields'
// indexes, fed in member order as the general path feeds them where a sum's rounding depends on
// the order; a MIN or MAX reads the nodes of its end key, all groups' at once (set_pending_ends).

// Whether numbers fed to a SUM or AVG in any order give what they give in one order: whole numbers
// whose magnitudes sum below 2^53 add exactly.
bool order_free(const IndexNumbers& numbers) {
  double magnitude = 0;
  for (const auto& [id, x] : numbers) {
    if (x != std::trunc(x)) return false;
    magnitude += std::fabs(x);
    if (magnitude >= kRoundedIntegers) return false;
  }
  return true;
}

// Whether a sum's value may depend on the order its numbers come in. `column_numbers` is parallel
// to the projection.
bool feeds_in_order(const std::vector<Column>& projection, const std::vector<const IndexNumbers*>& column_numbers) {
  for (std::size_t i = 0; i < projection.size(); ++i) {
    const AggregateColumn* spec = projection[i].aggregate();
    if (spec == nullptr || column_numbers[i] == nullptr) continue;
    if (spec->function != AggregateFunction::Sum && spec->function != AggregateFunction::Avg) continue;
    if (!order_free(*column_numbers[i])) return true;
  }
  return false;
}

// Whether a node of `ids` holds the member `field` as null (not merely lacks it).
bool holds_null(const Database& db, const std::string& field, IdRange ids) {
  MemberReader reader(db, field);
  for (NodeId id : ids) {
    if (reader.read(id) && reader.value(0) != nullptr) return true;
  }
  return false;
}

// A group's MIN or MAX whose end key's nodes are still to be read.
struct PendingEnd {
  std::size_t row;
  std::size_t column;  // of the projection
  IndexEnd end;
};

// Sets the MIN and MAX members `ends` left open. Their nodes are read in one pass per column into
// the member's kept number column, where index_end_value then finds them: a read per group would
// cost far more on a fresh handle.
void set_pending_ends(const Database& db, const std::vector<Column>& projection, const std::vector<PendingEnd>& ends,
                      std::vector<HitRow>& rows) {
  for (std::size_t i = 0; i < projection.size(); ++i) {
    std::vector<NodeId> tied;
    for (const PendingEnd& pending : ends) {
      if (pending.column == i) tied.insert(tied.end(), pending.end.tied.begin(), pending.end.tied.end());
    }
    if (!tied.empty()) number_keys(db, tied, projection[i].aggregate()->field);
  }
  for (const PendingEnd& pending : ends) {
    const Column& column = projection[pending.column];
    rows[pending.row].value->as_object().set(column.output_name(),
                                             index_end_value(db, *column.aggregate(), pending.end));
  }
}

std::vector<HitRow> index_group_rows(const Database& db, const GroupWalk& walk, const GroupClauses& c,
                                     const std::vector<Column>& projection) {
  absl::flat_hash_map<std::string, IndexNumbers> numbers;
  for (const Column& column : projection) {
    const AggregateColumn* spec = column.aggregate();
    if (spec && spec->field != "*" && !numbers.contains(spec->field)) {
      IndexNumbers field_map = index_numbers(*index_of(walk.aggregated, spec->field), [](NodeId) { return true; });
      room_for_one(numbers);
      numbers.emplace(spec->field, std::move(field_map));
    }
  }
  std::vector<const IndexNumbers*> column_numbers;
  std::optional<std::string> key_name;  // output name of the first plain column
  for (const Column& column : projection) {
    auto it = column.aggregate() ? numbers.find(column.aggregate()->field) : numbers.end();
    column_numbers.push_back(it == numbers.end() ? nullptr : &it->second);
    if (!column.aggregate() && !key_name) key_name = column.output_name();
  }

  const std::string& field = c.fields->front();
  // The plan took this path with the record at hand; the record is held until a write.
  const NumberSpellings* spellings = index_number_spellings(db, walk.collection, walk.group_index, field);
  const bool in_order = feeds_in_order(projection, column_numbers);
  std::vector<NodeId> group;
  std::vector<HitRow> rows;
  std::vector<PendingEnd> ends;
  ordered_index_expect_whole_read(walk.group_index);
  ordered_index_scan_all(walk.group_index, false, [&](const ScalarKey& key, IdRange ids) {
    group.assign(ids.begin(), ids.end());
    if (in_order) order_as_members(db, walk.collection, group);
    json::Object row;
    if (key.kind() == ScalarKind::Number) {
      // A number as its nodes write it (1 or 1.0, 0 or -0.0, an integer beyond 2^53 as itself).
      if (key_name) row.set(*key_name, spellings->of(key.as_number()).value());
    } else if (key.kind() == ScalarKind::Null) {
      if (key_name && holds_null(db, field, ids)) row.set(*key_name, json::Value());
    } else if (key_name) {
      row.set(*key_name, scalar_key_to_json(key));
    }
    for (std::size_t i = 0; i < projection.size(); ++i) {
      const AggregateColumn* spec = projection[i].aggregate();
      if (spec == nullptr) continue;
      if (spec->min_or_max() && column_numbers[i] != nullptr) {
        IndexEnd end = index_end(group, *column_numbers[i], spec->function == AggregateFunction::Max);
        if (index_end_reads_nodes(end)) {
          ends.push_back(PendingEnd{rows.size(), i, std::move(end)});
          continue;
        }
        row.set(projection[i].output_name(), index_end_value(db, *spec, end));
        continue;
      }
      row.set(projection[i].output_name(), aggregate_from_index(db, *spec, group, column_numbers[i]));
    }
    rows.push_back(HitRow{std::string(), json::Value(std::move(row)), 0, std::nullopt});
    return true;
  });
  set_pending_ends(db, projection, ends, rows);
  // An ORDER BY sorts as on the general path, so that an index never changes the order; without one
  // the rows stay in index key order.
  if (c.sort != nullptr) sort_rows_by_value(rows, c.sort->keys);
  if (c.take != nullptr && c.take->count < rows.size()) rows.resize(static_cast<std::size_t>(c.take->count));
  return rows;
}

// ---- General path ----------------------------------------------------------------------------

void add_having_aggregate(const std::string& field, std::vector<AggregateColumn>& out) {
  auto aggregate = aggregate_column(field);
  if (!aggregate) return;
  const auto same = [&](const AggregateColumn& a) { return a.text == field; };
  if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(*aggregate));
}

// Aggregates that HAVING names, each once.
void collect_having_aggregates(const Step& step, std::vector<AggregateColumn>& out) {
  if (const std::string* field = filter_field(step)) {
    add_having_aggregate(*field, out);
  } else if (auto* s = std::get_if<Step::Like>(&step.v)) {
    add_having_aggregate(s->field, out);
  } else if (auto* s = std::get_if<Step::WhereNot>(&step.v)) {
    collect_having_aggregates(*s->step, out);
  } else if (auto* s = std::get_if<Step::WhereOr>(&step.v)) {
    for (const StepList& group : s->branches) {
      for (const Step& inner : group) collect_having_aggregates(inner, out);
    }
  }
}

// The aggregates each group accumulates: one per aggregate column of the projection, then one for
// every aggregate HAVING names that no column computes.
struct GroupAggregates {
  std::vector<const AggregateColumn*> columns;  // parallel to the projection; null for plain columns
  std::vector<AggregateColumn> hidden;
};

GroupAggregates group_aggregates(const GroupClauses& c, const std::vector<Column>* projection) {
  GroupAggregates a;
  if (projection != nullptr) {
    for (const Column& column : *projection) a.columns.push_back(column.aggregate());
  }
  std::vector<AggregateColumn> named;
  for (const StepList* having : c.having) {
    for (const Step& step : *having) collect_having_aggregates(step, named);
  }
  for (AggregateColumn& aggregate : named) {
    bool computed = false;
    for (const AggregateColumn* spec : a.columns) computed = computed || (spec && spec->text == aggregate.text);
    if (!computed) a.hidden.push_back(std::move(aggregate));
  }
  return a;
}

struct GroupState {
  NodeId first_id = 0;  // its whole document is read only when the row needs it
  json::Object key_values;
  std::vector<AggState> columns;  // parallel to the projection (unused for plain columns)
  std::vector<AggState> hidden;
};

// The members a grouping reads of each node: the group fields first, then the field of each
// aggregate (column aggregates, then hidden ones); "*" aggregates read nothing.
struct GroupReads {
  std::vector<std::string> names;
  std::vector<std::size_t> column_slot;  // parallel to GroupAggregates::columns
  std::vector<std::size_t> hidden_slot;  // parallel to GroupAggregates::hidden
};

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

std::size_t slot_of(std::vector<std::string>& names, const std::string& field) {
  if (field == "*") return kNoSlot;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == field) return i;
  }
  names.push_back(field);
  return names.size() - 1;
}

GroupReads group_reads(const std::vector<std::string>& fields, const GroupAggregates& a) {
  GroupReads r;
  r.names = fields;
  for (const auto& spec : a.columns) r.column_slot.push_back(spec ? slot_of(r.names, spec->field) : kNoSlot);
  for (const auto& spec : a.hidden) r.hidden_slot.push_back(slot_of(r.names, spec.field));
  return r;
}

// The group key: the compact texts of the group fields' values ("null" when missing), 0-separated.
void write_group_key(const MemberReader& reader, std::size_t field_count, std::string& key) {
  key.clear();
  for (std::size_t i = 0; i < field_count; ++i) {
    if (i > 0) key.push_back('\0');
    if (const std::string_view text = reader.compact_text(i); !text.empty()) {
      key += text;
    } else if (const json::Value* v = reader.value(i)) {
      json::write(*v, key);
    } else {
      key += "null";
    }
  }
}

GroupState new_group(NodeId id, json::Object key_values, const GroupAggregates& a) {
  GroupState g;
  g.first_id = id;
  g.key_values = std::move(key_values);
  g.columns.reserve(a.columns.size());
  for (const AggregateColumn* spec : a.columns) g.columns.push_back(spec ? new_agg_state(*spec) : AggState{});
  for (const AggregateColumn& spec : a.hidden) g.hidden.push_back(new_agg_state(spec));
  return g;
}

// The groups of a set in the order of their first nodes, by write_group_key's text.
struct GroupTable {
  absl::flat_hash_map<std::string, std::size_t> index;
  std::vector<GroupState> groups;
  // The group of each node, kept only when `track_nodes` (for an order the groups are put in later).
  bool track_nodes = false;
  absl::flat_hash_map<NodeId, std::size_t> group_of;

  void joined(NodeId id, std::size_t place) {
    if (!track_nodes) return;
    room_for_one(group_of);
    group_of.try_emplace(id, place);
  }

  // The group of `key`, made for node `id` with the key values `key_values()` gives when new.
  template <class KeyValues>
  std::size_t find_or_add(const std::string& key, NodeId id, const GroupAggregates& a, KeyValues&& key_values) {
    auto it = index.find(key);
    if (it == index.end()) {
      room_for_one(index);
      it = index.emplace(key, groups.size()).first;
      groups.push_back(new_group(id, key_values(), a));
    }
    return it->second;
  }
};

// Groups node `id`, whose members `reader` holds as GroupReads lists them.
// A group whose nodes lack a group field or hold it as null writes it as null when any of them
// holds null, whichever comes first.
void group_read_node(GroupTable& table, NodeId id, const MemberReader& reader, const std::vector<std::string>& fields,
                     const GroupAggregates& a, const GroupReads& reads, std::string& key) {
  write_group_key(reader, fields.size(), key);
  const std::size_t place = table.find_or_add(key, id, a, [&] {
    json::Object values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (const json::Value* v = reader.value(i)) values.set(fields[i], *v);
    }
    return values;
  });
  table.joined(id, place);
  GroupState& g = table.groups[place];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value* v = reader.value(i);
    if (v != nullptr && v->is_null() && !g.key_values.contains(fields[i])) g.key_values.set(fields[i], json::Value());
  }
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i]) update_agg_member(g.columns[i], reader, reads.column_slot[i]);
  }
  for (std::size_t i = 0; i < g.hidden.size(); ++i) update_agg_member(g.hidden[i], reader, reads.hidden_slot[i]);
}

// ---- Column route ----------------------------------------------------------------------------
//
// One group field and aggregates other than COUNT(DISTINCT) over a large set: the group member's
// texts and numbers and the aggregated members' numbers come from the kept columns, and a node
// finds its group by its text's code or its number's key (value and form); a node whose member is
// neither, or whom the columns do not answer, is read and grouped by its key text as on the
// general path, so all meet in the same groups.

// The aggregated members read as numbers, each once, and the place of each GroupReads slot among
// them (kNoSlot for the group member alone).
struct NumberReads {
  std::vector<std::string> names;
  std::vector<std::size_t> of_slot;
};

NumberReads number_reads(const GroupReads& reads) {
  NumberReads r;
  r.of_slot.assign(reads.names.size(), kNoSlot);
  auto use = [&](std::size_t slot) {
    if (slot == kNoSlot || r.of_slot[slot] != kNoSlot) return;
    r.of_slot[slot] = r.names.size();
    r.names.push_back(reads.names[slot]);
  };
  for (std::size_t slot : reads.column_slot) use(slot);
  for (std::size_t slot : reads.hidden_slot) use(slot);
  return r;
}

bool columns_apply(std::size_t rows, const GroupClauses& c, const GroupAggregates& a, const NumberReads& numbers) {
  if (rows < TextColumns::kMinRows || c.fields->size() != 1 || numbers.names.size() > NumberColumns::kMaxColumns) {
    return false;
  }
  const auto distinct = [](const AggregateColumn& spec) { return spec.function == AggregateFunction::CountDistinct; };
  for (const AggregateColumn* spec : a.columns) {
    if (spec && distinct(*spec)) return false;
  }
  return std::none_of(a.hidden.begin(), a.hidden.end(), distinct);
}

// The number member each accumulator of a group reads, by its GroupReads slot; kNoMember for "*"
// (and for a plain column's unused accumulator).
std::vector<std::size_t> fed_members(std::span<const std::size_t> slots, const NumberReads& numbers) {
  std::vector<std::size_t> fed;
  for (std::size_t slot : slots) fed.push_back(slot == kNoSlot ? kNoMember : numbers.of_slot[slot]);
  return fed;
}

void feed_numbers(std::vector<AggState>& states, const std::vector<std::size_t>& fed, const ColumnValues& values,
                  std::size_t at) {
  for (std::size_t i = 0; i < states.size(); ++i) update_agg_column(states[i], values, fed[i], at);
}

// Groups `ids` into `table`; false (nothing done) when the route does not apply.
bool group_from_columns(const Database& db, std::span<const NodeId> ids, const GroupClauses& c,
                        const GroupAggregates& a, const GroupReads& reads, GroupTable& table) {
  const NumberReads numbers = number_reads(reads);
  if (!columns_apply(ids.size(), c, a, numbers)) return false;
  const std::string& field = c.fields->front();
  const ColumnValues values = column_values(db, ids, std::span(&field, 1), numbers.names, false);
  const TextColumns::Column& texts = *values.text_columns.front();
  const std::vector<std::uint32_t>& codes = values.texts.front();
  const std::vector<std::size_t> column_numbers = fed_members(reads.column_slot, numbers);
  const std::vector<std::size_t> hidden_numbers = fed_members(reads.hidden_slot, numbers);
  std::vector<std::size_t> group_of_code(texts.text_count(), kNoSlot);
  // The positions whose code is no text (kNotText is also the code of a position the text column
  // does not answer) are keyed by their numbers where the number column can; the others are read.
  std::vector<std::size_t> not_text;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if (codes[at] == TextColumns::kNotText) not_text.push_back(at);
  }
  const NumberKeys keys = number_keys(db, ids, not_text, field);
  NumberKeyMap<std::size_t> group_of_number;
  std::size_t next_number = 0;  // the place in not_text of the position visited
  MemberReader reader(db, reads.names);
  std::string key;
  // The group of a key value first met at position `at`.
  const auto group_of_value = [&](const json::Value& value, std::size_t at) {
    key.clear();
    json::write(value, key);
    return table.find_or_add(key, ids[at], a, [&] {
      json::Object key_values;
      key_values.set(field, value);
      return key_values;
    });
  };
  const auto from_columns = [&](std::size_t at) {
    std::size_t place = 0;
    if (codes[at] != TextColumns::kNotText) {
      std::size_t& of_code = group_of_code[codes[at]];
      if (of_code == kNoSlot) of_code = group_of_value(json::Value(texts.text(codes[at])), at);
      place = of_code;
    } else {
      while (not_text[next_number] < at) ++next_number;
      const ExactNumber& number = keys.numbers[next_number];
      auto [of_number, made] = group_of_number.get(number, kNoSlot);
      if (made) of_number = group_of_value(number.value(), at);
      place = of_number;
    }
    table.joined(ids[at], place);
    GroupState& g = table.groups[place];
    feed_numbers(g.columns, column_numbers, values, at);
    feed_numbers(g.hidden, hidden_numbers, values, at);
  };
  visit_in_order(ids, keys.unkeyed, reader, from_columns, [&](std::size_t at, bool read) {
    if (read) group_read_node(table, ids[at], reader, *c.fields, a, reads, key);
  });
  return true;
}

json::Object having_row(const GroupState& g, const GroupAggregates& a) {
  json::Object row;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i]) row.set(a.columns[i]->text, finish_aggregate(g.columns[i]));
  }
  for (std::size_t i = 0; i < a.hidden.size(); ++i) row.set(a.hidden[i].text, finish_aggregate(g.hidden[i]));
  for (const auto& member : g.key_values) row.set(member.name, member.value);
  return row;
}

// The HAVING conditions, each made ready once for every group row.
std::vector<ConditionTest> having_tests(const GroupClauses& c) {
  std::vector<ConditionTest> tests;
  for (const StepList* having : c.having) {
    for (const Step& step : *having) tests.emplace_back(step);
  }
  return tests;
}

bool passes_having(const GroupState& g, const GroupAggregates& a, std::span<const ConditionTest> having) {
  if (having.empty()) return true;
  const json::Value row(having_row(g, a));
  return std::all_of(having.begin(), having.end(), [&](const ConditionTest& test) { return test.holds(&row); });
}

json::Value first_document(const Database& db, const GroupState& g) {
  auto doc = db.node_payload_value(g.first_id);
  return doc ? std::move(*doc) : json::Value();
}

json::Value group_value(const Database& db, const GroupState& g, const GroupAggregates& a,
                        const std::vector<Column>* projection) {
  if (projection == nullptr || projection->empty()) return first_document(db, g);
  std::optional<json::Value> document;
  json::Object row;
  for (std::size_t i = 0; i < projection->size(); ++i) {
    const Column& column = (*projection)[i];
    const std::string& name = column.output_name();
    if (a.columns[i]) {
      row.set(name, finish_aggregate(g.columns[i]));
    } else if (const json::Value* v = g.key_values.find(column.unaliased())) {
      row.set(name, *v);
    } else {
      if (!document) document = first_document(db, g);
      if (auto value = column.value(*document)) row.set(name, std::move(*value));
    }
  }
  return json::Value(std::move(row));
}

// An ORDER BY of a score or a vector distance: the groups follow their first nodes in that order.
// The nodes were grouped in their own order, so which node is a group's first (whose members the
// row shows) does not depend on it.
void order_groups_by_nodes(const Database& db, std::span<const Step> steps, const std::vector<NodeId>& ids,
                           GroupTable& table) {
  StepList ordering{Step::Many{ids}};
  for (const Step& step : steps) {
    if (step_is<Step::SortByExpr, Step::SortByVector>(step)) ordering.push_back(step);
  }
  std::vector<std::size_t> order;
  order.reserve(table.groups.size());
  std::vector<char> placed(table.groups.size(), 0);
  for (NodeId id : run_steps(db, ordering)) {
    auto it = table.group_of.find(id);
    if (it == table.group_of.end() || placed[it->second] != 0) continue;
    placed[it->second] = 1;
    order.push_back(it->second);
  }
  std::vector<GroupState> groups;
  groups.reserve(table.groups.size());
  for (std::size_t place : order) groups.push_back(std::move(table.groups[place]));
  table.groups = std::move(groups);
}

// Whether a collection's route lists the ids it keeps in member order.
bool lists_in_member_order(CollectionAccess access) {
  switch (access) {
    case CollectionAccess::Members:
    case CollectionAccess::Inequality:
    case CollectionAccess::Containing:
    case CollectionAccess::Trigrams:
    case CollectionAccess::AnyKey:
    case CollectionAccess::Keys:
    case CollectionAccess::NumberColumn: return true;
    case CollectionAccess::Nearest:
    case CollectionAccess::Intersection:
    case CollectionAccess::Equality:
    case CollectionAccess::Range:
    case CollectionAccess::InOrder: return false;
  }
  return false;
}

// The nodes to group, each group's first node the one its members are first listed by: a
// collection's ordered index lists its ids in key order, which is put back in member order so that
// an index does not change the row a group shows. A set that a union may extend stays as it is.
std::vector<NodeId> nodes_to_group(const Database& db, const NodeSetPlan& nodes) {
  std::vector<NodeId> ids = run_steps(db, nodes.steps, nodes.plan);
  const auto* collection = nodes.steps.empty() ? nullptr : std::get_if<Step::Collection>(&nodes.steps.front().v);
  const CollectionRoute* route = collection != nullptr ? nodes.plan.route(0) : nullptr;
  if (route == nullptr || lists_in_member_order(route->access)) return ids;
  if (std::any_of(nodes.steps.begin(), nodes.steps.end(), [](const Step& step) { return step_is<Step::Union>(step); }))
    return ids;
  order_as_members(db, collection->hash, ids);
  return ids;
}

// OFFSET and LIMIT count group rows, never nodes, and only the rows are sorted: the nodes come from
// the plan's node set, the steps without paging and ordering, so a group's first node is the same
// whatever the ORDER BY.
std::vector<HitRow> general_group_rows(const Database& db, std::span<const Step> steps, const NodeSetPlan& nodes,
                                       const GroupClauses& c, const std::vector<Column>* projection) {
  const std::vector<NodeId> ids = nodes_to_group(db, nodes);

  const GroupAggregates aggregates = group_aggregates(c, projection);
  const GroupReads reads = group_reads(*c.fields, aggregates);
  GroupTable table;
  const bool ordered_by_nodes = std::any_of(
      steps.begin(), steps.end(), [](const Step& step) { return step_is<Step::SortByExpr, Step::SortByVector>(step); });
  table.track_nodes = ordered_by_nodes;
  if (!group_from_columns(db, ids, c, aggregates, reads, table)) {
    MemberReader reader(db, reads.names);
    std::string key;
    reader.read_each(ids, [&](NodeId id, bool ok) {
      if (ok) group_read_node(table, id, reader, *c.fields, aggregates, reads, key);
    });
  }
  if (ordered_by_nodes) order_groups_by_nodes(db, steps, ids, table);

  std::vector<HitRow> rows;
  rows.reserve(table.groups.size());
  const std::vector<ConditionTest> having = having_tests(c);
  for (GroupState& g : table.groups) {
    if (!passes_having(g, aggregates, having)) continue;
    rows.push_back(HitRow{std::string(), group_value(db, g, aggregates, projection), 0, std::nullopt});
  }
  finish_rows(rows, c);
  return rows;
}

}  // namespace

std::vector<HitRow> grouped_rows(const Database& db, std::span<const Step> steps, const std::vector<Column>* projection,
                                 const AccessPlan& plan) {
  const GroupClauses c = read_clauses(steps);
  if (projection != nullptr && plan.group_walk) {
    IndexUseTrace::note(plan.group_walk->group_at);
    return index_group_rows(db, *plan.group_walk, c, *projection);
  }
  return general_group_rows(db, steps, *plan.node_set, c, projection);
}

}  // namespace varnoke
