#include "exec/key_lookup.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/interrupt.h"
#include "common/safe_hash.h"
#include "core/database.h"
#include "core/node_model.h"
#include "core/topology_lookups.h"
#include "exec/member_reads.h"
#include "plan/plan_depth.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr std::string_view kKeyMember = "_key";
constexpr std::string_view kIdMember = "_id";

// The texts of `field`, when it is `_key` or `_id`: a condition on it bounds the step.
std::vector<std::string_view>* texts_of(std::string_view field, SlugTexts& texts) {
  std::optional<std::vector<std::string_view>>* texts_of_field = field == kKeyMember  ? &texts.keys
                                                                 : field == kIdMember ? &texts.ids
                                                                                      : nullptr;
  if (texts_of_field == nullptr) return nullptr;
  if (!*texts_of_field) texts_of_field->emplace();
  return &**texts_of_field;
}

void append(std::optional<std::vector<std::string_view>>& to,
            const std::optional<std::vector<std::string_view>>& from) {
  if (!from) return;
  if (!to) to.emplace();
  to->insert(to->end(), from->begin(), from->end());
}

bool collect_texts(const Step& step, SlugTexts& texts, int depth) {
  if (depth > kMaxPlanDepth) return false;
  if (const auto* eq = std::get_if<Step::WhereEq>(&step.v)) {
    std::vector<std::string_view>* out = texts_of(eq->field, texts);
    if (out == nullptr) return false;
    if (eq->value.is_string()) out->emplace_back(eq->value.as_string());
    return true;
  }
  if (const auto* in = std::get_if<Step::WhereIn>(&step.v)) {
    std::vector<std::string_view>* out = texts_of(in->field, texts);
    if (out == nullptr) return false;
    for (const json::Value& value : in->values) {
      if (value.is_string()) out->emplace_back(value.as_string());
    }
    return true;
  }
  if (const auto* any = std::get_if<Step::WhereOr>(&step.v)) {
    // A branch passes only nodes every one of its steps passes: one bounded step bounds it.
    for (const StepList& branch : any->branches) {
      const bool bounded = std::any_of(branch.begin(), branch.end(), [&](const Step& s) {
        SlugTexts found;
        if (!collect_texts(s, found, depth + 1)) return false;
        append(texts.keys, found.keys);
        append(texts.ids, found.ids);
        return true;
      });
      if (!bounded) return false;
    }
    return true;
  }
  return false;
}

// A member to read in the census pass: where its payload lies.
struct CensusRow {
  std::uint64_t offset;
  std::uint32_t length;
  NodeId id;
};

// The collection's members, each once, in the order their payloads are stored: read in that order,
// payloads in a file are read front to back.
std::vector<CensusRow> census_rows(const Database& db, std::uint64_t collection, std::string_view name) {
  std::vector<CensusRow> rows;
  const std::size_t bound = collection_member_bound(db, collection);
  rows.reserve(bound);
  if (db.topology().files() == nullptr && bound * 2 >= db.nodes().size()) {
    // Most nodes are members: one walk over the node table finds them without a lookup each.
    db.nodes().for_each([&](NodeId id, const NodeRef& node) {
      if (node.collection == name) rows.push_back(CensusRow{node.payload_offset, node.payload_len, id});
    });
  } else {
    db.visit_collection_members(collection, [&](NodeId id) {
      if (const std::optional<PayloadLocation> at = db.payload_location(id)) {
        rows.push_back(CensusRow{at->offset, at->length, id});
      }
      return true;
    });
  }
  const auto by_place = [](const CensusRow& a, const CensusRow& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), by_place)) std::sort(rows.begin(), rows.end(), by_place);
  // A restored list may name a member twice.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const CensusRow& a, const CensusRow& b) { return a.id == b.id; }),
             rows.end());
  return rows;
}

// The members a census reads; the reader views the names, which outlive it.
std::span<const std::string> census_members() {
  static const std::array<std::string, 2> kNames{std::string(kKeyMember), std::string(kIdMember)};
  return kNames;
}

// Makes its room first (common/safe_hash.h): a failed allocation leaves the set whole.
void add_odd(KeyCensus::OddSet& odd, NodeId id) {
  room_for_one(odd);
  odd.insert(id);
}

// One pass over the members: those a lookup of their stored `_key` (under the collection's name) or
// of their stored `_id` would not find, because the slug that text names has another id.
CensusTally::Taken take_census(const Database& db, std::uint64_t collection, std::string_view name) {
  const std::vector<CensusRow> rows = census_rows(db, collection, name);
  CensusTally tally(db);
  std::string scratch;
  constexpr std::size_t kAhead = 8;  // payloads asked for this many rows ahead
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size()) db.payload_store().prefetch(rows[i + kAhead].offset, rows[i + kAhead].length);
    const CensusRow& row = rows[i];
    db.reading_payload_of(row.id,
                          [&] { tally.add(name, row.id, db.payload_store().bytes(row.offset, row.length, scratch)); });
    check_interrupt(1);
  }
  std::vector<CensusTally::Taken> taken = tally.take();
  if (taken.empty()) return CensusTally::Taken{.collection_hash = collection, .members = 0, .lists = {}};
  return std::move(taken.front());
}

const KeyCensus::Lists& census_of(const Database& db, std::uint64_t collection, std::string_view name) {
  const KeyCensus& census = db.key_census();
  if (const KeyCensus::Lists* held = census.lists(collection)) return *held;
  db.record_key_census(collection, take_census(db, collection, name).lists);
  return *census.lists(collection);
}

// Adds to `sought` the ids of the nodes `texts` name by `member` and the odd members; false when
// the odd members are too many. Nothing without texts: no condition on that member.
bool add_sought(const Database& db, std::uint64_t collection, std::string_view name, SlugMember member,
                const std::optional<std::vector<std::string_view>>& texts, std::vector<NodeId>& sought) {
  if (!texts) return true;
  const std::optional<KeyCensus::OddSet>& odd = census_of(db, collection, name).of(member);
  if (!odd) return false;
  sought.insert(sought.end(), odd->begin(), odd->end());
  std::string slug;
  for (std::string_view text : *texts) {
    if (member == SlugMember::Key) {
      slug.assign(name).append(1, '/').append(text);
      sought.push_back(seahash(slug));
    } else {
      sought.push_back(seahash(text));
    }
  }
  return true;
}

}  // namespace

std::optional<SlugTexts> slugs_bounding(const Step& step) {
  SlugTexts texts;
  if (!collect_texts(step, texts, 0)) return std::nullopt;
  return texts;
}

bool slug_lookup_may_pay(const Database& db, std::uint64_t collection, const SlugTexts& texts) {
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (!name || name->empty()) return false;
  // A name holding '/' would cut a slug within the name, elsewhere than the model reads its key.
  if (texts.keys && NodeModel::slug_cut(*name) != std::string_view::npos) return false;
  // Many texts against a short list: reading the list is as cheap. A few are worth it at any
  // size, which then need not be counted.
  return KeyCensus::few(texts.size()) ||
         KeyCensus::worth_listing(texts.size(), collection_member_bound(db, collection));
}

const KeyCensus::OddSet* odd_members(const Database& db, std::uint64_t collection, SlugMember member) {
  if (const KeyCensus::Lists* held = db.key_census().lists(collection)) {
    const std::optional<KeyCensus::OddSet>& odd = held->of(member);
    return odd ? &*odd : nullptr;
  }
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (!name) return nullptr;
  const std::optional<KeyCensus::OddSet>& odd = census_of(db, collection, *name).of(member);
  return odd ? &*odd : nullptr;
}

CensusTally::CensusTally(const Database& db) : reader_(db, census_members()) {}

void CensusTally::add(std::string_view name, NodeId id, std::optional<std::string_view> stored) {
  if (last_ == nullptr || name != last_name_) {
    room_for_one(taken_);  // a failed allocation leaves the tally whole
    const std::uint64_t hash = seahash(name);
    last_ = &taken_.try_emplace(hash, Taken{.collection_hash = hash, .members = 0, .lists = {}}).first->second;
    last_name_.assign(name);
  }
  const bool read = stored && reader_.read_bytes(*stored);
  const std::optional<std::string_view> key = read ? reader_.string(0) : std::nullopt;
  const std::optional<std::string_view> own_id = read ? reader_.string(1) : std::nullopt;
  ++last_->members;
  if (!key || seahash(slug_.assign(name).append(1, '/').append(*key)) != id) add_odd(*last_->lists.key, id);
  if (!own_id || seahash(*own_id) != id) add_odd(*last_->lists.id, id);
}

std::vector<CensusTally::Taken> CensusTally::take() {
  std::vector<Taken> out;
  out.reserve(taken_.size());
  for (auto& [hash, taken] : taken_) {
    if (!KeyCensus::worth_listing(taken.lists.key->size(), taken.members)) taken.lists.key.reset();
    if (!KeyCensus::worth_listing(taken.lists.id->size(), taken.members)) taken.lists.id.reset();
    out.push_back(std::move(taken));
  }
  taken_.clear();
  last_ = nullptr;
  return out;
}

std::optional<std::vector<NodeId>> slug_lookup_members(const Database& db, std::uint64_t collection,
                                                       const SlugTexts& texts) {
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (!name) return std::nullopt;
  std::vector<NodeId> sought;
  sought.reserve(texts.size());
  if (!add_sought(db, collection, *name, SlugMember::Key, texts.keys, sought) ||
      !add_sought(db, collection, *name, SlugMember::Id, texts.ids, sought)) {
    return std::nullopt;
  }
  std::sort(sought.begin(), sought.end());
  sought.erase(std::unique(sought.begin(), sought.end()), sought.end());
  return db.in_member_order(collection, sought);
}

}  // namespace varnoke
