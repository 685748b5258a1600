#include "qfh/transport/channel.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::transport {

namespace {

constexpr const char* kTarget = "qfh_transport::channel";
// Buffers of dropped kept frames held for reuse: about one acknowledgement's worth of frames.
constexpr std::size_t kSpareBuffers = 64;

// Failures of a path that a resume on the standby can repair.
bool is_path_failure(const TransportError& e) {
  return e.kind == TransportError::Kind::Io || e.kind == TransportError::Kind::Closed ||
         e.kind == TransportError::Kind::Timeout;
}

bool is_ack_record(ByteView p) { return p.size() == kAckRecordLen && p[0] == 0xFF && p[1] == 0xA0; }

template <class T>
TransportResult<T> fail(TransportError e) {
  return std::unexpected(std::move(e));
}

// The relay tunnel: one write is one binary message, queued until the flush.
class TunnelByteStream final : public ByteStream {
 public:
  explicit TunnelByteStream(TunnelStream s) : stream_(std::move(s)) {}
  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    return stream_.read(buffer);
  }
  Task<std::expected<std::size_t, IoError>> write_some(ByteView data) override {
    auto written = co_await stream_.write(data);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return data.size();
  }
  void set_bulk(bool bulk) override { stream_.set_bulk(bulk); }
  Task<std::expected<void, IoError>> flush() override { return stream_.flush(); }
  Task<std::expected<void, IoError>> shutdown() override { return stream_.shutdown(); }

 private:
  TunnelStream stream_;
};

}  // namespace

// ---- path stream ---------------------------------------------------------------------------

std::unique_ptr<PathStream> PathStream::tcp(boost::asio::ip::tcp::socket socket) {
  return std::unique_ptr<PathStream>(new PathStream(Kind::Tcp, make_tcp_stream(std::move(socket))));
}

std::unique_ptr<PathStream> PathStream::tunnel(TunnelStream stream) {
  return std::unique_ptr<PathStream>(
      new PathStream(Kind::Tunnel, std::make_unique<TunnelByteStream>(std::move(stream))));
}

std::unique_ptr<PathStream> PathStream::boxed(std::unique_ptr<ByteStream> stream) {
  return std::unique_ptr<PathStream>(new PathStream(Kind::Other, std::move(stream)));
}

Task<std::expected<std::size_t, IoError>> PathStream::read_some(std::span<std::uint8_t> buffer) {
  return inner_->read_some(buffer);
}
std::optional<std::expected<std::size_t, IoError>> PathStream::try_read_some(
    std::span<std::uint8_t> buffer) {
  return inner_->try_read_some(buffer);
}
Task<std::expected<std::size_t, IoError>> PathStream::write_some(ByteView data) {
  return inner_->write_some(data);
}
Task<std::expected<void, IoError>> PathStream::flush() { return inner_->flush(); }
Task<std::expected<void, IoError>> PathStream::shutdown() { return inner_->shutdown(); }

// ---- before the split ----------------------------------------------------------------------

Task<TransportResult<ChannelPayload>> read_message(SecureChannel& channel) {
  auto plain = co_await read_sealed_frame(channel.opener, channel.stream);
  if (!plain) co_return fail<ChannelPayload>(std::move(plain.error()));
  co_return decode_payload(*plain);
}

Task<TransportResult<void>> write_sealed_message(SecureChannel& channel, ChannelPayload payload) {
  Bytes& plain = channel.sealer.plaintext();
  plain.clear();
  encode_payload(payload, plain);
  auto frame = seal_frame(channel.sealer);
  if (!frame) co_return fail<void>(std::move(frame.error()));
  co_return co_await write_prepared_frame(channel.stream, *frame);
}

// ---- split ---------------------------------------------------------------------------------

std::pair<ChannelReader, ChannelWriter> split_channel(SecureChannel channel, HandoverSlots slots) {
  auto [read, write] = std::move(channel.stream).split();
  ChannelReader reader;
  reader.opener_ = std::move(channel.opener);
  reader.path_ = std::move(read);
  reader.pending_ = std::move(slots.reader);
  ChannelWriter writer;
  writer.sealer_ = std::move(channel.sealer);
  writer.path_ = std::move(write);
  writer.pending_ = std::move(slots.writer);
  return {std::move(reader), std::move(writer)};
}

// ---- reader --------------------------------------------------------------------------------

Task<TransportResult<ByteView>> ChannelReader::read_current() {
  if (!standby_) co_return co_await read_sealed_frame(opener_, path_);
  // With a standby, a resume begun by the writer counts as this path failing.
  if (standby_->resuming.get()) co_return fail<ByteView>(TransportError::closed());
  // A frame that is here already needs no race; one begun here is finished by the race.
  if (auto ready = try_read_sealed_frame(opener_, path_)) co_return std::move(*ready);
  // Both branches are waited for: a frame that opened while the flag won is still delivered,
  // since the opener has counted it and the peer will not send it again. The flag is watched
  // through the standby's one listener, so a frame adds no waiter.
  ++waited_reads_;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, read_error, frame, flag_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_sealed_frame(opener_, path_), asio::deferred),
          standby_->resumed.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)flag_error;
  if (order[0] == 0) {
    if (read_error) std::rethrow_exception(read_error);
    co_return std::move(frame);
  }
  // The flag changed (it only ever becomes true). A cancelled read ends in an exception or an
  // error and delivered nothing.
  if (!read_error && frame) co_return std::move(frame);
  co_return fail<ByteView>(TransportError::closed());
}

Task<TransportResult<ByteView>> ChannelReader::next_plaintext() {
  for (;;) {
    auto frame = co_await read_current();
    if (!frame) {
      if (standby_ && is_path_failure(frame.error())) {
        auto resumed = co_await resume();
        if (!resumed) co_return fail<ByteView>(std::move(resumed.error()));
        continue;
      }
      co_return fail<ByteView>(std::move(frame.error()));
    }
    if (link_) link_->received.store(opener_.count());
    ByteView plain = *frame;
    if (link_ && is_ack_record(plain)) {
      link_->raise_peer_acked(base::load_be64(plain.data() + 2));
      continue;
    }
    if (plain.empty()) {
      auto moved = co_await move_to_new_path();
      if (!moved) co_return fail<ByteView>(std::move(moved.error()));
      continue;
    }
    co_return plain;
  }
}

Task<TransportResult<void>> ChannelReader::move_to_new_path() {
  if (!pending_) co_return fail<void>(TransportError::unexpected_move());
  PendingReadMove move = std::move(*pending_);
  pending_.reset();
  auto arrived = co_await base::with_timeout(move.arrival.receive(), move.link->timings.move_wait);
  if (!arrived || !*arrived) co_return fail<void>(TransportError::unexpected_move());
  ReadArrival arrival = std::move(**arrived);
  FramedReadHalf old = std::move(path_);
  path_ = std::move(arrival.half);
  if (arrival.keep_standby) {
    link_ = move.link;
    auto resuming = link_->resuming.subscribe();
    auto resumed = resuming.listen();
    standby_.emplace(Standby{std::move(old), std::move(resuming), std::move(resumed)});
    qfh::log::debug(kTarget, "channel reader moved to the new path; the old one stays on standby");
  } else {
    move.give_back(std::move(old));
    qfh::log::debug(kTarget, "channel reader moved to the new path");
  }
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> ChannelReader::resume() {
  Standby standby = std::move(*standby_);
  standby_.reset();
  if (!link_) co_return fail<void>(TransportError::closed());
  link_->resuming.set(true);
  const std::uint64_t opened = opener_.count();
  qfh::log::info(kTarget, "the path failed; resuming the channel on the standby",
                 {{"opened", opened}});
  link_->resume_count.set(opened);

  // Keepalive records are skipped; the resume record carries the peer's count.
  auto records = [&standby]() -> Task<TransportResult<std::uint64_t>> {
    std::uint8_t record[kStandbyRecordLen];
    for (;;) {
      auto got = co_await read_exact(standby.half, record);
      if (!got) {
        if (got.error().kind == TransportError::Kind::Closed)
          co_return fail<std::uint64_t>(TransportError::io(IoError::other("early eof")));
        co_return fail<std::uint64_t>(std::move(got.error()));
      }
      if (record[0] == kStandbyKeepalive) continue;
      if (record[0] == kStandbyResume) co_return base::load_be64(record + 1);
      co_return fail<std::uint64_t>(TransportError::io(IoError::other("not a standby record")));
    }
  };
  auto peer = co_await base::with_timeout(records(), link_->timings.resume_wait);
  if (!peer) co_return fail<void>(TransportError::timeout());
  if (!*peer) co_return fail<void>(std::move(peer->error()));
  link_->peer_count.set(**peer);
  path_ = std::move(standby.half);
  co_return TransportResult<void>{};
}

Task<TransportResult<ChannelPayload>> channel_reader(ChannelReader& reader) {
  auto plain = co_await reader.next_plaintext();
  if (!plain) co_return fail<ChannelPayload>(std::move(plain.error()));
  co_return decode_payload(*plain);
}

// ---- writer --------------------------------------------------------------------------------

Task<TransportResult<void>> ChannelWriter::prepare() {
  if (pending_) {
    if (auto arrival = pending_->arrival.try_receive()) {
      PendingWriteMove move = std::move(*pending_);
      pending_.reset();
      auto moved = co_await move_to_new_path(std::move(move), std::move(*arrival));
      if (!moved) co_return moved;
    } else if (pending_->arrival.closed()) {
      pending_.reset();  // the upgrade gave up: this writer never moves
    }
  }
  if (!replay_) co_return TransportResult<void>{};
  if (replay_->link->resuming.get()) {
    auto resumed = co_await supervise_resume();
    if (!resumed) co_return resumed;
    if (!replay_) co_return TransportResult<void>{};
  }
  ReplayBuffer& replay = *replay_;
  const std::uint64_t received = replay.link->received.load();
  if (received <= replay.acked) co_return TransportResult<void>{};
  const auto now = base::Clock::now();
  const auto& t = replay.link->timings;
  if (received - replay.acked < t.ack_after_frames && now - replay.last_ack_at < t.ack_interval)
    co_return TransportResult<void>{};
  replay.acked = received;
  replay.last_ack_at = now;
  Bytes& plain = sealer_.plaintext();
  plain.assign({0xFF, 0xA0});
  base::append_be64(plain, received);
  auto frame = seal_frame(sealer_);
  if (!frame) co_return fail<void>(std::move(frame.error()));
  co_return co_await keep_and_write(*frame);
}

Task<TransportResult<void>> ChannelWriter::move_to_new_path(PendingWriteMove move,
                                                            WriteArrival arrival) {
  // The move marker is the last frame on the old path; it is not kept.
  sealer_.plaintext().clear();
  auto marker = seal_frame(sealer_);
  if (!marker) co_return fail<void>(std::move(marker.error()));
  auto written = co_await write_prepared_frame(path_, *marker);
  if (!written) co_return written;
  FramedWriteHalf old = std::move(path_);
  path_ = std::move(arrival.half);
  if (arrival.keep_standby) {
    {
      auto guard = co_await move.link->standby_lock.lock();
      move.link->standby = std::move(old);
    }
    move.link->standby_kept.set(true);
    replay_.emplace();
    replay_->last_ack_at = base::Clock::now();
    replay_->link = move.link;
    qfh::log::debug(kTarget, "channel writer moved to the new path; the old one stays on standby");
  } else {
    move.give_back(std::move(old));
    qfh::log::debug(kTarget, "channel writer moved to the new path");
  }
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> ChannelWriter::keep_and_write(ByteView frame) {
  if (!replay_) co_return co_await write_prepared_frame(path_, frame);
  ReplayBuffer& replay = *replay_;
  const std::uint64_t acked = replay.link->peer_acked.load();
  const std::uint64_t limit = replay.link->timings.replay_limit;
  while (!replay.kept.empty() && (replay.kept.front().seq < acked || replay.kept_bytes > limit)) {
    replay.kept_bytes -= replay.kept.front().frame.size();
    if (replay.spares.size() < kSpareBuffers)
      replay.spares.push_back(std::move(replay.kept.front().frame));
    replay.kept.pop_front();
  }
  replay.kept_bytes += frame.size();
  // The sealed buffer itself is kept (`frame` still views it) and the sealer goes on in a
  // dropped frame's buffer: keeping costs no copy and, in steady state, no allocation.
  Bytes spare;
  if (!replay.spares.empty()) {
    spare = std::move(replay.spares.back());
    replay.spares.pop_back();
  }
  replay.kept.push_back(KeptFrame{sealer_.count() - 1, sealer_.take_frame(std::move(spare))});
  auto written = co_await write_prepared_frame(path_, frame);
  if (written) co_return written;
  if (!is_path_failure(written.error())) co_return written;
  // The frame is kept, so a successful resume sends it again if the peer lacks it.
  co_return co_await supervise_resume();
}

Task<TransportResult<void>> ChannelWriter::supervise_resume() {
  if (!replay_) co_return fail<void>(TransportError::closed());
  ReplayBuffer replay = std::move(*replay_);
  replay_.reset();
  std::shared_ptr<StandbyLink> link = replay.link;
  link->resuming.set(true);

  auto exchange = [&link]() -> Task<std::optional<std::uint64_t>> {
    auto sent = co_await link->record_sent.subscribe().wait_for([](bool v) { return v; });
    if (!sent) co_return std::nullopt;
    auto count = co_await link->peer_count.subscribe().wait_for(
        [](const std::optional<std::uint64_t>& c) { return c.has_value(); });
    if (!count) co_return std::nullopt;
    co_return **count;
  };
  auto peer = co_await base::with_timeout(exchange(), link->timings.resume_wait);
  if (!peer) co_return fail<void>(TransportError::timeout());
  if (!*peer) co_return fail<void>(TransportError::closed());
  std::optional<FramedWriteHalf> standby;
  {
    auto guard = co_await link->standby_lock.lock();
    standby = std::move(link->standby);
    link->standby.reset();
  }
  if (!standby || !*standby) co_return fail<void>(TransportError::closed());
  path_ = std::move(*standby);

  const std::uint64_t from = **peer;
  const std::uint64_t sent = sealer_.count();
  // The peer must lack only frames still kept, and cannot have more than were sent.
  const bool consistent =
      replay.kept.empty() ? from == sent : from >= replay.kept.front().seq && from <= sent;
  if (!consistent) co_return fail<void>(TransportError::closed());
  std::uint64_t again = 0;
  for (const auto& k : replay.kept) again += k.seq >= from ? 1 : 0;
  qfh::log::info(kTarget, "resuming the channel on the standby",
                 {{"from", from}, {"again", again}});
  for (const auto& k : replay.kept) {
    if (k.seq < from) continue;
    auto written = co_await write_prepared_frame(path_, k.frame);
    if (!written) co_return written;
  }
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> ChannelWriter::seal_and_send() {
  auto frame = seal_frame(sealer_);
  if (!frame) co_return fail<void>(std::move(frame.error()));
  co_return co_await keep_and_write(*frame);
}

Task<TransportResult<void>> ChannelWriter::send(const ChannelPayload& payload) {
  const auto* chunk = std::get_if<Chunk>(&payload.value);
  path_.stream().set_bulk(chunk && chunk->kind == ChunkKind::FileData);
  auto ready = co_await prepare();
  if (!ready) co_return ready;
  Bytes& plain = sealer_.plaintext();
  plain.clear();
  encode_payload(payload, plain);
  co_return co_await seal_and_send();
}

Task<TransportResult<void>> ChannelWriter::send_chunk(ChunkKind kind, std::uint32_t id,
                                                      std::uint16_t index, bool last,
                                                      ByteView data) {
  path_.stream().set_bulk(kind == ChunkKind::FileData);
  auto ready = co_await prepare();
  if (!ready) co_return ready;
  Bytes& plain = sealer_.plaintext();
  plain.clear();
  encode_chunk_payload(kind, id, index, last, data, plain);
  co_return co_await seal_and_send();
}

Task<TransportResult<void>> ChannelWriter::send_plaintext(ByteView plaintext) {
  path_.stream().set_bulk(false);
  auto ready = co_await prepare();
  if (!ready) co_return ready;
  sealer_.plaintext().assign(plaintext.begin(), plaintext.end());
  co_return co_await seal_and_send();
}

Task<TransportResult<void>> ChannelWriter::flush() {
  auto flushed = co_await path_.stream().flush();
  if (!flushed) co_return fail<void>(TransportError::io(std::move(flushed.error())));
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> ChannelWriter::shutdown() {
  auto done = co_await path_.stream().shutdown();
  if (!done) co_return fail<void>(TransportError::io(std::move(done.error())));
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> send_payload(ChannelWriter& writer, const ChannelPayload& payload) {
  return writer.send(payload);
}

Task<TransportResult<void>> send_sealed_payload(ChannelWriter& writer, ChannelPayload payload) {
  co_return co_await writer.send(payload);
}

Task<TransportResult<void>> send_chunk(ChannelWriter& writer, ChunkKind kind, std::uint32_t id,
                                       std::uint16_t index, bool last, ByteView data) {
  return writer.send_chunk(kind, id, index, last, data);
}

Task<TransportResult<void>> flush_channel(ChannelWriter& writer) { return writer.flush(); }

Task<TransportResult<void>> shutdown_channel(ChannelWriter& writer) { return writer.shutdown(); }

}  // namespace qfh::transport
