#include "path_room.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qfh::transport::detail {

std::optional<InFlightLimit::Room> InFlightLimit::room(const PathSample& sample,
                                                       Clock::time_point now) {
  if (now - window_start_ >= kRateWindow) {
    // A window without a look leaves nothing of itself behind.
    previous_max_ = now - window_start_ < 2 * kRateWindow ? current_max_ : 0;
    current_max_ = 0;
    window_start_ = now;
  }
  // Samples while our writes did not fill the link are low, never high: the largest counts.
  current_max_ = std::max(current_max_, sample.delivery_rate);
  const std::uint64_t bps = rate();
  if (bps == 0 || sample.min_rtt_us == 0) return std::nullopt;
  const auto allowance_us =
      std::chrono::duration_cast<std::chrono::microseconds>(kQueueAllowance).count();
  const std::uint64_t span_us = std::uint64_t{sample.min_rtt_us} + allowance_us;
  const std::uint64_t bound = std::max<std::uint64_t>(kInFlightFloor, bps * span_us / 1000000);
  if (sample.queued < bound) return Room{static_cast<std::size_t>(bound - sample.queued), {}};
  // Until about the excess has drained at the path's rate, within 1..20 ms.
  const std::uint64_t drain_us = (sample.queued - bound + 1) * 1000000 / bps;
  return Room{0, std::chrono::microseconds(std::clamp<std::uint64_t>(drain_us, 1000, 20000))};
}

base::Task<std::expected<std::size_t, boost::system::error_code>> path_room(
    boost::asio::ip::tcp::socket& socket, InFlightLimit& limit, boost::asio::steady_timer& timer) {
  namespace asio = boost::asio;
  for (;;) {
    if (!in_flight_bound_enabled.load(std::memory_order_relaxed))
      co_return std::numeric_limits<std::size_t>::max();
    auto sample = sample_tcp_path(socket.native_handle());
    auto room = sample ? limit.room(*sample, InFlightLimit::Clock::now()) : std::nullopt;
    if (!room) co_return std::numeric_limits<std::size_t>::max();
    if (room->bytes > 0) co_return room->bytes;
    timer.expires_after(room->retry_after);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
}

}  // namespace qfh::transport::detail
