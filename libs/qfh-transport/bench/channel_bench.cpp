// The channel engine over loopback TCP after a move that keeps the standby (so every frame is
// kept and acknowledgements flow), against bare sealed frames on the same kind of connection.
// Payloads carry 60000 bytes; the receiver answers every 32 payloads so acks ride back. And
// sealed frames of 1400 bytes and 64 KiB with the TCP in-flight bound and without it, in the
// same build: where nothing limits the path, the bound should cost nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <boost/asio/strand.hpp>

#include "qfh/transport/channel.hpp"

#include "../src/in_flight.hpp"
#include "stream_pair.hpp"

namespace {

using namespace qfh;
using namespace qfh::transport;
namespace asio = boost::asio;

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

std::pair<SecureChannel, SecureChannel> channels(base::Runtime& rt, const Identity& a,
                                                 const Identity& b) {
  auto [x, y] = qfh::testing::loopback_tcp_pair(rt.executor());
  auto both = run(
      rt,
      [&]()
          -> base::Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [i, r] = co_await (secure_handshake(PathStream::tcp(std::move(x)), a) &&
                                respond_handshake(PathStream::tcp(std::move(y)), b));
        co_return std::pair{std::move(i), std::move(r)};
      }());
  return {std::move(*both.first), std::move(*both.second)};
}

ChannelPayload chunk(std::uint32_t id) {
  return Chunk{ChunkKind::FileData, id, 0, false, base::Bytes(kData, 0x5a)};
}

void BM_ChannelLoopbackTcp(benchmark::State& state) {
  base::Runtime rt(4);
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto [ca, cb] = channels(rt, ia, ib);
  HandoverSlots sa, sb;
  auto senders_a = spawn_handover(rt.executor(), sa);
  auto senders_b = spawn_handover(rt.executor(), sb);
  auto [ra, wa] = split_channel(std::move(ca), std::move(sa));
  auto [rb, wb] = split_channel(std::move(cb), std::move(sb));
  auto [nx, ny] = qfh::testing::loopback_tcp_pair(rt.executor());
  deliver_new_path(senders_a, FramedStream(PathStream::tcp(std::move(nx))), true);
  deliver_new_path(senders_b, FramedStream(PathStream::tcp(std::move(ny))), true);

  // The receiver: counts payloads and answers every 32, which carries its acknowledgements.
  std::atomic<std::uint64_t> received{0};
  auto receiver = base::spawn(
      rt.executor(),
      [](ChannelReader* r, ChannelWriter* w, std::atomic<std::uint64_t>* n) -> base::Task<void> {
        for (;;) {
          auto p = co_await channel_reader(*r);
          if (!p) co_return;
          if (++*n % 32 == 0 &&
              !co_await send_sealed_payload(*w, ChannelMessage(ChannelMessage::Ping{1})))
            co_return;
        }
      }(&rb, &wb, &received));
  auto answers = base::spawn(rt.executor(), [](ChannelReader* r) -> base::Task<void> {
    for (;;)
      if (!co_await channel_reader(*r)) co_return;
  }(&ra));

  const ChannelPayload payload = chunk(0);  // built once, as the bare-frame case encodes once
  std::uint64_t id = 0;
  for (auto _ : state) {
    bool ok = run(rt, [&]() -> base::Task<bool> {
      for (int i = 0; i < kBatch; ++i, ++id)
        if (!co_await send_payload(wa, payload)) co_return false;
      co_return true;
    }());
    while (ok && received.load() < id) std::this_thread::yield();
    if (!ok) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kData);
  state.counters["kept"] = static_cast<double>(wa.kept_frames());
  receiver.stop();
  answers.stop();
  run(rt, [&]() -> base::Task<bool> {
    co_await receiver.join();
    co_await answers.join();
    co_return true;
  }());
}

// Per iteration `batch` sealed frames of `plain` go over a loopback TCP channel, and the
// iteration ends once the other end has opened them all; `counted` bytes a frame make the rate.
void sealed_frames_over_loopback(benchmark::State& state, const base::Bytes& plain, int batch,
                                 std::int64_t counted) {
  base::Runtime rt(4);
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto [ca, cb] = channels(rt, ia, ib);
  auto [ra, wa] = std::move(ca.stream).split();
  auto [rb, wb] = std::move(cb.stream).split();
  std::atomic<std::uint64_t> received{0};
  auto receiver = base::spawn(
      rt.executor(),
      [](FrameOpener* o, FramedReadHalf* r, std::atomic<std::uint64_t>* n) -> base::Task<void> {
        for (;;) {
          if (!co_await read_sealed_frame(*o, *r)) co_return;
          ++*n;
        }
      }(&cb.opener, &rb, &received));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    bool ok = run(rt, [&]() -> base::Task<bool> {
      for (int i = 0; i < batch; ++i) {
        ca.sealer.plaintext() = plain;
        auto frame = seal_frame(ca.sealer);
        if (!frame || !co_await write_prepared_frame(wa, *frame)) co_return false;
      }
      co_return true;
    }());
    sent += static_cast<std::uint64_t>(batch);
    while (ok && received.load() < sent) std::this_thread::yield();
    if (!ok) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * counted);
  receiver.stop();
  run(rt, [&]() -> base::Task<bool> {
    co_await receiver.join();
    co_return true;
  }());
}

void BM_SealedFramesLoopbackTcp(benchmark::State& state) {
  base::Bytes plain;
  encode_payload(chunk(0), plain);
  sealed_frames_over_loopback(state, plain, kBatch, static_cast<std::int64_t>(kData));
}

// Sealed frames of range(0) bytes on the wire, with the in-flight bound (range(1) = 1) or
// without it (0).
void BM_SealedFramesBound(benchmark::State& state) {
  const std::size_t wire = static_cast<std::size_t>(state.range(0));
  const int batch = static_cast<int>(std::max<std::size_t>(64, (4u << 20) / wire));
  const base::Bytes plain(wire - kFrameHeaderLen - kSealTagLen, 0x5a);
  detail::in_flight_bound_enabled.store(state.range(1) != 0);
  sealed_frames_over_loopback(state, plain, batch, static_cast<std::int64_t>(wire));
  detail::in_flight_bound_enabled.store(true);
}

// Repeated, so that the ratio line compares medians: one run on a shared machine varies a lot.
BENCHMARK(BM_ChannelLoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SealedFramesLoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SealedFramesBound)
    ->ArgsProduct({{1400, 65536}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

}  // namespace
