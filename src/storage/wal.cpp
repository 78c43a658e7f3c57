#include "storage/wal.h"

#include <cstring>
#include <new>

#include "common/coding.h"
#include "common/error.h"
#include "common/hash.h"

namespace varnoke {

namespace {

[[noreturn]] void refuse_oversized(std::size_t length) {
  throw Error("WAL entry too large: " + std::to_string(length) + " bytes (limit " + std::to_string(kWalMaxPayload) +
              ")");
}

// What an entry adds to its texts in either form: the op and member names, lengths and numbers.
constexpr std::size_t kEntryOverhead = 1024;
// A text's byte takes at most six in the JSON form (a control character's \u escape).
constexpr std::size_t kWorstEscape = 6;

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

}  // namespace

std::uint32_t wal_frame_crc(std::string_view payload) {
  char length[4];
  store_u32(length, static_cast<std::uint32_t>(payload.size()));
  return crc32(payload, crc32(std::string_view(length, 4)));
}

WalFormat detect_wal_format(const std::string& path) {
  bool has_magic;
  return format_of_magic(read_magic(File::open(path, OpenMode::Read)), has_magic);
}

// ---- WalWriter ----

std::unique_ptr<WalWriter> WalWriter::open(const std::string& path, WalFormat format_if_new, std::uint64_t keep) {
  return open(File::open(path, OpenMode::Create), format_if_new, keep);
}

std::unique_ptr<WalWriter> WalWriter::open(File file, WalFormat format_if_new, std::uint64_t keep) {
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
    // A log published by a rename (compaction) must not come back headless after a power cut.
    file.sync_data();
    return std::unique_ptr<WalWriter>(new WalWriter(std::move(file), format_if_new, kWalHeaderSize));
  }
  bool has_magic;
  WalFormat format = format_of_magic(read_magic(file), has_magic);
  return std::unique_ptr<WalWriter>(new WalWriter(std::move(file), format, size));
}

WalWriter::WalWriter(File file, WalFormat format, std::uint64_t end)
    : file_(std::move(file)), format_(format), end_(end) {
  frame_into_buffer(WalEntry(wal::TxnEnd{}));
  unit_end_.swap(buffer_);
}

bool wal_entry_surely_fits(std::size_t text_bytes) {
  return text_bytes <= (kWalMaxPayload - kEntryOverhead) / kWorstEscape;
}

void check_wal_entry_fits(const WalEntry& entry, WalFormat format) {
  const std::size_t length = encode_wal_entry(entry, format).size();
  if (length > kWalMaxPayload) refuse_oversized(length);
}

void WalWriter::frame_into_buffer(const WalEntry& entry) {
  std::size_t head = buffer_.size();
  try {
    buffer_.append(kWalFrameHeadSize, '\0');
    encode_wal_entry(entry, format_, buffer_);
  } catch (const std::bad_alloc&) {
    buffer_.resize(head);  // no half frame is left for a later write
    throw;
  }
  std::size_t length = buffer_.size() - head - kWalFrameHeadSize;
  if (length > kWalMaxPayload) {
    buffer_.resize(head);
    refuse_oversized(length);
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

void WalWriter::require_intact() const {
  if (failed_) throw Error(std::string(kWalFailedEarlier));
}

void WalWriter::write_buffer(std::string_view abort_message) {
  if (buffer_.empty()) return;
  try {
    file_.pwrite(buffer_, end_);
  } catch (const IoError& e) {
    buffer_.clear();
    failed_ = failed_ || holds_applied_;
    // Cut a partly written frame off so later frames stay readable; the abort reports the failure.
    try {
      file_.truncate(end_);
    } catch (const IoError&) {
    }
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
  end_ += buffer_.size();
  holds_applied_ = false;
  // Keep the room of a held buffer for the next frames, but not that of one huge batch.
  if (buffer_.capacity() > 2 * kWalHeldBound) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
}

void WalWriter::append(const WalEntry& entry, std::string_view abort_message) {
  require_intact();
  frame_into_buffer(entry);
  write_buffer(abort_message);
}

void WalWriter::append_unit_end(std::string_view abort_message) {
  // A log that no longer follows memory takes no marker: it would close a unit whose frames it lost.
  if (failed_) return;
  write_buffer(abort_message);
  try {
    file_.pwrite(unit_end_, end_);
  } catch (const IoError& e) {
    try {
      file_.truncate(end_);
    } catch (const IoError&) {
    }
    failed_ = true;  // the unit stays open: a reopen drops it, and would drop whatever follows
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
  end_ += unit_end_.size();
}

void WalWriter::append_held(const WalEntry& entry, std::string_view abort_message) {
  require_intact();
  frame_into_buffer(entry);
  holds_applied_ = true;
  if (buffer_.size() >= kWalHeldBound) write_buffer(abort_message);
}

void WalWriter::append_batch(std::span<const WalEntry> entries, std::string_view abort_message) {
  require_intact();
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
    failed_ = true;
    throw InternalAbort(std::string(abort_message) + ": " + e.what());
  }
}

void WalWriter::cut_back(std::uint64_t length) {
  if (length >= end_) {
    buffer_.resize(std::min<std::uint64_t>(length - end_, buffer_.size()));
    holds_applied_ = holds_applied_ && !buffer_.empty();
    return;
  }
  buffer_.clear();
  holds_applied_ = false;
  try {
    file_.truncate(length);
    file_.sync_data();
  } catch (const IoError& e) {
    failed_ = true;
    throw InternalAbort(std::string(kWalWriteFailed) + ": " + e.what());
  }
  end_ = length;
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
  // A read that fails throws: the frames are not damaged, and must not be cut off.
  std::string_view head = read_at(pos, kWalFrameHeadSize);
  if (head.size() < kWalFrameHeadSize) return stop(WalTail::Torn);
  std::uint32_t crc = load_u32(head.data());
  std::uint32_t length = load_u32(head.data() + 4);
  if (length > kWalMaxPayload) return stop(WalTail::Damaged);
  if (length > left - kWalFrameHeadSize) return stop(WalTail::Cut);
  std::string_view payload = read_at(pos + kWalFrameHeadSize, length);
  if (payload.size() < length) return stop(WalTail::Cut);
  if (wal_frame_crc(payload) != crc) return stop(WalTail::Damaged);
  try {
    entry = decode_wal_entry(payload, format_);
  } catch (const Error&) {
    return stop(WalTail::Damaged);
  }
  frame_start_ = pos;
  good_end_ = pos + kWalFrameHeadSize + length;
  return true;
}

}  // namespace varnoke
