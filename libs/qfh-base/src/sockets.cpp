#include "qfh/base/sockets.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace qfh::base {

namespace {

using boost::system::error_code;

error_code last_error() { return {errno, boost::system::system_category()}; }

template <class Socket, class Protocol>
error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The errors after which the next connection may still be taken: none was waiting, or the
// one that woke us was reset or failed before it could be taken.
bool try_again(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO;
}

template <class Acceptor>
Task<std::tuple<error_code, typename Acceptor::protocol_type::socket>> accept_cloexec(
    Acceptor& acceptor) {
  typename Acceptor::protocol_type::socket socket(acceptor.get_executor());
  error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  // Non-blocking, so that a connection gone between the wake-up and accept4 cannot hold the
  // thread; asio's waits do not depend on it.
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    if (!try_again(errno)) co_return std::tuple{last_error(), std::move(socket)};
    auto [wait_ec] =
        co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::tuple{wait_ec, std::move(socket)};
  }
}

}  // namespace

error_code open_socket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  return open_cloexec(socket, protocol);
}

error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  return open_cloexec(socket, protocol);
}

error_code open_socket(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol) {
  return open_cloexec(acceptor, protocol);
}

error_code open_socket(asio::local::stream_protocol::acceptor& acceptor) {
  return open_cloexec(acceptor, asio::local::stream_protocol());
}

Task<std::tuple<error_code, asio::ip::tcp::socket>> accept_socket(
    asio::ip::tcp::acceptor& acceptor) {
  return accept_cloexec(acceptor);
}

Task<std::tuple<error_code, asio::local::stream_protocol::socket>> accept_socket(
    asio::local::stream_protocol::acceptor& acceptor) {
  return accept_cloexec(acceptor);
}

Task<std::expected<asio::ip::tcp::socket, error_code>> connect_in_order(
    asio::ip::tcp::resolver::results_type endpoints) {
  auto ex = co_await asio::this_coro::executor;
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket attempt(ex);
    if (auto opened = open_socket(attempt, entry.endpoint().protocol())) {
      last = opened;
      continue;
    }
    auto [ec] =
        co_await attempt.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(attempt);
    last = ec;
  }
  co_return std::unexpected(last);
}

}  // namespace qfh::base
