// The commands with which the front-end steers the open controller session (session.hpp).
#include <cstring>
#include <optional>

#include "activity/activity.hpp"
#include "controller/session_slots.hpp"
#include "core/app_handle.hpp"
#include "qfh/media/units.hpp"
#include "qfh/session/chat.hpp"
#include "controller/session.hpp"
#include "shell/bridge.hpp"

namespace qfh::app {

namespace {

namespace msg = transport::msg;

constexpr std::uint64_t pack_size(std::uint32_t width, std::uint32_t height) {
  return (static_cast<std::uint64_t>(width) << 32) | height;
}

bool gate_open(const std::atomic<std::uint64_t>& gate, std::uint64_t number) {
  return number != 0 && gate.load() == number;
}

transport::ChannelMessage hello(const ControllerState& state, std::uint16_t minor) {
  msg::Hello h;
  h.major = 1;
  h.minor = minor;
  h.id = state.identity->device_id();
  h.features = {0};
  return h;
}

base::Task<SessionResult> send_now(AppHandle& app, ControllerState& state,
                                   transport::ChannelMessage message, std::uint64_t number) {
  HostItem item{std::move(message)};
  auto sent = co_await send_to_host(app, state, std::move(item), number);
  if (!sent) co_return std::unexpected(sent.error());
  co_return base::Json(nullptr);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

base::Task<SessionResult> chat_send(AppHandle& app, ControllerState& state, std::string text,
                                    SessionTimings timings) {
  auto& slots = state.client_session;
  const std::uint64_t number = slots.current_session.get();
  {
    auto guard = co_await slots.record_lock.lock();
    if (!slots.record.active()) co_return std::unexpected(std::string("no active session"));
  }
  if (!gate_open(slots.chat_ready, number))
    co_return std::unexpected(std::string("the other side runs a version without chat"));
  auto cleaned = session::clean_chat_text(text);
  if (!cleaned) co_return std::unexpected(cleaned.error().display());
  const std::uint32_t id = slots.chat_message_id.fetch_add(1) + 1;
  HostItem item{transport::ChannelMessage(msg::Chat{id, std::move(*cleaned)})};
  auto sent = co_await send_to_host(app, state, std::move(item), number, timings);
  if (!sent) co_return std::unexpected(sent.error());
  co_return base::Json(id);
}

base::Task<SessionResult> video_subscribe(AppHandle& app, ControllerState& state,
                                          std::shared_ptr<shell::Channel> channel) {
  auto& slots = state.client_session;
  const std::uint64_t number = slots.current_session.get();
  const bool missed = slots.video_channel.with([&](VideoSlot& s) {
    s.session = number;
    s.channel = std::move(channel);
    return s.h264_missed == number;
  });
  auto greeted = co_await send_now(app, state, hello(state, 10), number);
  if (!greeted) co_return greeted;
  // A unit that came before anyone listened was dropped: the decoder needs a key frame.
  if (missed && gate_open(slots.stream_ready, number))
    co_return co_await send_now(app, state, msg::KeyframeRequest{}, number);
  co_return base::Json(nullptr);
}

SessionResult qfhc_subscribe(ControllerState& state, std::shared_ptr<shell::Channel> channel) {
  auto& slots = state.client_session;
  const std::uint64_t number = slots.current_session.get();
  // With the decoder held, as the session's deliveries are made: the picture held now goes
  // out before any newer one, and a picture decoded meanwhile is not missed.
  slots.qfhc_decoder.with([&](DecoderSlot& s) {
    slots.qfhc_channel.set(ChannelSlot{number, channel});
    if (!channel || s.session != number || !s.decoder || !s.decoder->has_picture()) return;
    const std::uint64_t source = slots.source_size.load();
    const auto w = s.decoder->width(), h = s.decoder->height();
    const auto sw = source ? static_cast<std::uint32_t>(source >> 32) : w;
    const auto sh = source ? static_cast<std::uint32_t>(source & 0xFFFFFFFFu) : h;
    auto picture = s.decoder->picture();
    const base::Bytes first = build_qfhc_delivery(base::ByteView(picture.data(), picture.size()), w,
                                                  h, sw, sh, 0, true, {QfhcRect{0, 0, w, h}});
    (void)channel->send(base::ByteView(first.data(), first.size()));
  });
  return base::Json(nullptr);
}

base::Task<SessionResult> video_unsubscribe(AppHandle& app, ControllerState& state) {
  auto& slots = state.client_session;
  const std::uint64_t number = slots.current_session.get();
  slots.video_channel.with([](VideoSlot& s) { s.channel.reset(); });
  // Version 1.0 makes the host fall back to whole pictures.
  co_return co_await send_now(app, state, hello(state, 0), number);
}

base::Task<SessionResult> video_view_size(AppHandle& app, ControllerState& state,
                                          std::uint32_t width, std::uint32_t height) {
  auto& slots = state.client_session;
  // One swap decides: of two calls with the same new size only the first sends.
  if (slots.view_size.exchange(pack_size(width, height)) == pack_size(width, height))
    co_return base::Json(nullptr);
  const std::uint64_t number = slots.current_session.get();
  // Before the host's Hello allows it, the main loop sends the remembered size later.
  if (!gate_open(slots.view_size_ready, number)) co_return base::Json(nullptr);
  co_return co_await send_now(app, state, msg::ViewSize{width, height}, number);
}

void screen_painted(ControllerState& state) {
  auto& slots = state.client_session;
  if (auto ms = slots.first_picture.reach(slots.current_session.get(), FirstPictureStep::Painted))
    log::debug(kFirstPictureTarget, "first picture: painted", {*ms});
}

base::Task<SessionResult> video_keyframe(AppHandle& app, ControllerState& state) {
  auto& slots = state.client_session;
  const std::uint64_t number = slots.current_session.get();
  if (!gate_open(slots.stream_ready, number)) co_return base::Json(nullptr);
  co_return co_await send_now(app, state, msg::KeyframeRequest{}, number);
}

base::Task<SessionResult> webrtc_state(AppHandle& app, ControllerState& state, bool active) {
  record_controller_action(state.activity, std::nullopt,
                           active ? "Video switched to WebRTC (H.264 over DTLS-SRTP)"
                                  : "Video back on the end-to-end channel");
  const std::uint64_t number = state.client_session.current_session.get();
  co_return co_await send_now(app, state, msg::WebRtcState{active}, number);
}

base::Task<SessionResult> send_to_current_host(AppHandle& app, ControllerState& state,
                                               transport::ChannelMessage message) {
  const std::uint64_t number = state.client_session.current_session.get();
  co_return co_await send_now(app, state, std::move(message), number);
}

namespace {

struct StoppedSession {
  bool active = false;
  std::optional<admission::DeviceId> peer;
};

// Ends the running session with a goodbye giving `reason`, and overtakes a connect in progress.
base::Task<StoppedSession> stop_current_session(ControllerState& state, std::string reason,
                                                SessionTimings timings) {
  auto& slots = state.client_session;
  // Raised before the lock: a command reading the number now no longer reaches this session.
  (void)raise_session_generation(slots);
  auto guard = co_await slots.record_lock.lock();
  StoppedSession stopped{slots.record.active(), slots.record.peer};
  co_await stop_client_session(slots, slots.record, std::move(reason), timings);
  co_return stopped;
}

}  // namespace

base::Task<bool> disconnect_client(AppHandle& app, ControllerState& state, SessionTimings timings) {
  const StoppedSession stopped = co_await stop_current_session(state, "controller closed", timings);
  emit_conn_state(app, "idle", "disconnected");
  if (stopped.peer) record_controller_action(state.activity, stopped.peer, "Disconnected");
  co_return stopped.peer.has_value();
}

base::Task<bool> end_session_of_ended_page(AppHandle& app, ControllerState& state,
                                           SessionTimings timings) {
  const StoppedSession stopped = co_await stop_current_session(state, kPageEndedReason, timings);
  if (stopped.active) announce_session_end(app, state, kPageEndedReason);
  co_return stopped.active;
}

base::Bytes build_qfhc_delivery(base::ByteView picture, std::uint32_t width, std::uint32_t height,
                                std::uint32_t source_width, std::uint32_t source_height,
                                std::uint8_t mode, bool key, const std::vector<QfhcRect>& rects) {
  std::size_t body = 16 * rects.size();
  for (const auto& r : rects) body += 4ull * r.width * r.height;
  base::Bytes out(kQfhcDeliveryHeader + body);
  std::uint8_t* at = out.data();
  put_u32(at, width);
  put_u32(at + 4, height);
  put_u32(at + 8, source_width);
  put_u32(at + 12, source_height);
  at[16] = mode;
  at[17] = key ? 1 : 0;
  put_u32(at + 20, static_cast<std::uint32_t>(rects.size()));
  at += kQfhcDeliveryHeader;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (const auto& r : rects) {
    put_u32(at, r.x);
    put_u32(at + 4, r.y);
    put_u32(at + 8, r.width);
    put_u32(at + 12, r.height);
    at += 16;
    for (std::uint32_t row = 0; row < r.height; ++row) {
      const std::uint8_t* src = picture.data() + (r.y + row) * stride + r.x * 4ull;
      for (std::uint32_t col = 0; col < r.width; ++col, src += 4, at += 4) {
        std::uint32_t bgra;
        std::memcpy(&bgra, src, 4);
        // BGRA to RGBA, opaque: swap the outer colour bytes, alpha 255.
        const std::uint32_t rgba =
            0xFF000000u | ((bgra & 0xFFu) << 16) | (bgra & 0xFF00u) | ((bgra >> 16) & 0xFFu);
        std::memcpy(at, &rgba, 4);
      }
    }
  }
  if (body < kQfhcDeflateFrom) return out;
  auto deflated = media::deflate_raw(base::ByteView(out.data() + kQfhcDeliveryHeader, body), 1);
  // The plain form is as good, only larger.
  if (!deflated || deflated->size() >= body) return out;
  base::Bytes small(kQfhcDeliveryHeader + deflated->size());
  std::memcpy(small.data(), out.data(), kQfhcDeliveryHeader);
  small[18] = kQfhcDeflated;
  std::memcpy(small.data() + kQfhcDeliveryHeader, deflated->data(), deflated->size());
  return small;
}

}  // namespace qfh::app
