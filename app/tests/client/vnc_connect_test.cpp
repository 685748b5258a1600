// The VNC connect over TCP against loopback peers: a listener that never accepts, a closed
// port, and a scripted RFB server that offers only VNC Authentication to a client that wants
// encryption (the downgrade guard of pinned servers).
#include "client/session_vnc.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "loopback.hpp"
#include "rfb_script_server.hpp"
#include "run_task.hpp"
#include "app_state.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;

// A loopback TCP socket, closed when dropped.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  std::uint16_t bind_any() {
    sockaddr_in a = qfh::testing::loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

class VncConnect : public ::testing::Test {
 protected:
  VncConnect() {
    app_.app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    app_.app_state->client_session.current_session.set(kNumber);
  }

  std::expected<vnc::VncClient, std::string> connect(std::uint16_t port, vnc::VncOptions options,
                                                     bool pin_stored, bool user_asked,
                                                     std::uint64_t number = kNumber,
                                                     VncConnectTimings timings = {}) {
    return qfh::testing::run_task(
        rt_, connect_vnc_tcp(app_, number, label(port), "127.0.0.1", port, std::move(options),
                             pin_stored ? std::optional<std::string>(kPin) : std::nullopt,
                             user_asked, timings));
  }
  static std::string label(std::uint16_t port) { return "vnc://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app_.named("qfh://conn-state"))
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }

  static constexpr std::uint64_t kNumber = 3;
  static constexpr const char* kPin = "00112233445566778899aabbccddeeff";
  base::Runtime rt_{2, 1};
  PictureApp app_;
};

TEST_F(VncConnect, ListenerThatNeverAcceptsTimesOut) {
  Socket listener;
  const std::uint16_t port = listener.bind_any();
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  // Fill the accept queue: further connection requests are then dropped unanswered.
  std::vector<std::unique_ptr<Socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<Socket>();
    ::fcntl(s->fd, F_SETFL, O_NONBLOCK);
    sockaddr_in a = qfh::testing::loopback(port);
    ::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(s));
  }
  auto got = connect(port, {}, false, false, kNumber, {.tcp_limit = 300ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "timed out connecting to " + label(port));
  EXPECT_EQ(states(), std::vector<std::string>{"connecting " + label(port)});
}

TEST_F(VncConnect, ClosedPortCannotBeReached) {
  Socket reserved;  // bound, never listening: connections are refused
  const std::uint16_t port = reserved.bind_any();
  auto got = connect(port, {}, false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cannot reach " + label(port) + ": Connection refused");
  // A connect that is no longer the current one reports no state.
  app_.app_state->client_session.current_session.set(kNumber + 1);
  EXPECT_FALSE(connect(port, {}, false, false));
  EXPECT_EQ(states(), std::vector<std::string>{"connecting " + label(port)});
}

// A loopback listener whose one connection a scripted RFB 3.8 server answers with only VNC
// Authentication; it hands back everything the client sent after its version.
class ScriptedServer {
 public:
  ScriptedServer() {
    port_ = listener_.bind_any();
    EXPECT_EQ(::listen(listener_.fd, 4), 0);
    script_ = std::async(std::launch::async, [this] {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return std::string("no connection");
      vnc::testing::FakeServer peer(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      peer.send(vnc::testing::text("RFB 003.008\n"));
      if (peer.receive(12) != vnc::testing::text("RFB 003.008\n")) return std::string("no version");
      peer.send(vnc::testing::bytes({1, 2}));  // one security type: VNC Authentication
      auto rest = peer.drain(5000);            // until the client closes
      return std::string(rest.begin(), rest.end());
    });
  }
  std::uint16_t port() const { return port_; }
  std::string sent_after_version() { return script_.get(); }

 private:
  Socket listener_;
  std::uint16_t port_ = 0;
  std::future<std::string> script_;
};

TEST_F(VncConnect, PinnedServerWithoutEncryptionIsRefusedBeforeAnyPassword) {
  auto options = [] {
    vnc::VncOptions o;
    o.password = "secret";
    o.tls_server_name = "127.0.0.1";
    o.require_encryption = true;
    return o;
  };
  // The user asked for encryption: the plain refusal.
  ScriptedServer asked;
  auto plain = connect(asked.port(), options(), true, true);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("encryption is required, but ")) << plain.error();
  EXPECT_EQ(asked.sent_after_version(), "") << "no security type chosen, no password sent";

  // Only the stored pin asked for it: the downgrade warning around the same text.
  ScriptedServer pinned;
  auto warned = connect(pinned.port(), options(), true, false);
  ASSERT_FALSE(warned);
  EXPECT_EQ(warned.error(),
            "ENCRYPTION WAS EXPECTED: " + label(pinned.port()) +
                " presented a pinned TLS certificate before and now offers no encryption, so the "
                "connection is refused before any password is sent (someone in the network path "
                "may be stripping it). If the server's owner really turned encryption off, forget "
                "its pin and retry. The server now offers VNC password (not encrypted).\nThe "
                "pin kept for this server: " +
                kPin);
  EXPECT_EQ(pinned.sent_after_version(), "");
  EXPECT_EQ(states(),
            (std::vector<std::string>{
                "connecting " + label(asked.port()), "authenticating " + label(asked.port()),
                "connecting " + label(pinned.port()), "authenticating " + label(pinned.port())}));
}

}  // namespace
}  // namespace qfh::app
