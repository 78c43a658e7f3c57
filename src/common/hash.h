// The hashes of the engine: SeaHash 64 (node ids, collection and edge-type hashes), FNV-1a 32 and the
// standard CRC-32 of zlib (log frames and file checksums).
#pragma once

#include <cstdint>
#include <string_view>

namespace varnoke {

// SeaHash with its four standard seeds.
std::uint64_t seahash(std::string_view bytes);

std::uint32_t fnv1a_32(std::string_view bytes);

// The standard CRC-32 (zlib's crc32), by carry-less multiplication where the processor has it; pass
// the previous value to continue a running checksum.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace varnoke
