// A TCP writer of ours keeps what the path holds near the path's delivery rate times its
// quickest round trip, plus a small allowance: the bound from the kernel's figures, and a real
// slow link whose router buffer the bound keeps nearly empty.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"

#include "../src/in_flight.hpp"
#include "link_lab.hpp"
#include "run_task.hpp"

namespace qfh::transport {
namespace {

using namespace std::chrono_literals;
using detail::InFlightLimit;
using detail::PathSample;

TEST(InFlightLimit, RoomFromRateRoundTripAndQueue) {
  struct Case {
    const char* what;
    PathSample sample;
    std::optional<std::size_t> room;  // nullopt: no bound
    std::chrono::microseconds retry{0};
  };
  // 625000 B/s (5 Mbit/s) over 40 ms: 625000 * (40 + 40) ms = 50000 bytes.
  const std::vector<Case> cases = {
      {"no rate yet", {.queued = 0, .delivery_rate = 0, .min_rtt_us = 40000}, std::nullopt},
      {"no round trip yet", {.queued = 0, .delivery_rate = 625000, .min_rtt_us = 0}, std::nullopt},
      {"empty path", {.queued = 0, .delivery_rate = 625000, .min_rtt_us = 40000}, 50000},
      {"part full", {.queued = 30000, .delivery_rate = 625000, .min_rtt_us = 40000}, 20000},
      {"full: until the excess drained",
       {.queued = 60000, .delivery_rate = 625000, .min_rtt_us = 40000},
       0,
       16001us},
      {"just full: at least 1 ms",
       {.queued = 50000, .delivery_rate = 625000, .min_rtt_us = 40000},
       0,
       1000us},
      {"far over: at most 20 ms",
       {.queued = 1000000, .delivery_rate = 625000, .min_rtt_us = 40000},
       0,
       20000us},
      {"slow path: the floor", {.queued = 0, .delivery_rate = 100000, .min_rtt_us = 10000}, 16384},
  };
  const auto now = InFlightLimit::Clock::now();
  for (const auto& c : cases) {
    InFlightLimit limit;
    auto room = limit.room(c.sample, now);
    ASSERT_EQ(room.has_value(), c.room.has_value()) << c.what;
    if (!room) continue;
    EXPECT_EQ(room->bytes, *c.room) << c.what;
    EXPECT_EQ(room->retry_after, c.retry) << c.what;
  }
}

TEST(InFlightLimit, RateIsTheLargestSampleOfTheLastTwoWindows) {
  InFlightLimit limit;
  const auto t0 = InFlightLimit::Clock::now();
  auto at = [&](std::chrono::milliseconds since, std::uint64_t rate) {
    return limit.room({.queued = 0, .delivery_rate = rate, .min_rtt_us = 40000}, t0 + since)->bytes;
  };
  EXPECT_EQ(at(0ms, 625000), 50000u);
  EXPECT_EQ(at(500ms, 100000), 50000u) << "a lower sample (the screen was quiet) does not count";
  EXPECT_EQ(at(1200ms, 200000), 50000u) << "the last window's largest still counts";
  EXPECT_EQ(at(2300ms, 150000), 16384u)
      << "the first window is gone; 200000 * 80 ms is below the floor";
  EXPECT_EQ(limit.rate(), 200000u);
  EXPECT_EQ(at(5000ms, 400000), 32000u) << "windows without a look leave nothing behind";
  EXPECT_EQ(limit.rate(), 400000u);
}

// Through a 40 ms, 5 Mbit/s link with a 400 ms router buffer: a writer that never pauses keeps
// at most the bound (about 50 KB, plus the 16 KiB unsent and one write) in its socket, where
// loss-based congestion control alone would fill the router's buffer (250 KB), and the link
// still carries nearly its rate.
TEST(InFlightLimit, KeepsTheRouterBufferOfASlowLinkNearlyEmpty) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  testing::LinkLab lab({.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400});
  ASSERT_TRUE(lab.ok()) << lab.error();
  constexpr std::uint16_t kPort = 7310;
  constexpr std::size_t kTotal = 2 << 20;  // 3.4 s at 5 Mbit/s
  auto received = testing::run_in_netns(lab.ns("b"), [] {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    timeval tv{20, 0};
    ::setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t total = 0;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0) {
      const int s = ::accept(l, nullptr, nullptr);
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<char> buffer(65536);
      for (ssize_t n; s >= 0 && (n = ::recv(s, buffer.data(), buffer.size(), 0)) > 0;)
        total += static_cast<std::size_t>(n);
      if (s >= 0) ::close(s);
    }
    ::close(l);
    return total;
  });
  struct Sent {
    bool connected = false;
    int most_queued = 0;  // after the first half second
    double seconds = 0;
  };
  auto sent =
      testing::run_in_netns(lab.ns("a"), [&] {
        base::Runtime rt(1, 1);
        auto write = [&]() -> base::Task<Sent> {
          Sent out;
          boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
          const boost::asio::ip::tcp::endpoint to(
              boost::asio::ip::make_address_v4(testing::LinkLab::kController), kPort);
          for (int i = 0; i < 50 && !out.connected; ++i) {
            boost::system::error_code ec;
            socket.close(ec);
            socket.connect(to, ec);  // the receiver may still be binding
            out.connected = !ec;
            if (ec) std::this_thread::sleep_for(100ms);
          }
          if (!out.connected) co_return out;
          const int fd = socket.native_handle();
          auto stream = make_tcp_stream(std::move(socket));
          const std::vector<std::uint8_t> block(65536, 0x5a);
          const auto started = std::chrono::steady_clock::now();
          for (std::size_t done = 0; done < kTotal;) {
            const std::size_t want = std::min(block.size(), kTotal - done);
            auto n = co_await stream->write_some(base::ByteView(block.data(), want));
            if (!n) co_return out;
            done += *n;
            int queued = 0;
            if (std::chrono::steady_clock::now() - started > 500ms &&
                ::ioctl(fd, SIOCOUTQ, &queued) == 0)
              out.most_queued = std::max(out.most_queued, queued);
          }
          (void)co_await stream->shutdown();
          out.seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          co_return out;
        };
        return testing::run_task(rt, write(), 30s);
      }).get();
  ASSERT_TRUE(sent.connected);
  const std::size_t got = received.get();
  EXPECT_EQ(got, kTotal);
  EXPECT_LE(sent.most_queued, 110000) << "the router's buffer filled behind the socket";
  // Time to hand over all but the last bound's worth, at nearly the link's 4.7 Mbit/s.
  const double mbit = (kTotal - 110000) * 8 / sent.seconds / 1e6;
  EXPECT_GE(mbit, 3.8) << "the bound starved the link";
  std::printf("in flight at most %d bytes; %.2f Mbit/s\n", sent.most_queued, mbit);
}

}  // namespace
}  // namespace qfh::transport
