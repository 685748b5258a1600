#include "qfh/transport/sysproxy.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "ws_echo_server.hpp"
#include "scoped_env.hpp"

namespace qfh::transport {
namespace {

class FixedProxy final : public SystemProxySource {
 public:
  explicit FixedProxy(SystemProxyValues v) : values_(std::move(v)) {}
  SystemProxyValues read() const override { return values_; }

 private:
  SystemProxyValues values_;
};

using qfh::testing::ScopedEnv;

TEST(SystemProxy, RuleTable) {
  using S = std::optional<std::string>;
  struct Case {
    const char* name;
    SystemProxyValues values;
    std::string host;
    std::optional<HostPort> proxy;
  } cases[] = {
      {"switched off", {0u, S("p.test:3128"), S()}, "relay.example.com", std::nullopt},
      {"switch missing", {std::nullopt, S("p.test:3128"), S()}, "relay.example.com", std::nullopt},
      {"no server", {1u, S(), S()}, "relay.example.com", std::nullopt},
      {"empty server", {1u, S(""), S()}, "relay.example.com", std::nullopt},
      {"plain value", {1u, S(" p.test:3128 "), S()}, "relay.example.com", HostPort{"p.test", 3128}},
      {"default port 80", {1u, S("p.test"), S()}, "relay.example.com", HostPort{"p.test", 80}},
      {"plain value and more",
       {1u, S("p.test:1;q.test:2"), S()},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"protocol list uses https",
       {1u, S("http=h.test:1;HTTPS = s.test:2"), S()},
       "relay.example.com",
       HostPort{"s.test", 2}},
      {"http entry only",
       {1u, S("http=h.test:1;ftp=f.test:2"), S()},
       "relay.example.com",
       std::nullopt},
      {"pieces without =",
       {1u, S("junk;https=s.test:2"), S()},
       "relay.example.com",
       HostPort{"s.test", 2}},
      {"unusable value", {1u, S("bad value"), S()}, "relay.example.com", std::nullopt},
      {"wildcard bypass",
       {1u, S("p.test:1"), S("*.EXAMPLE.com")},
       "Relay.Example.Com",
       std::nullopt},
      {"wildcard inside", {1u, S("p.test:1"), S("rel*.com")}, "relay.example.com", std::nullopt},
      {"wildcard no match",
       {1u, S("p.test:1"), S("*.example.org")},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"separators",
       {1u, S("p.test:1"), S("a.org;b.org, c.org relay.example.com")},
       "relay.example.com",
       std::nullopt},
      {"<local> and a plain name", {1u, S("p.test:1"), S("<LOCAL>")}, "relay", std::nullopt},
      {"<local> and a dotted name",
       {1u, S("p.test:1"), S("<local>")},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"<local> and an IPv6 literal",
       {1u, S("p.test:1"), S("<local>")},
       "::1",
       HostPort{"p.test", 1}},
      {"value cut at NUL",
       {1u, S(std::string("p.test:1\0junk", 13)), S()},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"too long",
       {1u, S("p.test:1" + std::string(70000, ' ')), S()},
       "relay.example.com",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_system_proxy(c.host, FixedProxy(c.values)), c.proxy);
  }
}

TEST(SystemProxy, RedactsUserinfo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://alice:pw@proxy.test:3128/", "http://proxy.test:3128/"},
      {"alice:pw@proxy.test:3128", "proxy.test:3128"},
      {"http://a:b@c@proxy.test", "http://proxy.test"},
      {"http://proxy.test/path@x", "http://proxy.test/path@x"},
      {"proxy.test:3128", "proxy.test:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_userinfo(c.in), c.out) << c.in;
}

TEST(SystemProxy, GsettingsValueForms) {
  EXPECT_EQ(parse_gvariant_string("'manual'\n"), "manual");
  EXPECT_EQ(parse_gvariant_string("'it\\'s'"), "it's");
  EXPECT_EQ(parse_gvariant_string("manual"), std::nullopt);
  EXPECT_EQ(parse_gvariant_uint("3128\n"), 3128u);
  EXPECT_EQ(parse_gvariant_uint("uint32 8080"), 8080u);
  EXPECT_EQ(parse_gvariant_uint("-1"), std::nullopt);
  EXPECT_EQ(parse_gvariant_string_list("['localhost', '127.0.0.0/8', '::1']\n", ';'),
            "localhost;127.0.0.0/8;::1");
  EXPECT_EQ(parse_gvariant_string_list("@as []\n", ';'), "");
  EXPECT_EQ(parse_gvariant_string_list("nonsense", ';'), std::nullopt);
}

// The desktop's own settings through gsettings, with a private key-file backend.
TEST(SystemProxy, GnomeSettingsThroughGsettings) {
  if (::access("/usr/bin/gsettings", X_OK) != 0)
    GTEST_SKIP() << "gsettings is not installed (libglib2.0-bin)";
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "glib-2.0/settings");
  auto write_settings = [&](const std::string& mode) {
    dir.write("glib-2.0/settings/keyfile",
              "[system/proxy]\nmode='" + mode +
                  "'\nignore-hosts=['localhost', '*.internal.test']\n\n"
                  "[system/proxy/https]\nhost='proxy.test'\nport=3128\n");
  };
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  write_settings("manual");
  GnomeProxySource source;
  SystemProxyValues v = source.read();
  if (!v.proxy_enable)
    GTEST_SKIP() << "the GNOME proxy schema is not installed (gsettings-desktop-schemas)";
  EXPECT_EQ(v.proxy_enable, 1u);
  EXPECT_EQ(v.proxy_server, "https=proxy.test:3128");
  EXPECT_EQ(v.proxy_override, "localhost;*.internal.test");
  EXPECT_EQ(read_system_proxy("relay.example.com", source), (HostPort{"proxy.test", 3128}));
  EXPECT_EQ(read_system_proxy("relay.internal.test", source), std::nullopt);
  write_settings("none");
  EXPECT_EQ(source.read().proxy_enable, 0u);
  EXPECT_EQ(read_system_proxy("relay.example.com", source), std::nullopt);
  // Without gsettings on the search path there are no settings at all.
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_EQ(source.read().proxy_enable, std::nullopt);
}

}  // namespace
}  // namespace qfh::transport
