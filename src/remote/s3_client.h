// An S3 client over libcurl: blocking GETs signed with AWS Signature V4, path-style addressing
// ("<endpoint>/<bucket>/<key>") for a custom endpoint and the regional virtual host otherwise.
// Credentials come only from the caller and appear in no message; TLS peers are always verified.
// Every request is bounded in time and size and stops at an interrupt (common/interrupt.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/object_store.h"

namespace varnoke {

// How long a request may take. A transfer that moves fewer than `stall_bytes_per_second` over
// `stall_seconds` fails, the wait for the answer included; every request fails at its deadline,
// `deadline_base_ms` plus the time the bytes asked for take at `deadline_bytes_per_second`.
struct RequestLimits {
  long connect_timeout_ms = 10000;
  long stall_bytes_per_second = 1024;
  long stall_seconds = 5;
  std::uint64_t deadline_base_ms = 30000;
  std::uint64_t deadline_bytes_per_second = 65536;
};

struct S3Config {
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> endpoint;  // "https://host[:port]" or, with allow_http, "http://…"
  bool allow_http = false;
  RequestLimits limits;
};

class S3Client final : public ObjectStore {
 public:
  // Throws Error "S3 init: …" for a configuration it refuses (no bucket or not a valid bucket name,
  // an endpoint that is not an https:// URL, or an http:// one without allow_http).
  static std::shared_ptr<S3Client> create(S3Config config);
  ~S3Client() override;
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // A failed request (cut, too slow, past its deadline, longer than asked for) is a status; an
  // interrupt is thrown as Interrupted once the transfer has been given up. Either way the handle
  // serves the next request.
  GetResult get(const std::string& key, const std::optional<ByteRange>& range) override;
  GetResult get_whole(const std::string& key, std::uint64_t max_size) override;
  std::string location() const override { return base_url_; }

 private:
  S3Client(S3Config config, std::string base_url);
  // GET of `key` (the range's bytes, or the whole object of at most `max_size` bytes).
  GetResult transfer(const std::string& key, const std::optional<ByteRange>& range, std::uint64_t max_size);

  S3Config config_;
  std::string base_url_;  // ends before the key's "/"
  std::mutex mutex_;      // one transfer at a time on the kept connection
  void* curl_ = nullptr;  // the reused easy handle
};

}  // namespace varnoke
