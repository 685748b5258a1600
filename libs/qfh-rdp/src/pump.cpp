#include "pump.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/process.hpp"
#include "qfh/base/sockets.hpp"

namespace qfh::rdp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLookAhead = 32768;  // bytes of the server's first answers read for facts

// The library makes its end of the local socket itself, with a plain socket() (it has no way
// to ask for close-on-exec there), so it is marked as soon as it is connected: the descriptor
// of this process connected to `path`, where only the library connects.
void keep_library_end_from_children(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sun_family != AF_UNIX)
      continue;
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (len <= offset) continue;  // an unnamed peer: our own accepted end
    if (std::string_view(peer.sun_path, ::strnlen(peer.sun_path, len - offset)) == path)
      base::keep_from_children(fd);
  }
}

}  // namespace

Pump::Pump(base::Executor strand, transport::tcp::socket server,
           asio::local::stream_protocol::acceptor acceptor, std::filesystem::path folder,
           RdpTimings timings)
    : strand_(strand),
      server_(std::move(server)),
      acceptor_(std::move(acceptor)),
      local_(strand),
      folder_(std::move(folder)),
      timings_(timings) {}

Pump::~Pump() { remove_folder(); }

void Pump::start() { base::spawn(strand_, run(shared_from_this())); }

void Pump::close() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    boost::system::error_code ec;
    self->server_.close(ec);
    self->local_.close(ec);
    self->acceptor_.close(ec);
    self->remove_folder();
  });
}

Sniffed Pump::sniffed() {
  std::lock_guard lock(mutex_);
  return sniffed_;
}

std::optional<std::string> Pump::end_reason() {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

std::optional<std::string> Pump::io_error() {
  std::lock_guard lock(mutex_);
  return io_error_;
}

// The library's one connection, then the socket goes: nothing can connect there again.
base::Task<void> Pump::run(std::shared_ptr<Pump> self) {
  boost::system::error_code ignored;
  const std::string path = self->acceptor_.local_endpoint(ignored).path();
  auto [ec, accepted] = co_await base::accept_socket(self->acceptor_);
  if (!ec) {
    keep_library_end_from_children(path);
    self->local_ = std::move(accepted);
  }
  self->acceptor_.close(ignored);
  self->remove_folder();
  if (ec) {
    self->server_.close(ignored);
    co_return;
  }
  base::spawn(self->strand_, downstream(self));
  base::spawn(self->strand_, upstream(self));
}

void Pump::remove_folder() {
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

base::Task<void> Pump::downstream(std::shared_ptr<Pump> self) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await self->server_.async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      self->server_failed(ec);
      boost::system::error_code ignored;
      self->local_.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    self->sniff(std::span<const std::uint8_t>(buf.data(), n));
    auto [wec, written] = co_await asio::async_write(self->local_, asio::buffer(buf.data(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return;  // the library let go of its end
  }
}

base::Task<void> Pump::upstream(std::shared_ptr<Pump> self) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await self->local_.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(self->server_, asio::buffer(buf.data(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) {
      self->server_failed(wec);
      boost::system::error_code ignored;
      self->local_.shutdown(asio::socket_base::shutdown_both, ignored);
      co_return;
    }
  }
  // The library closed its end: our side of the TCP connection follows, after the server has
  // had the close limit to end it too.
  boost::system::error_code ignored;
  self->server_.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer timer(self->strand_, self->timings_.close_limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  self->server_.close(ignored);
}

void Pump::server_failed(const boost::system::error_code& ec) {
  std::lock_guard lock(mutex_);
  if (end_reason_) return;
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    end_reason_ = "the server closed the connection";
    io_error_ = end_reason_;
  } else if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
    end_reason_ = "connection lost: " + ec.message();
    io_error_ = ec.message();
  }
}

// Reads the X.224 Connection Confirm and the TLS ServerHello out of the first bytes.
void Pump::sniff(std::span<const std::uint8_t> bytes) {
  if (sniff_done_) return;
  head_.insert(head_.end(), bytes.begin(), bytes.end());
  parse_head();
  if (head_.size() > kLookAhead) sniff_done_ = true;
  if (sniff_done_) std::vector<std::uint8_t>().swap(head_);
}

void Pump::parse_head() {
  std::lock_guard lock(mutex_);
  const auto& h = head_;
  if (!confirm_len_) {
    if (h.size() < 4) return;
    if (h[0] != 3) {
      sniff_done_ = true;
      return;
    }
    const std::size_t len = base::load_be16(h.data() + 2);
    if (h.size() < len) return;
    confirm_len_ = len;
    ++sniffed_.negotiations;
    if (len >= 19 && (h[5] & 0xF0) == 0xD0) {
      const std::uint32_t value = h[15] | (std::uint32_t{h[16]} << 8) |
                                  (std::uint32_t{h[17]} << 16) | (std::uint32_t{h[18]} << 24);
      if (h[11] == 0x02) sniffed_.selected_protocol = value;
      if (h[11] == 0x03) sniffed_.failure_code = value;
    } else {
      sniffed_.selected_protocol = 0;
    }
    if (sniffed_.failure_code || sniffed_.selected_protocol.value_or(0) == 0) {
      sniff_done_ = true;
      return;
    }
  }
  const std::size_t off = *confirm_len_;
  if (h.size() < off + 5) return;
  if (h[off] != 0x16) {
    sniff_done_ = true;
    return;
  }
  const std::size_t rec = base::load_be16(h.data() + off + 3);
  if (h.size() < off + 5 + rec) return;
  sniff_done_ = true;
  const std::size_t end = off + 5 + rec;
  std::size_t p = off + 5;
  if (p + 4 > end || h[p] != 0x02) return;
  p += 4 + 2 + 32;
  if (p + 1 > end) return;
  p += 1 + h[p];
  p += 2 + 1;
  bool v13 = false;
  if (p + 2 <= end) {
    std::size_t ext_end = std::min(end, p + 2 + base::load_be16(h.data() + p));
    p += 2;
    while (p + 4 <= ext_end) {
      const unsigned type = base::load_be16(h.data() + p);
      const std::size_t len = base::load_be16(h.data() + p + 2);
      p += 4;
      if (p + len > ext_end) break;
      if (type == 0x002b && len >= 2 && h[p] == 0x03 && h[p + 1] == 0x04) v13 = true;
      p += len;
    }
  }
  sniffed_.tls_version = v13 ? "TLS 1.3" : "TLS 1.2";
}

}  // namespace qfh::rdp
