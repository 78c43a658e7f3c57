// Node payload bytes in one append-only space addressed by (offset, length). The space only grows:
// replacing a payload appends a new one. The first byte of a stored payload tells its kind: 3 coded
// (a JSON text in the smaller form of the store's text codec; stores whose bytes stay in memory), 2 packed
// (decoded with the store's field table), 1 no payload, anything else the JSON text as stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/coded_text.h"

namespace varnoke {

namespace json {
class Value;
}
class FieldTable;

struct PayloadLocation {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

enum class PayloadKind : std::uint8_t { Json, None, Packed, Coded };

// The kind of stored payload bytes; empty bytes count as JSON text.
inline PayloadKind payload_kind(std::string_view bytes) {
  if (bytes.empty()) return PayloadKind::Json;
  if (bytes[0] == 3) return PayloadKind::Coded;
  if (bytes[0] == 2) return PayloadKind::Packed;
  if (bytes[0] == 1) return PayloadKind::None;
  return PayloadKind::Json;
}

// What a read found wrong with stored bytes of payloads.bin (or of a remote copy of it).
enum class PayloadFault : std::uint8_t {
  PackedChecksum,  // a packed payload whose version byte or checksum does not hold
  TextChecksum,    // a text compaction stored whose bytes differ from the checksum it recorded
  NotObject,       // a text the open found that does not read as one JSON object
  NoPayload,       // a place where no stored payload begins
};

// Damage found in stored payload bytes. Readers that know the node name it (see
// Database::reading_payload_of); the rest pass this on as it is.
class DamagedPayload : public IoError {
 public:
  explicit DamagedPayload(std::string_view bytes, PayloadFault fault = PayloadFault::PackedChecksum);
  PayloadFault fault() const { return fault_; }
  // The damaged bytes as read, by which a reader that does not know the node can find it.
  const std::string& bytes() const { return *bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;  // shared: copying a thrown exception cannot throw
  PayloadFault fault_;
};

// Throws DamagedPayload when packed payload bytes do not hold; for a reader whose decode of them
// came back empty, so that intact bytes pay no second check.
void require_intact_blob(std::string_view bytes);
// Throws DamagedPayload when bytes that did not read as a payload are a packed blob with a damaged
// version byte; for readers about to take them as no payload.
void refuse_damaged_version(std::string_view bytes);
// Throws IoError "payloads.bin is damaged: the payload of node <name> fails its checksum" (or the
// text of another fault).
[[noreturn]] void throw_damaged_payload_of(std::string_view name, PayloadFault fault = PayloadFault::PackedChecksum);

// Where the bytes live: memory, a payloads.bin file, a remote object. Not thread-safe.
class PayloadBackend {
 public:
  virtual ~PayloadBackend() = default;
  // Throws InternalAbort when the bytes cannot be written; nothing is recorded then.
  virtual PayloadLocation append(std::string_view bytes) = 0;
  // One location per payload, in order (one write where the backend can).
  virtual std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) = 0;
  // The range's bytes when they are resident in memory (a buffer or a mapping); none otherwise. The
  // view lasts until the next append.
  virtual std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const = 0;
  // Asks for the cache lines of a resident range about to be read, reading none of its bytes (a
  // read would wait for them). By default those of the view resident() gives.
  virtual void prefetch(std::uint64_t offset, std::uint32_t length) const;
  // Copies the range into `out`; false when it cannot be read whole.
  virtual bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const = 0;
  // As read, for a range inside a payload (the tail of a large one): the file backends check that a
  // range read begins a payload, which such a range need not.
  virtual bool read_inside(std::uint64_t offset, std::uint32_t length, std::string& out) const {
    return read(offset, length, out);
  }
  // Makes room for `bytes` more appended bytes at once where the backend grows in steps (memory), so
  // that a batch of known size grows it once. A hint only: when the room cannot be had, nothing
  // changes and the appends grow the space as they go. Does nothing by default.
  virtual void make_room(std::size_t bytes) { (void)bytes; }
  // True when every stored range is resident, so that nothing is worth fetching ahead.
  virtual bool all_resident() const { return false; }
  // The codec of coded payloads among the bytes: a backend over another store lends that store's.
  virtual const TextCodec* text_codec() const { return nullptr; }
};

class TextChecks;

class PayloadStore {
 public:
  // An empty store held in memory; it keeps JSON object texts coded.
  PayloadStore();
  // A store over `backend`; `texts` says whether appended JSON object texts are kept coded, which
  // only a backend that keeps appended bytes in memory may do (files get the text).
  enum class Texts : std::uint8_t { AsGiven, Coded };
  explicit PayloadStore(std::unique_ptr<PayloadBackend> backend, Texts texts = Texts::AsGiven);
  ~PayloadStore();
  PayloadStore(PayloadStore&&) noexcept;
  PayloadStore& operator=(PayloadStore&&) noexcept;

  // Appends a payload; a JSON text goes in coded when the store codes texts and the codec takes it.
  PayloadLocation append(std::string_view bytes);
  // Appends `text`, the JSON text of the payload at (offset, length) with only the named top-level
  // members set to `values`: a coded payload is edited in its coded form (it decodes to `text`),
  // any other goes through append.
  PayloadLocation append_edited(std::uint64_t offset, std::uint32_t length, std::string_view text,
                                std::span<const std::string_view> names, std::span<const std::string_view> values);
  // The coded payload at (offset, length) with only the named top-level members set to `values`,
  // edited in its coded form and appended; none, with nothing appended, when the payload is not
  // coded or cannot be edited so (see TextCodec::edit_members).
  std::optional<PayloadLocation> append_coded_edit(std::uint64_t offset, std::uint32_t length,
                                                   std::span<const std::string_view> names,
                                                   std::span<const std::string_view> values);
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads);
  // See PayloadBackend::make_room.
  void make_room(std::size_t bytes) { backend_->make_room(bytes); }

  // The reads below check what they read against the text checks (set_text_checks) and throw
  // DamagedPayload where a recorded text fails; a file backend also throws it where a place the
  // open found holds no payload.

  // A copy of the range; empty for length 0 whatever the offset; none when it cannot be read.
  std::optional<std::string> read(std::uint64_t offset, std::uint32_t length) const;
  // A copy of a range inside a payload, which need not begin one; none when it cannot be read.
  std::optional<std::string> read_inside(std::uint64_t offset, std::uint32_t length) const;
  // The stored bytes without a copy when resident, else read into `scratch`; none when unreadable.
  std::optional<std::string_view> bytes(std::uint64_t offset, std::uint32_t length, std::string& scratch) const;
  // A view of resident bytes only (no file read); none otherwise.
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const;
  // Asks for the first cache lines of resident bytes about to be read.
  void prefetch(std::uint64_t offset, std::uint32_t length) const;

  // The payload as JSON text: stored text unchanged, a packed payload as compact JSON, none for a
  // payload of kind None or an unreadable one. Stored text below `opened_file_end` that compaction
  // recorded no checksum of must read as one JSON object, or DamagedPayload is thrown. Views
  // `scratch` or the store's own bytes.
  std::optional<std::string_view> json_text(std::uint64_t offset, std::uint32_t length, std::string& scratch) const;
  std::optional<std::string> read_json_bytes(std::uint64_t offset, std::uint32_t length) const;
  // The payload parsed; none when unreadable, of kind None, or not valid JSON (an empty payload),
  // but DamagedPayload for stored text below `opened_file_end` that does not parse.
  std::optional<json::Value> read_json_value(std::uint64_t offset, std::uint32_t length) const;
  // Decodes packed payload bytes with the field table; none when they do not decode. Throws
  // DamagedPayload when their checksum fails (so do the other readers of packed bytes here).
  std::optional<json::Value> decode_packed(std::string_view bytes) const;
  // The tagged value of packed payload bytes, checked once for reading several members of it with
  // packed_body_field_value(). Throws DamagedPayload.
  std::string_view packed_body(std::string_view bytes) const;
  // Packed payload bytes as compact JSON text, the text of decode_packed's value, into `out`; false
  // where that value is none. `bytes` must not view `out`.
  bool packed_text(std::string_view bytes, std::string& out) const;
  // Stored bytes with a coded payload turned back into its JSON text (at the start of `scratch`,
  // which may be left longer); other kinds as they are. None when coded bytes do not decode.
  // `bytes` must not view `scratch`.
  std::optional<std::string_view> expand(std::string_view bytes, std::string& scratch) const;
  // A coded payload as a query row writes it (see TextCodec::row_text); false when the text must tell.
  bool coded_row_text(std::string_view bytes, std::string& out) const;
  // The payload's size as a file holds it: a coded payload counts its text, decoded into `scratch`.
  std::uint64_t written_size(std::uint64_t offset, std::uint32_t length, std::string& scratch) const;
  // Whether appended JSON object texts are kept coded.
  bool codes_texts() const { return codec_ != nullptr; }
  // The codec of this store's coded payloads; none when it holds none.
  const TextCodec* text_codec() const { return codec_ ? codec_.get() : backend_->text_codec(); }
  // The codec of the store's own coded payloads, shared with query rows that hold coded bytes to
  // decode when they are read (its tables only grow, so the bytes decode the same then); none when
  // the store codes no text.
  std::shared_ptr<const TextCodec> shared_text_codec() const { return codec_; }

  PayloadBackend& backend() { return *backend_; }
  const PayloadBackend& backend() const { return *backend_; }

  // The field-name dictionary of the packed encoding (none until loaded or built by compaction),
  // shared with query rows that hold packed blobs to decode when they are read.
  std::shared_ptr<FieldTable> field_table;
  // Compaction writes payloads of up to 65536 bytes packed; the store itself never encodes.
  bool binary_payloads = false;
  // The end of the payloads.bin an open (or a compaction) found, or of the part of it the loaded
  // state addresses where the open writes on from there. Stored text there carries no checksum of
  // its own and a paged open takes nodes.bin's places as they are, so a damaged place could read
  // into another record's bytes: such text is handed out only when its recorded checksum holds or,
  // without one, when it reads as one JSON object (every node's text is one). Text this handle
  // wrote lies beyond.
  std::uint64_t opened_file_end = 0;
  // The checksums compaction recorded of the texts it stored (none: nothing recorded).
  void set_text_checks(std::unique_ptr<TextChecks> checks);
  const TextChecks* text_checks() const { return text_checks_.get(); }

 private:
  // Checks the range's bytes against the text checks (see above); returns them.
  std::string_view checked(std::uint64_t offset, std::string_view bytes) const;
  // Stored text below `opened_file_end`: throws DamagedPayload unless compaction recorded it (its
  // checksum then held when it was read) or it reads as one JSON object.
  void require_text(std::uint64_t offset, std::uint32_t length, std::string_view text) const;

  bool decode_coded(std::string_view bytes, std::string& out) const;

  std::unique_ptr<PayloadBackend> backend_;
  std::unique_ptr<TextChecks> text_checks_;
  std::shared_ptr<TextCodec> codec_;   // when texts are kept coded: files always get the text
  std::string coded_;                  // scratch of append
  TextCodec::EditLookup edit_lookup_;  // of append_coded_edit
};

// The memory backend: every payload back to back in one growable buffer.
std::unique_ptr<PayloadBackend> make_memory_payloads();

}  // namespace varnoke
