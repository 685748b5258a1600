#include "qfh/transport/framed.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/os_error.hpp"

#include "path_room.hpp"

namespace qfh::transport {

namespace asio = boost::asio;

namespace {

// A stream socket of Boost.Asio as a ByteStream.
template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {
    // Set once here: the first asynchronous operation would otherwise update the socket's
    // state flags, racing between the reader and the writer that share this stream.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }

  Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (torn_down()) co_return std::unexpected(IoError::torn_down());
      co_return std::size_t{0};
    }
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }

  std::optional<std::expected<std::size_t, IoError>> try_read_some(
      std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(IoError::from(base::os_error()));
    }
  }

  Task<std::expected<std::size_t, IoError>> write_some(ByteView data) override {
    std::size_t take = data.size();
    if constexpr (kTcp) {
      if (limit_.needs_look(take, bulk_)) {
        auto room = co_await detail::path_room(socket_, limit_, room_wait_, take, bulk_);
        if (!room) co_return std::unexpected(IoError::from(room.error()));
        take = std::min(take, *room);
      }
    }
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), take),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from(ec));
    if constexpr (kTcp) limit_.wrote(n);
    co_return n;
  }

  void set_bulk(bool bulk) override { bulk_ = bulk; }

  Task<std::expected<void, IoError>> flush() override { co_return std::expected<void, IoError>{}; }

  Task<std::expected<void, IoError>> shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError::from(ec));
    co_return std::expected<void, IoError>{};
  }

 private:
  // At the end of the stream a TCP connection the peer closed waits in CLOSE_WAIT (or later
  // states of our own close); one that was reset or timed out is CLOSED already.
  bool torn_down() {
    if constexpr (kTcp) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return false;
      return info.tcpi_state == TCP_CLOSE;
    } else {
      return false;
    }
  }

  static constexpr bool kTcp = std::is_same_v<Socket, asio::ip::tcp::socket>;
  Socket socket_;
  detail::InFlightLimit limit_;  // the writer's alone
  bool bulk_ = false;            // the writer's alone
  asio::steady_timer room_wait_{socket_.get_executor()};
};

Task<TransportResult<void>> read_exact_from(ByteStream& stream, std::span<std::uint8_t> region) {
  std::size_t done = 0;
  while (done < region.size()) {
    auto n = co_await stream.read_some(region.subspan(done));
    if (!n) co_return std::unexpected(TransportError::io(std::move(n.error())));
    if (*n == 0) co_return std::unexpected(TransportError::closed());
    done += *n;
  }
  co_return TransportResult<void>{};
}

Task<TransportResult<void>> write_all_to(ByteStream& stream, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await stream.write_some(data.subspan(done));
    if (!n) co_return std::unexpected(TransportError::io(std::move(n.error())));
    if (*n == 0)
      co_return std::unexpected(TransportError::io(IoError::other("failed to write whole buffer")));
    done += *n;
  }
  auto flushed = co_await stream.flush();
  if (!flushed) co_return std::unexpected(TransportError::io(std::move(flushed.error())));
  co_return TransportResult<void>{};
}

// The part of the frame in progress that is still to come: the rest of the prefix, else the
// rest of the body (empty once the frame is whole).
std::span<std::uint8_t> still_to_come(FrameProgress& p, Bytes& buffer) {
  if (p.got < kFrameHeaderLen) return std::span<std::uint8_t>(p.header).subspan(p.got);
  return std::span<std::uint8_t>(buffer).subspan(p.got - kFrameHeaderLen);
}

// Counts `n` new bytes of the frame in progress. True once the frame is whole; then the
// progress starts over. A length above max_frame is refused before any body byte is read.
TransportResult<bool> took(FrameProgress& p, std::size_t n, std::uint64_t max_frame,
                           Bytes& buffer) {
  if (n == 0) return std::unexpected(TransportError::closed());
  p.got += n;
  if (p.got == kFrameHeaderLen) {
    const std::uint64_t len = base::load_be32(p.header);
    if (len > max_frame) return std::unexpected(FramingError::frame_too_large(len, max_frame));
    buffer.resize(len);
  }
  if (p.got < kFrameHeaderLen || p.got < kFrameHeaderLen + buffer.size()) return false;
  p.got = 0;
  return true;
}

Task<TransportResult<void>> read_frame_from(ByteStream& stream, std::uint64_t max_frame,
                                            FrameProgress& progress, Bytes& buffer) {
  for (;;) {
    auto n = co_await stream.read_some(still_to_come(progress, buffer));
    if (!n) co_return std::unexpected(TransportError::io(std::move(n.error())));
    auto whole = took(progress, *n, max_frame, buffer);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    if (*whole) co_return TransportResult<void>{};
  }
}

Task<TransportResult<void>> write_prepared_to(ByteStream& stream, std::uint64_t max_frame,
                                              ByteView frame) {
  const std::uint64_t body = frame.size() >= kFrameHeaderLen ? frame.size() - kFrameHeaderLen : 0;
  if (body > max_frame) co_return std::unexpected(FramingError::frame_too_large(body, max_frame));
  co_return co_await write_all_to(stream, frame);
}

}  // namespace

static_assert(detail::kUnsentHeld == kUnsentLimit);

void limit_unsent(asio::ip::tcp::socket& socket) {
  const int limit = kUnsentLimit;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket) {
  limit_unsent(socket);
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<ByteStream> make_unix_stream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

// ---- framed stream -------------------------------------------------------------------------

FramedStream::FramedStream(std::unique_ptr<ByteStream> stream, std::uint64_t max_frame)
    : stream_(std::move(stream)), max_frame_(max_frame) {}

FramedStream::FramedStream(std::shared_ptr<ByteStream> stream, std::uint64_t max_frame)
    : stream_(std::move(stream)), max_frame_(max_frame) {}

std::pair<FramedReadHalf, FramedWriteHalf> FramedStream::split() && {
  FramedReadHalf read(stream_, max_frame_);
  FramedWriteHalf write(std::move(stream_), max_frame_);
  return {std::move(read), std::move(write)};
}

std::optional<FramedStream> FramedStream::join(FramedReadHalf read, FramedWriteHalf write) {
  if (!read.stream_ || read.stream_ != write.stream_) return std::nullopt;
  return FramedStream(std::move(read.stream_), read.max_frame_);
}

Task<TransportResult<void>> read_frame(FramedStream& stream, Bytes& buffer) {
  FrameProgress progress;  // a whole stream reads each frame in one call
  co_return co_await read_frame_from(stream.stream(), stream.max_frame(), progress, buffer);
}

Task<TransportResult<void>> read_frame(FramedReadHalf& stream, Bytes& buffer) {
  return read_frame_from(stream.stream(), stream.max_frame(), stream.progress_, buffer);
}

std::optional<TransportResult<void>> try_read_frame(FramedReadHalf& stream, Bytes& buffer) {
  for (;;) {
    auto n = stream.stream().try_read_some(still_to_come(stream.progress_, buffer));
    if (!n) return std::nullopt;
    if (!*n) return std::unexpected(TransportError::io(std::move(n->error())));
    auto whole = took(stream.progress_, **n, stream.max_frame(), buffer);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (*whole) return TransportResult<void>{};
  }
}

Task<TransportResult<void>> write_frame(FramedStream& stream, ByteView payload) {
  if (payload.size() > stream.max_frame())
    co_return std::unexpected(FramingError::frame_too_large(payload.size(), stream.max_frame()));
  // One buffer, so the whole frame goes to the stream in one write call.
  Bytes frame(kFrameHeaderLen + payload.size());
  base::store_be32(frame.data(), static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderLen, payload.data(), payload.size());
  co_return co_await write_all_to(stream.stream(), frame);
}

Task<TransportResult<void>> write_prepared_frame(FramedWriteHalf& stream, ByteView frame) {
  return write_prepared_to(stream.stream(), stream.max_frame(), frame);
}

Task<TransportResult<void>> write_prepared_frame(FramedStream& stream, ByteView frame) {
  return write_prepared_to(stream.stream(), stream.max_frame(), frame);
}

Task<TransportResult<void>> read_exact(FramedReadHalf& stream, std::span<std::uint8_t> region) {
  return read_exact_from(stream.stream(), region);
}

Task<TransportResult<void>> write_all(FramedWriteHalf& stream, ByteView data) {
  return write_all_to(stream.stream(), data);
}

// ---- sealing -------------------------------------------------------------------------------

TransportResult<ByteView> seal_frame(FrameSealer& sealer) {
  const std::size_t p = sealer.plaintext_.size();
  const std::size_t whole = kFrameHeaderLen + p + kSealTagLen;
  if (sealer.frame_.size() < whole) sealer.frame_.resize(whole);
  if (p > kMaxPlaintext)
    return std::unexpected(SecureChannelError::plaintext_too_large(p, kMaxPlaintext));
  if (!sealer.keys_)
    return std::unexpected(
        SecureChannelError::noise(NoiseError::prerequisite("cipher has no key")));
  auto sealed = sealer.keys_->sending().encrypt_with_ad(sealer.nonce_, {}, sealer.plaintext_,
                                                        sealer.frame_.data() + kFrameHeaderLen);
  if (!sealed) return std::unexpected(SecureChannelError::noise(std::move(sealed.error())));
  ++sealer.nonce_;
  ++sealer.count_;
  base::store_be32(sealer.frame_.data(), static_cast<std::uint32_t>(p + kSealTagLen));
  sealer.sealed_len_ = whole;
  return ByteView(sealer.frame_.data(), whole);
}

Bytes FrameSealer::take_frame(Bytes replacement) {
  Bytes frame = std::move(frame_);
  frame.resize(sealed_len_);
  frame_ = std::move(replacement);
  return frame;
}

TransportResult<ByteView> FrameOpener::open_body() {
  const std::size_t n = ciphertext_.size();
  plaintext_.resize(n < kSealTagLen ? 0 : n - kSealTagLen);
  if (n < kSealTagLen) return std::unexpected(SecureChannelError::noise(NoiseError::decrypt()));
  if (!keys_)
    return std::unexpected(
        SecureChannelError::noise(NoiseError::prerequisite("cipher has no key")));
  auto opened = keys_->receiving().decrypt_with_ad(nonce_, {}, ciphertext_, plaintext_.data());
  if (!opened) return std::unexpected(SecureChannelError::noise(std::move(opened.error())));
  ++nonce_;
  ++count_;
  return ByteView(plaintext_);
}

Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener, FramedReadHalf& stream) {
  auto got = co_await read_frame(stream, opener.ciphertext_);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return opener.open_body();
}

std::optional<TransportResult<ByteView>> try_read_sealed_frame(FrameOpener& opener,
                                                               FramedReadHalf& stream) {
  auto got = try_read_frame(stream, opener.ciphertext_);
  if (!got) return std::nullopt;
  if (!*got) return std::unexpected(std::move(got->error()));
  return opener.open_body();
}

Task<TransportResult<ByteView>> read_sealed_frame(FrameOpener& opener, FramedStream& stream) {
  auto got = co_await read_frame(stream, opener.ciphertext_);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return opener.open_body();
}

}  // namespace qfh::transport
