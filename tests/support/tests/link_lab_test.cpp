// The link lab gives the link it was asked for: its round trip (with jitter), its rate, a
// bottleneck queue that fills to its length and no further, its loss; and it leaves nothing
// behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link_lab.hpp"

namespace qfh::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_LINK() \
  if (auto why = LinkLab::unavailable_reason()) GTEST_SKIP() << *why;

constexpr std::uint16_t kPort = 7300;

int bound_socket(int type) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void set_timeout(int s, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_to_controller(int type) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  set_timeout(s, 10s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  ::inet_pton(AF_INET, LinkLab::kController, &a.sin_addr);
  for (int i = 0; i < 50; ++i) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    std::this_thread::sleep_for(100ms);  // the controller's side still binding
  }
  ::close(s);
  return -1;
}

// The controller's side: a TCP server on b whose first peer's bytes are echoed (the probes) and
// whose second peer's are swallowed (an upload); answers the bytes it swallowed.
std::future<std::size_t> echo_server(const LinkLab& lab, int peer_count) {
  return run_in_netns(lab.ns("b"), [peer_count] {
    const int l = bound_socket(SOCK_STREAM);
    if (l < 0 || ::listen(l, 4) != 0) return std::size_t{0};
    set_timeout(l, 20s);
    std::vector<std::thread> readers;
    std::atomic<std::size_t> total{0};
    // Each peer is read from the moment it is accepted: the probes run before the upload starts.
    for (int i = 0; i < peer_count; ++i) {
      const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      set_timeout(c, 30s);
      const int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      readers.emplace_back([&total, c, echo = i == 0] {
        char buf[65536];
        for (;;) {
          const auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (echo)
            (void)::write(c, buf, static_cast<std::size_t>(n));
          else
            total += static_cast<std::size_t>(n);
        }
        // Closed at once: an uploader waiting for the end knows that all of it arrived.
        ::close(c);
      });
    }
    for (auto& t : readers) t.join();
    ::close(l);
    return total.load();
  });
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One-byte round trips every 50 ms on `s` until `stop`, or `count` of them.
std::vector<double> probe(int s, const std::atomic<bool>& stop, int count = 1000) {
  std::vector<double> rtts;
  for (int i = 0; i < count && !stop; ++i) {
    const auto t = Clock::now();
    char c = 'p';
    if (::write(s, &c, 1) != 1 || ::read(s, &c, 1) != 1) break;
    rtts.push_back(ms_since(t));
    std::this_thread::sleep_for(50ms);
  }
  return rtts;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Measured {
  std::vector<double> idle, loaded;
  double upload_kbit = 0;
};

// Idle round trips, then an upload of `bytes` from a to b with round trips beside it.
Measured measure(const LinkLab& lab, std::size_t bytes) {
  auto server = echo_server(lab, 2);
  auto client = run_in_netns(lab.ns("a"), [bytes] {
    Measured m;
    const int p = connect_to_controller(SOCK_STREAM);
    if (p < 0) return m;
    const int on = 1;
    ::setsockopt(p, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::atomic<bool> stop{false};
    m.idle = probe(p, stop, 20);
    const int bulk = connect_to_controller(SOCK_STREAM);
    if (bulk < 0) return m;
    std::thread prober([&] { m.loaded = probe(p, stop); });
    const std::vector<char> block(65536, 'x');
    const auto t = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes) {
      const auto n = ::write(bulk, block.data(), std::min(block.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // All of it delivered: the server's read ends when the upload closes after its last byte.
    ::shutdown(bulk, SHUT_WR);
    char c;
    (void)::read(bulk, &c, 1);
    m.upload_kbit = static_cast<double>(sent) * 8 / ms_since(t);
    stop = true;
    prober.join();
    ::close(bulk);
    ::close(p);
    return m;
  });
  Measured m = client.get();
  EXPECT_GT(server.get(), 0u);
  return m;
}

TEST(LinkLab, GivesTheRoundTripRateAndQueueAsked) {
  SKIP_WITHOUT_LINK();
  LinkLab lab({.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400});
  ASSERT_TRUE(lab.ok()) << lab.error();
  const Measured m = measure(lab, 4u << 20);
  ASSERT_EQ(m.idle.size(), 20u);
  // The wire holds each frame 20 ms each way (to its timer's millisecond); a loaded machine
  // adds a little.
  EXPECT_GE(*std::min_element(m.idle.begin(), m.idle.end()), 38.0);
  EXPECT_LE(median(m.idle), 60.0);
  // The bottleneck: the upload runs at the rate, never above it.
  EXPECT_LE(m.upload_kbit, 5000 * 1.03);
  EXPECT_GE(m.upload_kbit, 5000 * 0.75);
  // Its queue fills (a loss-based sender fills a router's buffer) and holds no more than
  // 400 ms: a probe waits behind it, up to the queue's length on top of the round trip. (A
  // probe the full queue dropped waits for its resending as well, so the median.)
  ASSERT_GE(m.loaded.size(), 20u);
  EXPECT_GE(median(m.loaded), 40.0 + 100);
  EXPECT_LE(median(m.loaded), 40.0 + 400 + 60);
}

TEST(LinkLab, JitterSpreadsTheRoundTripWithinItsBounds) {
  SKIP_WITHOUT_LINK();
  LinkLab lab({.round_trip_ms = 60, .jitter_ms = 10});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto server = echo_server(lab, 1);
  auto rtts = run_in_netns(lab.ns("a"), [] {
                const int p = connect_to_controller(SOCK_STREAM);
                std::atomic<bool> stop{false};
                std::vector<double> out = p < 0 ? std::vector<double>{} : probe(p, stop, 40);
                if (p >= 0) ::close(p);
                return out;
              }).get();
  (void)server.get();
  ASSERT_EQ(rtts.size(), 40u);
  const auto [lo, hi] = std::minmax_element(rtts.begin(), rtts.end());
  EXPECT_GE(*lo, 60.0 - 2 * 10);
  EXPECT_LE(median(rtts), 60.0 + 2 * 10 + 20);
  EXPECT_GE(*hi - *lo, 8.0) << "the round trip did not vary";
}

TEST(LinkLab, LosesTheShareAskedEachWay) {
  SKIP_WITHOUT_LINK();
  LinkLab lab({.round_trip_ms = 10, .loss_percent = 10});
  ASSERT_TRUE(lab.ok()) << lab.error();
  constexpr int kSent = 2000;
  std::atomic<bool> sending_done{false};
  auto received = run_in_netns(lab.ns("b"), [&] {
    const int s = bound_socket(SOCK_DGRAM);
    if (s < 0) return -1;
    timeval tv{0, 300000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int got = 0;
    char buf[64];
    // Until the sender is done and nothing more came for 300 ms.
    for (;;) {
      if (::recv(s, buf, sizeof buf, 0) > 0)
        ++got;
      else if (sending_done)
        break;
    }
    ::close(s);
    return got;
  });
  run_in_netns(lab.ns("a"), [&] {
    std::this_thread::sleep_for(200ms);  // the receiver bound
    const int s = connect_to_controller(SOCK_DGRAM);
    for (int i = 0; s >= 0 && i < kSent; ++i) {
      (void)::send(s, "d", 1, 0);
      // Paced so that no buffer overflows, also while a busy machine lets the wire's
      // forwarder run only now and then: every loss is then the rule's.
      if (i % 5 == 0) std::this_thread::sleep_for(2ms);
    }
    if (s >= 0) ::close(s);
    sending_done = true;
    return 0;
  }).get();
  const int got = received.get();
  // 10 % of 2000: the binomial's spread is about 13 packets; far outside that is wrong.
  EXPECT_GE(got, kSent * 85 / 100);
  EXPECT_LE(got, kSent * 95 / 100);
}

TEST(LinkLab, LeavesNoNamespaceOrProcessBehind) {
  SKIP_WITHOUT_LINK();
  std::vector<std::string> names;
  {
    LinkLab lab({.round_trip_ms = 20, .rate_kbit = 1000});
    ASSERT_TRUE(lab.ok()) << lab.error();
    for (const char* r : {"a", "ra", "rb", "b"}) names.push_back(lab.ns(r));
    // Namespace names carry the process id, so labs of tests running at once never meet.
    EXPECT_NE(names[0].find(std::to_string(::getpid())), std::string::npos);
    LinkLab second({.round_trip_ms = 20});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second.ns("a"), lab.ns("a"));
    ASSERT_GT(lab.spawn("a", {"/bin/sleep", "60"}), 0);
  }
  struct stat st {};
  for (const auto& n : names) EXPECT_NE(::stat(("/run/netns/" + n).c_str(), &st), 0) << n;
  // The wire's plugs and filter and the spawned child are all ended and reaped.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace qfh::testing
