#include "exec/key_lookup.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/hash.h"
#include "core/database.h"
#include "core/topology_lookups.h"
#include "exec/member_reads.h"
#include "plan/plan_depth.h"
#include "plan/step.h"

namespace varnoke {

namespace {

constexpr std::string_view kKeyMember = "_key";
constexpr std::string_view kIdMember = "_id";
// A census that finds more odd members than this share of the members (and more than a few) is
// kept as "scan instead": the lookups would test most of the collection anyway.
constexpr std::size_t kOddShare = 8;
constexpr std::size_t kFewOdd = 64;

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

// The slug of `id` as a lookup of `member` finds it: for `_key`, its slug's key under the
// collection's name; for `_id`, its slug. None when it has no such text.
std::optional<std::string_view> looked_up_text(SlugMember member, std::string_view name, const NodeSlug& node) {
  if (member == SlugMember::Id) return node.slug;
  return NodeModel::key_under(name, node.slug);
}

// One pass over the members: those whose `_key` (`_id`) is not the text a lookup finds them by.
// The model knows the `_key` of most nodes put since the open; the others are read. None when they
// are too many to be worth listing.
KeyCensus::Odd find_odd_members(const Database& db, std::uint64_t collection, std::string_view name,
                                SlugMember member) {
  std::vector<NodeId> odd;
  std::vector<NodeId> unread;
  std::size_t members = 0;
  db.visit_collection_members(collection, [&](NodeId id) {
    ++members;
    const std::optional<NodeSlug> node = db.node_slug(id);
    const std::optional<std::string_view> text = node ? looked_up_text(member, name, *node) : std::nullopt;
    const std::optional<std::string_view> known =
        text && member == SlugMember::Key ? db.nodes().slug_key(id) : std::nullopt;
    if (!text) {
      odd.push_back(id);
    } else if (known) {
      if (*known != *text) odd.push_back(id);
    } else {
      unread.push_back(id);
    }
    return true;
  });
  MemberReader reader(db, member == SlugMember::Key ? kKeyMember : kIdMember);
  reader.read_each(unread, [&](NodeId id, bool read) {
    const std::optional<std::string_view> stored = read ? reader.string(0) : std::nullopt;
    const std::optional<NodeSlug> node = db.node_slug(id);
    if (!stored || !node || looked_up_text(member, name, *node) != stored) odd.push_back(id);
  });
  if (odd.size() > std::max(kFewOdd, members / kOddShare)) return std::nullopt;
  std::sort(odd.begin(), odd.end());
  odd.erase(std::unique(odd.begin(), odd.end()), odd.end());
  return odd;
}

const KeyCensus::Odd& odd_members(const Database& db, std::uint64_t collection, std::string_view name,
                                  SlugMember member) {
  KeyCensus& census = db.key_census();
  if (const KeyCensus::Odd* held = census.odd(member, collection)) return *held;
  // Every node held in memory was put with its slug's key under this name: none is odd.
  if (member == SlugMember::Key && db.topology().files() == nullptr &&
      db.nodes().unique_key_collection_of(collection) != 0) {
    census.record(member, collection, std::vector<NodeId>());
  } else {
    census.record(member, collection, find_odd_members(db, collection, name, member));
  }
  return *census.odd(member, collection);
}

// Adds to `sought` the ids of the nodes `texts` name by `member` and the odd members; false when
// the odd members are too many. Nothing without texts: no condition on that member.
bool add_sought(const Database& db, std::uint64_t collection, std::string_view name, SlugMember member,
                const std::optional<std::vector<std::string_view>>& texts, std::vector<NodeId>& sought) {
  if (!texts) return true;
  const KeyCensus::Odd& odd = odd_members(db, collection, name, member);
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

std::optional<std::vector<NodeId>> slug_lookup_members(const Database& db, std::uint64_t collection,
                                                       const SlugTexts& texts) {
  const std::optional<std::string_view> name = db.collection_name(collection);
  if (!name || name->empty()) return std::nullopt;
  // A name holding '/' would split a slug elsewhere than the model reads its key.
  if (texts.keys && name->find('/') != std::string_view::npos) return std::nullopt;
  // Many texts against a short list: reading the list is as cheap.
  if (texts.size() > kFewOdd && texts.size() * kOddShare > collection_member_bound(db, collection)) return std::nullopt;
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
