#include "text/bm25_build.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "common/worker_threads.h"

namespace varnoke {

namespace {

bool ran_out_of_memory(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Bm25Build::Bm25Build(std::string field) : index_(std::move(field)) {}
Bm25Build::~Bm25Build() = default;

// A document's runs go whole into the stretch's last block, or a new one.
void Bm25Build::Stretch::append_runs(std::span<const Bm25Index::Run> runs) {
  if (run_blocks.empty() || run_blocks.back().capacity() - run_blocks.back().size() < runs.size()) {
    run_blocks.emplace_back().reserve(std::max(kRunBlock, runs.size()));
  }
  run_blocks.back().insert(run_blocks.back().end(), runs.begin(), runs.end());
}

Bm25Build::Rest::Range Bm25Build::Rest::take_block() {
  const std::scoped_lock lock(mutex_);
  const std::size_t first = next_;
  next_ = std::min(end_, next_ + block_);
  return {first, next_};
}

std::size_t Bm25Build::Rest::left() {
  const std::scoped_lock lock(mutex_);
  return halved_ ? 0 : end_ - next_;
}

Bm25Build::Rest::Range Bm25Build::Rest::take_second_half() {
  const std::scoped_lock lock(mutex_);
  if (halved_ || end_ - next_ < 2 * kBlock) return {end_, end_};
  halved_ = true;
  const std::size_t last = end_;
  end_ = next_ + (end_ - next_) / 2;
  return {end_, last};
}

void Bm25Build::count(Stretch& stretch, std::size_t first, std::size_t last, ReadStretch read) {
  Bm25Index& terms = stretch.own_terms ? *stretch.own_terms : index_;
  read(first, last, [&](NodeId id, std::optional<std::string_view> text) {
    if (!text) {
      stretch.documents.push_back(Pending{id, 0, 0, true});
      return;
    }
    const std::uint32_t length = terms.count_terms(*text);
    const std::vector<Bm25Index::Run>& runs = terms.scratch_.runs;
    stretch.documents.push_back(Pending{id, length, static_cast<std::uint32_t>(runs.size()), false});
    stretch.append_runs(runs);
    if (stretch.postings.size() < terms.terms_.size()) stretch.postings.resize(terms.terms_.size());
    for (const Bm25Index::Run& run : runs) ++stretch.postings[run.term];
  });
}

void Bm25Build::count_rests(std::size_t base, std::span<Rest> rests, std::optional<std::size_t> own, ReadStretch read) {
  if (own) {
    stretches_[base + 2 * *own].documents.reserve(rests[*own].left());
    for (Rest::Range block = rests[*own].take_block(); block.first < block.second; block = rests[*own].take_block())
      count(stretches_[base + 2 * *own], block.first, block.second, read);
  }
  for (;;) {
    std::size_t most = 0;
    for (std::size_t r = 1; r < rests.size(); ++r) {
      if (rests[r].left() > rests[most].left()) most = r;
    }
    const Rest::Range half = rests[most].take_second_half();
    if (half.first == half.second) return;
    Stretch& stretch = stretches_[base + 2 * most + 1];
    stretch.documents.reserve(half.second - half.first);
    count(stretch, half.first, half.second, read);
  }
}

std::size_t Bm25Build::add_stretches(std::size_t count) {
  const std::size_t base = stretches_.size();
  stretches_.resize(base + count);
  for (std::size_t s = 1; s < count; ++s) {
    stretches_[base + s].own_terms = std::make_unique<Bm25Index>(std::string());
  }
  return base;
}

void Bm25Build::add_documents(std::size_t documents, std::size_t threads, ReadStretch read) {
  for (const std::exception_ptr& failure : count_stretches(documents, threads, read, std::nullopt, nullptr)) {
    if (failure) std::rethrow_exception(failure);
  }
}

bool Bm25Build::add_documents_beside(std::size_t documents, std::size_t threads, ReadStretch read,
                                     absl::FunctionRef<void()> alongside) {
  std::exception_ptr alongside_failure;
  const std::vector<std::exception_ptr> failures =
      count_stretches(documents, threads, read, alongside, &alongside_failure);
  if (alongside_failure) std::rethrow_exception(alongside_failure);
  bool counted = true;
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    if (!ran_out_of_memory(failure)) std::rethrow_exception(failure);
    counted = false;
  }
  return counted;
}

std::vector<std::exception_ptr> Bm25Build::count_stretches(std::size_t documents, std::size_t threads, ReadStretch read,
                                                           std::optional<absl::FunctionRef<void()>> alongside,
                                                           std::exception_ptr* alongside_failure) {
  const std::size_t n = std::max<std::size_t>(1, std::min(threads, documents / kDocumentsPerThread));
  // Stretch 2s holds what thread s counts of its share, 2s + 1 the second half another takes of it.
  const std::size_t base = add_stretches(2 * n);
  std::vector<Rest> rests(n);
  // One thread alone counts its share in one go.
  const std::size_t block = n + (alongside ? 1 : 0) > 1 ? Rest::kBlock : documents;
  for (std::size_t s = 0; s < n; ++s) rests[s].start(documents * s / n, documents * (s + 1) / n, block);
  threads_ = std::max(threads_, n + (alongside ? 1 : 0));
  const std::size_t first = alongside ? 1 : 0;  // the thread slot of the first share
  std::vector<std::exception_ptr> failures = run_on_threads(first + n, [&](std::size_t slot) {
    if (slot < first) {
      try {
        (*alongside)();
      } catch (...) {
        *alongside_failure = std::current_exception();
        return;
      }
    }
    count_rests(base, rests, slot < first ? std::nullopt : std::optional(slot - first), read);
  });
  if (std::all_of(failures.begin(), failures.end(), [](const auto& f) { return f == nullptr; })) {
    for (std::size_t s = 0; s < 2 * n; ++s) renumber(stretches_[base + s]);
  }
  return failures;
}

// The stretch's terms take index_'s numbers, its new ones numbered next in the order it met them:
// the numbering put_document would have given, as the stretches before it are numbered already. Its
// tally of postings by term joins the build's.
void Bm25Build::renumber(Stretch& stretch) {
  if (postings_.size() < index_.terms_.size()) postings_.resize(index_.terms_.size());
  if (!stretch.own_terms) {
    for (std::uint32_t term = 0; term < stretch.postings.size(); ++term) postings_[term] += stretch.postings[term];
    stretch.postings = {};
    return;
  }
  const TermTable& own = stretch.own_terms->term_ids_;
  std::vector<std::uint32_t> number(own.size());
  for (std::uint32_t t = 0; t < own.size(); ++t) {
    number[t] = index_.term_slot(own.text(t), TermTable::key(own.text(t)));
  }
  postings_.resize(index_.terms_.size());
  for (std::uint32_t t = 0; t < stretch.postings.size(); ++t) postings_[number[t]] += stretch.postings[t];
  for (Stretch::RunBlock& block : stretch.run_blocks) {
    for (Bm25Index::Run& run : block) run.term = number[run.term];
  }
  stretch.postings = {};
  stretch.own_terms.reset();
}

// Calls visit(pending, runs, end) for every document in the order added, `end` being the end of the
// block holding its runs (null for a document without a text). The runs are read back as
// append_runs placed them. `ask_ahead`: each document's entry in the index is asked for a few
// documents before.
template <class Visit>
void Bm25Build::for_each_document(bool ask_ahead, Visit&& visit) const {
  for (const Stretch& stretch : stretches_) {
    std::size_t block = 0;
    std::size_t at = 0;
    for (std::size_t d = 0; d < stretch.documents.size(); ++d) {
      if (ask_ahead && d + 4 < stretch.documents.size()) index_.docs_.prefetch(stretch.documents[d + 4].id);
      const Pending& pending = stretch.documents[d];
      if (pending.absent) {
        visit(pending, std::span<const Bm25Index::Run>(), nullptr);
        continue;
      }
      if (stretch.run_blocks[block].size() - at < pending.runs) {
        ++block;
        at = 0;
      }
      const Stretch::RunBlock& runs = stretch.run_blocks[block];
      visit(pending, std::span<const Bm25Index::Run>(runs).subspan(at, pending.runs), runs.data() + runs.size());
      at += pending.runs;
    }
  }
}

// The lists of terms [first, last) allocated at their final sizes, `counts` by term.
void Bm25Build::reserve_postings(const std::vector<std::uint32_t>& counts, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t term = first; term < last; ++term) index_.terms_[term].postings.reserve(counts[term]);
}

// Postings go to their terms in document order, as put_document appends them.
void Bm25Build::lay_out_postings() {
  std::vector<std::uint32_t> counts = std::move(postings_);
  counts.resize(index_.terms_.size());
  if (threads_ > 1 && lay_out_apart(counts)) return;
  reserve_postings(counts, 0, static_cast<std::uint32_t>(counts.size()));
  for_each_document(true, [&](const Pending& pending, std::span<const Bm25Index::Run> runs, const Bm25Index::Run* end) {
    if (pending.absent) {
      index_.remove_document(pending.id);
    } else {
      lay_out_document(pending, runs, end);
    }
  });
}

// When every document is new to the index, the documents' entries and term lists are made on the
// caller's thread while the postings are appended on others, split by term into ranges of about
// equal postings. Each side reads the documents in order, so lists and postings are those of one
// pass. False, the index left as it was, when a document replaces or removes one.
bool Bm25Build::lay_out_apart(const std::vector<std::uint32_t>& counts) {
  if (!index_.docs_.empty()) return false;
  std::size_t documents = 0;
  for (const Stretch& stretch : stretches_) documents += stretch.documents.size();
  index_.reserve(documents);
  const std::vector<std::uint32_t> bounds = term_ranges(counts, threads_ - 1);
  bool fresh = true;
  const std::vector<std::exception_ptr> failures = run_on_threads(threads_, [&](std::size_t slot) {
    if (slot == 0) {
      fresh = lay_out_term_lists();
    } else {
      lay_out_term_postings(counts, bounds[slot - 1], bounds[slot]);
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (fresh) return true;
  index_.docs_.clear();
  for (Bm25Index::Term& term : index_.terms_) term.postings.clear();  // their room stays
  return false;
}

// `ranges` + 1 bounds of term numbers, from 0 to the last term's end, each range holding about the
// same number of postings.
std::vector<std::uint32_t> Bm25Build::term_ranges(const std::vector<std::uint32_t>& counts, std::size_t ranges) {
  std::uint64_t total = 0;
  for (const std::uint32_t count : counts) total += count;
  std::vector<std::uint32_t> bounds{0};
  std::uint64_t sum = 0;
  for (std::uint32_t term = 0; term < counts.size() && bounds.size() < ranges; ++term) {
    sum += counts[term];
    if (sum * ranges >= total * bounds.size()) bounds.push_back(term + 1);
  }
  while (bounds.size() <= ranges) bounds.push_back(static_cast<std::uint32_t>(counts.size()));
  return bounds;
}

// Each document's entry and term list, with the place of its posting in each term's list: the
// postings of that term before it in document order. False at the first document that replaces or
// removes one (the entries made stay).
bool Bm25Build::lay_out_term_lists() {
  std::vector<std::uint32_t> next(index_.terms_.size(), 0);
  std::uint64_t total = 0;  // added once at the end: the index's fields share a cache line
  bool fresh = true;
  for_each_document(true, [&](const Pending& pending, std::span<const Bm25Index::Run> runs, const Bm25Index::Run*) {
    if (!fresh) return;
    const auto [at, added] =
        pending.absent ? std::pair(index_.docs_.end(), false) : index_.docs_.try_emplace(pending.id);
    if (!added) {
      fresh = false;
      return;
    }
    Bm25Index::Document& doc = at->second;
    doc.length = pending.length;
    total += pending.length;
    doc.terms.reserve(runs.size());
    for (const Bm25Index::Run& run : runs) doc.terms.push_back(Bm25Index::TermEntry{run.term, next[run.term]++});
  });
  if (fresh) index_.total_len_ += total;
  return fresh;
}

// The postings of terms [first, last), appended in document order to lists allocated first.
void Bm25Build::lay_out_term_postings(const std::vector<std::uint32_t>& counts, std::uint32_t first,
                                      std::uint32_t last) {
  reserve_postings(counts, first, last);
  Bm25Index::Term* const terms =
      index_.terms_.data();  // not read back from the index, which the other thread writes beside
  for_each_document(
      false, [&](const Pending& pending, std::span<const Bm25Index::Run> runs, const Bm25Index::Run* end) {
        constexpr std::size_t kAhead = 16;  // runs between asking for a term's list and appending to it
        for (const Bm25Index::Run& run : runs) {
          if (end - &run > static_cast<std::ptrdiff_t>(kAhead) && (&run)[kAhead].term - first < last - first) {
            const std::vector<Bm25DocPosting>& ahead = terms[(&run)[kAhead].term].postings;
            __builtin_prefetch(ahead.data() + ahead.size(), 1);
          }
          if (run.term - first >= last - first) continue;
          terms[run.term].postings.push_back(Bm25DocPosting{pending.id, run.tf, pending.length});
        }
      });
}

// `end`: the end of the block holding the runs, which later runs are asked for ahead up to.
void Bm25Build::lay_out_document(const Pending& pending, std::span<const Bm25Index::Run> runs,
                                 const Bm25Index::Run* end) {
  const auto [at, fresh] = index_.docs_.try_emplace(pending.id);
  if (!fresh) {
    index_.place_document(pending.id, pending.length, runs);
    return;
  }
  Bm25Index::Document& doc = at->second;
  doc.length = pending.length;
  index_.total_len_ += pending.length;
  doc.terms.reserve(runs.size());
  constexpr std::size_t kAhead = 16;  // runs between asking for a term's list and appending to it
  for (const Bm25Index::Run& run : runs) {
    if (end - &run > static_cast<std::ptrdiff_t>(2 * kAhead))
      __builtin_prefetch(&index_.terms_[(&run)[2 * kAhead].term]);
    if (end - &run > static_cast<std::ptrdiff_t>(kAhead)) {
      const std::vector<Bm25DocPosting>& ahead = index_.terms_[(&run)[kAhead].term].postings;
      __builtin_prefetch(ahead.data() + ahead.size(), 1);
    }
    std::vector<Bm25DocPosting>& postings = index_.terms_[run.term].postings;
    doc.terms.push_back(Bm25Index::TermEntry{run.term, static_cast<std::uint32_t>(postings.size())});
    postings.push_back(Bm25DocPosting{pending.id, run.tf, pending.length});
  }
}

Bm25Index Bm25Build::finish() && {
  lay_out_postings();
  stretches_.clear();
  return std::move(index_);
}

}  // namespace varnoke
