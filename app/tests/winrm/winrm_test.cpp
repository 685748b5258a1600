// The WinRM commands through their bodies: the probe with injected connectors and against
// the test endpoint, and the enable run with its message and activity entry.
#include "winrm/winrm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "qfh/transport/hostport.hpp"
#include "run_task.hpp"
#include "wsman_server.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using qfh::testing::run_task;
using qfh::testing::WsmanServer;
using Fault = WsmanServer::Fault;

std::size_t entries(ActivityRecorder& recorder) {
  return recorder.with_log([](const audit::AuditLog& log) { return log.entries().size(); });
}
std::string last_action(ActivityRecorder& recorder) {
  return recorder.with_log([](const audit::AuditLog& log) {
    const auto& e = std::get<audit::AuditEvent::ControllerAction>(log.entries().back().event.value);
    return e.action;
  });
}

// A loopback port that refuses connections.
std::uint16_t closed_port(base::Runtime& rt) {
  boost::asio::ip::tcp::acceptor a(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(WinrmCommands, ProbeReadsTheHostAndUsesTheFixedPorts) {
  base::Runtime rt{2, 1};
  struct Case {
    const char* addr;
    const char* host;
    std::string result;
  };
  const Case cases[] = {
      {" 192.168.1.20:3390 ", "192.168.1.20",
       R"j({"host":"192.168.1.20","http":"V (1.0)","https_open":true})j"},
      {"[fe80::1]", "fe80::1", R"j({"host":"fe80::1","http":"V (1.0)","https_open":true})j"},
      {"server01", "server01", R"j({"host":"server01","http":"V (1.0)","https_open":true})j"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    WinrmProbeConnectors connectors;
    connectors.identify =
        [&](std::string host,
            std::uint16_t port) -> base::Task<winrm::WinrmResult<winrm::IdentifyInfo>> {
      asked.emplace_back(host, port);
      co_return winrm::IdentifyInfo{"p", "V", "1.0"};
    };
    connectors.port_open = [&](std::string host, std::uint16_t port) -> base::Task<bool> {
      asked.emplace_back(host, port);
      co_return true;
    };
    auto r = run_task(rt, winrm_probe(c.addr, connectors));
    ASSERT_TRUE(r) << c.addr << ": " << r.error();
    EXPECT_EQ(r->dump(), c.result) << c.addr;
    std::vector<std::pair<std::string, std::uint16_t>> want{{c.host, 5985}, {c.host, 5986}};
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, want) << c.addr;
  }
  WinrmProbeConnectors unused;
  auto bad = run_task(rt, winrm_probe("not an address!", unused));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "enter the host as host or host:port");
  auto short_form = run_task(rt, winrm_probe("127.1", unused));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(), "127.1 is not an IPv4 address");
}

TEST(WinrmCommands, ProbeAgainstTheEndpoint) {
  base::Runtime rt{2, 1};
  struct Case {
    const char* name;
    std::optional<Fault> server;
    bool https;
    const char* http;
  };
  const Case cases[] = {
      {"5985 closed, 5986 open", std::nullopt, true, nullptr},
      {"Identify 401", Fault::Identify401, false, nullptr},
      {"no version", Fault::IdentifyNoVersion, false, "Microsoft Corporation ()"},
      {"answered", Fault::None, true, "Microsoft Corporation (OS: 10.0.20348 SP: 0.0 Stack: 3.0)"},
  };
  for (const auto& c : cases) {
    std::optional<WsmanServer> server;
    if (c.server) server.emplace(WsmanServer::Options{.fault = *c.server});
    boost::asio::ip::tcp::acceptor https(rt.executor(),
                                         {boost::asio::ip::make_address("127.0.0.1"), 0});
    winrm::WinrmLimits limits;
    limits.http_port = server ? server->port() : closed_port(rt);
    limits.https_port = c.https ? https.local_endpoint().port() : closed_port(rt);
    auto r = run_task(rt, winrm_probe("127.0.0.1:3390", winrm_probe_connectors(limits), limits));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    Json want = Json::object();
    want["host"] = "127.0.0.1";
    want["http"] = c.http ? Json(c.http) : Json(nullptr);
    want["https_open"] = c.https;
    EXPECT_EQ(*r, want) << c.name;
  }
}

TEST(WinrmCommands, EnableRemoteDesktop) {
  base::Runtime rt{2, 1};
  const std::string refused_login =
      "WinRM refused the login: a wrong password, or an account that may not use WinRM "
      "(administrators only; on a computer outside a domain, local accounts other than the "
      "built-in Administrator also need LocalAccountTokenFilterPolicy)";
  struct Case {
    const char* name;
    Fault fault;
    bool on_before;
    const char* addr;
    const char* user;
    std::optional<std::string> password;
    std::string result;  // the message, or the error text
    bool ok;
    int method_calls;
  };
  const Case cases[] = {
      {"turned on", Fault::None, false, "127.0.0.1:3390", " LAB\\admin ", "S3cret!",
       "Remote Desktop turned on at PC01, with its firewall rule", true, 1},
      {"already on", Fault::None, true, "127.0.0.1", "LAB\\admin", "S3cret!",
       "Remote Desktop was already on at PC01: something between you and the host blocks its "
       "port",
       true, 0},
      {"null password", Fault::None, false, "127.0.0.1", "LAB\\guest", std::nullopt,
       "Remote Desktop turned on at PC01, with its firewall rule", true, 1},
      {"password not trimmed", Fault::None, false, "127.0.0.1", "LAB\\admin", " S3cret!",
       refused_login, false, 0},
      {"still off", Fault::StillOff, false, "127.0.0.1", "LAB\\admin", "S3cret!",
       "the host refused the request: the method succeeded but Remote Desktop is still off (a "
       "group policy may forbid it)",
       false, 1},
      {"blank user", Fault::None, false, "127.0.0.1", "   ", "S3cret!",
       "enter the user name to sign in to WinRM with", false, 0},
      {"bad address", Fault::None, false, "127.0.0.1:99999", "LAB\\admin", "S3cret!",
       "enter the host as host or host:port", false, 0},
  };
  for (const auto& c : cases) {
    WsmanServer::Options options{.fault = c.fault};
    options.users.push_back({"LAB", "guest", ""});
    options.allow_ts_connections = c.on_before;
    WsmanServer server(options);
    winrm::WinrmLimits limits;
    limits.http_port = server.port();
    ActivityRecorder activity;
    auto r = run_task(rt, winrm_enable_rdp(activity, c.addr, c.user, c.password, limits));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, Json(c.result)) << c.name;
      ASSERT_EQ(entries(activity), 1u) << c.name;
      EXPECT_EQ(last_action(activity), "WinRM on 127.0.0.1 as " +
                                           std::string(transport::trim_unicode_space(c.user)) +
                                           ": " + c.result)
          << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.result) << c.name;
      EXPECT_EQ(entries(activity), 0u) << c.name;
    }
    EXPECT_EQ(server.method_calls(), c.method_calls) << c.name;
    if (c.result.starts_with("enter the")) {
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qfh::app
