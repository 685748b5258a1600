#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <boost/asio/strand.hpp>

#include "eventually.hpp"
#include "loopback_channel.hpp"
#include "qfh/base/log.hpp"
#include "qfh/media/reassembly.hpp"
#include "qfh/media/units.hpp"
#include "qfh/session/host.hpp"
#include "log_capture.hpp"

namespace qfh::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using base::Clock;
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::Chunk;
using transport::ChunkKind;
using M = ChannelMessage;

// The session library's lines from info up.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("qfh_session=info") {}
};

// The shared poll with this file's bound and a 2 ms step.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return qfh::testing::eventually(cond, limit, 2ms);
}

struct Received {
  ChannelPayload payload;
  Clock::time_point at;
};

// The controller's end: a reader task that collects every payload with its arrival time and
// can be held between payloads, and the way the reading ended.
struct Controller {
  transport::ChannelReader reader;
  transport::ChannelWriter writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> got;
  std::optional<transport::TransportError> end;
  std::shared_ptr<base::Watch<std::size_t>> limit;
  base::TaskHandle task;

  static Task<void> read_all(Controller* self) {
    for (;;) {
      // Held while the payloads read reach the limit.
      std::uint64_t seen = self->limit->version();
      std::size_t limit = self->limit->get();
      while (self->count() >= limit) std::tie(limit, seen) = co_await self->limit->changed(seen);
      auto p = co_await transport::channel_reader(self->reader);
      std::lock_guard lock(self->mutex);
      if (!p) {
        self->end = p.error();
        self->changed.notify_all();
        co_return;
      }
      self->got.push_back({std::move(*p), Clock::now()});
      self->changed.notify_all();
    }
  }
  void start(base::Executor ex) {
    limit = std::make_shared<base::Watch<std::size_t>>(ex, SIZE_MAX);
    task = base::spawn(ex, read_all(this));
  }
  // Reads no further once `n` payloads are in (SIZE_MAX: no limit).
  void hold_after(std::size_t n) { limit->set(n); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return got.size() >= n || end.has_value(); }) &&
           got.size() >= n;
  }
  bool wait_end(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return end.has_value(); });
  }
  std::vector<Received> snapshot() {
    std::lock_guard lock(mutex);
    return got;
  }
};

const ChannelMessage* message_of(const ChannelPayload& p) {
  return std::get_if<ChannelMessage>(&p.value);
}
const Chunk* chunk_of(const ChannelPayload& p) { return std::get_if<Chunk>(&p.value); }
template <class T>
bool is(const ChannelPayload& p) {
  auto* m = message_of(p);
  return m && std::holds_alternative<T>(m->value);
}

// A short text for failure messages: "Ping(1) chunk(k0 id2 i0) ...".
std::string describe(const std::vector<Received>& got) {
  std::string out;
  for (const auto& r : got) {
    if (auto* m = message_of(r.payload)) {
      out += std::string(transport::message_name(*m));
      if (auto* ping = std::get_if<M::Ping>(&m->value))
        out += "(" + std::to_string(ping->sequence) + ")";
    } else {
      auto* c = chunk_of(r.payload);
      out += "chunk(k" + std::to_string(static_cast<int>(c->kind)) + " id" + std::to_string(c->id) +
             " i" + std::to_string(c->index) + (c->last ? " last" : "") + ")";
    }
    out += " ";
  }
  return out;
}

struct Unit {
  ChunkKind kind;
  std::uint32_t id;
  std::vector<std::uint8_t> bytes;
  std::size_t chunks;
};

// Screen chunks put back together per kind, in arrival order of their last chunk.
std::vector<Unit> reassemble(const std::vector<Received>& got) {
  std::map<ChunkKind, media::ChunkReassembler> per_kind;
  std::map<ChunkKind, std::size_t> counts;
  std::vector<Unit> out;
  for (const auto& r : got) {
    auto* c = chunk_of(r.payload);
    if (!c || c->kind == ChunkKind::FileData) continue;
    ++counts[c->kind];
    auto done = per_kind[c->kind].push(c->id, c->index, c->last, c->data);
    EXPECT_TRUE(done) << "chunk id " << c->id << " index " << c->index;
    if (done && *done) {
      out.push_back({c->kind, c->id, std::move(**done), counts[c->kind]});
      counts[c->kind] = 0;
    }
  }
  return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> pattern(std::size_t n, std::uint8_t seed) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*v)[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// A screen-producing thread, ended however the test ends: the queue closes, the thread is joined.
struct ScreenThread {
  std::shared_ptr<media::ScreenUnitQueue> units;
  std::thread thread;
  ~ScreenThread() {
    units->close();
    if (thread.joinable()) thread.join();
  }
};

// One host sender over the loopback Noise channel, with its queues and the controller's end.
struct Rig {
  base::Runtime rt{3};
  transport::ChannelReader host_reader;  // held so that the path stays open
  transport::ChannelWriter host_writer;
  Controller controller;
  std::shared_ptr<media::ScreenUnitQueue> units;
  std::shared_ptr<CursorWatch> cursor;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<BulkQueue> bulk;
  std::shared_ptr<media::ScreenControl> control = std::make_shared<media::ScreenControl>();
  SenderAlive::Receiver alive;
  std::shared_ptr<SenderFailure> failure = std::make_shared<SenderFailure>();
  base::TaskHandle sender;

  explicit Rig(testing::LoopbackOptions options = {}, std::size_t unit_capacity = 1) {
    auto made = testing::make_loopback_channels(rt, options);
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();
    }
    std::tie(host_reader, host_writer) = transport::split_channel(std::move(made->host));
    std::tie(controller.reader, controller.writer) =
        transport::split_channel(std::move(made->controller));
    units = std::make_shared<media::ScreenUnitQueue>(rt.executor(), unit_capacity);
    cursor = std::make_shared<CursorWatch>(rt.executor(), media::CursorState{});
    outbound = std::make_shared<OutboundQueue>(rt.executor(), kOutboundQueueLen);
    bulk = std::make_shared<BulkQueue>(rt.executor(), kBulkQueueLen);
  }
  ~Rig() {
    if (sender) {
      sender.stop();
      join(sender);
    }
    if (controller.task) {
      controller.task.stop();
      join(controller.task);
    }
  }
  void join(base::TaskHandle& h) {
    std::promise<void> done;
    auto f = done.get_future();
    asio::co_spawn(boost::asio::make_strand(rt.executor()), h.join(),
                   [&](std::exception_ptr) { done.set_value(); });
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end";
      std::abort();
    }
  }
  void start(std::chrono::milliseconds idle = 60s, std::chrono::milliseconds send_timeout = 30s,
             bool with_cursor = true) {
    auto [tx, rx] = SenderAlive::make(rt.executor());
    alive = std::move(rx);
    SenderInputs in{std::move(host_writer),
                    send_timeout,
                    idle,
                    units,
                    with_cursor ? cursor : nullptr,
                    outbound,
                    bulk,
                    control,
                    std::move(tx),
                    failure};
    sender = base::spawn(rt.executor(), host_sender(std::move(in)));
  }
  bool sender_ended(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return sender.finished(); }, limit);
  }
  void put(ChannelMessage m) { ASSERT_TRUE(outbound->try_send(std::move(m))); }
  void put_unit(media::ScreenUnit::Kind kind,
                std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    ASSERT_TRUE(units->try_send({kind, std::move(bytes)}));
  }
  // From the test thread, waiting for room.
  bool put_unit_waiting(media::ScreenUnit::Kind kind,
                        std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    return units->send_blocking({kind, std::move(bytes)});
  }
};

// The sender counts a unit's bytes once its last write has finished, which can be after the
// controller read that chunk: the count, once it reaches `want` (or the wait runs out).
std::uint64_t bytes_sent_settled(Rig& rig, std::uint64_t want) {
  (void)eventually([&] { return rig.control->bytes_sent.load() >= want; });
  return rig.control->bytes_sent.load();
}

TEST(HostSender, ChunkCountRefusesMoreChunksThanAU16IndexNumbers) {
  const struct {
    std::uint64_t length;
    std::optional<std::uint32_t> count;
  } cases[] = {
      {0, 1},
      {1, 1},
      {60000, 1},
      {60001, 2},
      {67108864, 1119},
      {65536ull * 60000, 65536},
      {65536ull * 60000 + 1, std::nullopt},
      {~0ull, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_count(c.length), c.count) << c.length;
}

// Every unit of the table arrives cut as the table says and puts back together byte for byte.
TEST(HostSender, CutsUnitsIntoChunksOfTheirKind) {
  using K = media::ScreenUnit::Kind;
  const struct {
    K kind;
    std::size_t length;
    std::size_t chunks;
    std::size_t last_size;
  } cases[] = {
      {K::Deflate, 0, 1, 0},      {K::H264, 60000, 1, 60000},
      {K::Qfhc, 60001, 2, 1},     {K::Deflate, 67108864, 1119, 67108864 - 1118 * 60000},
      {K::H264, 123457, 3, 3457},
  };
  Rig rig;
  rig.controller.start(rig.rt.executor());
  rig.start();
  std::size_t expected_payloads = 0;
  std::uint64_t expected_bytes = 0;
  for (const auto& c : cases) {
    auto bytes = pattern(c.length, static_cast<std::uint8_t>(c.length));
    ASSERT_TRUE(rig.put_unit_waiting(c.kind, bytes));
    expected_payloads += c.chunks;
    expected_bytes += c.length;
    ASSERT_TRUE(rig.controller.wait_count(expected_payloads, 60s)) << c.length;
    auto got = rig.controller.snapshot();
    // The chunks of this unit: indices 0.., `last` only on the final one, the kind of the unit.
    for (std::size_t i = 0; i < c.chunks; ++i) {
      auto* chunk = chunk_of(got[expected_payloads - c.chunks + i].payload);
      ASSERT_NE(chunk, nullptr);
      EXPECT_EQ(chunk->kind, static_cast<ChunkKind>(c.kind));
      EXPECT_EQ(chunk->index, i);
      EXPECT_EQ(chunk->last, i + 1 == c.chunks);
      EXPECT_EQ(chunk->data.size(), i + 1 == c.chunks ? c.last_size : 60000u);
    }
    auto units = reassemble(got);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back().chunks, c.chunks);
    EXPECT_TRUE(units.back().bytes == *bytes) << c.length;
  }
  EXPECT_EQ(bytes_sent_settled(rig, expected_bytes), expected_bytes);
  EXPECT_EQ(rig.controller.snapshot().size(), expected_payloads);  // nothing else was sent
}

// Frame ids count every unit taken, also one cut short when the controller switches to a
// stream codec; bytes_sent counts the full length of each, sent or cut.
TEST(HostSender, FrameIdsAndBytesCountEveryUnitTaken) {
  using K = media::ScreenUnit::Kind;
  Rig rig(testing::LoopbackOptions{4096});
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(rig.put_unit_waiting(K::Deflate, pattern(100, 1)));
  ASSERT_TRUE(rig.put_unit_waiting(K::H264, pattern(70000, 2)));
  ASSERT_TRUE(rig.controller.wait_count(3));
  // A ten-chunk deflate frame; the controller pauses after its first chunk, switches to QFHC,
  // and reads on: the frame stops short of its last chunk.
  rig.controller.hold_after(4);
  const std::size_t cut_length = 600000;
  ASSERT_TRUE(rig.put_unit_waiting(K::Deflate, pattern(cut_length, 3)));
  ASSERT_TRUE(rig.controller.wait_count(4));
  rig.control->stream_mode = 1;
  rig.control->codec_choice = 2;
  rig.controller.hold_after(SIZE_MAX);
  ASSERT_TRUE(rig.put_unit_waiting(K::Qfhc, pattern(5, 4)));
  // A deflate frame queued after the switch is dropped before its first chunk.
  ASSERT_TRUE(rig.put_unit_waiting(K::Deflate, pattern(50, 5)));
  ASSERT_TRUE(rig.put_unit_waiting(K::H264, pattern(10, 6)));
  ASSERT_TRUE(eventually([&] {
    auto got = rig.controller.snapshot();
    return !got.empty() && chunk_of(got.back().payload) && chunk_of(got.back().payload)->id == 5;
  }));
  auto got = rig.controller.snapshot();
  std::vector<std::uint32_t> ids;
  std::size_t cut_chunks = 0;
  for (const auto& r : got) {
    auto* c = chunk_of(r.payload);
    ASSERT_NE(c, nullptr) << describe(got);
    if (ids.empty() || ids.back() != c->id) ids.push_back(c->id);
    if (c->id == 2) {
      ++cut_chunks;
      EXPECT_FALSE(c->last);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 5})) << describe(got);
  EXPECT_GE(cut_chunks, 1u);
  EXPECT_LT(cut_chunks, 10u);
  auto units = reassemble(got);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[2].id, 3u);
  EXPECT_EQ(units[2].kind, ChunkKind::QfhcUnit);
  const std::uint64_t total = 100u + 70000 + cut_length + 5 + 50 + 10;
  EXPECT_EQ(bytes_sent_settled(rig, total), total);
}

// Everything waiting at the start: outbound messages one per turn, then the cursor, then the
// screen unit, then bulk.
TEST(HostSender, StrictPriorityOfTheSources) {
  Rig rig;
  for (std::uint32_t i = 1; i <= 3; ++i) rig.put(M::Ping{i});
  rig.cursor->set(media::CursorState{std::nullopt, 0, media::CursorPosition{5, 6, true}});
  rig.put_unit(media::ScreenUnit::Kind::H264, pattern(1000, 9));
  ASSERT_TRUE(rig.bulk->try_send(ChannelMessage{M::Ping{100}}));
  ASSERT_TRUE(rig.bulk->try_send(Chunk{ChunkKind::FileData, 7, 0, true, {1, 2, 3}}));
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(rig.controller.wait_count(7));
  auto got = rig.controller.snapshot();
  ASSERT_EQ(got.size(), 7u) << describe(got);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(is<M::Ping>(got[i].payload)) << describe(got);
    EXPECT_EQ(std::get<M::Ping>(message_of(got[i].payload)->value).sequence, i + 1);
  }
  ASSERT_TRUE(is<M::CursorPosition>(got[3].payload)) << describe(got);
  EXPECT_EQ(std::get<M::CursorPosition>(message_of(got[3].payload)->value),
            (M::CursorPosition{5, 6, true}));
  auto* unit = chunk_of(got[4].payload);
  ASSERT_TRUE(unit && unit->kind == ChunkKind::H264Unit) << describe(got);
  ASSERT_TRUE(is<M::Ping>(got[5].payload)) << describe(got);
  auto* file = chunk_of(got[6].payload);
  ASSERT_TRUE(file && file->kind == ChunkKind::FileData && file->id == 7) << describe(got);
}

// A screen unit's credit lets the queued bulk messages out before the next wait, ahead of a
// second unit that is already waiting.
TEST(HostSender, UnitCreditSendsBulkBeforeTheNextWait) {
  Rig rig({}, 2);
  for (std::uint32_t i = 0; i < 20; ++i)
    ASSERT_TRUE(rig.bulk->try_send(ChannelMessage{M::Ping{i}}));
  rig.put_unit(media::ScreenUnit::Kind::Qfhc, pattern(10000, 1));
  rig.put_unit(media::ScreenUnit::Kind::Qfhc, pattern(10, 2));
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(rig.controller.wait_count(22));
  auto got = rig.controller.snapshot();
  ASSERT_TRUE(chunk_of(got[0].payload)) << describe(got);
  for (std::size_t i = 1; i <= 20; ++i) ASSERT_TRUE(is<M::Ping>(got[i].payload)) << describe(got);
  auto* second = chunk_of(got[21].payload);
  ASSERT_TRUE(second && second->id == 1) << describe(got);
}

// A screen producer that never pauses still leaves queued file chunks at least 256 KiB per unit.
TEST(HostSender, FileChunksGetCreditBesideANeverPausingScreen) {
  Rig rig;
  for (std::uint32_t i = 0; i < 32; ++i)
    ASSERT_TRUE(
        rig.bulk->try_send(Chunk{ChunkKind::FileData, 1, static_cast<std::uint16_t>(i), i == 31,
                                 transport::Bytes(60000, static_cast<std::uint8_t>(i))}));
  ScreenThread screen{rig.units, std::thread([&rig] {
                        for (std::uint8_t n = 0;
                             rig.put_unit_waiting(media::ScreenUnit::Kind::H264, pattern(1000, n));
                             ++n) {}
                      })};
  ASSERT_TRUE(
      eventually([&] { return !rig.units->has_room(); }));  // the screen is ahead from the start
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(eventually([&] {
    auto got = rig.controller.snapshot();
    return std::count_if(got.begin(), got.end(), [](const Received& r) {
             auto* c = chunk_of(r.payload);
             return c && c->kind == ChunkKind::FileData;
           }) == 32;
  }));
  rig.units->close();
  screen.thread.join();
  // Between two screen units, while file data was queued, at least 262144 bytes of it.
  auto got = rig.controller.snapshot();
  std::vector<std::uint64_t> file_bytes_after_unit;
  std::uint64_t file_total = 0;
  for (const auto& r : got) {
    auto* c = chunk_of(r.payload);
    if (!c) continue;
    if (c->kind == ChunkKind::FileData) {
      file_total += c->data.size();
      if (!file_bytes_after_unit.empty()) file_bytes_after_unit.back() += c->data.size();
    } else if (file_total < 32u * 60000) {
      file_bytes_after_unit.push_back(0);
    }
  }
  ASSERT_GE(file_bytes_after_unit.size(), 2u) << describe(got);
  file_bytes_after_unit.pop_back();  // the gap in which the file data ran out
  for (auto b : file_bytes_after_unit) EXPECT_GE(b, kMinBulkCredit) << describe(got);
}

// On a slow path the credit after a unit does not hold the next picture back for long: once
// the credit has run a while and the file data has had more bytes than the unit, a waiting unit
// goes at the next chunk boundary. The file data still gets its bytes and arrives whole.
TEST(HostSender, WaitingUnitCutsTheCreditShortOnASlowPath) {
  testing::LoopbackOptions options;
  options.socket_buffer = 16384;
  Rig rig(options);
  constexpr std::uint32_t kChunks = 32;
  constexpr std::size_t kChunkBytes = 10000;  // 27 of them make the credit after a small unit
  for (std::uint32_t i = 0; i < kChunks; ++i)
    ASSERT_TRUE(rig.bulk->try_send(
        Chunk{ChunkKind::FileData, 1, static_cast<std::uint16_t>(i), i + 1 == kChunks,
              transport::Bytes(kChunkBytes, static_cast<std::uint8_t>(i))}));
  rig.put_unit(media::ScreenUnit::Kind::Qfhc, pattern(1000, 1));
  // A reader that takes one payload every 20 ms: about 1.5 s for all of it.
  rig.controller.start(rig.rt.executor());
  rig.controller.hold_after(1);
  rig.start();
  ASSERT_TRUE(rig.controller.wait_count(1));
  // The next picture waits from the start, as a busy screen's does.
  ASSERT_TRUE(rig.put_unit_waiting(media::ScreenUnit::Kind::Qfhc, pattern(1000, 2)));
  for (std::size_t n = 2; n <= kChunks + 2 && rig.controller.count() < kChunks + 2; ++n) {
    std::this_thread::sleep_for(20ms);
    rig.controller.hold_after(n);
  }
  rig.controller.hold_after(SIZE_MAX);
  ASSERT_TRUE(rig.controller.wait_count(kChunks + 2)) << describe(rig.controller.snapshot());
  const auto got = rig.controller.snapshot();
  std::size_t file_before_second = 0, file_total = 0;
  bool second_seen = false;
  for (const auto& r : got) {
    const auto* c = chunk_of(r.payload);
    ASSERT_TRUE(c) << describe(got);
    if (c->kind == ChunkKind::FileData) {
      EXPECT_EQ(c->index, file_total) << "file chunks in order";
      ++file_total;
      if (!second_seen) ++file_before_second;
    } else if (c->id == 1) {
      second_seen = true;
    }
  }
  ASSERT_TRUE(second_seen) << describe(got);
  EXPECT_EQ(file_total, kChunks);
  // The whole credit would be 27 chunks; the socket buffers hold a few ahead of the cut.
  EXPECT_GE(file_before_second, 1u) << describe(got);
  EXPECT_LE(file_before_second, 18u) << describe(got);
}

TEST(HostSender, CursorChangesSendOnlyWhatChanged) {
  Rig rig;
  rig.controller.start(rig.rt.executor());
  const auto idle = 1000ms;
  rig.start(idle);
  media::CursorImage image{2, 3, 1, 1, {9, 8, 7}};
  media::CursorState state{image, 1, media::CursorPosition{10, 20, true}};
  rig.cursor->set(state);
  ASSERT_TRUE(rig.controller.wait_count(2));
  auto got = rig.controller.snapshot();
  ASSERT_EQ(got.size(), 2u) << describe(got);
  ASSERT_TRUE(is<M::CursorImage>(got[0].payload)) << describe(got);
  EXPECT_EQ(std::get<M::CursorImage>(message_of(got[0].payload)->value),
            (M::CursorImage{2, 3, 1, 1, {9, 8, 7}}));
  ASSERT_TRUE(is<M::CursorPosition>(got[1].payload));

  // The same serial and position again, well inside the interval: nothing is sent, yet the
  // keepalive is due a whole interval after it.
  std::this_thread::sleep_for(idle / 2);
  const auto repeated_at = Clock::now();
  rig.cursor->set(state);
  ASSERT_TRUE(rig.controller.wait_count(3));
  got = rig.controller.snapshot();
  ASSERT_TRUE(is<M::Keepalive>(got[2].payload)) << describe(got);
  EXPECT_GE(got[2].at - repeated_at, idle);

  // A new shape: only the image. A changed visible flag: only the position.
  state.shape->width = 4;
  state.shape_serial = 2;
  rig.cursor->set(state);
  ASSERT_TRUE(rig.controller.wait_count(4));
  state.position->visible = false;
  rig.cursor->set(state);
  ASSERT_TRUE(rig.controller.wait_count(5));
  got = rig.controller.snapshot();
  ASSERT_TRUE(is<M::CursorImage>(got[3].payload)) << describe(got);
  EXPECT_EQ(std::get<M::CursorImage>(message_of(got[3].payload)->value).width, 4);
  ASSERT_TRUE(is<M::CursorPosition>(got[4].payload)) << describe(got);
  EXPECT_EQ(std::get<M::CursorPosition>(message_of(got[4].payload)->value),
            (M::CursorPosition{10, 20, false}));
}

TEST(HostSender, KeepaliveAfterEachQuietInterval) {
  Rig rig;
  rig.controller.start(rig.rt.executor());
  const auto idle = 150ms;
  const auto started = Clock::now();
  rig.start(idle);
  ASSERT_TRUE(rig.controller.wait_count(3));
  auto got = rig.controller.snapshot();
  auto last = started;
  for (const auto& r : got) {
    ASSERT_TRUE(is<M::Keepalive>(r.payload)) << describe(got);
    // Arrival times carry the reader's latency, so allow a quarter of the interval.
    EXPECT_GE(r.at - last, idle * 3 / 4);
    last = r.at;
  }
}

TEST(HostSender, NoKeepaliveWhileTrafficFlows) {
  Rig rig;
  rig.controller.start(rig.rt.executor());
  rig.start(1500ms);
  for (std::uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(rig.outbound->try_send(M::Ping{i}));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rig.controller.wait_count(100));
  auto got = rig.controller.snapshot();
  for (const auto& r : got) EXPECT_TRUE(is<M::Ping>(r.payload)) << describe(got);
}

// The screen loop feeds the sender; the controller inflates what arrives; a Bye ends it all.
TEST(HostSender, FedByTheScreenLoopThenEndedByBye) {
  Rig rig;
  media::ScreenLoopArgs args;
  args.capture_factory = [] { return std::make_unique<media::SyntheticSource>(320, 240); };
  args.units = rig.units;
  args.cursor = rig.cursor;
  args.control = rig.control;
  std::promise<void> loop_returned;
  auto returned = loop_returned.get_future();
  ScreenThread screen{rig.units, std::thread([&loop_returned, args = std::move(args)]() mutable {
                        media::screen_thread_main(std::move(args));
                        loop_returned.set_value();
                      })};
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(eventually([&] { return reassemble(rig.controller.snapshot()).size() >= 3; }, 20s));
  rig.put(M::Ping{1});
  rig.put(M::Bye{"sharing was stopped on the host"});
  rig.outbound->try_send(M::Ping{2});  // fails once the sender has ended
  ASSERT_TRUE(rig.controller.wait_end());
  EXPECT_EQ(rig.controller.end->kind, transport::TransportError::Kind::Closed)
      << rig.controller.end->display();
  ASSERT_EQ(returned.wait_for(20s), std::future_status::ready);
  screen.thread.join();

  auto got = rig.controller.snapshot();
  auto units = reassemble(got);
  for (const auto& u : units) {
    ASSERT_EQ(u.kind, ChunkKind::DeflateFrame);
    auto frame = media::decode_deflate_frame(u.bytes);
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->width(), 320u);
    EXPECT_EQ(frame->height(), 240u);
  }
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const Received& r) { return is<M::CursorImage>(r.payload); }));
  // Ping 1 before the Bye, which is the last payload; Ping 2 never goes.
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(is<M::Bye>(got.back().payload)) << describe(got);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const Received& r) { return is<M::Ping>(r.payload); }),
            1)
      << describe(got);
  EXPECT_TRUE(rig.sender_ended());
  EXPECT_FALSE(rig.units->is_open());
  EXPECT_FALSE(rig.outbound->is_open());
  EXPECT_FALSE(rig.bulk->is_open());
}

TEST(HostSender, ByeGoesAfterWhatWasQueuedAndNothingAfterIt) {
  Rig rig;
  rig.put(M::Ping{1});
  rig.put(M::Ping{2});
  rig.put(M::Bye{"done"});
  rig.put(M::Ping{3});
  rig.put_unit(media::ScreenUnit::Kind::H264, pattern(10, 1));
  ASSERT_TRUE(rig.bulk->try_send(ChannelMessage{M::Ping{4}}));
  rig.controller.start(rig.rt.executor());
  rig.start();
  ASSERT_TRUE(rig.controller.wait_end());
  EXPECT_EQ(rig.controller.end->kind, transport::TransportError::Kind::Closed);
  auto got = rig.controller.snapshot();
  ASSERT_EQ(got.size(), 3u) << describe(got);
  EXPECT_TRUE(is<M::Ping>(got[0].payload));
  EXPECT_TRUE(is<M::Ping>(got[1].payload));
  ASSERT_TRUE(is<M::Bye>(got[2].payload));
  EXPECT_EQ(std::get<M::Bye>(message_of(got[2].payload)->value).reason, "done");
  EXPECT_TRUE(rig.sender_ended());
  EXPECT_FALSE(rig.outbound->try_send(M::Ping{5}));
}

// The controller stops reading: a chunk send times out after earlier chunks of the same unit
// went out; the session learns it through sender_alive and its next send.
TEST(HostSender, ControllerThatStopsReadingEndsTheSender) {
  LogCapture log;
  Rig rig(testing::LoopbackOptions{65536});
  rig.start(60s, 300ms);
  rig.put_unit(media::ScreenUnit::Kind::Qfhc, pattern(2'000'000, 1));
  ASSERT_TRUE(rig.sender_ended());
  EXPECT_EQ(log.with("WARN").size(), 1u);
  EXPECT_EQ(
      log.with("qfh_session::host: controller stopped reading (send timed out); ending session")
          .size(),
      1u);
  EXPECT_TRUE(rig.alive.closed());
  auto woke = [&]() -> Task<bool> { co_return !(co_await rig.alive.receive()).has_value(); };
  std::promise<bool> p;
  auto f = p.get_future();
  asio::co_spawn(boost::asio::make_strand(rig.rt.executor()), woke(),
                 [&](std::exception_ptr, bool v) { p.set_value(v); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The woken session finds the sender's reason.
  EXPECT_EQ(rig.failure->get(), std::optional<std::string>("send timed out"));
  EXPECT_FALSE(rig.outbound->try_send(M::Ping{1}));

  // What the controller finds when it reads at last: the first chunks of that unit, then
  // nothing more, since the sender gave up.
  rig.host_reader = transport::ChannelReader{};
  rig.controller.start(rig.rt.executor());
  ASSERT_TRUE(rig.controller.wait_end());
  auto got = rig.controller.snapshot();
  ASSERT_GE(got.size(), 1u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto* c = chunk_of(got[i].payload);
    ASSERT_TRUE(c && c->id == 0 && c->index == i && !c->last) << describe(got);
  }
}

TEST(HostSender, ControllerThatClosesItsSocketGivesSendFailed) {
  LogCapture log;
  Rig rig;
  rig.start();
  rig.controller.reader = transport::ChannelReader{};
  rig.controller.writer = transport::ChannelWriter{};
  for (std::uint32_t i = 0; i < 100000; ++i) {
    ChannelMessage ping = M::Ping{i};
    std::promise<bool> p;
    auto f = p.get_future();
    asio::co_spawn(boost::asio::make_strand(rig.rt.executor()), rig.outbound->send(std::move(ping)),
                   [&](std::exception_ptr, bool ok) { p.set_value(ok); });
    if (!f.get()) break;
  }
  ASSERT_TRUE(rig.sender_ended());
  auto lines = log.with("qfh_session::host: send failed; ending session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" e=\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_TRUE(log.with("WARN").empty());
  // The session's reason carries the system's text of the failed send.
  auto reason = rig.failure->get();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("the connection failed: ")) << *reason;
  EXPECT_GT(reason->size(), std::string_view("the connection failed: ").size());
}

TEST(HostSender, StoppingItsTaskClosesItsQueues) {
  Rig rig;
  rig.controller.start(rig.rt.executor());
  rig.start(60s, 30s, false);
  rig.put(M::Ping{1});
  ASSERT_TRUE(rig.controller.wait_count(1));
  EXPECT_TRUE(rig.units->is_open());
  rig.sender.stop();
  ASSERT_TRUE(rig.sender_ended());
  EXPECT_FALSE(rig.units->is_open());
  EXPECT_FALSE(rig.outbound->is_open());
  EXPECT_FALSE(rig.bulk->is_open());
  EXPECT_TRUE(rig.alive.closed());
  // The writer went with it: the controller reads the end of the path once the host's
  // reading half goes too.
  rig.host_reader = transport::ChannelReader{};
  ASSERT_TRUE(rig.controller.wait_end());
}

}  // namespace
}  // namespace qfh::session
