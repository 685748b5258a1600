// A scripted peer on a socket pair: the test writes exact server bytes and reads back what
// the client sent, from a thread of its own with bounded waits.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"

namespace qfh::vnc::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes u16(std::uint32_t v) { return bytes({int(v >> 8 & 255), int(v & 255)}); }
inline Bytes u32(std::uint32_t v) {
  return bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)});
}
inline Bytes rfb_string(const Bytes& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }

// One end of a socket pair for the client (as a ByteStream), the other for the script.
class FakeServer {
 public:
  explicit FakeServer(base::asio::io_context& ctx) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    peer_ = fds[1];
    timeval tv{5, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::asio::local::stream_protocol::socket s(ctx);
    s.assign(boost::asio::local::stream_protocol(), fds[0]);
    client_ = transport::make_unix_stream(std::move(s));
  }
  // The script's end of a connection the test accepted itself (on a loopback TCP listener,
  // say); there is no client side to take then.
  explicit FakeServer(int connected_peer) : peer_(connected_peer) {
    timeval tv{5, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeServer() { close(); }
  std::unique_ptr<transport::ByteStream> take_client() { return std::move(client_); }
  // The script's end itself, for a script that speaks through a library of its own (TLS).
  int fd() const { return peer_; }

  void send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(peer_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Exactly n bytes (fewer if the client closed or 5 s passed).
  Bytes receive(std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(peer_, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
  }
  // Whatever arrives until the client closes or `ms` pass without data.
  Bytes drain(int ms) {
    timeval tv{0, ms * 1000};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes out;
    std::uint8_t buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t r = ::recv(peer_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  void close() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int peer_ = -1;
  std::unique_ptr<transport::ByteStream> client_;
};

// Runs a task on a runtime and waits for its result.
template <class T>
T run(base::Runtime& rt, base::Task<T> task) {
  return base::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                              base::asio::use_future)
      .get();
}

}  // namespace qfh::vnc::testing
