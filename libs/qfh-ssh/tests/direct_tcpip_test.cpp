// Forwarded streams through a real OpenSSH server to TCP listeners written here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <boost/asio/strand.hpp>

#include "loopback.hpp"
#include "qfh/ssh/client.hpp"
#include "run_task.hpp"
#include "sshd_fixture.hpp"

using namespace std::chrono_literals;
using namespace qfh::ssh;
using qfh::testing::SshdFixture;
using Stream = std::unique_ptr<qfh::transport::ByteStream>;

namespace {

class AcceptAll : public HostKeyVerifier {
 public:
  std::expected<bool, std::string> verify(const HostKeyInfo&) const override { return true; }
};

// A loopback listener serving one connection with `serve` on its own thread.
class Target {
 public:
  template <class Serve>
  explicit Target(Serve serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = qfh::testing::loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~Target() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class DirectTcpipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.ok()) GTEST_SKIP() << sshd_.error();
  }
  std::expected<Stream, SshError> open(std::uint16_t port, SshTimings t = {}) {
    auto task = [&]() -> qfh::base::Task<std::expected<Stream, SshError>> {
      SshCredentials credentials{SshCredentials::Password{SecretText(SshdFixture::kPassword)}};
      std::shared_ptr<const HostKeyVerifier> verifier = std::make_shared<AcceptAll>();
      auto connecting = connect("127.0.0.1", sshd_.port(), SshdFixture::kUser,
                                std::move(credentials), std::move(verifier), t);
      auto client = co_await std::move(connecting);
      if (!client) co_return std::unexpected(client.error());
      auto opening = open_direct_tcpip(std::move(*client), "127.0.0.1", port);
      co_return co_await std::move(opening);
    };
    return qfh::testing::run_task(rt_, task());
  }
  // Reads until the end of the stream or `limit` bytes; the error text on failure.
  std::expected<qfh::base::Bytes, std::string> read_all(qfh::transport::ByteStream& s,
                                                        std::size_t limit) {
    auto task = [&]() -> qfh::base::Task<std::expected<qfh::base::Bytes, std::string>> {
      qfh::base::Bytes out;
      std::uint8_t buf[16384];
      while (out.size() < limit) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(n.error().display());
        if (*n == 0) break;
        out.insert(out.end(), buf, buf + *n);
      }
      co_return out;
    };
    return qfh::testing::run_task(rt_, task(), 60s);
  }

  qfh::base::Runtime rt_{2};
  SshdFixture sshd_;
};

TEST_F(DirectTcpipTest, RandomMegabyteRoundTripsThroughAnEchoTarget) {
  Target echo([](int fd) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
  });
  auto stream = open(echo.port());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  qfh::base::Bytes data(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // The writer runs beside the reader, as a tunnel's two directions do.
  auto writer = [&]() -> qfh::base::Task<std::string> {
    for (std::size_t off = 0; off < data.size();) {
      auto n = co_await (*stream)->write_some(qfh::base::ByteView(data).subspan(off));
      if (!n) co_return n.error().display();
      off += *n;
    }
    auto s = co_await (*stream)->shutdown();
    co_return s ? "" : s.error().display();
  };
  std::promise<std::string> written;
  auto done = written.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(rt_.executor()), writer(),
      [&](std::exception_ptr, std::string e) { written.set_value(std::move(e)); });
  auto back = read_all(**stream, data.size() + 1);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
}

TEST_F(DirectTcpipTest, EndOfFileBothWays) {
  std::atomic<bool> target_saw_eof{false};
  Target target([&](int fd) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    target_saw_eof = (n == 0);
    (void)::write(fd, "bye", 3);  // then the close
  });
  auto stream = open(target.port());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto sd = qfh::testing::run_task(rt_, (*stream)->shutdown());
  ASSERT_TRUE(sd.has_value()) << sd.error().display();
  auto back = read_all(**stream, 1000);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), "bye");
  EXPECT_TRUE(target_saw_eof);
}

TEST_F(DirectTcpipTest, ClosedTargetPortIsNotOpened) {
  const auto port = qfh::testing::free_port();
  auto stream = open(port);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, SshError::Kind::NotOpened);
  const std::string prefix = "the SSH server did not open 127.0.0.1:" + std::to_string(port) + " (";
  EXPECT_EQ(stream.error().display().substr(0, prefix.size()), prefix) << stream.error().display();
  EXPECT_EQ(stream.error().display().back(), ')');
}

TEST_F(DirectTcpipTest, DroppingTheStreamEndsTheServerConnection) {
  Target idle([](int fd) {
    char buf[16];
    (void)::read(fd, buf, sizeof buf);
  });
  auto stream = open(idle.port());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_FALSE(sshd_.connection_processes().empty());
  stream->reset();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = sshd_.connection_processes().empty();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(DirectTcpipTest, FloodWithoutAReaderIsHeldBack) {
  constexpr std::size_t kFlood = 32u << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};
  Target flood([&](int fd) {
    std::vector<char> chunk(65536, 'x');
    while (!stop && sent < kFlood) {
      ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (w > 0)
        sent += static_cast<std::size_t>(w);
      else
        std::this_thread::sleep_for(5ms);
    }
  });
  auto stream = open(flood.port());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // Nobody reads; once the window and the socket buffers are full, the target stalls.
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    if (sent == last && i > 10) break;
    last = sent;
  }
  EXPECT_LT(sent.load(), kFlood);
  // Reading takes what was held back, and the target goes on.
  auto some = read_all(**stream, 4u << 20);
  ASSERT_TRUE(some.has_value()) << some.error();
  EXPECT_GT(sent.load(), last);
  stop = true;
  stream->reset();
}

TEST_F(DirectTcpipTest, StoppedServerFailsAPendingReadInBoundedTime) {
  Target idle([](int fd) {
    char buf[16];
    (void)::read(fd, buf, sizeof buf);
  });
  SshTimings t;
  t.keepalive_interval = 200ms;
  auto stream = open(idle.port(), t);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  sshd_.signal_connections(SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  auto r = read_all(**stream, 1);
  auto took = std::chrono::steady_clock::now() - start;
  sshd_.signal_connections(SIGCONT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "keepalive timeout: the server stopped answering");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  // Writes fail the same way from then on.
  const std::uint8_t one = 1;
  auto w = qfh::testing::run_task(rt_, (*stream)->write_some(qfh::base::ByteView(&one, 1)));
  EXPECT_FALSE(w.has_value());
}

}  // namespace
