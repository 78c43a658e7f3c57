#include "common/varint.h"

namespace varnoke {

void put_uleb128(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

bool get_uleb128(std::string_view& in, std::uint64_t& value) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(in[i]));
    unsigned shift = static_cast<unsigned>(7 * i);
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && byte > 1) return false;
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      value = result;
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace varnoke
