#include <algorithm>
#include <limits>

#include "qfh/session/chat.hpp"
#include "qfh/session/host.hpp"

namespace qfh::session {

namespace {

namespace asio = boost::asio;
using base::Clock;
using base::Task;
using transport::ChannelMessage;

template <class To, class From>
To clamp_to(From v) {
  return static_cast<To>(std::min<From>(v, std::numeric_limits<To>::max()));
}

// Takes each counter with its own exchange, in a fixed order, and builds the report.
transport::HostReport take_host_report(media::ScreenControl& ctl) {
  const std::uint32_t captured = ctl.frames_captured.exchange(0);
  const std::uint32_t encoded = ctl.frames_encoded.exchange(0);
  const std::uint32_t skipped = ctl.frames_skipped.exchange(0);
  const std::uint64_t micros = ctl.encode_micros.exchange(0);
  const std::uint64_t bytes = ctl.bytes_sent.exchange(0);
  transport::HostReport r;
  r.captured_fps = clamp_to<std::uint16_t>(captured);
  r.encoded_fps = clamp_to<std::uint16_t>(encoded);
  r.skipped_fps = clamp_to<std::uint16_t>(skipped);
  r.encode_us = clamp_to<std::uint32_t>(micros / std::max<std::uint64_t>(encoded, 1));
  // bytes * 8 cannot overflow before the division: divide first where it would.
  const std::uint64_t kbits =
      bytes <= std::numeric_limits<std::uint64_t>::max() / 8 ? bytes * 8 / 1000 : bytes / 1000 * 8;
  r.kbps_out = clamp_to<std::uint32_t>(kbits);
  return r;
}

// A tick later than this counts as missed: the next one is a full period after it.
constexpr auto kLateTick = std::chrono::milliseconds(5);

}  // namespace

Task<void> host_report_task(std::shared_ptr<media::ScreenControl> control,
                            std::shared_ptr<OutboundQueue> outbound, SharedFlag reports_supported,
                            std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    next = now - next > kLateTick ? now + period : next + period;
    ChannelMessage report = take_host_report(*control);
    if (!reports_supported->load()) continue;
    if (!outbound->try_send(std::move(report)) && !outbound->is_open()) co_return;
  }
}

Task<void> host_chat_task(std::shared_ptr<HostChatLineQueue> lines,
                          std::shared_ptr<HostChatEventQueue> events, SharedFlag chat_supported,
                          std::shared_ptr<OutboundQueue> outbound) {
  for (;;) {
    auto line = co_await lines->receive();
    if (!line) co_return;
    if (!chat_supported->load()) {
      events->try_send(HostChatEvent::Failed{line->id, kChatUnsupportedText});
      continue;
    }
    auto cleaned = clean_chat_text(line->text);
    if (!cleaned) {
      events->try_send(HostChatEvent::Failed{line->id, cleaned.error().display()});
      continue;
    }
    ChannelMessage chat = ChannelMessage::Chat{line->id, std::move(*cleaned)};
    if (!co_await outbound->send(std::move(chat))) co_return;
  }
}

}  // namespace qfh::session
