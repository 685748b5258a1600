// The secure channel: the Noise XX handshake over a framed stream, on either side, and what it
// yields (the framed stream, the sealer and opener, the peer's DeviceId, the handshake hash);
// then the channel engine: messages before the split, the reader and the writer after it,
// acknowledgements and kept frames, the move to a new path and the resume on the standby.
//
//   auto channel = co_await secure_handshake(PathStream::tcp(std::move(socket)), identity);
//   if (!channel) return channel.error();          // TransportError
//   channel->peer;                                 // fingerprint16 of the peer's static key
//   auto [reader, writer] = split_channel(std::move(*channel), std::move(slots));
//   co_await send_payload(writer, payload);  auto next = co_await channel_reader(reader);
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "qfh/transport/framed.hpp"
#include "qfh/transport/handover.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/noise.hpp"

namespace qfh::transport {

class TunnelStream;

// The byte stream of one path: a TCP connection, the relay tunnel, or any other stream (a
// peer-to-peer stream). Every step is forwarded; for TCP a flush does nothing and shut-down
// closes the sending direction; for the tunnel shut-down starts the WebSocket close.
class PathStream final : public ByteStream {
 public:
  enum class Kind : std::uint8_t { Tcp, Tunnel, Other };
  static std::unique_ptr<PathStream> tcp(boost::asio::ip::tcp::socket socket);
  static std::unique_ptr<PathStream> tunnel(TunnelStream stream);
  static std::unique_ptr<PathStream> boxed(std::unique_ptr<ByteStream> stream);
  Kind kind() const { return kind_; }

  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override;
  std::optional<std::expected<std::size_t, IoError>> try_read_some(
      std::span<std::uint8_t> buffer) override;
  Task<std::expected<std::size_t, IoError>> write_some(ByteView data) override;
  void set_bulk(bool bulk) override { inner_->set_bulk(bulk); }
  Task<std::expected<void, IoError>> flush() override;
  Task<std::expected<void, IoError>> shutdown() override;

 private:
  PathStream(Kind kind, std::unique_ptr<ByteStream> inner)
      : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::unique_ptr<ByteStream> inner_;
};

struct SecureChannel {
  FramedStream stream;
  FrameSealer sealer;
  FrameOpener opener;
  DeviceId peer;
  noise::HandshakeHash handshake_hash{};
  noise::PublicKey peer_static{};  // the static key the peer proved
};

// The initiator's side (the controller, the relay client): message 1, read 2, write 3, with
// an empty prologue and empty payloads; a payload the peer attaches is dropped. No time-out of
// its own: callers bound it.
Task<TransportResult<SecureChannel>> secure_handshake(std::unique_ptr<ByteStream> stream,
                                                      const Identity& identity);
// The responder's side (the host): read 1, write 2, read 3, with the same finishing checks.
Task<TransportResult<SecureChannel>> respond_handshake(std::unique_ptr<ByteStream> stream,
                                                       const Identity& identity);

// ---- before the split: admission --------------------------------------------------------

// The next payload on the whole channel; an acknowledgement or move marker fails to decode.
Task<TransportResult<ChannelPayload>> read_message(SecureChannel& channel);
// Seals one payload and writes it whole.
Task<TransportResult<void>> write_sealed_message(SecureChannel& channel, ChannelPayload payload);

// ---- after the split -------------------------------------------------------------------------

// A frame kept for a possible resume: its sequence number and the whole sealed frame.
struct KeptFrame {
  std::uint64_t seq = 0;
  Bytes frame;
};

// The frames the peer may still lack; exists only while a standby path exists.
struct ReplayBuffer {
  std::deque<KeptFrame> kept;
  base::Clock::time_point last_ack_at;
  std::shared_ptr<StandbyLink> link;
  std::uint64_t kept_bytes = 0;
  std::uint64_t acked = 0;    // the count the last acknowledgement carried
  std::vector<Bytes> spares;  // buffers of dropped frames, for the sealer's next frames
};

class ChannelWriter;

// The receiving half. One task reads; a call abandoned inside a frame leaves the path unusable.
class ChannelReader {
 public:
  ChannelReader() = default;
  std::uint64_t opened() const { return opener_.count(); }
  const StandbyLink* link() const { return link_.get(); }
  bool has_standby() const { return standby_.has_value(); }
  bool has_pending_move() const { return pending_.has_value(); }
  // Reads that had to wait for a frame beside the resume flag; a frame that was here already
  // is taken without that wait.
  std::uint64_t waited_reads() const { return waited_reads_; }

  // The next plaintext that is neither an acknowledgement nor a move marker: a payload, or a
  // relay message on the relay's control connection. Valid until the next call.
  Task<TransportResult<ByteView>> next_plaintext();

 private:
  friend std::pair<ChannelReader, ChannelWriter> split_channel(SecureChannel, HandoverSlots);
  struct Standby {
    FramedReadHalf half;
    Watched<bool>::Subscriber resuming;
    Watched<bool>::Listener resumed;  // one subscription for the whole standby, not one per frame
  };
  Task<TransportResult<ByteView>> read_current();
  Task<TransportResult<void>> move_to_new_path();
  Task<TransportResult<void>> resume();

  FrameOpener opener_;
  FramedReadHalf path_;
  std::optional<PendingReadMove> pending_;
  std::shared_ptr<StandbyLink> link_;
  std::optional<Standby> standby_;
  std::uint64_t waited_reads_ = 0;
};

// The sending half. One send at a time; callers that send from several tasks share it under
// their own lock. A send abandoned inside a frame leaves the path unusable.
class ChannelWriter {
 public:
  ChannelWriter() = default;
  std::uint64_t sent() const { return sealer_.count(); }
  bool has_replay() const { return replay_.has_value(); }
  std::size_t kept_frames() const { return replay_ ? replay_->kept.size() : 0; }
  std::uint64_t kept_bytes() const { return replay_ ? replay_->kept_bytes : 0; }
  bool has_pending_move() const { return pending_.has_value(); }

  Task<TransportResult<void>> send(const ChannelPayload& payload);
  // One chunk serialised straight from lent data; `data` must stay valid until completion.
  Task<TransportResult<void>> send_chunk(ChunkKind kind, std::uint32_t id, std::uint16_t index,
                                         bool last, ByteView data);
  // A plaintext encoded by the caller (the relay message set on the relay connection).
  Task<TransportResult<void>> send_plaintext(ByteView plaintext);
  Task<TransportResult<void>> flush();
  Task<TransportResult<void>> shutdown();

 private:
  friend std::pair<ChannelReader, ChannelWriter> split_channel(SecureChannel, HandoverSlots);
  Task<TransportResult<void>> prepare();  // moves, resumes and acknowledges before a payload
  Task<TransportResult<void>> seal_and_send();
  Task<TransportResult<void>> move_to_new_path(PendingWriteMove move, WriteArrival arrival);
  Task<TransportResult<void>> keep_and_write(ByteView frame);  // `frame`: the sealer's last
  Task<TransportResult<void>> supervise_resume();

  FrameSealer sealer_;
  std::optional<ReplayBuffer> replay_;
  FramedWriteHalf path_;
  std::optional<PendingWriteMove> pending_;
};

// The reader gets the opener and the stream's read half, the writer the sealer and the write
// half; each takes its pending move from `slots` (none: a plain channel that never
// acknowledges, keeps frames or moves, as on the relay's control connection).
std::pair<ChannelReader, ChannelWriter> split_channel(SecureChannel channel,
                                                      HandoverSlots slots = {});

// The next payload; acknowledgements, move markers and resumes are handled inside.
Task<TransportResult<ChannelPayload>> channel_reader(ChannelReader& reader);
Task<TransportResult<void>> send_payload(ChannelWriter& writer, const ChannelPayload& payload);
Task<TransportResult<void>> send_sealed_payload(ChannelWriter& writer, ChannelPayload payload);
// send_payload for a chunk whose data the caller lends (a screen unit's bytes): no copy into a
// Chunk first. `data` must stay valid until the send completes.
Task<TransportResult<void>> send_chunk(ChannelWriter& writer, ChunkKind kind, std::uint32_t id,
                                       std::uint16_t index, bool last, ByteView data);
Task<TransportResult<void>> flush_channel(ChannelWriter& writer);
// Shuts down the sending direction of the current path.
Task<TransportResult<void>> shutdown_channel(ChannelWriter& writer);

// The acknowledgement record: FF A0 and the sender's opened count, u64 big-endian.
inline constexpr std::size_t kAckRecordLen = 10;

}  // namespace qfh::transport
