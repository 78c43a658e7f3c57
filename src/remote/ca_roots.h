// The trusted root certificates of the object-store client's TLS connections. A libcurl's built-in
// CA paths are the build machine's (Debian's /etc/ssl/certs/...), which a wheel carries to systems
// that keep their certificates elsewhere; so the client names them on every handle, as OpenSSL
// would choose them: SSL_CERT_FILE and SSL_CERT_DIR first, then the places distributions use.
#pragma once

#include <functional>
#include <string>

namespace varnoke {

struct CaRoots {
  std::string file;  // a PEM bundle; empty: none
  std::string dir;   // a directory of hashed certificates (or several, ':'-separated); empty: none
};

// env_file and env_dir are the values of SSL_CERT_FILE and SSL_CERT_DIR (null or empty: unset);
// `exists` tells whether a path names a file or directory. A variable that is set is used as it
// stands, even when nothing is there: the TLS error then names it, rather than another store of
// roots being trusted in its place. An unset one falls back to the first bundle (or directory)
// found in the common locations.
CaRoots choose_ca_roots(const char* env_file, const char* env_dir,
                        const std::function<bool(const std::string&)>& exists);

// Sets CURLOPT_CAINFO and CURLOPT_CAPATH on `curl` (a CURL*) from the environment and the file
// system. Where no root store is found the options stay empty, so verification fails (it is never
// skipped).
void set_ca_roots(void* curl);

}  // namespace varnoke
