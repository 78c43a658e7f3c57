// The room a SlotList keeps its values in: an allocation of its own, or room borrowed from a block
// that a load carves the lists of many nodes from (one allocation, filled in place, instead of one
// per list). A list keeps borrowed room until a write needs more than it holds; it then moves to
// room of its own. A block goes when the last list borrowing from it lets its room go.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace varnoke {

template <class T>
class SlotRoom;

namespace slot_room_detail {

// The start of a block: how many holds it has (its builder's while it carves, and one per list
// borrowing from it). The lists of one block change on one thread at a time, as the store holding
// them does, so the count is a plain one.
struct BlockHead {
  std::size_t holds = 0;
};

// A carved list's room follows the address of its block's head.
inline BlockHead*& head_before(void* room) { return static_cast<BlockHead**>(room)[-1]; }
inline BlockHead* head_before(const void* room) { return static_cast<BlockHead* const*>(room)[-1]; }

inline void release(BlockHead* head) {
  if (--head->holds == 0) ::operator delete(head);
}

}  // namespace slot_room_detail

// Room for many lists of T in one allocation, carved list by list while a load fills them.
template <class T>
class SlotBlock {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(void*) && sizeof(T) % alignof(void*) == 0,
                "carved room is laid out as a head address then the values");

 public:
  // Room for `lists` lists of `values` values in all; throws std::bad_alloc.
  SlotBlock(std::size_t lists, std::size_t values)
      : head_(static_cast<slot_room_detail::BlockHead*>(
            ::operator new(sizeof(slot_room_detail::BlockHead) + lists * sizeof(void*) + values * sizeof(T)))),
        next_(reinterpret_cast<std::byte*>(head_ + 1)),
        lists_left_(lists),
        values_left_(values) {
    head_->holds = 1;
  }
  // The block goes with its builder unless a list borrows from it.
  ~SlotBlock() { slot_room_detail::release(head_); }
  SlotBlock(const SlotBlock&) = delete;
  SlotBlock& operator=(const SlotBlock&) = delete;

  // The room of the next list, `count` values (at least one) for the caller to fill before a
  // SlotList borrows it.
  std::span<T> carve(std::size_t count) {
    assert(count > 0 && lists_left_ > 0 && count <= values_left_ && "carved within what the block was made for");
    --lists_left_;
    values_left_ -= count;
    T* room = reinterpret_cast<T*>(next_ + sizeof(void*));
    slot_room_detail::head_before(room) = head_;
    next_ += sizeof(void*) + count * sizeof(T);
    return {room, count};
  }

 private:
  friend class SlotRoom<T>;

  slot_room_detail::BlockHead* head_;
  std::byte* next_;
  std::size_t lists_left_;
  std::size_t values_left_;
};

// Values of a trivially copyable T in order: size, room, and whether the room is borrowed. Sizes
// stay under 2^31 (the lists' slot numbers are 32-bit).
template <class T>
class SlotRoom {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t kMaxSize = 0x7FFFFFFF;

  SlotRoom() = default;
  explicit SlotRoom(std::span<const T> values) {
    if (values.empty()) return;
    data_ = allocate(values.size());
    std::memcpy(data_, values.data(), values.size() * sizeof(T));
    size_ = static_cast<std::uint32_t>(values.size());
    room_ = size_;
  }
  // Borrows `room`, carved from `block` and filled.
  SlotRoom(SlotBlock<T>& block, std::span<T> room) {
    assert(!room.empty() && slot_room_detail::head_before(room.data()) == block.head_ && "room carved from block");
    if (room.size() > kMaxSize) throw std::length_error("list too long");
    data_ = room.data();
    size_ = static_cast<std::uint32_t>(room.size());
    room_ = size_ | kBorrowed;
    ++block.head_->holds;
  }
  ~SlotRoom() { release(); }
  SlotRoom(SlotRoom&& other) noexcept : data_(other.data_), size_(other.size_), room_(other.room_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.room_ = 0;
  }
  SlotRoom& operator=(SlotRoom&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      room_ = std::exchange(other.room_, 0);
    }
    return *this;
  }
  // A copy has room of its own.
  SlotRoom(const SlotRoom& other) : SlotRoom(std::span<const T>(other.data_, other.size_)) {}
  SlotRoom& operator=(const SlotRoom& other) {
    if (this != &other) *this = SlotRoom(other);
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Values the room holds, spare ones included.
  std::size_t capacity() const { return room_ & ~kBorrowed; }
  bool borrowed() const { return (room_ & kBorrowed) != 0; }
  // How many holds the block of borrowed room has; 0 for room of its own.
  std::size_t block_holds() const { return borrowed() ? slot_room_detail::head_before(data_)->holds : 0; }
  T& operator[](std::size_t at) { return data_[at]; }
  const T& operator[](std::size_t at) const { return data_[at]; }

  // Appends `value`, into room of its own (twice as large) when the room is full; unchanged when
  // that allocation fails.
  void push_back(const T& value) {
    if (size_ == capacity()) {
      if (size_ == kMaxSize) throw std::length_error("list too long");
      move_to(std::min<std::size_t>(kMaxSize, size_ + std::max<std::size_t>(size_, 1)));
    }
    data_[size_++] = value;
  }
  // Keeps the first `count` values (count <= size()).
  void shrink_to(std::size_t count) {
    assert(count <= size_);
    size_ = static_cast<std::uint32_t>(count);
    if (size_ == 0 && borrowed()) release();
  }
  // Removes the values `chosen` accepts, keeping the others in order; returns how many went.
  template <class Chosen>
  std::size_t erase_if(Chosen&& chosen) {
    T* kept = std::remove_if(begin(), end(), chosen);
    const std::size_t removed = static_cast<std::size_t>(end() - kept);
    shrink_to(size_ - removed);
    return removed;
  }
  // Gives spare room back. Borrowed room stays as it is: a block's room is not given back list by list.
  void shrink_to_fit() {
    if (borrowed() || size_ == capacity()) return;
    if (size_ == 0) {
      release();
      return;
    }
    move_to(size_);
  }

 private:
  static constexpr std::uint32_t kBorrowed = 0x80000000;

  static T* allocate(std::size_t count) {
    if (count > kMaxSize) throw std::length_error("list too long");
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }

  // Takes room of its own for `count` values (count >= size()).
  void move_to(std::size_t count) {
    T* moved = allocate(count);
    if (size_ > 0) std::memcpy(moved, data_, size_ * sizeof(T));
    const std::uint32_t size = size_;
    release();
    data_ = moved;
    size_ = size;
    room_ = static_cast<std::uint32_t>(count);
  }

  void release() {
    if (data_ != nullptr) {
      if (borrowed()) {
        slot_room_detail::release(slot_room_detail::head_before(data_));
      } else {
        ::operator delete(data_);
      }
    }
    data_ = nullptr;
    size_ = 0;
    room_ = 0;
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t room_ = 0;  // capacity, with kBorrowed set for borrowed room
};

}  // namespace varnoke
