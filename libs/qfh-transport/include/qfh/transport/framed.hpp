// Framed byte streams (u32 big-endian length, then the body) and the sealing and opening of
// frames whose body is one ChaCha20-Poly1305 transport message.
//
//   FramedStream framed(make_tcp_stream(std::move(socket)));
//   co_await write_frame(framed, payload);           // plain frames: the handshake
//   auto [reader, writer] = std::move(framed).split();
//   sealer.plaintext() = ...; auto frame = seal_frame(sealer);
//   co_await write_prepared_frame(writer, *frame);   // sealed frames after it
//   auto plain = co_await read_sealed_frame(opener, reader);
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/noise.hpp"

namespace qfh::transport {

using base::Bytes;
using base::ByteView;
using base::Task;

template <class T>
using TransportResult = std::expected<T, TransportError>;

inline constexpr std::uint64_t kMaxFrame = 65535;  // largest frame body, every stream
inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::size_t kSealTagLen = noise::kTagLen;
inline constexpr std::size_t kMaxPlaintext = 65519;  // kMaxFrame - kSealTagLen

// An ordered byte stream (TCP, a relay tunnel, a peer-to-peer stream). One read may run beside
// one write, flush or shut-down step; an implementation serialises whatever its stream needs
// for that, and holds such a lock only while one step runs, never while a read waits for data.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buffer` (never empty); 0 means the end of the stream.
  virtual Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Some bytes that have arrived already, without waiting: nullopt when none are here (or the
  // stream cannot tell), else as read_some. Lets a reader take buffered data without
  // suspending.
  virtual std::optional<std::expected<std::size_t, IoError>> try_read_some(
      std::span<std::uint8_t> buffer) {
    (void)buffer;
    return std::nullopt;
  }
  // Some of `data` (never empty); the number taken.
  virtual Task<std::expected<std::size_t, IoError>> write_some(ByteView data) = 0;
  // Whether the writes that follow carry bulk data (file chunks). A stream that bounds what its
  // path holds keeps less of such data queued, so that what is written after it (input, a
  // picture) waits behind little; other streams ignore it.
  virtual void set_bulk(bool bulk) { (void)bulk; }
  virtual Task<std::expected<void, IoError>> flush() = 0;
  // Closes the sending direction.
  virtual Task<std::expected<void, IoError>> shutdown() = 0;
};

// What the kernel may hold unsent on a TCP socket of ours (TCP_NOTSENT_LOWAT): a send beyond
// it waits until the link has taken the bytes before it, so a full link holds up the sender,
// whose own order still decides what goes next, instead of filling seconds of socket buffer.
// 16 KiB is 26 ms at 5 Mbit/s.
inline constexpr int kUnsentLimit = 16384;
// Sets kUnsentLimit on `socket`; a kernel without the option leaves it unbounded.
void limit_unsent(boost::asio::ip::tcp::socket& socket);

// A TCP connection: flush does nothing; shut-down closes the sending direction and counts
// "not connected" as success. Its unsent bytes are bounded by kUnsentLimit, and what its path
// holds in flight by the path's recent delivery rate times its quickest round trip plus 40 ms.
std::unique_ptr<ByteStream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
// A Unix-domain stream socket (socket pairs in tests and local links), same behaviour.
std::unique_ptr<ByteStream> make_unix_stream(boost::asio::local::stream_protocol::socket socket);

class FramedReadHalf;
class FramedWriteHalf;

// How far the frame being read has come: the length prefix, then the body in the caller's
// buffer. Kept by a read half, so that a frame begun by a read that did not wait is finished
// by the next read.
struct FrameProgress {
  std::uint8_t header[kFrameHeaderLen] = {};
  std::size_t got = 0;  // bytes of this frame so far, prefix included
};

// A byte stream with its largest frame body. The two halves of a split share the stream.
class FramedStream {
 public:
  FramedStream() = default;  // holds no stream
  explicit FramedStream(std::unique_ptr<ByteStream> stream, std::uint64_t max_frame = kMaxFrame);
  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  std::uint64_t max_frame() const { return max_frame_; }
  ByteStream& stream() { return *stream_; }
  std::pair<FramedReadHalf, FramedWriteHalf> split() &&;
  // The stream again, from the two halves of one split; nullopt for halves of different splits.
  static std::optional<FramedStream> join(FramedReadHalf read, FramedWriteHalf write);

 private:
  FramedStream(std::shared_ptr<ByteStream> stream, std::uint64_t max_frame);
  std::shared_ptr<ByteStream> stream_;
  std::uint64_t max_frame_ = kMaxFrame;
};

class FramedReadHalf {
 public:
  FramedReadHalf() = default;  // holds no stream
  explicit operator bool() const { return stream_ != nullptr; }
  std::uint64_t max_frame() const { return max_frame_; }
  ByteStream& stream() { return *stream_; }
  bool same_stream(const FramedWriteHalf& other) const;

 private:
  friend class FramedStream;
  friend class FramedWriteHalf;
  friend  // On a read half, a frame that try_read_frame began is finished here (pass the same
          // buffer).
      Task<TransportResult<void>>
      read_frame(FramedReadHalf& stream, Bytes& buffer);
  // A frame from the bytes the stream has already, without waiting: nullopt while the frame is
  // not complete yet (what came so far is kept in the half for the next read), else the
  // outcome as read_frame.
  std::optional<TransportResult<void>> try_read_frame(FramedReadHalf& stream, Bytes& buffer);
  friend std::optional<TransportResult<void>> try_read_frame(FramedReadHalf& stream, Bytes& buffer);
  FramedReadHalf(std::shared_ptr<ByteStream> s, std::uint64_t m)
      : stream_(std::move(s)), max_frame_(m) {}
  std::shared_ptr<ByteStream> stream_;
  std::uint64_t max_frame_ = kMaxFrame;
  FrameProgress progress_;
};

class FramedWriteHalf {
 public:
  FramedWriteHalf() = default;  // holds no stream
  explicit operator bool() const { return stream_ != nullptr; }
  std::uint64_t max_frame() const { return max_frame_; }
  ByteStream& stream() { return *stream_; }
  bool same_stream(const FramedReadHalf& other) const { return stream_ == other.stream_; }

 private:
  friend class FramedStream;
  friend class FramedReadHalf;
  FramedWriteHalf(std::shared_ptr<ByteStream> s, std::uint64_t m)
      : stream_(std::move(s)), max_frame_(m) {}
  std::shared_ptr<ByteStream> stream_;
  std::uint64_t max_frame_ = kMaxFrame;
};

inline bool FramedReadHalf::same_stream(const FramedWriteHalf& other) const {
  return stream_ == other.stream_;
}

// Plain frames. `buffer` ends up holding exactly the body. A length above max_frame is refused
// (FrameTooLarge) before any body byte is read; the end of the stream inside a frame is Closed.
Task<TransportResult<void>> read_frame(FramedStream& stream, Bytes& buffer);
// On a read half, a frame that try_read_frame began is finished here (pass the same buffer).
Task<TransportResult<void>> read_frame(FramedReadHalf& stream, Bytes& buffer);
// A frame from the bytes the stream has already, without waiting: nullopt while the frame is
// not complete yet (what came so far is kept in the half for the next read), else the
// outcome as read_frame.
std::optional<TransportResult<void>> try_read_frame(FramedReadHalf& stream, Bytes& buffer);
// One write of length and payload, then a flush; nothing is written for an oversize payload.
Task<TransportResult<void>> write_frame(FramedStream& stream, ByteView payload);
// A frame that already carries its length prefix (a sealed frame), written whole and flushed.
Task<TransportResult<void>> write_prepared_frame(FramedWriteHalf& stream, ByteView frame);
Task<TransportResult<void>> write_prepared_frame(FramedStream& stream, ByteView frame);

// Unframed bytes (the standby records of a kept path): exactly `region.size()` bytes, the end
// of the stream before that being Closed; and all of `data` in one write call, then a flush.
Task<TransportResult<void>> read_exact(FramedReadHalf& stream, std::span<std::uint8_t> region);
Task<TransportResult<void>> write_all(FramedWriteHalf& stream, ByteView data);

// The transport keys of one channel, shared by its sealer and opener; each uses only the
// cipher state of its own direction.
using SharedTransportKeys = std::shared_ptr<noise::TransportKeys>;

// The sending direction: nonce and count rise together, by one per sealed frame, and move
// only when a frame was sealed.
class FrameSealer {
 public:
  FrameSealer() = default;  // without keys every sealing fails
  explicit FrameSealer(SharedTransportKeys keys) : keys_(std::move(keys)) {}
  Bytes& plaintext() { return plaintext_; }  // the next plaintext, written from offset 0
  std::uint64_t nonce() const { return nonce_; }
  std::uint64_t count() const { return count_; }
  // The buffer of the frame sealed last, cut to that frame, for a caller that keeps it;
  // `replacement` (a buffer no longer needed, or empty) becomes the sealer's next one.
  Bytes take_frame(Bytes replacement);

 private:
  friend TransportResult<ByteView> seal_frame(FrameSealer& sealer);
  Bytes plaintext_;
  Bytes frame_;
  std::size_t sealed_len_ = 0;  // length of the frame sealed last
  SharedTransportKeys keys_;
  std::uint64_t nonce_ = 0;
  std::uint64_t count_ = 0;
};

// The receiving direction; its counters move only when a frame opened.
class FrameOpener {
 public:
  FrameOpener() = default;  // without keys every opening fails
  explicit FrameOpener(SharedTransportKeys keys) : keys_(std::move(keys)) {}
  std::uint64_t nonce() const { return nonce_; }
  std::uint64_t count() const { return count_; }

 private:
  friend Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener,
                                                           FramedReadHalf& stream);
  friend Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener,
                                                           FramedStream& stream);
  friend std::optional<TransportResult<ByteView>> try_read_sealed_frame(FrameOpener& opener,
                                                                        FramedReadHalf& stream);
  TransportResult<ByteView> open_body();  // opens ciphertext_ into plaintext_
  Bytes ciphertext_;
  Bytes plaintext_;
  SharedTransportKeys keys_;
  std::uint64_t nonce_ = 0;
  std::uint64_t count_ = 0;
};

// Seals the sealer's plaintext (at most kMaxPlaintext bytes) into the whole frame, prefix
// included, as a view valid until the next sealing. Errors: PlaintextTooLarge, Noise.
TransportResult<ByteView> seal_frame(FrameSealer& sealer);
// Reads one frame and opens it; the plaintext view is valid until the next opening.
Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener, FramedReadHalf& stream);
Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener, FramedStream& stream);
// A sealed frame that is here already, opened; nullopt while it is not complete (see
// try_read_frame).
std::optional<TransportResult<ByteView>> try_read_sealed_frame(FrameOpener& opener,
                                                               FramedReadHalf& stream);

}  // namespace qfh::transport
