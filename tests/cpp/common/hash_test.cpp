#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"
#include "pseudo_random_bytes.h"

namespace varnoke {
namespace {

TEST(Hash, SeaHashCheckValues) {
  EXPECT_EQ(seahash("foobar"), 5348458858952426560ULL);
  EXPECT_EQ(seahash("bar"), 15650573571726980301ULL);
  EXPECT_EQ(seahash("to be or not to be"), 1988685042348123509ULL);
  EXPECT_EQ(seahash(""), 14492805990617963705ULL);
}

TEST(Hash, SeaHashSeesEveryByteOfEveryLength) {
  // Lengths around the 8- and 32-byte block edges; changing any one byte changes the hash.
  for (std::size_t n = 1; n <= 70; ++n) {
    std::string s(n, 'a');
    std::uint64_t base = seahash(s);
    EXPECT_NE(base, seahash(s + '\0')) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string t = s;
      t[i] = 'b';
      ASSERT_NE(seahash(t), base) << n << " " << i;
    }
  }
}

TEST(Hash, Fnv1a32) {
  EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
}

TEST(Hash, Crc32) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // A running checksum over pieces equals the checksum of the whole.
  EXPECT_EQ(crc32("6789", crc32("12345")), crc32("123456789"));
}

// Bit by bit, the definition of the standard CRC-32.
std::uint32_t crc32_bitwise(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Long inputs take the carry-less multiplication path: it must agree at every length, alignment
// and starting value.
TEST(Hash, Crc32AgreesWithDefinition) {
  const std::string bytes = pseudo_random_bytes(2100);
  for (std::size_t offset : {0, 1, 7}) {
    for (std::size_t length = 0; length + offset <= bytes.size(); length += length < 300 ? 1 : 97) {
      const std::string_view piece = std::string_view(bytes).substr(offset, length);
      ASSERT_EQ(crc32(piece), crc32_bitwise(piece, 0)) << offset << " " << length;
      ASSERT_EQ(crc32(piece, 0x5A5A5A5Au), crc32_bitwise(piece, 0x5A5A5A5Au)) << offset << " " << length;
    }
  }
}

}  // namespace
}  // namespace varnoke
