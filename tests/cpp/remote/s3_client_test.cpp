#include "remote/s3_client.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace varnoke {
namespace {

S3Config config(std::string bucket, std::optional<std::string> endpoint, bool allow_http = false,
                std::string region = "eu-west-1") {
  return S3Config{std::move(bucket), std::move(region), "id", "secret", std::move(endpoint), allow_http};
}

TEST(S3Client, AddressesBucketsPathStyleOnEndpointsAndByVirtualHostOtherwise) {
  EXPECT_EQ(S3Client::create(config("b", "https://minio.local:9000/"))->location(), "https://minio.local:9000/b");
  EXPECT_EQ(S3Client::create(config("my b", "http://127.0.0.1:1", true))->location(), "http://127.0.0.1:1/my%20b");
  EXPECT_EQ(S3Client::create(config("data", std::nullopt))->location(), "https://data.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(S3Client::create(config("a.b", std::nullopt))->location(), "https://s3.eu-west-1.amazonaws.com/a.b");
}

TEST(S3Client, RefusesSettingsItCannotUseSafely) {
  const std::pair<S3Config, const char*> refused[] = {
      {config("", "https://h"), "S3 init: the URL names no bucket"},
      {config("b", "http://h"), "S3 init: the endpoint uses plain HTTP but allow_http is not set: http://h"},
      {config("b", "file:///etc", true), "S3 init: the endpoint must be an https:// URL, got: file:///etc"},
      {config("b", "https://user@h"), "S3 init: the endpoint may not hold"},
      {config("b", "https://h x"), "S3 init: the endpoint may not hold"},
      {config("b", "https://"), "S3 init: the endpoint names no host"},
      {config("Bad_Bucket", std::nullopt), "S3 init: bucket name not usable as a host name"},
      {config("b", std::nullopt, false, "x/evil.com#"), "S3 init: the region is not usable in a host name"},
      {config("b", "https://h", false, "a:b"), "S3 init: the region may not hold"},
  };
  for (const auto& [settings, message] : refused) {
    try {
      S3Client::create(settings);
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace varnoke
