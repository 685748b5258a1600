#include "udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qfh/base/bytes.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::p2p::detail {

namespace {

constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + 64;  // room for the coalescing size

void set_source(Datagram& d, const sockaddr_storage& from, socklen_t len) {
  std::memcpy(d.source.data(), &from, std::min<std::size_t>(len, sizeof from));
  d.source.resize(len);
}

}  // namespace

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
      return std::unexpected(base::os_error(e));
    }
    d.size = static_cast<std::size_t>(n);
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    break;
  }
  set_source(d, from, msg.msg_namelen);
  return d;
}

bool receive_coalesced(boost::asio::ip::udp::socket& socket) {
  int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slot_bytes)
    : slot_bytes_(slot_bytes),
      buffer_(slots * slot_bytes),
      got_(slots),
      msgs_(slots),
      iovs_(slots),
      from_(slots),
      control_(slots * kControl) {
  for (std::size_t i = 0; i < slots; ++i)
    iovs_[i] = iovec{buffer_.data() + i * slot_bytes_, slot_bytes_};
}

std::size_t DatagramBatch::receive(boost::asio::ip::udp::socket& socket) {
  const std::size_t slots = single_ ? 1 : got_.size();
  for (std::size_t i = 0; i < slots; ++i) {
    msghdr& m = msgs_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &from_[i];
    m.msg_namelen = sizeof from_[i];
    m.msg_iov = &iovs_[i];
    m.msg_iovlen = 1;
    m.msg_control = control_.data() + i * kControl;
    m.msg_controllen = kControl;
  }
  int n = -1;
  for (;;) {
    if (single_) {
      const ssize_t r = ::recvmsg(socket.native_handle(), &msgs_[0].msg_hdr, MSG_DONTWAIT);
      if (r >= 0) msgs_[0].msg_len = static_cast<unsigned>(r);
      n = r < 0 ? -1 : 1;
    } else {
      n = ::recvmmsg(socket.native_handle(), msgs_.data(), static_cast<unsigned>(slots),
                     MSG_DONTWAIT, nullptr);
    }
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS && !single_) {
      single_ = true;
      return receive(socket);
    }
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const msghdr& m = msgs_[i].msg_hdr;
    Datagram& d = got_[i];
    d.size = msgs_[i].msg_len;
    d.truncated = (m.msg_flags & MSG_TRUNC) != 0;
    d.segment = 0;
    set_source(d, from_[i], m.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0 && static_cast<std::size_t>(size) < d.size)
          d.segment = static_cast<std::size_t>(size);
      }
    }
  }
  return static_cast<std::size_t>(n);
}

bool can_send_segments(boost::asio::ip::udp::socket& socket) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(socket.native_handle(), SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

int send_segments(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> data, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  m.msg_namelen = static_cast<socklen_t>(to.size());
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  for (;;) {
    if (::sendmsg(socket.native_handle(), &m, MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

bool segmentation_refused(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP ||
         error == EMSGSIZE;
}

}  // namespace qfh::p2p::detail
