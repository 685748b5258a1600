// Feeds arbitrary bytes, as a WS-Management host would send them, to the HTTP answer reader:
// answers one after another on one connection, the last cut off by the host closing it. The
// first byte decides how much had arrived before the read began, so that both the bytes left
// over from an earlier answer and bytes arriving later are read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qfh/winrm/http.hpp"

namespace {

using namespace qfh::winrm;

qfh::base::Task<void> read_answers(HttpConnection& connection) {
  // Every answer read takes at least its status line off the buffer.
  for (;;) {
    auto answer = co_await read_http_response(connection);
    if (!answer) co_return;
    if (answer->status < 100 || answer->status > 999) std::abort();
    if (answer->headers.size() > HttpLimits::header_slots) std::abort();
    if (answer->body.size() > HttpLimits::answer_limit) std::abort();
    for (const auto& [name, value] : answer->headers)
      if (name.empty() || !is_utf8(value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t early = bytes.size() * data[0] / 255;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // The late bytes wait in the socket, and then the host closes its end.
  std::string_view late = bytes.substr(early);
  while (!late.empty()) {
    ssize_t n = ::send(pair[1], late.data(), late.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // more than the socket holds: the rest never arrives
    late.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(pair[1]);

  static boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.assign(boost::asio::ip::tcp::v4(), pair[0]);
  HttpConnection connection(std::move(socket), "host.example", 5985);
  connection.buffer().assign(bytes.substr(0, early));
  boost::asio::co_spawn(io, read_answers(connection), boost::asio::detached);
  io.restart();
  io.run();
  return 0;
}
