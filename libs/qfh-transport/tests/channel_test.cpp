#include "qfh/transport/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "qfh/base/log.hpp"
#include "run_task.hpp"
#include "stream_pair.hpp"
#include "log_capture.hpp"

namespace qfh::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using qfh::testing::UnixSocket;

// A channel test task may take up to a minute.
template <class T>
T run(base::Runtime& rt, Task<T> task, std::chrono::seconds limit = 60s) {
  return qfh::testing::run_task(rt, std::move(task), limit);
}

// The shared poll with this file's bound and a 5 ms step.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return qfh::testing::eventually(cond, limit, 5ms);
}

struct LogCapture : ::qfh::testing::LogCapture {
  using ::qfh::testing::LogCapture::LogCapture;
  // Lines containing "<target>: <message>", the message ending there or followed by its fields.
  std::size_t count(std::string_view target, std::string_view message) {
    const std::string needle = std::string(target) + ": " + std::string(message);
    std::size_t n = 0;
    for (const auto& l : lines()) {
      auto at = l.find(needle);
      if (at == std::string::npos) continue;
      const auto end = at + needle.size();
      if (end == l.size() || l[end] == ' ' || l[end] == '\n') ++n;
    }
    return n;
  }
};

// Faults a test injects into one end of a path, and what became of that end.
struct Faults {
  std::atomic<std::int64_t> blackhole_after{-1};   // written bytes after which writes vanish
  std::atomic<std::int64_t> fail_write_after{-1};  // written bytes after which the path breaks
  std::atomic<std::int64_t> fail_read_after{-1};   // read bytes after which the path breaks
  std::atomic<std::int64_t> written{0};
  std::atomic<std::int64_t> read{0};
  std::atomic<bool> cut{false};
  std::atomic<bool> shut_down{false};
  std::atomic<bool> destroyed{false};
};

// One end of a real socket path with injectable faults. A fault cuts the socket in both
// directions, as a broken network path would, so the peer notices too.
template <class Socket>
class TestStream final : public ByteStream {
 public:
  TestStream(Socket s, std::shared_ptr<Faults> f) : socket_(std::move(s)), faults_(std::move(f)) {
    socket_.non_blocking(true);
  }
  ~TestStream() override { faults_->destroyed = true; }

  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    const auto limit = faults_->fail_read_after.load();
    if (limit >= 0 && faults_->read.load() >= limit) {
      cut();
      co_return std::unexpected(IoError::from(std::make_error_code(std::errc::connection_reset)));
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(IoError::from(ec));
    faults_->read += static_cast<std::int64_t>(n);
    co_return n;
  }

  std::optional<std::expected<std::size_t, IoError>> try_read_some(
      std::span<std::uint8_t> buffer) override {
    const auto limit = faults_->fail_read_after.load();
    if (limit >= 0 && faults_->read.load() >= limit) {
      cut();
      return std::unexpected(IoError::from(std::make_error_code(std::errc::connection_reset)));
    }
    const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    if (n < 0)
      return std::unexpected(IoError::from(std::error_code(errno, std::system_category())));
    faults_->read += n;
    return static_cast<std::size_t>(n);
  }

  Task<std::expected<std::size_t, IoError>> write_some(ByteView data) override {
    const auto size = static_cast<std::int64_t>(data.size());
    const auto before = faults_->written.load();
    const auto fail = faults_->fail_write_after.load();
    if (fail >= 0 && before + size > fail) {
      cut();
      co_return std::unexpected(IoError::from(std::make_error_code(std::errc::broken_pipe)));
    }
    const auto hole = faults_->blackhole_after.load();
    if (hole >= 0 && before >= hole) {
      faults_->written += size;
      co_return data.size();
    }
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from(ec));
    faults_->written += static_cast<std::int64_t>(n);
    co_return n;
  }

  Task<std::expected<void, IoError>> flush() override { co_return std::expected<void, IoError>{}; }

  Task<std::expected<void, IoError>> shutdown() override {
    faults_->shut_down = true;
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return std::expected<void, IoError>{};
  }

 private:
  void cut() {
    faults_->cut = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  Socket socket_;
  std::shared_ptr<Faults> faults_;
};

struct PathEnds {
  std::unique_ptr<ByteStream> a, b;
  std::shared_ptr<Faults> fa = std::make_shared<Faults>(), fb = std::make_shared<Faults>();
};

PathEnds unix_path(base::Runtime& rt) {
  auto [x, y] = qfh::testing::unix_socket_pair(rt.executor());
  PathEnds p;
  p.a = PathStream::boxed(std::make_unique<TestStream<UnixSocket>>(std::move(x), p.fa));
  p.b = PathStream::boxed(std::make_unique<TestStream<UnixSocket>>(std::move(y), p.fb));
  return p;
}

PathEnds tcp_path(base::Runtime& rt) {
  auto [x, y] = qfh::testing::loopback_tcp_pair(rt.executor());
  PathEnds p;
  p.a = PathStream::boxed(std::make_unique<TestStream<tcp::socket>>(std::move(x), p.fa));
  p.b = PathStream::boxed(std::make_unique<TestStream<tcp::socket>>(std::move(y), p.fb));
  return p;
}

constexpr std::uint32_t kFiller = 0xFFFFFFFFu;

ChannelPayload numbered(std::uint32_t id) {
  const std::size_t size = id == kFiller ? 1 : (id * 977u) % 3000u + 1u;
  return Chunk{ChunkKind::FileData, id, 0, false, Bytes(size, static_cast<std::uint8_t>(id))};
}

// The id of a numbered payload, or kBroken when its content is not what was sent.
constexpr std::uint32_t kBroken = 0xEEEEEEEEu;
std::uint32_t id_of(const ChannelPayload& p) {
  auto* chunk = std::get_if<Chunk>(&p.value);
  if (!chunk) return kBroken;
  if (chunk->id != kFiller && numbered(chunk->id) != p) return kBroken;
  return chunk->id;
}

// One side of a channel: its halves, its arrival senders, and a background reader that
// records every numbered payload and the error that ended it.
struct Endpoint {
  ChannelReader reader;
  ChannelWriter writer;
  ArrivalSenders senders;
  std::mutex mutex;
  std::vector<std::uint32_t> ids;
  std::optional<TransportError> error;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> ended{false};
  base::TaskHandle reading;

  void start_reading(base::Executor ex) { reading = base::spawn(ex, read_all(this)); }
  // A coroutine with a parameter rather than a capturing lambda: the frame keeps `self`.
  static Task<void> read_all(Endpoint* self) {
    for (;;) {
      auto p = co_await channel_reader(self->reader);
      std::lock_guard lock(self->mutex);
      if (!p) {
        self->error = p.error();
        self->ended = true;
        co_return;
      }
      const std::uint32_t id = id_of(*p);
      if (id == kFiller) continue;
      self->ids.push_back(id);
      ++self->count;
    }
  }
  std::vector<std::uint32_t> received() {
    std::lock_guard lock(mutex);
    return ids;
  }
  std::string error_text() {
    std::lock_guard lock(mutex);
    return error ? error->display() : "";
  }
  // For failure messages: where this side stands.
  std::string state() {
    std::lock_guard lock(mutex);
    std::ostringstream out;
    out << "got " << ids.size() << " opened " << reader.opened() << " sent " << writer.sent()
        << " standby " << reader.has_standby() << " replay " << writer.has_replay() << " kept "
        << writer.kept_frames() << " error '" << (error ? error->display() : "") << "'";
    if (reader.link()) {
      out << " resuming " << reader.link()->resuming.get() << " resume_count "
          << reader.link()->resume_count.get().value_or(999999) << " record_sent "
          << reader.link()->record_sent.get() << " peer_count "
          << reader.link()->peer_count.get().value_or(999999);
    }
    return out.str();
  }
};

using EndpointPair = std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>>;

// A handshake over `path`, then the split, with a hand-over on both sides when asked for.
EndpointPair make_pair_over(base::Runtime& rt, PathEnds path, bool handover,
                            ChannelTimings t = {}) {
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto [ca, cb] = run(
      rt, [&]() -> Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [x, y] = co_await (secure_handshake(std::move(path.a), ia) &&
                                respond_handshake(std::move(path.b), ib));
        co_return std::pair{std::move(x), std::move(y)};
      }());
  EXPECT_TRUE(ca && cb);
  auto a = std::make_shared<Endpoint>(), b = std::make_shared<Endpoint>();
  HandoverSlots sa, sb;
  if (handover) {
    a->senders = spawn_handover(rt.executor(), sa, t);
    b->senders = spawn_handover(rt.executor(), sb, t);
  }
  std::tie(a->reader, a->writer) = split_channel(std::move(*ca), std::move(sa));
  std::tie(b->reader, b->writer) = split_channel(std::move(*cb), std::move(sb));
  return {a, b};
}

// Stops both background readers and waits until they have ended.
void stop_reading(base::Runtime& rt, EndpointPair& e) {
  for (auto* end : {e.first.get(), e.second.get()}) {
    if (!end->reading) continue;
    end->reading.stop();
    run(rt, [end]() -> Task<bool> {
      co_await end->reading.join();
      co_return true;
    }());
  }
}

// Stops the readers when a test ends, early returns included.
struct StopReading {
  base::Runtime& rt;
  EndpointPair& e;
  ~StopReading() { stop_reading(rt, e); }
};

void deliver(EndpointPair& e, PathEnds& path, bool keep_standby) {
  deliver_new_path(e.first->senders, FramedStream(std::move(path.a)), keep_standby);
  deliver_new_path(e.second->senders, FramedStream(std::move(path.b)), keep_standby);
}

// Sends `n` numbered payloads, awaiting `at(i)` before each; then keeps sending fillers, as a
// session's keepalives would, until the peer has all of them (bounded).
using Hook = std::function<Task<void>(std::uint32_t)>;
Task<TransportResult<void>> drive(Endpoint& me, Endpoint& peer, std::uint32_t n, Hook at = {}) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (at) co_await at(i);
    auto sent = co_await send_payload(me.writer, numbered(i));
    if (!sent) co_return sent;
  }
  for (int k = 0; k < 4000 && peer.count.load() < n && !peer.ended.load(); ++k) {
    co_await base::sleep_for(2ms);
    auto sent = co_await send_payload(me.writer, numbered(kFiller));
    if (!sent) co_return sent;
  }
  co_return TransportResult<void>{};
}

// Both drives meet at one payload number, so that both are still sending when the new path
// arrives and both writers move mid-stream.
struct Meeting {
  std::atomic<int> arrived{0};
  std::atomic<bool> done{false};
  // The first side to arrive waits; the second runs `then` and lets both go on.
  Task<void> meet(const std::function<void()>& then) {
    if (arrived.fetch_add(1) == 1) {
      then();
      done = true;
      co_return;
    }
    for (int k = 0; k < 10000 && !done.load(); ++k) co_await base::sleep_for(1ms);
  }
};

std::vector<std::uint32_t> sequence(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Both sides send `n` numbered payloads at once; both drives end well and each side receives
// the peer's payloads exactly once, in order.
void drive_both(base::Runtime& rt, EndpointPair& e, std::uint32_t n, const Hook& at_a,
                const Hook& at_b) {
  auto& [a, b] = e;
  auto results = run(rt, [&]() -> Task<std::pair<TransportResult<void>, TransportResult<void>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (drive(*a, *b, n, at_a) && drive(*b, *a, n, at_b));
    co_return std::pair{std::move(x), std::move(y)};
  }());
  ASSERT_TRUE(results.first) << results.first.error().display() << "\n"
                             << a->state() << "\n"
                             << b->state();
  ASSERT_TRUE(results.second) << results.second.error().display() << "\n"
                              << a->state() << "\n"
                              << b->state();
  ASSERT_TRUE(eventually([&] { return a->count.load() >= n && b->count.load() >= n; }))
      << a->state() << "\n"
      << b->state();
  EXPECT_EQ(a->received(), sequence(n));
  EXPECT_EQ(b->received(), sequence(n));
}

std::uint32_t read_id(base::Runtime& rt, Endpoint& e) {
  auto p = run(rt, channel_reader(e.reader));
  EXPECT_TRUE(p) << p.error().display();
  return p ? id_of(*p) : kBroken;
}

void send_id(base::Runtime& rt, Endpoint& e, std::uint32_t id) {
  auto r = run(rt, send_payload(e.writer, numbered(id)));
  EXPECT_TRUE(r) << r.error().display();
}

TEST(ChannelEngine, AdmissionMessagesThenSplitKeepCounting) {
  base::Runtime rt(2);
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto path = unix_path(rt);
  auto [ca, cb] = run(
      rt, [&]() -> Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [x, y] = co_await (secure_handshake(std::move(path.a), ia) &&
                                respond_handshake(std::move(path.b), ib));
        co_return std::pair{std::move(x), std::move(y)};
      }());
  ASSERT_TRUE(ca && cb);
  const ChannelPayload hello = ChannelMessage(ChannelMessage::Ping{7});
  ASSERT_TRUE(run(rt, write_sealed_message(*ca, hello)));
  auto got = run(rt, read_message(*cb));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, hello);
  // A move marker is no payload before the split.
  ca->sealer.plaintext().clear();
  auto marker = seal_frame(ca->sealer);
  ASSERT_TRUE(run(rt, write_prepared_frame(ca->stream, *marker)));
  auto refused = run(rt, read_message(*cb));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Protocol);

  auto [ra, wa] = split_channel(std::move(*ca));
  auto [rb, wb] = split_channel(std::move(*cb));
  EXPECT_EQ(wa.sent(), 2u);
  ASSERT_TRUE(run(rt, send_payload(wa, numbered(3))));
  auto after = run(rt, channel_reader(rb));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(id_of(*after), 3u);
  EXPECT_EQ(rb.opened(), 3u);
  // A plain channel keeps nothing and never acknowledges.
  EXPECT_FALSE(wa.has_replay());
  EXPECT_EQ(wa.kept_frames(), 0u);
  ASSERT_TRUE(run(rt, shutdown_channel(wb)));
  auto closed = run(rt, channel_reader(ra));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "connection closed by peer");
}

TEST(ChannelEngine, AcknowledgementsAreBatchedInFrontOfPayloads) {
  base::Runtime rt(2);
  ChannelTimings t;
  t.ack_interval = 10s;  // only the count can trigger an acknowledgement here
  auto e = make_pair_over(rt, unix_path(rt), true, t);
  auto& [a, b] = e;
  auto next = unix_path(rt);
  deliver(e, next, true);

  // The marker and 62 payloads: 63 frames opened by A, none acknowledged.
  for (std::uint32_t i = 0; i < 62; ++i) send_id(rt, *b, i);
  for (std::uint32_t i = 0; i < 62; ++i) EXPECT_EQ(read_id(rt, *a), i);
  EXPECT_EQ(a->reader.opened(), 63u);
  send_id(rt, *a, 100);  // A moves; 63 unacknowledged frames do not call for an ack
  EXPECT_EQ(read_id(rt, *b), 100u);
  ASSERT_NE(b->reader.link(), nullptr);
  EXPECT_EQ(b->reader.link()->peer_acked.load(), 0u);
  EXPECT_EQ(b->writer.kept_frames(), 62u);

  // The 64th frame: the next payload of A carries the acknowledgement in front of it.
  send_id(rt, *b, 62);
  EXPECT_EQ(read_id(rt, *a), 62u);
  send_id(rt, *a, 101);
  EXPECT_EQ(read_id(rt, *b), 101u);
  EXPECT_EQ(b->reader.link()->peer_acked.load(), 64u);
  // B's next keep drops every acknowledged frame.
  EXPECT_EQ(b->writer.kept_frames(), 63u);
  send_id(rt, *b, 63);
  EXPECT_EQ(b->writer.kept_frames(), 1u);
  EXPECT_EQ(read_id(rt, *a), 63u);
}

TEST(ChannelEngine, AcknowledgementAfterTheIntervalRidesOnlyOnAPayload) {
  base::Runtime rt(2);
  ChannelTimings t;
  t.ack_interval = 150ms;
  auto e = make_pair_over(rt, unix_path(rt), true, t);
  auto& [a, b] = e;
  auto next = unix_path(rt);
  deliver(e, next, true);
  send_id(rt, *b, 0);
  EXPECT_EQ(read_id(rt, *a), 0u);
  send_id(rt, *a, 1);  // moves now; the interval starts here
  EXPECT_EQ(read_id(rt, *b), 1u);
  EXPECT_EQ(b->reader.link()->peer_acked.load(), 0u);
  std::this_thread::sleep_for(250ms);
  // The interval has passed, but A sent nothing, so nothing was acknowledged.
  EXPECT_EQ(b->reader.link()->peer_acked.load(), 0u);
  send_id(rt, *a, 2);
  EXPECT_EQ(read_id(rt, *b), 2u);
  // The first acknowledgement carries everything A opened since the channel began.
  EXPECT_EQ(b->reader.link()->peer_acked.load(), 2u);
}

// An engine endpoint against a peer whose frames the test writes by hand.
struct RawPeer {
  std::shared_ptr<Endpoint> engine;
  SecureChannel raw;

  Task<TransportResult<void>> send(FramedStream& path, Bytes plaintext) {
    raw.sealer.plaintext() = std::move(plaintext);
    auto frame = seal_frame(raw.sealer);
    if (!frame) co_return std::unexpected(frame.error());
    co_return co_await write_prepared_frame(path, *frame);
  }
};

RawPeer make_raw_peer(base::Runtime& rt, PathEnds path, bool handover, ChannelTimings t = {}) {
  const Identity ia = Identity::generate(), ib = Identity::generate();
  auto [ca, cb] = run(
      rt, [&]() -> Task<std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [x, y] = co_await (secure_handshake(std::move(path.a), ia) &&
                                respond_handshake(std::move(path.b), ib));
        co_return std::pair{std::move(x), std::move(y)};
      }());
  EXPECT_TRUE(ca && cb);
  RawPeer peer{std::make_shared<Endpoint>(), std::move(*cb)};
  HandoverSlots slots;
  if (handover) peer.engine->senders = spawn_handover(rt.executor(), slots, t);
  std::tie(peer.engine->reader, peer.engine->writer) =
      split_channel(std::move(*ca), std::move(slots));
  return peer;
}

Bytes ack_record(std::uint64_t n) {
  Bytes b = {0xFF, 0xA0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(n >> (56 - 8 * i)));
  return b;
}

Bytes encoded(const ChannelPayload& p) {
  Bytes b;
  encode_payload(p, b);
  return b;
}

TEST(ChannelEngine, AckRecordsRaiseToTheMaximumAndNeedAHandOver) {
  base::Runtime rt(2);
  {
    // With a link (the reader moved keeping a standby): 9 then 7 leaves 9, and the payload
    // behind them is the first thing the caller sees.
    auto peer = make_raw_peer(rt, unix_path(rt), true);
    auto next = unix_path(rt);
    deliver_new_path(peer.engine->senders, FramedStream(std::move(next.a)), true);
    FramedStream peer_new(std::move(next.b));
    ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, {})));  // move marker on the old path
    ASSERT_TRUE(run(rt, peer.send(peer_new, ack_record(9))));
    ASSERT_TRUE(run(rt, peer.send(peer_new, ack_record(7))));
    ASSERT_TRUE(run(rt, peer.send(peer_new, encoded(numbered(5)))));
    EXPECT_EQ(read_id(rt, *peer.engine), 5u);
    ASSERT_NE(peer.engine->reader.link(), nullptr);
    EXPECT_EQ(peer.engine->reader.link()->peer_acked.load(), 9u);
    EXPECT_EQ(peer.engine->reader.link()->received.load(), 4u);
  }
  {
    // A channel without a hand-over (the relay's control connection) takes it for a payload.
    auto peer = make_raw_peer(rt, unix_path(rt), false);
    ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, ack_record(5))));
    auto r = run(rt, channel_reader(peer.engine->reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransportError::Kind::Protocol);
    EXPECT_EQ(r.error().framing_error.kind, FramingError::Kind::Serialization);
  }
}

TEST(ChannelEngine, MoveMarkerWithoutANewPath) {
  struct Case {
    const char* name;
    bool handover;
    bool drop_senders;
    bool waits;  // the reader waits move_wait before giving up
  } cases[] = {
      {"no hand-over", false, false, false},
      {"the upgrade gave up", true, true, false},
      {"the new path never arrives", true, false, true},
  };
  base::Runtime rt(2);
  ChannelTimings t;
  t.move_wait = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = make_raw_peer(rt, unix_path(rt), c.handover, t);
    if (c.drop_senders) peer.engine->senders = ArrivalSenders{};
    ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, {})));
    const auto start = std::chrono::steady_clock::now();
    auto r = run(rt, channel_reader(peer.engine->reader));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the peer moved the channel to a path this side does not have");
    if (c.waits) {
      EXPECT_GE(waited, t.move_wait);
    }
  }
}

// The reader resumes on the standby after its new path ends; what the peer wrote there decides.
TEST(ChannelEngine, ReaderResumeReadsTheStandbyRecords) {
  struct Case {
    const char* name;
    Bytes records;
    bool close_standby;
    bool then_payload;
    const char* error;  // nullptr: the payload arrives
  } cases[] = {
      {"three keepalives, then the resume record",
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0,
        0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0},
       false,
       true,
       nullptr},
      {"another record type",
       {0x12, 0, 0, 0, 0, 0, 0, 0, 0},
       false,
       false,
       "io error: not a standby record"},
      {"the standby ends", {0x10, 0, 0, 0, 0, 0, 0, 0, 0}, true, false, "io error: early eof"},
      {"no record at all", {}, false, false, "timed out waiting for the peer"},
  };
  base::Runtime rt(2);
  ChannelTimings t;
  t.resume_wait = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = make_raw_peer(rt, unix_path(rt), true, t);
    auto next = unix_path(rt);
    deliver_new_path(peer.engine->senders, FramedStream(std::move(next.a)), true);
    FramedStream peer_new(std::move(next.b));
    ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, {})));  // marker: the engine's reader moves
    ASSERT_TRUE(run(rt, peer.send(peer_new, encoded(numbered(1)))));
    EXPECT_EQ(read_id(rt, *peer.engine), 1u);
    EXPECT_TRUE(peer.engine->reader.has_standby());
    // The new path fails; the standby carries the records.
    if (!c.records.empty()) {
      ASSERT_TRUE(run(rt, peer.raw.stream.stream().write_some(c.records)));
    }
    if (c.then_payload) {
      ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, encoded(numbered(2)))));
    }
    if (c.close_standby) {
      ASSERT_TRUE(run(rt, peer.raw.stream.stream().shutdown()));
    }
    ASSERT_TRUE(run(rt, peer_new.stream().shutdown()));
    auto r = run(rt, channel_reader(peer.engine->reader));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(id_of(*r), 2u);
      EXPECT_FALSE(peer.engine->reader.has_standby());
      EXPECT_EQ(peer.engine->reader.link()->peer_count.get(), std::optional<std::uint64_t>(0));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(peer.engine->reader.link()->resume_count.get(), std::optional<std::uint64_t>(2));
  }
}

TEST(ChannelEngine, StandbyKeepalivesAndTheirEnd) {
  LogCapture log("info");
  auto closed_events = [&] {
    return log.count("qfh_transport::handover", "the standby path closed");
  };

  base::Runtime rt(2);
  ChannelTimings t;
  t.keepalive_period = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto peer = make_raw_peer(rt, unix_path(rt), true, t);
  auto next = unix_path(rt);
  deliver_new_path(peer.engine->senders, FramedStream(std::move(next.a)), true);
  FramedStream peer_new(std::move(next.b));
  send_id(rt, *peer.engine, 4);  // the engine's writer moves, keeping the old path
  auto marker = run(rt, read_sealed_frame(peer.raw.opener, peer.raw.stream));
  ASSERT_TRUE(marker && marker->empty());
  auto payload = run(rt, read_sealed_frame(peer.raw.opener, peer_new));
  ASSERT_TRUE(payload);

  // Keepalive records follow on the old path at the period.
  for (int i = 0; i < 3; ++i) {
    std::uint8_t record[9];
    auto r = run(rt, [&]() -> Task<TransportResult<void>> {
      std::size_t done = 0;
      while (done < sizeof record) {
        auto n = co_await peer.raw.stream.stream().read_some(
            std::span<std::uint8_t>(record + done, sizeof record - done));
        if (!n || *n == 0) co_return std::unexpected(TransportError::closed());
        done += *n;
      }
      co_return TransportResult<void>{};
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(record, record + 9), (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * t.keepalive_period);

  // The peer drops the old path: the next keepalive fails once, and no record follows.
  peer.raw.stream = FramedStream{};
  ASSERT_TRUE(eventually([&] { return closed_events() == 1u; }));
  std::this_thread::sleep_for(3 * t.keepalive_period);
  EXPECT_EQ(closed_events(), 1u);
}

// A released path whose peer keeps writing is read and discarded for the drain time, then
// shut down and dropped.
TEST(ChannelEngine, ReleasedPathIsDrainedThenShutDown) {
  base::Runtime rt(2);
  ChannelTimings t;
  t.retire_drain = 300ms;
  t.retire_shutdown = 300ms;
  auto old_path = unix_path(rt);
  auto engine_old = old_path.fa;
  auto peer = make_raw_peer(rt, std::move(old_path), true, t);
  auto next = unix_path(rt);
  deliver_new_path(peer.engine->senders, FramedStream(std::move(next.a)), false);
  FramedStream peer_new(std::move(next.b));
  send_id(rt, *peer.engine, 1);  // the writer moves and gives its old half back
  const auto before_release = std::chrono::steady_clock::now();  // the read half is not back yet
  ASSERT_TRUE(run(rt, peer.send(peer.raw.stream, {})));
  ASSERT_TRUE(run(rt, peer.send(peer_new, encoded(numbered(2)))));
  EXPECT_EQ(read_id(rt, *peer.engine), 2u);  // the reader moved too: both halves are back

  std::atomic<bool> writing{true};
  auto flood = base::spawn(rt.executor(), [](ByteStream* s, std::atomic<bool>* on) -> Task<void> {
    const Bytes junk(4096, 0x33);
    for (int i = 0; i < 500 && on->load(); ++i) {
      auto n = co_await s->write_some(junk);
      if (!n) co_return;
      co_await base::sleep_for(5ms);
    }
  }(&peer.raw.stream.stream(), &writing));
  ASSERT_TRUE(eventually([&] { return engine_old->shut_down && engine_old->destroyed; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - before_release, t.retire_drain);
  EXPECT_GT(engine_old->read.load(), 0);  // what the peer wrote was read and discarded
  writing = false;
  run(rt, [&]() -> Task<bool> {
    co_await flood.join();
    co_return true;
  }());
}

// Numbered payloads both ways while the channel moves: each arrives once, in order.
TEST(ChannelEngine, MoveLosesNothing) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keeping the standby" : "releasing the old path");
    LogCapture log("debug");
    base::Runtime rt(4);
    ChannelTimings t;
    t.retire_drain = 200ms;
    auto old_path = unix_path(rt);
    auto old_fa = old_path.fa, old_fb = old_path.fb;
    auto e = make_pair_over(rt, std::move(old_path), true, t);
    auto& [a, b] = e;
    a->start_reading(rt.executor());
    b->start_reading(rt.executor());
    StopReading stopper{rt, e};
    auto next = unix_path(rt);
    constexpr std::uint32_t n = 300;
    Meeting meeting;
    Hook hook = [&](std::uint32_t i) -> Task<void> {
      if (i == 100) co_await meeting.meet([&] { deliver(e, next, keep); });
    };
    ASSERT_NO_FATAL_FAILURE(drive_both(rt, e, n, hook, hook));
    EXPECT_FALSE(a->writer.has_pending_move());
    EXPECT_FALSE(a->reader.has_pending_move());
    EXPECT_EQ(a->writer.has_replay(), keep);
    // Each side's writer and reader moved once, and said so.
    const char* writer_moved =
        keep ? "channel writer moved to the new path; the old one stays on standby"
             : "channel writer moved to the new path";
    const char* reader_moved =
        keep ? "channel reader moved to the new path; the old one stays on standby"
             : "channel reader moved to the new path";
    EXPECT_EQ(log.count("qfh_transport::channel", writer_moved), 2u);
    EXPECT_EQ(log.count("qfh_transport::channel", reader_moved), 2u);
    if (!keep) {
      // Both old halves came back on each side, and the old path was drained and shut down.
      EXPECT_TRUE(eventually([&] {
        return old_fa->shut_down && old_fa->destroyed && old_fb->shut_down && old_fb->destroyed;
      }));
    } else {
      EXPECT_FALSE(old_fa->destroyed);
      EXPECT_FALSE(old_fb->destroyed);
    }
  }
}

// The new path breaks mid-stream; both sides resume on the standby and nothing is lost.
TEST(ChannelEngine, ResumeOnTheStandbyAfterThePathFails) {
  struct Case {
    const char* name;
    bool by_read;
  } cases[] = {{"write error", false}, {"read error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("info");
    base::Runtime rt(4);
    ChannelTimings t;
    t.resume_wait = 5s;
    auto e = make_pair_over(rt, unix_path(rt), true, t);
    auto& [a, b] = e;
    a->start_reading(rt.executor());
    b->start_reading(rt.executor());
    StopReading stopper{rt, e};
    auto next = unix_path(rt);
    // A's own traffic goes on after the hook, so the fault fires: A's writes, or B's reads of them.
    auto faulty = c.by_read ? next.fb : next.fa;
    constexpr std::uint32_t n = 400;
    // Both sides meet at 50 for the move and again at 60, when both writers have moved, so
    // the fault hits a path both ends use (the case of a writer still behind has its own test).
    Meeting meeting, moved;
    Hook meet = [&](std::uint32_t i) -> Task<void> {
      if (i == 50) co_await meeting.meet([&] { deliver(e, next, true); });
      if (i == 60) co_await moved.meet([] {});
    };
    Hook hook = [&](std::uint32_t i) -> Task<void> {
      co_await meet(i);
      if (i == 150) {
        if (c.by_read)
          faulty->fail_read_after = faulty->read.load() + 20000;
        else
          faulty->fail_write_after = faulty->written.load() + 20000;
      }
    };
    ASSERT_NO_FATAL_FAILURE(drive_both(rt, e, n, hook, meet));
    EXPECT_TRUE(faulty->cut);
    // Both readers ended on the former standby; each side's resume was logged, and at least
    // the side that kept sending replayed on the standby.
    EXPECT_FALSE(a->reader.has_standby());
    EXPECT_FALSE(b->reader.has_standby());
    EXPECT_EQ(
        log.count("qfh_transport::channel", "the path failed; resuming the channel on the standby"),
        2u);
    EXPECT_GE(log.count("qfh_transport::channel", "resuming the channel on the standby"), 1u);
  }
}

// The new path breaks while one side's writer has not moved to it yet: that side's reader
// resumes first, and its resume record goes out on the standby once its writer moves there.
TEST(ChannelEngine, ResumeWhenTheReaderFailsBeforeItsWriterMoved) {
  LogCapture log("info");
  base::Runtime rt(4);
  ChannelTimings t;
  t.resume_wait = 5s;
  auto e = make_pair_over(rt, unix_path(rt), true, t);
  auto& [a, b] = e;
  a->start_reading(rt.executor());
  b->start_reading(rt.executor());
  StopReading stopper{rt, e};
  auto next = unix_path(rt);
  auto b_end = next.fb;
  constexpr std::uint32_t n = 200;
  Meeting meeting;
  // A moves and writes on; at 60 the new path breaks at B's next read of it.
  Hook a_hook = [&](std::uint32_t i) -> Task<void> {
    if (i == 50) co_await meeting.meet([&] { deliver(e, next, true); });
    if (i == 60) b_end->fail_read_after = b_end->read.load();
  };
  // B writes nothing after the move until its reader has begun the resume.
  Hook b_hook = [&](std::uint32_t i) -> Task<void> {
    if (i != 50) co_return;
    co_await meeting.meet([&] { deliver(e, next, true); });
    for (int k = 0;
         k < 2500 && log.count("qfh_transport::channel",
                               "the path failed; resuming the channel on the standby") == 0;
         ++k)
      co_await base::sleep_for(2ms);
  };
  ASSERT_NO_FATAL_FAILURE(drive_both(rt, e, n, a_hook, b_hook));
  EXPECT_TRUE(b_end->cut);
  EXPECT_EQ(
      log.count("qfh_transport::channel", "the path failed; resuming the channel on the standby"),
      2u);
}

// A long stream over a kept standby, with many keepalive periods, leaves no waiters behind on
// the link's flags; a resume afterwards still loses nothing.
TEST(ChannelEngine, StandbyStreamLeavesNoWaitersBehind) {
  base::Runtime rt(4);
  ChannelTimings t;
  t.keepalive_period = 5ms;
  t.resume_wait = 5s;
  auto e = make_pair_over(rt, unix_path(rt), true, t);
  auto& [a, b] = e;
  auto next = unix_path(rt);
  auto new_fa = next.fa;
  deliver(e, next, true);
  send_id(rt, *a, 0);  // A's writer moves; B's reader follows on the marker
  EXPECT_EQ(read_id(rt, *b), 0u);
  send_id(rt, *b, 0);
  EXPECT_EQ(read_id(rt, *a), 0u);
  ASSERT_TRUE(a->reader.has_standby() && b->reader.has_standby());
  const auto moved_at = std::chrono::steady_clock::now();
  a->start_reading(rt.executor());
  b->start_reading(rt.executor());
  StopReading stopper{rt, e};

  constexpr std::uint32_t kFrames = 20000, kMore = 300;
  auto send_range = [&](std::uint32_t from, std::uint32_t to) {
    auto r = run(rt, [&]() -> Task<TransportResult<void>> {
      for (std::uint32_t i = from; i < to; ++i) {
        auto sent = co_await send_payload(a->writer, numbered(i));
        if (!sent) co_return sent;
        // B answers now and then, so acknowledgements flow and A's kept frames stay few.
        if (i % 64 == 0) {
          auto answered = co_await send_payload(b->writer, numbered(kFiller));
          if (!answered) co_return answered;
        }
      }
      co_return TransportResult<void>{};
    }());
    ASSERT_TRUE(r) << r.error().display() << "\n" << a->state() << "\n" << b->state();
  };
  send_range(1, kFrames);
  ASSERT_TRUE(eventually([&] { return b->count.load() >= kFrames - 1; })) << b->state();
  // At least 200 keepalive periods since the move, each ending one wait of the hand-over task.
  while (std::chrono::steady_clock::now() - moved_at < 200 * t.keepalive_period)
    std::this_thread::sleep_for(t.keepalive_period);
  for (auto* end : {a.get(), b.get()}) {
    EXPECT_LE(end->reader.link()->resuming.waiters(), 1u) << end->state();
    EXPECT_LE(end->reader.link()->resume_count.waiters(), 1u) << end->state();
  }

  // The new path breaks under A's next frames: both sides resume on the standby.
  new_fa->fail_write_after = new_fa->written.load() + 20000;
  send_range(kFrames, kFrames + kMore);
  ASSERT_TRUE(new_fa->cut);
  ASSERT_TRUE(eventually([&] { return b->count.load() >= kFrames + kMore - 1; })) << b->state();
  std::vector<std::uint32_t> expected = sequence(kFrames + kMore);
  expected.erase(expected.begin());
  EXPECT_EQ(b->received(), expected);
  EXPECT_FALSE(b->reader.has_standby());
}

// A listener's wait that lost a race (as the reader's does whenever a frame comes first) must
// not swallow the next change: the resume flag set then still wakes the following wait.
TEST(Watched, AChangeAfterAListenerWaitLostARaceWakesTheNextWait) {
  base::Runtime rt(2);
  Watched<int>::Publisher value(rt.executor(), 0);
  auto listener = value.subscribe().listen();
  for (int round = 1; round <= 3; ++round) {
    auto lost = run(rt, [&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (listener.async_wait(asio::use_awaitable) || base::sleep_for(5ms));
      co_return r.index() == 1;
    }());
    ASSERT_TRUE(lost);
    value.set(round);
    auto woken = run(rt, [&]() -> Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (listener.async_wait(asio::use_awaitable) || base::sleep_for(2s));
      co_return r.index() == 0;
    }());
    EXPECT_TRUE(woken) << "round " << round;
  }
}

// With a standby, frames that are on the path already are read without waiting beside the
// resume flag; the flag keeps its one listener.
TEST(ChannelEngine, FramesAlreadyHereAreReadWithoutWaiting) {
  base::Runtime rt(2);
  auto e = make_pair_over(rt, unix_path(rt), true);
  auto& [a, b] = e;
  auto next = unix_path(rt);
  deliver(e, next, true);
  send_id(rt, *a, 0);  // A's writer moves; B's reader follows on the marker
  EXPECT_EQ(read_id(rt, *b), 0u);
  ASSERT_TRUE(b->reader.has_standby());
  constexpr std::uint32_t kFrames = 20;
  for (std::uint32_t i = 1; i <= kFrames; ++i) send_id(rt, *a, i);
  for (std::uint32_t i = 1; i <= kFrames; ++i) EXPECT_EQ(read_id(rt, *b), i);
  EXPECT_EQ(b->reader.waited_reads(), 0u);
  EXPECT_EQ(b->reader.link()->resuming.waiters(), 1u);
}

// Frames the peer never got were dropped by the byte limit: the resume cannot fill the gap.
TEST(ChannelEngine, TrimmedFramesMakeTheResumeFail) {
  base::Runtime rt(4);
  ChannelTimings t;
  t.replay_limit = 4096;
  t.resume_wait = 5s;
  auto e = make_pair_over(rt, unix_path(rt), true, t);
  auto& [a, b] = e;
  auto next = unix_path(rt);
  auto new_fa = next.fa;
  deliver(e, next, true);
  send_id(rt, *a, 0);
  send_id(rt, *b, 0);
  EXPECT_EQ(read_id(rt, *a), 0u);
  EXPECT_EQ(read_id(rt, *b), 0u);
  a->start_reading(rt.executor());
  b->start_reading(rt.executor());
  StopReading stopper{rt, e};

  // A's frames vanish on the new path; the limit keeps only the last few of them.
  new_fa->blackhole_after = new_fa->written.load();
  for (std::uint32_t i = 1; i <= 40; ++i) send_id(rt, *a, i);
  EXPECT_LT(a->writer.kept_bytes(), 4096u + 3100u);
  new_fa->fail_write_after = new_fa->written.load();
  auto r = run(rt, send_payload(a->writer, numbered(41)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection closed by peer");
}

// Bounded rounds over loopback TCP: random move points, with or without the standby, and
// random failures of the new path; every payload's sequence number is checked on both sides.
TEST(ChannelEngine, SoakMovesAndFailuresOverLoopbackTcp) {
  std::mt19937 random(20261215);
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const bool keep = random() % 3 != 0;
    const int failure = keep ? static_cast<int>(random() % 3) : 0;  // 0 none, 1 write, 2 read
    const std::uint32_t n = 150 + random() % 150;
    const std::uint32_t move_at = random() % (n / 2);
    const std::uint32_t fail_at = move_at + 10 + random() % (n / 3);
    const std::int64_t fail_bytes = 1000 + random() % 30000;
    const bool a_fails = random() % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << " keep " << keep << " failure "
                                      << failure << " n " << n << " move " << move_at);
    base::Runtime rt(4);
    ChannelTimings t;
    t.resume_wait = 5s;
    t.retire_drain = 200ms;
    auto e = make_pair_over(rt, tcp_path(rt), true, t);
    auto& [a, b] = e;
    a->start_reading(rt.executor());
    b->start_reading(rt.executor());
    StopReading stopper{rt, e};
    auto next = tcp_path(rt);
    auto faults = a_fails ? next.fa : next.fb;
    Meeting meeting, moved;
    Hook meet = [&](std::uint32_t i) -> Task<void> {
      if (i == move_at) co_await meeting.meet([&] { deliver(e, next, keep); });
      if (i == move_at + 10) co_await moved.meet([] {});
    };
    Hook hook = [&](std::uint32_t i) -> Task<void> {
      co_await meet(i);
      if (i == fail_at && failure == 1)
        faults->fail_write_after = faults->written.load() + fail_bytes;
      if (i == fail_at && failure == 2) faults->fail_read_after = faults->read.load() + fail_bytes;
    };
    ASSERT_NO_FATAL_FAILURE(drive_both(rt, e, n, hook, meet));
  }
}

}  // namespace
}  // namespace qfh::transport
