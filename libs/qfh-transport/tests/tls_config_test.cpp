#include "qfh/transport/tls_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "not_a_file.hpp"
#include "qfh/base/file_read.hpp"
#include "scoped_env.hpp"
#include "ws_echo_server.hpp"

namespace qfh::transport {
namespace {

using testing::TempDir;
using testing::TestPki;

using qfh::testing::ScopedEnv;

std::string key_pem() { return TestPki::generate({"a.test"}, {}).server_key_pem; }

TEST(TlsServerName, DnsNameRules) {
  const std::string long_label(64, 'a');
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');  // 254
  struct Case {
    std::string name;
    bool strict;       // without underscores
    bool underscores;  // with them
  } cases[] = {
      {"relay.example.org", true, true},
      {"relay.example.org.", true, true},
      {"a-b.c", true, true},
      {"in_ternal.lan", false, true},
      {"", false, false},
      {".", false, false},
      {"a..b", false, false},
      {"-a.b", false, false},
      {"a-.b", false, false},
      {"sp ace.b", false, false},
      {long_label + ".b", false, false},
      {std::string(63, 'a') + ".b", true, true},
      {long_name, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_dns_name(c.name), c.strict);
    EXPECT_EQ(valid_dns_name(c.name, true), c.underscores);
  }
}

TEST(TlsClientConfig, SystemStoreIsLoaded) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  auto config = build_tls_client_config({});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_GT((*config)->root_count(), 0u);
}

TEST(TlsClientConfig, CaFileTable) {
  TempDir dir;
  TestPki a = TestPki::generate({"a.test"}, {});
  TestPki b = TestPki::generate({"b.test"}, {});
  TestPki c = TestPki::generate({"c.test"}, {});
  // The system store is replaced by a file holding one CA, so the counts are exact.
  ScopedEnv system_file("SSL_CERT_FILE", dir.write("system.pem", a.ca_cert_pem).string());
  ScopedEnv system_dir("SSL_CERT_DIR", std::nullopt);

  std::string damaged = b.ca_cert_pem;
  damaged.replace(damaged.find('\n') + 5, 4, "!!!!");
  std::string not_a_cert =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQsIHRoaXMgaXMgbm8gY2VydGlmaWNhdGU=\n-----END "
      "CERTIFICATE-----\n";
  std::string missing = (dir.path() / "missing.pem").string();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file does not exist
    std::size_t roots;                   // when it succeeds
    std::string error;                   // expected display text (prefix), empty for success
  } cases[] = {
      {"missing file", std::nullopt, 0,
       "tunnel: cannot read the extra CA file " + missing + ": No such file or directory"},
      {"certificate and key", b.ca_cert_pem + key_pem(), 2, ""},
      {"two certificates", b.ca_cert_pem + c.ca_cert_pem, 3, ""},
      {"empty file", "", 1, ""},
      {"only a key", key_pem(), 1, ""},
      {"damaged Base64", damaged, 0, "tunnel: parsing CA certificate: "},
      {"not a certificate", not_a_cert, 0, "tunnel: adding CA certificate: "},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::path path = missing;
    if (t.content) path = dir.write("ca.pem", *t.content);
    auto config = build_tls_client_config({path, dir.path() / "ignored.pem"});
    if (t.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().display();
      EXPECT_EQ((*config)->root_count(), t.roots);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_TRUE(config.error().display().starts_with(t.error)) << config.error().display();
      EXPECT_EQ(config.error().kind, TransportError::Kind::Tunnel);
    }
  }
}

// The CA path is a user setting: a pipe or a device there fails the build at once.
TEST(TlsClientConfig, CaFileThatIsNotAFileIsRefusedAtOnce) {
  TempDir dir;
  for (const auto& bad : testing::not_a_file_cases()) {
    SCOPED_TRACE(bad.name);
    const auto path = dir.path() / "ca.pem";
    std::filesystem::remove(path);
    bad.make(path);
    auto config = testing::within_deadline([path] { return build_tls_client_config({path}); });
    ASSERT_TRUE(config) << "reading the CA file did not return";
    ASSERT_FALSE(config->has_value());
    EXPECT_EQ(config->error().display(),
              "tunnel: cannot read the extra CA file " + path.string() + ": not a regular file");
  }
  // A bundle over the size limit is refused before it is read.
  const auto large = dir.write("large.pem", std::string(base::kCaFileLimit + 1, '\n'));
  auto config = build_tls_client_config({large});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "tunnel: cannot read the extra CA file " + large.string() + ": file too large");
}

TEST(TlsClientConfig, EmptySystemStore) {
  TempDir dir;
  TestPki a = TestPki::generate({"a.test"}, {});
  ScopedEnv system_file("SSL_CERT_FILE", dir.write("empty.pem", "").string());
  ScopedEnv system_dir("SSL_CERT_DIR", std::nullopt);
  auto none = build_tls_client_config({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "tunnel: no trusted root certificates available");
  auto only_extra = build_tls_client_config({dir.write("ca.pem", a.ca_cert_pem)});
  ASSERT_TRUE(only_extra.has_value());
  EXPECT_EQ((*only_extra)->root_count(), 1u);
}

TEST(TlsClientConfig, CertificateFolderFromTheEnvironment) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "certs");
  TestPki a = TestPki::generate({"a.test"}, {});
  TestPki b = TestPki::generate({"b.test"}, {});
  dir.write("certs/a.pem", a.ca_cert_pem);
  dir.write("certs/b.pem", b.ca_cert_pem);
  ScopedEnv system_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv system_dir("SSL_CERT_DIR", (dir.path() / "certs").string());
  auto config = build_tls_client_config({});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->root_count(), 2u);
}

}  // namespace
}  // namespace qfh::transport
