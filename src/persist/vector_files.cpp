/*
 * Ties the per-field vector stores of a database to their files, at open and at compaction. At
 * open, file names are decoded back to field names, a field's file becomes a store, and a digest
 * of the ids read is kept; the two checks then hold those stores against the snapshot's graphs and
 * the recorded counts, so they need the opening done first. For writing, in-memory stores that
 * differ from their files go to temporaries, and once the caller has renamed these, the stores can
 * be swapped for file-backed ones.
 */
#include "persist/vector_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/file_name.h"
#include "common/hex.h"
#include "core/database.h"
#include "core/database_loader.h"
#include "storage/vector_file.h"
#include "vector/hnsw.h"

namespace varnoke {

namespace {

constexpr std::string_view kPrefix = "vectors_";
constexpr std::string_view kSuffix = ".bin";

}  // namespace

std::optional<std::string> vector_field_of_file_name(std::string_view name) {
  // The name needs at least 8 + 4 = 12 characters, so the subtraction that cuts out the component
  // cannot wrap. Exactly 12 leaves an empty component, which is refused at the end.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view component = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::string field;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] != '%') {
      field += component[i];
      continue;
    }
    // An escape needs two characters after the percent sign: in a component of length 3, one at
    // index 0 passes (0 + 2 < 3) and one at index 1 does not. "%20" then gives 2 * 16 + 0 = 32, a
    // space.
    if (i + 2 >= component.size()) return std::nullopt;
    const int high = hex_digit(component[i + 1]);
    const int low = hex_digit(component[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    field += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Encoding the field again must give the same component. This refuses other spellings, such as
  // an escape for a character the mapping leaves plain, so two file names never decode to one
  // field.
  if (field.empty() || file_name_component(field) != component) return std::nullopt;
  return field;
}

namespace {

VectorStore copy_to_memory(const VectorStore& file_store) {
  VectorStore memory;
  file_store.for_each([&](NodeId id, std::span<const float> values) {
    memory.put(id, std::vector<float>(values.begin(), values.end()));
  });
  return memory;
}

// True when the field's file holds exactly the store's vectors, one record each and nothing more.
bool file_holds_exactly(const std::string& dir, std::string_view field, const VectorStore& memory) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(dir) / vector_file_name(field), ec);
  if (ec) return false;
  std::uint64_t expected = 0;
  memory.for_each(
      [&](NodeId, std::span<const float> values) { expected += kVectorRecordHeader + values.size_bytes(); });
  // Compared before the file is opened: a superseded or removed record makes the file longer than
  // one record per vector held, which the lookups by id below would not notice.
  if (size != expected) return false;
  try {
    const VectorStore file = VectorStore::open(dir, field, false);
    // With equal counts, finding each id of the memory store in the file also means that the file
    // has no further ids.
    if (file.size() != memory.size()) return false;
    bool same = true;
    // The values are compared as bytes, not as floats, so a NaN matches itself while 0.0 and -0.0
    // count as different.
    memory.for_each([&](NodeId id, std::span<const float> values) {
      const auto stored = file.lend(id);
      same = same && stored && stored->size() == values.size() &&
             std::memcmp(stored->data(), values.data(), values.size_bytes()) == 0;
    });
    return same;
  } catch (const IoError&) {
    return false;
  }
}

void write_vector_file(const std::string& dir, const std::string& name, const VectorStore& store) {
  write_synced(dir, temporary_file_name(name), encode_vector_file(store));
}

}  // namespace

// The result points into `counts`, so it is valid only while that vector lives unchanged.
const SnapVectorCount* written_count(const std::vector<SnapVectorCount>& counts, std::string_view field) {
  const auto written =
      std::find_if(counts.begin(), counts.end(), [&](const SnapVectorCount& count) { return count.field == field; });
  return written != counts.end() ? &*written : nullptr;
}

VectorFileDigests open_vector_files(Database& db, bool writable, const std::vector<SnapVectorCount>& counts) {
  std::vector<std::string> fields;
  std::error_code ec;
  // Names are gathered before any file is opened. A listing error ends the loop without throwing,
  // and the fields found so far are still opened.
  for (std::filesystem::directory_iterator it(db.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (auto field = vector_field_of_file_name(it->path().filename().string())) fields.push_back(std::move(*field));
  }
  const std::string dir = db.dir().string();
  VectorFileDigests digests;
  for (const std::string& field : fields) {
    if (db.vectors().vector_store(field) != nullptr) continue;
    VectorStore store = read_digested(
        counts, field, digests, [&](VectorIdDigest& ids) { return VectorStore::open(dir, field, writable, &ids); });
    if (!writable) {
      store.remap();
      // The copy is complete before the assignment lets go of the file-backed store it reads from.
      store = copy_to_memory(store);
    }
    DatabaseLoader::load_vector_store(db, field, std::make_unique<VectorStore>(std::move(store)));
  }
  return digests;
}

void check_vector_files(const Database& db) {
  db.vectors().for_each_hnsw([&](const std::string& field, const HnswGraph& graph) {
    // An empty graph lists no nodes, so its field may have no store at all.
    if (graph.size() == 0) return;
    const VectorStore* store = db.vectors().vector_store(field);
    const std::string listed = " of the " + std::to_string(graph.size()) + " nodes the snapshot lists";
    if (store == nullptr) throw IoError(vector_file_name(field) + " is missing: it held the vectors" + listed);
    std::uint64_t missing = 0;
    // Each absent id adds one: a graph of 5 nodes whose store has 3 of them is reported as lacking
    // 2 of the 5.
    for (NodeId id : graph.ids()) missing += !store->contains(id);
    if (missing > 0) {
      throw IoError(vector_file_name(field) + " is damaged: it holds no vector for " + std::to_string(missing) +
                    listed);
    }
  });
}

void check_vector_counts(const Database& db, const std::vector<SnapVectorCount>& counts,
                         const VectorFileDigests& digests) {
  for (const SnapVectorCount& written : counts) {
    const VectorStore* store = db.vectors().vector_store(written.field);
    const std::string wrote = " of the " + std::to_string(written.count) + " vectors compaction wrote to it";
    if (store == nullptr) throw IoError(vector_file_name(written.field) + " is missing: it held the vectors" + wrote);
    // Only a shortfall is an error, since records added after compaction can make the store larger
    // than the recorded count.
    if (store->size() < written.count) {
      throw IoError(vector_file_name(written.field) + " is damaged: it holds " + std::to_string(store->size()) + wrote);
    }
    const auto taken =
        std::find_if(digests.begin(), digests.end(), [&](const auto& digest) { return digest.first == written.field; });
    // Without a digest the count check stands alone. With one, `id_digest` can be read below
    // because read_digested() adds an entry only for a field whose count recorded it; `digests`
    // must therefore come from an open given the same `counts`.
    if (taken == digests.end()) continue;
    // The store holds at least as many vectors as were written, so the digest took that many records.
    if (taken->second.value() != *written.id_digest) {
      throw IoError(vector_file_name(written.field) + " is damaged: it holds node ids other than those" + wrote);
    }
  }
}

std::vector<std::string> write_vector_files(const Database& db) {
  std::vector<std::string> written;
  const std::string dir = db.dir().string();
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    // A file-backed store already lives in its file, and an in-memory one whose file matches needs
    // no rewrite, so neither is named in the result.
    if (store.is_file_backed() || file_holds_exactly(dir, field, store)) return;
    written.push_back(vector_file_name(field));
    write_vector_file(dir, written.back(), store);
  });
  return written;
}

void store_vectors_in_files(Database& db) {
  const std::string dir = db.dir().string();
  // The fields are listed first because replacing a store inside the visit would change the
  // collection being walked.
  std::vector<std::string> in_memory;
  db.vectors().for_each_vector_store([&](const std::string& field, const VectorStore& store) {
    if (!store.is_file_backed()) in_memory.push_back(field);
  });
  for (const std::string& field : in_memory) {
    try {
      // The file is opened before the replacement is called, so a failed open leaves the store in
      // memory untouched. Any temporaries must have been renamed over their files by now, or this
      // would open the old contents.
      DatabaseLoader::replace_vector_store(db, field, VectorStore::open(dir, field, true));
    } catch (const IoError&) {
      // The vectors stay in memory, where they were: the snapshot and the log hold them.
    }
  }
}

}  // namespace varnoke
