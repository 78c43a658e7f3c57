#include "storage/wal.h"

#include <cstring>

#include <immintrin.h>

#include "common/coding.h"
#include "common/error.h"
#include "common/hash.h"

namespace varnoke {

namespace {

constexpr std::string_view kBinaryMagic = "VRWB";
constexpr std::string_view kJsonMagic = "VRWJ";

std::string header_bytes(WalFormat format) {
  std::string header(format == WalFormat::Binary ? kBinaryMagic : kJsonMagic);
  header.append("\x01\x00\x00\x00", 4);
  return header;
}

// The form named by a file's first four bytes, and whether they are a known magic.
WalFormat format_of_magic(std::string_view first, bool& has_magic) {
  has_magic = first == kBinaryMagic || first == kJsonMagic;
  return first == kBinaryMagic ? WalFormat::Binary : WalFormat::Json;
}

std::string read_magic(const File& file) {
  char magic[4];
  std::size_t n = file.pread(magic, 4, 0);
  return std::string(magic, n);
}

#define VARNOKE_CLMUL __attribute__((target("pclmul,sse4.1")))

VARNOKE_CLMUL inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One folding step: `x` carried 128 bits further by the constants `k`, plus the next block.
VARNOKE_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), _mm_clmulepi64_si128(x, k, 0x00));
}

// CRC-32 by carry-less multiplication (folding four 128-bit lanes, then Barrett reduction), for
// whole 16-byte blocks of at least 64 bytes. `crc` and the result are the raw register (the
// complement of the zlib-style value). Frames are checksummed on every append and at every
// replay, where the table method was a large share of the time.
VARNOKE_CLMUL std::uint32_t crc32_clmul_blocks(const char* buf, std::size_t len, std::uint32_t crc) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  for (; len >= 64; buf += 64, len -= 64) {
    x1 = fold(x1, k, load(buf));
    x2 = fold(x2, k, load(buf + 16));
    x3 = fold(x3, k, load(buf + 32));
    x4 = fold(x4, k, load(buf + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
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

bool has_clmul() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

// crc32(bytes, crc), the standard CRC-32 continued over `bytes`.
std::uint32_t crc32_fast(std::string_view bytes, std::uint32_t crc) {
  if (bytes.size() >= 64 && has_clmul()) {
    const std::size_t blocks = bytes.size() & ~std::size_t{15};
    crc = ~crc32_clmul_blocks(bytes.data(), blocks, ~crc);
    bytes.remove_prefix(blocks);
  }
  return bytes.empty() ? crc : crc32(bytes, crc);
}

}  // namespace

std::uint32_t wal_frame_crc(std::string_view payload) {
  char length[4];
  store_u32(length, static_cast<std::uint32_t>(payload.size()));
  return crc32_fast(payload, crc32(std::string_view(length, 4)));
}

WalFormat detect_wal_format(const std::string& path) {
  bool has_magic;
  return format_of_magic(read_magic(File::open(path, OpenMode::Read)), has_magic);
}

// ---- WalWriter ----

std::unique_ptr<WalWriter> WalWriter::open(const std::string& path, WalFormat format_if_new, std::uint64_t keep) {
  File file = File::open(path, OpenMode::Create);
  std::uint64_t size = file.size();
  if (keep < size) {
    file.truncate(keep);
    file.sync();
    size = keep;
  }
  // A file shorter than a header holds no frame; appending behind its bytes would make the log
  // unreadable, so it starts afresh.
  if (size < kWalHeaderSize) {
    if (size > 0) file.truncate(0);
    file.pwrite(header_bytes(format_if_new), 0);
    return std::unique_ptr<WalWriter>(new WalWriter(std::move(file), format_if_new, kWalHeaderSize));
  }
  bool has_magic;
  WalFormat format = format_of_magic(read_magic(file), has_magic);
  return std::unique_ptr<WalWriter>(new WalWriter(std::move(file), format, size));
}

void WalWriter::frame_into_buffer(const WalEntry& entry) {
  std::size_t head = buffer_.size();
  buffer_.append(kWalFrameHeadSize, '\0');
  encode_wal_entry(entry, format_, buffer_);
  std::size_t length = buffer_.size() - head - kWalFrameHeadSize;
  if (length > kWalMaxPayload) {
    buffer_.resize(head);
    throw Error("WAL entry too large: " + std::to_string(length) + " bytes (limit " +
                std::to_string(kWalMaxPayload) + ")");
  }
  store_u32(&buffer_[head + 4], static_cast<std::uint32_t>(length));
  std::string_view payload(buffer_.data() + head + kWalFrameHeadSize, length);
  store_u32(&buffer_[head], wal_frame_crc(payload));
}

WalWriter::~WalWriter() {
  if (buffer_.empty()) return;
  try {
    file_.pwrite(buffer_, end_);
  } catch (const IoError&) {
  }
}

void WalWriter::write_buffer(std::string_view abort_message) {
  if (buffer_.empty()) return;
  try {
    file_.pwrite(buffer_, end_);
  } catch (const IoError& e) {
    buffer_.clear();
    // Cut a partly written frame off so later frames stay readable; the abort reports the failure.
    try {
      file_.truncate(end_);
    } catch (const IoError&) {
    }
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
  end_ += buffer_.size();
  // Keep the room of a held buffer for the next frames, but not that of one huge batch.
  if (buffer_.capacity() > 2 * kWalHeldBound) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
}

void WalWriter::append(const WalEntry& entry, std::string_view abort_message) {
  frame_into_buffer(entry);
  write_buffer(abort_message);
}

void WalWriter::append_held(const WalEntry& entry, std::string_view abort_message) {
  frame_into_buffer(entry);
  if (buffer_.size() >= kWalHeldBound) write_buffer(abort_message);
}

void WalWriter::append_batch(std::span<const WalEntry> entries, std::string_view abort_message) {
  const std::size_t held = buffer_.size();
  try {
    for (const auto& entry : entries) frame_into_buffer(entry);
  } catch (...) {
    buffer_.resize(held);
    throw;
  }
  write_buffer(abort_message);
}

void WalWriter::flush(std::string_view abort_message) { write_buffer(abort_message); }

void WalWriter::sync(std::string_view abort_message) {
  write_buffer(kWalWriteFailed);
  try {
    file_.sync_data();
  } catch (const IoError& e) {
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
}

// ---- WalReader ----

WalReader WalReader::open(const std::string& path) {
  File file = File::open(path, OpenMode::Read);
  std::uint64_t size = file.size();
  bool has_magic;
  WalFormat format = format_of_magic(read_magic(file), has_magic);
  std::uint64_t start = has_magic ? std::min<std::uint64_t>(kWalHeaderSize, size) : 0;
  return WalReader(std::move(file), size, format, start);
}

bool WalReader::stop(WalTail tail) {
  tail_ = tail;
  done_ = true;
  return false;
}

std::string_view WalReader::read_at(std::uint64_t offset, std::size_t length) {
  if (offset >= buffer_start_ && offset + length <= buffer_start_ + buffer_.size()) {
    return std::string_view(buffer_).substr(offset - buffer_start_, length);
  }
  constexpr std::size_t kChunk = 65536;
  buffer_.resize(std::max(length, kChunk));
  buffer_.resize(file_.pread(buffer_.data(), buffer_.size(), offset));
  buffer_start_ = offset;
  return std::string_view(buffer_).substr(0, length);
}

bool WalReader::next(WalEntry& entry) {
  if (done_) return false;
  std::uint64_t pos = good_end_;
  std::uint64_t left = size_ - pos;
  if (left == 0) return stop(WalTail::Clean);
  if (left < kWalFrameHeadSize) return stop(WalTail::Torn);
  try {
    std::string_view head = read_at(pos, kWalFrameHeadSize);
    if (head.size() < kWalFrameHeadSize) return stop(WalTail::Torn);
    std::uint32_t crc = load_u32(head.data());
    std::uint32_t length = load_u32(head.data() + 4);
    if (length > kWalMaxPayload) return stop(WalTail::Damaged);
    if (length > left - kWalFrameHeadSize) return stop(WalTail::Cut);
    std::string_view payload = read_at(pos + kWalFrameHeadSize, length);
    if (payload.size() < length) return stop(WalTail::Cut);
    if (wal_frame_crc(payload) != crc) return stop(WalTail::Damaged);
    entry = decode_wal_entry(payload, format_);
    frame_start_ = pos;
    good_end_ = pos + kWalFrameHeadSize + length;
    return true;
  } catch (const Error&) {
    return stop(WalTail::Damaged);
  }
}

}  // namespace varnoke
