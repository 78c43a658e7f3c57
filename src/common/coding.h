// The byte coding of the binary file formats: little-endian fixed-width values and unsigned LEB128
// (zigzag for signed values) appended to a byte string, loads from positions already checked, and
// ByteReader, which reads the same values from a byte span and reports a value the bytes cut short
// instead of reading past their end.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace varnoke {

static_assert(std::endian::native == std::endian::little, "the file formats are read in place as little-endian");

// ---- Writing -------------------------------------------------------------------------------------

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

// Overwrite bytes that must already exist at `at`.
template <class T>
inline void store_le(char* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}
inline void store_u32(char* at, std::uint32_t v) { store_le(at, v); }
inline void store_u64(std::string& out, std::size_t pos, std::uint64_t v) { store_le(out.data() + pos, v); }

inline void put_uleb128(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// How many bytes the LEB128 form of `value` takes.
inline std::size_t uleb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    ++n;
    value >>= 7;
  }
  return n;
}

// Writes the LEB128 form of `value` at `at`, which has room for it; returns the end of what it wrote.
inline char* store_uleb128(char* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

inline std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// ---- Reading in place ----------------------------------------------------------------------------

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
// Unsigned LEB128 of at most ten bytes from [in, end) into `out`, `in` moved past it. A tenth
// byte must have its high bit clear and gives only its lowest bit (bit 63), the rule of the packed
// payload formats; `strict` also refuses a tenth byte above 1 (a value wider than 64 bits). False,
// with `in` and `out` unspecified, when the bytes end first or the tenth byte is refused.
inline bool read_uleb128(const char*& in, const char* end, std::uint64_t& out, bool strict = false) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (in == end) return false;
    const auto b = static_cast<std::uint8_t>(*in++);
    if (i == 9) {
      if ((b & 0x80) != 0 || (strict && b > 1)) return false;
      out |= static_cast<std::uint64_t>(b & 1) << 63;
      return true;
    }
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

inline bool range_fits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// True when `count` items of `item_size` bytes fit in [offset, size); never overflows.
inline bool table_fits(std::uint64_t size, std::uint64_t offset, std::uint64_t count, std::uint64_t item_size) {
  return offset <= size && count <= (size - offset) / item_size;
}

// ---- Reading with bounds checks ------------------------------------------------------------------

// Reads values front to back from a byte span. A read the remaining bytes cannot satisfy returns
// none and leaves the position where it was; nothing is ever read past the end.
class ByteReader {
 public:
  // Starts at `pos`; a start past the end reads as the end.
  explicit ByteReader(std::string_view bytes, std::size_t pos = 0) : bytes_(bytes), pos_(std::min(pos, bytes.size())) {}

  std::size_t position() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  std::string_view rest() const { return bytes_.substr(pos_); }

  std::optional<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() { return fixed<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return fixed<std::uint64_t>(); }

  // The next `length` bytes.
  std::optional<std::string_view> bytes(std::uint64_t length) {
    if (length > left()) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += out.size();
    return out;
  }

  // Unsigned LEB128 of at most ten bytes. A tenth byte must have its high bit clear and gives only
  // its lowest bit (bit 63); its bits 1 to 6 are ignored. The rule of the packed payload formats.
  std::optional<std::uint64_t> leb128() { return leb128_with(false); }
  // The same, but a tenth byte above 1 (a value wider than 64 bits) is refused, as the topology
  // files read their counts.
  std::optional<std::uint64_t> leb128_strict() { return leb128_with(true); }

 private:
  template <class T>
  std::optional<T> fixed() {
    if (left() < sizeof(T)) return std::nullopt;
    T value = load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return value;
  }

  std::optional<std::uint64_t> leb128_with(bool strict) {
    const char* in = bytes_.data() + pos_;
    std::uint64_t value = 0;
    if (!read_uleb128(in, bytes_.data() + bytes_.size(), value, strict)) return std::nullopt;
    pos_ = static_cast<std::size_t>(in - bytes_.data());
    return value;
  }

  std::string_view bytes_;
  std::size_t pos_;
};

}  // namespace varnoke
