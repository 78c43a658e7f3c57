// A large put_many prepares its pairs on a second CPU while the caller's thread stores them; what
// it stores, logs and refuses must be what the same batch gives on one CPU.
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "../common/failing_allocations.h"
#include "../storage/temp_dir.h"
#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"
#include "persist/open.h"

namespace varnoke {
namespace {

constexpr std::int64_t kBefore = 1600000000000;
constexpr std::int64_t kNow = 1700000000123;
constexpr std::size_t kPairs = 3000;  // enough for a second CPU, and many times the pairs held prepared

// The calling thread runs on one CPU of those it had while this lives.
class OnOneCpu {
 public:
  // Saves the thread's CPU mask before narrowing it to the lowest CPU in it; threads started
  // meanwhile inherit the narrowed mask.
  OnOneCpu() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

// Counts the CPUs this thread may run on, not those of the machine; a failed call counts as too
// few.
bool has_two_cpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

std::string slug_of(std::size_t i) { return "c/" + std::to_string(i); }

// Nodes stored before the batch, which its pairs then replace: every third slug.
std::vector<std::array<std::string, 2>> earlier_nodes() {
  std::vector<std::array<std::string, 2>> nodes;
  for (std::size_t i = 0; i < kPairs; i += 3) {
    nodes.push_back({slug_of(i), R"({"_collection":"old","v":)" + std::to_string(i) + "}"});
  }
  nodes.push_back({"z/earlier", R"({"_created_unix":17})"});  // its creation time is a number the put keeps
  return nodes;
}

// Pairs of every shape a put stamps differently; some slugs come twice, so that the batch itself
// makes the node its later pair replaces.
std::vector<std::array<std::string, 2>> batch_pairs() {
  std::vector<std::array<std::string, 2>> pairs;
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    std::string text;
    switch (i % 9) {
      case 0: text = R"({"_collection":"c","body":"w)" + n + R"("})"; break;
      case 1: text = R"({"_created_unix":)" + n + R"(,"body":"given"})"; break;
      case 2: text = R"({"body":"x","_updated_unix":1,"_id":"mine"})"; break;
      case 3: text = "{}"; break;
      // The escape decodes to _created_unix, so the name is found only by a reader that unescapes
      // keys.
      case 4: text = R"({"\u005fcreated_unix":"escaped","_key":"k)" + n + R"("})"; break;
      case 5: text = R"({"geometry":{"type":"Point","coordinates":[)" + std::to_string(i % 90) + R"(,1]}})"; break;
      case 6: text = " {\"_updated_unix\" : 5 , \"deep\":[[[{\"a\":1.5e3}]]]}\n"; break;
      case 7:
        text = R"({"_collection":"big","body":")" + std::string(i % 63 == 7 ? 300000 : 2000, 'a') + R"("})";
        break;
      default: text = R"({"_collection":"again","v":)" + n + "}"; break;
    }
    // An index of the form 9k + 8 reuses the slug five back: pair 8 writes c/3, which
    // earlier_nodes stored and pair 3 replaced, so the order within the batch matters. Slug c/8
    // itself is not written.
    pairs.push_back({i % 9 == 8 ? slug_of(i - 5) : slug_of(i), text});
  }
  pairs.push_back({"z/earlier", R"({"a":1})"});
  return pairs;
}

// How the batch is driven: pinned to one CPU for the reference, left free to use a second one, or
// the same with allocations on new threads made to fail.
enum class Route { OneCpu, Ahead, AheadThreadOutOfMemory };
enum class Mode { Memory, Directory, ReadOnly };

// What a run leaves behind, for comparison between routes; log and reopened stay empty in memory
// mode.
struct Outcome {
  std::string refusal;              // the type and message of what put_many threw
  std::vector<std::string> stored;  // each slug's text as get gives it
  std::string log;                  // the directory's log after the batch
  std::vector<std::string> reopened;

  bool operator==(const Outcome&) const = default;
};

// Covers the slugs no pair writes too, so that a node stored by mistake shows as a difference.
// Each text is copied because the next call reuses scratch.
std::vector<std::string> stored_texts(const Database& db) {
  std::vector<std::string> texts;
  std::string scratch;
  for (std::size_t i = 0; i < kPairs; ++i) {
    const auto text = db.payload_json(seahash(slug_of(i)), scratch);
    texts.push_back(text ? std::string(*text) : "<none>");
  }
  const auto text = db.payload_json(seahash("z/earlier"), scratch);
  texts.push_back(text ? std::string(*text) : "<none>");
  return texts;
}

// Fixes the time at kNow so that stamps agree between runs, and returns what put_many threw, or an
// empty text. The pin ends on return and the allocation setting is reset after the catch, so
// neither reaches the reads that follow.
std::string put_batch(Database& db, const std::vector<std::array<std::string_view, 2>>& views, Route route) {
  const BatchTime time(db, kNow);
  std::optional<OnOneCpu> one_cpu;
  if (route == Route::OneCpu) one_cpu.emplace();
  if (route == Route::AheadThreadOutOfMemory) fail_allocations_on_new_threads(3);
  std::string refusal;
  try {
    db.put_many(views);
  } catch (const std::exception& e) {
    refusal = std::string(typeid(e).name()) + ": " + e.what();
  }
  fail_allocations_on_new_threads(-1);
  return refusal;
}

void put_earlier(Database& db) {
  const BatchTime time(db, kBefore);
  for (const auto& [slug, text] : earlier_nodes()) db.put_node(slug, text);
}

// Stores the earlier nodes and then the batch in a fresh database. The views point into pairs,
// which must outlive the put.
Outcome run(Mode mode, const std::vector<std::array<std::string, 2>>& pairs, Route route) {
  std::vector<std::array<std::string_view, 2>> views;
  for (const auto& [slug, text] : pairs) views.push_back({slug, text});
  Outcome outcome;
  if (mode == Mode::Memory) {
    Database db;
    put_earlier(db);
    outcome.refusal = put_batch(db, views, route);
    outcome.stored = stored_texts(db);
    return outcome;
  }
  testing::TempDir dir;
  // The temporary database closes at the end of this statement, before the directory is opened
  // again.
  put_earlier(*open_database(dir.path(), {}));
  {
    const std::unique_ptr<Database> db = open_database(dir.path(), {.read_only = mode == Mode::ReadOnly});
    outcome.refusal = put_batch(*db, views, route);
    outcome.stored = stored_texts(*db);
  }
  outcome.log = testing::read_bytes(dir.file("wal.log"));
  outcome.reopened = stored_texts(*open_database(dir.path(), {}));
  return outcome;
}

struct BatchCase {
  Mode mode;
  // Index of the pair whose text refused_text replaces, its slug staying as it was; nullopt spoils
  // no pair.
  std::optional<std::size_t> refused_at;
  std::string refused_text;
};

std::string case_name(const ::testing::TestParamInfo<BatchCase>& info) {
  static constexpr std::array<const char*, 3> kModes = {"Memory", "Directory", "ReadOnly"};
  const BatchCase& c = info.param;
  // The enum value indexes kModes, so both must keep the same order. Names come out as
  // MemoryRefusedAt31 or DirectoryWhole, and must be unique in the suite.
  return std::string(kModes[static_cast<std::size_t>(c.mode)]) +
         (c.refused_at ? "RefusedAt" + std::to_string(*c.refused_at) : std::string("Whole"));
}

class PutAhead : public ::testing::TestWithParam<BatchCase> {};

TEST_P(PutAhead, StoresLogsAndRefusesAsOneCpuDoes) {
  if (!has_two_cpus()) GTEST_SKIP() << "one CPU";
  const BatchCase& c = GetParam();
  std::vector<std::array<std::string, 2>> pairs = batch_pairs();
  if (c.refused_at) pairs[*c.refused_at][1] = c.refused_text;
  const Outcome want = run(c.mode, pairs, Route::OneCpu);
  // Guards the reference itself: it must throw exactly when a pair is spoiled or the database is
  // read-only, else the comparisons below would prove little.
  EXPECT_EQ(want.refusal.empty(), !c.refused_at && c.mode != Mode::ReadOnly) << want.refusal;
  for (const Route route : {Route::Ahead, Route::AheadThreadOutOfMemory}) {
    const Outcome got = run(c.mode, pairs, route);
    EXPECT_EQ(got.refusal, want.refusal);
    // Compared as a boolean, since EXPECT_EQ would print megabytes of text on a mismatch.
    EXPECT_TRUE(got.stored == want.stored);
    EXPECT_TRUE(got.log == want.log);
    EXPECT_TRUE(got.reopened == want.reopened);
  }
}

// The spoiled indices include the first pair, 0, the last numbered one, 2999, and kPairs, the
// z/earlier pair that ends the batch. The texts are broken JSON or valid JSON that is no object.
INSTANTIATE_TEST_SUITE_P(
    Batches, PutAhead,
    ::testing::Values(BatchCase{Mode::Memory, std::nullopt, ""}, BatchCase{Mode::Directory, std::nullopt, ""},
                      BatchCase{Mode::ReadOnly, std::nullopt, ""}, BatchCase{Mode::Memory, 0, "{oops"},
                      BatchCase{Mode::Memory, 31, "[1,2]"}, BatchCase{Mode::Memory, 32, "\"text\""},
                      BatchCase{Mode::Memory, 1000, "{\"a\":1,}"}, BatchCase{Mode::Directory, 257, "[]"},
                      BatchCase{Mode::Directory, 2999, "{\"a\":tru}"}, BatchCase{Mode::Directory, kPairs, "7"}),
    case_name);

}  // namespace
}  // namespace varnoke
