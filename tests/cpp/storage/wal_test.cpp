#include "storage/wal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <filesystem>

#include "../common/pseudo_random_bytes.h"
#include "common/error.h"
#include "common/hash.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using std::string_literals::operator""s;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string frame(std::string_view payload) {
  std::string out(8, '\0');
  std::uint32_t crc = wal_frame_crc(payload);
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(crc >> (8 * i));
    out[4 + i] = static_cast<char>(n >> (8 * i));
  }
  return out + std::string(payload);
}

std::string binary_frame(const WalEntry& entry) { return frame(encode_wal_entry(entry, WalFormat::Binary)); }

const std::string kBinaryHeader = "VRWB\x01\x00\x00\x00"s;
const std::string kJsonHeader = "VRWJ\x01\x00\x00\x00"s;

struct ReadResult {
  std::vector<WalEntry> entries;
  WalTail tail;
  std::uint64_t good_end;
  WalFormat format;
};

ReadResult read_all(const std::string& path) {
  WalReader reader = WalReader::open(path);
  ReadResult result{{}, WalTail::Clean, 0, reader.format()};
  WalEntry entry;
  while (reader.next(entry)) result.entries.push_back(entry);
  EXPECT_FALSE(reader.next(entry));  // stays ended
  result.tail = reader.tail();
  result.good_end = reader.good_end();
  return result;
}

class WalFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("wal.log");
};

TEST_F(WalFileTest, NewFileGetsHeaderOfItsForm) {
  WalWriter::open(path, WalFormat::Binary);
  EXPECT_EQ(read_bytes(path), kBinaryHeader);
  std::string json_path = dir.file("json.log");
  auto writer = WalWriter::open(json_path, WalFormat::Json);
  EXPECT_EQ(writer->format(), WalFormat::Json);
  EXPECT_EQ(writer->size(), 8u);
  EXPECT_EQ(read_bytes(json_path), kJsonHeader);
}

TEST_F(WalFileTest, FramesAreByteExact) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::TxnBegin{});
  EXPECT_EQ(read_bytes(path), kBinaryHeader + "\x25\x07\x90\x6C\x01\x00\x00\x00\x0B"s);

  std::string json_path = dir.file("json.log");
  auto json_writer = WalWriter::open(json_path, WalFormat::Json);
  json_writer->append(wal::TxnBegin{});
  EXPECT_EQ(read_bytes(json_path), kJsonHeader +
                                       "\x0B\x17\xDE\xE4\x12\x00\x00\x00"
                                       R"({"op":"txn_begin"})"s);
}

// Cutting back drops held frames from memory and written ones from the file, whichever side of the
// last write the length falls; the log then reads and appends as if they were never added.
TEST_F(WalFileTest, CutBackTakesHeldAndWrittenFramesBack) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::Remove{"a/1"});
  const std::uint64_t one = writer->size();
  writer->append_held(wal::Remove{"a/2"});
  const std::uint64_t two = writer->size();
  writer->append_held(wal::Remove{"a/3"});
  writer->cut_back(two);
  EXPECT_EQ(writer->size(), two);
  writer->flush();
  writer->append(wal::Remove{"a/4"});
  writer->cut_back(one);
  EXPECT_EQ(writer->size(), one);
  EXPECT_EQ(read_bytes(path).size(), one);
  writer->append(wal::Remove{"a/5"});
  writer->sync();
  const ReadResult result = read_all(path);
  EXPECT_EQ(result.tail, WalTail::Clean);
  EXPECT_EQ(result.entries, (std::vector<WalEntry>{wal::Remove{"a/1"}, wal::Remove{"a/5"}}));
}

TEST_F(WalFileTest, ExistingFileKeepsItsForm) {
  write_bytes(path, "");
  WalWriter::open(path, WalFormat::Json);
  EXPECT_EQ(read_bytes(path), kJsonHeader);  // an empty file gets the header at its start

  auto writer = WalWriter::open(path, WalFormat::Binary);
  EXPECT_EQ(writer->format(), WalFormat::Json);
  writer->append(wal::Remove{"a/b"});
  writer->sync();
  auto result = read_all(path);
  EXPECT_EQ(result.format, WalFormat::Json);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0], WalEntry(wal::Remove{"a/b"}));
}

TEST_F(WalFileTest, HeaderlessLogIsJsonFromOffsetZero) {
  std::string first = frame(encode_wal_entry(wal::Remove{"a/1"}, WalFormat::Json));
  write_bytes(path, first);
  auto writer = WalWriter::open(path, WalFormat::Binary);
  EXPECT_EQ(writer->format(), WalFormat::Json);
  writer->append(wal::Remove{"a/2"});
  auto result = read_all(path);
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[1], WalEntry(wal::Remove{"a/2"}));
  EXPECT_EQ(result.tail, WalTail::Clean);
  EXPECT_EQ(detect_wal_format(path), WalFormat::Json);
}

TEST_F(WalFileTest, HeaderOnlyReplaysNothing) {
  write_bytes(path, "VRWB\x07\x00\x00\x00"s);  // the version is not checked
  auto result = read_all(path);
  EXPECT_TRUE(result.entries.empty());
  EXPECT_EQ(result.tail, WalTail::Clean);
  EXPECT_EQ(result.good_end, 8u);
  EXPECT_EQ(result.format, WalFormat::Binary);
}

TEST_F(WalFileTest, BatchAppendsEveryEntryInOrder) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  std::vector<WalEntry> batch = {wal::TxnBegin{}, wal::Put{"a/1", "{}"}, wal::Link{"a/1", "a/1", "self"},
                                 wal::TxnEnd{}};
  writer->append_batch(batch, kWalBatchAppendFailed);
  writer->append_batch({}, kWalBatchAppendFailed);
  writer->sync(kWalBatchFsyncFailed);
  EXPECT_EQ(writer->size(), read_bytes(path).size());
  auto result = read_all(path);
  EXPECT_EQ(result.entries, batch);
  EXPECT_EQ(result.good_end, writer->size());
}

// How a log ends after two good frames, by what follows them.
TEST_F(WalFileTest, ReaderStopsAtTheFirstBadFrame) {
  std::string good = kBinaryHeader + binary_frame(wal::Remove{"a/1"}) + binary_frame(wal::Remove{"a/2"});
  std::string later = binary_frame(wal::Remove{"a/3"});
  std::string bad_crc = binary_frame(wal::Remove{"a/9"});
  bad_crc[0] ^= 1;
  std::string bad_payload = frame(
      "\x01\x09\x00\x00\x00"
      "a/9"s);  // checksum fine, entry cut short
  struct Case {
    const char* name;
    std::string tail;
    WalTail expected;
  };
  const Case cases[] = {
      {"nothing", "", WalTail::Clean},
      {"torn head", later.substr(0, 5), WalTail::Torn},
      {"seven bytes of head", later.substr(0, 7), WalTail::Torn},
      {"payload cut short", later.substr(0, later.size() - 1), WalTail::Cut},
      {"head only", later.substr(0, kWalFrameHeadSize), WalTail::Cut},
      {"bad crc", bad_crc + later, WalTail::Damaged},
      {"undecodable entry", bad_payload + later, WalTail::Damaged},
      {"length over limit", "\0\0\0\0\x01\x00\x00\x04"s + later, WalTail::Damaged},
      {"garbage", "this is not a frame at all", WalTail::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, good + c.tail);
    auto result = read_all(path);
    EXPECT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.tail, c.expected);
    EXPECT_EQ(result.good_end, good.size());
  }
}

TEST_F(WalFileTest, JsonReaderStopsAtUndecodableFrame) {
  std::string log = kJsonHeader + frame(encode_wal_entry(wal::Remove{"a/1"}, WalFormat::Json)) +
                    frame(R"({"op":"remove"})") + frame(encode_wal_entry(wal::Remove{"a/2"}, WalFormat::Json));
  write_bytes(path, log);
  auto result = read_all(path);
  EXPECT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.tail, WalTail::Damaged);
}

TEST_F(WalFileTest, FrameStartsLocateEntries) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::TxnBegin{});
  std::uint64_t second = writer->size();
  writer->append(wal::Remove{"a/1"});
  WalReader reader = WalReader::open(path);
  WalEntry entry;
  ASSERT_TRUE(reader.next(entry));
  EXPECT_EQ(reader.frame_start(), 8u);
  ASSERT_TRUE(reader.next(entry));
  EXPECT_EQ(reader.frame_start(), second);
  EXPECT_EQ(reader.good_end(), writer->size());
}

// A writable open cuts the log back to the end of the last good frame, so frames appended after a
// damaged tail are read back.
TEST_F(WalFileTest, WriterCutsDamagedTailBeforeAppending) {
  std::string good = kBinaryHeader + binary_frame(wal::Remove{"a/1"});
  write_bytes(path, good + "\x01\x02\x03\x04\xFF\xFF"s);
  auto before = read_all(path);
  EXPECT_EQ(before.tail, WalTail::Torn);
  {
    auto writer = WalWriter::open(path, WalFormat::Binary, before.good_end);
    EXPECT_EQ(writer->size(), good.size());
    writer->append(wal::Remove{"a/2"});
  }
  auto after = read_all(path);
  EXPECT_EQ(after.tail, WalTail::Clean);
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries[1], WalEntry(wal::Remove{"a/2"}));
}

TEST_F(WalFileTest, CutToBeforeHeaderStartsFresh) {
  write_bytes(path, "garbage that is no frame"s);  // headerless, damaged at offset 0
  auto before = read_all(path);
  EXPECT_EQ(before.good_end, 0u);
  auto writer = WalWriter::open(path, WalFormat::Binary, before.good_end);
  EXPECT_EQ(read_bytes(path), kBinaryHeader);
}

// A file too short for a header holds no frame; appending behind its bytes would hide every frame.
TEST_F(WalFileTest, ShortFileStartsFresh) {
  for (std::string bytes : {"V"s, "VRWB\x01"s, "xyzxyzx"s}) {
    write_bytes(path, bytes);
    EXPECT_EQ(read_all(path).entries.size(), 0u);
    auto writer = WalWriter::open(path, WalFormat::Binary);
    writer->append(wal::TxnEnd{});
    auto result = read_all(path);
    EXPECT_EQ(result.format, WalFormat::Binary);
    EXPECT_EQ(result.entries, std::vector<WalEntry>{wal::TxnEnd{}});
  }
}

std::string binary_put_of_payload_size(std::size_t payload_size) {
  // op byte + slug "a/1" (4 + 3) + payload length (4) + text
  return encode_wal_entry(wal::Put{"a/1", std::string(payload_size - 12, 'x')}, WalFormat::Binary);
}

TEST_F(WalFileTest, FrameOfExactlyTheLimitIsRead) {
  std::string payload = binary_put_of_payload_size(kWalMaxPayload);
  ASSERT_EQ(payload.size(), kWalMaxPayload);
  write_bytes(path, kBinaryHeader + frame(payload));
  auto result = read_all(path);
  EXPECT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.tail, WalTail::Clean);
}

// Readers refuse frames over the limit, so the writer refuses such entries and writes nothing.
TEST_F(WalFileTest, WriterRefusesEntryOverTheLimit) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::Remove{"a/1"});
  std::uint64_t size = writer->size();
  WalEntry big = wal::Put{"a/1", std::string(kWalMaxPayload - 11, 'x')};
  EXPECT_THROW(writer->append(big), Error);
  std::vector<WalEntry> batch = {wal::Remove{"a/2"}, big};
  EXPECT_THROW(writer->append_batch(batch, kWalBatchWriteFailed), Error);
  EXPECT_EQ(writer->size(), size);
  EXPECT_EQ(read_bytes(path).size(), size);
  writer->append(wal::Remove{"a/3"});
  EXPECT_EQ(read_all(path).entries.size(), 2u);
}

// A write that fails aborts with the log's message and leaves no partial frame behind.
// Files of this process cannot grow past `bytes` while it lives: writes beyond fail with EFBIG
// (SIGXFSZ ignored) instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*old_handler_)(int);
  rlimit old_limit_{};
};

TEST_F(WalFileTest, WriteFailureAbortsAndLeavesNoPartialFrame) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::Remove{"a/1"});
  std::uint64_t size = writer->size();

  std::string message;
  {
    FileSizeLimit small(100);
    try {
      writer->append(wal::Put{"a/2", std::string(500, 'x')});
    } catch (const InternalAbort& e) {
      message = e.what();
    }
    try {
      writer->append_batch(std::vector<WalEntry>{wal::Put{"a/2", std::string(500, 'x')}}, kWalBatchWriteFailed);
    } catch (const InternalAbort& e) {
      message += "|" + std::string(e.what());
    }
  }

  EXPECT_EQ(message,
            "varnoke: WAL write failed — disk error: File too large (os error 27)|"
            "varnoke: WAL batch write failed: File too large (os error 27)");
  EXPECT_EQ(read_bytes(path).size(), size);
  writer->append(wal::Remove{"a/3"});
  auto result = read_all(path);
  EXPECT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.tail, WalTail::Clean);
}

// A unit whose end marker cannot be written stays open, and a reopen drops it with whatever
// follows: the writer refuses every later append.
TEST_F(WalFileTest, AnEndMarkerThatFailsRefusesEveryLaterAppend) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::TxnBegin{});
  writer->append(wal::Put{"a/1", std::string(200, 'x')});
  {
    FileSizeLimit small(writer->size());
    EXPECT_THROW(writer->append_unit_end(), InternalAbort);
  }
  EXPECT_THROW(writer->append(wal::Remove{"a/2"}), Error);
}

// Held frames stand for changes memory already made: once a write loses them, the log no longer
// follows memory and refuses every later append, writing nothing.
TEST_F(WalFileTest, LostHeldFramesRefuseEveryLaterAppend) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append(wal::Remove{"a/1"});
  const std::string before = read_bytes(path);

  {
    FileSizeLimit small(100);
    writer->append_held(wal::Put{"a/2", std::string(500, 'x')});
    EXPECT_THROW(writer->sync(), InternalAbort);
  }

  const std::string refused(kWalFailedEarlier);
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      if (attempt == 0) writer->append(wal::Remove{"a/3"});
      if (attempt == 1) writer->append_held(wal::Remove{"a/3"});
      if (attempt == 2) writer->append_batch(std::vector<WalEntry>{wal::Remove{"a/3"}}, kWalBatchWriteFailed);
      ADD_FAILURE() << "append " << attempt << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), refused);
    }
  }
  // Nor does it take a unit's end marker: it would close a unit whose frames were lost.
  writer->append_unit_end();
  writer->flush();
  EXPECT_EQ(read_bytes(path), before);
}

TEST_F(WalFileTest, SyncModeIsStoredOnly) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  EXPECT_EQ(writer->sync_mode(), WalSync::Full);
  writer->set_sync_mode(WalSync::Os);
  writer->append(wal::TxnEnd{});
  writer->sync();
  EXPECT_EQ(writer->sync_mode(), WalSync::Os);
  EXPECT_EQ(read_bytes(path), kBinaryHeader + binary_frame(wal::TxnEnd{}));
}

TEST_F(WalFileTest, MissingFileCannotBeRead) {
  EXPECT_THROW(WalReader::open(path), IoError);
  EXPECT_THROW(detect_wal_format(path), IoError);
}

// The frame checksum is the CRC-32 of the length bytes continued over the payload.
TEST(WalFrameCrcTest, AgreesWithPlainCrc32) {
  const std::string bytes = pseudo_random_bytes(2100);
  for (std::size_t offset : {0, 1, 7}) {
    for (std::size_t length = 0; length + offset <= bytes.size(); length += length < 300 ? 1 : 97) {
      const std::string_view payload = std::string_view(bytes).substr(offset, length);
      const std::string head = frame(payload).substr(4, 4);
      ASSERT_EQ(wal_frame_crc(payload), crc32(payload, crc32(head))) << offset << " " << length;
    }
  }
}

// Held frames reach the file in append order: at the bound, with the next unheld write, at a
// flush or sync, and when the writer is dropped.
TEST_F(WalFileTest, HeldFramesAreWrittenInOrderLater) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append_held(wal::Remove{"a/1"});
  writer->append_held(wal::Remove{"a/2"});
  EXPECT_EQ(read_bytes(path), kBinaryHeader);
  EXPECT_EQ(writer->size(), 8 + 2 * binary_frame(wal::Remove{"a/1"}).size());
  writer->append(wal::Remove{"a/3"});
  std::string expected = kBinaryHeader + binary_frame(wal::Remove{"a/1"}) + binary_frame(wal::Remove{"a/2"}) +
                         binary_frame(wal::Remove{"a/3"});
  EXPECT_EQ(read_bytes(path), expected);

  writer->append_held(wal::Remove{"a/4"});
  writer->sync();
  expected += binary_frame(wal::Remove{"a/4"});
  EXPECT_EQ(read_bytes(path), expected);
  writer->append_held(wal::Remove{"a/5"});
  writer->flush();
  expected += binary_frame(wal::Remove{"a/5"});
  EXPECT_EQ(read_bytes(path), expected);

  writer->append_held(wal::TxnBegin{});
  std::vector<WalEntry> batch = {wal::TxnEnd{}};
  writer->append_batch(batch, kWalBatchAppendFailed);
  expected += binary_frame(wal::TxnBegin{}) + binary_frame(wal::TxnEnd{});
  EXPECT_EQ(read_bytes(path), expected);

  writer->append_held(wal::Remove{"a/6"});
  writer.reset();
  expected += binary_frame(wal::Remove{"a/6"});
  EXPECT_EQ(read_bytes(path), expected);
}

TEST_F(WalFileTest, HeldFramesNeverPassTheBound) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  const WalEntry put = wal::Put{"a/1", std::string(1000, 'x')};
  const std::size_t frame_size = binary_frame(put).size();
  std::uint64_t appended = 8;
  for (int i = 0; i < 3000; ++i) {
    writer->append_held(put);
    appended += frame_size;
    ASSERT_LE(appended - std::filesystem::file_size(path), kWalHeldBound + frame_size) << i;
  }
  EXPECT_EQ(writer->size(), appended);
  writer->flush();
  EXPECT_EQ(read_all(path).entries.size(), 3000u);
}

// An entry too large for a frame leaves the frames held before it.
TEST_F(WalFileTest, RefusedHeldEntryKeepsEarlierFrames) {
  auto writer = WalWriter::open(path, WalFormat::Binary);
  writer->append_held(wal::Remove{"a/1"});
  EXPECT_THROW(writer->append_held(wal::Put{"a/2", std::string(kWalMaxPayload, 'x')}), Error);
  writer->flush();
  auto result = read_all(path);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0], WalEntry(wal::Remove{"a/1"}));
  EXPECT_EQ(result.tail, WalTail::Clean);
}

// The check a statement makes before it logs refuses what an append refuses, in either form, and an
// entry below the sure size needs no measuring.
TEST(WalEntryRoom, CheckAgreesWithTheAppend) {
  for (WalFormat format : {WalFormat::Binary, WalFormat::Json}) {
    const std::size_t fits = kWalMaxPayload - 64;
    EXPECT_NO_THROW(check_wal_entry_fits(wal::Put{"a/1", std::string(fits, 'x')}, format));
    EXPECT_THROW(check_wal_entry_fits(wal::Put{"a/1", std::string(kWalMaxPayload, 'x')}, format), Error);
    // Every byte escaped in the JSON form: the largest text sure to fit still fits.
    std::size_t sure = 0;
    for (std::size_t step = std::size_t{1} << 26; step > 0; step /= 2) {
      if (wal_entry_surely_fits(sure + step)) sure += step;
    }
    EXPECT_GT(sure, std::size_t{10} << 20);
    EXPECT_NO_THROW(check_wal_entry_fits(wal::LinkMeta{"a/1", "b/2", "t", std::string(sure - 8, '\x01')}, format));
  }
}

}  // namespace
}  // namespace varnoke
