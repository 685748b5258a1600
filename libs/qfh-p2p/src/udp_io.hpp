// Small helpers shared by the STUN exchange, the checks and the QUIC endpoint: randomness,
// endpoint comparison, a non-blocking datagram receive that reports truncation, and the
// batched forms the QUIC endpoint uses (several datagrams per receive call, segmentation
// offload on send), each with its fallback where the kernel lacks it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

namespace qfh::p2p::detail {

// OpenSSL's RAND_bytes (seeded from the system); the system source if it ever fails.
void fill_random(std::span<std::uint8_t> out);

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint source;
  bool truncated = false;   // larger than the buffer: the kernel cut it
  std::size_t segment = 0;  // a coalesced run of datagrams: each one's size (the last may be less)
};

// One datagram without waiting; std::errc::operation_would_block when none is queued.
std::expected<Datagram, std::error_code> receive_now(boost::asio::ip::udp::socket& socket,
                                                     std::span<std::uint8_t> buffer);

// Asks the kernel to hand over runs of datagrams of one size as one (UDP_GRO); without it
// every datagram comes alone. Whether it took.
bool receive_coalesced(boost::asio::ip::udp::socket& socket);

// The datagrams queued now, several per call (recvmmsg; one per call where it is missing).
class DatagramBatch {
 public:
  DatagramBatch(std::size_t slots, std::size_t slot_bytes);
  // How many arrived; 0 when none is queued, or on an error that the next wait reports.
  std::size_t receive(boost::asio::ip::udp::socket& socket);
  const Datagram& datagram(std::size_t i) const { return got_[i]; }
  const std::uint8_t* data(std::size_t i) const { return buffer_.data() + i * slot_bytes_; }

 private:
  std::size_t slot_bytes_;
  std::vector<std::uint8_t> buffer_;
  std::vector<Datagram> got_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> from_;
  std::vector<std::uint8_t> control_;
  bool single_ = false;  // recvmmsg is missing: one recvmsg per call
};

// Whether the socket can send a batch of equal packets in one call (UDP_SEGMENT).
bool can_send_segments(boost::asio::ip::udp::socket& socket);
// Sends `data` as packets of `segment` bytes (the last may be shorter) in one call, without
// waiting: 0, or the errno (EAGAIN when the socket buffer is full).
int send_segments(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> data, std::size_t segment);
// Whether a send_segments error says the kernel or the device refuses segmentation, so that
// packets must go one by one.
bool segmentation_refused(int error);

}  // namespace qfh::p2p::detail
