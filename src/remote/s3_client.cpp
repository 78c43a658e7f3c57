/*
 * Reads objects from an S3 store with signed GETs over one reused libcurl handle. create checks
 * the configuration and fixes the base URL; get and get_whole then both go through transfer, which
 * holds the mutex while it resets the handle, sets every option again and runs the request. During
 * the request libcurl calls back into take_body and poll_interrupt, which record in a Transfer why
 * they stopped it. Afterwards transfer turns that record, the curl code and the HTTP status into a
 * GetResult, in that order of precedence.
 */
#include "remote/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "common/error.h"
#include "common/interrupt.h"
#include "remote/ca_roots.h"

namespace varnoke {

namespace {

// In bytes, for each of Code and Message separately.
constexpr std::size_t kErrorDetailLimit = 200;
// Of an error answer only the start is kept: its Code and Message come first.
constexpr std::size_t kErrorBodyLimit = 65536;

// curl_global_init sets up state of the whole process; call_once makes clients created at the same
// time on several threads wait until it is done.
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
      // The four bytes hold "%", two hex digits and the terminating zero. A two-byte UTF-8
      // character gives two escapes: C3 A9 becomes "%C3%A9".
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

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Four groups of digits joined by dots.
bool looks_like_ip_address(std::string_view name) {
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view group = name.substr(start, dot - start);
    if (group.empty() || group.find_first_not_of("0123456789") != std::string_view::npos) return false;
    ++groups;
    if (dot == name.size()) return groups == 4;
    start = dot + 1;
  }
}

// S3's rule for bucket names. It also keeps the name a usable host name and a single path segment
// that no URL normalisation changes ("." and ".." would climb out of the bucket).
bool is_valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) return false;
  for (char c : name) {
    if (!is_lower_or_digit(c) && c != '.' && c != '-') return false;
  }
  return name.find("..") == std::string_view::npos && !looks_like_ip_address(name);
}

std::string base_url_of(const S3Config& config) {
  if (config.bucket.empty()) refuse("the URL names no bucket");
  if (!is_valid_bucket_name(config.bucket)) {
    refuse("not a valid bucket name: \"" + config.bucket +
           "\" (3 to 63 lowercase letters, digits, '.' and '-', beginning and ending with a letter or digit, "
           "without \"..\", not an IP address)");
  }
  // The region becomes one field of the ':'-separated signing parameter that transfer builds, so a
  // ':' in it would shift the fields after it.
  if (config.region.find(':') != std::string::npos || has_control_or_space(config.region)) {
    refuse("the region may not hold ':', spaces or control characters");
  }
  if (!config.endpoint) {
    // Without an endpoint the region is part of the host name, which any of these characters would
    // end or split.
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

// 206 answers a range and 200 a whole object; a 200 sent for a range is accepted here, and the
// body's length is checked later.
bool is_success(long status) { return status == 200 || status == 206; }

// One request's body and what its callbacks saw. The callbacks run inside libcurl, which nothing may
// be thrown through: what they throw is kept in `thrown` and rethrown once curl_easy_perform has
// returned.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::uint64_t max_size = 0;  // of a success body
  bool oversized = false;
  bool error_body_kept = false;  // an error answer's start is kept and the rest not waited for
  std::exception_ptr thrown;
};

// Called by libcurl for each piece of the body. Returning `length` continues the transfer;
// anything else ends it.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t length = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    const bool success = is_success(status);
    // Cannot wrap below zero: a piece is appended only as far as it fits, and the first one that
    // does not fit ends the transfer.
    const std::uint64_t room = (success ? transfer.max_size : kErrorBodyLimit) - transfer.body.size();
    if (length <= room) {
      transfer.body.append(data, length);
      return length;
    }
    if (success) {
      transfer.oversized = true;
    } else {
      transfer.body.append(data, room);
      transfer.error_body_kept = true;
    }
  } catch (...) {
    transfer.thrown = std::current_exception();
  }
  // Reached for a body that is too long and for an exception alike. curl_easy_perform then fails
  // with a write error, and the fields of the Transfer tell the cases apart.
  return CURL_WRITEFUNC_ERROR;
}

// Called by libcurl during the transfer, about once a second at the least while nothing arrives.
int poll_interrupt(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(target);
  try {
    check_interrupt(kInterruptStride);  // asks the host's poll every time
    return 0;
  } catch (...) {
    transfer.thrown = std::current_exception();
    // Any value but 0 makes libcurl give up the transfer.
    return 1;
  }
}

// The deadline of a request that may take in `size` bytes, saturated (a listed size may be huge).
long deadline_ms(const RequestLimits& limits, std::uint64_t size) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  // At least 1, so that a configured rate of 0 does not divide by zero.
  const std::uint64_t rate = std::max<std::uint64_t>(limits.deadline_bytes_per_second, 1);
  const std::uint64_t seconds = size / rate;
  // The first test keeps kLongest - deadline_base_ms from wrapping, and the "- 1" leaves a second
  // of room for the fraction added below.
  if (limits.deadline_base_ms >= kLongest || seconds >= (kLongest - limits.deadline_base_ms) / 1000 - 1) {
    return static_cast<long>(kLongest);
  }
  // With the default limits, 98304 bytes take 1 second and a remainder of 32768 bytes, which is
  // 500 ms, so the deadline is 30000 + 1000 + 500 = 31500 ms.
  return static_cast<long>(limits.deadline_base_ms + seconds * 1000 + size % rate * 1000 / rate);
}

// The text of one XML element of an S3 error body ("<Code>…</Code>"), cut short. Only Code and
// Message are ever shown: other elements of some errors echo the signed request.
std::string xml_element(std::string_view body, std::string_view name) {
  // A plain text search for the first such element, not an XML parse: entities stay as they are,
  // and a tag with attributes is not found. An element without its closing tag, as in a body cut
  // at kErrorBodyLimit, gives an empty text.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  std::string text(body.substr(from, std::min(end - from, kErrorDetailLimit)));
  for (char& c : text) {
    // Line breaks and other control bytes become spaces, which keeps the error text on one line.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// Gives, for example, "HTTP status 403 AccessDenied: Access Denied", or the status alone when the
// body has neither element.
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
  // Null when create could not get a handle: its refusal destroys the client that was already
  // made.
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::shared_ptr<S3Client> S3Client::create(S3Config config) {
  // Must come before `config` is moved into the client below.
  std::string base_url = base_url_of(config);
  init_curl_once();
  // make_shared cannot call the private constructor, hence the plain new.
  std::shared_ptr<S3Client> client(new S3Client(std::move(config), std::move(base_url)));
  client->curl_ = curl_easy_init();
  if (client->curl_ == nullptr) refuse("cannot create an HTTP handle");
  return client;
}

GetResult S3Client::get(const std::string& key, const std::optional<ByteRange>& range) {
  // Answered without a request, with the default status Failed. It also guarantees that `end` is
  // at least 1, so the `end - 1` in transfer cannot wrap.
  if (range && range->end <= range->start) {
    GetResult result;
    result.error = "empty byte range";
    return result;
  }
  return transfer(key, range, range ? range->end - range->start : kObjectSizeLimit);
}

GetResult S3Client::get_whole(const std::string& key, std::uint64_t max_size) {
  return transfer(key, std::nullopt, max_size);
}

GetResult S3Client::transfer(const std::string& key, const std::optional<ByteRange>& range, std::uint64_t max_size) {
  // Held until the result is built, because the handle and its options serve one request at a
  // time; other threads wait here.
  const std::lock_guard lock(mutex_);
  CURL* curl = static_cast<CURL*>(curl_);
  // Drops the options of the previous request, among them pointers to its locals, but keeps the
  // open connection for reuse. Every option must therefore be set again below.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.curl = curl;
  transfer.max_size = max_size;
  char detail[CURL_ERROR_SIZE] = {0};
  // "%" is itself encoded, so a "%2E%2E" segment from object_key is sent as "%252E%252E" and
  // cannot be taken for "..".
  const std::string url = base_url_ + "/" + uri_encode(key, true);
  const std::string sigv4 = "aws:amz:" + config_.region + ":s3";
  const bool http = base_url_.starts_with("http://");
  const RequestLimits& limits = config_.limits;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, http ? "http" : "https");
  // A redirect is not followed; its 3xx status ends up as Failed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  set_ca_roots(curl);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
  // its other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  // Computed from the most the request may take in, since the real length is not known yet.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadline_ms(limits, max_size));
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, config_.access_key_id.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.secret_access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Despite its name this switches the progress callback on; with the default of 1 poll_interrupt
  // would not be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, poll_interrupt);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  std::string range_text;
  if (range) {
    // HTTP ranges include their last byte: [0, 65536) is written "0-65535".
    range_text = std::to_string(range->start) + "-" + std::to_string(range->end - 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, range_text.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  // Comes first, because the callback's stop also left an error in `code`, and an interrupt would
  // otherwise be reported as a failed request.
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = is_success(status);
  GetResult result;
  if (transfer.oversized) {
    result.status = GetResult::Status::Cut;
    result.error = oversized_body_error(max_size);
    return result;
  }
  // An error answer that was stopped after its kept start also has a failing code, but goes on to
  // be reported by its HTTP status.
  if (code != CURLE_OK && !transfer.error_body_kept) {
    // With a success status the body broke off midway. When no answer came at all the status is 0,
    // which gives Failed.
    result.status = success ? GetResult::Status::Cut : GetResult::Status::Failed;
    result.error = curl_error_text(code, detail);
    return result;
  }
  if (!success) {
    result.status = status == 404 ? GetResult::Status::NotFound : GetResult::Status::Failed;
    result.error = http_error_text(status, transfer.body);
    return result;
  }
  // Only a shorter body gets here, as a longer one was oversized. A range of 100 bytes that starts
  // 50 bytes before the object's end brings 50 and is Cut.
  if (range && transfer.body.size() != range->end - range->start) {
    result.status = GetResult::Status::Cut;
    result.error = "the store answered " + std::to_string(transfer.body.size()) + " bytes for a range of " +
                   std::to_string(range->end - range->start);
    return result;
  }
  result.status = GetResult::Status::Ok;
  result.body = std::move(transfer.body);
  return result;
}

}  // namespace varnoke
