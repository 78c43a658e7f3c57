#include "core/put_ahead.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <vector>

#include "common/hash.h"
#include "common/worker_threads.h"
#include "core/database.h"

namespace varnoke {

namespace {

using Pair = std::array<std::string_view, 2>;

// Pairs taken at once by either thread.
constexpr std::size_t kChunk = 32;
// Chunks held at once: the preparing thread runs at most that far ahead of the stores, so what it
// writes is still in the caches when it is stored, in places used over and over.
constexpr std::size_t kRing = 8;
// A put takes about a microsecond: a smaller batch is stored before a thread has started.
constexpr std::size_t kMinPairs = 2048;
// How many puts ahead the caller's thread asks for a node's record.
constexpr std::size_t kPrefetchAhead = 4;

// Prepares one pair. A pair it cannot vouch for (a refused text, memory that ran out) is left for
// the caller's thread, whose put from the texts then fails exactly where a put on one thread would;
// a stored text over the size limit is refused by the store as any put's is.
void prepare(const Pair& pair, std::int64_t now, PreparedPut& put) {
  put.ready = false;
  try {
    const PutDocument& doc = put.doc.emplace(pair[1]);
    if (!doc.is_object()) return;
    put.id = seahash(pair[0]);
    put.collection = doc.collection();
    write_stamped_text(pair[0], doc, now, now, put.stored);
    PutDocument stored(put.stored, PutDocument::kTrusted);
    put.meta = Database::spatial_meta_of(stored);
    put.ready = true;
  } catch (const std::exception&) {
    return;  // left unprepared, as above
  }
}

// The chunks of a batch and the places they are prepared in. Chunk c is prepared in place
// c % kRing by whichever thread claims it (claims go in chunk order), once chunk c - kRing is
// stored; the caller's thread stores the chunks in order, each once it is prepared, and while it
// would wait for one it prepares the next chunk nobody has claimed.
class PutRing {
 public:
  PutRing(const Database& db, std::span<const Pair> pairs, std::int64_t now)
      : db_(db), pairs_(pairs), now_(now), chunks_((pairs.size() + kChunk - 1) / kChunk), places_(kRing * kChunk) {}

  // The preparing thread: claims and prepares chunks until none is left or the stores end.
  void prepare_ahead() {
    while (!ended_.load(std::memory_order_acquire)) {
      const std::size_t stored = stored_.load(std::memory_order_acquire);
      if (const std::optional<std::size_t> chunk = claim(stored)) {
        prepare_chunk(*chunk);
      } else if (next_.load(std::memory_order_relaxed) >= chunks_) {
        return;
      } else {
        stored_.wait(stored, std::memory_order_acquire);  // every place holds a chunk not yet stored
      }
    }
  }

  // The caller's thread: stores every pair in order until `store` throws.
  void store_all(absl::FunctionRef<void(std::size_t, PreparedPut&)> store) {
    const EndOfStores end(*this);
    for (std::size_t chunk = 0; chunk < chunks_; ++chunk) {
      wait_prepared(chunk);
      const std::size_t first = chunk * kChunk;
      const std::size_t last = std::min(first + kChunk, pairs_.size());
      PreparedPut* place = &places_[(chunk % kRing) * kChunk];
      for (std::size_t i = first; i < last; ++i) {
        if (i + kPrefetchAhead < last) prefetch(i + kPrefetchAhead, place[i + kPrefetchAhead - first]);
        store(i, place[i - first]);
      }
      stored_.store(chunk + 1, std::memory_order_release);
      stored_.notify_one();
    }
  }

 private:
  // Ends the preparing thread's work when the stores end, by a throw too.
  class EndOfStores {
   public:
    explicit EndOfStores(PutRing& ring) : ring_(ring) {}
    ~EndOfStores() {
      ring_.ended_.store(true, std::memory_order_release);
      ring_.stored_.store(ring_.chunks_ + 1, std::memory_order_release);  // a count no wait holds
      ring_.stored_.notify_one();
    }
    EndOfStores(const EndOfStores&) = delete;
    EndOfStores& operator=(const EndOfStores&) = delete;

   private:
    PutRing& ring_;
  };

  // The next chunk nobody has claimed, when its place is free with `stored` chunks stored.
  std::optional<std::size_t> claim(std::size_t stored) {
    std::size_t chunk = next_.load(std::memory_order_relaxed);
    while (chunk < chunks_ && chunk < stored + kRing) {
      if (next_.compare_exchange_weak(chunk, chunk + 1, std::memory_order_relaxed)) return chunk;
    }
    return std::nullopt;
  }

  void prepare_chunk(std::size_t chunk) {
    const std::size_t first = chunk * kChunk;
    const std::size_t last = std::min(first + kChunk, pairs_.size());
    PreparedPut* place = &places_[(chunk % kRing) * kChunk];
    for (std::size_t i = first; i < last && !ended_.load(std::memory_order_relaxed); ++i) {
      prepare(pairs_[i], now_, place[i - first]);
    }
    std::atomic<std::size_t>& mark = prepared_[chunk % kRing];
    mark.store(chunk + 1, std::memory_order_release);
    mark.notify_one();
  }

  // Returns once `chunk` is prepared, all chunks before it being stored.
  void wait_prepared(std::size_t chunk) {
    std::atomic<std::size_t>& mark = prepared_[chunk % kRing];
    for (;;) {
      const std::size_t seen = mark.load(std::memory_order_acquire);
      if (seen == chunk + 1) return;
      if (const std::optional<std::size_t> unclaimed = claim(chunk)) {
        prepare_chunk(*unclaimed);
      } else {
        mark.wait(seen, std::memory_order_acquire);  // the preparing thread has it in hand
      }
    }
  }

  // A put's first reads are cache misses: its slug and the node's record.
  void prefetch(std::size_t i, const PreparedPut& put) const {
    if (!put.ready) return;
    __builtin_prefetch(pairs_[i][0].data());
    db_.nodes().prefetch_put(put.id);
  }

  const Database& db_;
  const std::span<const Pair> pairs_;
  const std::int64_t now_;
  const std::size_t chunks_;
  std::vector<PreparedPut> places_;
  std::array<std::atomic<std::size_t>, kRing> prepared_{};  // chunk + 1 of the chunk prepared there
  std::atomic<std::size_t> next_{0};                        // the first chunk nobody has claimed
  std::atomic<std::size_t> stored_{0};                      // chunks stored
  std::atomic<bool> ended_{false};
};

}  // namespace

bool put_ahead_pays(std::size_t pairs) { return pairs >= kMinPairs && caller_cpu_count() >= 2; }

bool put_pairs_ahead(const Database& db, std::span<const Pair> pairs, std::int64_t now,
                     absl::FunctionRef<void(std::size_t, PreparedPut&)> store) {
  std::optional<PutRing> ring;
  try {
    ring.emplace(db, pairs, now);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<std::exception_ptr> failures;
  try {
    failures = run_on_threads(2, [&](std::size_t share) {
      if (share == 0) {
        ring->store_all(store);
      } else {
        ring->prepare_ahead();
      }
    });
  } catch (const std::bad_alloc&) {
    return false;  // the threads' bookkeeping, made before any share runs
  }
  if (failures[0]) std::rethrow_exception(failures[0]);  // prepare_ahead throws nothing
  return true;
}

}  // namespace varnoke
