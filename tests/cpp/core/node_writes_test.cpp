#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../storage/temp_dir.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "core/write_scope.h"
#include "storage/wal.h"

namespace varnoke {
namespace {

constexpr std::int64_t kT = 1700000000123;

std::string stored(const Database& db, std::string_view slug) {
  std::string scratch;
  auto text = db.payload_json(seahash(slug), scratch);
  return text ? std::string(*text) : "<none>";
}

std::string put_at(Database& db, std::int64_t now, std::string_view slug, std::string_view text) {
  const BatchTime time(db, now);
  db.put_node(slug, text);
  return stored(db, slug);
}

std::vector<NodeId> members(const Database& db, std::string_view collection) {
  IdListView list = db.collection_members_of(seahash(collection));
  return list ? std::vector<NodeId>(list.ids().begin(), list.ids().end()) : std::vector<NodeId>{};
}

struct StampCase {
  std::string slug;
  std::string text;
  std::string expected;
};

TEST(NodeWritesTest, SetsSystemFieldsByEditingTheText) {
  const std::string t = std::to_string(kT);
  const std::vector<StampCase> cases = {
      {"users/7", R"({"_collection":"users","name":"a"})",
       R"({"_collection":"users","name":"a","_updated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"users/7","_key":"7"})"},
      {"users/7", "{ }",
       "{ \"_updated_unix\":" + t + ",\"_created_unix\":" + t + ",\"_id\":\"users/7\",\"_key\":\"7\"}"},
      // The caller's spacing and member order stay; a space after the colon is kept.
      {"u/1", "{ \"b\" : 2,  \"_updated_unix\": 1 }\n",
       "{ \"b\" : 2,  \"_updated_unix\": " + t + " ,\"_created_unix\":" + t + ",\"_id\":\"u/1\",\"_key\":\"1\"}\n"},
      // A space before the colon is not recognised: a second member is appended.
      {"u/1", R"({"_updated_unix" : 1})",
       R"({"_updated_unix" : 1,"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"u/1","_key":"1"})"},
      {"u/1", R"({"_created_unix":5,"_id":"mine","_key":"k"})",
       R"({"_created_unix":5,"_id":"mine","_key":"k","_updated_unix":)" + t + "}"},
      {"plain", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"plain","_key":"plain"})"},
      {"a/b/c", "{}", R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"a/b/c","_key":"b/c"})"},
      {"q/\"x\\\n", "{}",
       R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"q/\"x\\\n","_key":"\"x\\\n"})"},
      // Nested `_id`, `_key` and `_updated_unix` are the caller's data: untouched.
      {"u/2", R"({"ref":{"_id":"x","_key":"y","_updated_unix":1}})",
       R"({"ref":{"_id":"x","_key":"y","_updated_unix":1},"_updated_unix":)" + t + R"(,"_created_unix":)" + t +
           R"(,"_id":"u/2","_key":"2"})"},
      {"u/3", R"({"_updated_unix":1,"ref":{"_updated_unix":2}})",
       R"({"_updated_unix":)" + t + R"(,"ref":{"_updated_unix":2},"_created_unix":)" + t +
           R"(,"_id":"u/3","_key":"3"})"},
  };
  for (const StampCase& c : cases) {
    Database db;
    EXPECT_EQ(put_at(db, kT, c.slug, c.text), c.expected) << c.text;
  }
}

// The node model gives `_key` from the slug only where the stored text closes with exactly that
// member; everywhere else the payload must be read.
TEST(NodeWritesTest, TheSlugGivesTheKeyOnlyWhenItIsThePayloadsKey) {
  struct KeyCase {
    std::string slug;
    std::string text;
    bool as_stored;  // applied as a stored text (replay, UPDATE) rather than put
    std::optional<std::string> key;
  };
  const std::vector<KeyCase> cases = {
      {"users/7", R"({"name":"a"})", false, "7"},
      {"plain", "{}", false, "plain"},
      {"a/b/c", "{}", false, "b/c"},
      {"u/", "{}", false, ""},
      {"u/1", R"({"_key":"1"})", false, "1"},  // the caller's own, the slug's key
      {"u/1", R"({"_key":"1","_key":"k"})", false, std::nullopt},
      {"u/1", R"({"_key":"k","_key":"1"})", false, "1"},
      {"u/1", R"({"_key":"k","\u005fkey":"1"})", false, std::nullopt},  // not known without parsing
      {"u/1", R"({"_key":"k"})", false, std::nullopt},
      {"q/\"x", "{}", false, std::nullopt},
      {"q/\xc3\xa9", "{}", false, std::nullopt},
      {"u/1", R"({"a":1,"_key":"1"})", true, "1"},
      {"u/1", R"({"_key":"1"})", true, "1"},
      {"u/1", R"({"_key":"2"})", true, std::nullopt},
      {"u/1", R"({"a\"_key":"1"})", true, std::nullopt},
      {"u/1", R"({"a":"x\",\"_key\":\"1"})", true, std::nullopt},
      {"u/1", R"({"a":{"_key":"1"}})", true, std::nullopt},
      {"u/1", R"({"_key":"1"} )", true, "1"},
      {"u/1", R"({"_key" : "1"})", true, "1"},
      {"u/1", R"({"_key":1})", false, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    Database db;
    if (c.as_stored) {
      db.apply_put(c.slug, c.text);
    } else {
      db.put_node(c.slug, c.text);
    }
    const std::optional<std::string_view> key = db.nodes().slug_key(seahash(c.slug));
    EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.key) << c.slug << " " << c.text;
  }
  // A later put with its own key, or in the compact form, takes the slug's word back.
  Database db;
  db.put_node("u/1", "{}");
  ASSERT_TRUE(db.nodes().slug_key(seahash("u/1")));
  db.put_node("u/1", R"({"_key":"z"})");
  EXPECT_FALSE(db.nodes().slug_key(seahash("u/1")));
  db.put_node("u/2", "{}", Database::StoredForm::Compact);
  EXPECT_FALSE(db.nodes().slug_key(seahash("u/2")));
}

TEST(NodeWritesTest, DeepAndEscapedDocumentsAreStampedAlike) {
  // Texts that the quick scan leaves to the JSON reader (great depth, escapes, exponents).
  const std::string t = std::to_string(kT);
  const std::string deep = std::string(110, '[') + std::string(110, ']');
  const std::vector<StampCase> cases = {
      {"u/1", R"({"d":)" + deep + R"(,"_updated_unix":1})",
       R"({"d":)" + deep + R"(,"_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_id":"u/1","_key":"1"})"},
      {"u/1", R"({"_id":"x","n":1e5,"_collection":"u"})",
       R"({"_id":"x","n":1e5,"_collection":"u","_updated_unix":)" + t + R"(,"_created_unix":)" + t + R"(,"_key":"1"})"},
  };
  for (const StampCase& c : cases) {
    Database db;
    EXPECT_EQ(put_at(db, kT, c.slug, c.text), c.expected) << c.text;
    EXPECT_EQ(db.nodes().find(seahash(c.slug))->collection, c.text.find("_collection") != std::string::npos ? "u" : "");
  }
}

TEST(NodeWritesTest, KeepsTheFirstCreationTime) {
  Database db;
  put_at(db, 1000, "u/1", "{}");
  EXPECT_EQ(put_at(db, 2000, "u/1", R"({"v":2})"),
            R"({"v":2,"_updated_unix":2000,"_created_unix":1000,"_id":"u/1","_key":"1"})");
  EXPECT_EQ(put_at(db, 3000, "u/1", R"({"_created_unix":5})"),
            R"({"_created_unix":5,"_updated_unix":3000,"_id":"u/1","_key":"1"})");
  EXPECT_EQ(put_at(db, 4000, "u/1", "{}"), R"({"_updated_unix":4000,"_created_unix":5,"_id":"u/1","_key":"1"})");

  // A previous creation time that is not a signed 64-bit integer gives the put's time.
  for (const char* created : {"1.5", "\"x\"", "18446744073709551615"}) {
    Database other;
    put_at(other, 1000, "u/1", std::string(R"({"_created_unix":)") + created + "}");
    EXPECT_EQ(put_at(other, 2000, "u/1", "{}"), R"({"_updated_unix":2000,"_created_unix":2000,"_id":"u/1","_key":"1"})")
        << created;
  }
  Database negative;
  put_at(negative, 1000, "u/1", R"({"_created_unix":-7})");
  EXPECT_EQ(put_at(negative, 2000, "u/1", "{}"), R"({"_updated_unix":2000,"_created_unix":-7,"_id":"u/1","_key":"1"})");
}

struct RefusalCase {
  std::string text;
  std::string message;
};

TEST(NodeWritesTest, RefusesBadPayloadsWithoutChangingAnything) {
  const std::vector<RefusalCase> cases = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2]", "payload must be a JSON object"},
      {"\"text\"", "payload must be a JSON object"},
      {"null", "payload must be a JSON object"},
  };
  for (const RefusalCase& c : cases) {
    Database db;
    db.put_node("u/1", R"({"_collection":"u"})");
    const std::string before = stored(db, "u/1");
    try {
      db.put_node("u/1", c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(stored(db, "u/1"), before);
    EXPECT_EQ(db.nodes().size(), 1u);
  }
}

TEST(NodeWritesTest, RefusesAnotherSlugUnderTheSameId) {
  Database db;
  // Two slugs with one SeaHash cannot be found by hand; plant the colliding record directly.
  const NodeId id = seahash("users/1");
  NodeData planted;
  planted.slug = "other/9";
  DatabaseLoader::load_node(db, id, planted);
  try {
    db.put_node("users/1", "{}");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "hash collision: 'users/1' and existing 'other/9' both hash to " +
                                         std::to_string(id) + "; refusing to overwrite (rename one key)");
  }
  EXPECT_EQ(db.nodes().find(id)->slug, "other/9");
}

TEST(NodeWritesTest, MembershipFollowsTheCollection) {
  Database db;
  const NodeId a = db.put_node("users/a", R"({"_collection":"users"})");
  const NodeId b = db.put_node("users/b", R"({"_collection":"users"})");
  EXPECT_EQ(members(db, "users"), (std::vector<NodeId>{a, b}));

  db.put_node("users/a", R"({"_collection":"users","v":2})");  // a re-put moves to the end
  EXPECT_EQ(members(db, "users"), (std::vector<NodeId>{b, a}));

  db.put_node("users/a", R"({"_collection":"admins"})");  // moved to another collection
  EXPECT_EQ(members(db, "users"), (std::vector<NodeId>{b}));
  EXPECT_EQ(members(db, "admins"), (std::vector<NodeId>{a}));
  EXPECT_EQ(db.nodes().find(a)->collection, "admins");

  const NodeId c = db.put_node("slug/c", R"({"_collection":5})");  // not a string: no collection
  EXPECT_EQ(db.nodes().find(c)->collection, "");
  db.put_node("users/b", R"({"_collection":"admins","ref":{"_collection":"x"}})");
  EXPECT_EQ(members(db, "admins"), (std::vector<NodeId>{a, b}));
  EXPECT_TRUE(members(db, "users").empty());
  EXPECT_EQ(db.sorted_collection_names(), (std::vector<std::string>{"admins"}));
  // The name map keeps a name until a removal takes the last member.
  EXPECT_EQ(db.collection_name(seahash("users")), "users");

  // The slug decides the identity, whatever `_collection` and `_key` say.
  const NodeId p = db.put_node("users/1", R"({"_collection":"posts","_key":"9"})");
  EXPECT_EQ(p, seahash("users/1"));
  EXPECT_EQ(members(db, "posts"), (std::vector<NodeId>{p}));
  EXPECT_EQ(db.slug_id("users/1"), p);
  EXPECT_EQ(db.slug_id("USERS/1"), std::nullopt);
}

// The record of a node in the collection named "" holds an empty name, like a node without one: a
// re-put finds it listed already and leaves it once, where it was.
TEST(NodeWritesTest, TheEmptyCollectionNameListsANodeOnce) {
  Database db;
  const NodeId a = db.put_node("e/a", R"({"_collection":""})");
  const NodeId b = db.put_node("e/b", R"({"_collection":""})");
  db.put_node("e/a", R"({"_collection":"","v":2})");
  EXPECT_EQ(members(db, ""), (std::vector<NodeId>{a, b}));
  db.put_node("e/b", R"({"_collection":"named"})");
  EXPECT_EQ(members(db, "named"), (std::vector<NodeId>{b}));
}

TEST(NodeWritesTest, ReplayReproducesTheStoredBytes) {
  testing::TempDir dir;
  const std::string log = dir.file("wal.log");
  std::vector<std::pair<std::string, std::string>> before;
  {
    Database db;
    DatabaseLoader::attach_log(db, WalWriter::open(log, WalFormat::Binary));
    put_at(db, 1000, "u/1", R"({"_collection":"u","a":1})");
    put_at(db, 2000, "u/1", R"({"_collection":"u","a":2})");
    put_at(db, 3000, "u/2", R"({ "b" : [1, 2] })");
    EXPECT_THROW(db.put_node("u/3", "[1]"), Error);
    db.remove_node("u/2");
    put_at(db, 4000, "u/2", "{}");
    for (const char* slug : {"u/1", "u/2"}) before.emplace_back(slug, stored(db, slug));
  }
  Database replayed;
  const ReplayGuard replaying(replayed);
  WalReader reader = WalReader::open(log);
  WalEntry entry;
  int puts = 0;
  while (reader.next(entry)) {
    if (auto* put = std::get_if<wal::Put>(&entry.value)) {
      replayed.apply_put(put->slug, put->payload);
      ++puts;
    } else if (auto* remove = std::get_if<wal::Remove>(&entry.value)) {
      replayed.apply_remove(remove->slug);
    }
  }
  EXPECT_EQ(puts, 4);  // the refused put was never logged
  for (const auto& [slug, text] : before) EXPECT_EQ(stored(replayed, slug), text) << slug;
  EXPECT_EQ(replayed.nodes().size(), 2u);
}

// A put whose text is the held one with members spliced in (an UPDATE logged as puts, replayed) is
// stored as the live UPDATE stored it: the same text and member order, and the record keeps what it
// knew of `_key` (here: nothing, as after a compact put); any other text is stored whole.
TEST(NodeWritesTest, AReplayedSpliceIsStoredAsTheLiveEdit) {
  const std::vector<std::string_view> names = {"n", "_updated_unix", "added"};
  const std::vector<std::string_view> values = {"5", "9000", R"("x")"};
  auto load = [](Database& db) {
    const BatchTime time(db, 1000);
    db.put_node("u/1", R"({"_collection":"u","n":1,"s":"x"})", Database::StoredForm::Compact);
    db.put_node("u/2", R"({"_collection":"u","n":2})");
  };
  Database live;
  Database replayed;
  load(live);
  load(replayed);
  ASSERT_FALSE(live.nodes().slug_key(seahash("u/1")));
  std::string text = stored(live, "u/1");
  for (const auto& [from, to] : {std::pair{R"("n":1)", R"("n":5)"},
                                 {R"("_updated_unix":1000)", R"("_updated_unix":9000)"},
                                 {R"("s":"x"})", R"("s":"x","added":"x"})"}}) {
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), std::string_view(from).size(), to);
  }
  live.apply_member_edit("u/1", text, names, values);
  replayed.apply_put("u/1", text);
  for (const Database* db : {&live, &replayed}) {
    EXPECT_EQ(stored(*db, "u/1"), text);
    EXPECT_FALSE(db->nodes().slug_key(seahash("u/1")));
    EXPECT_EQ(members(*db, "u"), (std::vector<NodeId>{seahash("u/2"), seahash("u/1")}));
  }
  replayed.apply_put("u/1", R"({"_collection":"u","_key":"1","n":5})");
  EXPECT_EQ(replayed.nodes().slug_key(seahash("u/1")), "1");
}

// A payload backend whose writes fail, as a full disk would.
class FailingPayloads : public PayloadBackend {
 public:
  explicit FailingPayloads(std::unique_ptr<PayloadBackend> inner) : inner_(std::move(inner)) {}
  bool fail = false;
  PayloadLocation append(std::string_view bytes) override {
    if (fail) throw InternalAbort("varnoke: payload disk write failed: No space left on device (os error 28)");
    return inner_->append(bytes);
  }
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) override {
    return inner_->append_batch(payloads);
  }
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    return inner_->resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    return inner_->read(offset, length, out);
  }

 private:
  std::unique_ptr<PayloadBackend> inner_;
};

TEST(NodeWritesTest, AFailedPayloadWriteLeavesTheNodeAsItWas) {
  Database db;
  auto backend = std::make_unique<FailingPayloads>(make_memory_payloads());
  FailingPayloads* failing = backend.get();
  DatabaseLoader::set_payload_store(db, PayloadStore(std::move(backend)));
  const NodeId a = db.put_node("users/a", R"({"_collection":"users"})");
  const std::string before = stored(db, "users/a");

  failing->fail = true;
  EXPECT_THROW(db.put_node("users/a", R"({"_collection":"admins"})"), InternalAbort);
  EXPECT_THROW(db.put_node("users/b", R"({"_collection":"users"})"), InternalAbort);
  EXPECT_EQ(stored(db, "users/a"), before);
  EXPECT_EQ(db.nodes().size(), 1u);
  EXPECT_EQ(db.nodes().find(a)->collection, "users");
  EXPECT_EQ(members(db, "users"), (std::vector<NodeId>{a}));
  EXPECT_EQ(db.nodes().members(seahash("admins")), nullptr);
  EXPECT_FALSE(db.nodes().collection_name(seahash("admins")));

  failing->fail = false;
  db.put_node("users/b", R"({"_collection":"users"})");
  EXPECT_EQ(db.nodes().size(), 2u);
}

// Every pair is checked before the first is stored: a refused one stores none, and its error, of
// its own kind, names it.
TEST(NodeWritesTest, PutManyRefusesTheWholeBatchNamingThePair) {
  Database db;
  const std::vector<std::array<std::string_view, 2>> pairs = {
      {"u/1", R"({"_collection":"u"})"}, {"u/2", R"({"_collection":"u"})"}, {"u/3", "{oops"}, {"u/4", "[]"}};
  try {
    db.put_many(pairs);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "pair 2 ('u/3'): key must be a string at line 1 column 2");
    EXPECT_EQ(e.message(), "pair 2 ('u/3'): key must be a string");
    EXPECT_EQ(e.column(), 2u);
  }
  EXPECT_EQ(db.node_count(), 0u);
  // The batch began no scope.
  EXPECT_FALSE(db.write_modes().bulk());
  EXPECT_FALSE(db.write_modes().defer_index());
  EXPECT_FALSE(db.write_modes().batch_now_ms());

  const std::vector<std::array<std::string_view, 2>> batch = {{"b/1", "{}"}, {"b/2", "{}"}, {"b/3", "{}"}};
  EXPECT_EQ(db.put_many(batch), 3u);
  auto stamp = [&](const char* slug) { return json::parse(stored(db, slug)).get("_updated_unix")->as_i64(); };
  EXPECT_EQ(stamp("b/1"), stamp("b/2"));
  EXPECT_EQ(stamp("b/1"), stamp("b/3"));
  EXPECT_EQ(db.put_many(std::span<const std::array<std::string_view, 2>>()), 0u);
}

TEST(NodeWritesTest, InMemoryDatabasesNeverCountWrites) {
  Database db;
  for (int i = 0; i < 200; ++i) db.put_node("u/" + std::to_string(i), "{}");
  EXPECT_EQ(db.log().write_counter(), 0u);
  DatabaseParts::log(db).set_auto_compact_mode(AutoCompact::On);
  for (int i = 0; i < 70; ++i) db.put_node("u/1", "{}");
  EXPECT_EQ(db.log().write_counter(), 70u - 64u);
  db.begin_bulk();
  db.put_node("u/1", "{}");
  EXPECT_EQ(db.log().write_counter(), 6u);  // bulk writes do not count
  db.end_bulk();
  EXPECT_EQ(db.log().write_counter(), 7u);
}

// Bulk scopes hold their log entries in the writer and write them when the scope ends, with or
// without a sync; entries outside a scope are in the file when the call returns.
TEST(NodeWritesTest, BulkScopesWriteTheirEntriesAtTheEnd) {
  testing::TempDir dir;
  const std::string log = dir.file("wal.log");
  auto entries_in_file = [&] {
    WalReader reader = WalReader::open(log);
    WalEntry entry;
    std::size_t n = 0;
    while (reader.next(entry)) ++n;
    return n;
  };
  Database db;
  DatabaseLoader::attach_log(db, WalWriter::open(log, WalFormat::Binary));
  db.put_node("u/1", "{}");
  EXPECT_EQ(entries_in_file(), 1u);

  db.begin_bulk();
  db.put_node("u/2", "{}");
  db.remove_node("u/1");
  EXPECT_EQ(entries_in_file(), 1u);
  db.end_bulk();
  EXPECT_EQ(entries_in_file(), 3u);

  DatabaseParts::log(db).set_no_sync(true);
  const std::vector<std::array<std::string_view, 2>> pairs = {{"u/3", "{}"}, {"u/4", "{}"}};
  EXPECT_EQ(db.put_many(pairs), 2u);
  EXPECT_EQ(entries_in_file(), 5u);
  const std::vector<std::array<std::string_view, 3>> edges = {{"u/3", "u/4", "t"}};
  db.link_many(edges);
  EXPECT_EQ(entries_in_file(), 6u);

  // A refused pair refuses the batch before anything is logged.
  const std::vector<std::array<std::string_view, 2>> refused = {{"u/5", "{}"}, {"u/6", "{oops"}};
  EXPECT_THROW(db.put_many(refused), JsonError);
  EXPECT_EQ(entries_in_file(), 6u);
}

}  // namespace
}  // namespace varnoke
