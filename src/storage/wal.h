// The write-ahead log file wal.log: an 8-byte header ("VRWB" or "VRWJ", u32 version 1) followed by
// frames of u32 CRC-32, u32 payload length and one encoded `WalEntry`. `WalWriter` appends frames;
// `WalReader` reads them back one at a time and reports where the last good frame ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/file.h"
#include "storage/wal_entry.h"

namespace varnoke {

// Largest payload a frame may carry; readers treat a longer one as damage, so the writer refuses it.
inline constexpr std::uint32_t kWalMaxPayload = 67108864;
inline constexpr std::size_t kWalHeaderSize = 8;
inline constexpr std::size_t kWalFrameHeadSize = 8;

// Abort messages of failed log writes and syncs.
inline constexpr std::string_view kWalWriteFailed = "varnoke: WAL write failed — disk error";
inline constexpr std::string_view kWalFsyncFailed = "varnoke: WAL fsync failed — disk error";
inline constexpr std::string_view kWalBatchAppendFailed = "varnoke: WAL batch append failed";
inline constexpr std::string_view kWalBatchWriteFailed = "varnoke: WAL batch write failed";
inline constexpr std::string_view kWalBatchFsyncFailed = "varnoke: WAL fsync failed";

// The refusal of every append after a failed write of held frames or a failed sync.
inline constexpr std::string_view kWalFailedEarlier = "database must be reopened: an earlier log write failed";

// Whether every entry whose texts (slugs, payloads, names, metadata) hold `text_bytes` bytes in all
// fits a frame, in either form; about 11 MB. Only a larger entry need be measured.
bool wal_entry_surely_fits(std::size_t text_bytes);
// Throws Error, as an append does, when `entry` in `format` is too large for a frame.
void check_wal_entry_fits(const WalEntry& entry, WalFormat format);

// The standard CRC-32 of a frame: over the four little-endian length bytes, then the payload.
std::uint32_t wal_frame_crc(std::string_view payload);

// The form of the log at `path` from its first four bytes: "VRWB" is Binary, anything else
// (including a file shorter than four bytes) Json. Throws IoError when it cannot be read.
WalFormat detect_wal_format(const std::string& path);

// Frames held by `append_held` are written once the buffer passes this many bytes.
inline constexpr std::size_t kWalHeldBound = std::size_t{1} << 20;

// Append handle of wal.log. Not thread-safe: the owning Database serialises all calls.
//
// Frames reach the file in append order. `append` and `append_batch` write every frame they were
// given (and any held before them) before returning; `append_held`, used by bulk scopes, whose
// appends are not synced anyway, keeps frames in memory until the buffer passes kWalHeldBound, the
// next write, a flush or sync, or the writer is dropped. So a process killed inside a bulk scope
// loses at most the last kWalHeldBound bytes of frames, never a frame an unheld append wrote.
class WalWriter {
 public:
  // Opens `path` for appending, keeping the form of an existing header; a missing file, or one too
  // short to hold a header, is started afresh with the header of `format_if_new`. When `keep` is
  // given and the file is longer, it is first cut back to `keep` bytes (the end of the last good
  // frame as a WalReader found it) and the cut synced. Throws IoError.
  static std::unique_ptr<WalWriter> open(const std::string& path, WalFormat format_if_new,
                                         std::uint64_t keep = UINT64_MAX);
  // The same over a file the caller opened for reading and writing (a new temporary one, say).
  static std::unique_ptr<WalWriter> open(File file, WalFormat format_if_new, std::uint64_t keep = UINT64_MAX);
  // Writes the held frames; a failure is ignored (nothing can be reported here). Does not sync.
  ~WalWriter();

  // Appends one frame and writes it to the file (no sync). Throws Error, writing nothing, when the
  // entry is too large for a frame; aborts with `abort_message` when the write fails.
  void append(const WalEntry& entry, std::string_view abort_message = kWalWriteFailed);
  // As `append`, but the frame may stay held in memory (see above).
  void append_held(const WalEntry& entry, std::string_view abort_message = kWalWriteFailed);
  // Appends one frame per entry and writes them in one write (no sync). An entry too large for a
  // frame throws Error before anything of the batch is written; a failed write aborts.
  void append_batch(std::span<const WalEntry> entries, std::string_view abort_message);
  // Writes the held frames (no sync); aborts with `abort_message` when the write fails.
  void flush(std::string_view abort_message = kWalWriteFailed);
  // Writes the held frames, then a data-only sync of everything appended; a failed write aborts
  // with kWalWriteFailed, a failed sync with `abort_message`.
  void sync(std::string_view abort_message = kWalFsyncFailed);
  // Takes back the frames appended after the log was `length` bytes long (a size() read before
  // them): held ones are dropped, written ones cut off the file and the cut synced. Allocates
  // nothing; a failed cut aborts with kWalWriteFailed.
  void cut_back(std::uint64_t length);
  // Appends the end marker of a unit and writes it (no sync), held frames first. Allocates nothing
  // (its frame is made when the writer opens), so that a unit whose statement ran out of memory is
  // still closed; otherwise a reopen would drop the unit and every frame after it.
  void append_unit_end(std::string_view abort_message = kWalWriteFailed);

  // Throws Error (kWalFailedEarlier) once a write lost held frames (whose changes memory already
  // holds), a sync failed or a cut failed: the log no longer follows memory, so every later append
  // throws it too, writing nothing. A failed write of frames not held (logged before their change
  // is applied) leaves the writer usable.
  void require_intact() const;
  // Makes the writer refuse every later append as after a lost write: memory holds changes the log
  // does not.
  void mark_failed() { failed_ = true; }
  bool failed() const { return failed_; }

  WalFormat format() const { return format_; }
  WalSync sync_mode() const { return sync_mode_; }
  void set_sync_mode(WalSync mode) { sync_mode_ = mode; }
  // Length of the log: header plus every frame appended, held ones included.
  std::uint64_t size() const { return end_ + buffer_.size(); }

  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

 private:
  WalWriter(File file, WalFormat format, std::uint64_t end);
  // Frames `entry` onto the end of buffer_; throws Error, leaving buffer_ as it was, when its
  // payload is too large.
  void frame_into_buffer(const WalEntry& entry);
  void write_buffer(std::string_view abort_message);

  File file_;
  WalFormat format_;
  WalSync sync_mode_ = WalSync::Full;
  std::uint64_t end_;           // bytes in the file
  std::string buffer_;          // frames not yet written
  std::string unit_end_;        // the frame of a unit's end marker
  bool holds_applied_ = false;  // buffer_ holds frames of append_held
  bool failed_ = false;
};

// How reading the log ended.
enum class WalTail : std::uint8_t {
  Clean,    // the file ends right after the last good frame
  Torn,     // 1 to 7 bytes follow the last good frame: a frame head cut short; not damage
  Cut,      // the last frame's length runs past the end of the file: a frame still being written,
            // or one a crash cut short
  Damaged,  // a frame with a bad length, a bad CRC or an undecodable entry
};

// Reads wal.log front to back, one frame at a time. Nothing after the first bad frame is read.
class WalReader {
 public:
  // Throws IoError when the file cannot be opened.
  static WalReader open(const std::string& path);

  WalFormat format() const { return format_; }
  // The next good frame's entry into `entry`; false at the end, after which tail() says why.
  bool next(WalEntry& entry);
  // Start offset of the frame last delivered.
  std::uint64_t frame_start() const { return frame_start_; }
  // End of the last good frame (the first frame's offset before any); the length a writable open
  // cuts the file back to.
  std::uint64_t good_end() const { return good_end_; }
  std::uint64_t file_size() const { return size_; }
  WalTail tail() const { return tail_; }

 private:
  WalReader(File file, std::uint64_t size, WalFormat format, std::uint64_t start)
      : file_(std::move(file)), size_(size), format_(format), frame_start_(start), good_end_(start) {}
  bool stop(WalTail tail);
  // `length` bytes at `offset` through the read buffer; fewer when the file ends first.
  std::string_view read_at(std::uint64_t offset, std::size_t length);

  File file_;
  std::uint64_t size_;  // frames appended after open are not read
  WalFormat format_;
  std::uint64_t frame_start_;
  std::uint64_t good_end_;
  WalTail tail_ = WalTail::Clean;
  bool done_ = false;
  std::string buffer_;
  std::uint64_t buffer_start_ = 0;
};

}  // namespace varnoke
