#include "qfh/transport/relay_config.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "ws_echo_server.hpp"
#include "log_capture.hpp"

namespace qfh::transport {
namespace {

const std::string kFp = "00112233445566778899aabbccddeeff";
const std::string kFpUpper = "00112233445566778899AABBCCDDEEFF";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class FixedProxy final : public SystemProxySource {
 public:
  explicit FixedProxy(SystemProxyValues v = {}) : values_(std::move(v)) {}
  SystemProxyValues read() const override { return values_; }

 private:
  SystemProxyValues values_;
};

// Warnings and errors.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("warn") {}
};

TEST(RelaySpec, LineTable) {
  struct Case {
    std::string line;
    std::string host;
    std::uint16_t first;
    std::vector<std::uint16_t> further;
    std::string error;  // display text; empty for success
  } cases[] = {
      {"relay.example#" + kFp, "relay.example", 443, {}, ""},
      {"relay.example:8443#" + kFp, "relay.example", 8443, {}, ""},
      {"  relay.example , 80 #  " + kFpUpper + "  ", "relay.example", 443, {80}, ""},
      {"relay.example,443,80,80#" + kFp, "relay.example", 443, {80}, ""},
      {"relay.example,+80#" + kFp, "relay.example", 443, {80}, ""},
      {"relay.example:1,2,3,4,5,1,2#" + kFp, "relay.example", 1, {2, 3, 4, 5}, ""},
      {"[2001:db8::1]:9443,80#" + kFp, "2001:db8::1", 9443, {80}, ""},
      {"relay.example:1,2,3,4,5,6#" + kFp, "", 0, {}, "tunnel: a relay lists at most 5 ports"},
      {"relay.example:1,2,3,4,5,6,x#" + kFp, "", 0, {}, "tunnel: invalid relay port x"},
      {"relay.example,0#" + kFp, "", 0, {}, "tunnel: invalid relay port 0"},
      {"relay.example,65536#" + kFp, "", 0, {}, "tunnel: invalid relay port 65536"},
      {"relay.example, ,80#" + kFp, "", 0, {}, "tunnel: invalid relay port "},
      {"relay.example", "", 0, {}, "tunnel: a relay is written as host[:port]#<relay fingerprint>"},
      {"relay.example#" + kFp.substr(1), "", 0, {}, "tunnel: invalid relay fingerprint"},
      {"relay.example#" + kFp + "0", "", 0, {}, "tunnel: invalid relay fingerprint"},
      {"relay.example#" + kFp + "#" + kFp, "", 0, {}, "tunnel: invalid relay fingerprint"},
      {"relay.example#" + kFp.substr(1) + "g", "", 0, {}, "tunnel: invalid relay fingerprint"},
      {"bad host#zz", "", 0, {}, "tunnel: invalid relay fingerprint"},  // fingerprint first
      {"bad host,80#" + kFp, "", 0, {}, "tunnel: invalid address: bad host"},
      {":443#" + kFp, "", 0, {}, "tunnel: invalid address: :443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto spec = parse_relay_spec(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(spec.has_value());
      EXPECT_EQ(spec.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(spec.has_value()) << spec.error().display();
    EXPECT_EQ(spec->host, c.host);
    EXPECT_EQ(spec->first_port, c.first);
    EXPECT_EQ(spec->further_ports, c.further);
    EXPECT_EQ(base::to_hex(spec->fingerprint), kFp);
  }
}

TEST(RelayRoutes, RouteTable) {
  auto spec = *parse_relay_spec("relay.example,80#" + kFp);
  HostPort proxy{"proxy.example", 3128};
  using R = RelayRoute;
  struct Case {
    const char* name;
    std::optional<HostPort> proxy;
    bool discovered;
    std::vector<RelayRoute> routes;
  } cases[] = {
      {"no proxy", std::nullopt, false, {R{443, {}}, R{80, {}}}},
      {"discovered proxy", proxy, true, {R{443, proxy}, R{80, proxy}, R{443, {}}, R{80, {}}}},
      {"proxy from the setting", proxy, false, {R{443, proxy}, R{80, proxy}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayConfig config = build_relay_routes(spec, nullptr, c.proxy, c.discovered);
    EXPECT_EQ(*config.routes, c.routes);
    EXPECT_EQ(config.proxy, c.proxy);
    EXPECT_FALSE(config.remembered_route().has_value());
  }
  // Copies share the remembered route.
  RelayConfig config = build_relay_routes(spec, nullptr, std::nullopt, false);
  RelayConfig copy = config;
  copy.remember_route(1);
  EXPECT_EQ(config.remembered_route(), std::optional<std::size_t>(1));
  EXPECT_EQ(config.endpoint_text(), "relay.example:443,80");
  EXPECT_EQ(
      build_relay_routes(*parse_relay_spec("[::1]:9443,80#" + kFp), nullptr, std::nullopt, false)
          .endpoint_text(),
      "[::1]:9443,80");
}

TEST(RelayRoutes, DisplayText) {
  struct Case {
    RelayRoute route;
    const char* text;
  };
  const Case cases[] = {
      {{443, std::nullopt}, "port 443"},
      {{443, HostPort{"10.0.0.5", 8080}}, "port 443 via proxy 10.0.0.5:8080"},
      {{80, HostPort{"proxy.example", 3128}}, "port 80 via proxy proxy.example:3128"},
      {{8443, HostPort{"fd00::5", 8080}}, "port 8443 via proxy [fd00::5]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_route_text(c.route), c.text);
}

TEST(ProxyChoice, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string host;
    std::optional<HostPort> proxy;
  } cases[] = {
      {"nothing set", {}, "relay.example.com", std::nullopt},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p.test:3128/"}},
       "relay.example.com",
       HostPort{"p.test", 3128}},
      {"lower-case name",
       {{"https_proxy", "p.test:1"}},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"upper before lower",
       {{"HTTPS_PROXY", "up.test:1"}, {"https_proxy", "low.test:2"}},
       "relay.example.com",
       HostPort{"up.test", 1}},
      {"blank upper hides lower",
       {{"HTTPS_PROXY", "  "}, {"https_proxy", "low.test:2"}},
       "relay.example.com",
       std::nullopt},
      {"blank upper, ALL_PROXY",
       {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "all.test:3"}},
       "relay.example.com",
       HostPort{"all.test", 3}},
      {"not UTF-8 upper",
       {{"HTTPS_PROXY", "\xff"}, {"https_proxy", "low.test:2"}},
       "relay.example.com",
       HostPort{"low.test", 2}},
      {"ALL_PROXY", {{"ALL_PROXY", "all.test"}}, "relay.example.com", HostPort{"all.test", 8080}},
      {"all_proxy", {{"all_proxy", "all.test:9"}}, "relay.example.com", HostPort{"all.test", 9}},
      {"unusable HTTPS_PROXY stops",
       {{"HTTPS_PROXY", "socks5://s.test:1"}, {"ALL_PROXY", "all.test:3"}},
       "relay.example.com",
       std::nullopt},
      {"NO_PROXY *",
       {{"NO_PROXY", "*"}, {"HTTPS_PROXY", "p.test:1"}},
       "relay.example.com",
       std::nullopt},
      {"NO_PROXY domain",
       {{"NO_PROXY", ".example.com"}, {"HTTPS_PROXY", "p.test:1"}},
       "relay.example.com",
       std::nullopt},
      {"NO_PROXY *.domain",
       {{"no_proxy", "*.example.com"}, {"HTTPS_PROXY", "p.test:1"}},
       "example.com",
       std::nullopt},
      {"NO_PROXY same ending only",
       {{"NO_PROXY", ".example.com"}, {"HTTPS_PROXY", "p.test:1"}},
       "badexample.com",
       HostPort{"p.test", 1}},
      {"NO_PROXY **",
       {{"NO_PROXY", "**"}, {"HTTPS_PROXY", "p.test:1"}},
       "relay.example.com",
       HostPort{"p.test", 1}},
      {"NO_PROXY list and case",
       {{"NO_PROXY", "other.org, ,EXAMPLE.COM"}, {"HTTPS_PROXY", "p.test:1"}},
       "Relay.Example.Com",
       std::nullopt},
      {"NO_PROXY other",
       {{"NO_PROXY", "other.org"}, {"HTTPS_PROXY", "p.test:1"}},
       "relay.example.com",
       HostPort{"p.test", 1}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_from_environment(c.host, env_of(c.env)), c.proxy);
  }
  EXPECT_NE(
      log.all().find("ignoring an unusable proxy setting (only http://host:port is supported)"),
      std::string::npos);
}

TEST(ProxyChoice, UnusableProxyIsLoggedWithoutCredentials) {
  LogCapture log;
  auto env = env_of({{"HTTPS_PROXY", "http://alice:s3cret@proxy.test:3128/"}});
  EXPECT_EQ(proxy_from_environment("relay.example", env), std::nullopt);
  std::string text = log.all();
  EXPECT_NE(text.find("qfh_transport::tunnel"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy=\"http://proxy.test:3128/\""), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
}

TEST(RelayResolution, SettingsTable) {
  testing::TempDir dir;
  std::string ca =
      dir.write("ca.pem", testing::TestPki::generate({"a.test"}, {}).ca_cert_pem).string();
  std::string builtin = "builtin.example,80#" + kFp;
  FixedProxy desktop(SystemProxyValues{1u, "sys.test:8081", std::nullopt});
  FixedProxy no_desktop;
  struct Case {
    const char* name;
    RelaySettings settings;
    std::map<std::string, std::string> env;
    const SystemProxySource* desktop;
    std::string builtin;
    std::string error;  // empty: success
    std::string endpoint;
    std::optional<HostPort> proxy;
    std::size_t routes;
  } cases[] = {
      {"blank line gives the built-in relay",
       {"  ", "", std::nullopt, false},
       {},
       &no_desktop,
       builtin,
       "",
       "builtin.example:443,80",
       std::nullopt,
       2},
      {"no built-in relay",
       {"", "", std::nullopt, false},
       {},
       &no_desktop,
       "",
       "no relay is configured",
       "",
       {},
       0},
      {"own line",
       {" r.test:8443#" + kFp + " ", "", std::nullopt, false},
       {},
       &no_desktop,
       builtin,
       "",
       "r.test:8443",
       std::nullopt,
       1},
      {"bad line",
       {"r.test", "", std::nullopt, false},
       {},
       &no_desktop,
       builtin,
       "a relay is written as host[:port]#<relay fingerprint>",
       "",
       {},
       0},
      {"proxy setting",
       {"r.test,80#" + kFp, ca, std::string(" http://proxy.test:3128/ "), false},
       {{"HTTPS_PROXY", "env.test:1"}},
       &desktop,
       builtin,
       "",
       "r.test:443,80",
       HostPort{"proxy.test", 3128},
       2},
      {"bad proxy setting",
       {"r.test#" + kFp, "", std::string(" bad proxy "), false},
       {},
       &no_desktop,
       builtin,
       "invalid address: bad proxy",
       "",
       {},
       0},
      {"environment proxy",
       {"r.test,80#" + kFp, "", std::nullopt, false},
       {{"https_proxy", "env.test:1"}},
       &desktop,
       builtin,
       "",
       "r.test:443,80",
       HostPort{"env.test", 1},
       4},
      {"unusable environment proxy, desktop proxy",
       {"r.test#" + kFp, "", std::string(""), false},
       {{"HTTPS_PROXY", "bad proxy"}},
       &desktop,
       builtin,
       "",
       "r.test:443",
       HostPort{"sys.test", 8081},
       2},
      {"NO_PROXY does not stop the desktop proxy",
       {"r.test#" + kFp, "", std::nullopt, false},
       {{"NO_PROXY", "*"}, {"HTTPS_PROXY", "env.test:1"}},
       &desktop,
       builtin,
       "",
       "r.test:443",
       HostPort{"sys.test", 8081},
       2},
      {"missing CA file",
       {"r.test#" + kFp, (dir.path() / "none.pem").string(), std::nullopt, false},
       {},
       &no_desktop,
       builtin,
       "cannot read the extra CA file " + (dir.path() / "none.pem").string() +
           ": No such file or directory",
       "",
       {},
       0},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        resolve_relay_and_proxy(c.settings, ResolveSources{env_of(c.env), c.desktop, c.builtin});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    const RelayConfig& config = **r;
    EXPECT_EQ(config.endpoint_text(), c.endpoint);
    EXPECT_EQ(config.proxy, c.proxy);
    EXPECT_EQ(config.routes->size(), c.routes);
    EXPECT_NE(config.tls, nullptr);
  }
}

TEST(RelayResolution, LanOnlyReadsNothing) {
  FixedProxy no_desktop;
  RelaySettings settings{"not a relay line", "/no/such/ca.pem", std::string("bad proxy"), true};
  auto r = resolve_relay_and_proxy(settings, ResolveSources{env_of({}), &no_desktop, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(resolve_stun_addresses(*r).empty());
}

TEST(RelayResolution, StunAddresses) {
  auto literal =
      build_relay_routes(*parse_relay_spec("[::1]:443#" + kFp), nullptr, std::nullopt, false);
  auto v6 = resolve_stun_addresses(literal);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0], boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 3478));
  auto v4 = resolve_stun_addresses(
      build_relay_routes(*parse_relay_spec("127.0.0.1#" + kFp), nullptr, std::nullopt, false));
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].port(), 3478);
  auto unknown = resolve_stun_addresses(build_relay_routes(
      *parse_relay_spec("no-such-relay.invalid#" + kFp), nullptr, std::nullopt, false));
  EXPECT_TRUE(unknown.empty());
  auto named = resolve_stun_addresses(
      build_relay_routes(*parse_relay_spec("localhost#" + kFp), nullptr, std::nullopt, false));
  ASSERT_FALSE(named.empty());
  for (const auto& ep : named) {
    EXPECT_EQ(ep.port(), 3478);
    EXPECT_TRUE(ep.address().is_loopback());
  }
  EXPECT_TRUE(resolve_stun_addresses(std::nullopt).empty());
}

}  // namespace
}  // namespace qfh::transport
