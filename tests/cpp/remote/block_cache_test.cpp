/*
 * Exercises a cache that reads an object in 65536-byte blocks, keeps recent ones in memory and
 * moves evicted ones to files. A fake object supplies predictable bytes and logs the ranges asked
 * of it, so a test can tell a cache hit from a fetch. Later tests attach a directory, which must
 * happen before blocks can reach disk, and look at the `.blk` files under `payloads`. They cover
 * eviction order, reuse by a second cache, which files are adopted or deleted, and the permissions
 * of the directory.
 */
#include "remote/block_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;

// An object of `size` bytes whose byte i is i % 251, and the ranges fetched from it.
struct FakeObject {
  std::uint64_t size;
  // Holds successful fetches only, in call order, as start and exclusive end. A failing fetch
  // throws before it is recorded.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fetched;
  bool failing = false;

  // The range excludes `end`. Because 251 does not divide the block size, neighbouring blocks
  // start with different bytes: byte 65536 is 25, not 0. Data served from the wrong block
  // therefore shows up as a mismatch.
  std::string bytes(std::uint64_t start, std::uint64_t end) const {
    std::string out;
    for (std::uint64_t i = start; i < end; ++i) out += static_cast<char>(i % 251);
    return out;
  }
  // The returned function holds a pointer to this object, so the object must outlive the cache and
  // stay where it is. It also means that `failing` can be switched after the cache is built.
  BlockCache::Fetch fetch() {
    return [this](std::uint64_t start, std::uint64_t end) {
      if (failing) throw IoError("reading payloads.bin: refused");
      fetched.emplace_back(start, end);
      return bytes(start, end);
    };
  }
};

// The process id keeps concurrent runs apart, and leftovers under the same name are removed. The
// directory is not created here; attaching the cache does that.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::path(testing::TempDir()) / ("block_cache_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> block_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "payloads")) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".blk")) names.push_back(std::move(name));
  }
  // Directory iteration has no defined order, so the names are sorted as text, which puts "0.blk"
  // before "01.blk". The iterator throws if `payloads` does not exist, so a cache must have been
  // attached first.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BlockCache, ReadsRangesAcrossBlocksAndFetchesEachBlockOnce) {
  FakeObject object{3 * kBlockSize + 1};
  BlockCache cache(object.fetch(), object.size, 0);
  // The range crosses the boundary at 65536: six bytes come from block 0 and four from block 1,
  // which is why two whole blocks are fetched.
  EXPECT_EQ(cache.read_range(65530, 10), object.bytes(65530, 65540));
  EXPECT_EQ(object.fetched, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 65536}, {65536, 131072}}));
  EXPECT_EQ(cache.read_range(3, 4), object.bytes(3, 7));
  EXPECT_EQ(object.fetched.size(), 2u);
  // The last block is one byte long; a read past the end is cut there, one at the end is none.
  EXPECT_EQ(cache.read_range(object.size - 2, 100), object.bytes(object.size - 2, object.size));
  EXPECT_EQ(object.fetched.back(), std::make_pair(3 * kBlockSize, 3 * kBlockSize + 1));
  EXPECT_EQ(cache.read_range(object.size, 1), std::nullopt);
  EXPECT_EQ(BlockCache(object.fetch(), 0, 0).read_range(0, 1), std::nullopt);
  // A size near the top of the range reads its last block without overflowing.
  BlockCache huge(object.fetch(), UINT64_MAX, 0);
  // Start plus length would wrap around here. Only the two bytes before the size remain, and the
  // last block runs from `UINT64_MAX - 65535`, so it is 65535 bytes long, one short of a full
  // block.
  EXPECT_EQ(huge.read_range(UINT64_MAX - 2, 10)->size(), 2u);
  EXPECT_EQ(object.fetched.back(), std::make_pair(UINT64_MAX - 65535, UINT64_MAX));
}

TEST(BlockCache, FailedFetchCachesNothing) {
  FakeObject object{kBlockSize};
  BlockCache cache(object.fetch(), object.size, 0);
  object.failing = true;
  EXPECT_THROW(cache.read_range(0, 1), IoError);
  object.failing = false;
  EXPECT_EQ(cache.read_range(0, 1), object.bytes(0, 1));
  // One entry, because the refused attempt was never logged: the second read had to go to the
  // store, and nothing was left over from the first.
  EXPECT_EQ(object.fetched.size(), 1u);
  EXPECT_EQ(cache.stats().memory_blocks, 1u);
}

TEST(BlockCache, AWrongLengthFromTheStoreIsAnError) {
  // The store returns 10 bytes where a block of 65536 was requested. Keeping them would serve
  // short data on later reads, so the block count must stay at zero.
  BlockCache cache([](std::uint64_t, std::uint64_t) { return std::string(10, 'x'); }, kBlockSize, 0);
  EXPECT_THROW(cache.read_range(0, 1), IoError);
  EXPECT_EQ(cache.stats().memory_blocks, 0u);
}

TEST(BlockCache, EvictsLeastRecentlyUsedWithinMemoryAndDiskBudgets) {
  const fs::path dir = fresh_dir("lru");
  FakeObject object{10 * kBlockSize};
  // Two blocks in memory, two on disk.
  BlockCache cache(object.fetch(), object.size, 2 * kBlockSize, 2 * kBlockSize);
  cache.attach_cache_dir(dir.string(), "object A");
  // Reading block 2 pushes block 0 out of memory and into a file. The second read of 0 is then the
  // first disk hit, and it pushes out 1; blocks 3 and 4 push out 2 and then 0.
  for (std::uint64_t b : {0, 1, 2, 0, 3, 4}) cache.read_range(b * kBlockSize, 1);
  // Memory: 3 and 4. Evicted in order 1, 2, 0: the disk keeps the two most recent, 2 and 0.
  const BlockCacheStats stats = cache.stats();
  EXPECT_EQ(stats.memory_blocks, 2u);
  EXPECT_LE(stats.memory_used, 2 * kBlockSize);
  EXPECT_EQ(block_files(dir), (std::vector<std::string>{"0.blk", "2.blk"}));
  EXPECT_EQ(stats.disk_used, 2 * kBlockSize);
  // Block 2 comes from its file, not the store.
  const std::size_t fetches = object.fetched.size();
  EXPECT_EQ(cache.read_range(2 * kBlockSize + 5, 3), object.bytes(2 * kBlockSize + 5, 2 * kBlockSize + 8));
  EXPECT_EQ(object.fetched.size(), fetches);
  EXPECT_EQ(cache.stats().disk_hits, 2u);  // block 0 came back from its file before
  fs::remove_all(dir);
}

TEST(BlockCache, SecondOpenAdoptsBlockFilesOfTheSameObjectOnly) {
  const fs::path dir = fresh_dir("reuse");
  FakeObject object{4 * kBlockSize};
  {
    // The third argument is the disk budget and the fourth the memory budget. With one block of
    // memory, reading 0, 1 and 2 writes 0 and 1 to files, while 2 is still in memory when the
    // cache is destroyed and gets no file.
    BlockCache cache(object.fetch(), object.size, 8 * kBlockSize, kBlockSize);
    cache.attach_cache_dir(dir.string(), "object A generation 1");
    for (std::uint64_t b : {0, 1, 2}) cache.read_range(b * kBlockSize, 1);
  }
  EXPECT_EQ(block_files(dir), (std::vector<std::string>{"0.blk", "1.blk"}));
  {
    FakeObject again{4 * kBlockSize};
    BlockCache cache(again.fetch(), again.size, 8 * kBlockSize, kBlockSize);
    cache.attach_cache_dir(dir.string(), "object A generation 1");
    // Both fake objects produce the same bytes, so the content alone proves nothing; the empty
    // fetch log below shows that the block came from its file.
    EXPECT_EQ(cache.read_range(kBlockSize + 7, 2), object.bytes(kBlockSize + 7, kBlockSize + 9));
    EXPECT_TRUE(again.fetched.empty());
  }
  // A republished object (another generation) finds no block of the old one.
  FakeObject republished{4 * kBlockSize};
  BlockCache cache(republished.fetch(), republished.size, 8 * kBlockSize, kBlockSize);
  cache.attach_cache_dir(dir.string(), "object A generation 2");
  // The old files must be gone right after attaching, before any read, since the identity text no
  // longer matches.
  EXPECT_TRUE(block_files(dir).empty());
  cache.read_range(0, 1);
  EXPECT_EQ(republished.fetched.size(), 1u);
  fs::remove_all(dir);
}

TEST(BlockCache, AdoptsOnlyWellNamedFilesOfTheRightLength) {
  const fs::path dir = fresh_dir("names");
  FakeObject object{2 * kBlockSize + 10};
  { BlockCache(object.fetch(), object.size, 0).attach_cache_dir(dir.string(), "id"); }
  auto write = [&](const std::string& name, std::size_t length) {
    std::ofstream(dir / "payloads" / name, std::ios::binary) << std::string(length, 'z');
  };
  write("0.blk", kBlockSize);   // adopted as it is
  write("2.blk", 10);           // the short last block: adopted
  write("1.blk", 5);            // wrong length: deleted
  write("9.blk", 10);           // past the object: deleted
  write("+1.blk", kBlockSize);  // not a block name: left alone
  write("01.blk", kBlockSize);  // leading zero: left alone
  write("x.blk", 1);
  write(".blk", 1);
  // The object has blocks 0 to 2 only, so 3 is past its end. The link must vanish from the listing
  // while its target, 0.blk, remains.
  fs::create_symlink(dir / "payloads" / "0.blk", dir / "payloads" / "3.blk");
  BlockCache cache(object.fetch(), object.size, 8 * kBlockSize);
  cache.attach_cache_dir(dir.string(), "id");
  EXPECT_EQ(cache.stats().disk_blocks, 2u);
  EXPECT_EQ(block_files(dir), (std::vector<std::string>{"+1.blk", ".blk", "0.blk", "01.blk", "2.blk", "x.blk"}));
  // The fake object would give bytes 3 and 4 here, so "zz" can only come from the adopted file.
  // Block 1 was deleted for its length, and reading it next costs the single fetch.
  EXPECT_EQ(cache.read_range(3, 2), std::string("zz"));
  EXPECT_EQ(cache.read_range(kBlockSize, 1), object.bytes(kBlockSize, kBlockSize + 1));
  EXPECT_EQ(object.fetched.size(), 1u);
  fs::remove_all(dir);
}

TEST(BlockCache, CacheDirectoryIsPrivateAndNeverASymbolicLink) {
  const fs::path dir = fresh_dir("private");
  FakeObject object{kBlockSize};
  BlockCache(object.fetch(), object.size, 0).attach_cache_dir((dir / "a" / "b").string(), "id");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a" / "b" / "payloads").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner and for
  // nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a" / "b" / "payloads" / "identity").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path elsewhere = fresh_dir("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "c");
  // Here `payloads` itself is a link to another directory. Attaching must fail without writing
  // through it, so the target is checked for being empty.
  fs::create_symlink(elsewhere, dir / "c" / "payloads");
  BlockCache cache(object.fetch(), object.size, 0);
  EXPECT_THROW(cache.attach_cache_dir((dir / "c").string(), "id"), IoError);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A plain file stands where the directory should go, so creating anything beneath it fails.
  std::ofstream(dir / "d") << "file";
  try {
    cache.attach_cache_dir((dir / "d").string(), "id");
    FAIL();
  } catch (const IoError& e) {
    // `rfind` with position 0 matches only at the start, so the prefix is fixed while the rest of
    // the message stays free.
    EXPECT_EQ(std::string(e.what()).rfind("creating cache dir: ", 0), 0u) << e.what();
  }
  fs::remove_all(dir);
  fs::remove_all(elsewhere);
}

TEST(BlockFileName, RoundTripsDecimalNumbersOnly) {
  EXPECT_EQ(block_file_name(0), "0.blk");
  // This is the largest 64-bit number; the first bad name below is one higher and must be refused
  // rather than wrap to 0.
  EXPECT_EQ(block_of_file_name("18446744073709551615.blk"), 18446744073709551615ull);
  for (const char* bad : {"18446744073709551616.blk", "-1.blk", "+1.blk", "1.blk.tmp", "1.BLK", "00.blk", "1x.blk"}) {
    EXPECT_EQ(block_of_file_name(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace varnoke
