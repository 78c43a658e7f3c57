// Which members of a collection a lookup by slug cannot find, per member it looks up by: for
// `_key`, a member whose slug is the collection's name, '/' and its `_key` (a string) is the node
// of that slug's id; for `_id`, a member whose `_id` is its slug. Any other one (a `_key` or `_id`
// of its own, of another kind, or for `_key` a slug outside the collection's name) is odd and
// listed here, per collection. A census is taken by one pass over the members, begins empty
// with the first member of a collection new to a handle whose nodes all sit in memory, or is
// restored by an open from the record the last compaction wrote (persist/restore), before the log
// is replayed; from then on every put and removal keeps it exact (the writes tell whether a node
// is odd). Loads forget every census. Callers serialise access (the binding runs every call under
// the GIL).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/node_id.h"
#include "common/safe_hash.h"

namespace varnoke {

// The member a lookup by slug finds a node by.
enum class SlugMember : std::uint8_t { Key, Id };

class KeyCensus {
 public:
  using OddSet = absl::flat_hash_set<NodeId>;
  // The odd members of one collection, per member looked up by; none when too many to be worth
  // listing (the lookups would test most of the collection anyway).
  struct Lists {
    std::optional<OddSet> key = OddSet();
    std::optional<OddSet> id = OddSet();
    const std::optional<OddSet>& of(SlugMember member) const { return member == SlugMember::Key ? key : id; }
  };
  // Whether a node is odd for each member.
  struct Oddness {
    bool key = false;
    bool id = false;
  };

  // Whether `odd` members among `members` are few enough to be listed.
  static bool worth_listing(std::size_t odd, std::size_t members) {
    return odd <= std::max(kFewOdd, members / kOddShare);
  }
  // Whether `odd` members are few enough to be listed among any number of members.
  static bool few(std::size_t odd) { return odd <= kFewOdd; }

  // The collection's census; null when none is held.
  const Lists* lists(std::uint64_t collection_hash) const {
    auto it = lists_.find(collection_hash);
    return it == lists_.end() ? nullptr : &it->second;
  }
  bool holds(std::uint64_t collection_hash) const { return lists_.contains(collection_hash); }
  // Each insertion here makes its room first (common/safe_hash.h), so a failed allocation leaves
  // every list whole.
  void record(std::uint64_t collection_hash, Lists lists) {
    room_for_one(lists_);
    lists_.insert_or_assign(collection_hash, std::move(lists));
  }
  // A node put into the collection, which has `members` members at most now: each list held
  // takes it in or lets it go. A list that grows past being worth listing drops the census, which
  // the next lookup takes again over the members it then has.
  void note_put(std::uint64_t collection_hash, NodeId id, Oddness odd, std::size_t members) {
    auto it = lists_.find(collection_hash);
    if (it == lists_.end()) return;
    if (!note(it->second.key, id, odd.key, members) || !note(it->second.id, id, odd.id, members)) lists_.erase(it);
  }
  // A node that left the collection (removed, or put into another).
  void note_gone(std::uint64_t collection_hash, NodeId id) {
    auto it = lists_.find(collection_hash);
    if (it == lists_.end()) return;
    if (it->second.key) it->second.key->erase(id);
    if (it->second.id) it->second.id->erase(id);
  }
  void forget(std::uint64_t collection_hash) { lists_.erase(collection_hash); }
  void forget_all() { lists_.clear(); }

 private:
  // A census that finds more odd members than this share of the members (and more than a few) is
  // kept as "scan instead".
  static constexpr std::size_t kOddShare = 8;
  static constexpr std::size_t kFewOdd = 64;

  // False when the list grew past being worth listing.
  static bool note(std::optional<OddSet>& list, NodeId id, bool odd, std::size_t members) {
    if (!list) return true;  // too many already: another odd one leaves it so
    if (!odd) {
      list->erase(id);
      return true;
    }
    room_for_one(*list);
    list->insert(id);
    return worth_listing(list->size(), members);
  }

  absl::flat_hash_map<std::uint64_t, Lists> lists_;
};

}  // namespace varnoke
