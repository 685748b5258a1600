#include "qfh/transport/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tinyproxy_fixture.hpp"
#include "ws_echo_server.hpp"

namespace qfh::transport {
namespace {

namespace asio = boost::asio;
using base::Task;
using testing::TempDir;
using testing::TestPki;
using testing::WsEchoServer;
using testing::WsFrame;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs one test coroutine to its end on a fresh context; an exception fails the test.
template <class F>
void run(F make_task) {
  asio::io_context io;
  asio::co_spawn(io, make_task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// A listener that accepts (or not) and keeps everything until dropped.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", int backlog = 16) {
    bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    for (int fd : extra_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Fills the accept queue of a backlog-0 listener, so that further connects hang unanswered.
  void make_silent() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    extra_.push_back(c);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> extra_;
};

// A loopback port on which nothing listens.
std::uint16_t refused_port() {
  Listener l;
  return l.port();
}

tcp::endpoint v4(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST(ConnectTcp, InterleavesFamiliesStartingWithIpv6) {
  auto a4 = [](int i) {
    return tcp::endpoint(asio::ip::make_address("10.0.0." + std::to_string(i)), 1);
  };
  auto a6 = [](int i) {
    return tcp::endpoint(asio::ip::make_address("fd00::" + std::to_string(i)), 1);
  };
  struct Case {
    std::vector<tcp::endpoint> in, out;
  } cases[] = {
      {{a4(1), a4(2), a6(1), a6(2)}, {a6(1), a4(1), a6(2), a4(2)}},
      {{a4(1), a4(2), a4(3), a6(1)}, {a6(1), a4(1), a4(2), a4(3)}},
      {{a6(1), a6(2), a6(3), a4(1)}, {a6(1), a4(1), a6(2), a6(3)}},
      {{a4(2), a4(1)}, {a4(2), a4(1)}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_addresses(c.in), c.out);
}

TEST(ConnectTcp, RefusedAddressHandsOverAtOnce) {
  Listener good;
  TunnelTimings timings;
  timings.connect_stagger = 10s;  // waiting for the stagger would show in the elapsed time
  run([&]() -> Task<void> {
    auto start = Clock::now();
    std::vector<tcp::endpoint> addrs{v4(refused_port()), v4(good.port())};
    auto s = co_await connect_endpoints(addrs, "test", timings);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->remote_endpoint().port(), good.port());
    }
  });
}

TEST(ConnectTcp, SilentAddressHandsOverAfterTheStagger) {
  Listener silent("127.0.0.1", 0);
  silent.make_silent();
  Listener good;
  TunnelTimings timings;
  timings.connect_stagger = 200ms;
  run([&]() -> Task<void> {
    auto start = Clock::now();
    std::vector<tcp::endpoint> addrs{v4(silent.port()), v4(good.port())};
    auto s = co_await connect_endpoints(addrs, "test", timings);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->remote_endpoint().port(), good.port());
    }
  });
}

// With no stagger the timer and a finished attempt often complete in the same turn; the
// attempt must still be used. The refused second address leaves nothing else to wait for, so
// a dropped result shows as a call that never returns.
TEST(ConnectTcp, AttemptFinishingWithTheStaggerIsKept) {
  TunnelTimings timings;
  timings.connect_stagger = 0ms;
  const std::uint16_t refused = refused_port();
  constexpr int kTries = 1000;
  int connected = 0;
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, v4(0));
    const std::vector<tcp::endpoint> addrs{v4(acceptor.local_endpoint().port()), v4(refused)};
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          for (;;) {
            auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
        },
        asio::detached);
    for (int i = 0; i < kTries; ++i) {
      asio::steady_timer deadline(ex, 5s);
      auto r = co_await (connect_endpoints(addrs, "test", timings) ||
                         deadline.async_wait(asio::use_awaitable));
      if (r.index() != 0 || !std::get<0>(r)) break;
      ++connected;
    }
    acceptor.close();
  });
  EXPECT_EQ(connected, kTries);
}

TEST(ConnectTcp, FailuresAndNames) {
  Listener v6_listener("::1");
  run([&]() -> Task<void> {
    // Every address refused: the error of the last one.
    std::vector<tcp::endpoint> refused{v4(refused_port()), v4(refused_port())};
    auto all = co_await connect_endpoints(refused, "test");
    EXPECT_FALSE(all.has_value());
    if (!all) {
      EXPECT_EQ(all.error().code, std::error_code(ECONNREFUSED, std::system_category()));
    }

    auto none = co_await connect_endpoints(std::vector<tcp::endpoint>(), "relay.example");
    EXPECT_FALSE(none.has_value());
    if (!none) {
      EXPECT_EQ(TransportError::io(none.error()).display(),
                "io error: relay.example has no address");
    }

    auto unknown = co_await connect_tcp("no-such-relay.invalid", 443);
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_NE(unknown.error().message.find("no-such-relay.invalid"), std::string::npos);
    }

    // An address literal is used as it is, IPv6 included.
    auto literal = co_await connect_tcp("::1", v6_listener.port());
    EXPECT_TRUE(literal.has_value());
  });
}

// ---------------------------------------------------------------- a scripted fake proxy

class FakeProxy {
 public:
  // Answers one connection with `chunks`, each written separately; closes after them or,
  // when `close_after` is false, once the client has gone.
  FakeProxy(std::vector<std::string> chunks, bool close_after) {
    thread_ = std::thread([this, chunks = std::move(chunks), close_after] {
      int c = ::accept4(listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        request_ = req;
      }
      for (const auto& chunk : chunks) {
        if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        if (chunks.size() > 1) std::this_thread::sleep_for(1ms);  // separate segments
      }
      if (!close_after)
        while (::read(c, buf, sizeof buf) > 0) {}
      ::close(c);
    });
  }
  ~FakeProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  struct Socket {
    Socket() {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd_, 4);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ~Socket() { ::close(fd_); }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    int fd_;
    std::uint16_t port_;
  };
  int listen_fd() const { return listener_.fd(); }

  Socket listener_;
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

TlsConfigPtr system_tls() {
  auto tls = build_tls_client_config({});
  EXPECT_TRUE(tls.has_value());
  return tls ? *tls : nullptr;
}

TEST(OpenTunnel, ProxyReplyTable) {
  std::vector<std::string> one_byte_reads;
  for (char c : std::string("HTTP/1.1 200 Connection established\r\n\r\n"))
    one_byte_reads.emplace_back(1, c);
  std::string many_lines;
  while (many_lines.size() < 9000) many_lines += "X-Filler: 0123456789abcdef\r\n";
  // A granted tunnel goes on to TLS, which then fails on the fake proxy's closed connection.
  const std::string granted = "tunnel: TLS handshake: ";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool close_after;
    std::string expected;  // prefix of the error's display text
  } cases[] = {
      {"1.1 200", {"HTTP/1.1 200 Connection established\r\n\r\n"}, true, granted},
      {"1.0 200", {"HTTP/1.0 200 OK\r\n\r\n"}, true, granted},
      {"200 without reason", {"HTTP/1.1 200\r\nProxy-Agent: test\r\n\r\n"}, true, granted},
      {"one byte per read", one_byte_reads, true, granted},
      {"407",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
       true,
       "tunnel: proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/2", {"HTTP/2 200\r\n\r\n"}, true, "tunnel: proxy refused the tunnel: HTTP/2 200"},
      {"2000",
       {"HTTP/1.1 2000 OK\r\n\r\n"},
       true,
       "tunnel: proxy refused the tunnel: HTTP/1.1 2000 OK"},
      {"data after the header",
       {"HTTP/1.1 200 OK\r\n\r\nX"},
       true,
       "tunnel: proxy sent data before the tunnel was open"},
      {"9000 bytes", {many_lines}, false, "tunnel: proxy response too large"},
      {"early close", {"HTTP/1.1 200 OK\r\n"}, true, "tunnel: proxy closed the connection"},
      {"close at once", {}, true, "tunnel: proxy closed the connection"},
  };
  auto tls = system_tls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(c.chunks, c.close_after);
    run([&]() -> Task<void> {
      HostPort target{"relay.test", 443};
      std::optional<HostPort> via = HostPort{"127.0.0.1", proxy.port()};
      auto r = co_await open_tunnel(target, "/v1/control", tls, via);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
      }
    });
    // The relay name goes to the proxy unresolved, in exactly this request.
    EXPECT_EQ(proxy.request(), "CONNECT relay.test:443 HTTP/1.1\r\nHost: relay.test:443\r\n\r\n");
  }
}

TEST(OpenTunnel, Ipv6TargetIsBracketedInTheConnectRequest) {
  FakeProxy proxy({"HTTP/1.1 403 Forbidden\r\n\r\n"}, true);
  auto tls = system_tls();
  run([&]() -> Task<void> {
    const HostPort target1{"2001:db8::1", 8443};
    const std::optional<HostPort> via1 = HostPort{"127.0.0.1", proxy.port()};
    auto r = co_await open_tunnel(target1, "/v1/relay", tls, via1);
    EXPECT_FALSE(r.has_value());
  });
  EXPECT_EQ(proxy.request(),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n");
}

TEST(OpenTunnel, DeadlineCoversTheWholeCall) {
  Listener mute;  // accepts into its queue but never answers the TLS handshake
  TunnelTimings timings;
  timings.open_deadline = 300ms;
  auto tls = system_tls();
  run([&]() -> Task<void> {
    auto start = Clock::now();
    const HostPort target2{"127.0.0.1", mute.port()};
    auto r = co_await open_tunnel(target2, "/v1/control", tls, std::nullopt, timings);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), TransportError::timeout());
    }
  });
}

// ---------------------------------------------------------------- full tunnels

struct Pki {
  Pki() : pki(TestPki::generate({"localhost"}, {"127.0.0.1", "::1"})) {
    ca_file = dir.write("ca.pem", pki.ca_cert_pem);
    auto built = build_tls_client_config({ca_file});
    EXPECT_TRUE(built.has_value());
    if (built) tls = *built;
  }
  TestPki pki;
  TempDir dir;
  std::filesystem::path ca_file;
  TlsConfigPtr tls;
};

Task<std::string> read_some_text(TunnelStream& s, std::size_t size = 4096) {
  std::vector<std::uint8_t> buf(size);
  auto n = co_await s.read(buf);
  EXPECT_TRUE(n.has_value());
  if (!n) co_return "<error: " + n.error().message + ">";
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

base::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OpenTunnel, DirectToTheLocalRelayWithTheExtraCa) {
  Pki pki;
  WsEchoServer server(pki.pki, {});
  run([&]() -> Task<void> {
    const HostPort target3{"localhost", server.port()};
    auto s = co_await open_tunnel(target3, "/v1/control", pki.tls, std::nullopt);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    if (!s) co_return;
    EXPECT_TRUE((co_await s->write(bytes_of("hello relay"))).has_value());
    EXPECT_TRUE((co_await s->flush()).has_value());
    EXPECT_EQ(co_await read_some_text(*s), "hello relay");
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string host = "localhost:" + std::to_string(server.port());
  std::regex expected(
      "GET /v1/control HTTP/1\\.1\r\nHost: " + host +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
  EXPECT_TRUE(std::regex_match(requests[0], expected)) << requests[0];
}

TEST(OpenTunnel, CertificateChecks) {
  Pki pki;
  TestPki other_name = TestPki::generate({"other.test"}, {});
  TempDir dir;
  const auto other_ca = dir.write("ca.pem", other_name.ca_cert_pem);
  auto other_tls = build_tls_client_config({other_ca});
  ASSERT_TRUE(other_tls.has_value());
  WsEchoServer server(pki.pki, {});
  WsEchoServer wrong_name(other_name, {});
  WsEchoServer v6_server(pki.pki, {.address = "::1"});
  FakeProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"}, false);
  auto tls = system_tls();
  run([&]() -> Task<void> {
    // Without the extra CA the relay's certificate is not trusted.
    const HostPort target4{"localhost", server.port()};
    auto refused = co_await open_tunnel(target4, "/v1/control", tls, std::nullopt);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(refused.error().plain().starts_with(
          "the relay's certificate is not signed by an authority this computer trusts ("))
          << refused.error().plain();
      EXPECT_NE(refused.error().plain().find("extra CA file in the network settings"),
                std::string::npos);
    }
    // An extra CA file that does not vouch for the relay is named, with what to check.
    auto unsigned_by_file = co_await open_tunnel(target4, "/v1/control", *other_tls, std::nullopt);
    EXPECT_FALSE(unsigned_by_file.has_value());
    if (!unsigned_by_file) {
      EXPECT_TRUE(unsigned_by_file.error().plain().starts_with(
          "the relay's certificate is signed neither by an authority this computer trusts nor "
          "by the extra CA file " +
          other_ca.string() + " ("))
          << unsigned_by_file.error().plain();
    }
    // A trusted certificate for another name is refused as well.
    const HostPort target5{"127.0.0.1", wrong_name.port()};
    auto mismatch = co_await open_tunnel(target5, "/v1/control", *other_tls, std::nullopt);
    EXPECT_FALSE(mismatch.has_value());
    if (!mismatch) {
      EXPECT_TRUE(mismatch.error().plain().starts_with(
          "the relay's certificate is not made out for 127.0.0.1 ("))
          << mismatch.error().plain();
    }
    // An address literal is checked against the certificate's IP addresses.
    const HostPort target6{"::1", v6_server.port()};
    auto v6 = co_await open_tunnel(target6, "/v1/relay", pki.tls, std::nullopt);
    EXPECT_TRUE(v6.has_value()) << (v6 ? "" : v6.error().display());
    // A host that is no DNS name cannot be a server name (checked once the proxy let us through).
    const HostPort odd_name{"bad..name", 443};
    const std::optional<HostPort> granting = HostPort{"127.0.0.1", proxy.port()};
    auto bad = co_await open_tunnel(odd_name, "/v1/relay", pki.tls, granting);
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().display(), "tunnel: server name: invalid DNS name \"bad..name\"");
    }
  });
  auto requests = v6_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with(
      "GET /v1/relay HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6_server.port()) + "\r\n"))
      << requests[0];
}

TEST(OpenTunnel, ThroughTinyproxy) {
  testing::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  Pki pki;
  WsEchoServer server(pki.pki, {});
  run([&]() -> Task<void> {
    const HostPort target8{"127.0.0.1", server.port()};
    const std::optional<HostPort> via3 = HostPort{"127.0.0.1", proxy.port()};
    auto s = co_await open_tunnel(target8, "/v1/relay", pki.tls, via3);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display()) << "\n" << proxy.log();
    if (!s) co_return;
    EXPECT_TRUE((co_await s->write(bytes_of("through the proxy"))).has_value());
    EXPECT_TRUE((co_await s->flush()).has_value());
    EXPECT_EQ(co_await read_some_text(*s), "through the proxy");
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with(
      "GET /v1/relay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
}

// ---------------------------------------------------------------- the byte stream

TEST(TunnelStream, ReadTable) {
  struct Step {
    enum Kind { Data, Eof, Error } kind;
    std::string text;  // the bytes, or the error text ("" = any error)
  };
  auto bin = [](std::string s, bool fin = true) {
    WsFrame f = WsFrame::binary(s);
    f.fin = fin;
    return f;
  };
  std::string limit(WebSocketLimits::kMaxMessage, 'z');
  struct Case {
    const char* name;
    std::vector<WsFrame> greeting;
    std::size_t buffer;
    std::vector<Step> steps;
  } cases[] = {
      {"10 bytes through a 4-byte buffer",
       {bin("0123456789"), bin("abc")},
       4,
       {{Step::Data, "0123"}, {Step::Data, "4567"}, {Step::Data, "89"}, {Step::Data, "abc"}}},
      {"empty message is invisible",
       {bin("a"), bin(""), bin("b")},
       16,
       {{Step::Data, "a"}, {Step::Data, "b"}}},
      {"text message",
       {WsFrame::text("hi"), bin("x")},
       16,
       {{Step::Error, "unexpected text message in a binary tunnel"}, {Step::Data, "x"}}},
      {"text that is not UTF-8",
       {WsFrame::text("\xff"), bin("x")},
       16,
       {{Step::Error, ""}, {Step::Eof, ""}}},
      {"ping is answered unseen", {WsFrame::ping("p"), bin("x")}, 16, {{Step::Data, "x"}}},
      {"close is the end",
       {bin("x"), WsFrame::close(), bin("late")},
       16,
       {{Step::Data, "x"}, {Step::Eof, ""}, {Step::Eof, ""}}},
      {"fragments form one message",
       {bin("ab", false), WsFrame{0, {'c', 'd'}}},
       16,
       {{Step::Data, "abcd"}}},
      {"largest message", {WsFrame::binary(limit)}, limit.size(), {{Step::Data, limit}}},
      {"oversized message",
       {WsFrame::binary(limit + "z"), bin("x")},
       16,
       {{Step::Error, ""}, {Step::Eof, ""}, {Step::Eof, ""}}},
  };
  Pki pki;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsEchoServer server(pki.pki, {.greeting = c.greeting, .echo = false});
    run([&]() -> Task<void> {
      const HostPort target9{"127.0.0.1", server.port()};
      auto s = co_await open_tunnel(target9, "/v1/relay", pki.tls, std::nullopt);
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      std::vector<std::uint8_t> buf(c.buffer);
      for (const auto& step : c.steps) {
        auto r = co_await s->read(buf);
        switch (step.kind) {
          case Step::Data:
            EXPECT_TRUE(r.has_value() && *r > 0);
            if (r) {
              EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)),
                        step.text);
            }
            break;
          case Step::Eof:
            EXPECT_TRUE(r.has_value() && *r == 0);
            break;
          case Step::Error:
            EXPECT_FALSE(r.has_value());
            if (!r && !step.text.empty()) {
              EXPECT_EQ(r.error().message, step.text);
            }
            if (!r) {
              EXPECT_EQ(TransportError::io(r.error()).display().rfind("io error: ", 0), 0u);
            }
            break;
        }
      }
    });
  }
}

TEST(TunnelStream, WritesFlushAndShutdown) {
  Pki pki;
  WsEchoServer server(
      pki.pki, {.greeting = {WsFrame::ping("are you there"), WsFrame::binary("x")}, .echo = false});
  run([&]() -> Task<void> {
    const HostPort target10{"127.0.0.1", server.port()};
    auto s = co_await open_tunnel(target10, "/v1/relay", pki.tls, std::nullopt);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // The reader answers the relay's ping on its way to the data.
    EXPECT_EQ(co_await read_some_text(*s), "x");
    std::string hundred(100, 'h');
    EXPECT_TRUE((co_await s->write(bytes_of(hundred))).has_value());
    EXPECT_TRUE((co_await s->flush()).has_value());
    EXPECT_TRUE((co_await s->write(bytes_of(hundred))).has_value());
    EXPECT_TRUE((co_await s->write(bytes_of(hundred))).has_value());
    EXPECT_TRUE((co_await s->flush()).has_value());
    // More than the write buffer goes out without a flush.
    std::string big(WebSocketLimits::kWriteBuffer + 1, 'b');
    EXPECT_TRUE((co_await s->write(bytes_of(big))).has_value());
    EXPECT_TRUE(server.wait_for_frames(5, 5s));
    // A message that would overfill the write buffer is refused.
    std::string huge(WebSocketLimits::kMaxWriteBuffer, 'x');
    EXPECT_FALSE((co_await s->write(bytes_of(huge))).has_value());
    // The shut-down's close comes back from the relay as the end of the stream.
    EXPECT_TRUE((co_await s->shutdown()).has_value());
    EXPECT_FALSE((co_await s->write(bytes_of("late"))).has_value());
    std::vector<std::uint8_t> buf(16);
    auto end = co_await s->read(buf);
    EXPECT_TRUE(end.has_value() && *end == 0);
  });
  ASSERT_TRUE(server.wait_for_frames(6, 5s));
  auto frames = server.received();
  ASSERT_GE(frames.size(), 6u);
  // Every frame of a client is masked; each write is one binary message of its own.
  for (const auto& f : frames) EXPECT_TRUE(f.masked);
  std::string ping = "are you there";
  EXPECT_EQ(frames[0], (WsFrame{10, {ping.begin(), ping.end()}, true, true}));
  std::vector<std::uint8_t> hundred(100, 'h');
  EXPECT_EQ(frames[1], (WsFrame{2, hundred, true, true}));
  EXPECT_EQ(frames[2], (WsFrame{2, hundred, true, true}));
  EXPECT_EQ(frames[3], (WsFrame{2, hundred, true, true}));
  EXPECT_EQ(frames[4].payload.size(), WebSocketLimits::kWriteBuffer + 1);
  EXPECT_EQ(frames[5].opcode, 8);  // close without status or reason
  EXPECT_TRUE(frames[5].payload.empty());
}

TEST(TunnelStream, AbandonedReadLosesNothing) {
  Pki pki;
  WsEchoServer server(pki.pki, {});
  run([&]() -> Task<void> {
    const HostPort target{"127.0.0.1", server.port()};
    auto s = co_await open_tunnel(target, "/v1/relay", pki.tls, std::nullopt);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    std::vector<std::uint8_t> buf(64);
    // Nothing has been sent, so the read is still waiting when the caller gives up.
    auto abandoned = co_await base::with_timeout(s->read(buf), 50ms);
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_TRUE((co_await s->write(bytes_of("still here"))).has_value());
    EXPECT_TRUE((co_await s->flush()).has_value());
    EXPECT_EQ(co_await read_some_text(*s), "still here");
  });
}

TEST(TunnelStream, ReaderAndWriterAtOnceOnSeveralThreads) {
  using namespace asio::experimental::awaitable_operators;
  Pki pki;
  WsEchoServer server(pki.pki, {});
  constexpr int kMessages = 200;
  constexpr std::size_t kSize = 1000;
  std::string expected;
  for (int i = 0; i < kMessages; ++i)
    expected += std::string(kSize, static_cast<char>('a' + i % 26));
  std::string got;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const HostPort target{"127.0.0.1", server.port()};
        auto s = co_await open_tunnel(target, "/v1/relay", pki.tls, std::nullopt);
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        auto reader = [&]() -> Task<void> {
          std::vector<std::uint8_t> buf(4096);
          // At most one read per byte expected; normally far fewer.
          for (std::size_t i = 0; i < expected.size() && got.size() < expected.size(); ++i) {
            auto n = co_await s->read(buf);
            if (!n || *n == 0) break;
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        };
        auto writer = [&]() -> Task<void> {
          for (int i = 0; i < kMessages; ++i) {
            auto w = co_await s->write(bytes_of(expected.substr(i * kSize, kSize)));
            if (w) w = co_await s->flush();
            if (!w) break;
          }
        };
        co_await (reader() && writer());
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace qfh::transport
