// Sockets that no child process inherits. Each one is close-on-exec from the call that makes
// it (SOCK_CLOEXEC, accept4): marking it afterwards leaves a moment in which a child started
// by another thread (ours, or a web process the toolkit starts) still gets a copy, and then a
// port stays bound and a closed connection stays open until that child ends. Asio's own
// open() and accept() mark nothing.
#pragma once
#include <expected>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qfh/base/runtime.hpp"

namespace qfh::base {

// Opens `socket`, which must be closed, for `protocol`; the error is the system's.
boost::system::error_code open_socket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);
boost::system::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol);
boost::system::error_code open_socket(asio::ip::tcp::acceptor& acceptor,
                                      const asio::ip::tcp& protocol);
boost::system::error_code open_socket(asio::local::stream_protocol::acceptor& acceptor);

// Waits for the next connection on a listening `acceptor` and takes it; the socket has the
// acceptor's executor. A connection reset before it was taken is skipped, as asio's accept
// does. Cancelling ends the wait with operation_aborted.
Task<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> accept_socket(
    asio::ip::tcp::acceptor& acceptor);
Task<std::tuple<boost::system::error_code, asio::local::stream_protocol::socket>> accept_socket(
    asio::local::stream_protocol::acceptor& acceptor);

// Connects to each of `endpoints` in turn: the first socket that connects, or the last error
// (host_not_found for none).
Task<std::expected<asio::ip::tcp::socket, boost::system::error_code>> connect_in_order(
    asio::ip::tcp::resolver::results_type endpoints);

}  // namespace qfh::base
