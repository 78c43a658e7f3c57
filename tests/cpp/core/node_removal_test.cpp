/*
 * Checks that removing a node clears its slug, its record and its place in its collection, that
 * removing an unknown slug is a no-op, and that a removed slug can be put again as a new node.
 */
#include <gtest/gtest.h>

#include "common/hash.h"
#include "core/database.h"
#include "core/write_scope.h"

namespace varnoke {
namespace {

TEST(NodeRemovalTest, RemovesTheNodeAndItsMembership) {
  Database db;
  const NodeId a = db.put_node("users/a", R"({"_collection":"users"})");
  const NodeId b = db.put_node("users/b", R"({"_collection":"users"})");
  // A second collection, so the closing checks can tell one emptied collection from an emptied
  // database.
  db.put_node("posts/1", R"({"_collection":"posts"})");

  db.remove_node("users/a");
  EXPECT_FALSE(db.contains_node(a));
  EXPECT_EQ(db.slug_id("users/a"), std::nullopt);
  ASSERT_TRUE(db.collection_members_of(seahash("users")));
  EXPECT_EQ(std::vector<NodeId>(db.collection_members_of(seahash("users")).ids().begin(),
                                db.collection_members_of(seahash("users")).ids().end()),
            std::vector<NodeId>{b});
  EXPECT_EQ(db.collection_name(seahash("users")), "users");

  // The last member takes the name with it; the emptied list stays.
  db.remove_node("users/b");
  EXPECT_EQ(db.collection_name(seahash("users")), std::nullopt);
  ASSERT_TRUE(db.collection_members_of(seahash("users")));
  EXPECT_TRUE(db.collection_members_of(seahash("users")).ids().empty());
  EXPECT_EQ(db.sorted_collection_names(), std::vector<std::string>{"posts"});
  // Three puts less two removals leave posts/1.
  EXPECT_EQ(db.nodes().size(), 1u);
}

TEST(NodeRemovalTest, UnknownSlugsChangeNothing) {
  Database db;
  db.put_node("users/a", R"({"_collection":"users"})");
  db.remove_node("users/zz");
  // The replay path takes an unmatched slug, here an empty one, as quietly as remove_node does.
  db.apply_remove("");
  EXPECT_EQ(db.nodes().size(), 1u);
  EXPECT_EQ(db.collection_name(seahash("users")), "users");
}

TEST(NodeRemovalTest, ARemovedNodeCanBeStoredAgain) {
  Database db;
  {
    // Pins the put's clock to 10; the block ends this scope before the one at 20 opens. Had the
    // removal left the old record behind, the second put would carry over _created_unix 10.
    const BatchTime time(db, 10);
    db.put_node("u/1", R"({"_collection":"u"})");
    db.remove_node("u/1");
  }
  const BatchTime time(db, 20);
  db.put_node("u/1", R"({"_collection":"u"})");
  std::string scratch;
  // A new node: its creation time is the new put's.
  EXPECT_EQ(*db.payload_json(seahash("u/1"), scratch),
            R"({"_collection":"u","_updated_unix":20,"_created_unix":20,"_id":"u/1","_key":"1"})");
}

}  // namespace
}  // namespace varnoke
