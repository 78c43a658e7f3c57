#include "persist/remote_open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "../stmt/run_sql.h"
#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "core/database.h"
#include "persist/compaction.h"
#include "persist/open.h"
#include "remote/manifest.h"
#include "storage/vector_file.h"
#include "text/bm25_set.h"
#include "vector/compact_index.h"

namespace varnoke {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

// A published prefix held in memory; ranged GETs of payloads.bin can be made to fail.
class MemoryStore final : public ObjectStore {
 public:
  std::map<std::string, std::string> objects;
  bool ranges_fail = false;
  int ranged_gets = 0;

  GetResult get(const std::string& key, const std::optional<ByteRange>& range) override {
    GetResult result;
    auto it = objects.find(key);
    if (it == objects.end()) {
      result.status = GetResult::Status::NotFound;
      result.error = "no such key";
      return result;
    }
    if (range) {
      ++ranged_gets;
      if (ranges_fail) {
        result.error = "connection reset";
        return result;
      }
      result.body = it->second.substr(range->start, range->end - range->start);
    } else {
      result.body = it->second;
    }
    result.status = GetResult::Status::Ok;
    return result;
  }
  std::string location() const override { return "memory"; }

  // Every file of `dir` under "db/" and a manifest listing them with their sizes.
  void publish(const std::string& dir) {
    std::string segments;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "db.lock" || name == "wal.log") continue;
      objects["db/" + name] = read_bytes(entry.path().string());
      if (!segments.empty()) segments += ",";
      segments += "[\"" + name + "\"," + std::to_string(objects["db/" + name].size()) + ",0]";
    }
    objects["db/manifest.json"] = "[1, 7, [" + segments + "], 0]";
  }
};

std::optional<std::string> payload(const Database& db, std::string_view slug) {
  std::string scratch;
  auto text = db.payload_json(seahash(slug), scratch);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

class RemoteOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path(), {});
    db->begin_bulk();
    for (int i = 0; i < 300; ++i) {
      const std::string slug = "c/" + std::to_string(i);
      db->put_node(
          slug, R"({"_collection": "c", "n": )" + std::to_string(i) + R"(, "pad": ")" + std::string(500, 'p') + "\"}");
      db->put_vector(slug, "emb", {static_cast<float>(i), 1.0f});
    }
    db->end_bulk();
    for (const char* sql : {"CREATE INDEX ON c USING hnsw (emb)", "CREATE INDEX ON c USING bm25 (pad)",
                            "CREATE INDEX ON c USING search (pad)"}) {
      testing::run_sql(*db, sql);
    }
    compact_database(*db);
    for (int i : {0, 150, 299}) want_[i] = *payload(*db, "c/" + std::to_string(i));
    db.reset();
    store_->publish(dir_.path());
  }

  std::unique_ptr<Database> open() { return open_remote_database(RemoteStore(store_, "db"), {}); }

  TempDir dir_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::map<int, std::string> want_;
};

TEST_F(RemoteOpen, ServesPayloadsAndVectorsWithoutFetchingBlocksAtOpen) {
  auto db = open();
  EXPECT_EQ(db->mode(), DatabaseMode::Remote);
  EXPECT_EQ(store_->ranged_gets, 0);
  EXPECT_EQ(db->node_count(), 300u);
  for (const auto& [i, text] : want_) EXPECT_EQ(payload(*db, "c/" + std::to_string(i)), text);
  const VectorStore& vectors = *db->vectors().vector_store("emb");
  EXPECT_EQ(vectors.get(seahash("c/7")), (std::vector<float>{7.0f, 1.0f}));
  EXPECT_THROW(db->put_node("c/new", R"({"_collection": "c"})"), Error);
  EXPECT_EQ(db->node_count(), 300u);
}

// The BM25 and search indexes and the compact index come from their files: the open reads no
// payload. A file that does not load is rebuilt from the payloads (BM25, search) or left out (the
// compact index, whose graph answers instead).
TEST_F(RemoteOpen, IndexFilesAreLoadedFromTheirBytesOrRebuilt) {
  {
    auto db = open();
    EXPECT_EQ(store_->ranged_gets, 0);
    EXPECT_NE(db->indexes().bm25().find("pad"), nullptr);
    EXPECT_NE(db->vectors().compact_indexes().find("emb"), nullptr);
  }
  for (const char* name : {"db/bm25.bin", "db/vecidx.bin"}) {
    std::string& file = store_->objects.at(name);
    file.replace(0, 8, 8, '\0');
  }
  auto db = open();
  EXPECT_GT(store_->ranged_gets, 0);
  EXPECT_NE(db->indexes().bm25().find("pad"), nullptr);
  EXPECT_EQ(db->vectors().compact_indexes().find("emb"), nullptr);
  EXPECT_NE(db->vectors().hnsw("emb"), nullptr);
}

TEST_F(RemoteOpen, AFailedBlockFetchIsAnErrorNotAMissingPayload) {
  auto db = open();
  store_->ranges_fail = true;
  try {
    payload(*db, "c/150");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "reading payloads.bin: connection reset");
  }
  store_->ranges_fail = false;
  EXPECT_EQ(payload(*db, "c/150"), want_[150]);
}

// A vector file published cut short (the manifest saying so) is read to its last whole record, and
// the open finds fewer vectors than compaction wrote: it fails, naming the file.
TEST_F(RemoteOpen, ACutVectorFileFailsTheOpen) {
  std::string& file = store_->objects.at("db/" + vector_file_name("emb"));
  const std::size_t record = kVectorRecordHeader + 2 * 4;
  file.resize(10 * record + 5);
  store_->objects["db/manifest.json"] = R"({"version": 1, "generation": 1, "created_unix": 0, "segments": [)"
                                        R"({"name": "vectors_emb.bin", "size": )" +
                                        std::to_string(file.size()) + R"(, "crc32": 0}]})";
  // The manifest no longer lists the other files; they are fetched without a size check.
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "vectors_emb.bin is damaged: it holds 10 of the 300 vectors compaction wrote to it");
  }
}

}  // namespace
}  // namespace varnoke
