#include "core/payload_store.h"

#include <gtest/gtest.h>

#include "common/json_value.h"

namespace varnoke {
namespace {

TEST(PayloadStoreTest, MemoryBackendReadsWhatWasAppended) {
  PayloadStore store;
  store.append(std::string(40, 'x'));
  const std::vector<std::string_view> batch = {"aaaaa", "", "bbbbbbb"};
  const auto at = store.append_batch(batch);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0].offset, 40u);
  EXPECT_EQ(at[1].offset, 45u);
  EXPECT_EQ(at[2].offset, 45u);
  EXPECT_EQ(at[2].length, 7u);
  EXPECT_EQ(store.append("z").offset, 52u);
  EXPECT_TRUE(store.append_batch({}).empty());

  EXPECT_EQ(store.read(45, 7), "bbbbbbb");
  EXPECT_EQ(store.read(1000, 0), "");          // length 0: empty whatever the offset
  EXPECT_EQ(store.read(50, 4), std::nullopt);  // ends one byte past the buffer
  EXPECT_EQ(store.read(UINT64_MAX, 2), std::nullopt);
  EXPECT_EQ(store.read_json_value(1000, 0), std::nullopt);
}

TEST(PayloadStoreTest, TheFirstByteTellsTheKind) {
  PayloadStore store;
  const auto none = store.append(std::string("\x01rest", 5));
  const auto json = store.append(R"({"b":1, "a":2})");
  EXPECT_EQ(store.read(none.offset, none.length), std::string("\x01rest", 5));
  EXPECT_EQ(store.read_json_bytes(none.offset, none.length), std::nullopt);
  EXPECT_EQ(store.read_json_value(none.offset, none.length), std::nullopt);
  // JSON text comes back byte for byte; the value is parsed.
  EXPECT_EQ(store.read_json_bytes(json.offset, json.length), R"({"b":1, "a":2})");
  EXPECT_EQ(json::to_string(*store.read_json_value(json.offset, json.length)), R"({"a":2,"b":1})");
}

// Room made ahead changes no place an append takes; room that cannot be had is no failure.
TEST(PayloadStoreTest, MakingRoomMovesNoPayload) {
  PayloadStore store;
  const PayloadLocation first = store.append("\x01first");
  for (const std::size_t room : {std::size_t{0}, std::size_t{10} << 20, SIZE_MAX / 2, SIZE_MAX}) {
    store.make_room(room);
    EXPECT_EQ(store.read(first.offset, first.length), "\x01first") << room;
  }
  const PayloadLocation second = store.append("\x01second");
  EXPECT_EQ(second.offset, first.offset + first.length);
  EXPECT_EQ(store.read(second.offset, second.length), "\x01second");
}

}  // namespace
}  // namespace varnoke
