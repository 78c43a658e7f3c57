// Helpers shared by the executor tests: a small database builder, queries through the SQL front
// end, row renderings, and a payload backend that counts reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/json_value.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "core/database_parts.h"
#include "core/payload_store.h"
#include "exec/rows.h"
#include "sql/query.h"

namespace varnoke::exec_testing {

// Stores `{"_collection": collection, <members>}` under collection/key; returns the node id.
inline NodeId put(Database& db, std::string_view collection, std::string_view key, std::string_view members) {
  std::string text = "{\"_collection\":\"" + std::string(collection) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  return db.put_node(std::string(collection) + "/" + std::string(key), text);
}

inline std::uint64_t coll(std::string_view name) { return seahash(name); }

inline StepList plan_of(std::string_view sql, std::vector<json::Value> params = {}) {
  auto plan = sql::parse_query(sql, std::move(params));
  return std::get<sql::QueryPlan::Steps>(plan.v).steps;
}

inline std::vector<HitRow> query(const Database& db, std::string_view sql) {
  return execute_pipeline(ResolvedQuery{plan_of(sql), std::nullopt, db});
}

inline std::vector<HitRow> rows_of(const Database& db, StepList steps) {
  return execute_pipeline(ResolvedQuery{std::move(steps), std::nullopt, db});
}

// The compact JSON text of each row's value ("None" without one), as the binding gives it.
inline std::vector<std::string> texts(const std::vector<HitRow>& rows) {
  std::vector<std::string> out;
  for (const HitRow& row : rows) {
    out.push_back(row.text ? *row.text : row.value ? json::to_string(*row.value) : "None");
  }
  return out;
}

inline std::vector<std::string> slugs(const std::vector<HitRow>& rows) {
  std::vector<std::string> out;
  for (const HitRow& row : rows) out.push_back(row.slug);
  return out;
}

// The keys (slug after "/") of the nodes of an id list, in order.
inline std::vector<std::string> keys_of(const Database& db, const std::vector<NodeId>& ids) {
  std::vector<std::string> out;
  for (NodeId id : ids) {
    const NodeView node = db.node_data(id);
    out.emplace_back(node ? node->slug.substr(node->slug.find('/') + 1) : "?");
  }
  return out;
}

// A payload backend over a database's own store: writes go to it, and reads too unless a subclass
// steps in.
class ForwardingBackend : public PayloadBackend {
 public:
  explicit ForwardingBackend(PayloadStore inner) : inner_(std::move(inner)) {}

  PayloadLocation append(std::string_view bytes) override { return inner_.append(bytes); }
  std::vector<PayloadLocation> append_batch(const std::vector<std::string_view>& payloads) override {
    return inner_.append_batch(payloads);
  }
  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    return inner_.resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    auto bytes = inner_.read(offset, length);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
  }
  // Asks for cache lines: no read (a counting backend counts none).
  void prefetch(std::uint64_t offset, std::uint32_t length) const override { inner_.prefetch(offset, length); }
  const TextCodec* text_codec() const override { return inner_.text_codec(); }

 private:
  PayloadStore inner_;
};

// Payload reads that fail while `failing` is set, as a remote store's can for a while.
class FlakyBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    return failing ? std::nullopt : ForwardingBackend::resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    return !failing && ForwardingBackend::read(offset, length, out);
  }

  bool failing = false;
};

// Puts a backend of type B under the database's payload store, over the store it had.
template <class B>
B& install_backend(Database& db) {
  auto backend = std::make_unique<B>(std::move(DatabaseParts::payload_store(db)));
  B& installed = *backend;
  DatabaseLoader::set_payload_store(db, PayloadStore(std::move(backend)));
  return installed;
}

// Counts every read of payload bytes.
class CountingBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::optional<std::string_view> resident(std::uint64_t offset, std::uint32_t length) const override {
    ++reads;
    return ForwardingBackend::resident(offset, length);
  }
  bool read(std::uint64_t offset, std::uint32_t length, std::string& out) const override {
    ++reads;
    return ForwardingBackend::read(offset, length, out);
  }

  mutable int reads = 0;
};

inline CountingBackend& count_payload_reads(Database& db) { return install_backend<CountingBackend>(db); }

}  // namespace varnoke::exec_testing
