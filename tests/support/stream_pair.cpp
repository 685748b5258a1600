#include "stream_pair.hpp"

#include <boost/asio/local/connect_pair.hpp>

namespace qfh::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::pair<UnixSocket, UnixSocket> unix_socket_pair(const asio::any_io_executor& ex) {
  UnixSocket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

std::pair<TcpSocket, TcpSocket> loopback_tcp_pair(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TcpSocket client(ex);
  client.connect(acceptor.local_endpoint());
  TcpSocket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

StreamPair unix_stream_pair(const asio::any_io_executor& ex) {
  auto [a, b] = unix_socket_pair(ex);
  return {transport::make_unix_stream(std::move(a)), transport::make_unix_stream(std::move(b))};
}

StreamPair loopback_tcp_stream_pair(const asio::any_io_executor& ex) {
  auto [a, b] = loopback_tcp_pair(ex);
  return {transport::make_tcp_stream(std::move(a)), transport::make_tcp_stream(std::move(b))};
}

}  // namespace qfh::testing
