// Little-endian integers and floats of the binary file formats: appended to a byte string, or read
// from a position the caller has already checked against the end of the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnoke {

static_assert(std::endian::native == std::endian::little, "the file formats are read in place as little-endian");

template <class T>
inline void put_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}
inline void put_u16(std::string& out, std::uint16_t v) { put_le(out, v); }
inline void put_u32(std::string& out, std::uint32_t v) { put_le(out, v); }
inline void put_u64(std::string& out, std::uint64_t v) { put_le(out, v); }
inline void put_f64(std::string& out, double v) { put_le(out, v); }

// Overwrites 8 bytes at `pos` (which must exist).
inline void store_u64(std::string& out, std::size_t pos, std::uint64_t v) { std::memcpy(out.data() + pos, &v, 8); }

template <class T>
inline T load_le(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}
inline std::uint16_t load_u16(const void* at) { return load_le<std::uint16_t>(at); }
inline std::uint32_t load_u32(const void* at) { return load_le<std::uint32_t>(at); }
inline std::uint64_t load_u64(const void* at) { return load_le<std::uint64_t>(at); }
inline double load_f64(const void* at) { return load_le<double>(at); }

inline std::uint32_t read_u32_at(std::string_view bytes, std::uint64_t pos) { return load_u32(bytes.data() + pos); }
inline std::uint64_t read_u64_at(std::string_view bytes, std::uint64_t pos) { return load_u64(bytes.data() + pos); }

// True when [offset, offset + length) lies within `size` bytes; never overflows.
inline bool range_fits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// True when `count` items of `item_size` bytes fit in [offset, size); never overflows.
inline bool table_fits(std::uint64_t size, std::uint64_t offset, std::uint64_t count, std::uint64_t item_size) {
  return offset <= size && count <= (size - offset) / item_size;
}

}  // namespace varnoke
