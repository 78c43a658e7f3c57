// Open-addressing hash tables for the hot state of graph queries, keyed by node ids (or pairs of
// them) with trivially copyable values. Growth allocates the new slots before it changes anything,
// then copies the entries over and swaps, so a failed allocation leaves the table as it was and
// unwinds as std::bad_alloc. Node ids are hashes already: one multiply spreads them over the slots.
// The multiply's input is salted by the capacity: filling a smaller table in the slot order of a
// larger one would otherwise meet its keys in home order and pile them into long runs.
// The all-zero key has a slot of its own past the probed ones, so zero stays free to mark a vacant
// slot. No erase: the tables only grow while a query runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace varnoke {

// Two ids as one key (a node and the node a walk came from).
struct IdPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const IdPair&) const = default;
};

// The key as one 64-bit value for the table to spread.
inline std::uint64_t flat_hash(std::uint64_t key) { return key; }
inline std::uint64_t flat_hash(IdPair key) { return key.first ^ (key.second * 0xC2B2AE3D27D4EB4Full); }

template <class K, class V>
struct FlatEntry {
  K first;
  V second;
};

namespace flat_detail {

template <class K>
const K& key_of(const K& key) {
  return key;
}
template <class K, class V>
const K& key_of(const FlatEntry<K, V>& entry) {
  return entry.first;
}

// The slots and their probing, shared by FlatMap (slots are entries) and FlatSet (slots are keys).
template <class K, class Slot>
class FlatTable {
  static_assert(std::is_trivially_copyable_v<Slot>, "slots are copied bytewise when the table grows");

 public:
  template <class S>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<S>;
    using difference_type = std::ptrdiff_t;
    using pointer = S*;
    using reference = S&;

    Iter() = default;
    Iter(const FlatTable* table, std::size_t at) : table_(table), at_(at) { skip_vacant(); }
    S& operator*() const { return table_->slots_[at_]; }
    S* operator->() const { return &table_->slots_[at_]; }
    Iter& operator++() {
      ++at_;
      skip_vacant();
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iter& other) const { return at_ == other.at_; }
    operator Iter<const S>() const requires(!std::is_const_v<S>) { return Iter<const S>(table_, at_); }

   private:
    void skip_vacant() {
      while (at_ < table_->slot_count() && !table_->held(at_)) ++at_;
    }
    const FlatTable* table_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iter<Slot>;
  using const_iterator = Iter<const Slot>;

  FlatTable() = default;
  FlatTable(const FlatTable& other) { *this = other; }
  FlatTable(FlatTable&& other) noexcept { swap(other); }
  FlatTable& operator=(const FlatTable& other) {
    if (this == &other) return *this;
    FlatTable copy;
    if (other.capacity_ != 0) {
      copy.slots_ = std::make_unique<Slot[]>(other.slot_count());
      std::copy(other.slots_.get(), other.slots_.get() + other.slot_count(), copy.slots_.get());
    }
    copy.capacity_ = other.capacity_;
    copy.shift_ = other.shift_;
    copy.size_ = other.size_;
    copy.zero_held_ = other.zero_held_;
    swap(copy);
    return *this;
  }
  FlatTable& operator=(FlatTable&& other) noexcept {
    FlatTable moved(std::move(other));
    swap(moved);
    return *this;
  }

  void swap(FlatTable& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
    std::swap(zero_held_, other.zero_held_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, slot_count()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slot_count()); }

  iterator find(const K& key) { return iterator(this, index_of(key)); }
  const_iterator find(const K& key) const { return const_iterator(this, index_of(key)); }
  bool contains(const K& key) const { return index_of(key) != slot_count(); }
  // Asks for the cache line where a lookup of `key` starts.
  void prefetch(const K& key) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[home(key)]);
  }

  // Room for `n` entries without a further growth.
  void reserve(std::size_t n) {
    std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
    while (n > max_load(capacity)) capacity *= 2;
    if (capacity != capacity_) grow(capacity);
  }

 protected:
  // The slot of `key`, a fresh one (its key set, the rest zero) when the key is new.
  std::pair<std::size_t, bool> claim(const K& key) {
    if (capacity_ == 0 || size_ + 1 > max_load(capacity_)) reserve(size_ + 1);
    if (key == K{}) {
      const bool fresh = !zero_held_;
      if (fresh) {
        slots_[capacity_] = Slot{};
        zero_held_ = true;
        ++size_;
      }
      return {capacity_, fresh};
    }
    for (std::size_t at = home(key);; at = (at + 1) & (capacity_ - 1)) {
      const K& held = key_of(slots_[at]);
      if (held == key) return {at, false};
      if (held == K{}) {
        set_key(slots_[at], key);
        ++size_;
        return {at, true};
      }
    }
  }

  Slot& slot(std::size_t at) { return slots_[at]; }

 private:
  static constexpr std::size_t kMinCapacity = 16;

  // Three quarters full at most: probes stay short and within a cache line or two.
  static std::size_t max_load(std::size_t capacity) { return capacity - capacity / 4; }

  static void set_key(K& slot, const K& key) { slot = key; }
  template <class V>
  static void set_key(FlatEntry<K, V>& slot, const K& key) {
    slot.first = key;
  }

  std::size_t slot_count() const { return capacity_ == 0 ? 0 : capacity_ + 1; }
  bool held(std::size_t at) const { return at == capacity_ ? zero_held_ : !(key_of(slots_[at]) == K{}); }
  static std::uint64_t salt(unsigned shift) { return shift * 0xD6E8FEB86659FD93ull; }
  static std::size_t home(const K& key, unsigned shift) {
    return static_cast<std::size_t>(((flat_hash(key) ^ salt(shift)) * 0x9E3779B97F4A7C15ull) >> shift);
  }
  std::size_t home(const K& key) const { return home(key, shift_); }

  // The index of the key's slot; slot_count() when the key is absent.
  std::size_t index_of(const K& key) const {
    if (capacity_ == 0) return 0;
    if (key == K{}) return zero_held_ ? capacity_ : slot_count();
    for (std::size_t at = home(key);; at = (at + 1) & (capacity_ - 1)) {
      const K& held = key_of(slots_[at]);
      if (held == key) return at;
      if (held == K{}) return slot_count();
    }
  }

  void grow(std::size_t capacity) {
    auto fresh = std::make_unique<Slot[]>(capacity + 1);  // the only step that may fail
    unsigned shift = 64;
    for (std::size_t c = capacity; c > 1; c /= 2) --shift;
    for (std::size_t at = 0; at < capacity_; ++at) {
      const Slot& slot = slots_[at];
      if (key_of(slot) == K{}) continue;
      std::size_t to = home(key_of(slot), shift);
      while (!(key_of(fresh[to]) == K{})) to = (to + 1) & (capacity - 1);
      fresh[to] = slot;
    }
    if (capacity_ != 0) fresh[capacity] = slots_[capacity_];
    slots_.swap(fresh);
    capacity_ = capacity;
    shift_ = shift;
  }

  std::unique_ptr<Slot[]> slots_;  // capacity_ probed slots, then the zero key's slot
  std::size_t capacity_ = 0;       // a power of two, or 0 before the first entry
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  bool zero_held_ = false;
};

}  // namespace flat_detail

template <class K, class V>
class FlatMap : public flat_detail::FlatTable<K, FlatEntry<K, V>> {
  using Base = flat_detail::FlatTable<K, FlatEntry<K, V>>;

 public:
  using iterator = typename Base::iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<FlatEntry<K, V>> entries) {
    for (const auto& entry : entries) try_emplace(entry.first, entry.second);
  }

  std::pair<iterator, bool> try_emplace(const K& key, const V& value = V{}) {
    const auto [at, fresh] = this->claim(key);
    if (fresh) this->slot(at).second = value;
    return {iterator(this, at), fresh};
  }
  std::pair<iterator, bool> emplace(const K& key, const V& value) { return try_emplace(key, value); }
  V& operator[](const K& key) { return this->slot(this->claim(key).first).second; }
};

template <class K>
class FlatSet : public flat_detail::FlatTable<K, K> {
  using Base = flat_detail::FlatTable<K, K>;

 public:
  using iterator = typename Base::iterator;

  FlatSet() = default;
  template <class It>
  FlatSet(It first, It last) {
    this->reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) insert(*first);
  }

  std::pair<iterator, bool> insert(const K& key) {
    const auto [at, fresh] = this->claim(key);
    return {iterator(this, at), fresh};
  }
};

}  // namespace varnoke
