#include "core/payload_file.h"

#include <gtest/gtest.h>

#include "../storage/temp_dir.h"
#include "common/error.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class PayloadFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("payloads.bin");
};

TEST_F(PayloadFileTest, CreateEmptiesTheFileAndAppendsAtTheEnd) {
  write_bytes(path, "old bytes");
  PayloadStore store(DiskPayloads::create(path));
  EXPECT_EQ(store.append("abc").offset, 0u);
  const auto batch = store.append_batch({"{2345", "", "{234567"});
  EXPECT_EQ(batch[0].offset, 3u);
  EXPECT_EQ(batch[1].offset, 8u);
  EXPECT_EQ(batch[2].offset, 8u);
  EXPECT_EQ(batch[2].length, 7u);
  EXPECT_EQ(read_bytes(path), "abc{2345{234567");
  EXPECT_EQ(store.read(3, 5), "{2345");
}

TEST_F(PayloadFileTest, SingleAppendsReachTheFileInLargeWritesAndAtTheLatestWhenDropped) {
  {
    auto backend = DiskPayloads::create(path);
    DiskPayloads& disk = *backend;
    PayloadStore store(std::move(backend));
    store.append("first");
    EXPECT_EQ(store.read(0, 5), "first");
    EXPECT_EQ(read_bytes(path), "");
    disk.flush();
    EXPECT_EQ(read_bytes(path), "first");
    store.append("second");
    const std::string big(2 << 20, 'b');
    EXPECT_EQ(store.append(big).offset, 11u);
    EXPECT_EQ(read_bytes(path).size(), 11 + big.size());
    store.append("last");
  }
  EXPECT_EQ(read_bytes(path).substr(0, 11), "firstsecond");
  EXPECT_EQ(read_bytes(path).size(), 11 + (2 << 20) + 4);
}

// Payloads appended since the open are read in place once written, as those the open found: from
// the mapping, which has room past the end and is made again when the file outgrows it.
TEST_F(PayloadFileTest, AppendedPayloadsAreReadInPlaceAsTheFileGrows) {
  write_bytes(path, std::string(100, ' '));
  auto backend = DiskPayloads::open(path, 100);
  DiskPayloads& disk = *backend;
  PayloadStore store(std::move(backend));
  EXPECT_EQ(store.append("{123456789").offset, 100u);
  EXPECT_TRUE(store.resident(0, 100));
  disk.flush();
  EXPECT_EQ(store.resident(90, 20), std::string(10, ' ') + "{123456789");
  EXPECT_FALSE(store.resident(105, 10));
  EXPECT_FALSE(store.read(105, 10));
  // Past the first mapping's room (64 MiB): a large payload, then small ones behind it.
  const std::string big = "{" + std::string((80 << 20) - 2, 'b') + "}";
  const PayloadLocation big_at = store.append(big);
  const PayloadLocation small_at = store.append("{small}");
  disk.flush();
  EXPECT_EQ(store.resident(big_at.offset, big_at.length), big);
  EXPECT_EQ(store.resident(small_at.offset, small_at.length), "{small}");
  EXPECT_EQ(store.resident(100, 10), "{123456789");
  EXPECT_EQ(read_bytes(path).size(), small_at.offset + small_at.length);
}

TEST_F(PayloadFileTest, RewindOverwritesTheTailAndTrimCutsWhatIsLeft) {
  write_bytes(path, "{kept}{stale tail}");
  auto backend = DiskPayloads::open(path, 18);
  DiskPayloads& disk = *backend;
  PayloadStore store(std::move(backend));
  EXPECT_EQ(disk.rewind(20), "");  // past the end: nothing to rewind
  EXPECT_EQ(disk.rewind(6), "{stale tail}");
  EXPECT_EQ(store.append("{new}").offset, 6u);
  EXPECT_EQ(store.read(0, 6), "{kept}");
  EXPECT_EQ(store.read(6, 5), "{new}");
  EXPECT_EQ(store.read(11, 5), std::nullopt);  // the old tail is not served
  disk.trim();
  EXPECT_EQ(read_bytes(path), "{kept}{new}");
  EXPECT_EQ(store.resident(6, 5), "{new}");
  EXPECT_EQ(store.append("{more}").offset, 11u);
  disk.flush();
  EXPECT_EQ(store.resident(11, 6), "{more}");  // the file grew back into the mapping
}

TEST_F(PayloadFileTest, OpenNeverCreatesTheFile) { EXPECT_THROW(DiskPayloads::open(path, 0), IoError); }

TEST_F(PayloadFileTest, ReadOnlyKeepsAppendsInMemoryAboveTheFile) {
  write_bytes(path, "{fi}");
  PayloadStore store(ReadOnlyPayloads::open(path, 4));
  EXPECT_EQ(store.append("mem").offset, 4u);
  EXPECT_EQ(store.append_batch({"ab", "c"})[1].offset, 9u);
  EXPECT_EQ(store.read(0, 4), "{fi}");
  EXPECT_EQ(store.read(4, 3), "mem");
  EXPECT_EQ(store.read(7, 3), "abc");
  EXPECT_EQ(read_bytes(path), "{fi}");
}

// A location a damage moved reads as nothing rather than as the bytes of another record: file bytes
// count only where a payload can begin (a JSON object, a packed or a none mark).
// A place whose first byte cannot begin a payload was damaged (or points wrong): never a
// document, nor a node without one.
TEST_F(PayloadFileTest, BytesThatCannotBeginAPayloadAreDamage) {
  write_bytes(path, std::string("{\"a\":1}") + '\x02' + '\x07' + '\0' + "body {}");
  for (bool read_only : {false, true}) {
    PayloadStore store =
        read_only ? PayloadStore(ReadOnlyPayloads::open(path, 17)) : PayloadStore(DiskPayloads::open(path, 17));
    EXPECT_EQ(store.read(0, 7), "{\"a\":1}");
    for (const std::uint64_t at : {1, 8, 9}) {
      try {
        store.read(at, 4);
        ADD_FAILURE() << at;
      } catch (const DamagedPayload& damaged) {
        EXPECT_EQ(damaged.fault(), PayloadFault::NoPayload) << at;
      }
    }
    EXPECT_EQ(store.read(7, 2), "\x02\x07");
    EXPECT_EQ(store.read(14, 3), " {}");
  }
}

TEST_F(PayloadFileTest, ReadOnlyWithoutAFileIsMemoryOnly) {
  PayloadStore store(ReadOnlyPayloads::open(std::nullopt, 0));
  EXPECT_EQ(store.append("ab").offset, 0u);
  EXPECT_EQ(store.read(0, 2), "ab");
}

}  // namespace
}  // namespace varnoke
