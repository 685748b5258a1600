#include "loopback_channel.hpp"

#include <cstdlib>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace qfh::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

void set_buffers(tcp::socket& s, int size) {
  if (size <= 0) return;
  s.set_option(asio::socket_base::send_buffer_size(size));
  s.set_option(asio::socket_base::receive_buffer_size(size));
}

}  // namespace

std::expected<LoopbackChannels, std::string> make_loopback_channels(base::Runtime& rt,
                                                                    LoopbackOptions options) {
  using transport::SecureChannel;
  using transport::TransportResult;
  auto host_identity =
      options.host_identity ? std::move(*options.host_identity) : transport::Identity::generate();
  auto controller_identity = options.controller_identity ? std::move(*options.controller_identity)
                                                         : transport::Identity::generate();

  boost::system::error_code ec;
  tcp::acceptor acceptor(rt.executor());
  acceptor.open(tcp::v4());
  // Set before listen, so the accepted socket starts with the small buffers too.
  if (options.socket_buffer > 0) {
    acceptor.set_option(asio::socket_base::send_buffer_size(options.socket_buffer));
    acceptor.set_option(asio::socket_base::receive_buffer_size(options.socket_buffer));
  }
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  acceptor.listen(1, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  tcp::socket client(rt.executor());
  client.open(tcp::v4());
  set_buffers(client, options.socket_buffer);
  client.connect(acceptor.local_endpoint(), ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  tcp::socket server = acceptor.accept(ec);
  if (ec) return std::unexpected("accept: " + ec.message());
  set_buffers(server, options.socket_buffer);
  if (options.host_resets) server.set_option(asio::socket_base::linger(true, 0));
  if (options.controller_resets) client.set_option(asio::socket_base::linger(true, 0));
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));

  using Both = std::pair<TransportResult<SecureChannel>, TransportResult<SecureChannel>>;
  std::promise<Both> done;
  auto result = done.get_future();
  auto host_stream = transport::PathStream::tcp(std::move(server));
  auto controller_stream = transport::PathStream::tcp(std::move(client));
  auto handshakes = [&]() -> base::Task<Both> {
    using namespace asio::experimental::awaitable_operators;
    auto host = transport::respond_handshake(std::move(host_stream), host_identity);
    auto controller =
        transport::secure_handshake(std::move(controller_stream), controller_identity);
    auto [h, c] = co_await (std::move(host) && std::move(controller));
    co_return Both{std::move(h), std::move(c)};
  };
  asio::co_spawn(boost::asio::make_strand(rt.executor()), handshakes(),
                 [&](std::exception_ptr e, Both both) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(std::move(both));
                 });
  // The handshake task refers to this frame: it must not be left running.
  if (result.wait_for(20s) != std::future_status::ready) std::abort();
  auto [host, controller] = result.get();
  if (!host) return std::unexpected("host handshake: " + host.error().display());
  if (!controller) return std::unexpected("controller handshake: " + controller.error().display());
  return LoopbackChannels{std::move(*host), std::move(*controller), std::move(host_identity),
                          std::move(controller_identity)};
}

}  // namespace qfh::testing
