// A fixture shared by the index lookup and access-path tests: ten items with a price, a quantity
// and a name, each field under an ordered index unless a test drops one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/index_build.h"

namespace varnoke {

inline std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class IndexedItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      ids.push_back(db.put_node("items/n" + std::to_string(i),
                                R"({"_collection":"items","price":)" + std::to_string(i) + R"(,"qty":)" +
                                    std::to_string(9 - i) + R"(,"name":"n)" + std::to_string(i) + "\"}"));
    }
    rebuild_btree_index(db, "items", "price");
    rebuild_btree_index(db, "items", "qty");
    rebuild_btree_index(db, "items", "name");
  }

  // The ids of items i for which keep(i) holds, ascending by id.
  template <class F>
  std::vector<NodeId> items_where(F keep) const {
    std::vector<NodeId> out;
    for (int i = 0; i < 10; ++i) {
      if (keep(i)) out.push_back(ids[static_cast<std::size_t>(i)]);
    }
    return sorted(out);
  }

  Database db;
  std::vector<NodeId> ids;
};

}  // namespace varnoke
