// Bm25Load: a BM25 index made from its stored parts, as a loaded file gives them: the documents
// with their lengths, then each term's postings ascending by id. Each term's list
// and each document's term list are allocated once at their final sizes, and the term frequencies
// are summed against the documents' lengths as they come, so the parts are checked in the same pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/node_id.h"
#include "text/bm25.h"

namespace varnoke {

class Bm25Load {
 public:
  // Makes room for `documents` documents, each to be added before any term.
  Bm25Load(std::string field, std::size_t documents);

  // False when `id` was added before, or all documents are.
  bool add_document(NodeId id, std::uint32_t length);
  // False when a posting names no document added, the ids do not ascend, or the term was added
  // before with postings. A term without postings adds nothing.
  bool add_term(std::string_view term, std::span<const Bm25Posting> postings);
  // The index, or none when fewer documents were added than room was made for, or some document's
  // term frequencies do not sum to its length.
  std::optional<Bm25Index> finish() &&;

 private:
  // What the postings tell of a document so far; one place, which each posting reads once.
  struct Tally {
    std::uint32_t length;  // as the documents give it
    std::uint32_t terms = 0;
    std::uint64_t tf_sum = 0;
  };

  Bm25Index index_;
  std::vector<NodeId> ids_;     // in the order added: a document's number is its place here
  std::vector<Tally> tallies_;  // by document number
  absl::flat_hash_map<NodeId, std::uint32_t> numbers_;
  std::size_t documents_;
  std::vector<std::uint32_t> posting_of_;  // every posting's document number, terms in order
};

}  // namespace varnoke
