// The NTLM sign-in and sealed exchanges against the test endpoint, whose acceptor is
// gss-ntlmssp and whose framing code is its own.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "qfh/winrm/session.hpp"
#include "qfh/winrm/soap.hpp"
#include "run_task.hpp"
#include "wsman_server.hpp"

using namespace qfh::winrm;
using namespace std::chrono_literals;
using qfh::testing::run_task;
using qfh::testing::WsmanServer;
using Fault = WsmanServer::Fault;

namespace {

using Opened = std::optional<WinrmResult<WinrmSession>>;

Task<Opened> open_session(std::uint16_t port, std::string user, std::string password,
                          qfh::base::Clock::duration limit = 30s) {
  co_return co_await WinrmSession::open("127.0.0.1", port, std::move(user), std::move(password),
                                        limit);
}

Task<std::optional<WinrmResult<std::string>>> exchange(WinrmSession& s, std::string envelope) {
  co_return co_await sealed_exchange(s, std::move(envelope));
}

Task<std::optional<WinrmResult<HttpResponse>>> send_raw(WinrmSession& s, std::string body) {
  Headers headers;
  headers.emplace_back("Content-Type", std::string(kSealedContentType));
  co_return co_await send_with_deadline(s.connection(), 30s, std::move(headers), std::move(body));
}

struct Endpoint {
  qfh::base::Runtime rt{2, 1};
  WsmanServer server;
  explicit Endpoint(Fault fault = Fault::None) : server(WsmanServer::Options{.fault = fault}) {}

  WinrmResult<WinrmSession> open(std::string user = "LAB\\admin", std::string password = "S3cret!",
                                 qfh::base::Clock::duration limit = 30s) {
    return std::move(*run_task(rt, open_session(server.port(), user, password, limit)));
  }
  WinrmResult<std::string> send(WinrmSession& s, std::string envelope) {
    return std::move(*run_task(rt, exchange(s, std::move(envelope))));
  }
};

std::string problems_of(const WsmanServer& server) {
  std::string out;
  for (const auto& p : server.problems()) out += p + "; ";
  return out;
}

}  // namespace

TEST(WinrmSession, AccountNames) {
  struct Case {
    const char* text;
    const char* user;
    const char* domain;
    const char* error;
  };
  const Case cases[] = {
      {"admin", "admin", "", nullptr},
      {"LAB\\admin", "admin", "LAB", nullptr},
      {"admin@lab.example", "admin", "lab.example", nullptr},
      {"LAB\\admin@lab", nullptr, nullptr, "mixed username format"},
      {"admin@lab\\x", nullptr, nullptr, "mixed username format"},
      {"a@b@c", nullptr, nullptr, "mixed username format"},
      {"LAB\\", nullptr, nullptr, "empty user name"},
      {"@lab", nullptr, nullptr, "empty user name"},
  };
  for (const auto& c : cases) {
    auto r = parse_account_name(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->user, c.user) << c.text;
      EXPECT_EQ(r->domain, c.domain) << c.text;
    }
  }
}

TEST(WinrmSession, SealedExchangesAreByteExactBothWays) {
  Endpoint e;
  auto s = e.open();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->to(), "http://127.0.0.1:" + std::to_string(e.server.port()) + "/wsman");
  EXPECT_EQ(e.server.logins(), 1);
  // Three envelopes in a row: the server checks each layout and sequence number (0, 1, 2) and
  // unseals each with its own acceptor.
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(enumerate_request(s->to()));
    auto answer = e.send(*s, sent.back());
    ASSERT_TRUE(answer) << answer.error().display();
    auto settings = parse_ts_settings(*answer);
    ASSERT_TRUE(settings) << settings.error().display();
    EXPECT_EQ(*settings, (TsSettings{"PC01", false}));
  }
  EXPECT_EQ(e.server.plaintexts(), sent);
  // A 1000-byte SOAP text (an action the endpoint does not know: a sealed fault comes back).
  std::string text = "<x>" + std::string(993, 'y') + "</x>";
  ASSERT_EQ(text.size(), 1000u);
  auto refused = e.send(*s, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the host refused the request: unknown action");
  auto raw = e.server.requests().back();
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), 1258u);
  auto third_start = body.find("\r\n", body.find("\r\n") + 2) + 2;
  auto third_end = body.find("\r\n", third_start);
  EXPECT_TRUE(body.substr(third_start, third_end - third_start).ends_with("Length=1000"));
  EXPECT_EQ(e.server.plaintexts().back(), text);
  EXPECT_EQ(problems_of(e.server), "");
  // Both login steps and every exchange went over the one connection.
  EXPECT_EQ(e.server.connections(), 1);
  EXPECT_EQ(e.server.requests().size(), 6u);
}

TEST(WinrmSession, SignatureAfterTheSealedTextFailsAtTheHost) {
  Endpoint e;
  auto s = e.open();
  ASSERT_TRUE(s) << s.error().display();
  std::string envelope = enumerate_request(s->to());
  auto body = s->seal(envelope);
  ASSERT_TRUE(body);
  // The signature moved after the sealed text.
  std::size_t sig_at = body->size() - 24 - envelope.size() - 16;
  std::string signature = body->substr(sig_at, 16);
  std::string library_order = body->substr(0, sig_at) + body->substr(sig_at + 16, envelope.size()) +
                              signature + body->substr(body->size() - 24);
  ASSERT_EQ(library_order.size(), body->size());
  auto r = run_task(e.rt, send_raw(*s, library_order));
  ASSERT_TRUE(*r) << r->error().display();
  EXPECT_EQ((*r)->status, 400);
  auto problems = e.server.problems();
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.back(), "unwrap failed");
  EXPECT_TRUE(e.server.plaintexts().empty());
}

TEST(WinrmSession, SignInCases) {
  struct Case {
    const char* name;
    Fault fault;
    const char* user;
    const char* password;
    const char* error;  // nullptr: signed in
  };
  const Case cases[] = {
      {"second authenticate header", Fault::TwoAuthHeaders, "LAB\\admin", "S3cret!", nullptr},
      {"500 to the second step", Fault::SecondStep500, "LAB\\admin", "S3cret!", nullptr},
      {"user at domain", Fault::None, "admin@LAB", "S3cret!", nullptr},
      {"bare word", Fault::BareNegotiate, "LAB\\admin", "S3cret!",
       "authentication: the host offers no Negotiate (NTLM) login"},
      {"no negotiate", Fault::NoNegotiate, "LAB\\admin", "S3cret!",
       "authentication: the host offers no Negotiate (NTLM) login"},
      {"challenge not Base64", Fault::BadChallenge, "LAB\\admin", "S3cret!",
       "authentication: unreadable NTLM challenge"},
      {"200 first", Fault::FirstStep200, "LAB\\admin", "S3cret!",
       "protocol: expected an NTLM challenge, got HTTP 200"},
      {"wrong password", Fault::None, "LAB\\admin", "wrong",
       "WinRM refused the login: a wrong password, or an account that may not use WinRM "
       "(administrators only; on a computer outside a domain, local accounts other than the "
       "built-in Administrator also need LocalAccountTokenFilterPolicy)"},
      {"empty password for one that has a password", Fault::None, "LAB\\admin", "",
       "WinRM refused the login: a wrong password, or an account that may not use WinRM "
       "(administrators only; on a computer outside a domain, local accounts other than the "
       "built-in Administrator also need LocalAccountTokenFilterPolicy)"},
      {"mixed name", Fault::None, "LAB\\admin@x", "S3cret!",
       "authentication: mixed username format"},
  };
  for (const auto& c : cases) {
    Endpoint e(c.fault);
    auto s = e.open(c.user, c.password);
    if (!c.error) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().display();
      auto answer = e.send(*s, enumerate_request(s->to()));
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().display();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(problems_of(e.server), "") << c.name;
  }
}

TEST(WinrmSession, LoginAcceptedIsLogged) {
  Endpoint e(Fault::SecondStep500);
  qfh::testing::LogCapture log("qfh_winrm=debug");
  ASSERT_TRUE(log.installed());
  auto s = e.open();
  const auto lines = log.lines();  // those of the login only
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qfh_winrm::session: WinRM login accepted status=500"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("S3cret"), std::string::npos);
}

TEST(WinrmSession, AnswerFaults) {
  struct Case {
    const char* name;
    Fault fault;
    int exchanges;      // the last of them is expected to fail
    const char* error;  // exact text; nullptr: an Auth error (the library's text)
  };
  const Case cases[] = {
      {"corrupt signature", Fault::CorruptSignature, 1, nullptr},
      {"corrupt sealed byte", Fault::CorruptSealed, 1, nullptr},
      {"replayed answer", Fault::ReplayedAnswer, 2, nullptr},
      {"401", Fault::Exchange401, 1,
       "WinRM refused the login: a wrong password, or an account that may not use WinRM "
       "(administrators only; on a computer outside a domain, local accounts other than the "
       "built-in Administrator also need LocalAccountTokenFilterPolicy)"},
      {"unsealed 500", Fault::Unsealed500, 1,
       "protocol: the host answered without the negotiated encryption"},
      {"sealed fault", Fault::SealedFault500, 1, "the host refused the request: Access is denied."},
      {"signature size 20", Fault::SignatureSize20, 1,
       "protocol: sealed answer: unexpected signature size"},
      {"length too long", Fault::LengthTooLong, 1,
       "protocol: sealed answer: shorter than declared"},
      {"not UTF-8", Fault::NotUtf8, 1, "protocol: the answer is not UTF-8"},
      {"close mid-body", Fault::CloseMidBody, 1, "protocol: the host closed the connection"},
  };
  for (const auto& c : cases) {
    Endpoint e(c.fault);
    auto s = e.open();
    ASSERT_TRUE(s) << c.name << ": " << s.error().display();
    WinrmResult<std::string> r;
    for (int i = 0; i < c.exchanges; ++i) r = e.send(*s, enumerate_request(s->to()));
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, WinrmError::Kind::Auth) << c.name << ": " << r.error().display();
    }
    EXPECT_EQ(problems_of(e.server), "") << c.name;
  }
}

TEST(WinrmSession, ChunkedAndEarlyAnswersAreRead) {
  for (Fault fault : {Fault::ChunkedAnswers, Fault::TwoAnswersInOneWrite}) {
    Endpoint e(fault);
    auto s = e.open();
    ASSERT_TRUE(s) << s.error().display();
    auto first = e.send(*s, enumerate_request(s->to()));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*parse_ts_settings(*first), (TsSettings{"PC01", false}));
    auto method = e.send(*s, set_allow_ts_connections(s->to(), "PC01"));
    ASSERT_TRUE(method) << method.error().display();
    EXPECT_TRUE(read_return_value(*method));
    auto again = e.send(*s, enumerate_request(s->to()));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*parse_ts_settings(*again), (TsSettings{"PC01", true}));
    EXPECT_EQ(problems_of(e.server), "");
  }
}

TEST(WinrmSession, SilenceGivesTimeout) {
  Endpoint e(Fault::Silence);
  auto s = e.open("LAB\\admin", "S3cret!", 3s);
  ASSERT_TRUE(s) << s.error().display();
  auto r = e.send(*s, enumerate_request(s->to()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WinrmError::timeout());
}

TEST(WinrmSession, MalformedSealedBodies) {
  Endpoint e;
  auto s = e.open();
  ASSERT_TRUE(s) << s.error().display();
  const std::string type = std::string(kSealedContentType);
  const std::string part = "\tContent-Type: application/octet-stream\r\n";
  const std::string lead = "--Encrypted Boundary\r\n\tOriginalContent: type=x;Length=";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no length", type, "--Encrypted Boundary\r\n" + part + std::string(40, 'x'), 200,
       "protocol: sealed answer: no length"},
      {"no digit", type, lead + "x\r\n" + part, 200, "protocol: sealed answer: no length"},
      {"overflowing length", type, lead + "99999999999999999999999\r\n" + part, 200,
       "protocol: sealed answer: no length"},
      {"no payload", type, lead + "5\r\n", 200, "protocol: sealed answer: no payload"},
      {"truncated size", type, lead + "5\r\n" + part + "\x10\x00", 200,
       "protocol: sealed answer: truncated"},
      {"truncated signature", type, lead + "5\r\n" + part + std::string("\x10\0\0\0", 4) + "abc",
       200, "protocol: sealed answer: truncated"},
      {"size 20", type, lead + "5\r\n" + part + std::string("\x14\0\0\0", 4) + std::string(30, 'a'),
       200, "protocol: sealed answer: unexpected signature size"},
      {"shorter", type,
       lead + "100\r\n" + part + std::string("\x10\0\0\0", 4) + std::string(106, 'a'), 200,
       "protocol: sealed answer: shorter than declared"},
      {"huge length", type,
       lead + "18446744073709551615\r\n" + part + std::string("\x10\0\0\0", 4) +
           std::string(20, 'a'),
       200, "protocol: sealed answer: shorter than declared"},
      {"plain type", "application/soap+xml", lead + "5\r\n", 200,
       "protocol: the host answered without the negotiated encryption"},
      {"401 first", type, "", 401, WinrmError::login_refused().display()},
  };
  for (const auto& c : cases) {
    HttpResponse answer{static_cast<std::uint16_t>(c.status), {{"content-type", c.type}}, c.body};
    auto r = s->unseal(answer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  // Without any Content-Type.
  auto r = s->unseal(HttpResponse{200, {}, lead});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol: the host answered without the negotiated encryption");
}
