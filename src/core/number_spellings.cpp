/*
 * Tells how the number under an index key is written, from a default for the key and a map of
 * exceptions. Builder or from_parts makes a record, of reads it, and note checks it against each
 * later write. The map holds only numbers that differ from the default, so whole_floats_, which
 * decides that default, has to be set before any number is compared with it.
 */
#include "core/number_spellings.h"

#include <bit>
#include <cmath>
#include <new>

#include "common/safe_hash.h"

namespace varnoke {

namespace {

// Goes through key_of, so that 0.0 and -0.0 share one entry although their bits differ.
std::uint64_t key_bits(const ExactNumber& number) {
  return std::bit_cast<std::uint64_t>(NumberSpellings::key_of(number));
}

// A whole key a double holds exactly, whose numbers may be written either way.
bool small_whole(double key) { return std::fabs(key) < kRoundedIntegers && std::trunc(key) == key; }

}  // namespace

ExactNumber NumberSpellings::plain(double key) const {
  if (small_whole(key) && !whole_floats_) return ExactNumber::whole(key);
  return ExactNumber::floating(key);
}

ExactNumber NumberSpellings::of(double key) const {
  const auto it = odd_.find(std::bit_cast<std::uint64_t>(key == 0 ? 0.0 : key));
  return it == odd_.end() ? plain(key) : it->second;
}

bool NumberSpellings::set(const ExactNumber& number) {
  const std::uint64_t bits = key_bits(number);
  // A number written the default way needs no entry, and one left from an earlier spelling would
  // override the default.
  if (same_spelling(number, plain(key_of(number)))) {
    odd_.erase(bits);
    return true;
  }
  try {
    room_for_one(odd_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  odd_.insert_or_assign(bits, number);
  return true;
}

bool NumberSpellings::note(const ExactNumber& number, absl::FunctionRef<bool()> key_held) {
  if (number.is_none()) return true;
  if (same_spelling(number, of(key_of(number)))) return true;
  // With key 1 read as an integer, a node writing 1.0 is accepted only if no other node holds the
  // key; the key then becomes an exception. Running out of memory in set also ends the record.
  return !key_held() && set(number);
}

std::vector<ExactNumber> NumberSpellings::odd() const {
  std::vector<ExactNumber> out;
  out.reserve(odd_.size());
  for (const auto& [bits, number] : odd_) out.push_back(number);
  return out;
}

std::optional<NumberSpellings> NumberSpellings::from_parts(bool whole_floats, const std::vector<ExactNumber>& odd) {
  NumberSpellings record;
  record.whole_floats_ = whole_floats;
  record.odd_.reserve(odd.size());
  for (const ExactNumber& number : odd) {
    if (number.is_none() || same_spelling(number, record.plain(key_of(number))) ||
        !record.odd_.try_emplace(key_bits(number), number).second) {
      return std::nullopt;
    }
  }
  return record;
}

void NumberSpellings::Builder::add(const ExactNumber& number) {
  if (!alike_) return;
  if (number.is_none()) {
    alike_ = false;
    return;
  }
  // The first number stands for its key: 1 followed by 1.0 meets the same entry with another
  // spelling, which rules out a record for good.
  const auto [it, made] = first_.try_emplace(key_bits(number), number);
  if (!made && !same_spelling(it->second, number)) alike_ = false;
}

std::optional<NumberSpellings> NumberSpellings::Builder::take() const {
  if (!alike_) return std::nullopt;
  // Whole keys are written plainly the way most of them are.
  std::size_t floats = 0;
  std::size_t integers = 0;
  for (const auto& [bits, number] : first_) {
    if (!small_whole(number.approx)) continue;
    ++(number.is_integer() ? integers : floats);
  }
  NumberSpellings record;
  // Counts keys, not nodes. Five integer keys and two float keys give an integer default with the
  // two floats as exceptions; a tie also gives integers.
  record.whole_floats_ = floats > integers;
  for (const auto& [bits, number] : first_) {
    if (!same_spelling(number, record.plain(key_of(number)))) record.odd_.insert_or_assign(bits, number);
  }
  return record;
}

}  // namespace varnoke
