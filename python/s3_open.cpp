// DB.open_s3: a database published under an object-store prefix, opened read-only.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "core/database.h"
#include "interrupts.h"
#include "methods.h"
#include "persist/remote_open.h"
#include "remote/manifest.h"
#include "remote/s3_client.h"
#include "types.h"

namespace varnoke::py::db_methods {

// Splits the URL into bucket and prefix, builds the store client from them and returns a new DB
// handle owning the opened database. The cache directory and endpoint keep their defaults when not
// given.
Ref open_s3(Call& call) {
  const std::string url(call.str(0));
  S3Config config;
  config.access_key_id = std::string(call.str(1));
  config.secret_access_key = std::string(call.str(2));
  config.region = std::string(call.str(3));
  RemoteOpenOptions options;
  options.cache_budget_bytes = call.u64(4);
  if (const auto cache_dir = call.opt_path(5)) options.cache_dir = std::string(*cache_dir);
  if (const auto endpoint = call.opt_str(6)) config.endpoint = std::string(*endpoint);
  config.allow_http = call.flag(7);

  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) throw Error("expected s3:// URL, got: " + url);
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  config.bucket = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

  const RemoteStore store(S3Client::create(std::move(config)), std::move(prefix));
  Interruptible interruptible(call);  // a request waiting on the store stops at Ctrl-C
  return wrap_database(open_remote_database(store, options));
}

}  // namespace varnoke::py::db_methods
