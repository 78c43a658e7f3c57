/*
 * Runs the file wrappers against real files, with a fresh TempDir in every test so that none
 * depends on what another left. Content is written one way and mostly read back another, and
 * failures are expected as IoError, with the errno or text compared where the cause matters. The
 * lock tests depend on scope: a FileLock lets go when it is destroyed, so the braces and
 * temporaries decide who holds the lock at each check.
 */
#include "common/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(FileHelpers, PositionedIoAndSize) {
  TempDir dir;
  File file = File::open(dir.file("f.bin"), OpenMode::Create);
  EXPECT_EQ(file.size(), 0u);
  file.pwrite("hello", 0);
  file.append(" world");
  // Overwrites one byte in place: the size stays 5 + 6 = 11 and the text becomes "Jello world".
  file.pwrite("J", 0);
  EXPECT_EQ(file.size(), 11u);
  char buf[16] = {};
  EXPECT_EQ(file.pread(buf, sizeof buf, 6), 5u);  // short only at the end
  EXPECT_EQ(std::string(buf, 5), "world");
  // From offset 6 only 11 - 6 = 5 bytes remain, so asking for exactly 6 must throw where pread
  // returned a short count.
  EXPECT_THROW(file.pread_exact(buf, 6, 6), IoError);
  file.sync_data();
  file.sync();
  file.truncate(5);
  EXPECT_EQ(file.read_all(), "Jello");
}

TEST(FileHelpers, OpenModes) {
  TempDir dir;
  std::string path = dir.file("m.bin");
  try {
    File::open(path, OpenMode::Read);
    ADD_FAILURE() << "opened a missing file";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
  write_bytes(path, "abc");
  File::open(path, OpenMode::Create).pwrite("X", 0);
  EXPECT_EQ(read_bytes(path), "Xbc");  // Create never truncates
  File::open(path, OpenMode::Append).append("d");
  EXPECT_EQ(read_bytes(path), "Xbcd");
  File::open(path, OpenMode::Truncate);
  EXPECT_EQ(read_bytes(path), "");
}

TEST(FileHelpers, OpenInRefusesSymlink) {
  TempDir dir;
  write_bytes(dir.file("target"), "t");
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  File d = File::open_directory(dir.path());
  // The same directory handle opens the real file, so the refusal below comes from "link" being a
  // symlink and not from a bad handle or a missing target.
  EXPECT_EQ(File::open_in(d, "target", OpenMode::Read).read_all(), "t");
  EXPECT_THROW(File::open_in(d, "link", OpenMode::Read), IoError);
}

TEST(FileHelpers, MappedFile) {
  TempDir dir;
  write_bytes(dir.file("empty"), "");
  // mmap rejects a length of zero, so an empty file has to give an empty view instead of an error.
  MappedFile empty = MappedFile::open(dir.file("empty"));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.bytes().empty());

  write_bytes(dir.file("data"), "mapped bytes");
  MappedFile mapped = MappedFile::open(dir.file("data"));
  MappedFile moved = std::move(mapped);
  EXPECT_EQ(moved.bytes(), "mapped bytes");
  EXPECT_EQ(mapped.size(), 0u);
  EXPECT_THROW(MappedFile::open(dir.file("missing")), IoError);
}

// The lock belongs to the open file description: a second acquire in the same process is refused
// while the first is held, and succeeds once it is dropped.
TEST(FileHelpers, LockIsExclusiveWithinOneProcess) {
  TempDir dir;
  std::string path = dir.file("db.lock");
  {
    FileLock first = FileLock::acquire(path);
    EXPECT_TRUE(first.is_held());
    try {
      FileLock::acquire(path);
      ADD_FAILURE() << "second lock acquired";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "database is locked by another process");
    }
    // Moving hands the held lock over: acquire must still be refused until `moved` dies at the
    // closing brace.
    FileLock moved = std::move(first);
    EXPECT_THROW(FileLock::acquire(path), IoError);
  }
  FileLock again = FileLock::acquire(path);
  EXPECT_TRUE(again.is_held());
  EXPECT_EQ(read_bytes(path), "");
}

// A reader tests the lock by taking it shared for a moment: it sees a holder, never stands in for
// one, and a writer's acquire waits its moment out.
TEST(FileHelpers, ALockTestSeesTheHolderAndNeverKeepsAWriterOut) {
  TempDir dir;
  const std::string path = dir.file("db.lock");
  EXPECT_FALSE(FileLock::held_elsewhere(path));  // no file: no writer
  {
    const FileLock writer = FileLock::acquire(path);
    EXPECT_TRUE(FileLock::held_elsewhere(path));
  }
  EXPECT_FALSE(FileLock::held_elsewhere(path));
  std::atomic<bool> done{false};
  std::thread tester([&] {
    while (!done) FileLock::held_elsewhere(path);
  });
  // Each temporary lock is dropped before the next turn, so only the tester's brief shared locks
  // can get in the way.
  for (int i = 0; i < 300; ++i) EXPECT_NO_THROW(FileLock::acquire(path)) << i;
  // Must come before join: the tester loops until it sees the flag.
  done = true;
  tester.join();
}

TEST(FileHelpers, LockFailsOnUnopenablePath) {
  TempDir dir;
  try {
    FileLock::acquire(dir.file("missing/db.lock"));
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
}

TEST(FileHelpers, WriteFileAtomicReplacesWholeFile) {
  TempDir dir;
  std::string path = dir.file("field_table.bin");
  write_file_atomic(path, "first version, long");
  write_file_atomic(path, "second");
  EXPECT_EQ(read_bytes(path), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary left behind
  EXPECT_THROW(write_file_atomic(dir.file("missing/x"), "x"), IoError);
}

}  // namespace
}  // namespace varnoke
