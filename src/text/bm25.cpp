#include "text/bm25.h"

#include <algorithm>
#include <cmath>

#include "common/safe_hash.h"
#include "text/analyze.h"

namespace varnoke {

double bm25_idf(double n, double df) {
  const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
  return idf > 0.0 ? idf : 0.0;  // a NaN fails the test too
}

std::uint32_t Bm25Index::term_slot(std::string_view text, TermTable::Key key) {
  const std::uint32_t known = term_ids_.find(text, key);
  if (known != TermTable::kNone) return known;
  // The postings first: a failed add then takes them back, and term numbers stay postings indexes.
  terms_.emplace_back();
  try {
    return term_ids_.add(text, key);
  } catch (...) {
    terms_.pop_back();
    throw;
  }
}

void Bm25Index::add_posting(NodeId id, Document& doc, std::uint32_t term, std::uint32_t tf) {
  Term& entry = terms_[term];
  doc.terms.push_back(TermEntry{term, static_cast<std::uint32_t>(entry.postings.size())});
  entry.postings.push_back(Bm25DocPosting{id, tf, doc.length});
  entry.blocks.reset();
}

void Bm25Index::drop_postings(NodeId id, const Document& doc) {
  for (const TermEntry& entry : doc.terms) {
    terms_[entry.term].blocks.reset();
    std::vector<Bm25DocPosting>& postings = terms_[entry.term].postings;
    const Bm25DocPosting moved = postings.back();
    postings.pop_back();
    if (moved.id == id) continue;  // it was the last one
    postings[entry.position] = moved;
    // The moved posting's document records where its posting for this term now lies.
    for (TermEntry& other : docs_.find(moved.id)->second.terms) {
      if (other.term == entry.term) {
        other.position = entry.position;
        break;
      }
    }
  }
}

std::uint32_t Bm25Index::count_terms(std::string_view text) {
  // The words are first gathered into the document's distinct terms in a small table of its own,
  // which stays in the nearest cache; only each distinct term is then looked up in the term table.
  // Those lookups depend on nothing before them, so on a large index their misses overlap, and the
  // slot of each is asked for when its word is first met.
  Scratch& s = scratch_;
  const std::size_t count = cut_words(text, s.lowered, s.words);
  auto word = [&](std::size_t i) { return std::string_view(s.lowered.data() + s.words[i].start, s.words[i].length); };
  // Two words of equal keys are the same when their lengths are, up to 8 bytes (the head holds them).
  auto same = [](std::string_view a, std::string_view b) { return a.size() == b.size() && (a.size() <= 8 || a == b); };
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  if (s.local.size() < size) s.local.resize(size);
  std::fill_n(s.local.begin(), size, kFreeLocal);
  const std::size_t mask = size - 1;
  s.runs.clear();
  s.keys.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view w = word(i);
    const TermTable::Key key = TermTable::padded_key(w.data(), w.size());  // cut_words leaves room to read
    for (std::size_t at = key.hash & mask;; at = (at + 1) & mask) {
      std::uint32_t& local = s.local[at];
      if (local == kFreeLocal) {
        local = static_cast<std::uint32_t>(s.runs.size());
        s.runs.push_back(Run{static_cast<std::uint32_t>(i), 1});  // numbered below
        s.keys.push_back(key);
        term_ids_.prefetch(key.hash);
        break;
      }
      const TermTable::Key& seen = s.keys[local];
      if (seen.hash == key.hash && seen.head == key.head && same(word(s.runs[local].term), w)) {
        ++s.runs[local].tf;
        break;
      }
    }
  }
  // In order of first appearance, as put_document numbers new terms.
  for (std::size_t r = 0; r < s.runs.size(); ++r) s.runs[r].term = term_slot(word(s.runs[r].term), s.keys[r]);
  return static_cast<std::uint32_t>(count);
}

void Bm25Index::put_document(NodeId id, std::string_view text) {
  docs_.prefetch(id);
  const std::uint32_t length = count_terms(text);
  place_document(id, length, scratch_.runs);
}

void Bm25Index::place_document(NodeId id, std::uint32_t length, std::span<const Run> runs) {
  for (const Run& run : runs) __builtin_prefetch(&terms_[run.term]);
  Document& doc = docs_[id];
  total_len_ -= doc.length;
  drop_postings(id, doc);
  doc.terms.clear();
  doc.length = length;
  for (const Run& run : runs) {
    const std::vector<Bm25DocPosting>& postings = terms_[run.term].postings;
    __builtin_prefetch(postings.data() + postings.size(), 1);
  }
  doc.terms.reserve(runs.size());
  for (const Run& run : runs) add_posting(id, doc, run.term, run.tf);
  total_len_ += doc.length;
}

void Bm25Index::remove_document(NodeId id) {
  auto found = docs_.find(id);
  if (found == docs_.end()) return;
  const Document doc = std::move(found->second);
  docs_.erase(found);
  drop_postings(id, doc);
  total_len_ -= doc.length;
}

std::vector<const Bm25Index::Term*> Bm25Index::query_terms(std::string_view query) const {
  std::vector<const Term*> out;
  // A term's number stands for its text; queries hold few words, so a list finds repeats.
  std::vector<std::uint32_t> seen;
  for (const std::string& token : tokenize_words(query)) {
    const std::uint32_t term = term_ids_.find(token);
    if (term == TermTable::kNone || std::find(seen.begin(), seen.end(), term) != seen.end()) continue;
    seen.push_back(term);
    const Term& entry = terms_[term];
    if (!entry.postings.empty()) out.push_back(&entry);
  }
  return out;
}

absl::flat_hash_map<NodeId, double> Bm25Index::score_map(std::string_view query) const {
  absl::flat_hash_map<NodeId, double> scores;
  if (docs_.empty()) return scores;
  const double n = static_cast<double>(docs_.size());
  const double avgdl = average_length();
  for (const Term* term : query_terms(query)) {
    const double idf = bm25_idf(n, static_cast<double>(term->postings.size()));
    reserve_whole(scores, scores.size() + term->postings.size());
    for (const Bm25DocPosting& p : term->postings) scores[p.id] += bm25_term_score(idf, p.tf, p.length, avgdl);
  }
  return scores;
}

absl::flat_hash_map<NodeId, double> Bm25Index::score_map(std::string_view query, std::span<const NodeId> ids) const {
  absl::flat_hash_map<NodeId, double> scores;
  if (docs_.empty()) return scores;
  const std::vector<const Term*> terms = query_terms(query);
  std::size_t postings = 0;
  for (const Term* term : terms) postings += term->postings.size();
  // A document's terms are scanned whole: worth it only while the ids are few beside the postings.
  if (ids.size() * 8 >= postings) return score_map(query);
  const double n = static_cast<double>(docs_.size());
  const double avgdl = average_length();
  std::vector<std::uint32_t> numbers;
  std::vector<double> idfs;
  for (const Term* term : terms) {
    numbers.push_back(static_cast<std::uint32_t>(term - terms_.data()));
    idfs.push_back(bm25_idf(n, static_cast<double>(term->postings.size())));
  }
  reserve_whole(scores, ids.size());
  for (NodeId id : ids) {
    const auto doc = docs_.find(id);
    if (doc == docs_.end()) continue;
    // Weights added in query order from 0, as score_map adds them.
    double score = 0.0;
    bool held = false;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      for (const TermEntry& entry : doc->second.terms) {
        if (entry.term != numbers[i]) continue;
        const Bm25DocPosting& p = terms_[entry.term].postings[entry.position];
        score += bm25_term_score(idfs[i], p.tf, p.length, avgdl);
        held = true;
        break;
      }
    }
    if (held) scores[id] = score;
  }
  return scores;
}

std::vector<Bm25Hit> Bm25Index::score(std::string_view query) const {
  const absl::flat_hash_map<NodeId, double> scores = score_map(query);
  std::vector<Bm25Hit> hits;
  hits.reserve(scores.size());
  for (const auto& [id, score] : scores) hits.push_back(Bm25Hit{id, score});
  std::sort(hits.begin(), hits.end(), [](const Bm25Hit& a, const Bm25Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  return hits;
}

std::vector<Bm25Hit> Bm25Index::top(std::string_view query, std::uint64_t k, const Bm25TopOptions& options) const {
  if (docs_.empty() || k == 0) return {};
  const double n = static_cast<double>(docs_.size());
  std::vector<Bm25TopTerm> terms;
  for (const Term* term : query_terms(query)) {
    if (!term->blocks) term->blocks = std::make_unique<const Bm25Blocks>(term->postings);
    terms.push_back(Bm25TopTerm{term->blocks.get(), bm25_idf(n, static_cast<double>(term->postings.size()))});
  }
  return bm25_top_k(terms, average_length(), std::min<std::uint64_t>(k, docs_.size()), options);
}

std::vector<std::pair<NodeId, std::uint32_t>> Bm25Index::sorted_documents() const {
  std::vector<std::pair<NodeId, std::uint32_t>> out;
  out.reserve(docs_.size());
  for (const auto& [id, doc] : docs_) out.emplace_back(id, doc.length);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string_view, std::vector<Bm25Posting>>> Bm25Index::sorted_terms() const {
  std::vector<std::pair<std::string_view, std::vector<Bm25Posting>>> out;
  for (std::uint32_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    if (term.postings.empty()) continue;
    std::vector<Bm25Posting> postings;
    postings.reserve(term.postings.size());
    for (const Bm25DocPosting& p : term.postings) postings.push_back(Bm25Posting{p.id, p.tf});
    std::sort(postings.begin(), postings.end(), [](const Bm25Posting& a, const Bm25Posting& b) { return a.id < b.id; });
    out.emplace_back(term_ids_.text(t), std::move(postings));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool Bm25Index::lengths_match_postings() const {
  for (const auto& [id, doc] : docs_) {
    std::uint64_t sum = 0;
    for (const TermEntry& entry : doc.terms) sum += terms_[entry.term].postings[entry.position].tf;
    if (sum != doc.length) return false;
  }
  return true;
}

}  // namespace varnoke
