/*
 * Checks the append-only vector file behind VectorStore, and the store's in-memory form, through
 * the public calls and the raw bytes on disk. Most file tests work in a temporary directory: they
 * put vectors through an open store or plant hand-built bytes, then compare what a later open
 * lists with what was written. Stores that must be closed before the file is read or reopened live
 * in an inner block, whose end destroys them. Expected file sizes follow from a 12-byte record
 * header plus four bytes per float.
 */
#include "storage/vector_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "common/error.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Vec = std::vector<float>;

// Encodes one record without a store, so a test can plant cut-off or otherwise odd files. Unlike
// put, it accepts an empty vector, which gives a bare 12-byte header with dimension 0.
std::string record_bytes(NodeId id, const Vec& values) {
  std::string out;
  append_vector_record(out, id, values);
  return out;
}

// Copies the floats out of the lent spans, so the result doesn't depend on the store's memory. The
// sorted map makes comparisons independent of iteration order.
std::map<NodeId, Vec> listed(const VectorStore& store) {
  std::map<NodeId, Vec> all;
  store.for_each([&](NodeId id, std::span<const float> v) { all[id] = Vec(v.begin(), v.end()); });
  return all;
}

TEST(VectorFile, RecordLayoutIsLittleEndianWithoutHeader) {
  TempDir dir;
  {
    VectorStore store = VectorStore::open(dir.path(), "emb", true);
    // Eight different id bytes make any swap in byte order visible.
    store.put(0x0102030405060708ull, {1.0f, -2.5f});
  }
  // The explicit length of 20 is needed because the literal contains zero bytes, at which a plain
  // C string would end.
  const std::string expected(
      "\x08\x07\x06\x05\x04\x03\x02\x01"  // node id
      "\x02\x00"                          // dimension
      "\x00\x00"                          // reserved
      "\x00\x00\x80\x3f"                  // 1.0f
      "\x00\x00\x20\xc0",                 // -2.5f
      20);
  EXPECT_EQ(read_bytes(dir.file("vectors_emb.bin")), expected);
}

TEST(VectorFile, RoundTripAndLaterRecordWins) {
  TempDir dir;
  {
    VectorStore store = VectorStore::open(dir.path(), "emb", true);
    EXPECT_TRUE(store.is_file_backed());
    EXPECT_EQ(store.dimension(), 0u);
    store.put(1, {1, 2, 3});
    store.put(2, {4, 5, 6});
    store.put(1, {7, 8, 9});
    EXPECT_EQ(store.dimension(), 3u);
    EXPECT_EQ(store.get(1), (Vec{7, 8, 9})) << "the new record at once";
    EXPECT_EQ(store.get(3), std::nullopt);
  }
  // Three puts for two ids leave three records of 24 bytes, so the old vector for id 1 is still in
  // the file and the reopen has to let the later record win.
  EXPECT_EQ(read_bytes(dir.file("vectors_emb.bin")).size(), 3 * (12 + 12u)) << "records are only appended";
  VectorStore reopened = VectorStore::open(dir.path(), "emb", true);
  EXPECT_EQ(reopened.dimension(), 3u);
  EXPECT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened.get(1), (Vec{7, 8, 9}));
  const std::span<const float> lent = *reopened.lend(2);
  EXPECT_EQ(Vec(lent.begin(), lent.end()), (Vec{4, 5, 6}));
  EXPECT_EQ(listed(reopened), (std::map<NodeId, Vec>{{1, {7, 8, 9}}, {2, {4, 5, 6}}}));
}

TEST(VectorFile, ScanStopsAtCutOffOrZeroDimensionRecord) {
  struct Case {
    const char* name;
    std::string tail;
  };
  // The first tail keeps a whole header but only 3 of 8 float bytes. The second shows that the
  // scan doesn't resume after a zero dimension: record 5 is complete, yet must stay unlisted. The
  // third is 7 bytes, less than a header.
  const std::vector<Case> cases = {
      {"cut-off record", record_bytes(3, {1, 2}).substr(0, 15)},
      {"zero dimension then a complete record", record_bytes(4, {}) + record_bytes(5, {5, 5})},
      {"short header", std::string(7, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir.file("vectors_f.bin"), record_bytes(1, {1, 1}) + record_bytes(2, {2, 2}) + c.tail);
    {
      VectorStore store = VectorStore::open(dir.path(), "f", true);
      EXPECT_EQ(listed(store), (std::map<NodeId, Vec>{{1, {1, 1}}, {2, {2, 2}}}));
      // A record written now must be found by the next open, not hidden behind the unread tail.
      store.put(6, {6, 6});
    }
    VectorStore reopened = VectorStore::open(dir.path(), "f", true);
    EXPECT_EQ(listed(reopened), (std::map<NodeId, Vec>{{1, {1, 1}}, {2, {2, 2}}, {6, {6, 6}}}));
  }
}

TEST(VectorFile, CutOffFirstRecordLeavesTheFieldWithoutLength) {
  TempDir dir;
  // 16 of 24 bytes remain: a header that announces three floats, and just one of them. That
  // announced length must not bind the field, so the two-float put below is accepted.
  write_bytes(dir.file("vectors_f.bin"), record_bytes(1, {1, 2, 3}).substr(0, 16));
  {
    VectorStore store = VectorStore::open(dir.path(), "f", true);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.dimension(), 0u);
    store.put(2, {4, 5});
  }
  VectorStore reopened = VectorStore::open(dir.path(), "f", true);
  EXPECT_EQ(listed(reopened), (std::map<NodeId, Vec>{{2, {4, 5}}}));
}

TEST(VectorFile, FieldTakesNewLengthOnlyWhenEmpty) {
  TempDir dir;
  {
    VectorStore store = VectorStore::open(dir.path(), "f", true);
    store.put(1, {1, 1});
    store.put(2, {2, 2});
    EXPECT_TRUE(store.erase(1));
    // One remaining vector is enough to hold the field at length 2; only erasing the last one
    // resets the dimension to 0.
    EXPECT_THROW(store.put(3, {3, 3, 3}), Error) << "vector 2 is left";
    EXPECT_TRUE(store.erase(2));
    EXPECT_EQ(store.dimension(), 0u);
    store.put(3, {3, 3, 3});
    store.put(4, {4, 4, 4});
    EXPECT_EQ(listed(store), (std::map<NodeId, Vec>{{3, {3, 3, 3}}, {4, {4, 4, 4}}}));
  }
  // The records past the first of another length belong to a log that removed the earlier ones
  // first: an open reads the first length's records and leaves the rest for that log to put again.
  VectorIdDigest ids;
  // The file now holds 1 and 2 with two floats, then 3 and 4 with three. Erasing wrote nothing to
  // it, so 1 and 2 come back here, and the digest covers just those two ids.
  VectorStore reopened = VectorStore::open(dir.path(), "f", true, &ids);
  EXPECT_EQ(reopened.dimension(), 2u);
  EXPECT_EQ(listed(reopened), (std::map<NodeId, Vec>{{1, {1, 1}}, {2, {2, 2}}}));
  VectorIdDigest first_two;
  first_two.add(1);
  first_two.add(2);
  EXPECT_EQ(ids.value(), first_two.value());
  reopened.erase(1);
  reopened.erase(2);
  reopened.put(3, {3, 3, 3});
  EXPECT_EQ(listed(reopened), (std::map<NodeId, Vec>{{3, {3, 3, 3}}}));
  // Two records of 20 bytes, then 3, 4 and the second 3 at 24 each, make 112. The unlisted records
  // of the other length were kept, not overwritten.
  EXPECT_EQ(read_bytes(dir.file("vectors_f.bin")).size(), 2 * 20u + 3 * 24u) << "appended after every record";
}

TEST(VectorFile, VectorsPutAfterLastMappingAreListed) {
  TempDir dir;
  VectorStore store = VectorStore::open(dir.path(), "f", true);
  EXPECT_TRUE(listed(store).empty());
  store.put(1, {1, 1});
  EXPECT_EQ(listed(store).size(), 1u) << "no remap needed before iterating";
  // This view is taken before the remap, so it must not be read afterwards.
  const std::span<const float> lent = *store.lend(1);
  store.remap();  // a change: earlier views may go
  store.put(2, {2, 2});
  const std::span<const float> first = *store.lend(1);
  EXPECT_EQ(listed(store).size(), 2u);
  // A view taken before an iteration refreshed the mapping stays readable.
  EXPECT_EQ(Vec(first.begin(), first.end()), (Vec{1, 1}));
  (void)lent;
}

TEST(VectorFile, RefusesVectorsTheFileCannotHold) {
  TempDir dir;
  VectorStore store = VectorStore::open(dir.path(), "f", true);
  EXPECT_THROW(store.put(1, {}), Error);
  // The header stores the dimension in two bytes, so 65535 is the largest length and this is one
  // too many.
  EXPECT_THROW(store.put(1, Vec(65536, 1.0f)), Error);
  store.put(1, {1, 2});
  EXPECT_THROW(store.put(2, {1, 2, 3}), Error);
  EXPECT_EQ(read_bytes(dir.file("vectors_f.bin")).size(), 20u) << "nothing written for a refused vector";
  // A refused put leaves the store usable, and id 2 doesn't count towards its size.
  store.put(3, Vec{4, 5});
  EXPECT_EQ(store.size(), 2u);
}

TEST(VectorFile, MemoryStoreKeepsOwnLengths) {
  VectorStore store;
  EXPECT_FALSE(store.is_file_backed());
  store.put(1, {1});
  // Without a file there is no common length, so one and three floats can sit side by side; an
  // empty vector is still refused.
  store.put(2, {1, 2, 3});
  EXPECT_EQ(store.get(2), (Vec{1, 2, 3}));
  EXPECT_THROW(store.put(3, {}), Error);
  EXPECT_TRUE(store.erase(1));
  EXPECT_EQ(store.get(1), std::nullopt);
  EXPECT_EQ(listed(store), (std::map<NodeId, Vec>{{2, {1, 2, 3}}}));
}

TEST(VectorFile, FieldNameIsMadeSafeForTheFileName) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  VectorStore store = VectorStore::open(dir.file("sub"), "../escape", true);
  store.put(1, {1});
  // The leading dot and the slash are percent-encoded while the second dot stays, so the name
  // can't climb out of sub.
  EXPECT_TRUE(std::filesystem::exists(dir.file("sub/vectors_%2E.%2Fescape.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("vectors_.bin")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "only sub/";
}

TEST(VectorFile, DoesNotFollowSymbolicLink) {
  TempDir dir;
  write_bytes(dir.file("outside.bin"), "");
  // The link's target exists and is empty, so a followed link would lead to a usable file, and any
  // byte written through it would show below.
  ASSERT_EQ(::symlink(dir.file("outside.bin").c_str(), dir.file("vectors_f.bin").c_str()), 0);
  EXPECT_THROW(VectorStore::open(dir.path(), "f", true), IoError);
  EXPECT_EQ(read_bytes(dir.file("outside.bin")), "");
}

TEST(VectorFile, ReadOnlyOpenNeverWrites) {
  TempDir dir;
  EXPECT_THROW(VectorStore::open(dir.path(), "f", false), IoError) << "a read-only open creates nothing";
  EXPECT_FALSE(std::filesystem::exists(dir.file("vectors_f.bin")));
  write_bytes(dir.file("vectors_f.bin"), record_bytes(1, {1, 2}) + "junk");
  VectorStore store = VectorStore::open(dir.path(), "f", false);
  EXPECT_EQ(store.get(1), (Vec{1, 2}));
  EXPECT_THROW(store.put(2, {3, 4}), Error);
  // One 20-byte record plus the four bytes of junk.
  EXPECT_EQ(read_bytes(dir.file("vectors_f.bin")).size(), 24u) << "the unread tail is left alone";
}

TEST(VectorFile, MemoryBytes) {
  TempDir dir;
  VectorStore store = VectorStore::open(dir.path(), "f", true);
  store.put(1, {1, 2});
  store.remap();
  // The 20-byte mapping plus 24 bytes per index slot.
  EXPECT_GT(store.memory_bytes(), 20u);
  // The number of slots is left open; only the size per slot is fixed. The check above comes first
  // because the unsigned subtraction would wrap for a total below 20.
  EXPECT_EQ((store.memory_bytes() - 20) % 24, 0u);
  VectorStore memory;
  memory.put(1, {1, 2});
  // Two floats plus 32 bytes per map slot.
  EXPECT_GT(memory.memory_bytes(), 8u);
  EXPECT_EQ((memory.memory_bytes() - 8) % 32, 0u);
}

}  // namespace
}  // namespace varnoke
