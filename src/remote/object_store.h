// The object store a remote database is read from: whole-object and byte-range GETs by key. The S3
// client (remote/s3_client.h) is the real one; tests plug in their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnoke {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

struct GetResult {
  // Cut: the request was answered with success but the body did not arrive whole.
  enum class Status : std::uint8_t { Ok, NotFound, Failed, Cut };
  Status status = Status::Failed;
  std::string body;   // the object's bytes (Ok)
  std::string error;  // a displayable text without credentials (every other status)
};

// The most a whole-object GET takes in when the caller knows no size for the object.
inline constexpr std::uint64_t kObjectSizeLimit = std::uint64_t{1} << 30;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Blocks until the whole body has arrived. With a range, an Ok body holds exactly the range's
  // bytes; a store that answers with any other length reports Failed or Cut. Without one, a body
  // longer than kObjectSizeLimit is Cut.
  virtual GetResult get(const std::string& key, const std::optional<ByteRange>& range) = 0;
  // The whole object when it holds at most `max_size` bytes; a longer body is Cut (a client stops
  // taking it in once it passes `max_size`).
  virtual GetResult get_whole(const std::string& key, std::uint64_t max_size);
  // Where the store is, for telling caches of different stores apart ("<endpoint>/<bucket>").
  virtual std::string location() const = 0;
};

// The error text of a body that passed the `max_size` bytes asked for.
std::string oversized_body_error(std::uint64_t max_size);

// The key of the database file `name` under `prefix`: "<prefix>/<name>" split at every "/", empty
// segments dropped, a segment "." or ".." written as "%2E" or "%2E%2E". So a prefix with or without
// leading, trailing or doubled slashes addresses the same objects.
std::string object_key(std::string_view prefix, std::string_view name);

}  // namespace varnoke
