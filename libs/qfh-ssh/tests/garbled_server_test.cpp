// A server whose stream goes bad after its banner (text mixed into it, or nothing more) ends
// the connect with an error within the connect's deadline, in the key exchange and in the login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "qfh/ssh/client.hpp"
#include "sshd_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qfh::ssh;
using qfh::testing::SshdFixture;

class AcceptAll : public HostKeyVerifier {
 public:
  std::expected<bool, std::string> verify(const HostKeyInfo&) const override {
    verified = true;
    return false;
  }
  mutable std::atomic<bool> verified{false};
};

constexpr std::string_view kBanner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
// What a server's error output looks like when it lands in the stream.
constexpr std::string_view kNoise =
    "debug1: permanently_set_uid: 0/0 [preauth]\r\nerror: kex_exchange_identification: "
    "read: Connection reset by peer\r\n";

enum class After { Banner, KeyExchange };
enum class Then { Garbage, Silence };

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One connection on a loopback port. After the banner: the script's own banner, then noise or
// silence. After the key exchange: the real sshd's bytes pass both ways until the server's
// NEWKEYS packet (read from its plaintext packets), then noise or silence in its place.
class ScriptServer {
 public:
  ScriptServer(After after, Then then, std::uint16_t sshd_port)
      : after_(after), then_(then), sshd_port_(sshd_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool switched() const { return switched_; }

 private:
  // Polls `fds` for input for at most 100 ms; false once the test is over.
  bool wait(pollfd* fds, nfds_t n) {
    if (stop_ || std::chrono::steady_clock::now() > give_up_) return false;
    return ::poll(fds, n, 100) >= 0;
  }
  void run() {
    pollfd l{listener_, POLLIN, 0};
    while (wait(&l, 1) && (l.revents & POLLIN) == 0) {}
    if (stop_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (after_ == After::Banner) {
      send_all(client, kBanner);
      switched_ = true;
      if (then_ == Then::Garbage) send_all(client, kNoise);
      drain(client, -1);
    } else {
      relay(client);
    }
    ::close(client);
  }
  // Reads and drops what comes, until the test ends.
  void drain(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (wait(fds, b < 0 ? 1 : 2)) {
      for (auto& f : fds)
        if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP)) && ::read(f.fd, buf, sizeof buf) <= 0)
          return;
    }
  }
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sshd_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    std::string from_server;  // bytes of the server not yet passed on
    bool banner_done = false;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[4096];
    while (!switched_ && wait(fds, 2)) {
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        send_all(server, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        from_server.append(buf, static_cast<std::size_t>(n));
      }
      // Pass on whole lines of the banner, then whole packets, up to NEWKEYS.
      for (;;) {
        if (!banner_done) {
          const auto nl = from_server.find('\n');
          if (nl == std::string::npos) break;
          banner_done = from_server.starts_with("SSH-");
          send_all(client, std::string_view(from_server).substr(0, nl + 1));
          from_server.erase(0, nl + 1);
          continue;
        }
        if (from_server.size() < 6) break;
        const auto* p = reinterpret_cast<const unsigned char*>(from_server.data());
        const std::size_t length = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (from_server.size() < 4 + length) break;
        const bool newkeys = p[5] == 21;
        send_all(client, std::string_view(from_server).substr(0, 4 + length));
        from_server.erase(0, 4 + length);
        if (newkeys) {
          switched_ = true;
          if (then_ == Then::Garbage) send_all(client, kNoise);
          break;
        }
      }
    }
    drain(client, server);
    ::close(server);
  }

  After after_;
  Then then_;
  std::uint16_t sshd_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> switched_{false};
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + 30s;
  std::thread thread_;
};

TEST(SshGarbledServer, TheConnectEndsWithAnErrorWithinItsDeadline) {
  SshdFixture sshd;
  if (!sshd.ok()) GTEST_SKIP() << sshd.error();
  qfh::base::Runtime rt{2};
  struct Case {
    const char* name;
    After after;
    Then then;
  };
  const Case cases[] = {
      {"noise after the banner", After::Banner, Then::Garbage},
      {"silence after the banner", After::Banner, Then::Silence},
      {"noise after the key exchange", After::KeyExchange, Then::Garbage},
      {"silence after the key exchange", After::KeyExchange, Then::Silence},
  };
  SshTimings timings;
  timings.connect_deadline = 2s;  // the keepalive rules alone would wait a minute
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer script(c.after, c.then, sshd.port());
    auto verifier = std::make_shared<AcceptAll>();
    const auto start = std::chrono::steady_clock::now();
    auto connecting =
        connect("127.0.0.1", script.port(), SshdFixture::kUser,
                {SshCredentials::Password{SecretText(SshdFixture::kPassword)}}, verifier, timings);
    auto r =
        asio::co_spawn(asio::make_strand(rt.executor()), std::move(connecting), asio::use_future)
            .get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(script.switched());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().display().empty());
    EXPECT_LT(took, timings.connect_deadline + 1500ms) << r.error().display();
    if (c.then == Then::Silence) {
      // After the key exchange the key was shown and accepted: the bound covers the login too.
      EXPECT_EQ(verifier->verified.load(), c.after == After::KeyExchange);
      EXPECT_EQ(r.error().display(), "timed out connecting");
    } else {
      // A stream the library cannot read ends the connect at once, with the library's words.
      EXPECT_EQ(r.error().kind, SshError::Kind::Ssh) << r.error().display();
      EXPECT_LT(took, timings.connect_deadline) << r.error().display();
    }
  }
}

}  // namespace
