#include "udp_io.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qfh/base/bytes.hpp"

namespace qfh::p2p::detail {

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) base::random_bytes(out);
}

std::expected<Datagram, std::error_code> receive_now(boost::asio::ip::udp::socket& socket,
                                                     std::span<std::uint8_t> buffer) {
  Datagram d;
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno == EWOULDBLOCK ? EAGAIN : errno;
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    d.size = static_cast<std::size_t>(n);
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    break;
  }
  std::memcpy(d.source.data(), &from, std::min<std::size_t>(msg.msg_namelen, sizeof from));
  d.source.resize(msg.msg_namelen);
  return d;
}

}  // namespace qfh::p2p::detail
