/*
 * Reads and writes a file of named search indexes: a magic, a u32 entry count, then for each entry
 * a u16-length name followed by an index body. Parsing checks the layout of a body and keeps
 * offsets and views into the file bytes, which a shared owner holds alive. A term lookup goes
 * through an FST dictionary to an offset, and from there to a Roaring bitmap in the postings blob
 * paired with it. Loading can use a mapping or an owned copy of the bytes, and a stored index can
 * be expanded into a live one.
 */
#include "text/search_file.h"

#include <algorithm>

#include "common/coding.h"
#include "common/error.h"
#include "common/file.h"
#include "common/utf8.h"
#include "text/fst.h"

namespace varnoke {

namespace {

constexpr std::string_view kFileMagic = "VRSRCH01";
constexpr std::string_view kBodyMagic = "VRSRCH02";
constexpr std::uint32_t kBodyVersion = 4;
// The 8-byte magic plus the u32 entry count.
constexpr std::size_t kMinFileSize = 12;
constexpr char kEndOfData[] = "unexpected end of search data";
constexpr char kOverflow[] = "overflowing position in search data";

// A cut-off length and a cut-off name give the same error; the name is copied out, so it does not
// depend on the file bytes.
std::optional<std::string> read_name(ByteReader& r, std::string& error) {
  const auto length = r.u16();
  const auto bytes = length ? r.bytes(*length) : std::nullopt;
  if (!bytes) {
    error = kEndOfData;
    return std::nullopt;
  }
  if (!is_valid_utf8(*bytes)) {
    error = "invalid UTF-8 in search data";
    return std::nullopt;
  }
  return std::string(*bytes);
}

// Decodes the postings entry at `offset` of a postings blob; none when it cannot be read.
std::optional<Roaring> read_postings(std::string_view blob, std::uint64_t offset) {
  // An entry is a u32 byte length and then a portable Roaring bitmap. Both ranges are checked
  // before they are read, since the offset comes from the dictionary in the file.
  if (!range_fits(blob.size(), offset, 4)) return std::nullopt;
  const std::uint32_t length = read_u32_at(blob, offset);
  if (!range_fits(blob.size(), offset + 4, length)) return std::nullopt;
  const char* at = blob.data() + offset + 4;
  // This yields 0 when no valid bitmap starts here. readSafe can still throw on bad content, and
  // that also ends as none.
  const std::size_t size = roaring_bitmap_portable_deserialize_size(at, length);
  if (size == 0 || size > length) return std::nullopt;
  try {
    return Roaring::readSafe(at, length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Parses one body starting at `offset`. On success `end` is the position just past it, where the
// next entry begins; on failure `error` says why and `end` is left alone. `copy` only decides
// whether a hash map from id to document is built: names are copied in both forms, while ids,
// counts and blobs stay in the file.
std::optional<StoredSearchIndex> StoredSearchIndex::parse(std::shared_ptr<const void> keep, std::string_view file,
                                                          std::size_t offset, bool copy, std::size_t& end,
                                                          std::string& error) {
  if (offset > file.size()) {
    error = "search blob out of range";
    return std::nullopt;
  }
  ByteReader r(file, offset);
  const auto fail = [&](const char* why) {
    error = why;
    return std::nullopt;
  };
  const auto magic = r.bytes(8);
  if (!magic) return fail(kEndOfData);
  if (*magic != kBodyMagic) return fail("bad search index magic");
  const auto version = r.u32();
  if (!version) return fail(kEndOfData);
  if (*version != kBodyVersion) return fail("search index version mismatch");
  const auto field_count = r.u16();
  if (!field_count) return fail(kEndOfData);
  StoredSearchIndex index;
  for (std::uint16_t i = 0; i < *field_count; ++i) {
    auto name = read_name(r, error);
    if (!name) return std::nullopt;
    index.fields_.push_back(std::move(*name));
  }
  const auto n = r.u32();
  if (!n) return fail(kEndOfData);
  index.doc_count_ = *n;
  index.ids_ = r.position();
  // Eight id bytes per document, then one u16 count per document and field. Three documents with
  // two fields take 24 + 12 = 36 bytes, and the counts start 24 bytes in. The 64-bit arithmetic
  // holds even the largest u32 and u16 inputs.
  const std::uint64_t table = std::uint64_t{8} * *n + std::uint64_t{2} * *n * *field_count;
  if (!r.bytes(table)) return fail(kOverflow);
  index.counts_ = index.ids_ + std::size_t{8} * *n;
  // The blobs lie in the order of the Blob values, each dictionary directly before its postings;
  // postings() relies on that pairing.
  for (std::string_view& blob : index.blobs_) {
    const auto length = r.u64();
    if (!length) return fail(kEndOfData);
    const auto bytes = r.bytes(*length);
    if (!bytes) return fail(kOverflow);
    blob = *bytes;
  }
  const auto k = r.u32();
  if (!k) return fail(kEndOfData);
  index.records_ = r.position();
  index.record_count_ = *k;
  // Both forms refuse a record table the file cuts short: a mapped index would find no node.
  if (!table_fits(file.size(), index.records_, *k, 12)) return fail(kEndOfData);
  end = index.records_ + std::size_t{12} * *k;
  if (copy) {
    auto map = std::make_shared<absl::flat_hash_map<NodeId, std::uint32_t>>();
    map->reserve(*n);
    // If an id occurs twice, the later document wins.
    for (std::uint32_t d = 0; d < *n; ++d) (*map)[read_u64_at(file, index.ids_ + std::size_t{8} * d)] = d;
    index.doc_index_ = std::move(map);
  }
  // The blob views and file_ point into bytes owned by this handle, so it must live as long as the
  // index.
  index.keep_ = std::move(keep);
  index.file_ = file;
  index.body_offset_ = offset;
  index.body_end_ = end;
  return index;
}

std::optional<std::uint32_t> StoredSearchIndex::doc_of(NodeId id) const {
  if (doc_index_) {
    const auto it = doc_index_->find(id);
    if (it == doc_index_->end()) return std::nullopt;
    return it->second;
  }
  // Lower-bound search over 12-byte records of u64 id and u32 document, which must be sorted by
  // id. For 9 in 5, 9, 12: mid 1 sets hi to 1, mid 0 sets lo to 1, and record 1 matches.
  std::size_t lo = 0;
  std::size_t hi = record_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (read_u64_at(file_, records_ + 12 * mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == record_count_ || read_u64_at(file_, records_ + 12 * lo) != id) return std::nullopt;
  const std::uint32_t doc = read_u32_at(file_, records_ + 12 * lo + 8);
  // The document number is read from the file, and callers use it to index the tables.
  if (doc >= doc_count_) return std::nullopt;
  return doc;
}

std::optional<NodeId> StoredSearchIndex::id_of(std::uint32_t doc) const {
  if (doc >= doc_count_) return std::nullopt;
  return read_u64_at(file_, ids_ + std::size_t{8} * doc);
}

// The dictionary's value for a key is a byte offset into the blob that follows it. An absent key
// and an unreadable entry both give none.
std::optional<Roaring> StoredSearchIndex::postings(Blob dict, std::string_view key) const {
  const auto map = FstMap::open(blobs_[dict]);
  if (!map) return std::nullopt;
  const auto offset = map->get(key);
  if (!offset) return std::nullopt;
  return read_postings(blobs_[dict + 1], *offset);
}

std::optional<Roaring> StoredSearchIndex::term_docs(std::string_view term) const { return postings(TermDict, term); }

// Unites the documents of each accepted term. An unreadable postings entry adds no documents
// though its term is still listed, and a key that is not UTF-8 adds documents but no term.
FuzzyMatch StoredSearchIndex::fuzzy_docs(const LevenshteinAutomaton& automaton) const {
  FuzzyMatch out;
  const auto map = FstMap::open(blobs_[TermDict]);
  if (!map) return out;
  map->search(automaton, [&](std::string_view key, std::uint64_t offset) {
    if (const auto docs = read_postings(blobs_[TermPostings], offset)) out.docs |= *docs;
    if (is_valid_utf8(key)) out.terms.emplace_back(key);
  });
  return out;
}

std::optional<Roaring> StoredSearchIndex::field_docs(std::string_view term, std::uint8_t field) const {
  // The key is the term, a zero byte and the field number: "cat" in field 2 ends in the bytes 00
  // 02.
  std::string key(term);
  key.push_back('\0');
  key.push_back(static_cast<char>(field));
  return postings(FieldDict, key);
}

BlockPostings StoredSearchIndex::block_docs(std::string_view term) const {
  BlockPostings out;
  const auto map = FstMap::open(blobs_[PositionDict]);
  if (!map) return out;
  std::string prefix(term);
  prefix.push_back('\0');
  map->scan_prefix(prefix, [&](std::string_view key, std::uint64_t offset) {
    auto docs = read_postings(blobs_[PositionPostings], offset);
    if (!docs) return;
    // The last two key bytes hold the block number, high byte first, so 01 02 means block 258. The
    // size test matters for an empty term, whose prefix is a single byte.
    const std::uint16_t block = key.size() < 2
                                    ? 0
                                    : static_cast<std::uint16_t>((static_cast<std::uint8_t>(key[key.size() - 2]) << 8) |
                                                                 static_cast<std::uint8_t>(key.back()));
    out.emplace_back(block, std::move(*docs));
  });
  return out;
}

std::optional<std::vector<std::uint16_t>> StoredSearchIndex::token_counts(std::uint32_t doc) const {
  if (doc >= doc_count_) return std::nullopt;
  std::vector<std::uint16_t> row(fields_.size());
  // Rows are stored by document: with three fields, document 2 starts 12 bytes into the counts.
  const std::size_t at = counts_ + std::size_t{2} * fields_.size() * doc;
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = load_u16(file_.data() + at + 2 * i);
  return row;
}

LiveSearchIndex StoredSearchIndex::to_live() const {
  LiveSearchIndex live(fields_);
  // Both optionals hold a value here because d stays below doc_count_.
  for (std::uint32_t d = 0; d < doc_count_; ++d) live.restore_document(d, *id_of(d), *token_counts(d));
  const auto terms = FstMap::open(blobs_[TermDict]);
  const auto field_map = FstMap::open(blobs_[FieldDict]);
  if (!terms) return live;
  terms->scan_all([&](std::string_view term, std::uint64_t offset) {
    const auto docs = read_postings(blobs_[TermPostings], offset);
    if (!docs) return;
    std::vector<std::pair<std::uint8_t, Roaring>> fields;
    if (field_map) {
      std::string prefix(term);
      prefix.push_back('\0');
      field_map->scan_prefix(prefix, [&](std::string_view key, std::uint64_t at) {
        auto holders = read_postings(blobs_[FieldPostings], at);
        // Only one byte may follow the prefix. For the term "a", the key of a term "a\0b" also
        // starts with "a\0" but is longer, and must not be taken as a field of "a".
        if (holders && key.size() == prefix.size() + 1)
          fields.emplace_back(static_cast<std::uint8_t>(key.back()), std::move(*holders));
      });
    }
    live.restore_term(std::string(term), *docs, std::move(fields), block_docs(term));
  });
  return live;
}

// One bad entry rejects the whole file. Each index gets its own copy of `keep`, so any of them can
// outlive the others.
std::optional<std::vector<LoadedSearchIndex>> read_search_file(std::shared_ptr<const void> keep, std::string_view bytes,
                                                               bool mapped) {
  if (bytes.size() < kMinFileSize || bytes.substr(0, 8) != kFileMagic) return std::nullopt;
  const std::uint32_t n = read_u32_at(bytes, 8);
  std::vector<LoadedSearchIndex> out;
  ByteReader r(bytes, kMinFileSize);
  std::string error;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto name = read_name(r, error);
    if (!name) return std::nullopt;
    std::size_t end = 0;
    auto index = StoredSearchIndex::parse(keep, bytes, r.position(), !mapped, end, error);
    if (!index) return std::nullopt;
    out.push_back({std::move(*name), std::move(*index)});
    // parse() reads with its own reader, so this one is moved to the end it reported.
    r = ByteReader(bytes, end);
  }
  return out;
}

std::optional<std::vector<LoadedSearchIndex>> read_search_bytes(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  // The view points into the string on the heap, which stays in place when the shared pointer is
  // moved.
  const std::string_view view = *owned;
  return read_search_file(std::move(owned), view, false);
}

std::optional<std::vector<LoadedSearchIndex>> load_search_file(const std::string& path, bool mapped) {
  try {
    File file = File::open(path, OpenMode::Read);
    if (mapped && file.size() >= kMinFileSize) {
      try {
        auto mapping = std::make_shared<const MappedFile>(MappedFile::map(file));
        const std::string_view view = mapping->bytes();
        // A mapping whose bytes do not parse also falls through to the whole read, which parses
        // them again.
        if (auto loaded = read_search_file(std::move(mapping), view, true)) return loaded;
      } catch (const IoError&) {
        // An unmappable file is read whole below.
      }
    }
    return read_search_bytes(file.read_all());
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Bodies are appended without a length, since parse() finds where each one ends. With a one-letter
// first name, its body starts at 8 + 4 + 2 + 1 = 15.
std::string encode_search_file(std::span<const std::pair<std::string, std::string>> entries) {
  std::string out(kFileMagic);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [name, body] : entries) {
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out += name;
    out += body;
  }
  return out;
}

}  // namespace varnoke
