// The BM25 indexes of a database, one per field name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace varnoke {

class Bm25Index;

class Bm25Set {
 public:
  Bm25Set();
  ~Bm25Set();
  Bm25Set(Bm25Set&&) noexcept;
  Bm25Set& operator=(Bm25Set&&) noexcept;

  bool empty() const { return by_field_.empty(); }
  const Bm25Index* find(std::string_view field) const;
  // Puts `index` under its field, replacing the one held there.
  void install(Bm25Index index);
  // False when the field had no index.
  bool drop(std::string_view field);
  void clear();
  // Every index, in no particular order.
  std::vector<const Bm25Index*> indexes() const;
  std::vector<Bm25Index*> indexes();

 private:
  absl::flat_hash_map<std::string, std::unique_ptr<Bm25Index>> by_field_;
};

}  // namespace varnoke
