// Hash containers for state that grows with a query's result, where an allocation may fail.
// Abseil's tables set their new capacity before they allocate the new slots, so a failed growth
// leaves a table whose destructor frees a wrong pointer; the standard tables leave themselves
// unchanged when a growth fails, so the failure unwinds as MemoryError.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "absl/hash/hash.h"
#include "common/map_capacity.h"

namespace varnoke {

// absl::Hash with lookups by any type that hashes like the key (texts by string_view).
struct SafeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return absl::Hash<std::string_view>{}(text); }
  template <class T>
  std::size_t operator()(const T& value) const {
    return absl::Hash<T>{}(value);
  }
};

template <class K, class V>
using SafeHashMap = std::unordered_map<K, V, SafeHash, std::equal_to<>>;

template <class K>
using SafeHashSet = std::unordered_set<K, SafeHash, std::equal_to<>>;

// Abseil's tables: the same failed growth can be avoided by growing them here first. A fresh table
// is given the slots; when that allocation fails, the fresh table owns nothing and is left without
// its destructor, so `table` stays whole and the failure unwinds. The entries then go over into
// the room made: each key is copied before it goes in (a copy that fails leaves the fresh table
// whole), the values move. When a key's copy fails, the values moved so far move back and the
// fresh table goes, so `table` stays as it was.
template <class Table>
void regrow_table(Table& table, std::size_t size) {
  alignas(Table) unsigned char storage[sizeof(Table)];
  Table* fresh = new (storage) Table();
  fresh->reserve(size);
  try {
    if constexpr (requires { typename Table::mapped_type; }) {
      static_assert(std::is_nothrow_move_constructible_v<typename Table::mapped_type>);
      for (auto& entry : table) {
        typename Table::key_type key(entry.first);
        fresh->emplace(std::move(key), std::move(entry.second));
      }
    } else {
      for (const auto& entry : table) {
        typename Table::key_type key(entry);
        fresh->emplace(std::move(key));
      }
    }
  } catch (...) {
    if constexpr (requires { typename Table::mapped_type; }) {
      for (auto& entry : *fresh) table.find(entry.first)->second = std::move(entry.second);
    }
    fresh->~Table();
    throw;
  }
  table.swap(*fresh);
  fresh->~Table();
}

// Makes room in an Abseil table for `size` entries in all (as reserve()) through regrow_table.
template <class Table>
void reserve_whole(Table& table, std::size_t size) {
  if (size < map_capacity(table)) return;  // below Abseil's largest load: room already
  regrow_table(table, size);
}

// Makes sure that one insertion into an Abseil table allocates nothing: it then at most rehashes
// in place (a table of more than 16 slots at most 25/32 full, whatever its deleted slots).
// Otherwise the table regrows to twice its entries, so the regrowths of a run of insertions cost
// as Abseil's own growths.
template <class Table>
void room_for_one(Table& table) {
  const std::size_t capacity = table.capacity();
  if (capacity > 16 && (table.size() + 1) * 32 <= capacity * 25) return;
  regrow_table(table, 2 * table.size() + 32);
}

}  // namespace varnoke
