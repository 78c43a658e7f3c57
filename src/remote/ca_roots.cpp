/*
 * Chooses where libcurl looks for root certificates and sets that choice on a handle. The choosing
 * takes its environment values and its file test as arguments, and set_ca_roots supplies the real
 * ones. The bundle file and the directory are settled independently, so one may come from the
 * environment and the other from the lists.
 */
#include "remote/ca_roots.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace varnoke {

namespace {

// Debian/Ubuntu/Arch/Gentoo; Fedora/RHEL; RHEL/CentOS 7 and later; openSUSE; OpenELEC; Alpine.
constexpr std::array kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::array kDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

template <std::size_t N>
std::string first_existing(const std::array<const char*, N>& paths,
                           const std::function<bool(const std::string&)>& exists) {
  // Array order is priority: the first path that exists wins, and an empty string means none did.
  for (const char* path : paths) {
    if (exists(path)) return path;
  }
  return {};
}

}  // namespace

CaRoots choose_ca_roots(const char* env_file, const char* env_dir,
                        const std::function<bool(const std::string&)>& exists) {
  // A variable set to the empty string counts as unset and falls back to the list.
  const bool file_set = env_file != nullptr && *env_file != '\0';
  const bool dir_set = env_dir != nullptr && *env_dir != '\0';
  CaRoots roots;
  roots.file = file_set ? std::string(env_file) : first_existing(kBundles, exists);
  roots.dir = dir_set ? std::string(env_dir) : first_existing(kDirectories, exists);
  return roots;
}

void set_ca_roots(void* curl) {
  const auto exists = [](const std::string& path) {
    std::error_code error;
    // The error_code overload reports a failed lookup, such as a denied one, as false instead of
    // throwing.
    return std::filesystem::exists(path, error);
  };
  const CaRoots roots = choose_ca_roots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), exists);
  // An empty choice clears the option, so the built-in path of another system is never tried.
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
}

}  // namespace varnoke
