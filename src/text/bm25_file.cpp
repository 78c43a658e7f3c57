#include "text/bm25_file.h"

#include <algorithm>
#include <bit>

#include "absl/container/flat_hash_set.h"
#include "common/coding.h"
#include "common/error.h"
#include "common/utf8.h"
#include "text/bm25_load.h"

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

// read_uleb128 without a check for the end at each byte while ten or more bytes are left, the
// first eight taken in one load: the load of a large index reads millions of values, most of them
// node-id deltas of 6 to 10 bytes.
[[gnu::always_inline]] inline bool leb128(const char*& in, const char* end, std::uint64_t& out) {
  if (end - in < 10) return read_uleb128(in, end, out);
  const std::uint64_t word = load_u64(in);
  const std::uint64_t stops = ~word & 0x8080808080808080ULL;
  const int bytes = stops == 0 ? 8 : std::countr_zero(stops) / 8 + 1;
  std::uint64_t x = (bytes == 8 ? word : word & ((std::uint64_t{1} << (8 * bytes)) - 1)) & 0x7F7F7F7F7F7F7F7FULL;
  // The 7-bit groups moved together: pairs, then fours, then all eight.
  x = (x & 0x007F007F007F007FULL) | ((x & 0x7F007F007F007F00ULL) >> 1);
  x = (x & 0x00003FFF00003FFFULL) | ((x & 0x3FFF00003FFF0000ULL) >> 2);
  x = (x & 0x000000000FFFFFFFULL) | ((x & 0x0FFFFFFF00000000ULL) >> 4);
  in += bytes;
  if (stops == 0) {  // a ninth byte, and a tenth giving bit 63
    const auto ninth = static_cast<std::uint8_t>(*in++);
    x |= static_cast<std::uint64_t>(ninth & 0x7F) << 56;
    if (ninth >= 0x80) {
      const auto tenth = static_cast<std::uint8_t>(*in++);
      if (tenth >= 0x80) return false;
      x |= static_cast<std::uint64_t>(tenth & 1) << 63;
    }
  }
  out = x;
  return true;
}

std::optional<std::string_view> short_text(ByteReader& in) {
  const auto length = in.u16();
  if (!length) return std::nullopt;
  const auto text = in.bytes(*length);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// One record, checked against its postings file: lengths and ids agree with the totals, ids
// ascend, every term's list lies in the file and names known documents in ascending order, and each
// document's frequencies sum to its length. A file left from other documents fails these checks.
// `list` is room for the posting lists, reused from one to the next.
std::optional<Bm25Index> decode_record(ByteReader& in,
                                       const std::function<std::optional<std::string>(std::string_view)>& postings_of,
                                       std::vector<Bm25Posting>& list) {
  const auto field = short_text(in);
  if (!field) return std::nullopt;
  const auto doc_count = in.u64();
  const auto total_len = in.u64();
  const auto m = in.u32();
  if (!doc_count || !total_len || !m || *m != *doc_count || in.left() / 4 < *m) return std::nullopt;
  std::vector<std::uint32_t> lengths(*m);
  std::uint64_t lengths_sum = 0;
  for (std::uint32_t& length : lengths) {
    length = *in.u32();
    lengths_sum += length;
  }
  // Every document is named once below, so the lengths' sum is the documents'.
  const auto k = in.u32();
  if (!k || *k != *m || in.left() / 12 < *k || lengths_sum != *total_len) return std::nullopt;
  Bm25Load load{std::string(*field), *m};
  std::vector<bool> used(*m, false);
  for (std::uint32_t i = 0; i < *k; ++i) {
    const NodeId id = *in.u64();
    const std::uint32_t doc = *in.u32();
    if (doc >= *m || used[doc] || !load.add_document(id, lengths[doc])) return std::nullopt;
    used[doc] = true;
  }
  const auto t = in.u32();
  if (!t) return std::nullopt;
  const std::optional<std::string> postings = postings_of(*field);
  if (!postings) return std::nullopt;
  for (std::uint32_t i = 0; i < *t; ++i) {
    const auto term = short_text(in);
    const auto offset = in.u64();
    const auto length = in.u32();
    if (!term || !offset || !length) return std::nullopt;
    if (!decode_posting_list(*postings, *offset, *length, list) || !load.add_term(*term, list)) return std::nullopt;
  }
  return std::move(load).finish();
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

bool decode_posting_list(std::string_view postings, std::uint64_t offset, std::uint32_t length,
                         std::vector<Bm25Posting>& list) {
  list.clear();
  if (!range_fits(postings.size(), offset, length) || length < 4) return false;
  const char* in = postings.data() + offset;
  const char* const end = in + length;
  const std::uint32_t count = load_u32(in);
  in += 4;
  if (count > length) return false;
  list.reserve(count);
  NodeId id = 0;
  while (in != end) {
    std::uint64_t delta = 0;
    std::uint64_t tf = 0;
    if (!leb128(in, end, delta) || !leb128(in, end, tf) || tf > 0xFFFFFFFF) return false;
    id += delta;
    list.push_back(Bm25Posting{id, static_cast<std::uint32_t>(tf)});
  }
  return list.size() == count;
}

std::optional<std::vector<Bm25Index>> decode_bm25_files(
    std::string_view bin, const std::function<std::optional<std::string>(std::string_view)>& postings_of) {
  if (bin.size() < 12 || bin.substr(0, 8) != kMagic) return std::nullopt;
  ByteReader in(bin, 8);
  const std::uint32_t n = *in.u32();
  std::vector<Bm25Index> indexes;
  absl::flat_hash_set<std::string> fields;
  std::vector<Bm25Posting> list;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::optional<Bm25Index> index = decode_record(in, postings_of, list);
    if (!index || !fields.insert(index->field()).second) return std::nullopt;
    indexes.push_back(std::move(*index));
  }
  if (in.left() != 0) return std::nullopt;
  return indexes;
}

}  // namespace varnoke
