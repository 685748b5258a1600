#include <algorithm>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "qfh/base/log.hpp"
#include "qfh/session/host.hpp"

namespace qfh::session {

namespace {

namespace asio = boost::asio;
using base::Clock;
using base::Task;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::Chunk;
using transport::ChunkKind;
using transport::TransportResult;

constexpr const char* kTarget = "qfh_session::host";
// How long the bulk credit after a screen unit runs before a waiting unit may cut it short.
// 256 KiB take less on a path of 40 Mbit/s and more: there the whole credit still goes.
constexpr std::chrono::milliseconds kBulkBurst{50};
// The window over which the sender measures the rate the channel takes its bytes at.
constexpr std::chrono::seconds kPathRateWindow{2};

// now + d, or nullopt when that is beyond what the clock can hold.
std::optional<Clock::time_point> later_by(Clock::time_point now, std::chrono::milliseconds d) {
  if (d.count() < 0) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (d >= room) return std::nullopt;
  return now + d;
}

std::uint64_t cost_of(const ChannelPayload& item) {
  if (const auto* chunk = std::get_if<Chunk>(&item.value)) return chunk->data.size();
  return kMessageCost;
}

ChannelMessage cursor_image_message(const media::CursorImage& image) {
  return ChannelMessage::CursorImage{image.width, image.height, image.hot_x, image.hot_y,
                                     image.data};
}

// Which source the strict-order test found ready.
enum class Ready {
  None,
  Message,
  OutboundClosed,
  Cursor,
  Unit,
  UnitsClosed,
  Bulk,
  BulkClosed,
  Idle
};

class Sender {
 public:
  explicit Sender(SenderInputs& in) : in_(in) {}

  Task<void> run() {
    idle_deadline_ = idle_after(Clock::now());
    for (;;) {
      if (!co_await drain_bulk()) co_return;
      const Ready ready = poll();
      switch (ready) {
        case Ready::None:
          co_await wait();
          continue;  // what the wait brought is taken by the next test, in order
        case Ready::OutboundClosed:
          co_return;
        case Ready::Message: {
          ChannelMessage message = std::move(*held_message_);
          held_message_.reset();
          const bool bye = std::holds_alternative<ChannelMessage::Bye>(message.value);
          if (!co_await send_message(std::move(message))) co_return;
          if (bye) {
            co_await finish_after_bye();
            co_return;
          }
          break;
        }
        case Ready::Cursor:
          if (!co_await send_cursor()) co_return;
          break;
        case Ready::Unit: {
          media::ScreenUnit unit = std::move(*held_unit_);
          held_unit_.reset();
          if (!co_await send_unit(unit)) co_return;
          break;
        }
        case Ready::UnitsClosed:
          units_open_ = false;
          break;
        case Ready::Bulk: {
          ChannelPayload item = std::move(*held_bulk_);
          held_bulk_.reset();
          bulk_since_unit_ += cost_of(item);
          if (!co_await send_bulk(std::move(item))) co_return;
          break;
        }
        case Ready::BulkClosed:
          bulk_open_ = false;
          break;
        case Ready::Idle: {
          ChannelMessage keepalive = ChannelMessage::Keepalive{};
          if (!co_await send_message(std::move(keepalive))) co_return;
          break;
        }
      }
      idle_deadline_ = idle_after(Clock::now());
    }
  }

 private:
  Clock::time_point idle_after(Clock::time_point now) const {
    auto at = later_by(now, in_.idle_interval);
    return at ? *at : now + kFarIdleDeadline;
  }

  // The sources in their fixed order, without waiting; the first ready one wins.
  Ready poll() {
    if (!held_message_) held_message_ = in_.outbound->try_receive();
    if (held_message_) return Ready::Message;
    if (!in_.outbound->is_open()) return Ready::OutboundClosed;
    if (cursor_open_ && in_.cursor->version() != cursor_seen_) return Ready::Cursor;
    if (units_open_) {
      if (!held_unit_) held_unit_ = in_.units->try_receive();
      if (held_unit_) return Ready::Unit;
      if (!in_.units->is_open()) return Ready::UnitsClosed;
    }
    if (bulk_open_) {
      if (!held_bulk_) held_bulk_ = in_.bulk->try_receive();
      if (held_bulk_) return Ready::Bulk;
      if (!in_.bulk->is_open()) return Ready::BulkClosed;
    }
    if (Clock::now() >= idle_deadline_) return Ready::Idle;
    return Ready::None;
  }

  // Waits until any source may be ready. Each branch keeps what it received in its slot, so
  // a value taken by a branch that lost the race is not lost: the next poll sends it in order.
  Task<void> wait() {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.push_back(asio::co_spawn(ex, take_message(), asio::deferred));
    if (cursor_open_) ops.push_back(asio::co_spawn(ex, cursor_change(), asio::deferred));
    if (units_open_) ops.push_back(asio::co_spawn(ex, take_unit(), asio::deferred));
    if (bulk_open_) ops.push_back(asio::co_spawn(ex, take_bulk(), asio::deferred));
    ops.push_back(asio::co_spawn(ex, idle_passes(), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  Task<void> take_message() { held_message_ = co_await in_.outbound->receive(); }
  Task<void> take_unit() { held_unit_ = co_await in_.units->receive(); }
  Task<void> take_bulk() { held_bulk_ = co_await in_.bulk->receive(); }
  Task<void> cursor_change() { co_await in_.cursor->changed(cursor_seen_); }
  Task<void> idle_passes() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(idle_deadline_);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Whether a source ahead of the bulk queue has something now: the drain yields to it at the
  // boundary of a bulk item. Control messages and the cursor always go first (the credit waits
  // for them). A waiting screen unit goes once the credit has run for kBulkBurst and the bulk
  // data has had at least one item and as many bytes as the unit before: files keep their
  // share, and on a slow path a picture (a typed letter) does not wait behind the whole credit.
  bool drain_yields() {
    if (!held_message_) held_message_ = in_.outbound->try_receive();
    if (held_message_ || !in_.outbound->is_open()) return true;
    if (cursor_open_ && in_.cursor->version() != cursor_seen_) return true;
    // Looked at without taking it: the screen loop stays at most one unit ahead.
    if (!units_open_ || !in_.units->is_open() || in_.units->has_room()) return false;
    if (bulk_since_unit_ == 0 || bulk_since_unit_ < last_unit_length_) return false;
    if (Clock::now() - unit_sent_at_ < kBulkBurst) return false;
    credit_ = 0;  // the unit sets the next credit
    return true;
  }

  // Bulk items worth the credit, without waiting; credit left over is not kept once the bulk
  // queue is empty. It yields at item boundaries as drain_yields says.
  Task<bool> drain_bulk() {
    while (credit_ > 0) {
      if (drain_yields()) break;
      std::optional<ChannelPayload> item;
      if (held_bulk_) {
        item = std::move(held_bulk_);
        held_bulk_.reset();
      } else if (bulk_open_) {
        item = in_.bulk->try_receive();
      }
      if (!item) {
        credit_ = 0;
        break;
      }
      const std::uint64_t cost = cost_of(*item);
      credit_ -= std::min(credit_, cost);
      bulk_since_unit_ += cost;
      if (!co_await send_bulk(std::move(*item))) co_return false;
      idle_deadline_ = idle_after(Clock::now());
    }
    co_return true;
  }

  // One channel operation raced against send_timeout; false (logged) ends the sender.
  Task<bool> guarded(Task<TransportResult<void>> op, std::uint64_t bytes = 0) {
    using namespace asio::experimental::awaitable_operators;
    TransportResult<void> result;
    const auto started = Clock::now();
    const auto deadline = later_by(started, in_.send_timeout);
    if (!deadline) {
      result = co_await std::move(op);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(*deadline);
      // The timer's wait ends quietly when the send wins: a throw per chunk costs more than it.
      auto raced =
          co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 1) {
        // A timer cancelled before its time won only because the sender itself was stopped.
        if (auto [ec] = std::get<1>(raced); ec) throw boost::system::system_error(ec);
        qfh::log::warn(kTarget, "controller stopped reading (send timed out); ending session");
        if (in_.failure) in_.failure->set(std::string(kSendTimedOut));
        co_return false;
      }
      result = std::move(std::get<0>(raced));
    }
    if (!result) {
      qfh::log::info(kTarget, "send failed; ending session", {{"e", result.error().display()}});
      const transport::IoError* io = result.error().io_cause();
      if (in_.failure)
        in_.failure->set(std::string(kConnectionFailed) +
                         (io ? io->display() : result.error().display()));
      co_return false;
    }
    account(bytes, started);
    co_return true;
  }

  // The rate the channel took bytes at while the sender was busy most of a window: then the
  // path, not the screen, set the pace, and the screen loop may start an encoder near it.
  void account(std::uint64_t bytes, Clock::time_point started) {
    const auto now = Clock::now();
    rate_bytes_ += bytes;
    rate_busy_ += now - started;
    if (now - rate_window_start_ < kPathRateWindow) return;
    if (in_.control) {
      const auto busy_us = std::chrono::duration_cast<std::chrono::microseconds>(rate_busy_);
      std::uint64_t bps = 0;
      if (rate_busy_ * 2 >= now - rate_window_start_ && busy_us.count() > 0)
        bps = rate_bytes_ * 8 * 1000000 / static_cast<std::uint64_t>(busy_us.count());
      in_.control->path_bps.store(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, 0xFFFFFFFFu)));
    }
    rate_window_start_ = now;
    rate_bytes_ = 0;
    rate_busy_ = Clock::duration::zero();
  }

  Task<bool> send_message(ChannelMessage message) {
    ChannelPayload payload(std::move(message));
    auto op = transport::send_sealed_payload(in_.writer, std::move(payload));
    co_return co_await guarded(std::move(op));
  }

  Task<bool> send_bulk(ChannelPayload item) {
    if (const auto* chunk = std::get_if<Chunk>(&item.value)) {
      // Sent from the item, which is released afterwards.
      auto op = transport::send_payload(in_.writer, item);
      co_return co_await guarded(std::move(op), chunk->data.size());
    }
    auto op = transport::send_sealed_payload(in_.writer, std::move(item));
    co_return co_await guarded(std::move(op));
  }

  Task<bool> send_cursor() {
    // One read under the watch's lock; the values are copies, so nothing is held while sending.
    auto [state, version] = co_await in_.cursor->changed(cursor_seen_);
    cursor_seen_ = version;
    if (state.shape && state.shape_serial != last_serial_) {
      ChannelMessage image = cursor_image_message(*state.shape);
      if (!co_await send_message(std::move(image))) co_return false;
      last_serial_ = state.shape_serial;
    }
    if (state.position && state.position != last_position_) {
      ChannelMessage position = ChannelMessage::CursorPosition{state.position->x, state.position->y,
                                                               state.position->visible};
      if (!co_await send_message(std::move(position))) co_return false;
      last_position_ = state.position;
    }
    co_return true;
  }

  // A deflate frame goes stale once the controller has switched to a stream codec.
  bool deflate_stale() const {
    const auto& ctl = *in_.control;
    return ctl.stream_mode.load() != 0 &&
           (ctl.codec_choice.load() == 2 || ctl.h264_unavailable.load() == 0);
  }

  Task<bool> send_unit(const media::ScreenUnit& unit) {
    static const std::vector<std::uint8_t> kNone;
    const std::vector<std::uint8_t>& bytes = unit.bytes ? *unit.bytes : kNone;
    const std::uint64_t length = bytes.size();
    const std::uint32_t id = frame_counter_++;
    const auto kind = static_cast<ChunkKind>(unit.kind);
    if (const auto count = chunk_count(length)) {
      for (std::uint32_t i = 0; i < *count; ++i) {
        if (unit.kind == media::ScreenUnit::Kind::Deflate && deflate_stale()) break;
        const std::size_t from = std::size_t{i} * transport::kChunkMaxData;
        const std::size_t to = std::min<std::size_t>(length, from + transport::kChunkMaxData);
        base::ByteView data(bytes.data() + from, to - from);
        auto op = transport::send_chunk(in_.writer, kind, id, static_cast<std::uint16_t>(i),
                                        i + 1 == *count, data);
        if (!co_await guarded(std::move(op), data.size())) co_return false;
      }
    } else {
      // Wrapping indices would be spliced into a corrupt unit by the controller.
      qfh::log::warn(kTarget, "screen unit too large to send in chunks; dropped",
                     {{"bytes", length}});
    }
    if (in_.control) in_.control->bytes_sent.fetch_add(length);
    credit_ = std::max(length, kMinBulkCredit);
    last_unit_length_ = length;
    bulk_since_unit_ = 0;
    unit_sent_at_ = Clock::now();
    co_return true;
  }

  // The Bye is out: flush, then shut down the sending direction, within one send time-out.
  Task<void> finish_after_bye() {
    auto close = [](transport::ChannelWriter& writer) -> Task<TransportResult<void>> {
      auto flushed = co_await transport::flush_channel(writer);
      if (!flushed) co_return flushed;
      co_return co_await transport::shutdown_channel(writer);
    };
    auto op = close(in_.writer);
    co_await guarded(std::move(op));
  }

  SenderInputs& in_;
  Clock::time_point rate_window_start_ = Clock::now();
  std::uint64_t rate_bytes_ = 0;
  Clock::duration rate_busy_{};
  std::uint32_t frame_counter_ = 0;
  std::uint64_t credit_ = 0;
  std::uint64_t last_unit_length_ = 0;  // of the screen unit sent last
  std::uint64_t bulk_since_unit_ = 0;   // bulk cost sent since then
  Clock::time_point unit_sent_at_{};
  Clock::time_point idle_deadline_{};
  std::uint64_t last_serial_ = 0;
  std::optional<media::CursorPosition> last_position_;
  std::uint64_t cursor_seen_ = 0;  // the watch's version at creation: any write is a change
  bool cursor_open_ = in_.cursor != nullptr;
  bool units_open_ = in_.units != nullptr;
  bool bulk_open_ = in_.bulk != nullptr;
  std::optional<ChannelMessage> held_message_;
  std::optional<media::ScreenUnit> held_unit_;
  std::optional<ChannelPayload> held_bulk_;
};

// Runs however the sender ends, a cancelled task included: producers learn at once.
struct SenderEnd {
  SenderInputs& in;
  ~SenderEnd() {
    if (in.units) in.units->close();
    if (in.outbound) in.outbound->close();
    if (in.bulk) in.bulk->close();
    in.writer = transport::ChannelWriter{};
    in.control.reset();
    in.alive = SenderAlive::Sender{};
  }
};

}  // namespace

std::optional<std::uint32_t> chunk_count(std::uint64_t length) {
  if (length == 0) return 1;
  const std::uint64_t count =
      length / transport::kChunkMaxData + (length % transport::kChunkMaxData != 0);
  if (count > kMaxChunksPerUnit) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

Task<void> host_sender(SenderInputs inputs) {
  SenderEnd end{inputs};
  if (!inputs.outbound) co_return;
  Sender sender(inputs);
  co_await sender.run();
}

}  // namespace qfh::session
