// The wait of a TCP writer for room in its path (in_flight.hpp), for the streams over Boost.Asio
// sockets. Apart from in_flight.hpp, whose sampling cannot see Boost.Asio's TCP headers.
#pragma once
#include <cstddef>
#include <expected>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "qfh/base/runtime.hpp"

#include "in_flight.hpp"

namespace qfh::transport::detail {

// Waits on `timer` (or for the socket to take more) while the path of `socket` holds its bound;
// then the bytes of a write of `want` that may be written (SIZE_MAX when no bound is known), or
// the wait's error. A connection that can no longer carry bytes ends the wait at once: with its
// pending error, else with SIZE_MAX, so that the write reports it. Called when the limit
// `needs_look`; the caller counts what it wrote with `wrote`. A `bulk` write keeps the shorter
// queue of bulk data. The timer belongs with the
// socket: destroying both ends the wait with an error, touching neither afterwards.
base::Task<std::expected<std::size_t, boost::system::error_code>> path_room(
    boost::asio::ip::tcp::socket& socket, InFlightLimit& limit, boost::asio::steady_timer& timer,
    std::size_t want, bool bulk = false);

}  // namespace qfh::transport::detail
