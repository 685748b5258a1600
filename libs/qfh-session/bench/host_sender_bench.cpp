// The cost of the host sender's machinery: 8 MiB screen units through host_sender over the
// loopback Noise channel, against a plain loop that sends the same chunks with send_chunk on
// an identical channel. The controller's reader counts whole units in both.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <boost/asio/strand.hpp>

#include "loopback_channel.hpp"
#include "qfh/session/host.hpp"

namespace {

using namespace qfh;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kUnitBytes = 8 * 1024 * 1024;

std::shared_ptr<const std::vector<std::uint8_t>> unit_bytes() {
  auto v = std::make_shared<std::vector<std::uint8_t>>(kUnitBytes);
  for (std::size_t i = 0; i < v->size(); ++i) (*v)[i] = static_cast<std::uint8_t>(i * 31);
  return v;
}

// The controller's side: reads payloads and counts units whose last chunk arrived.
struct Counter {
  transport::ChannelReader reader;
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t units = 0;
  bool ended = false;

  static base::Task<void> read_all(Counter* self) {
    for (;;) {
      auto p = co_await transport::channel_reader(self->reader);
      std::lock_guard lock(self->mutex);
      if (!p) {
        self->ended = true;
        self->cv.notify_all();
        co_return;
      }
      auto* chunk = std::get_if<transport::Chunk>(&p->value);
      if (chunk && chunk->last) {
        ++self->units;
        self->cv.notify_all();
      }
    }
  }
  bool wait_units(std::uint64_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 60s, [&] { return units >= n || ended; });
    return units >= n;
  }
};

// Stops a task and waits until it has ended, so that nothing it uses goes away under it.
void stop_and_join(base::Runtime& rt, base::TaskHandle& task) {
  task.stop();
  std::promise<void> done;
  auto f = done.get_future();
  asio::co_spawn(boost::asio::make_strand(rt.executor()), task.join(),
                 [&](std::exception_ptr) { done.set_value(); });
  f.wait();
}

struct Channel {
  base::Runtime rt{4};
  transport::ChannelReader host_reader;
  transport::ChannelWriter host_writer;
  transport::ChannelWriter controller_writer;
  Counter counter;
  base::TaskHandle reading;

  Channel() {
    auto made = testing::make_loopback_channels(rt);
    if (!made) std::abort();
    std::tie(host_reader, host_writer) = transport::split_channel(std::move(made->host));
    std::tie(counter.reader, controller_writer) =
        transport::split_channel(std::move(made->controller));
    reading = base::spawn(rt.executor(), Counter::read_all(&counter));
  }
  ~Channel() {
    host_reader = transport::ChannelReader{};
    stop_and_join(rt, reading);
  }
};

void BM_HostSender8MiBUnits(benchmark::State& state) {
  Channel ch;
  auto ex = ch.rt.executor();
  auto units = std::make_shared<media::ScreenUnitQueue>(ex, 1);
  auto outbound = std::make_shared<session::OutboundQueue>(ex, session::kOutboundQueueLen);
  auto bulk = std::make_shared<session::BulkQueue>(ex, session::kBulkQueueLen);
  auto [alive, alive_rx] = session::SenderAlive::make(ex);
  session::SenderInputs in{std::move(ch.host_writer),
                           30000ms,
                           15000ms,
                           units,
                           nullptr,
                           outbound,
                           bulk,
                           std::make_shared<media::ScreenControl>(),
                           std::move(alive)};
  auto sender = base::spawn(ex, session::host_sender(std::move(in)));
  auto bytes = unit_bytes();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!units->send_blocking({media::ScreenUnit::Kind::H264, bytes}))
      state.SkipWithError("sender ended");
    if (!ch.counter.wait_units(++sent)) state.SkipWithError("unit did not arrive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUnitBytes));
  outbound->close();
  stop_and_join(ch.rt, sender);
}

void BM_PlainChunkLoop8MiBUnits(benchmark::State& state) {
  Channel ch;
  auto bytes = unit_bytes();
  auto send_unit = [](transport::ChannelWriter* writer, const std::vector<std::uint8_t>* data,
                      std::uint32_t id) -> base::Task<bool> {
    const auto count = *session::chunk_count(data->size());
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t from = std::size_t{i} * transport::kChunkMaxData;
      const std::size_t len = std::min(transport::kChunkMaxData, data->size() - from);
      auto ok = co_await transport::send_chunk(*writer, transport::ChunkKind::H264Unit, id,
                                               static_cast<std::uint16_t>(i), i + 1 == count,
                                               base::ByteView(data->data() + from, len));
      if (!ok) co_return false;
    }
    co_return true;
  };
  std::uint32_t id = 0;
  for (auto _ : state) {
    std::promise<bool> done;
    auto f = done.get_future();
    asio::co_spawn(boost::asio::make_strand(ch.rt.executor()),
                   send_unit(&ch.host_writer, bytes.get(), id++),
                   [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    if (!f.get()) state.SkipWithError("send failed");
    if (!ch.counter.wait_units(id)) state.SkipWithError("unit did not arrive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUnitBytes));
}

BENCHMARK(BM_HostSender8MiBUnits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainChunkLoop8MiBUnits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
