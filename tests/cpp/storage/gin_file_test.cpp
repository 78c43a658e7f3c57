/*
 * Pins the bytes of gin.bin and checks both ways of loading it. The tests put hand-made stores
 * into one Database, write them with write_gin_file and load the file into another. Without
 * topology files the load reads every posting bitmap into memory; once open_topology has run on
 * the database, the load keeps the file mapped and decodes a bitmap when it is looked up. So
 * open_topology has to come before load_gin_file to choose the mapped path, and damage to a bitmap
 * shows at load time on one path and at lookup on the other.
 */
#include "storage/gin_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/database_loader.h"
#include "persist/gin_indexes.h"
#include "schema/table_schema.h"
#include "storage/topology.h"
#include "storage/topology_builder.h"
#include "temp_dir.h"

namespace varnoke {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Copies the integer's bytes as they lie in memory, so on a little-endian host le16(1) gives 01
// 00.
std::string le16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

Roaring bitmap(std::initializer_list<std::uint32_t> rows) {
  Roaring r;
  for (std::uint32_t row : rows) r.add(row);
  return r;
}

void add_store(Database& db, std::string field, std::vector<NodeId> rows,
               std::vector<std::pair<std::uint32_t, Roaring>> postings) {
  GinStore store;
  // A copy, because `field` itself is moved into put_gin below as the name the store is found
  // under.
  store.field = field;
  store.rows = std::move(rows);
  for (auto& [key, bits] : postings) store.postings.emplace(key, std::move(bits));
  DatabaseLoader::put_gin(db, std::move(field), std::make_unique<GinStore>(std::move(store)));
}

void declare_fulltext(Database& db, const std::string& collection, std::vector<std::string> fields) {
  TableSchema schema;
  schema.collection = collection;
  schema.indexes.fulltext = std::move(fields);
  db.set_schema(std::move(schema));
}

// A database that keeps (empty) topology files open, so that gin.bin loads mapped.
void open_topology(Database& db, const TempDir& dir) {
  // Images are written only when nodes.bin is absent, so the helper can be called again and again
  // on one directory, as the loops below do.
  if (!std::filesystem::exists(dir.file("nodes.bin"))) write_topology_images(dir.path(), build_topology_files({}, {}));
  DatabaseLoader::serve_topology_files(db, TopologyFiles::open(dir.path()));
}

TEST(GinFile, WritesTheLayoutByteForByte) {
  TempDir dir;
  Database db;
  // Key 5 is given before key 2, but the file must list the keys in ascending order.
  add_store(db, "t", {7, 9}, {{5, bitmap({0})}, {2, bitmap({0, 1})}});
  write_gin_file(db, dir.file("gin.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("gin.bin.tmp")));
  // Portable Roaring without run containers: cookie 12346, one container, (key, cardinality - 1),
  // the container's offset, its sorted 16-bit values.
  const std::string rows01 = le32(12346) + le32(1) + le16(0) + le16(1) + le32(16) + le16(0) + le16(1);
  // The values start at byte 4 + 4 + 2 + 2 + 4 = 16 in both bitmaps, which makes them 16 + 2 * 2 =
  // 20 and 16 + 2 = 18 bytes long. The directory below therefore has key 2 at offset 0 with length
  // 20 and key 5 at offset 20 with length 18, and the blob area is 38 bytes.
  const std::string rows0 = le32(12346) + le32(1) + le16(0) + le16(0) + le32(16) + le16(0);
  EXPECT_EQ(read_bytes(dir.file("gin.bin")),
            std::string("VRGIN001") + le32(1) +                                           //
                le16(1) + "t" + le32(3) + le64(2) + le64(7) + le64(9) +                   //
                le32(2) + le32(2) + le64(0) + le32(20) + le32(5) + le64(20) + le32(18) +  //
                le64(38) + rows01 + rows0);
}

TEST(GinFile, WithoutIndexesTheFileIsTwelveBytes) {
  TempDir dir;
  Database db;
  write_gin_file(db, dir.file("gin.bin"));
  EXPECT_EQ(read_bytes(dir.file("gin.bin")), std::string("VRGIN001") + le32(0));
  EXPECT_TRUE(load_gin_file(db, dir.file("gin.bin")));
  EXPECT_EQ(db.indexes().gin_count(), 0u);

  declare_fulltext(db, "doc", {"body"});  // the reading path wants every declared field
  EXPECT_FALSE(load_gin_file(db, dir.file("gin.bin")));
  open_topology(db, dir);  // the mapped path does not compare with the schemas
  EXPECT_TRUE(load_gin_file(db, dir.file("gin.bin")));
}

TEST(GinFile, ReadingPathRoundTripsAndRecordsBuildVersions) {
  TempDir dir;
  Database written;
  // 70000 is 65536 + 4464, so this bitmap needs a second Roaring container beside the one for 0, 1
  // and 2.
  add_store(written, "body", {11, 12, 13}, {{100, bitmap({0, 2})}, {7, bitmap({1})}, {9, bitmap({0, 1, 2, 70000})}});
  add_store(written, "title", {}, {});
  write_gin_file(written, dir.file("gin.bin"));

  Database db;
  // "title" stays undeclared: a store in the file that no schema asks for does not stop the load.
  declare_fulltext(db, "doc", {"body"});
  ASSERT_TRUE(load_gin_file(db, dir.file("gin.bin")));
  ASSERT_EQ(db.indexes().gin_count(), 2u);
  const GinStore& body = *db.indexes().gin("body");
  EXPECT_FALSE(body.mapped);
  EXPECT_EQ(body.rows, (std::vector<NodeId>{11, 12, 13}));
  EXPECT_EQ(body.postings.size(), 3u);
  EXPECT_EQ(body.postings_of_key(9), bitmap({0, 1, 2, 70000}));
  EXPECT_FALSE(body.postings_of_key(8));
  EXPECT_EQ(db.indexes().schema("doc")->indexes.build_versions.at("gin:body"), 3u);

  declare_fulltext(db, "note", {"text"});
  Database other;
  declare_fulltext(other, "note", {"text"});
  // The file has no "text" store, so the whole load is refused and not even the intact "body"
  // store may stay behind.
  EXPECT_FALSE(load_gin_file(other, dir.file("gin.bin")));
  EXPECT_EQ(other.indexes().gin_count(), 0u);
}

TEST(GinFile, MappedPathDecodesOneBitmapPerLookup) {
  TempDir dir;
  Database written;
  add_store(written, "body", {11, 12, 13}, {{100, bitmap({0, 2})}, {7, bitmap({1})}});
  write_gin_file(written, dir.file("gin.bin"));
  const std::string before = read_bytes(dir.file("gin.bin"));

  Database db;
  open_topology(db, dir);
  ASSERT_TRUE(load_gin_file(db, dir.file("gin.bin")));
  const GinStore& body = *db.indexes().gin("body");
  ASSERT_TRUE(body.mapped);
  EXPECT_TRUE(body.postings.empty());
  EXPECT_EQ(body.row_count(), 3u);
  EXPECT_EQ(body.row_id(2), 13u);
  EXPECT_FALSE(body.row_id(3));
  EXPECT_EQ(body.postings_of_key(100), bitmap({0, 2}));
  EXPECT_EQ(body.postings_of_key(7), bitmap({1}));
  EXPECT_FALSE(body.postings_of_key(8));

  // While a store is mapped, writing leaves gin.bin as it is.
  add_store(db, "other", {1}, {{1, bitmap({0})}});
  // The added "other" store would change the bytes if this write went through.
  write_gin_file(db, dir.file("gin.bin"));
  EXPECT_EQ(read_bytes(dir.file("gin.bin")), before);
}

TEST(GinFile, OtherVersionsForeignAndMissingFilesDoNotLoad) {
  TempDir dir;
  Database written;
  add_store(written, "body", {1}, {{1, bitmap({0})}});
  write_gin_file(written, dir.file("gin.bin"));
  const std::string clean = read_bytes(dir.file("gin.bin"));
  for (std::uint32_t version : {2u, 4u}) {
    // The version follows the 12-byte header, the 2-byte name length and the 4 bytes of "body", at
    // offset 18. The layout writes 3 there, and each turn patches a fresh copy of the clean bytes.
    write_bytes(dir.file("gin.bin"), std::string(clean).replace(12 + 2 + 4, 4, le32(version)));
    Database db;
    EXPECT_FALSE(load_gin_file(db, dir.file("gin.bin"))) << version;
    open_topology(db, dir);
    EXPECT_FALSE(load_gin_file(db, dir.file("gin.bin"))) << version;
    EXPECT_EQ(db.indexes().gin_count(), 0u);
  }
  write_bytes(dir.file("gin.bin"), std::string("VRGIN002") + le32(0));
  Database db;
  EXPECT_FALSE(load_gin_file(db, dir.file("gin.bin")));
  EXPECT_FALSE(load_gin_file(db, dir.file("absent.bin")));
}

TEST(GinFile, DamagedMappedEntriesReadAsAbsent) {
  TempDir dir;
  Database written;
  add_store(written, "b", {1, 2}, {{3, bitmap({0})}, {4, bitmap({1})}});
  write_gin_file(written, dir.file("gin.bin"));
  std::string bytes = read_bytes(dir.file("gin.bin"));
  // Offset 47, past the header, name length, "b", version, row count, two row ids and posting
  // count. Each directory entry is 16 bytes: key (4), offset (8), length (4). Key 3's entry is
  // thus at 47 and key 4's at 63.
  const std::size_t directory = 12 + 2 + 1 + 4 + 8 + 16 + 4;
  bytes.replace(directory + 16 + 4, 8, le64(1000));  // key 4's bitmap starts past the blob area
  bytes.replace(directory + 12, 4, le32(3));         // key 3's bitmap is cut short
  write_bytes(dir.file("gin.bin"), bytes);
  Database db;
  open_topology(db, dir);
  // The mapped load succeeds because the damaged bitmaps are not decoded until they are looked up;
  // the reading path at the end decodes them at once and refuses the file.
  ASSERT_TRUE(load_gin_file(db, dir.file("gin.bin")));
  EXPECT_FALSE(db.indexes().gin("b")->postings_of_key(4));
  EXPECT_FALSE(db.indexes().gin("b")->postings_of_key(3));
  Database reading;
  EXPECT_FALSE(load_gin_file(reading, dir.file("gin.bin")));
}

// Every truncation and every overwritten byte, on both paths: a result or false, never a fault.
TEST(GinFile, NoTruncationOrCorruptByteMakesTheLoadFault) {
  TempDir dir;
  Database written;
  add_store(written, "body", {11, 12}, {{1, bitmap({0, 1})}, {2, bitmap({1, 5000})}});
  add_store(written, "x", {3}, {{9, bitmap({0})}});
  write_gin_file(written, dir.file("gin.bin"));
  const std::string clean = read_bytes(dir.file("gin.bin"));
  TempDir topology_dir;
  int serial = 0;
  // Loads the bytes on both paths. A refused load must leave no store; after an accepted one the
  // lookups run too, since on the mapped path they are what reaches the posting bytes. Their
  // results are ignored, because a changed byte may still give a valid answer.
  auto exercise = [&](const std::string& bytes) {
    const std::string path = dir.file("gin" + std::to_string(serial++) + ".bin");  // new files flush cheaply
    write_bytes(path, bytes);
    for (bool mapped : {false, true}) {
      Database db;
      if (mapped) open_topology(db, topology_dir);
      if (!load_gin_file(db, path)) {
        EXPECT_EQ(db.indexes().gin_count(), 0u);
        continue;
      }
      db.indexes().for_each_gin([](const std::string&, const GinStore& store) {
        for (std::uint32_t key : {1u, 2u, 9u}) store.postings_of_key(key);
        for (std::uint64_t row = 0; row < store.row_count(); ++row) store.row_id(row);
      });
    }
  };
  for (std::size_t keep = 0; keep < clean.size(); ++keep) exercise(clean.substr(0, keep));
  // Starts past the 8-byte magic. XOR with 0x5A flips four bits, so the byte is sure to differ
  // from the clean one.
  for (std::size_t pos = 8; pos < clean.size(); ++pos) {
    std::string bytes = clean;
    bytes[pos] = static_cast<char>(bytes[pos] ^ 0x5A);
    exercise(bytes);
  }
}

}  // namespace
}  // namespace varnoke
