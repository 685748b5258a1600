#include "path_room.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qfh::transport {

void DeliveryRate::note(std::uint64_t sample, Clock::time_point now) {
  if (now - window_start_ >= kRateWindow) {
    // A longer spell without a look (the path was idle, or far below its bound) keeps the rate
    // known before it: the bound restarts there, not from the last, idle sample.
    previous_max_ = now - window_start_ < 2 * kRateWindow ? current_max_ : rate();
    current_max_ = 0;
    window_start_ = now;
  }
  if (sample > current_max_) current_max_ = sample;
}

std::uint64_t in_flight_bound(std::uint64_t rate, std::uint64_t min_rtt_us,
                              std::chrono::microseconds allowance) {
  const std::uint64_t span_us =
      min_rtt_us + static_cast<std::uint64_t>(std::max<std::int64_t>(0, allowance.count()));
  return std::max<std::uint64_t>(kInFlightFloor, rate * span_us / 1000000);
}

std::size_t bulk_unsent_limit(std::uint64_t rate, std::size_t segment, std::size_t limit) {
  // In whole segments, so that the figure moves only when the rate moves by a segment a
  // millisecond.
  const std::uint64_t seg = std::max<std::size_t>(1, segment);
  const std::uint64_t per_span =
      rate * static_cast<std::uint64_t>(kBulkUnsentSpan.count()) / 1000000;
  const std::uint64_t span = (kBulkUnsentSegments + per_span / seg) * seg;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, span));
}

}  // namespace qfh::transport

namespace qfh::transport::detail {

std::optional<InFlightLimit::Room> InFlightLimit::room(const PathSample& sample, std::size_t want,
                                                       Clock::time_point now, bool bulk) {
  rate_.note(sample.delivery_rate, now);
  const std::uint64_t bps = rate();
  if (bps == 0 || sample.min_rtt_us == 0) {
    credit_ = bulk_credit_ = kLookEvery;
    unsent_limit_ = kUnsentHeld;
    return std::nullopt;
  }
  const std::uint64_t mss = std::max<std::uint64_t>(1, sample.mss);
  const std::uint64_t bulk_unsent =
      bulk_unsent_limit(bps, static_cast<std::size_t>(mss), kUnsentHeld);
  unsent_limit_ = bulk ? static_cast<std::size_t>(bulk_unsent) : kUnsentHeld;
  const std::uint64_t normal_bound = in_flight_bound(bps, sample.min_rtt_us, kQueueAllowance);
  const std::uint64_t bulk_bound = in_flight_bound(bps, sample.min_rtt_us, kBulkAllowance);
  auto free_under = [&](std::uint64_t b) { return sample.queued < b ? b - sample.queued : 0; };
  // Only a slow path's bulk data is held to less than the socket's own unsent limit, which the
  // kernel applies loosely (between its buffers, which can be large).
  const bool held_unsent = bulk_unsent < kUnsentHeld;
  const std::uint64_t bulk_unsent_free = !held_unsent ? std::numeric_limits<std::uint64_t>::max()
                                         : sample.unsent < bulk_unsent ? bulk_unsent - sample.unsent
                                                                       : 0;
  credit_ = static_cast<std::size_t>(free_under(normal_bound));
  bulk_credit_ = static_cast<std::size_t>(std::min(free_under(bulk_bound), bulk_unsent_free));
  const std::uint64_t bound = bulk ? bulk_bound : normal_bound;
  const std::uint64_t free = bulk ? bulk_credit_ : credit_;
  if (want <= free) return Room{want, {}, false};
  // With more waiting than fits, the room goes in whole segments, and in steps of about a
  // millisecond at the path's rate: no runt segment, no look per small write. Bulk data's
  // steps fit in half its unsent limit, what the socket has room for when it wakes a writer.
  std::uint64_t step =
      std::max<std::uint64_t>(mss, std::min<std::uint64_t>(kLookEvery, bps / 1000));
  if (bulk && held_unsent) step = std::max(mss, std::min(step, bulk_unsent / 2));
  if (free >= step) return Room{static_cast<std::size_t>(free - free % mss), {}, false};
  if (bulk && held_unsent ? bulk_unsent_free < step : sample.unsent >= kUnsentHeld)
    return Room{0, {}, true};
  // Until about a step is free at the path's rate, within 1..20 ms.
  const std::uint64_t drain_us = (sample.queued + step - bound) * 1000000 / bps;
  return Room{0, std::chrono::microseconds(std::clamp<std::uint64_t>(drain_us, 1000, 20000)),
              false};
}

base::Task<std::expected<std::size_t, boost::system::error_code>> path_room(
    boost::asio::ip::tcp::socket& socket, InFlightLimit& limit, boost::asio::steady_timer& timer,
    std::size_t want, bool bulk) {
  namespace asio = boost::asio;
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // A socket without the unsent limit reports writable at once; then the next wait is a timer.
  bool waited_writable = false;
  for (;;) {
    const int fd = socket.native_handle();
    auto sample = sample_tcp_path(fd);
    if (!sample) {
      limit.unknown();
      co_return kAll;
    }
    // A connection reset, timed out or closed: its figures are frozen, and the write reports
    // what happened.
    if (!sample->open) {
      if (const int error = take_socket_error(fd))
        co_return std::unexpected(
            boost::system::error_code(error, boost::system::system_category()));
      limit.unknown();
      co_return kAll;
    }
    auto room = limit.room(*sample, want, InFlightLimit::Clock::now(), bulk);
    // The kernel holds back what goes beyond the unsent limit, and wakes a writer waiting for
    // room once half of it has gone.
    if (limit.unsent_limit() != limit.socket_unsent_limit()) {
      const int lowat = static_cast<int>(limit.unsent_limit());
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) == 0)
        limit.set_socket_unsent_limit(limit.unsent_limit());
    }
    if (!room) co_return kAll;
    if (room->bytes > 0) co_return room->bytes;
    if (const int error = take_socket_error(fd))
      co_return std::unexpected(boost::system::error_code(error, boost::system::system_category()));
    if (room->wait_writable && !waited_writable) {
      // Ends also when the connection fails, or the socket is closed.
      waited_writable = true;
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ec);
      continue;
    }
    waited_writable = false;
    timer.expires_after(room->retry_after);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
}

}  // namespace qfh::transport::detail
