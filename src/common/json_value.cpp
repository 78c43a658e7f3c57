/*
 * Holds an object's members in one vector, strictly ascending by name, and compares values. Binary
 * search and comparison by position both rest on that order. set() and erase() keep it at each
 * change, while a run of push_unsorted() breaks it until finish_unsorted() sorts the members
 * through from_unsorted(). Until then lookups, changes and comparisons can go wrong.
 */
#include "common/json_value.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace varnoke::json {

namespace {

// Bytewise order of names; inlined because names are short and usually differ early.
int compare_names(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  // Unsigned, so bytes from 0x80 up sort after ASCII, as they do in the string_view comparison of
  // lower_bound_by_name().
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  // With equal common bytes the shorter name comes first: "ab" before "abc".
  return a.size() < b.size() ? -1 : a.size() > b.size();
}

bool sorted_unique(const Member* first, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (compare_names(first[i - 1].name, first[i].name) >= 0) return false;
  }
  return true;
}

auto lower_bound_by_name(std::vector<Member>& members, std::string_view name) {
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const Member& m, std::string_view n) { return std::string_view(m.name) < n; });
}

}  // namespace

// The other overload changes nothing, so casting const away here is only a way to share it.
const Value* Object::find(std::string_view name) const { return const_cast<Object*>(this)->find(name); }

Value* Object::find(std::string_view name) {
  // Small objects are the common case; a linear scan beats the binary search there.
  if (members_.size() <= 8) {
    for (auto& m : members_) {
      if (m.name == name) return &m.value;
    }
    return nullptr;
  }
  auto it = lower_bound_by_name(members_, name);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value& Object::set(std::string name, Value value) {
  auto it = lower_bound_by_name(members_, name);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting shifts later members and may reallocate, so pointers from find() and references from
  // earlier set() calls must not be kept across it.
  return members_.insert(it, Member{std::move(name), std::move(value)})->value;
}

bool Object::erase(std::string_view name) {
  auto it = lower_bound_by_name(members_, name);
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

Object Object::from_unsorted(Member* first, Member* last) {
  auto n = static_cast<std::size_t>(last - first);
  Object object;
  auto& out = object.members_;
  out.reserve(n);
  // Input already in order, with no duplicates, is moved over without sorting.
  if (sorted_unique(first, n)) {
    std::move(first, last, std::back_inserter(out));
    return object;
  }
  // Sort positions rather than members: members are costly to move. Equal names keep their
  // input order, so the last of a run is the one that stays.
  std::uint32_t small[64];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // std::sort is not stable, so equal names are ordered by position.
  std::sort(order, order + n, [first](std::uint32_t a, std::uint32_t b) {
    int c = compare_names(first[a].name, first[b].name);
    return c < 0 || (c == 0 && a < b);
  });
  for (std::size_t i = 0; i < n; ++i) {
    // Names b, a, b give the order 1, 0, 2: position 0 is skipped because position 2 has the same
    // name, leaving a and the later b. Looking only ahead also means no name is read after its
    // member was moved out.
    if (i + 1 < n && compare_names(first[order[i]].name, first[order[i + 1]].name) == 0) continue;
    out.push_back(std::move(first[order[i]]));
  }
  assert(sorted_unique(out.data(), out.size()));
  return object;
}

void Object::finish_unsorted() {
  if (!sorted_unique(members_.data(), members_.size())) {
    *this = from_unsorted(members_.data(), members_.data() + members_.size());
  }
}

bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  // Pairing by position is enough, since equal objects hold their names in the same order however
  // they were built.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name != other.members_[i].name || !(members_[i].value == other.members_[i].value)) return false;
  }
  return true;
}

// The variant compares the kind first, then the content, going down through arrays and objects; a
// NaN differs even from itself.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace varnoke::json
