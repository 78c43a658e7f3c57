// The stored JSON value of every edge that carries metadata, addressed by a u32 index: held in a list
// in memory, or appended as compact JSON texts to `edge_meta.bin` with only (offset, length) kept per
// index. Append-only: replacing a value writes a new text and points the index at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/file.h"

namespace varnoke {

namespace json {
class Value;
}

class EdgeMetaStore {
 public:
  // The memory form, empty.
  EdgeMetaStore();
  ~EdgeMetaStore();
  EdgeMetaStore(EdgeMetaStore&&) noexcept;
  EdgeMetaStore& operator=(EdgeMetaStore&&) noexcept;
  EdgeMetaStore(const EdgeMetaStore&) = delete;
  EdgeMetaStore& operator=(const EdgeMetaStore&) = delete;

  // The file form over `dir`/edge_meta.bin, created empty when missing. The texts already in the
  // file are not indexed: the index starts empty. Throws IoError when the file cannot be opened.
  static EdgeMetaStore open(const std::filesystem::path& dir);
  // The file form over a new temporary file at `path` (File::create_temp). Throws IoError.
  static EdgeMetaStore create(const std::filesystem::path& path);

  bool is_file() const { return file_.is_open(); }
  // Number of indexes handed out.
  std::uint32_t size() const;

  // Stores `value` under a new index and returns it. A failed file write throws InternalAbort.
  std::uint32_t append_meta(const json::Value& value);
  // Points `index` at `value`, which it takes over: nothing is allocated once the old value
  // changes, so a failure leaves the old one. An index past the end changes nothing (the file form
  // still writes the text). A failed file write throws InternalAbort.
  void replace_meta(std::uint32_t index, json::Value value);
  // A copy of the value at `index`; none for a negative or unknown index or an unreadable text.
  std::optional<json::Value> meta_value(std::int32_t index) const;
  // Extends the mapping of the file up to the end offset (the file form reads later texts with
  // positioned reads until then).
  void remap();

 private:
  // Where one text lies in the file. Wider than the file needs, so no text is ever cut short.
  struct MetaSlot {
    std::uint64_t offset;
    std::uint64_t length;
  };

  // Writes `text` at the end offset and returns its slot.
  MetaSlot write_text(std::string_view text);
  std::optional<json::Value> read_slot(MetaSlot slot) const;

  std::vector<json::Value> values_;  // memory form
  File file_;                        // file form: open read-write
  MappedFile mapping_;
  std::vector<MetaSlot> slots_;
  std::uint64_t end_offset_ = 0;
};

}  // namespace varnoke
