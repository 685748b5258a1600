#include "websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "qfh/base/endian.hpp"
#include "qfh/base/text.hpp"
#include "qfh/base/utf8.hpp"

namespace qfh::transport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using base::Bytes;
using base::ByteView;
using base::Task;

namespace {

std::string base64(ByteView bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string websocket_accept(std::string_view key) {
  std::string joined(key);
  joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base64(digest);
}

using base::utf8_lossy;

bool is_aborted(const IoError& e) {
  return e.code == std::error_code(bsys_error(asio::error::operation_aborted));
}

bool is_eof(const bsys_error& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// An I/O failure of an open tunnel keeps its code beside the text, so that callers can tell a
// network cut (reset, end of file, a TLS stream cut short) from other failures.
IoError stream_failure(const bsys_error& ec, std::string text) {
  return IoError{std::error_code(ec), std::move(text)};
}

// ---------------------------------------------------------------- WebSocket frames

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Appends one masked client frame.
void append_frame(Bytes& out, std::uint8_t opcode, ByteView payload) {
  std::size_t n = payload.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    base::append_be16(out, static_cast<std::uint16_t>(n));
  } else {
    out.push_back(0x80 | 127);
    base::append_be64(out, std::uint64_t(n));
  }
  std::array<std::uint8_t, 4> mask{};
  base::random_bytes(mask);
  out.insert(out.end(), mask.begin(), mask.end());
  std::size_t at = out.size();
  out.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = payload[i] ^ mask[i & 3];
}

std::size_t frame_size(std::size_t payload) {
  return 2 + 4 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + payload;
}

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  Bytes payload;
};

// One frame from the start of `in`: nullopt when more bytes are needed.
std::expected<std::optional<Frame>, std::string> parse_frame(ByteView in, std::size_t& used) {
  if (in.size() < 2) return std::nullopt;
  std::uint8_t b0 = in[0], b1 = in[1];
  if (b0 & 0x70) return std::unexpected("reserved bits are non-zero");
  std::uint8_t opcode = b0 & 0x0F;
  bool fin = (b0 & 0x80) != 0;
  bool control = (opcode & 0x8) != 0;
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
      opcode != kPing && opcode != kPong)
    return std::unexpected("unknown opcode " + std::to_string(opcode));
  if (b1 & 0x80) return std::unexpected("received a masked frame from the server");
  std::uint64_t len = b1 & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (in.size() < 4) return std::nullopt;
    len = base::load_be16(in.data() + 2);
    header = 4;
  } else if (len == 127) {
    if (in.size() < 10) return std::nullopt;
    len = base::load_be64(in.data() + 2);
    header = 10;
  }
  if (control && (!fin || len > 125)) return std::unexpected("invalid control frame");
  if (len > WebSocketLimits::kMaxFrame)
    return std::unexpected("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                           std::to_string(WebSocketLimits::kMaxFrame));
  if (in.size() < header + len) return std::nullopt;
  used = header + static_cast<std::size_t>(len);
  Frame f;
  f.fin = fin;
  f.opcode = opcode;
  f.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(header),
                   in.begin() + static_cast<std::ptrdiff_t>(used));
  return f;
}

}  // namespace

// ---------------------------------------------------------------- the WebSocket connection

Task<bsys_error> TunnelStream::Impl::read_more() {
  std::size_t at = in.size();
  in.resize(at + WebSocketLimits::kReadBuffer);
  auto [ec, n] = co_await stream.async_read_some(
      asio::buffer(in.data() + at, WebSocketLimits::kReadBuffer), use_tuple);
  in.resize(at + n);
  co_return ec;
}

Task<std::expected<void, IoError>> TunnelStream::Impl::write_out_locked(bool bounded) {
  Bytes data = std::move(out);
  out.clear();
  // A TLS record cannot be split by the path's room: a write starts once there is some. Bulk
  // data goes in pieces of the room, as on a plain TCP stream, so that the path holds no more
  // of it than its shorter queue.
  for (std::size_t at = 0; at < data.size();) {
    std::size_t take = data.size() - at;
    if (bounded && in_flight.needs_look(take, bulk)) {
      auto room = co_await detail::path_room(stream.next_layer(), in_flight, room_wait, take, bulk);
      if (!room) co_return std::unexpected(stream_failure(room.error(), room.error().message()));
      if (bulk) take = std::min(take, *room);
    }
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(data.data() + at, take), use_tuple);
    in_flight.wrote(n);
    if (ec) co_return std::unexpected(stream_failure(ec, ssl_error_text(ec, nullptr)));
    at += take;
  }
  // Answers the reader queued meanwhile (also while this loop wrote), after the frames before
  // them.
  while (!control_out.empty()) {
    Bytes control = std::move(control_out);
    control_out.clear();
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(control), use_tuple);
    in_flight.wrote(n);
    if (ec) co_return std::unexpected(stream_failure(ec, ssl_error_text(ec, nullptr)));
  }
  co_return std::expected<void, IoError>{};
}

Task<std::expected<void, IoError>> TunnelStream::Impl::send_control(std::uint8_t opcode,
                                                                    Bytes payload) {
  if (close_sent) co_return std::expected<void, IoError>{};
  if (opcode == kClose) close_sent = true;
  auto guard = write_lock.try_lock();
  if (!guard) {
    // A writer is out on the path, which may be full or dead: it sends the answer after its
    // own frames, and the reader reads on instead of waiting behind it.
    append_frame(control_out, opcode, payload);
    co_return std::expected<void, IoError>{};
  }
  append_frame(out, opcode, payload);
  // A few bytes that answer the relay: not held back by the path's room.
  co_return co_await write_out_locked(false);
}

Task<std::expected<TunnelStream::Impl::Message, IoError>> TunnelStream::Impl::next_message() {
  // Each pass either consumes a frame or reads more bytes; the connection's end stops it.
  for (;;) {
    if (close_received) {
      connection_closed = true;
      co_return Message{MessageKind::Ended, {}};
    }
    std::size_t used = 0;
    auto parsed = parse_frame(in, used);
    if (!parsed)
      co_return std::unexpected(IoError::other("WebSocket protocol error: " + parsed.error()));
    if (!*parsed) {
      bsys_error ec = co_await read_more();
      if (ec) {
        // An abandoned read leaves the stream as it was; the bytes read so far stay in `in`.
        if (ec == asio::error::operation_aborted) co_return std::unexpected(io_from(ec));
        if (connection_closed) co_return Message{MessageKind::Ended, {}};
        if (is_eof(ec))
          co_return std::unexpected(
              stream_failure(ec, "the relay closed the connection without a closing handshake"));
        co_return std::unexpected(stream_failure(ec, ssl_error_text(ec, nullptr)));
      }
      continue;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    Frame frame = std::move(**parsed);
    switch (frame.opcode) {
      case kPing: {
        auto sent = co_await send_control(kPong, std::move(frame.payload));
        if (!sent) co_return std::unexpected(sent.error());
        continue;
      }
      case kPong:
        continue;
      case kClose: {
        close_received = true;
        if (frame.payload.size() == 1)
          co_return std::unexpected(
              IoError::other("WebSocket protocol error: invalid close frame"));
        Bytes reply;
        if (frame.payload.size() >= 2)
          reply.assign(frame.payload.begin(), frame.payload.begin() + 2);
        auto sent = co_await send_control(kClose, std::move(reply));
        if (!sent) co_return std::unexpected(sent.error());
        co_return Message{MessageKind::Close, {}};
      }
      case kText:
      case kBinary:
        if (message_opcode != -1)
          co_return std::unexpected(IoError::other(
              "WebSocket protocol error: a new message began inside a fragmented one"));
        message_opcode = frame.opcode;
        message = std::move(frame.payload);
        break;
      case kContinuation:
        if (message_opcode == -1)
          co_return std::unexpected(
              IoError::other("WebSocket protocol error: continuation frame without a message"));
        if (message.size() + frame.payload.size() > WebSocketLimits::kMaxMessage)
          co_return std::unexpected(IoError::other(
              "message longer than " + std::to_string(WebSocketLimits::kMaxMessage) + " bytes"));
        message.insert(message.end(), frame.payload.begin(), frame.payload.end());
        break;
    }
    if (!frame.fin) continue;
    Message m;
    m.kind = message_opcode == kText ? MessageKind::Text : MessageKind::Binary;
    m.payload = std::move(message);
    message.clear();
    message_opcode = -1;
    if (m.kind == MessageKind::Text &&
        !base::is_utf8(
            std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())))
      co_return std::unexpected(IoError::other("text message is not valid UTF-8"));
    co_return m;
  }
}

std::size_t TunnelStream::Impl::take_pending(std::span<std::uint8_t> buffer) {
  std::size_t n = std::min(buffer.size(), pending.size() - pending_at);
  std::memcpy(buffer.data(), pending.data() + pending_at, n);
  pending_at += n;
  if (pending_at == pending.size()) {
    pending.clear();
    pending_at = 0;
  }
  return n;
}

Task<std::expected<std::size_t, IoError>> TunnelStream::Impl::read(std::span<std::uint8_t> buffer) {
  if (pending_at < pending.size()) co_return take_pending(buffer);
  if (ended) co_return 0;
  // Each pass consumes one message; only empty messages, pings and pongs loop.
  for (;;) {
    auto m = co_await next_message();
    if (!m) {
      if (is_aborted(m.error())) co_return std::unexpected(m.error());
      ended = true;
      connection_closed = true;
      co_return std::unexpected(m.error());
    }
    switch (m->kind) {
      case MessageKind::Binary:
        if (m->payload.empty()) continue;
        pending = std::move(m->payload);
        pending_at = 0;
        co_return take_pending(buffer);
      case MessageKind::Text:
        co_return std::unexpected(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                          "unexpected text message in a binary tunnel"});
      case MessageKind::Close:
        co_return 0;
      case MessageKind::Ended:
        ended = true;
        co_return 0;
    }
  }
}

Task<std::expected<void, IoError>> TunnelStream::Impl::write(Bytes payload) {
  auto guard = co_await write_lock.lock();
  if (close_sent || connection_closed)
    co_return std::unexpected(IoError::other("sending after closing is not allowed"));
  if (out.size() + frame_size(payload.size()) > WebSocketLimits::kMaxWriteBuffer)
    co_return std::unexpected(IoError::other("write buffer full"));
  append_frame(out, kBinary, payload);
  if (out.size() > WebSocketLimits::kWriteBuffer) co_return co_await write_out_locked();
  // An answer of the reader queued while this write waited for the lock goes out now.
  if (!control_out.empty()) co_return co_await write_out_locked(false);
  co_return std::expected<void, IoError>{};
}

Task<std::expected<void, IoError>> TunnelStream::Impl::flush() {
  auto guard = co_await write_lock.lock();
  if (connection_closed) {
    out.clear();
    co_return std::expected<void, IoError>{};
  }
  co_return co_await write_out_locked();
}

Task<std::expected<void, IoError>> TunnelStream::Impl::shutdown() {
  auto guard = co_await write_lock.lock();
  if (connection_closed) co_return std::expected<void, IoError>{};
  if (!close_sent) {
    append_frame(out, kClose, {});
    close_sent = true;
  }
  co_return co_await write_out_locked();
}

Task<std::expected<void, std::string>> TunnelStream::Impl::upgrade(const std::string& host_header,
                                                                   const std::string& path) {
  std::array<std::uint8_t, 16> nonce{};
  base::random_bytes(nonce);
  std::string key = base64(nonce);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_header +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                        key + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (wec) co_return std::unexpected(ssl_error_text(wec, nullptr));

  constexpr std::size_t kMaxResponse = 8192;
  std::size_t end = std::string::npos;
  // Each pass reads at least one byte; the size limit ends it.
  for (;;) {
    std::string_view held(reinterpret_cast<const char*>(in.data()), in.size());
    end = held.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (in.size() > kMaxResponse) co_return std::unexpected("response header too large");
    bsys_error ec = co_await read_more();
    if (ec) {
      if (is_eof(ec)) co_return std::unexpected("connection closed before the response");
      co_return std::unexpected(ssl_error_text(ec, nullptr));
    }
  }
  std::string head(reinterpret_cast<const char*>(in.data()), end);
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end + 4));  // frames may follow

  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = std::string_view(head).substr(0, line_end);
  std::string_view rest = line_end == std::string::npos
                              ? std::string_view()
                              : std::string_view(head).substr(line_end + 2);
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
    co_return std::unexpected("invalid HTTP response: " + utf8_lossy(status_line));
  std::string_view code = status_line.substr(9, 3);
  if (code != "101")
    co_return std::unexpected("HTTP error: " + utf8_lossy(base::trim_ascii(status_line.substr(9))));
  bool upgrade_ok = false, connection_ok = false;
  std::optional<std::string> accept;
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = base::trim_ascii(line.substr(0, colon));
    std::string_view value = base::trim_ascii(line.substr(colon + 1));
    if (base::ascii_iequal(name, "Upgrade"))
      upgrade_ok = base::ascii_iequal(value, "websocket");
    else if (base::ascii_iequal(name, "Connection")) {
      // A token list such as "keep-alive, Upgrade".
      std::size_t s = 0;
      while (s <= value.size()) {
        std::size_t c = value.find(',', s);
        if (c == std::string::npos) c = value.size();
        if (base::ascii_iequal(base::trim_ascii(value.substr(s, c - s)), "upgrade"))
          connection_ok = true;
        s = c + 1;
      }
    } else if (base::ascii_iequal(name, "Sec-WebSocket-Accept"))
      accept = std::string(value);
  }
  if (!upgrade_ok) co_return std::unexpected("missing \"Upgrade: websocket\" in the response");
  if (!connection_ok) co_return std::unexpected("missing \"Connection: upgrade\" in the response");
  if (!accept || *accept != websocket_accept(key))
    co_return std::unexpected("missing or wrong Sec-WebSocket-Accept");
  co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------- TunnelStream

TunnelStream::TunnelStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TunnelStream::TunnelStream(TunnelStream&&) noexcept = default;
TunnelStream& TunnelStream::operator=(TunnelStream&& other) noexcept {
  if (this != &other) {
    TunnelStream old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

TunnelStream::~TunnelStream() {
  if (!impl_) return;
  // Closed on the stream's strand so that an operation still running there is not raced.
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] {
    bsys_error ignored;
    impl->stream.lowest_layer().close(ignored);
  });
}

// Every operation runs on the stream's strand, so a reader and a writer on different threads
// never touch the TLS state at the same time.
Task<std::expected<std::size_t, IoError>> TunnelStream::read(std::span<std::uint8_t> buffer) {
  auto impl = impl_;
  // Named first: g++ 12 may destroy a temporary passed into a coroutine inside co_await twice.
  base::Executor strand = impl->strand;
  auto op = impl->read(buffer);
  co_return co_await base::run_on(strand, std::move(op));
}

// Writing goes on when the caller stops waiting: a frame cut off half-way would corrupt the
// stream for everyone after it.
namespace {
auto uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}
}  // namespace

Task<std::expected<void, IoError>> TunnelStream::write(ByteView bytes) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->write(Bytes(bytes.begin(), bytes.end())),
                                    uncancellable());
}

void TunnelStream::set_bulk(bool bulk) { impl_->bulk = bulk; }

Task<std::expected<void, IoError>> TunnelStream::flush() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->flush(), uncancellable());
}

Task<std::expected<void, IoError>> TunnelStream::shutdown() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->shutdown(), uncancellable());
}

}  // namespace qfh::transport
