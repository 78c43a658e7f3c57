// Unsigned LEB128 and zigzag, the variable-length integers of the binary file formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnoke {

void put_uleb128(std::string& out, std::uint64_t value);
// Reads one value from the front of `in` and advances it; false (and `in` unchanged) when the
// bytes end early or the value does not fit in 64 bits.
bool get_uleb128(std::string_view& in, std::uint64_t& value);

inline std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

}  // namespace varnoke
