#include "exec/key_lookup.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/hash.h"
#include "core/database.h"
#include "core/key_census.h"
#include "core/topology_lookups.h"
#include "exec/member_reads.h"
#include "plan/plan_depth.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr std::string_view kKeyMember = "_key";
// A census that finds more odd members than this share of the members (and more than a few) is
// kept as "scan instead": the lookups would test most of the collection anyway.
constexpr std::size_t kOddShare = 8;
constexpr std::size_t kFewOdd = 64;

bool collect_keys(const Step& step, std::vector<std::string_view>& keys, int depth) {
  if (depth > kMaxPlanDepth) return false;
  if (const auto* eq = std::get_if<Step::WhereEq>(&step.v)) {
    if (eq->field != kKeyMember) return false;
    if (eq->value.is_string()) keys.emplace_back(eq->value.as_string());
    return true;
  }
  if (const auto* in = std::get_if<Step::WhereIn>(&step.v)) {
    if (in->field != kKeyMember) return false;
    for (const json::Value& value : in->values) {
      if (value.is_string()) keys.emplace_back(value.as_string());
    }
    return true;
  }
  if (const auto* any = std::get_if<Step::WhereOr>(&step.v)) {
    // A branch passes only nodes every one of its steps passes: one bounded step bounds it.
    for (const StepList& branch : any->branches) {
      const bool bounded = std::any_of(branch.begin(), branch.end(), [&](const Step& s) {
        std::vector<std::string_view> found;
        if (!collect_keys(s, found, depth + 1)) return false;
        keys.insert(keys.end(), found.begin(), found.end());
        return true;
      });
      if (!bounded) return false;
    }
    return true;
  }
  return false;
}

// One pass over the members: those whose `_key` is not the key of their slug under the
// collection's name. The model knows the `_key` of most nodes put since the open; the others are
// read. None when they are too many to be worth listing.
KeyCensus::Odd find_odd_members(const Database& db, std::uint64_t collection, std::string_view name) {
  std::vector<NodeId> odd;
  std::vector<NodeId> unread;
  std::size_t members = 0;
  db.visit_collection_members(collection, [&](NodeId id) {
    ++members;
    const std::optional<NodeSlug> node = db.node_slug(id);
    const std::optional<std::string_view> key = node ? NodeModel::key_under(name, node->slug) : std::nullopt;
    if (!key) {
      odd.push_back(id);
    } else if (const std::optional<std::string_view> known = db.nodes().slug_key(id)) {
      if (*known != *key) odd.push_back(id);
    } else {
      unread.push_back(id);
    }
    return true;
  });
  MemberReader reader(db, kKeyMember);
  reader.read_each(unread, [&](NodeId id, bool read) {
    const std::optional<std::string_view> text = read ? reader.string(0) : std::nullopt;
    const std::optional<NodeSlug> node = db.node_slug(id);
    if (!text || !node || NodeModel::key_under(name, node->slug) != text) odd.push_back(id);
  });
  if (odd.size() > std::max(kFewOdd, members / kOddShare)) return std::nullopt;
  std::sort(odd.begin(), odd.end());
  odd.erase(std::unique(odd.begin(), odd.end()), odd.end());
  return odd;
}

const KeyCensus::Odd& odd_members(const Database& db, std::uint64_t collection, std::string_view name) {
  KeyCensus& census = db.key_census();
  if (const KeyCensus::Odd* held = census.odd(collection)) return *held;
  // Every node held in memory was put with its slug's key under this name: none is odd.
  if (db.topology().files() == nullptr && db.nodes().unique_key_collection_of(collection) != 0) {
    census.record(collection, std::vector<NodeId>());
  } else {
    census.record(collection, find_odd_members(db, collection, name));
  }
  return *census.odd(collection);
}

}  // namespace

std::optional<std::vector<std::string_view>> keys_bounding(const Step& step) {
  std::vector<std::string_view> keys;
  if (!collect_keys(step, keys, 0)) return std::nullopt;
  return keys;
}

std::optional<std::vector<NodeId>> key_lookup_members(const Database& db, std::uint64_t collection,
                                                      std::span<const std::string_view> keys) {
  const std::optional<std::string_view> name = db.collection_name(collection);
  // A name holding '/' would split a slug elsewhere than the model reads its key.
  if (!name || name->empty() || name->find('/') != std::string_view::npos) return std::nullopt;
  const KeyCensus::Odd& odd = odd_members(db, collection, *name);
  if (!odd) return std::nullopt;
  // Many keys against a short list: reading the list is as cheap.
  if (keys.size() > kFewOdd && keys.size() * kOddShare > collection_member_bound(db, collection)) return std::nullopt;
  std::vector<NodeId> sought(odd->begin(), odd->end());
  sought.reserve(sought.size() + keys.size());
  std::string slug;
  for (std::string_view key : keys) {
    slug.assign(*name).append(1, '/').append(key);
    sought.push_back(seahash(slug));
  }
  std::sort(sought.begin(), sought.end());
  sought.erase(std::unique(sought.begin(), sought.end()), sought.end());
  return db.in_member_order(collection, sought);
}

}  // namespace varnoke
