// The Identify probe and the Remote Desktop procedure against the test endpoint.
#include <gtest/gtest.h>

#include "qfh/winrm/remote_desktop.hpp"
#include "run_task.hpp"
#include "wsman_server.hpp"

using namespace qfh::winrm;
using namespace std::chrono_literals;
using qfh::testing::run_task;
using qfh::testing::WsmanServer;
using Fault = WsmanServer::Fault;

namespace {

Task<std::optional<WinrmResult<IdentifyInfo>>> identify(std::uint16_t port) {
  co_return co_await winrm_identify("127.0.0.1", port);
}

Task<std::optional<WinrmResult<EnableOutcome>>> enable(std::uint16_t port, std::string user,
                                                       std::string password) {
  WinrmLimits limits;
  limits.http_port = port;
  co_return co_await enable_remote_desktop("127.0.0.1", std::move(user), std::move(password),
                                           limits);
}

}  // namespace

TEST(WinrmLib, IdentifyTable) {
  struct Case {
    const char* name;
    Fault fault;
    IdentifyInfo want;
    const char* error;
  };
  const Case cases[] = {
      {"answered",
       Fault::None,
       {"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd", "Microsoft Corporation",
        "OS: 10.0.20348 SP: 0.0 Stack: 3.0"},
       nullptr},
      {"no version",
       Fault::IdentifyNoVersion,
       {"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd", "Microsoft Corporation", ""},
       nullptr},
      {"401", Fault::Identify401, {}, "WinRM did not answer: HTTP 401 to Identify"},
      {"500", Fault::Identify500, {}, "WinRM did not answer: HTTP 500 to Identify"},
      {"not WS-Management",
       Fault::IdentifyNotWsman,
       {},
       "protocol: not a WS-Management Identify answer"},
  };
  qfh::base::Runtime rt{2, 1};
  for (const auto& c : cases) {
    WsmanServer server({.fault = c.fault});
    auto r = *run_task(rt, identify(server.port()));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    // Anonymous: the one request names WSMANIDENTIFY and carries the Identify envelope.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_NE(requests[0].find("\r\nContent-Length: 198\r\nWSMANIDENTIFY: unauthenticated\r\n"
                               "Content-Type: application/soap+xml;charset=UTF-8\r\n\r\n"
                               "<s:Envelope"),
              std::string::npos)
        << requests[0];
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  }
}

TEST(WinrmLib, EnableTable) {
  struct Case {
    const char* name;
    Fault fault;
    bool on_before;
    const char* user;
    const char* password;
    const char* error;  // nullptr: success
    bool already_on;
    int method_calls;
    int pulls;
  };
  const Case cases[] = {
      {"turned on", Fault::None, false, "LAB\\admin", "S3cret!", nullptr, false, 1, 0},
      {"already on", Fault::None, true, "LAB\\admin", "S3cret!", nullptr, true, 0, 0},
      {"one pull each time", Fault::NeedPull, false, "admin@LAB", "S3cret!", nullptr, false, 1, 2},
      {"empty password", Fault::None, false, "LAB\\guest", "", nullptr, false, 1, 0},
      {"still off", Fault::StillOff, false, "LAB\\admin", "S3cret!",
       "the host refused the request: the method succeeded but Remote Desktop is still off (a "
       "group policy may forbid it)",
       false, 1, 0},
      {"return value 5", Fault::ReturnValue5, false, "LAB\\admin", "S3cret!",
       "the host refused the request: SetAllowTSConnections returned 5", false, 1, 0},
  };
  qfh::base::Runtime rt{2, 1};
  for (const auto& c : cases) {
    WsmanServer::Options options{.fault = c.fault};
    options.users.push_back({"LAB", "guest", ""});
    options.allow_ts_connections = c.on_before;
    WsmanServer server(options);
    auto r = *run_task(rt, enable(server.port(), c.user, c.password));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->server_name, "PC01") << c.name;
      EXPECT_EQ(r->already_on, c.already_on) << c.name;
      EXPECT_TRUE(server.allow_ts_connections()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(server.method_calls(), c.method_calls) << c.name;
    int pulls = 0;
    for (const auto& text : server.plaintexts())
      if (text.find("enumeration/Pull</a:Action>") != std::string::npos) ++pulls;
    EXPECT_EQ(pulls, c.pulls) << c.name;
    EXPECT_TRUE(server.problems().empty()) << c.name << ": " << server.problems().front();
  }
}
