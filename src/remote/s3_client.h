// An S3 client over libcurl: blocking GETs signed with AWS Signature V4, path-style addressing
// ("<endpoint>/<bucket>/<key>") for a custom endpoint and the regional virtual host otherwise.
// Credentials come only from the caller and appear in no message; TLS peers are always verified.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/object_store.h"

namespace varnoke {

struct S3Config {
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> endpoint;  // "https://host[:port]" or, with allow_http, "http://…"
  bool allow_http = false;
};

class S3Client final : public ObjectStore {
 public:
  // Throws Error "S3 init: …" for a configuration it refuses (no bucket, an endpoint that is not
  // an https:// URL, or an http:// one without allow_http).
  static std::shared_ptr<S3Client> create(S3Config config);
  ~S3Client() override;
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  GetResult get(const std::string& key, const std::optional<ByteRange>& range) override;
  std::string location() const override { return base_url_; }

 private:
  S3Client(S3Config config, std::string base_url);

  S3Config config_;
  std::string base_url_;  // ends before the key's "/"
  std::mutex mutex_;      // one transfer at a time on the kept connection
  void* curl_ = nullptr;  // the reused easy handle
};

}  // namespace varnoke
