/*
 * Checks how a database reads stored payload bytes: several nodes at once, the two ends of one
 * payload, and chosen top-level fields. The place helper appends filler and payload, then
 * registers the node by hand, so that a test fixes exact offsets. A counting backend, set before
 * any node is placed, shows how many reads a fetch makes.
 */
#include "core/payload_reads.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"

namespace varnoke {
namespace {

// Memory payloads that count the reads made through them.
class CountingPayloads : public PayloadBackend {
 public:
  CountingPayloads() : inner_(make_memory_payloads()) {}
  mutable int reads = 0;
  PayloadLocation append(std::string_view bytes) override { return inner_->append(bytes); }
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& p) override {
    return inner_->append_batch(p);
  }
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    return inner_->resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    ++reads;
    return inner_->read(offset, length, out);
  }

 private:
  std::unique_ptr<PayloadBackend> inner_;
};

// A node whose payload sits at a chosen offset (filler bytes before it).
NodeId place(Database& db, std::string_view slug, std::uint64_t offset, std::string_view payload) {
  auto& store = DatabaseParts::payload_store(db);
  std::string scratch;
  // Appending nothing returns the store's current end. Ask for offsets in ascending order: one
  // below the end gets no filler, and the payload lands at the end instead.
  const std::uint64_t end = store.append("").offset;
  if (offset > end) store.append(std::string(offset - end, ' '));
  const PayloadLocation at = store.append(payload);
  const NodeId id = seahash(slug);
  NodeData node;
  node.slug = slug;
  node.payload_offset = at.offset;
  node.payload_len = at.length;
  DatabaseLoader::load_node(db, id, node);
  return id;
}

TEST(PayloadReadsTest, FetchCoalescesNeighbouringPayloads) {
  struct Case {
    std::uint64_t second_offset;
    int reads;
  };
  // Payload a ends at byte 100, so b at 16484 leaves a gap of 16384 bytes, which one read spans;
  // one byte more makes two reads.
  for (const Case& c : {Case{16484, 1}, Case{16485, 2}}) {
    Database db;
    auto backend = std::make_unique<CountingPayloads>();
    // Kept because ownership moves into the store next; valid only while db holds that backend.
    CountingPayloads* counting = backend.get();
    DatabaseLoader::set_payload_store(db, PayloadStore(std::move(backend)));
    const NodeId a = place(db, "a", 0, std::string(100, 'a'));
    const NodeId b = place(db, "b", c.second_offset, "bbbbbbbbbb");
    // Out of offset order, with b twice and an unknown id; the result holds a and b once each.
    const NodeId ids[] = {b, a, b, seahash("unknown")};
    auto got = db.fetch_payloads(ids);
    EXPECT_EQ(counting->reads, c.reads) << c.second_offset;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(a), std::string(100, 'a'));
    EXPECT_EQ(got.at(b), "bbbbbbbbbb");
  }
}

TEST(PayloadReadsTest, PreviewAndSlice) {
  Database db;
  // The JSON around the p's takes 8 bytes. 16896 is 512 + 16384, head plus tail, and still comes
  // back whole; large is one byte longer and is cut.
  const std::string exact = "{\"x\":\"" + std::string(16896 - 8, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 16896u);
  const NodeId small = place(db, "s", 0, exact);
  const NodeId large = place(db, "l", 20000, exact + " ");
  const NodeId empty = place(db, "e", 40000, "");

  auto whole = db.payload_preview(small);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head, exact);
  EXPECT_EQ(whole->tail, exact);
  auto cut = db.payload_preview(large);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->head.size(), 512u);
  EXPECT_EQ(cut->tail.size(), 16384u);
  EXPECT_EQ(cut->tail.back(), ' ');
  EXPECT_FALSE(db.payload_preview(seahash("nope")));

  // The slice is taken from the end, and a length past the payload's size gives all of it.
  EXPECT_EQ(db.payload_slice(small, 2), "\"}");
  EXPECT_EQ(db.payload_slice(small, 1 << 20)->size(), exact.size());
  ASSERT_TRUE(db.payload_slice(empty, 10));
  EXPECT_TRUE(db.payload_slice(empty, 10)->empty());
  EXPECT_FALSE(db.payload_slice(seahash("nope"), 10));
}

TEST(PayloadReadsTest, FieldValuesOfStoredBytes) {
  Database db;
  const std::vector<std::string> names = {"a", "b", "gone"};
  // The name gone occurs only inside n, and nested members are not looked up.
  EXPECT_EQ(json::to_string(json::Value(payload_field_values(db, R"({"a":[1],"b":"x","n":{"gone":0}})", names))),
            R"({"a":[1],"b":"x"})");
  EXPECT_TRUE(payload_field_values(db, "\x01{\"a\":1}", names).empty());
}

}  // namespace
}  // namespace varnoke
