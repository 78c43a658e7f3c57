#include "common/hash.h"

#include <zlib.h>

#include <cstring>

namespace varnoke {

namespace {

std::uint64_t diffuse(std::uint64_t x) {
  x *= 0x6eed0e9da4d94a4fULL;
  x ^= (x >> 32) >> (x >> 60);
  x *= 0x6eed0e9da4d94a4fULL;
  return x;
}

std::uint64_t load_le64(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t seahash(std::string_view bytes) {
  std::uint64_t state[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL,
                            0x14f994a4c5259381ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // 8-byte little-endian words, the last one zero-padded, fed to the four lanes in turn.
  std::size_t blocks = n / 32;
  for (std::size_t i = 0; i < blocks; ++i, p += 32) {
    for (int lane = 0; lane < 4; ++lane) state[lane] = diffuse(state[lane] ^ load_le64(p + 8 * lane, 8));
  }
  std::size_t rest = n % 32;
  for (int lane = 0; rest > 0; ++lane) {
    std::size_t take = rest < 8 ? rest : 8;
    state[lane] = diffuse(state[lane] ^ load_le64(p, take));
    p += take;
    rest -= take;
  }
  return diffuse(state[0] ^ state[1] ^ state[2] ^ state[3] ^ static_cast<std::uint64_t>(n));
}

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace varnoke
