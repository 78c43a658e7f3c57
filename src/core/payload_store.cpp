/*
 * Keeps payloads as byte ranges in a backend, in memory or in a file, and turns them back into
 * JSON text or values. An append tries the codec on JSON text and hands the result to the backend,
 * whose offset and length are then the only key to the payload. A read takes the bytes in place
 * when they are resident, otherwise into a scratch string, runs them past the text checks if any
 * are set, and decodes them by the kind their bytes show. Bytes that cannot be had give none,
 * while bytes found damaged throw `DamagedPayload`.
 */
#include "core/payload_store.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/huge_page_allocator.h"
#include "common/json_value.h"
#include "common/prefetch.h"
#include "core/coded_text.h"
#include "core/put_document.h"
#include "core/text_checks.h"
#include "storage/packed.h"

namespace varnoke {

namespace {

// Payloads back to back in one anonymous memory mapping, grown with mremap: growing never copies,
// the unused tail of the capacity is never touched (so it costs no resident memory), and the whole
// buffer goes back to the system when the store is dropped.
class MemoryPayloads final : public PayloadBackend {
 public:
  MemoryPayloads() = default;
  ~MemoryPayloads() override {
    // The mapping exists from the first `reserve` that needs room, so a store that never held a
    // byte has nothing to unmap.
    if (data_ != nullptr) munmap(data_, capacity_);
  }
  MemoryPayloads(const MemoryPayloads&) = delete;
  MemoryPayloads& operator=(const MemoryPayloads&) = delete;

  // `bytes` must not point into this mapping: `reserve` may move it before the copy is made. The
  // same move ends every view that `resident` has lent.
  PayloadLocation append(std::string_view bytes) override {
    const PayloadLocation at{size_, static_cast<std::uint32_t>(bytes.size())};
    reserve(size_ + bytes.size());
    // An empty payload may come before there is a mapping, and `memcpy` must not be given a null
    // pointer even for zero bytes.
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return at;
  }

  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) override {
    // Room for the whole batch is made at once, so the mapping grows at most one time and the
    // appends below find their space ready.
    std::size_t total = size_;
    for (std::string_view p : payloads) total += p.size();
    reserve(total);
    std::vector<PayloadLocation> out;
    out.reserve(payloads.size());
    for (std::string_view p : payloads) out.push_back(append(p));
    return out;
  }

  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes stored,
    // offset 90 allows a length of 10 but not 11.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    return std::string_view(data_ + offset, length);
  }

  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    auto view = resident(offset, length);
    if (!view) return false;
    out.assign(*view);
    return true;
  }

  bool all_resident() const override { return true; }

  // Only a hint: failure changes nothing, and a size that would overflow the sum is ignored.
  void make_room(std::size_t bytes) override {
    if (bytes > SIZE_MAX - size_) return;
    try {
      reserve(size_ + bytes);
    } catch (const std::bad_alloc&) {
      return;  // the appends grow the space as they need it
    }
  }

 private:
  // Capacity starts at 65536 and grows by half, to 98304 and then 147456, which keeps the number
  // of remaps low. A need beyond that step is rounded up to whole pages: a first payload of 200000
  // bytes gets 200704.
  void reserve(std::size_t need) {
    if (need <= capacity_) return;
    constexpr std::size_t kPage = 4096;
    std::size_t grown = capacity_ < 65536 ? 65536 : capacity_ + capacity_ / 2;
    if (grown < need) grown = (need + kPage - 1) / kPage * kPage;
    void* p = data_ == nullptr ? mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    // The members are still unchanged here, and a failed `mremap` leaves the old mapping in place,
    // so the stored payloads survive the exception.
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Huge pages where the system gives them: a large load would otherwise take a fault for every
    // 4 KiB it writes.
    advise_huge_pages(p, grown);
    data_ = static_cast<char*>(p);
    capacity_ = grown;
  }

  // Null exactly while `capacity_` is 0; `reserve` relies on this to choose between `mmap` and
  // `mremap`.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

std::unique_ptr<PayloadBackend> make_memory_payloads() { return std::make_unique<MemoryPayloads>(); }

PayloadStore::PayloadStore() : PayloadStore(make_memory_payloads(), Texts::Coded) {}
// Without `Texts::Coded` there is no codec, and a null `codec_` makes the appends store JSON text
// as it comes.
PayloadStore::PayloadStore(std::unique_ptr<PayloadBackend> backend, Texts texts)
    : backend_(std::move(backend)), codec_(texts == Texts::Coded ? std::make_shared<TextCodec>() : nullptr) {}
// Defined here because destroying a `unique_ptr` needs its complete type, which this file includes
// for the text checks.
PayloadStore::~PayloadStore() = default;
PayloadStore::PayloadStore(PayloadStore&&) noexcept = default;
PayloadStore& PayloadStore::operator=(PayloadStore&&) noexcept = default;

// Only JSON text is offered to the codec; other kinds, and text it declines, are stored as given.
// The returned length is that of the stored form, not of the text. `coded_` is reused by every
// coded append, so two appends must not run at once.
PayloadLocation PayloadStore::append(std::string_view bytes) {
  if (codec_ && payload_kind(bytes) == PayloadKind::Json && codec_->encode(bytes, coded_)) {
    return backend_->append(coded_);
  }
  return backend_->append(bytes);
}

// `text` is the whole edited document, while `names` and `values` describe the same edit member by
// member. Both must agree, since which of them is stored depends on whether the old payload can be
// edited in its coded form.
PayloadLocation PayloadStore::append_edited(std::uint64_t offset, std::uint32_t length, std::string_view text,
                                            std::span<const std::string_view> names,
                                            std::span<const std::string_view> values) {
  if (const auto at = append_coded_edit(offset, length, names, values)) return *at;
  return append(text);
}

// None means nothing was appended and the caller must store the full text. The edit is built in
// `coded_` rather than appended piece by piece, because `old` may view backend memory that an
// append can move.
std::optional<PayloadLocation> PayloadStore::append_coded_edit(std::uint64_t offset, std::uint32_t length,
                                                               std::span<const std::string_view> names,
                                                               std::span<const std::string_view> values) {
  if (!codec_) return std::nullopt;
  const std::optional<std::string_view> old = backend_->resident(offset, length);
  if (!old || payload_kind(*old) != PayloadKind::Coded ||
      !codec_->edit_members(*old, names, values, edit_lookup_, coded_))
    return std::nullopt;
  return backend_->append(coded_);
}

// One call lets the backend treat the batch as a unit: `DiskPayloads` has written it to the file
// on return, while a single append may still wait in its buffer. Locations come back in the order
// of the payloads.
std::vector<PayloadLocation> PayloadStore::append_batch(const std::vector<std::string_view>& payloads) {
  if (payloads.empty()) return {};
  return backend_->append_batch(payloads);
}

void PayloadStore::set_text_checks(std::unique_ptr<TextChecks> checks) { text_checks_ = std::move(checks); }

// Returns the view it was given, so that callers can check and return in one expression.
std::string_view PayloadStore::checked(std::uint64_t offset, std::string_view bytes) const {
  if (text_checks_) {
    text_checks_->check(offset, bytes, [&](std::uint64_t at, std::uint32_t length) -> std::optional<std::string> {
      std::string text;
      // Asks the backend directly: going through this class's `read_inside` would run the checks
      // again from within a check. The range may begin anywhere in a payload, so the test of the
      // first byte must not apply.
      if (!backend_->read_inside(at, length, text)) return std::nullopt;
      return text;
    });
  }
  return bytes;
}

// Returns the stored bytes undecoded. Length 0 is answered without the backend, as an empty string
// rather than a failure.
std::optional<std::string> PayloadStore::read(std::uint64_t offset, std::uint32_t length) const {
  if (length == 0) return std::string();
  std::string out;
  if (!backend_->read(offset, length, out)) return std::nullopt;
  checked(offset, out);
  return out;
}

std::optional<std::string> PayloadStore::read_inside(std::uint64_t offset, std::uint32_t length) const {
  if (length == 0) return std::string();
  std::string out;
  if (!backend_->read_inside(offset, length, out)) return std::nullopt;
  checked(offset, out);
  return out;
}

// The view lies in backend memory or in `scratch`; callers tell which by comparing the data
// pointers. It holds until `scratch` changes or the next append.
std::optional<std::string_view> PayloadStore::bytes(std::uint64_t offset, std::uint32_t length,
                                                    std::string& scratch) const {
  if (length == 0) return std::string_view();
  if (auto view = backend_->resident(offset, length)) return checked(offset, *view);
  if (!backend_->read(offset, length, scratch)) return std::nullopt;
  return checked(offset, scratch);
}

std::optional<std::string_view> PayloadStore::resident(std::uint64_t offset, std::uint32_t length) const {
  if (length == 0) return std::string_view();
  const std::optional<std::string_view> view = backend_->resident(offset, length);
  if (view) checked(offset, *view);
  return view;
}

namespace {

// Whether stored text is one JSON object, as every node's text is.
bool reads_as_object(std::string_view text) {
  try {
    return PutDocument(text).is_object();
  } catch (const JsonError&) {
    return false;
  }
}

}  // namespace

// Tests only text below `opened_file_end`; payloads appended above it are not parsed again. A
// checksum that already held saves the parse too.
void PayloadStore::require_text(std::uint64_t offset, std::uint32_t length, std::string_view text) const {
  if (offset >= opened_file_end || length == 0) return;
  if (text_checks_ && text_checks_->holds(offset, length)) return;  // its checksum held when read
  if (reads_as_object(text)) return;
  // Comes first so that a blob whose version byte was damaged is reported as that, not as text
  // that is no object.
  refuse_damaged_version(text);
  throw DamagedPayload(text, PayloadFault::NotObject);
}

// The result views either the backend or `scratch`, so it ends when either changes. None covers a
// node without a document as well as bytes that cannot be read or decoded; damage throws.
std::optional<std::string_view> PayloadStore::json_text(std::uint64_t offset, std::uint32_t length,
                                                        std::string& scratch) const {
  auto stored = bytes(offset, length, scratch);
  if (!stored) return std::nullopt;
  switch (payload_kind(*stored)) {
    case PayloadKind::Json: require_text(offset, length, *stored); return stored;
    case PayloadKind::None: return std::nullopt;
    case PayloadKind::Packed: {
      // The bytes may sit in `scratch`.
      std::string text;
      if (!packed_text(*stored, text)) return std::nullopt;
      scratch = std::move(text);
      return std::string_view(scratch);
    }
    case PayloadKind::Coded: {
      // Bytes read into `scratch` are decoded out of it first.
      if (stored->data() == scratch.data()) {
        // Decoding writes to `scratch` while it reads the coded bytes, so they need a place of
        // their own. The copy also keeps them whole for the damage test after a failed decoding.
        const std::string coded(*stored);
        const auto text = expand(coded, scratch);
        if (!text) refuse_damaged_version(coded);
        return text;
      }
      const auto text = expand(*stored, scratch);
      if (!text) refuse_damaged_version(*stored);
      return text;
    }
  }
  return std::nullopt;
}

// Suits backends where `resident` does not look at the bytes. The file backends override it for
// mapped ranges, because their test of the first byte would itself wait for the memory.
void PayloadBackend::prefetch(std::uint64_t offset, std::uint32_t length) const {
  if (const auto view = resident(offset, length)) prefetch_lines(view->data(), view->size());
}

void PayloadStore::prefetch(std::uint64_t offset, std::uint32_t length) const {
  constexpr std::uint32_t kLines = 4;
  // At most 4 * 64 = 256 bytes are asked for: a payload of 1000 bytes gets its first 256, one of
  // 100 bytes all of them.
  if (length != 0) backend_->prefetch(offset, std::min(length, kLines * 64));
}

std::optional<std::string> PayloadStore::read_json_bytes(std::uint64_t offset, std::uint32_t length) const {
  std::string scratch;
  auto text = json_text(offset, length, scratch);
  if (!text) return std::nullopt;
  // Text already in `scratch` is handed over without another copy; only a view into the backend
  // has to be copied.
  if (text->data() == scratch.data()) {
    scratch.resize(text->size());  // a decoded text may leave the buffer longer
    return scratch;
  }
  return std::string(*text);
}

// Packed payloads become a value directly, without the detour through text that `json_text` takes.
std::optional<json::Value> PayloadStore::read_json_value(std::uint64_t offset, std::uint32_t length) const {
  std::string scratch;
  auto stored = bytes(offset, length, scratch);
  if (!stored) return std::nullopt;
  switch (payload_kind(*stored)) {
    case PayloadKind::None: return std::nullopt;
    case PayloadKind::Packed: return decode_packed(*stored);
    case PayloadKind::Coded: {
      // A separate string, since the coded bytes may lie in `scratch`.
      std::string text;
      if (!decode_coded(*stored, text)) {
        refuse_damaged_version(*stored);
        return std::nullopt;
      }
      return json::parse_or_none(text);
    }
    case PayloadKind::Json: break;
  }
  std::optional<json::Value> value = json::parse_or_none(*stored);
  if (!value) {
    // Both calls return quietly when they find nothing to blame, for instance on text above
    // `opened_file_end`; the caller then gets none.
    refuse_damaged_version(*stored);
    require_text(offset, length, *stored);
  }
  return value;
}

namespace {

// "payloads.bin is damaged: " and what is wrong, naming the node where it is known.
std::string damaged_payload_text(std::optional<std::string_view> name, PayloadFault fault) {
  const std::string node = name ? "the payload of node " + std::string(*name) : std::string();
  std::string what;
  switch (fault) {
    case PayloadFault::PackedChecksum:
      what = name ? node + " fails its checksum" : "a packed payload fails its checksum";
      break;
    case PayloadFault::TextChecksum:
      what = name ? node + " fails its checksum" : "a stored text fails its checksum";
      break;
    case PayloadFault::NotObject:
      what = name ? node + " does not read as a JSON object" : "a stored text does not read as a JSON object";
      break;
    case PayloadFault::NoPayload:
      what = name ? "the place of node " + std::string(*name) + " holds no payload" : "a node's place holds no payload";
      break;
  }
  return "payloads.bin is damaged: " + what;
}

}  // namespace

// The bytes are copied because the view may point into a scratch string that unwinding destroys.
// Sharing the copy keeps copies of the exception cheap.
DamagedPayload::DamagedPayload(std::string_view bytes, PayloadFault fault)
    : IoError(damaged_payload_text(std::nullopt, fault)),
      bytes_(std::make_shared<const std::string>(bytes)),
      fault_(fault) {}

// Throws a plain `IoError`, so a handler for `DamagedPayload` does not catch the named error
// again.
void throw_damaged_payload_of(std::string_view name, PayloadFault fault) {
  throw IoError(damaged_payload_text(name, fault));
}

// Called once the bytes have already failed some other test, so intact reads do not pay for it.
void refuse_damaged_version(std::string_view bytes) {
  if (blob_with_damaged_version(bytes)) throw DamagedPayload(bytes);
}

// Separates two reasons for a failed decoding: damaged bytes throw, while an intact blob that
// cannot be decoded, as without a field table, lets the caller return none.
void require_intact_blob(std::string_view bytes) {
  if (!payload_blob_intact(bytes)) throw DamagedPayload(bytes);
}

// Packed payloads are written only by compaction, against the store's field table.
std::optional<json::Value> PayloadStore::decode_packed(std::string_view bytes) const {
  std::optional<json::Value> value = field_table ? decode_payload_blob(bytes, *field_table) : std::nullopt;
  if (!value) require_intact_blob(bytes);
  return value;
}

std::string_view PayloadStore::packed_body(std::string_view bytes) const {
  const std::optional<std::string_view> body = checked_blob_body(bytes);
  if (!body) throw DamagedPayload(bytes);
  return *body;
}

// `out` is cleared first because the blob's text is appended to it. After false its content must
// not be used.
bool PayloadStore::packed_text(std::string_view bytes, std::string& out) const {
  out.clear();
  if (field_table && append_payload_blob_text(bytes, *field_table, out)) return true;
  require_intact_blob(bytes);
  return false;
}

// Bytes of any other kind come back as the same view with `scratch` untouched, so a packed payload
// is still packed and callers must look at the kind again.
std::optional<std::string_view> PayloadStore::expand(std::string_view bytes, std::string& scratch) const {
  if (payload_kind(bytes) != PayloadKind::Coded) return bytes;
  const TextCodec* codec = text_codec();
  if (codec == nullptr) return std::nullopt;
  return codec->decode_view(bytes, scratch);
}

bool PayloadStore::coded_row_text(std::string_view bytes, std::string& out) const {
  const TextCodec* codec = text_codec();
  return codec != nullptr && payload_kind(bytes) == PayloadKind::Coded && codec->row_text(bytes, out);
}

// A coded payload of 300 bytes whose text has 900 counts as 900. Everything else counts with its
// stored length, including a payload that is not resident, as no file read is made for a size.
std::uint64_t PayloadStore::written_size(std::uint64_t offset, std::uint32_t length, std::string& scratch) const {
  // Without a codec nothing here is coded: the bytes need not be read.
  const TextCodec* codec = text_codec();
  if (codec == nullptr) return length;
  const auto stored = resident(offset, length);
  if (!stored || payload_kind(*stored) != PayloadKind::Coded) return length;
  const std::optional<std::string_view> text = codec->decode_view(*stored, scratch);
  return text ? text->size() : length;
}

// Unlike `expand` it does not look at the kind: the caller must know that the bytes are coded.
bool PayloadStore::decode_coded(std::string_view bytes, std::string& out) const {
  const TextCodec* codec = text_codec();
  return codec != nullptr && codec->decode(bytes, out);
}

}  // namespace varnoke
