#include "core/node_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"

namespace varnoke {
namespace {

std::vector<NodeId> members(const NodeModel& model, std::string_view collection) {
  const IdSequence* list = model.members(seahash(collection));
  return list != nullptr ? list->to_vector() : std::vector<NodeId>{};
}

std::vector<std::string> held_names(const NodeModel& model) {
  std::vector<std::string> names;
  for (std::string_view name : model.held_collection_names()) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

NodeRef put(NodeModel& model, std::string_view slug, std::optional<std::string_view> collection,
            std::uint64_t offset = 0) {
  const std::optional<NodeRef> previous = model.find(seahash(slug));
  std::optional<std::string_view> previous_collection;
  if (previous) previous_collection = previous->collection;
  return model.put(seahash(slug), slug, collection, nullptr, PayloadLocation{offset, 7}, previous_collection, false);
}

NodeRef put_keyed(NodeModel& model, std::string_view slug, std::string_view collection, bool key_from_slug) {
  const std::optional<NodeRef> previous = model.find(seahash(slug));
  std::optional<std::string_view> previous_collection;
  if (previous) previous_collection = previous->collection;
  return model.put(seahash(slug), slug, collection, nullptr, PayloadLocation{0, 7}, previous_collection, key_from_slug);
}

void remove(NodeModel& model, std::string_view slug) {
  std::optional<NodeData> removed = model.take(seahash(slug));
  ASSERT_TRUE(removed);
  if (!removed->collection.empty()) model.leave_collection(seahash(slug), removed->collection);
}

// A collection tells its `_key`s apart while every node was put with its slug's key and a slug
// beginning with the collection's name and '/'; puts, moves, loads and removals keep that count.
TEST(NodeModelTest, UniqueKeyCollectionsFollowWrites) {
  NodeModel model;
  const std::uint64_t p = seahash("p");
  auto unique = [&] { return model.unique_key_collection_of(p) != 0; };
  put_keyed(model, "p/1", "p", true);
  put_keyed(model, "p/2", "p", true);
  EXPECT_TRUE(unique());
  const std::uint32_t number = model.unique_key_collection_of(p);
  EXPECT_EQ(model.unique_key_collection(seahash("p/1")), number);
  EXPECT_FALSE(model.unique_key_collection(seahash("p/9")));  // not held

  put_keyed(model, "p/3", "p", false);  // its own `_key`
  EXPECT_FALSE(unique());
  EXPECT_EQ(model.unique_key_collection(seahash("p/1")), 0u);
  put_keyed(model, "p/3", "p", true);
  EXPECT_TRUE(unique());
  put_keyed(model, "x/1", "p", true);  // the key of p/1 under another slug
  EXPECT_FALSE(unique());
  put_keyed(model, "x/1", "x", true);  // moved out
  EXPECT_TRUE(unique());
  put_keyed(model, "pp/4", "p", true);  // the name is only a prefix of the slug's first part
  EXPECT_FALSE(unique());
  remove(model, "pp/4");
  EXPECT_TRUE(unique());
  NodeData loaded;
  loaded.slug = "p/5";
  loaded.collection = "p";
  model.load(seahash("p/5"), loaded);  // its payload unread
  EXPECT_FALSE(unique());
  put_keyed(model, "p/5", "p", true);
  EXPECT_TRUE(unique());
  loaded.slug = "p/2";
  model.load(seahash("p/2"), loaded);  // a held node loaded again
  EXPECT_FALSE(unique());
  put_keyed(model, "p/2", "p", true);
  EXPECT_TRUE(unique());
}

// A payload read that finds the slug's key as a plain string teaches slug_key what a put with that
// key records, and the collection's unique-key count with it; any other `_key` text teaches
// nothing, and a later put sets the flag anew.
TEST(NodeModelTest, LearnedSlugKeysCountAsPutOnes) {
  NodeModel model;
  const std::uint64_t p = seahash("p");
  auto load = [&](std::string_view slug) {
    NodeData loaded;
    loaded.slug = std::string(slug);
    loaded.collection = "p";
    model.load(seahash(slug), loaded);
  };
  const std::vector<std::pair<std::string, std::string>> refused = {{"p/1", "1"},
                                                                    {"p/1", "\"2\""},
                                                                    {"p/1", "\"1 \""},
                                                                    {"p/1", "\"p/1\""},
                                                                    {"p/1", "null"},
                                                                    {"p/a\"b", "\"a\\\"b\""},
                                                                    {"p/\xc3\xa9", "\"\xc3\xa9\""},
                                                                    {"p/\x7f", "\"\x7f\""},
                                                                    {"p/\t", "\"\t\""},
                                                                    {"p/1", "\"1"}};
  for (const auto& [slug, text] : refused) {
    load(slug);
    model.learn_slug_key(seahash(slug), text);
    EXPECT_FALSE(model.slug_key(seahash(slug))) << slug << " " << text;
    remove(model, slug);
  }
  load("p/1");
  load("p/2");
  EXPECT_FALSE(model.unique_key_collection_of(p));
  model.learn_slug_key(seahash("p/1"), "\"1\"");
  EXPECT_EQ(model.slug_key(seahash("p/1")), "1");
  EXPECT_FALSE(model.unique_key_collection_of(p));
  model.learn_slug_key(seahash("p/2"), "\"2\"");
  model.learn_slug_key(seahash("p/2"), "\"2\"");  // learnt twice, counted once
  EXPECT_TRUE(model.unique_key_collection_of(p));
  model.learn_slug_key(seahash("p/9"), "\"9\"");  // not held
  EXPECT_FALSE(model.find(seahash("p/9")));
  put_keyed(model, "p/2", "p", false);  // written again with a `_key` of its own
  EXPECT_FALSE(model.slug_key(seahash("p/2")));
  EXPECT_FALSE(model.unique_key_collection_of(p));
  remove(model, "p/2");
  EXPECT_TRUE(model.unique_key_collection_of(p));
  remove(model, "p/1");
  load("p/3");
  EXPECT_FALSE(model.unique_key_collection_of(p));
  load("x/4");
  model.learn_slug_key(seahash("x/4"), "\"4\"");  // a slug outside the collection's name
  EXPECT_EQ(model.slug_key(seahash("x/4")), "4");
  model.learn_slug_key(seahash("p/3"), "\"3\"");
  EXPECT_FALSE(model.unique_key_collection_of(p));
}

// Slugs come back byte for byte, whatever their bytes and length, across later writes that grow the
// slug space; a re-put keeps the slug it was stored with.
TEST(NodeModelTest, SlugsReadBackExactly) {
  const std::vector<std::string> slugs = {"",
                                          "a",
                                          std::string("nul\0inside", 10),
                                          "ü/ñ/日本",
                                          std::string(70000, 's'),
                                          "users/" + std::string(15, 'k'),
                                          "users/" + std::string(16, 'k')};
  NodeModel model;
  for (const std::string& slug : slugs) put(model, slug, "c");
  for (int i = 0; i < 20000; ++i) put(model, "grow/" + std::to_string(i), std::nullopt);
  for (const std::string& slug : slugs) put(model, slug, "c", 99);
  for (const std::string& slug : slugs) {
    const std::optional<NodeRef> node = model.find(seahash(slug));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->slug, slug);
    EXPECT_EQ(node->payload_offset, 99u);
  }
  EXPECT_EQ(model.find(seahash("grow/19999"))->slug, "grow/19999");
}

// A collection's name is interned once; it leaves the names with the last member of the collection
// and comes back, under the same list, when a node joins again. Moving a node keeps the name.
TEST(NodeModelTest, InternedNamesFollowMembership) {
  NodeModel model;
  put(model, "u/1", "users");
  put(model, "u/2", "users");
  put(model, "a/1", "admins");
  EXPECT_EQ(held_names(model), (std::vector<std::string>{"admins", "users"}));

  remove(model, "u/1");
  remove(model, "u/2");
  EXPECT_FALSE(model.collection_name(seahash("users")));
  ASSERT_NE(model.members(seahash("users")), nullptr);  // the emptied list stays
  EXPECT_TRUE(members(model, "users").empty());
  EXPECT_EQ(held_names(model), (std::vector<std::string>{"admins"}));

  const NodeRef back = put(model, "u/3", "users");
  EXPECT_EQ(back.collection, "users");
  EXPECT_EQ(model.collection_name(seahash("users")), "users");
  EXPECT_EQ(members(model, "users"), (std::vector<NodeId>{seahash("u/3")}));
  EXPECT_EQ(held_names(model), (std::vector<std::string>{"admins", "users"}));

  // Moved out by a put, not removed: the name stays although the list is empty.
  put(model, "a/1", "users");
  EXPECT_TRUE(members(model, "admins").empty());
  EXPECT_EQ(model.collection_name(seahash("admins")), "admins");
  EXPECT_EQ(held_names(model), (std::vector<std::string>{"users"}));
  EXPECT_EQ(members(model, "users"), (std::vector<NodeId>{seahash("u/3"), seahash("a/1")}));

  // The empty name is a collection of its own but never listed as a held name.
  const NodeRef unnamed = put(model, "x/1", "");
  EXPECT_EQ(unnamed.collection, "");
  EXPECT_EQ(members(model, ""), (std::vector<NodeId>{seahash("x/1")}));
  EXPECT_EQ(held_names(model), (std::vector<std::string>{"users"}));
}

TEST(NodeModelTest, SpatialMetaOnlyWhereGiven) {
  NodeModel model;
  const NodeId id = seahash("p/1");
  const SpatialMeta meta{1, 2, 3, 4, 5, 6};
  model.put(id, "p/1", "p", std::make_unique<SpatialMeta>(meta), PayloadLocation{0, 1}, std::nullopt, false);
  ASSERT_NE(model.find(id)->spatial_meta, nullptr);
  EXPECT_EQ(*model.find(id)->spatial_meta, meta);
  model.put(id, "p/1", "p", nullptr, PayloadLocation{1, 1}, "p", false);
  EXPECT_EQ(model.find(id)->spatial_meta, nullptr);

  NodeData loaded;
  loaded.slug = "p/2";
  loaded.spatial_meta = std::make_unique<SpatialMeta>(meta);
  loaded.slug = "p/2";
  model.load(seahash("p/2"), loaded);
  const std::optional<NodeData> taken = model.take(seahash("p/2"));
  ASSERT_TRUE(taken && taken->spatial_meta);
  EXPECT_EQ(*taken->spatial_meta, meta);
  EXPECT_EQ(taken->slug, "p/2");
  EXPECT_FALSE(model.find(seahash("p/2")));
}

// A point is kept as its two coordinates, other metas whole: each reads back bit for bit (signed
// zeros and NaNs too), through re-puts that change, keep or drop it, beside the slug it follows.
TEST(NodeModelTest, SpatialMetaFormsReadBackExactly) {
  NodeModel model;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SpatialMeta> metas = {
      {59.9, 10.7, 59.9, 10.7, 59.9, 10.7},  // a point
      {0.0, -0.0, 0.0, -0.0, 0.0, -0.0},     // a point with a signed zero
      {0.0, -0.0, -0.0, -0.0, 0.0, -0.0},    // not a point: one zero of another sign
      {nan, 1, nan, 1, nan, 1},              // a point of NaN
      {1, 2, 0.5, 1.5, 1.5, 2.5},            // a box
  };
  auto same = [](const SpatialMeta& a, const SpatialMeta& b) {
    const double x[6] = {a.centroid_lat, a.centroid_lon, a.bbox_min_lat,
                         a.bbox_min_lon, a.bbox_max_lat, a.bbox_max_lon};
    const double y[6] = {b.centroid_lat, b.centroid_lon, b.bbox_min_lat,
                         b.bbox_min_lon, b.bbox_max_lat, b.bbox_max_lon};
    return std::memcmp(x, y, sizeof x) == 0;
  };
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < metas.size(); ++k) {
      const std::string slug = "g/" + std::to_string(k);
      const NodeId id = seahash(slug);
      const SpatialMeta& meta = metas[(k + round) % metas.size()];
      const std::optional<std::string_view> previous = round == 0 ? std::nullopt : std::optional<std::string_view>("g");
      const NodeRef stored =
          model.put(id, slug, "g", std::make_unique<SpatialMeta>(meta), PayloadLocation{k, 1}, previous, false);
      EXPECT_EQ(stored.slug, slug);
      ASSERT_NE(stored.spatial_meta, nullptr);
      EXPECT_TRUE(same(*stored.spatial_meta, meta)) << round << " " << k;
    }
  }
  for (std::size_t k = 0; k < metas.size(); ++k) {
    const std::string slug = "g/" + std::to_string(k);
    const std::optional<NodeRef> held = model.find(seahash(slug));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->slug, slug);
    EXPECT_TRUE(same(*held->spatial_meta, metas[(k + 2) % metas.size()]));
  }
  // Dropped, then given again: the slug stays readable throughout.
  const NodeId id = seahash("g/4");
  model.put(id, "g/4", "g", nullptr, PayloadLocation{9, 1}, "g", false);
  EXPECT_EQ(model.find(id)->spatial_meta, nullptr);
  EXPECT_EQ(model.find(id)->slug, "g/4");
  model.put(id, "g/4", "g", std::make_unique<SpatialMeta>(metas[4]), PayloadLocation{9, 1}, "g", false);
  EXPECT_TRUE(same(*model.find(id)->spatial_meta, metas[4]));
  const std::optional<NodeData> taken = model.take(id);
  ASSERT_TRUE(taken && taken->spatial_meta);
  EXPECT_TRUE(same(*taken->spatial_meta, metas[4]));
  EXPECT_EQ(taken->slug, "g/4");
}

// The memory report's text figure: slug bytes plus the collection name's bytes, per node.
// An edit of members reads the places of all its nodes first and may re-put some of them from
// their texts on the way: the places of the others stay good at every table size (a re-put that
// made room for a record would move them all, and the edit would write into freed memory).
TEST(NodeModelTest, PayloadPlacesOutliveRePuts) {
  for (int size = 1; size <= 300; ++size) {
    NodeModel model;
    for (int i = 0; i < size; ++i) put(model, "c/" + std::to_string(i), "c");
    const std::string last = "c/" + std::to_string(size - 1);
    const std::optional<NodeModel::PayloadPlace> place = model.payload_place(seahash(last));
    ASSERT_TRUE(place);
    put(model, "c/0", "c", 5);
    model.move_payload(seahash(last), *place, PayloadLocation{4096, 9});
    const std::optional<NodeRef> moved = model.find(seahash(last));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->payload_offset, 4096u) << size;
    EXPECT_EQ(moved->payload_len, 9u) << size;
  }
}

// read_slugs answers for each id as slug_at, location and slug_key do, in blocks of any length:
// nodes put with and without their slug's key, re-put either way, removed, never held, with a
// spatial meta after the slug, loaded, or slugs without a '/'; ids asked twice.
TEST(NodeModelTest, ReadSlugsAnswersAsTheSingleLookups) {
  NodeModel model;
  std::vector<NodeId> ids;
  const SpatialMeta point{1.5, 2.5, 1.5, 2.5, 1.5, 2.5};
  const SpatialMeta box{1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 40; ++i) {
    const std::string slug = (i % 7 == 0 ? "noslash" : "c/") + std::to_string(i);
    const NodeId id = seahash(slug);
    std::unique_ptr<SpatialMeta> meta;
    if (i % 5 == 1) meta = std::make_unique<SpatialMeta>(i % 2 == 0 ? point : box);
    model.put(id, slug, "c", std::move(meta), PayloadLocation{100u + i, static_cast<std::uint32_t>(i)}, std::nullopt,
              i % 3 != 0);
    ids.push_back(id);
  }
  for (int i = 0; i < 40; i += 4) {  // re-put, the key note flipped, some with a new meta
    const std::string slug = (i % 7 == 0 ? "noslash" : "c/") + std::to_string(i);
    std::unique_ptr<SpatialMeta> meta;
    if (i % 8 == 0) meta = std::make_unique<SpatialMeta>(box);
    model.put(seahash(slug), slug, "c", std::move(meta), PayloadLocation{900u + i, 3}, "c", i % 3 == 0);
  }
  for (int i = 2; i < 40; i += 9) remove(model, "c/" + std::to_string(i));
  NodeData loaded;
  loaded.slug = "c/loaded";
  loaded.collection = "c";
  loaded.payload_offset = 77;
  loaded.payload_len = 5;
  model.load(seahash("c/loaded"), loaded);
  ids.push_back(seahash("c/loaded"));
  ids.push_back(seahash("never/held"));
  ids.push_back(ids[5]);
  ids.push_back(ids[2]);

  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}, ids.size()}) {
    const std::span<const NodeId> asked(ids.data(), count);
    std::vector<std::optional<NodeModel::SlugRead>> out(count, NodeModel::SlugRead{});
    std::vector<std::optional<PayloadLocation>> placed(count);
    model.read_slugs(asked, out, [&](std::size_t i, PayloadLocation at) {
      ASSERT_LT(i, count);
      EXPECT_FALSE(placed[i]) << i;
      placed[i] = at;
    });
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<NodeSlug> slug = model.slug_at(asked[i]);
      const std::optional<PayloadLocation> at = model.location(asked[i]);
      ASSERT_EQ(out[i].has_value(), slug.has_value()) << i;
      ASSERT_EQ(placed[i].has_value(), at.has_value()) << i;
      EXPECT_EQ(model.slug_key(asked[i]), out[i] ? out[i]->key : std::nullopt) << i;
      if (!slug) continue;
      EXPECT_EQ(out[i]->node.slug, slug->slug) << i;
      EXPECT_EQ(out[i]->node.payload_offset, at->offset) << i;
      EXPECT_EQ(out[i]->node.payload_len, at->length) << i;
      EXPECT_EQ(placed[i]->offset, at->offset) << i;
      EXPECT_EQ(placed[i]->length, at->length) << i;
    }
  }
  // The table holds the cases it claims to.
  EXPECT_FALSE(model.slug_at(ids[2]));
  EXPECT_TRUE(model.slug_key(ids[1]));
  EXPECT_FALSE(model.slug_key(ids[3]));
  EXPECT_NE(model.find(ids[1])->spatial_meta, nullptr);
  EXPECT_EQ(model.slug_key(ids[0]), "noslash0");
}

TEST(NodeModelTest, MemoryCountsTextPerNode) {
  NodeModel model;
  put(model, "users/1", "users");
  put(model, "users/22", "users");
  put(model, "loose", std::nullopt);
  EXPECT_EQ(model.memory().text_bytes, 7u + 8u + 5u + 2 * 5u);
  remove(model, "users/1");
  EXPECT_EQ(model.memory().text_bytes, 8u + 5u + 5u);
  model.clear();
  EXPECT_EQ(model.memory().text_bytes, 0u);
  EXPECT_TRUE(model.empty());
}

// A bulk load builds each new member list whole: it must leave what loading the nodes one by one
// leaves, with an id loaded twice (a damaged set), a list long enough to be indexed, a list the
// model held before, nodes without a collection and a spatial meta.
TEST(NodeModelTest, LoadManyEqualsLoadsOneByOne) {
  const SpatialMeta point{1.5, 2.5, 1.5, 2.5, 1.5, 2.5};
  std::vector<std::string> slugs;
  for (int i = 0; i < 300; ++i) slugs.push_back("a/" + std::to_string(i));
  slugs.insert(slugs.end(), {"b/1", "loose", "a/7", "b/2", "a/7"});
  std::vector<std::string> collections(300, "a");
  collections.insert(collections.end(), {"a", "b", "", "b", "b"});
  std::vector<NodeModel::LoadedNode> rows;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    rows.push_back(NodeModel::LoadedNode{seahash(slugs[i]), slugs[i], collections[i], i == 301 ? &point : nullptr,
                                         PayloadLocation{i * 10, 7}});
  }
  NodeModel bulk, single;
  for (NodeModel* model : {&bulk, &single}) put(*model, "b/0", "b");
  bulk.load_many(rows);
  for (const NodeModel::LoadedNode& row : rows) {
    NodeData node;
    node.slug = std::string(row.slug);
    node.collection = std::string(row.collection);
    if (row.spatial_meta != nullptr) node.spatial_meta = std::make_unique<SpatialMeta>(*row.spatial_meta);
    node.payload_offset = row.at.offset;
    node.payload_len = row.at.length;
    single.load(row.id, node);
  }
  ASSERT_EQ(bulk.size(), single.size());
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(members(bulk, name), members(single, name)) << name;
    EXPECT_EQ(bulk.unique_key_collection_of(seahash(name)), single.unique_key_collection_of(seahash(name)));
  }
  EXPECT_EQ(held_names(bulk), held_names(single));
  for (const std::string& slug : slugs) {
    const std::optional<NodeRef> a = bulk.find(seahash(slug));
    const std::optional<NodeRef> b = single.find(seahash(slug));
    ASSERT_TRUE(a && b) << slug;
    EXPECT_EQ(a->slug, b->slug);
    EXPECT_EQ(a->collection, b->collection);
    EXPECT_EQ(a->payload_offset, b->payload_offset);
    EXPECT_EQ(a->spatial_meta.get() != nullptr, b->spatial_meta.get() != nullptr) << slug;
  }
  // The lists built whole find their members as the grown ones do.
  for (const std::string& slug : slugs) {
    const NodeId id = seahash(slug);
    const std::string_view name = *bulk.collection_of(id);
    if (name.empty()) continue;
    EXPECT_EQ(bulk.members(seahash(name))->contains(id), single.members(seahash(name))->contains(id)) << slug;
  }
  bulk.leave_collection(seahash("a/7"), "b");
  single.leave_collection(seahash("a/7"), "b");
  EXPECT_EQ(members(bulk, "b"), members(single, "b"));
}

// The ids for_each_spatial_meta visits, in its order.
std::vector<NodeId> spatial_visits(const NodeModel& model) {
  std::vector<NodeId> ids;
  model.for_each_spatial_meta([&](NodeId id, const SpatialMeta&) { ids.push_back(id); });
  return ids;
}

// What a reader sees of two models that should hold the same: every id's record, each collection's
// member list in order, the names held and the unique-key numbers, a full visit, and a visit of the
// spatial metas that finds every node holding one.
void expect_same_models(const NodeModel& a, const NodeModel& b, const std::vector<std::string>& slugs,
                        const std::vector<std::string>& names) {
  ASSERT_EQ(a.size(), b.size());
  std::set<NodeId> with_meta;
  for (const std::string& slug : slugs) {
    const std::optional<NodeRef> node = a.find(seahash(slug));
    if (node && node->spatial_meta.get() != nullptr) with_meta.insert(seahash(slug));
  }
  const std::vector<NodeId> visited_metas = spatial_visits(a);
  EXPECT_EQ(std::set<NodeId>(visited_metas.begin(), visited_metas.end()), with_meta);
  EXPECT_EQ(visited_metas.size(), with_meta.size());
  EXPECT_EQ(visited_metas, spatial_visits(b));
  for (const std::string& slug : slugs) {
    const std::optional<NodeRef> x = a.find(seahash(slug));
    const std::optional<NodeRef> y = b.find(seahash(slug));
    ASSERT_EQ(x.has_value(), y.has_value()) << slug;
    if (!x) continue;
    EXPECT_EQ(x->slug, y->slug);
    EXPECT_EQ(x->collection, y->collection) << slug;
    EXPECT_EQ(x->payload_offset, y->payload_offset) << slug;
    EXPECT_EQ(x->payload_len, y->payload_len) << slug;
    ASSERT_EQ(x->spatial_meta.get() != nullptr, y->spatial_meta.get() != nullptr) << slug;
    if (x->spatial_meta.get() != nullptr) EXPECT_EQ(x->spatial_meta->centroid_lat, y->spatial_meta->centroid_lat);
    EXPECT_EQ(a.unique_key_collection(seahash(slug)).has_value(), b.unique_key_collection(seahash(slug)).has_value());
  }
  for (const std::string& name : names) {
    EXPECT_EQ(members(a, name), members(b, name)) << name;
    EXPECT_EQ(a.unique_key_collection_of(seahash(name)) != 0, b.unique_key_collection_of(seahash(name)) != 0) << name;
  }
  EXPECT_EQ(held_names(a), held_names(b));
  std::size_t visited = 0;
  a.for_each([&](NodeId id, const NodeRef& ref) {
    ++visited;
    const std::optional<NodeRef> other = b.find(id);
    ASSERT_TRUE(other);
    EXPECT_EQ(ref.slug, other->slug);
  });
  EXPECT_EQ(visited, b.size());
  EXPECT_EQ(a.memory().text_bytes, b.memory().text_bytes);
}

// A large load into an empty model places its records in the order of the table's slots, not the
// load's: it must leave what loading the nodes one by one leaves (ids loaded twice, later rows
// standing, collections interleaved, nodes without one, spatial metas), and the model must then take
// re-puts, moves, removals and new nodes as that one does.
TEST(NodeModelTest, LargeLoadIntoAnEmptyModelEqualsLoadsOneByOne) {
  const SpatialMeta point{1.5, 2.5, 1.5, 2.5, 1.5, 2.5};
  const SpatialMeta other{-3.0, 4.0, -3.0, 4.0, -3.0, 4.0};
  const std::vector<std::string> names = {"a", "b", "c", ""};
  std::vector<std::string> slugs;
  std::vector<std::string> collections;
  std::vector<const SpatialMeta*> metas;
  for (int i = 0; i < 6000; ++i) {
    const std::string& name = names[(i / 500 + i % 3) % names.size()];
    slugs.push_back((name.empty() ? "loose" : name) + "/" + std::to_string(i));
    collections.push_back(name);
    metas.push_back(i % 7 == 0 ? &point : nullptr);
  }
  // Rows loaded again further on, some into another collection or with another meta.
  for (int i = 0; i < 6000; i += 97) {
    slugs.push_back(slugs[i]);
    collections.push_back(names[(i + 1) % names.size()]);
    metas.push_back(i % 2 == 0 ? &other : nullptr);
  }
  std::vector<NodeModel::LoadedNode> rows;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    rows.push_back(NodeModel::LoadedNode{seahash(slugs[i]), slugs[i], collections[i], metas[i],
                                         PayloadLocation{i * 10, static_cast<std::uint32_t>(i % 13)}});
  }
  NodeModel bulk, single;
  bulk.load_many(rows);
  for (const NodeModel::LoadedNode& row : rows) {
    NodeData node;
    node.slug = std::string(row.slug);
    node.collection = std::string(row.collection);
    if (row.spatial_meta != nullptr) node.spatial_meta = std::make_unique<SpatialMeta>(*row.spatial_meta);
    node.payload_offset = row.at.offset;
    node.payload_len = row.at.length;
    single.load(row.id, node);
  }
  ASSERT_NO_FATAL_FAILURE(expect_same_models(bulk, single, slugs, names));
  EXPECT_EQ(bulk.find(seahash(slugs[0]))->payload_offset, (6000u) * 10);  // the later row stands

  std::vector<std::string> written = slugs;
  for (NodeModel* model : {&bulk, &single}) {
    for (int i = 0; i < 6000; i += 5) put_keyed(*model, slugs[i], i % 2 == 0 ? "a" : "c", true);
    for (int i = 1; i < 6000; i += 11) {
      const std::optional<NodeRef> held = model->find(seahash(slugs[i]));
      if (held) remove(*model, slugs[i]);
    }
    for (int i = 0; i < 3000; ++i) put(*model, "d/" + std::to_string(i), "d", i);
    model->leave_collection(seahash(slugs[3]), "a");
  }
  for (int i = 0; i < 3000; ++i) written.push_back("d/" + std::to_string(i));
  std::vector<std::string> all_names = names;
  all_names.emplace_back("d");
  expect_same_models(bulk, single, written, all_names);
}

// A load may give its nodes one at a time, each node's meta in one buffer the next node overwrites:
// every record must keep its own meta, in the slot-order path (a large load into an empty model)
// and the one taking nodes as they come (a small load, or one into a model that holds nodes).
TEST(NodeModelTest, LoadOneAtATimeKeepsEachNodesMeta) {
  const std::vector<std::string> names = {"a", "b", ""};
  struct Case {
    int count;
    bool held_before;
  };
  for (const Case c : {Case{6000, false}, Case{6000, true}, Case{300, false}}) {
    std::vector<std::string> slugs;
    std::vector<std::string> collections;
    for (int i = 0; i < c.count; ++i) {
      collections.push_back(names[i % names.size()]);
      slugs.push_back("n/" + std::to_string(i));
    }
    const auto meta_of = [](std::size_t i) {
      const double x = static_cast<double>(i);
      return SpatialMeta{x, -x, x, -x, x, -x};
    };
    std::vector<SpatialMeta> metas;
    for (std::size_t i = 0; i < slugs.size(); ++i) metas.push_back(meta_of(i));
    std::vector<NodeModel::LoadedNode> rows;
    for (std::size_t i = 0; i < slugs.size(); ++i) {
      rows.push_back(NodeModel::LoadedNode{seahash(slugs[i]), slugs[i], collections[i],
                                           i % 3 == 1 ? nullptr : &metas[i], PayloadLocation{i * 10, 7}});
    }
    NodeModel streamed, whole;
    if (c.held_before) {
      for (NodeModel* model : {&streamed, &whole}) put(*model, "b/0", "b");
    }
    SpatialMeta buffer;
    streamed.load_many(
        rows.size(), [&](std::size_t i) { return rows[i].id; },
        [&](std::size_t i) {
          NodeModel::LoadedNode row = rows[i];
          if (row.spatial_meta != nullptr) {
            buffer = *row.spatial_meta;
            row.spatial_meta = &buffer;
          }
          return row;
        });
    whole.load_many(rows);
    SCOPED_TRACE(c.count);
    ASSERT_NO_FATAL_FAILURE(expect_same_models(streamed, whole, slugs, names));
    for (std::size_t i = 0; i < slugs.size(); ++i) {
      const std::optional<NodeRef> node = streamed.find(seahash(slugs[i]));
      ASSERT_TRUE(node);
      ASSERT_EQ(node->spatial_meta.get() != nullptr, i % 3 != 1) << slugs[i];
      if (node->spatial_meta.get() != nullptr) EXPECT_EQ(*node->spatial_meta, meta_of(i)) << slugs[i];
    }
  }
}

}  // namespace
}  // namespace varnoke
