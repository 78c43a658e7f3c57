// The file backends of the payload store: payloads.bin of a directory database, written by
// appends at the tracked end and read from a read-only mapping that grows with it; and the
// read-only form that never writes the file and holds what the open replays in memory above it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/file.h"
#include "core/payload_store.h"

namespace varnoke {

inline constexpr std::string_view kPayloadWriteFailed = "varnoke: payload disk write failed";
inline constexpr std::string_view kPayloadBatchWriteFailed = "varnoke: payload batch write failed";

// Appends collect in a write-behind buffer that goes to the file in large writes (and at flush and
// drop): the log holds every payload, and the open appends what it replays, so the file never
// needs a payload before the log does. The buffer and the mapping serve reads in place, so a
// payload written since the open reads as fast as one the open found.
class DiskPayloads final : public PayloadBackend {
 public:
  // The existing file at `path` opened for reading and writing (never created), its first `length`
  // bytes mapped; the next payload goes at `length`. Throws IoError.
  static std::unique_ptr<DiskPayloads> open(const std::string& path, std::uint64_t length);
  // A new temporary file at `path` (File::create_temp). Throws IoError.
  static std::unique_ptr<DiskPayloads> create(const std::string& path);

  PayloadLocation append(std::string_view bytes) override;
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) override;
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override;
  void prefetch(std::uint64_t offset, std::uint32_t length) const override;
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override;
  bool read_inside(std::uint64_t offset, std::uint32_t length, std::string& out) const override;

  // Writes the buffered payloads to the file; aborts with kPayloadWriteFailed when it cannot.
  void flush();
  std::uint64_t end() const { return written_ + pending_.size(); }
  // Puts the next payload at `length`, below which lie all the bytes the loaded state addresses;
  // returns the bytes from there to the tracked end, which later appends overwrite. Only before
  // anything was appended; a larger `length` changes nothing. Throws IoError.
  std::string rewind(std::uint64_t length);
  // Flushes, then cuts the file to the tracked end when it is longer. Throws IoError.
  void trim();

  ~DiskPayloads() override;
  DiskPayloads(const DiskPayloads&) = delete;
  DiskPayloads& operator=(const DiskPayloads&) = delete;

 private:
  DiskPayloads(File file, std::uint64_t end) : file_(std::move(file)), written_(end) {}
  void write_pending(std::string_view abort_message);
  // Maps the file again, with room past the tracked end, once the writes reach past the mapping; a
  // mapping that fails leaves the former one (the bytes past it are read from the file).
  void grow_mapping();

  File file_;
  MappedFile map_;
  std::uint64_t written_;  // bytes of the file in use (a rewound file is longer); the buffer's payloads follow
  std::string pending_;
};

// A directory opened read-only. The file, when there is one, is opened for reading only and mapped;
// appended payloads (those the open restores and replays: the read-only Database refuses every
// later change) are kept in memory at offsets from the file's end on. The file is never written.
class ReadOnlyPayloads final : public PayloadBackend {
 public:
  // `path` of an existing payloads.bin to read below `length`, or none for memory only. Throws IoError.
  static std::unique_ptr<ReadOnlyPayloads> open(const std::optional<std::string>& path, std::uint64_t length);

  PayloadLocation append(std::string_view bytes) override;
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) override;
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override;
  void prefetch(std::uint64_t offset, std::uint32_t length) const override;
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override;
  bool read_inside(std::uint64_t offset, std::uint32_t length, std::string& out) const override;

 private:
  ReadOnlyPayloads(File file, std::uint64_t base);

  File file_;
  MappedFile map_;
  std::uint64_t base_;  // bytes served by the file; the memory part starts here
  std::unique_ptr<PayloadBackend> memory_;
};

}  // namespace varnoke
