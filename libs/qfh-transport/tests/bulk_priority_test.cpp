// Key presses over a slow link that an upload fills: the controller's arrangement (one channel
// writer shared under one lock by the file sender and the input) on our channel over TCP through
// the link lab. A key press waits behind the file frame in progress and little else.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/messages.hpp"

#include "key_times.hpp"
#include "link_lab.hpp"
#include "run_task.hpp"

namespace qfh::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using M = ChannelMessage;

constexpr std::size_t kFileChunk = kChunkMaxData;  // as the file sender cuts them

using testing::percentile;

// The key presses' one-way times, and the file data the host read.
struct KeyTimes : testing::KeyTimes {
  std::atomic<std::uint64_t> file_bytes{0};
};

// The host's end: notes when each key press and how much file data arrived.
base::Task<void> host_reads(ChannelReader& reader, KeyTimes& times) {
  for (;;) {
    auto got = co_await channel_reader(reader);
    if (!got) co_return;
    if (const auto* chunk = std::get_if<Chunk>(&got->value)) {
      times.file_bytes += chunk->data.size();
      continue;
    }
    const auto* m = std::get_if<ChannelMessage>(&got->value);
    const auto* input = m ? std::get_if<M::Input>(&m->value) : nullptr;
    const auto* key = input ? std::get_if<InputEvent::Key>(&input->event.value) : nullptr;
    if (!key || !key->pressed) continue;
    std::lock_guard lock(times.mutex);
    times.arrived[key->vk] = Clock::now();
  }
}

// The controller's sending side: one writer, one lock for every sender.
struct Sending {
  explicit Sending(base::Executor ex, ChannelWriter w) : lock(ex), writer(std::move(w)) {}
  base::AsyncMutex lock;
  ChannelWriter writer;

  base::Task<bool> send(const ChannelPayload& payload) {
    auto guard = co_await lock.lock();
    auto sent = co_await send_payload(writer, payload);
    co_return sent.has_value();
  }
};

// File data in chunks of `chunk` bytes, until `stop`.
base::Task<void> upload(Sending& out, std::atomic<bool>& stop, std::size_t chunk) {
  const Bytes data(chunk, 0x5a);
  for (std::uint32_t index = 0; !stop.load(); ++index) {
    ChannelPayload chunk(
        Chunk{ChunkKind::FileData, 7, static_cast<std::uint16_t>(index), false, data});
    if (!co_await out.send(chunk)) co_return;
  }
}

// Presses keys `first`.. `first + count - 1`, one every 150 ms, each pressed and released.
base::Task<bool> type(Sending& out, KeyTimes& times, std::uint32_t first, std::uint32_t count) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (std::uint32_t k = first; k < first + count; ++k) {
    {
      std::lock_guard lock(times.mutex);
      times.sent[k] = Clock::now();
    }
    for (bool down : {true, false}) {
      ChannelPayload press(M(M::Input{InputEvent{InputEvent::Key{k, down}}}));
      if (!co_await out.send(press)) co_return false;
    }
    tick.expires_after(150ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return true;
}

base::Task<bool> joined(base::TaskHandle task) {
  co_await task.join();
  co_return true;
}

// The test's tasks, stopped and waited for before the locals they use go (an assertion that
// leaves early included): the runtime's threads would otherwise run them on freed frames.
struct RunningTasks {
  base::Runtime& rt;
  std::deque<base::TaskHandle> tasks;  // references to them stay as more are added
  base::TaskHandle& add(base::TaskHandle task) { return tasks.emplace_back(std::move(task)); }
  ~RunningTasks() {
    for (auto& task : tasks) task.stop();
    for (auto& task : tasks) (void)testing::run_task(rt, joined(task));
  }
};

// The key presses' one-way times on an idle session and beside an upload in chunks of
// `chunk` bytes, over a link of `spec`, and the upload's rate meanwhile.
// `max_unsent` is the most the controller's socket held unsent, looked at every 2 ms while the
// keys were pressed beside the upload.
struct TypingBesideUpload {
  std::vector<double> idle, loaded;
  double file_mbit = 0;
  int max_unsent = 0;
};

void type_beside_upload(const testing::LinkSpec& spec, std::size_t chunk, std::uint32_t presses,
                        TypingBesideUpload& result) {
  testing::LinkLab lab(spec);
  ASSERT_TRUE(lab.ok()) << lab.error();
  base::Runtime rt(2, 1);
  constexpr std::uint16_t kPort = 7340;
  // The sockets live in the namespaces they were made in, whichever thread uses them.
  auto acceptor = testing::run_in_netns(lab.ns("a"), [&] {
                    return std::make_unique<tcp::acceptor>(
                        rt.executor(),
                        tcp::endpoint(asio::ip::make_address_v4(testing::LinkLab::kHost), kPort));
                  }).get();
  auto connected = testing::run_in_netns(lab.ns("b"), [&] {
    tcp::socket socket(rt.executor());
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4(testing::LinkLab::kHost), kPort), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    return std::make_pair(std::move(socket), ec);
  });
  boost::system::error_code ec;
  tcp::socket host_socket = acceptor->accept(ec);
  ASSERT_FALSE(ec) << ec.message();
  host_socket.set_option(tcp::no_delay(true));
  auto [controller_socket, connect_error] = connected.get();
  ASSERT_FALSE(connect_error) << connect_error.message();
  // The same socket, to look at from the test while the channel owns it.
  const int probe = ::dup(controller_socket.native_handle());
  ASSERT_GE(probe, 0);
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } probe_closed{probe};

  const Identity host_id = Identity::generate(), controller_id = Identity::generate();
  auto host_hand = [&]() -> base::Task<TransportResult<SecureChannel>> {
    co_return co_await respond_handshake(PathStream::tcp(std::move(host_socket)), host_id);
  };
  auto controller_hand = [&]() -> base::Task<TransportResult<SecureChannel>> {
    co_return co_await secure_handshake(PathStream::tcp(std::move(controller_socket)),
                                        controller_id);
  };
  auto host_done =
      std::async(std::launch::async, [&] { return testing::run_task(rt, host_hand()); });
  auto controller_channel = testing::run_task(rt, controller_hand());
  auto host_channel = host_done.get();
  ASSERT_TRUE(host_channel && controller_channel);
  auto [host_reader, host_writer] = split_channel(std::move(*host_channel));
  auto [controller_reader, controller_writer] = split_channel(std::move(*controller_channel));
  KeyTimes times;
  Sending out(rt.executor(), std::move(controller_writer));
  std::atomic<bool> stop{false};
  RunningTasks running{rt, {}};
  base::TaskHandle& reading =
      running.add(base::spawn(asio::make_strand(rt.executor()), host_reads(host_reader, times)));

  // An idle session first, then the same with the upload filling the link.
  ASSERT_TRUE(testing::run_task(rt, type(out, times, 0, presses), 60s));
  base::TaskHandle& uploading =
      running.add(base::spawn(asio::make_strand(rt.executor()), upload(out, stop, chunk)));
  std::this_thread::sleep_for(1500ms);  // the link is full and the path's rate known
  const std::uint64_t file_before = times.file_bytes.load();
  const auto typing_started = Clock::now();
  std::atomic<bool> typed{false};
  std::jthread looking([&] {
    while (!typed.load()) {
      int unsent = 0;
      if (::ioctl(probe, SIOCOUTQNSD, &unsent) == 0)
        result.max_unsent = std::max(result.max_unsent, unsent);
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool all_typed = testing::run_task(rt, type(out, times, 1000, presses), 120s);
  typed = true;
  looking.join();
  ASSERT_TRUE(all_typed);
  const double seconds = std::chrono::duration<double>(Clock::now() - typing_started).count();
  result.file_mbit = static_cast<double>(times.file_bytes.load() - file_before) * 8 / seconds / 1e6;
  stop = true;
  std::this_thread::sleep_for(1s);  // the last key presses' arrival, the upload's last frame
  uploading.stop();
  (void)testing::run_task(rt, joined(uploading));
  reading.stop();

  result.idle = times.one_way_ms(0, presses);
  result.loaded = times.one_way_ms(1000, 1000 + presses);
  ASSERT_EQ(result.idle.size(), presses);
  ASSERT_EQ(result.loaded.size(), presses) << "key presses lost beside the upload";
  std::printf(
      "%s: key press to host, one way: idle median %.0f ms p95 %.0f ms; beside the upload median "
      "%.0f ms p95 %.0f ms; the upload at %.2f Mbit/s, at most %d bytes unsent\n",
      testing::describe(spec).c_str(), percentile(result.idle, 0.5), percentile(result.idle, 0.95),
      percentile(result.loaded, 0.5), percentile(result.loaded, 0.95), result.file_mbit,
      result.max_unsent);
}

TEST(BulkData, KeyPressesBesideAnUploadOverASlowLinkWaitAtMostTheFrameInProgress) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  const testing::LinkSpec spec{.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400};
  TypingBesideUpload got;
  type_beside_upload(spec, kFileChunk, 16, got);
  if (HasFatalFailure()) return;
  const auto& idle = got.idle;
  const auto& loaded = got.loaded;
  // The file data still fills the link while keys are pressed.
  EXPECT_GE(got.file_mbit, 3.5);
  // A key press waits for the rest of the file frame in progress (96 ms at this rate) and
  // little more: the path holds a short queue of file data. With the queue the bound allows
  // other data (40 ms) the slowest presses came 60 ms later than that. Half a round trip is
  // left for a loaded machine.
  const double frame_ms = (kFileChunk + 40) * 8.0 / spec.rate_kbit;
  EXPECT_LE(percentile(loaded, 0.5), percentile(idle, 0.5) + frame_ms);
  EXPECT_LE(loaded.back(), percentile(idle, 0.5) + frame_ms + spec.round_trip_ms / 2.0);
}

// A lossy link keeps the congestion window below what the link could carry, and the kernel
// holds back what the window has no room for. A key press waits behind all of that, so file
// data leaves little of it: two segments at this rate.
TEST(BulkData, KeyPressesBesideAnUploadOverALossyLinkWaitBehindLittleUnsentData) {
  if (auto why = testing::LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  const testing::LinkSpec spec{
      .round_trip_ms = 100, .rate_kbit = 5000, .queue_ms = 400, .loss_percent = 1};
  TypingBesideUpload got;
  // Pieces as the file sender cuts them for a path this slow.
  type_beside_upload(spec, 4096, 40, got);
  if (HasFatalFailure()) return;
  EXPECT_GE(got.file_mbit, 0.5) << "the upload stalled";
  // Without the limit the socket held 10-20 KiB unsent, 50-100 ms at the window's pace. A
  // third segment covers a burst in the measured rate and a key press's bytes.
  EXPECT_LE(got.max_unsent, 3 * 1448);
}

}  // namespace
}  // namespace qfh::transport
