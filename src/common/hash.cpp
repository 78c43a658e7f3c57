#include "common/hash.h"

#include <zlib.h>

#include <cstring>

#include <immintrin.h>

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

#define VARNOKE_CLMUL __attribute__((target("pclmul,sse4.1")))

VARNOKE_CLMUL inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One folding step: `x` carried 128 bits further by the constants `k`, plus the next block.
VARNOKE_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), _mm_clmulepi64_si128(x, k, 0x00));
}

// CRC-32 by carry-less multiplication (folding four 128-bit lanes while 64 bytes remain, then one,
// then Barrett reduction), for whole 16-byte blocks. `crc` and the result are the raw register (the
// complement of the zlib-style value). Log frames are checksummed on every append and replay, and
// packed payloads on every read, where the table method was a large share of the time.
VARNOKE_CLMUL std::uint32_t crc32_clmul_blocks(const char* buf, std::size_t len, std::uint32_t crc) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2;
  buf += 16;
  len -= 16;
  if (len >= 48) {
    x2 = load(buf);
    __m128i x3 = load(buf + 16), x4 = load(buf + 32);
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 48;
    len -= 48;
    for (; len >= 64; buf += 64, len -= 64) {
      x1 = fold(x1, k, load(buf));
      x2 = fold(x2, k, load(buf + 16));
      x3 = fold(x3, k, load(buf + 32));
      x4 = fold(x4, k, load(buf + 48));
    }
    const __m128i k3 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, k3, x2);
    x1 = fold(x1, k3, x3);
    x1 = fold(x1, k3, x4);
  }
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  for (; len >= 16; buf += 16, len -= 16) x1 = fold(x1, k, load(buf));

  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

#undef VARNOKE_CLMUL

// Inputs up to this long are checksummed from a padded copy.
constexpr std::size_t kShortCrcInput = 256;

bool has_clmul() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

std::uint32_t crc32_table(std::string_view bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace

std::uint64_t seahash(std::string_view bytes) {
  std::uint64_t state[4] = {0x16f11fe89b0d677cULL, 0xb480a793d8e6c86cULL, 0x6fe2e5aaf078ebc9ULL, 0x14f994a4c5259381ULL};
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
  if (bytes.size() < 16 || !has_clmul()) return crc32_table(bytes, crc);
  if (bytes.size() <= kShortCrcInput) {
    // The table method takes nanoseconds a byte, so a short input leaves no tail to it: zero bytes
    // put in front leave a zero register as it is, so the input goes in at the end of whole blocks,
    // the running value added to its first four bytes, from a zero register.
    alignas(16) char blocks[kShortCrcInput + 15];
    const std::size_t pad = (16 - bytes.size() % 16) % 16;
    std::memset(blocks, 0, pad);
    std::memcpy(blocks + pad, bytes.data(), bytes.size());
    for (std::size_t i = 0; i < 4; ++i) blocks[pad + i] ^= static_cast<char>(~crc >> (8 * i));
    return ~crc32_clmul_blocks(blocks, pad + bytes.size(), 0);
  }
  const std::size_t whole = bytes.size() & ~std::size_t{15};
  crc = ~crc32_clmul_blocks(bytes.data(), whole, ~crc);
  bytes.remove_prefix(whole);
  return bytes.empty() ? crc : crc32_table(bytes, crc);
}

}  // namespace varnoke
