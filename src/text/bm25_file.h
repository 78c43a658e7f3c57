// The stored form of the BM25 indexes: bm25.bin (magic "VRBM2501", one record per field with its
// totals, document lengths, id records and term directory) and one postings file per field
// (8-byte aligned posting lists of LEB128 node-id deltas and term frequencies, terms ascending).
// Encoding is deterministic: fields, ids and terms ascending, so the same documents give the
// same bytes whatever order they were written in.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/bm25.h"

namespace varnoke {

struct Bm25Files {
  std::string bin;
  std::vector<std::pair<std::string, std::string>> postings;  // (field, postings file bytes)
};

// The bytes of bm25.bin and of each field's postings file. Throws Error for a field name or term
// longer than 65535 bytes.
Bm25Files encode_bm25_files(std::span<const Bm25Index* const> indexes);

// Reads the indexes back. `postings_of(field)` gives the bytes of the field's postings file, or
// none when it cannot be read. None when either file is damaged or the two do not belong together
// (a record's totals, ids, lengths and postings must agree); never throws for their content.
std::optional<std::vector<Bm25Index>> decode_bm25_files(
    std::string_view bin, const std::function<std::optional<std::string>(std::string_view)>& postings_of);

// The posting list at (offset, length) of a postings file, into `list`; false when it lies outside
// the bytes or does not decode completely.
bool decode_posting_list(std::string_view postings, std::uint64_t offset, std::uint32_t length,
                         std::vector<Bm25Posting>& list);

}  // namespace varnoke
