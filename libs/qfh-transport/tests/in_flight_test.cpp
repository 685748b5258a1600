// A TCP writer of ours keeps what the path holds near the path's delivery rate times its
// quickest round trip, plus a small allowance: the bound from the kernel's figures, and a real
// slow link whose router buffer the bound keeps nearly empty.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/tls_config.hpp"
#include "qfh/transport/tunnel.hpp"

#include "../src/in_flight.hpp"
#include "link_lab.hpp"
#include "run_task.hpp"
#include "ws_echo_server.hpp"

extern char** environ;

namespace qfh::transport {
namespace {

using namespace std::chrono_literals;
using detail::InFlightLimit;
using detail::PathSample;

TEST(InFlightLimit, RoomFromRateRoundTripAndQueue) {
  struct Case {
    const char* what;
    PathSample sample;
    std::size_t want;
    std::optional<std::size_t> room;  // nullopt: no bound
    std::chrono::microseconds retry{0};
    bool wait_writable = false;
    bool bulk = false;  // file data: 10 ms of queue, a bound of 31250 bytes on the slow path
  };
  // 625000 B/s (5 Mbit/s) over 40 ms: 625000 * (40 + 40) ms = 50000 bytes; segments of 1448.
  const auto slow = [](std::uint64_t queued, std::uint64_t unsent = 0) {
    return PathSample{.queued = queued,
                      .unsent = unsent,
                      .delivery_rate = 625000,
                      .min_rtt_us = 40000,
                      .mss = 1448};
  };
  // 125 MB/s (1 Gbit/s) over 1 ms: a bound of 5125000 bytes, handed out in steps of 64 KiB.
  const auto fast = [](std::uint64_t queued) {
    return PathSample{
        .queued = queued, .delivery_rate = 125000000, .min_rtt_us = 1000, .mss = 1448};
  };
  const std::vector<Case> cases = {
      {"no rate yet", {.delivery_rate = 0, .min_rtt_us = 40000}, 1000, std::nullopt},
      {"no round trip yet", {.delivery_rate = 625000, .min_rtt_us = 0}, 1000, std::nullopt},
      {"empty path: a write that fits goes whole", slow(0), 10000, 10000},
      {"empty path, more waiting: whole segments up to the bound", slow(0), 100000, 34 * 1448},
      {"part full", slow(30000), 100000, 13 * 1448},
      {"just under the bound, a small write fits", slow(49000), 500, 500},
      {"just under the bound, more waiting: no runt segment, at least 1 ms", slow(49000), 4000, 0,
       1000us},
      {"full: until a segment's worth drained", slow(60000), 1400, 0, 18316us},
      {"far over: at most 20 ms", slow(1000000), 1400, 0, 20000us},
      {"the socket holds all it may unsent (the peer's window is shut): wait for it",
       slow(60000, 16384), 1400, 0, 0us, true},
      {"slow path: the floor",
       {.delivery_rate = 100000, .min_rtt_us = 10000, .mss = 1448},
       16384,
       16384},
      {"fast path: whole segments", fast(5125000 - 100000), 1000000, 69 * 1448},
      {"fast path, less than a step of 64 KiB free: wait", fast(5125000 - 60000), 1000000, 0,
       1000us},
      // The kernel holds back what its congestion window has no room for, and a key press
      // written next would wait behind it: a slow path keeps two segments unsent at most.
      {"bulk data on a slow path: two segments, though its shorter bound has room for seven",
       slow(20000), 100000, 2 * 1448, 0us, false, true},
      {"bulk data on a slow path, two segments unsent already: wait for the socket",
       slow(20000, 2 * 1448), 1400, 0, 0us, true, true},
      {"bulk data on a fast path: no unsent limit of its own", fast(0), 1000000, 1000000, 0us,
       false, true},
      {"bulk data waits where other data still finds room", slow(30000), 1400, 0, 1000us, false,
       true},
  };
  const auto now = InFlightLimit::Clock::now();
  for (const auto& c : cases) {
    InFlightLimit limit;
    auto room = limit.room(c.sample, c.want, now, c.bulk);
    ASSERT_EQ(room.has_value(), c.room.has_value()) << c.what;
    if (!room) continue;
    EXPECT_EQ(room->bytes, *c.room) << c.what;
    EXPECT_EQ(room->retry_after, c.retry) << c.what;
    EXPECT_EQ(room->wait_writable, c.wait_writable) << c.what;
  }
}

// A look grants the room it found; writes within it need no look, a write beyond it does.
TEST(InFlightLimit, LooksOnlyWhenAWriteGoesBeyondTheRoomLastFound) {
  InFlightLimit limit;
  EXPECT_TRUE(limit.needs_look(1)) << "nothing known yet";
  const auto now = InFlightLimit::Clock::now();
  ASSERT_TRUE(limit.room(
      {.queued = 30000, .delivery_rate = 625000, .min_rtt_us = 40000, .mss = 1448}, 1400, now));
  EXPECT_FALSE(limit.needs_look(20000)) << "20000 bytes were free";
  EXPECT_FALSE(limit.needs_look(1250, true)) << "1250 bytes were free for bulk data";
  EXPECT_TRUE(limit.needs_look(1251, true));
  limit.wrote(15000);
  EXPECT_TRUE(limit.needs_look(1, true)) << "bulk data wrote beyond its room";
  EXPECT_FALSE(limit.needs_look(5000));
  EXPECT_TRUE(limit.needs_look(5001));
  limit.wrote(6000);
  EXPECT_TRUE(limit.needs_look(1)) << "written beyond the room";

  ASSERT_FALSE(limit.room({.queued = 0, .delivery_rate = 0, .min_rtt_us = 0}, 1400, now));
  EXPECT_FALSE(limit.needs_look(detail::kLookEvery)) << "no bound known: the next look later";
  limit.wrote(detail::kLookEvery);
  EXPECT_TRUE(limit.needs_look(1));

  detail::in_flight_bound_enabled.store(false);
  EXPECT_FALSE(limit.needs_look(1)) << "the bench's switch turns the bound off";
  detail::in_flight_bound_enabled.store(true);
}

TEST(InFlightLimit, RateIsTheLargestSampleOfTheLastTwoWindows) {
  InFlightLimit limit;
  const auto t0 = InFlightLimit::Clock::now();
  auto at = [&](std::chrono::milliseconds since, std::uint64_t rate) {
    return limit
        .room({.queued = 0, .delivery_rate = rate, .min_rtt_us = 40000}, SIZE_MAX, t0 + since)
        ->bytes;
  };
  EXPECT_EQ(at(0ms, 625000), 50000u);
  EXPECT_EQ(at(500ms, 100000), 50000u) << "a lower sample (the screen was quiet) does not count";
  EXPECT_EQ(at(1200ms, 200000), 50000u) << "the last window's largest still counts";
  EXPECT_EQ(at(2300ms, 150000), 16384u)
      << "the first window is gone; 200000 * 80 ms is below the floor";
  EXPECT_EQ(limit.rate(), 200000u);
  EXPECT_EQ(at(5000ms, 400000), 32000u) << "after a spell without looks a higher sample counts";
  EXPECT_EQ(limit.rate(), 400000u);
  EXPECT_EQ(at(9000ms, 50000), 32000u)
      << "after an idle spell the bound restarts at the rate known before it, not at the "
         "kernel's idle sample";
  EXPECT_EQ(at(10100ms, 50000), 16384u) << "a busy path's own samples take over within a window";
  EXPECT_EQ(limit.rate(), 50000u);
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

// Runs nft with `commands` inside network namespace `netns`; true when it succeeded.
bool nft_in(const std::string& netns, const std::string& commands) {
  return testing::run_in_netns(
             netns,
             [commands] {
               std::string nft = "/usr/sbin/nft", text = commands;
               char* argv[] = {nft.data(), text.data(), nullptr};
               pid_t pid = -1;
               if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
               int status = 0;
               return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
             })
      .get();
}

// A writer that filled its bound over a slow link, whose connection then ends, reports the
// end at once: the kernel's figures of a dead connection stay frozen at "full", and a wait on
// them alone would never end. Peers that reset while reading, after their window shut, and
// after the return path was cut (the reset then meets the next retransmission).
TEST(InFlightLimit, AWriterAtTheBoundSeesItsConnectionEndAtOnce) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  testing::LinkLab lab({.round_trip_ms = 40, .rate_kbit = 4000, .queue_ms = 400});
  ASSERT_TRUE(lab.ok()) << lab.error();
  struct Case {
    const char* what;
    bool peer_reads;
    bool cut_first;
  };
  const Case cases[] = {
      {"the peer resets while reading", true, false},
      {"the peer stopped reading (its window shut), then resets", false, false},
      {"the return path is cut, then the peer resets", true, true},
  };
  std::uint16_t port = 7320;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++port;
    std::atomic<bool> writing{false}, reset{false};
    // The peer: reads (or not) until told to reset, then closes with a reset.
    auto peer = testing::run_in_netns(lab.ns("b"), [&, port] {
      const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      timeval tv{10, 0};
      ::setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool done = false;
      if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0) {
        const int s = ::accept(l, nullptr, nullptr);
        timeval brief{0, 20000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        std::vector<char> buffer(65536);
        for (int i = 0; s >= 0 && i < 1500 && !reset.load(); ++i) {  // at most 30 s
          if (c.peer_reads)
            (void)::recv(s, buffer.data(), buffer.size(), 0);
          else
            std::this_thread::sleep_for(20ms);
        }
        if (s >= 0) {
          const linger now{1, 0};
          ::setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
          done = ::close(s) == 0;
        }
      }
      ::close(l);
      return done;
    });
    struct Ended {
      bool connected = false;
      std::optional<IoError> error;
      std::optional<double> after_end_s;  // from the kernel's end of the connection
      std::string pending;                // why the write did not end
    };
    auto writer = testing::run_in_netns(lab.ns("a"), [&, port] {
      base::Runtime rt(1, 1);
      auto write = [&]() -> base::Task<Ended> {
        Ended out;
        const auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::ip::tcp::socket socket(ex);
        const boost::asio::ip::tcp::endpoint to(
            boost::asio::ip::make_address_v4(testing::LinkLab::kController), port);
        for (int i = 0; i < 50 && !out.connected; ++i) {
          boost::system::error_code ec;
          socket.close(ec);
          socket.connect(to, ec);  // the peer may still be binding
          out.connected = !ec;
          if (ec) std::this_thread::sleep_for(100ms);
        }
        if (!out.connected) co_return out;
        const int fd = socket.native_handle();
        auto stream = make_tcp_stream(std::move(socket));
        const auto started = std::chrono::steady_clock::now();
        writing.store(true);
        std::optional<std::chrono::steady_clock::time_point> ended;
        auto fill = [&]() -> base::Task<std::optional<IoError>> {
          const std::vector<std::uint8_t> block(65536, 0x5a);
          for (;;) {
            auto n = co_await stream->write_some(base::ByteView(block.data(), block.size()));
            if (!n) co_return n.error();
          }
        };
        // Notes when the kernel ended the connection; gives up 2 s later, or after 30 s.
        auto watch = [&]() -> base::Task<std::string> {
          boost::asio::steady_timer tick(ex);
          for (;;) {
            tcp_info info{};
            socklen_t len = sizeof info;
            if (!ended && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_state == TCP_CLOSE)
              ended = std::chrono::steady_clock::now();
            const auto now = std::chrono::steady_clock::now();
            if (ended && now - *ended > 2s) co_return "still pending 2 s after the reset";
            if (now - started > 30s) co_return "the connection did not end within 30 s";
            tick.expires_after(2ms);
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
        };
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (fill() || watch());
        const auto now = std::chrono::steady_clock::now();
        if (first.index() == 0) {
          out.error = std::get<0>(first);
          out.after_end_s = std::chrono::duration<double>(now - ended.value_or(now)).count();
        } else {
          out.pending = std::get<1>(first);
        }
        co_return out;
      };
      return testing::run_task(rt, write(), 40s);
    });
    for (int i = 0; i < 1000 && !writing.load(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);  // the bound, and a shut window, are reached in 1 s
    if (c.cut_first) {
      ASSERT_TRUE(nft_in(lab.ns("rb"),
                         "add table inet qfhcut; add chain inet qfhcut cut { type filter hook "
                         "forward priority -10; }; add rule inet qfhcut cut iifname \"lb\" drop"));
      std::this_thread::sleep_for(300ms);
    }
    reset.store(true);
    EXPECT_TRUE(peer.get()) << "the peer did not reset its connection";
    if (c.cut_first) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(nft_in(lab.ns("rb"), "delete table inet qfhcut"));
    }
    const Ended ended = writer.get();
    ASSERT_TRUE(ended.connected);
    ASSERT_TRUE(ended.error) << ended.pending;
    const auto code = ended.error->code;
    EXPECT_TRUE(code == std::errc::connection_reset || code == std::errc::broken_pipe)
        << ended.error->message;
    EXPECT_LE(*ended.after_end_s, 1.0);
    std::printf("%s: the write failed %.3f s after the connection ended (%s)\n", c.what,
                *ended.after_end_s, ended.error->message.c_str());
  }
}

// Over the relay tunnel, a writer held at its bound by a path that went silent one way keeps
// the write lock; the reader meanwhile meets the relay's ping and must read on past it (its
// answer goes out after the writer's frames), not wait behind the writer.
TEST(InFlightLimit, TunnelReaderReadsOnPastAPingWhileTheWriterWaitsOnTheBound) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  testing::LinkLab lab({.round_trip_ms = 40, .rate_kbit = 4000, .queue_ms = 400});
  ASSERT_TRUE(lab.ok()) << lab.error();
  const auto pki = testing::TestPki::generate({}, {testing::LinkLab::kController});
  testing::TempDir dir;
  auto tls = build_tls_client_config({dir.write("ca.pem", pki.ca_cert_pem)});
  ASSERT_TRUE(tls.has_value());
  // The relay: its ping and a message wait in the host's socket until the host reads.
  auto relay = testing::run_in_netns(lab.ns("b"), [&] {
                 return std::make_unique<testing::WsEchoServer>(
                     pki, testing::WsEchoServer::Options{
                              .address = testing::LinkLab::kController,
                              .greeting = {testing::WsFrame::ping("are you there"),
                                           testing::WsFrame::binary("after the ping")},
                              .echo = false});
               }).get();
  std::atomic<bool> full{false}, cut{false}, read_done{false}, restored{false};
  struct Read {
    bool opened = false;
    std::optional<double> seconds;  // nullopt: the read did not end within 3 s
    std::string text;
  };
  auto host = testing::run_in_netns(lab.ns("a"), [&] {
    base::Runtime rt(2, 1);
    auto run = [&]() -> base::Task<Read> {
      Read out;
      const auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex);
      auto sleep = [&](std::chrono::milliseconds d) -> base::Task<void> {
        timer.expires_after(d);
        co_await timer.async_wait(boost::asio::use_awaitable);
      };
      const HostPort target{testing::LinkLab::kController,
                            relay->port()};  // named: see open_tunnel
      auto opened = co_await open_tunnel(target, "/v1/relay", *tls, std::nullopt);
      out.opened = opened.has_value();
      if (!opened) co_return out;
      auto tunnel = std::make_shared<TunnelStream>(std::move(*opened));
      auto writer = base::spawn(ex, [](std::shared_ptr<TunnelStream> t) -> base::Task<void> {
        const std::vector<std::uint8_t> block(60000, 0x5a);
        for (;;)
          if (!co_await t->write(base::ByteView(block.data(), block.size()))) co_return;
      }(tunnel));
      co_await sleep(1500ms);  // the writer has filled its bound
      full.store(true);
      for (int i = 0; i < 500 && !cut.load(); ++i) co_await sleep(10ms);
      co_await sleep(300ms);  // no acknowledgement comes back: the writer waits on the bound
      const auto asked = std::chrono::steady_clock::now();
      std::vector<std::uint8_t> buffer(64);
      boost::asio::steady_timer limit(ex);
      limit.expires_after(3s);
      using namespace boost::asio::experimental::awaitable_operators;
      auto got = co_await (tunnel->read(buffer) ||
                           limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      if (got.index() == 0) {
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        if (const auto& n = std::get<0>(got))
          out.text.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      read_done.store(true);
      for (int i = 0; i < 500 && !restored.load(); ++i) co_await sleep(10ms);
      writer.stop();
      co_await writer.join();
      co_return out;
    };
    return testing::run_task(rt, run(), 40s);
  });
  for (int i = 0; i < 1000 && !full.load(); ++i) std::this_thread::sleep_for(10ms);
  // The host's way to the relay goes silent; the relay's way to the host stays.
  const bool cut_made = nft_in(lab.ns("ra"),
                               "add table inet qfhcut; add chain inet qfhcut cut { type filter "
                               "hook forward priority -10; }; add rule inet qfhcut cut iifname "
                               "\"la\" drop");
  cut.store(true);
  for (int i = 0; i < 1000 && !read_done.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(nft_in(lab.ns("ra"), "delete table inet qfhcut"));
  restored.store(true);
  const Read read = host.get();
  ASSERT_TRUE(cut_made);
  ASSERT_TRUE(read.opened);
  ASSERT_TRUE(read.seconds) << "the reader waited behind the writer for 3 s";
  EXPECT_EQ(read.text, "after the ping");
  EXPECT_LE(*read.seconds, 1.0);
  std::printf("the read past the ping took %.3f s\n", *read.seconds);
  // Once the path is back, the answer reaches the relay after the writer's frames.
  const auto pong = [&] {
    for (const auto& f : relay->received())
      if (f.opcode == 10) return std::string(f.payload.begin(), f.payload.end());
    return std::string();
  };
  for (int i = 0; i < 500 && pong().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pong(), "are you there");
}

}  // namespace
}  // namespace qfh::transport
