#include "remote/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/error.h"
#include "remote/ca_roots.h"

namespace varnoke {

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kStallSeconds = 30;  // a transfer that moves no byte this long fails
constexpr std::size_t kErrorDetailLimit = 200;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void refuse(const std::string& reason) { throw Error("S3 init: " + reason); }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes every byte but the unreserved ones and, when `keep_slash`, "/".
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A DNS label run usable as the bucket's virtual host.
bool is_host_safe_bucket(std::string_view bucket) {
  for (unsigned char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return !bucket.empty();
}

std::string base_url_of(const S3Config& config) {
  if (config.bucket.empty()) refuse("the URL names no bucket");
  if (config.region.find(':') != std::string::npos || has_control_or_space(config.region)) {
    refuse("the region may not hold ':', spaces or control characters");
  }
  if (!config.endpoint) {
    if (!is_host_safe_bucket(config.bucket)) refuse("bucket name not usable as a host name: " + config.bucket);
    if (config.region.find_first_of("/?#@") != std::string::npos) {
      refuse("the region is not usable in a host name: " + config.region);
    }
    // A dotted bucket would not match the wildcard certificate of the virtual host.
    if (config.bucket.find('.') != std::string::npos) {
      return "https://s3." + config.region + ".amazonaws.com/" + config.bucket;
    }
    return "https://" + config.bucket + ".s3." + config.region + ".amazonaws.com";
  }
  std::string endpoint = *config.endpoint;
  const bool https = endpoint.starts_with("https://");
  const bool http = endpoint.starts_with("http://");
  if (!https && !http) refuse("the endpoint must be an https:// URL, got: " + endpoint);
  if (http && !config.allow_http) refuse("the endpoint uses plain HTTP but allow_http is not set: " + endpoint);
  if (has_control_or_space(endpoint) || endpoint.find_first_of("?#@") != std::string::npos) {
    refuse("the endpoint may not hold spaces, control characters, '?', '#' or '@': " + endpoint);
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (endpoint.size() <= (https ? 8u : 7u)) refuse("the endpoint names no host");
  return endpoint + "/" + uri_encode(config.bucket, false);
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  body->append(data, size * count);
  return size * count;
}

// The text of one XML element of an S3 error body ("<Code>…</Code>"), cut short. Only Code and
// Message are ever shown: other elements of some errors echo the signed request.
std::string xml_element(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  std::string text(body.substr(from, std::min(end - from, kErrorDetailLimit)));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

std::string http_error_text(long status, std::string_view body) {
  std::string text = "HTTP status " + std::to_string(status);
  const std::string code = xml_element(body, "Code");
  const std::string message = xml_element(body, "Message");
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') text += std::string(" (") + detail + ")";
  return text;
}

}  // namespace

S3Client::S3Client(S3Config config, std::string base_url)
    : config_(std::move(config)), base_url_(std::move(base_url)) {}

S3Client::~S3Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::shared_ptr<S3Client> S3Client::create(S3Config config) {
  std::string base_url = base_url_of(config);
  init_curl_once();
  std::shared_ptr<S3Client> client(new S3Client(std::move(config), std::move(base_url)));
  client->curl_ = curl_easy_init();
  if (client->curl_ == nullptr) refuse("cannot create an HTTP handle");
  return client;
}

GetResult S3Client::get(const std::string& key, const std::optional<ByteRange>& range) {
  const std::lock_guard lock(mutex_);
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);
  GetResult result;
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string url = base_url_ + "/" + uri_encode(key, true);
  const std::string sigv4 = "aws:amz:" + config_.region + ":s3";
  const bool http = base_url_.starts_with("http://");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, http ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  set_ca_roots(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, config_.access_key_id.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.secret_access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  std::string range_text;
  if (range) {
    if (range->end <= range->start) {
      result.error = "empty byte range";
      return result;
    }
    range_text = std::to_string(range->start) + "-" + std::to_string(range->end - 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, range_text.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status == 200 || status == 206;
  if (code != CURLE_OK) {
    result.status = success ? GetResult::Status::Cut : GetResult::Status::Failed;
    result.error = curl_error_text(code, detail);
    result.body.clear();
    return result;
  }
  if (!success) {
    result.status = status == 404 ? GetResult::Status::NotFound : GetResult::Status::Failed;
    result.error = http_error_text(status, result.body);
    result.body.clear();
    return result;
  }
  if (range && result.body.size() != range->end - range->start) {
    result.status = GetResult::Status::Cut;
    result.error = "the store answered " + std::to_string(result.body.size()) + " bytes for a range of " +
                   std::to_string(range->end - range->start);
    result.body.clear();
    return result;
  }
  result.status = GetResult::Status::Ok;
  return result;
}

}  // namespace varnoke
