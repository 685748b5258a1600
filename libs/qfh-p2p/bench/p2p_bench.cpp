// A QuicStream on loopback beside a TCP connection: channel throughput (60000-byte chunks
// through the channel engine, MB/s) and 16-byte round trips on the bare streams; then the
// QUIC/TCP ratios of their medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "bench_ratios.hpp"
#include "qfh/p2p/quic.hpp"
#include "qfh/transport/channel.hpp"
#include "stream_pair.hpp"

namespace {

using namespace qfh;
using namespace qfh::transport;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kData = 60000;
constexpr int kBatch = 64;

template <class T>
T run(base::Runtime& rt, base::Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                 [&](std::exception_ptr, T v) { done.set_value(std::move(v)); });
  return fut.get();
}

using Streams = std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>;

Streams quic_pair(base::Runtime& rt) {
  auto a = p2p::make_p2p_certificate();
  auto b = p2p::make_p2p_certificate();
  udp::socket cs(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket ss(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto peer = ss.local_endpoint();
  p2p::CheckId proof{};
  using R = std::expected<std::unique_ptr<p2p::QuicStream>, p2p::P2pError>;
  auto both = run(rt, [&]() -> base::Task<std::pair<R, R>> {
    auto c = p2p::run_quic_client(std::move(cs), peer, *a, b->digest, std::chrono::milliseconds(1),
                                  proof);
    auto s = p2p::run_quic_server(std::move(ss), *b, a->digest, proof);
    auto [x, y] = co_await (std::move(c) && std::move(s));
    co_return std::pair{std::move(x), std::move(y)};
  }());
  if (!both.first || !both.second) return {};
  return {std::move(*both.first), std::move(*both.second)};
}

Streams make_pair(base::Runtime& rt, int kind) {
  return kind == 0 ? qfh::testing::loopback_tcp_stream_pair(rt.executor()) : quic_pair(rt);
}
const char* kind_name(int kind) { return kind == 0 ? "tcp" : "quic"; }

void BM_ChannelThroughput(benchmark::State& state) {
  base::Runtime rt(4);
  auto [x, y] = make_pair(rt, static_cast<int>(state.range(0)));
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  if (!x || !y) {
    state.SkipWithError("no connection");
    return;
  }
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto channels = run(
      rt,
      [&]()
          -> base::Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
        auto i = secure_handshake(PathStream::boxed(std::move(x)), ia);
        auto r = respond_handshake(PathStream::boxed(std::move(y)), ib);
        auto [ci, cr] = co_await (std::move(i) && std::move(r));
        co_return std::pair{std::move(ci), std::move(cr)};
      }());
  if (!channels.first || !channels.second) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto [ra, wa] = split_channel(std::move(*channels.first));
  auto [rb, wb] = split_channel(std::move(*channels.second));
  std::atomic<std::uint64_t> received{0};
  auto receiver = base::spawn(
      rt.executor(), [](ChannelReader* r, std::atomic<std::uint64_t>* n) -> base::Task<void> {
        for (;;) {
          if (!co_await channel_reader(*r)) co_return;
          ++*n;
        }
      }(&rb, &received));
  const ChannelPayload payload = Chunk{ChunkKind::FileData, 0, 0, false, base::Bytes(kData, 0x5a)};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    bool ok = run(rt, [&]() -> base::Task<bool> {
      for (int i = 0; i < kBatch; ++i)
        if (!co_await send_payload(wa, payload)) co_return false;
      co_return true;
    }());
    sent += kBatch;
    while (ok && received.load() < sent) std::this_thread::yield();
    if (!ok) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kData);
  receiver.stop();
  run(rt, [&]() -> base::Task<bool> {
    co_await receiver.join();
    co_return true;
  }());
}

void BM_RoundTrip16(benchmark::State& state) {
  base::Runtime rt(4);
  auto [x, y] = make_pair(rt, static_cast<int>(state.range(0)));
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  if (!x || !y) {
    state.SkipWithError("no connection");
    return;
  }
  // The far side echoes every 16 bytes back.
  auto echo = base::spawn(rt.executor(), [](ByteStream* s) -> base::Task<void> {
    std::array<std::uint8_t, 16> buf{};
    for (;;) {
      std::size_t have = 0;
      while (have < buf.size()) {
        auto n = co_await s->read_some(std::span<std::uint8_t>(buf).subspan(have));
        if (!n || *n == 0) co_return;
        have += *n;
      }
      if (!co_await s->write_some(buf)) co_return;
    }
  }(y.get()));
  std::array<std::uint8_t, 16> msg{};
  for (auto _ : state) {
    bool ok = run(rt, [&]() -> base::Task<bool> {
      if (!co_await x->write_some(msg)) co_return false;
      std::array<std::uint8_t, 16> back{};
      std::size_t have = 0;
      while (have < back.size()) {
        auto n = co_await x->read_some(std::span<std::uint8_t>(back).subspan(have));
        if (!n || *n == 0) co_return false;
        have += *n;
      }
      co_return true;
    }());
    if (!ok) state.SkipWithError("round trip failed");
  }
  echo.stop();
  run(rt, [&]() -> base::Task<bool> {
    co_await echo.join();
    co_return true;
  }());
}

// Repeated, so that the ratio lines compare medians.
BENCHMARK(BM_ChannelThroughput)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_RoundTrip16)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qfh::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string quic = "BM_ChannelThroughput/1/real_time", rtt = "BM_RoundTrip16/1/real_time";
  qfh::bench::print_ratio("quic/tcp channel throughput", reporter.median_rate(quic),
                          reporter.median_rate("BM_ChannelThroughput/0/real_time"),
                          reporter.repetitions(quic));
  qfh::bench::print_ratio("quic/tcp round trip of 16 bytes", reporter.median_seconds(rtt),
                          reporter.median_seconds("BM_RoundTrip16/0/real_time"),
                          reporter.repetitions(rtt));
  benchmark::Shutdown();
  return 0;
}
