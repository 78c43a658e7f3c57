#include "text/bm25_file.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "common/coding.h"
#include "common/error.h"
#include "common/utf8.h"

namespace varnoke {

namespace {

constexpr std::string_view kMagic = "VRBM2501";
constexpr std::size_t kListAlign = 8;

void put_short_text(std::string& out, std::string_view text, const char* what) {
  if (text.size() > 0xFFFF) throw Error(std::string("bm25.bin: ") + what + " is longer than 65535 bytes");
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

struct TermLocation {
  std::string_view term;
  std::uint64_t offset;
  std::uint32_t length;
};

// Appends every posting list to `postings` and returns where each lies.
std::vector<TermLocation> encode_postings(const Bm25Index& index, std::string& postings) {
  std::vector<TermLocation> locations;
  for (const auto& [term, list] : index.sorted_terms()) {
    postings.resize((postings.size() + kListAlign - 1) / kListAlign * kListAlign, '\0');
    const std::size_t start = postings.size();
    put_u32(postings, static_cast<std::uint32_t>(list.size()));
    NodeId previous = 0;
    for (const Bm25Posting& p : list) {
      put_uleb128(postings, p.id - previous);
      put_uleb128(postings, p.tf);
      previous = p.id;
    }
    locations.push_back(TermLocation{term, start, static_cast<std::uint32_t>(postings.size() - start)});
  }
  return locations;
}

void encode_record(const Bm25Index& index, std::string& bin, std::string& postings) {
  const std::vector<std::pair<NodeId, std::uint32_t>> docs = index.sorted_documents();
  put_short_text(bin, index.field(), "a field name");
  put_u64(bin, index.doc_count());
  put_u64(bin, index.total_len());
  put_u32(bin, static_cast<std::uint32_t>(docs.size()));
  for (const auto& [id, length] : docs) put_u32(bin, length);
  put_u32(bin, static_cast<std::uint32_t>(docs.size()));
  for (std::size_t i = 0; i < docs.size(); ++i) {
    put_u64(bin, docs[i].first);
    put_u32(bin, static_cast<std::uint32_t>(i));
  }
  const std::vector<TermLocation> locations = encode_postings(index, postings);
  put_u32(bin, static_cast<std::uint32_t>(locations.size()));
  for (const TermLocation& at : locations) {
    put_short_text(bin, at.term, "a term");
    put_u64(bin, at.offset);
    put_u32(bin, at.length);
  }
}

std::optional<std::string_view> short_text(ByteReader& in) {
  const auto length = in.u16();
  if (!length) return std::nullopt;
  const auto text = in.bytes(*length);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// One record, checked against its postings file: lengths and ids agree with the totals, every
// term's list lies in the file and names known documents, and each document's frequencies sum to
// its length. A file left from other documents fails these checks.
std::optional<Bm25Index> decode_record(ByteReader& in,
                                       const std::function<std::optional<std::string>(std::string_view)>& postings_of) {
  const auto field = short_text(in);
  if (!field) return std::nullopt;
  const auto doc_count = in.u64();
  const auto total_len = in.u64();
  const auto m = in.u32();
  if (!doc_count || !total_len || !m || *m != *doc_count || in.left() / 4 < *m) return std::nullopt;
  std::vector<std::uint32_t> lengths(*m);
  for (std::uint32_t& length : lengths) length = *in.u32();
  const auto k = in.u32();
  if (!k || *k != *m || in.left() / 12 < *k) return std::nullopt;
  Bm25Index index{std::string(*field)};
  index.reserve(*m);  // no growth of the document table while the records are added
  std::vector<bool> used(*m, false);
  for (std::uint32_t i = 0; i < *k; ++i) {
    const NodeId id = *in.u64();
    const std::uint32_t doc = *in.u32();
    if (doc >= *m || used[doc] || !index.add_loaded_document(id, lengths[doc])) return std::nullopt;
    used[doc] = true;
  }
  if (index.total_len() != *total_len) return std::nullopt;
  const auto t = in.u32();
  if (!t) return std::nullopt;
  const std::optional<std::string> postings = postings_of(*field);
  if (!postings) return std::nullopt;
  for (std::uint32_t i = 0; i < *t; ++i) {
    const auto term = short_text(in);
    const auto offset = in.u64();
    const auto length = in.u32();
    if (!term || !offset || !length) return std::nullopt;
    const auto list = decode_posting_list(*postings, *offset, *length);
    if (!list) return std::nullopt;
    if (!index.add_loaded_postings(*term, *list)) return std::nullopt;
  }
  if (!index.lengths_match_postings()) return std::nullopt;
  return index;
}

}  // namespace

Bm25Files encode_bm25_files(std::span<const Bm25Index* const> indexes) {
  std::vector<const Bm25Index*> sorted(indexes.begin(), indexes.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const Bm25Index* a, const Bm25Index* b) { return a->field() < b->field(); });
  Bm25Files files;
  files.bin.append(kMagic);
  put_u32(files.bin, static_cast<std::uint32_t>(sorted.size()));
  for (const Bm25Index* index : sorted) {
    std::string postings;
    encode_record(*index, files.bin, postings);
    files.postings.emplace_back(index->field(), std::move(postings));
  }
  return files;
}

std::optional<std::vector<Bm25Posting>> decode_posting_list(std::string_view postings, std::uint64_t offset,
                                                            std::uint32_t length) {
  if (!range_fits(postings.size(), offset, length) || length < 4) return std::nullopt;
  ByteReader in(postings.substr(offset, length));
  const std::uint32_t count = *in.u32();
  if (count > length) return std::nullopt;
  std::vector<Bm25Posting> list;
  list.reserve(count);
  NodeId id = 0;
  while (in.left() > 0) {
    const auto delta = in.leb128();
    const auto tf = in.leb128();
    if (!delta || !tf || *tf > 0xFFFFFFFF) return std::nullopt;
    id += *delta;
    list.push_back(Bm25Posting{id, static_cast<std::uint32_t>(*tf)});
  }
  if (list.size() != count) return std::nullopt;
  return list;
}

std::optional<std::vector<Bm25Index>> decode_bm25_files(
    std::string_view bin, const std::function<std::optional<std::string>(std::string_view)>& postings_of) {
  if (bin.size() < 12 || bin.substr(0, 8) != kMagic) return std::nullopt;
  ByteReader in(bin, 8);
  const std::uint32_t n = *in.u32();
  std::vector<Bm25Index> indexes;
  absl::flat_hash_set<std::string> fields;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::optional<Bm25Index> index = decode_record(in, postings_of);
    if (!index || !fields.insert(index->field()).second) return std::nullopt;
    indexes.push_back(std::move(*index));
  }
  if (in.left() != 0) return std::nullopt;
  return indexes;
}

}  // namespace varnoke
