/*
 * Turns stored parts into a Bm25Index by giving documents dense numbers, resolving each posting's
 * id to such a number, and then inverting the postings into per-document term lists. Documents
 * must all come before terms, since a posting looks its document up at once. The tallies and
 * posting_of_ gathered on the way let finish check frequencies and build the lists without another
 * lookup. A false result can leave a term half added, so the load is then to be dropped.
 */
#include "text/bm25_load.h"

#include <algorithm>
#include <utility>

namespace varnoke {

Bm25Load::Bm25Load(std::string field, std::size_t documents) : index_(std::move(field)), documents_(documents) {
  ids_.reserve(documents);
  tallies_.reserve(documents);
  numbers_.reserve(documents);
}

bool Bm25Load::add_document(NodeId id, std::uint32_t length) {
  if (ids_.size() == documents_ || !numbers_.try_emplace(id, static_cast<std::uint32_t>(ids_.size())).second)
    return false;
  ids_.push_back(id);
  tallies_.push_back(Tally{length});
  return true;
}

bool Bm25Load::add_term(std::string_view term, std::span<const Bm25Posting> postings) {
  if (postings.empty()) return true;
  const TermTable::Key key = TermTable::key(term);
  if (index_.term_ids_.find(term, key) != TermTable::kNone) return false;
  const std::uint32_t slot = index_.term_slot(term, key);
  std::vector<Bm25DocPosting>& list = index_.terms_[slot].postings;
  list.reserve(postings.size());
  for (std::size_t i = 0; i < postings.size(); ++i) {
    const Bm25Posting& p = postings[i];
    // Ascending ids name each document once.
    if (i > 0 && p.id <= postings[i - 1].id) return false;
    if (i + 8 < postings.size()) numbers_.prefetch(postings[i + 8].id);
    const auto found = numbers_.find(p.id);
    if (found == numbers_.end()) return false;
    const std::uint32_t doc = found->second;
    Tally& tally = tallies_[doc];
    list.push_back(Bm25DocPosting{p.id, p.tf, tally.length});
    tally.tf_sum += p.tf;
    ++tally.terms;
    posting_of_.push_back(doc);
  }
  return true;
}

std::optional<Bm25Index> Bm25Load::finish() && {
  const std::size_t n = ids_.size();
  if (n != documents_) return std::nullopt;
  for (const Tally& tally : tallies_) {
    // Lengths 3 with frequencies 2 and 1 pass; a missing posting leaves the sum short and fails
    // here.
    if (tally.tf_sum != tally.length) return std::nullopt;
  }
  numbers_ = {};
  std::vector<std::vector<Bm25Index::TermEntry>> lists(n);
  for (std::size_t d = 0; d < n; ++d) lists[d].reserve(tallies_[d].terms);
  std::size_t at = 0;
  for (std::uint32_t term = 0; term < index_.terms_.size(); ++term) {
    const std::uint32_t size = static_cast<std::uint32_t>(index_.terms_[term].postings.size());
    for (std::uint32_t position = 0; position < size; ++position) {
      // posting_of_ was filled in this same term and position order, so one running index pairs
      // them. If term 0 names documents 0 and 2 and term 1 names 2, it holds 0, 2, 2, and document
      // 2 gets (0, 1), (1, 0).
      lists[posting_of_[at++]].push_back(Bm25Index::TermEntry{term, position});
    }
  }
  posting_of_ = {};
  index_.reserve(n);
  for (std::size_t d = 0; d < n; ++d) {
    index_.docs_.try_emplace(ids_[d], Bm25Index::Document{tallies_[d].length, std::move(lists[d])});
    index_.total_len_ += tallies_[d].length;
  }
  return std::move(index_);
}

}  // namespace varnoke
