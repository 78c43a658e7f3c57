#include "text/bm25_build.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace varnoke {

namespace {

// Fewer documents than this per thread are counted faster than a thread starts.
constexpr std::size_t kDocumentsPerThread = 4096;

// Runs `work(0)` on the caller's thread and `work(1)` … `work(n - 1)` on threads of their own; a
// failure on any is thrown once all have ended.
template <typename Work>
void run_on_threads(std::size_t n, Work work) {
  std::vector<std::exception_ptr> failures(n);
  auto guarded = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  try {
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(guarded, i);
  } catch (...) {
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  guarded(0);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

Bm25Build::Bm25Build(std::string field) : index_(std::move(field)) {}
Bm25Build::~Bm25Build() = default;

void Bm25Build::count(Stretch& stretch, std::size_t first, std::size_t last, ReadStretch read) {
  Bm25Index& terms = stretch.own_terms ? *stretch.own_terms : index_;
  read(first, last, [&](NodeId id, std::string_view text) {
    const std::uint32_t length = terms.count_terms(text);
    const std::vector<Bm25Index::Run>& runs = terms.scratch_.runs;
    stretch.documents.push_back(Pending{id, length, static_cast<std::uint32_t>(runs.size())});
    stretch.runs.insert(stretch.runs.end(), runs.begin(), runs.end());
  });
}

void Bm25Build::add_documents(std::size_t documents, std::size_t threads, ReadStretch read) {
  const std::size_t n = std::max<std::size_t>(1, std::min(threads, documents / kDocumentsPerThread));
  const std::size_t base = stretches_.size();
  stretches_.resize(base + n);
  for (std::size_t s = 1; s < n; ++s) stretches_[base + s].own_terms = std::make_unique<Bm25Index>(std::string());
  run_on_threads(n,
                 [&](std::size_t s) { count(stretches_[base + s], documents * s / n, documents * (s + 1) / n, read); });
  for (std::size_t s = 1; s < n; ++s) renumber(stretches_[base + s]);
}

// The stretch's terms take index_'s numbers, its new ones numbered next in the order it met them:
// the numbering put_document would have given, as the stretches before it are numbered already.
void Bm25Build::renumber(Stretch& stretch) {
  const TermTable& own = stretch.own_terms->term_ids_;
  std::vector<std::uint32_t> number(own.size());
  for (std::uint32_t t = 0; t < own.size(); ++t) {
    number[t] = index_.term_slot(own.text(t), TermTable::hash(own.text(t)));
  }
  for (Bm25Index::Run& run : stretch.runs) run.term = number[run.term];
  stretch.own_terms.reset();
}

// Postings go to their terms in document order, as put_document appends them.
void Bm25Build::lay_out_postings() {
  std::vector<std::uint32_t> counts(index_.terms_.size(), 0);
  for (const Stretch& stretch : stretches_) {
    for (const Bm25Index::Run& run : stretch.runs) ++counts[run.term];
  }
  for (std::uint32_t term = 0; term < counts.size(); ++term) index_.terms_[term].postings.reserve(counts[term]);
  constexpr std::size_t kAhead = 16;  // runs between asking for a term's list and appending to it
  for (const Stretch& stretch : stretches_) {
    const Bm25Index::Run* run = stretch.runs.data();
    const Bm25Index::Run* const runs_end = run + stretch.runs.size();
    for (std::size_t d = 0; d < stretch.documents.size(); ++d) {
      if (d + 4 < stretch.documents.size()) index_.docs_.prefetch(stretch.documents[d + 4].id);
      const Pending& pending = stretch.documents[d];
      const std::span<const Bm25Index::Run> runs(run, pending.runs);
      run += pending.runs;
      const auto [at, fresh] = index_.docs_.try_emplace(pending.id);
      if (!fresh) {
        index_.place_document(pending.id, pending.length, runs);
        continue;
      }
      Bm25Index::Document& doc = at->second;
      doc.length = pending.length;
      index_.total_len_ += pending.length;
      doc.terms.reserve(runs.size());
      for (std::size_t k = 0; k < runs.size(); ++k) {
        const Bm25Index::Run* next = &runs[k];
        if (next + 2 * kAhead < runs_end) __builtin_prefetch(&index_.terms_[next[2 * kAhead].term]);
        if (next + kAhead < runs_end) {
          const std::vector<Bm25DocPosting>& ahead = index_.terms_[next[kAhead].term].postings;
          __builtin_prefetch(ahead.data() + ahead.size(), 1);
        }
        std::vector<Bm25DocPosting>& postings = index_.terms_[runs[k].term].postings;
        doc.terms.push_back(Bm25Index::TermEntry{runs[k].term, static_cast<std::uint32_t>(postings.size())});
        postings.push_back(Bm25DocPosting{pending.id, runs[k].tf, pending.length});
      }
    }
  }
}

Bm25Index Bm25Build::finish() && {
  lay_out_postings();
  stretches_.clear();
  return std::move(index_);
}

}  // namespace varnoke
