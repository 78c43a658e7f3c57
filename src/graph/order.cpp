/*
 * Works on finished result objects in place. Duplicates are found by comparing the JSON text of
 * each object, so no object is compared with another member by member. Both sorts compute the
 * order key of each object once, sort a vector of positions by those keys, and then move the
 * objects into that order, so the objects themselves are moved only once.
 */
#include "graph/order.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <string>

#include "common/safe_hash.h"
#include "plan/value_order.h"

namespace varnoke::graph {

namespace {

// Commas depend on a member having been written, not on its position, since a skipped member may
// come first: members __k = 7, a = 1, b = 2 give {"a":1,"b":2}.
std::string distinct_key(const json::Object& obj) {
  std::string key = "{";
  bool first = true;
  for (const json::Member& member : obj) {
    if (member.name.size() >= 2 && member.name.compare(0, 2, "__") == 0) continue;
    if (!first) key.push_back(',');
    json::write_string(member.name, key);
    key.push_back(':');
    json::write(member.value, key);
    first = false;
  }
  key.push_back('}');
  return key;
}

FieldOrderKey sort_entry(const json::Object& obj, std::string_view key) { return field_order_key(obj.find(key)); }

bool before(const FieldOrderKey& a, const FieldOrderKey& b) { return compare_field_order(a, b) < 0; }

// Moves the objects out, so `order` must not name a position twice; the caller then replaces
// `objects` with the result.
std::vector<json::Object> take_in_order(std::vector<json::Object>& objects, std::span<const std::size_t> order) {
  std::vector<json::Object> taken;
  taken.reserve(order.size());
  for (std::size_t i : order) taken.push_back(std::move(objects[i]));
  return taken;
}

std::vector<FieldOrderKey> sort_entries(const std::vector<json::Object>& objects, std::string_view key) {
  std::vector<FieldOrderKey> entries;
  entries.reserve(objects.size());
  for (const json::Object& obj : objects) entries.push_back(sort_entry(obj, key));
  return entries;
}

}  // namespace

void keep_distinct(std::vector<json::Object>& objects) {
  SafeHashSet<std::string> seen;
  std::erase_if(objects, [&](const json::Object& obj) { return !seen.insert(distinct_key(obj)).second; });
}

void sort_objects(std::vector<json::Object>& objects, std::string_view key, bool ascending) {
  const std::vector<FieldOrderKey> entries = sort_entries(objects, key);
  std::vector<std::size_t> order(objects.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Descending swaps the arguments instead of negating the result: equal keys then compare false
    // both ways, as a strict ordering needs, and stay in input order.
    return ascending ? before(entries[a], entries[b]) : before(entries[b], entries[a]);
  });
  objects = take_in_order(objects, order);
}

void keep_first_in_order(std::vector<json::Object>& objects, std::string_view key, bool ascending,
                         std::uint64_t limit) {
  const std::vector<FieldOrderKey> entries = sort_entries(objects, key);
  std::vector<std::size_t> order(objects.size());
  std::iota(order.begin(), order.end(), 0);
  // Position breaks ties: the stable order, without a stable sort of every object.
  auto first = [&](std::size_t a, std::size_t b) {
    if (ascending ? before(entries[a], entries[b]) : before(entries[b], entries[a])) return true;
    if (ascending ? before(entries[b], entries[a]) : before(entries[a], entries[b])) return false;
    return a < b;
  };
  // A limit beyond the number of objects keeps them all. Ascending values 5, 3, 3 with limit 2
  // keep positions 1 and 2, in that order.
  const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, order.size()));
  std::partial_sort(order.begin(), order.begin() + kept, order.end(), first);
  order.resize(static_cast<std::size_t>(kept));
  objects = take_in_order(objects, order);
}

}  // namespace varnoke::graph
