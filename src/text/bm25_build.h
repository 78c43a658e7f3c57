// Bm25Build: a BM25 index made at once from documents read in stretches. Each stretch's terms are
// counted as put_document counts them, stretches on threads of their own where the caller allows (a
// thread done with its stretch takes over the second half of what another has left); at the end the
// postings are laid out, each term's list allocated once at its final size and each document's term
// list at its own. The index equals one made by put_document in document order: terms numbered by
// first appearance, postings in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/huge_page_allocator.h"
#include "common/node_id.h"
#include "text/bm25.h"

namespace varnoke {

class Bm25Build {
 public:
  // Fewer documents than this per thread are counted faster than a thread starts.
  static constexpr std::size_t kDocumentsPerThread = 4096;

  // Calls `visit(id, text)` for documents of [first, last), in order; a document without a text
  // (none) takes the place of one the id had before.
  using DocumentVisit = absl::FunctionRef<void(NodeId, std::optional<std::string_view>)>;
  using ReadStretch = absl::FunctionRef<void(std::size_t first, std::size_t last, DocumentVisit visit)>;

  explicit Bm25Build(std::string field);
  ~Bm25Build();

  // Makes room for `documents` documents in all.
  void reserve(std::size_t documents) { index_.reserve(documents); }
  // Adds documents [0, documents) of `read`, after those added before, counted on up to `threads`
  // threads (the caller's among them); `read` must allow as many calls at once. The index is the
  // same whatever the number. A document of an id added before replaces it.
  void add_documents(std::size_t documents, std::size_t threads, ReadStretch read);
  // As add_documents, the documents counted on `threads` threads of their own while the caller runs
  // `alongside` (and then counts beside them what they have left); a failure of `alongside` is thrown
  // once the counting has ended. False when the counting ran out of memory: the build is then to be
  // dropped, and `alongside` ran all the same.
  bool add_documents_beside(std::size_t documents, std::size_t threads, ReadStretch read,
                            absl::FunctionRef<void()> alongside);
  // The index of the documents added.
  Bm25Index finish() &&;

 private:
  struct Pending {
    NodeId id;
    std::uint32_t length;
    std::uint32_t runs;  // how many of its stretch's runs are its, following the previous ones'
    bool absent;         // the id has no text now
  };
  // The documents of one stretch and their terms. A stretch counted beside others numbers its terms
  // in an index of its own, renumbered into index_'s once all are counted. The runs lie in large
  // blocks that never move, each document's in one: a list grown by copying remaps its memory,
  // which stalls the other threads writing fresh memory meanwhile (the puts beside a count).
  struct Stretch {
    static constexpr std::size_t kRunBlock = std::size_t{1} << 20;

    std::unique_ptr<Bm25Index> own_terms;
    std::vector<Pending> documents;
    using RunBlock = std::vector<Bm25Index::Run, HugePageAllocator<Bm25Index::Run>>;
    std::vector<RunBlock> run_blocks;
    std::vector<std::uint32_t> postings;  // by term of its numbering: how many of its runs hold it

    void append_runs(std::span<const Bm25Index::Run> runs);
  };
  // The documents a counting thread has yet to count, [next, end) of the build's numbering. Its
  // thread takes them a block at a time; a thread done with its own stretch may take the second half
  // of the rest (once) into the stretch following this one, so that the threads end together.
  class Rest {
   public:
    static constexpr std::size_t kBlock = 256;          // taken at once where another thread may share the rest
    using Range = std::pair<std::size_t, std::size_t>;  // empty when first == second

    void start(std::size_t first, std::size_t last, std::size_t block) {
      next_ = first;
      end_ = last;
      block_ = block;
    }
    Range take_block();
    std::size_t left();
    // The second half of the rest, when it holds two blocks or more and was never halved.
    Range take_second_half();

   private:
    std::mutex mutex_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    std::size_t block_ = kBlock;
    bool halved_ = false;
  };

  // Makes `count` more stretches, the first numbering its terms in index_ (the stretches before it
  // are renumbered by then); returns where they begin.
  std::size_t add_stretches(std::size_t count);
  // Counts documents [0, documents) of `read` into new stretches on up to `threads` threads, and
  // runs `alongside`, when given, on a thread slot of its own before them, that slot then counting
  // beside them; returns the failure of each slot (`alongside`'s in *alongside_failure). After a
  // failure the stretches are left as they were when it came.
  std::vector<std::exception_ptr> count_stretches(std::size_t documents, std::size_t threads, ReadStretch read,
                                                  std::optional<absl::FunctionRef<void()>> alongside,
                                                  std::exception_ptr* alongside_failure);
  // Counts the rest `own` (when given) into stretch base + 2 × own, then second halves taken from the
  // others' rests, the half of rest r into stretch base + 2r + 1, until none is worth halving.
  void count_rests(std::size_t base, std::span<Rest> rests, std::optional<std::size_t> own, ReadStretch read);
  void count(Stretch& stretch, std::size_t first, std::size_t last, ReadStretch read);
  // Adds the stretch's postings by term to postings_, its terms numbered in index_ first when it has
  // terms of its own.
  void renumber(Stretch& stretch);
  template <class Visit>
  void for_each_document(bool ask_ahead, Visit&& visit) const;
  void reserve_postings(const std::vector<std::uint32_t>& counts, std::uint32_t first, std::uint32_t last);
  void lay_out_postings();
  void lay_out_document(const Pending& pending, std::span<const Bm25Index::Run> runs, const Bm25Index::Run* end);
  bool lay_out_apart(const std::vector<std::uint32_t>& counts);
  static std::vector<std::uint32_t> term_ranges(const std::vector<std::uint32_t>& counts, std::size_t ranges);
  bool lay_out_term_lists();
  void lay_out_term_postings(const std::vector<std::uint32_t>& counts, std::uint32_t first, std::uint32_t last);

  Bm25Index index_;
  std::vector<Stretch> stretches_;
  std::vector<std::uint32_t> postings_;  // by term of index_: the postings of the stretches counted
  std::size_t threads_ = 1;              // the most threads a count was given: the layout's
};

}  // namespace varnoke
