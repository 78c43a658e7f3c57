/*
 * Checks how the certificate file and directory are chosen from two optional settings and a list
 * of well-known locations. Each row describes a pretend file system as a set of paths, so the
 * result does not depend on the machine running the test.
 */
#include "remote/ca_roots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnoke {
namespace {

// A null `env_file` or `env_dir` means that the variable is not set. `present` lists the paths
// that exist, and `want` is the expected pair.
struct Case {
  const char* env_file;
  const char* env_dir;
  std::set<std::string> present;
  CaRoots want;
};

TEST(CaRoots, TheVariablesFirstThenTheFirstCommonLocationThatExists) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string rhel = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const std::string suse = "/etc/ssl/ca-bundle.pem";
  const std::string alpine = "/etc/ssl/cert.pem";
  // File and directory are chosen separately: with only the `rhel` bundle present, the file is
  // found and the directory stays empty. Order in the set does not matter; `alpine` with `debian`
  // gives `debian`.
  const Case cases[] = {
      // A variable is taken as it stands, present or not; the other one still falls back.
      {"/my/ca.pem", nullptr, {debian, "/etc/ssl/certs"}, {"/my/ca.pem", "/etc/ssl/certs"}},
      {"/my/ca.pem", "/my/certs:/more", {debian}, {"/my/ca.pem", "/my/certs:/more"}},
      {nullptr, "/my/certs", {fedora}, {fedora, "/my/certs"}},
      // Empty counts as unset.
      {"", "", {alpine}, {alpine, ""}},
      // Each distribution's bundle, and the first found when several are.
      {nullptr, nullptr, {debian, "/etc/ssl/certs"}, {debian, "/etc/ssl/certs"}},
      {nullptr, nullptr, {fedora, rhel, "/etc/pki/tls/certs"}, {fedora, "/etc/pki/tls/certs"}},
      {nullptr, nullptr, {rhel}, {rhel, ""}},
      {nullptr, nullptr, {suse, "/etc/ssl/certs"}, {suse, "/etc/ssl/certs"}},
      {nullptr, nullptr, {alpine, debian}, {debian, ""}},
      {nullptr, nullptr, {}, {"", ""}},
  };
  for (const Case& c : cases) {
    const CaRoots got =
        choose_ca_roots(c.env_file, c.env_dir, [&](const std::string& path) { return c.present.count(path) > 0; });
    EXPECT_EQ(got.file, c.want.file) << (c.env_file ? c.env_file : "-") << " " << (c.env_dir ? c.env_dir : "-");
    EXPECT_EQ(got.dir, c.want.dir) << (c.env_file ? c.env_file : "-") << " " << (c.env_dir ? c.env_dir : "-");
  }
}

}  // namespace
}  // namespace varnoke
