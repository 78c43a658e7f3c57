// search.bin: every search index of a database directory. "VRSRCH01", u32 entry count, then per
// entry the u16-prefixed collection name and the index body: "VRSRCH02", u32 version 4, u16 field
// count and the u16-prefixed field names, u32 document count N, N u64 node ids, N rows of u16 term
// counts per field, the six u64-prefixed blobs (term, field and position dictionary, each an FST
// map and its postings), and u32 N with N (u64 id, u32 document index) records ascending by id.
//
// StoredSearchIndex reads one body in place. Read mapped, it serves straight from the file's
// mapping and finds ids by binary search of the records; read as a copy (from memory), it keeps
// the whole file and a hash map of the ids. Readers never fail: what cannot be read is absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/search_index.h"

namespace varnoke {

class StoredSearchIndex final : public SearchIndex {
 public:
  // Parses the body at `offset` of `file`, which `keep` keeps alive; every part of it, the record
  // table included, must lie inside the file. `copy` asks for the copy form. On success `end` is
  // the offset after the body; on failure `error` says why.
  static std::optional<StoredSearchIndex> parse(std::shared_ptr<const void> keep, std::string_view file,
                                                std::size_t offset, bool copy, std::size_t& end, std::string& error);

  // The body's bytes as read.
  std::string_view body() const { return file_.substr(body_offset_, body_end_ - body_offset_); }
  // The same documents and terms, in memory, for upkeep one document at a time.
  LiveSearchIndex to_live() const;
  std::uint32_t doc_count() const { return doc_count_; }

  const std::vector<std::string>& fields() const override { return fields_; }
  std::optional<std::uint32_t> doc_of(NodeId id) const override;
  std::optional<NodeId> id_of(std::uint32_t doc) const override;
  std::optional<Roaring> term_docs(std::string_view term) const override;
  FuzzyMatch fuzzy_docs(const LevenshteinAutomaton& automaton) const override;
  std::optional<Roaring> field_docs(std::string_view term, std::uint8_t field) const override;
  BlockPostings block_docs(std::string_view term) const override;
  std::optional<std::vector<std::uint16_t>> token_counts(std::uint32_t doc) const override;

 private:
  enum Blob { TermDict, TermPostings, FieldDict, FieldPostings, PositionDict, PositionPostings, BlobCount };
  StoredSearchIndex() = default;
  std::optional<Roaring> postings(Blob dict, std::string_view key) const;

  std::shared_ptr<const void> keep_;
  std::string_view file_;
  std::size_t body_offset_ = 0;
  std::size_t body_end_ = 0;
  std::vector<std::string> fields_;
  std::uint32_t doc_count_ = 0;
  std::size_t ids_ = 0;  // offsets in file_
  std::size_t counts_ = 0;
  std::string_view blobs_[BlobCount];
  std::size_t records_ = 0;
  std::uint32_t record_count_ = 0;
  std::shared_ptr<const absl::flat_hash_map<NodeId, std::uint32_t>> doc_index_;  // copy form only
};

struct LoadedSearchIndex {
  std::string collection;
  StoredSearchIndex index;
};

// Every entry of a search.bin image, in file order; none when any entry cannot be read. `mapped`
// selects the form of the indexes (see above).
std::optional<std::vector<LoadedSearchIndex>> read_search_file(std::shared_ptr<const void> keep, std::string_view bytes,
                                                               bool mapped);
// The copy form of an image held in memory (no file is involved).
std::optional<std::vector<LoadedSearchIndex>> read_search_bytes(std::string bytes);
// The file at `path`: mapped when asked and possible, else read whole as a copy. None when it is
// missing, unreadable or damaged.
std::optional<std::vector<LoadedSearchIndex>> load_search_file(const std::string& path, bool mapped);

// The file image of (collection name, body) entries, in the given order.
std::string encode_search_file(std::span<const std::pair<std::string, std::string>> entries);

}  // namespace varnoke
