// put_many on two CPUs: a thread of the engine's own prepares the pairs a stretch ahead of the
// caller's thread, which stores them in order. Preparing covers what a put computes from its pair
// alone: the check and scan of the caller's text, the slug's hash, the text stamped as a new node
// gets it (the batch has one timestamp) and that text's geometry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "common/node_id.h"
#include "core/put_document.h"
#include "geo/spatial_meta.h"

namespace varnoke {

class Database;

// One pair made ready for Database::put_prepared.
struct PreparedPut {
  bool ready = false;  // else the pair is put from its texts (a refused text, memory that ran out)
  NodeId id = 0;
  std::optional<PutDocument> doc;  // the caller's text, checked and scanned
  std::optional<std::string> collection;
  std::string stored;  // the text as a new node stores it
  std::unique_ptr<SpatialMeta> meta;
};

// Whether a batch of `pairs` pairs is worth a preparing thread: the caller's thread may run on two
// CPUs or more (its affinity, which a build respects) and the batch pays for a thread's start.
bool put_ahead_pays(std::size_t pairs);

// Calls `store(i, put)` on the caller's thread for every pair in order, until one throws; `put` is
// ready when prepared. Pairs are prepared on a thread of their own, and on the caller's while it
// would wait for one; a thread that cannot start leaves every pair to the caller's. The views of
// `pairs` stay in use until the call returns. A failure of `store` is thrown once the preparing
// thread has ended. False, having stored nothing, when there is no memory for the places pairs are
// prepared in.
bool put_pairs_ahead(const Database& db, std::span<const std::array<std::string_view, 2>> pairs, std::int64_t now,
                     absl::FunctionRef<void(std::size_t, PreparedPut&)> store);

}  // namespace varnoke
