// Two connected ends for stream tests: a Unix socket pair, or two TCP sockets joined on
// loopback with Nagle's delay off; as sockets, or as the transport's byte streams.
#pragma once
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qfh/transport/framed.hpp"

namespace qfh::testing {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using TcpSocket = boost::asio::ip::tcp::socket;
using StreamPair =
    std::pair<std::unique_ptr<transport::ByteStream>, std::unique_ptr<transport::ByteStream>>;

std::pair<UnixSocket, UnixSocket> unix_socket_pair(const boost::asio::any_io_executor& ex);
std::pair<TcpSocket, TcpSocket> loopback_tcp_pair(const boost::asio::any_io_executor& ex);

StreamPair unix_stream_pair(const boost::asio::any_io_executor& ex);
StreamPair loopback_tcp_stream_pair(const boost::asio::any_io_executor& ex);

}  // namespace qfh::testing
