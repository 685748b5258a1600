#include "controller/session.hpp"

#include "activity/activity.hpp"
#include "controller/session_slots.hpp"
#include "core/app_handle.hpp"
#include "qfh/base/log.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/p2p/upgrade.hpp"

namespace qfh::app {

namespace {

// The chunk's owner keeps it until it is written; only its bytes travel.
base::Task<transport::TransportResult<void>> send_item(transport::ChannelWriter& writer,
                                                       HostItem item) {
  if (auto* message = std::get_if<transport::ChannelMessage>(&item)) {
    transport::ChannelPayload payload{std::move(*message)};
    co_return co_await transport::send_sealed_payload(writer, std::move(payload));
  }
  transport::ChannelPayload payload{std::move(std::get<transport::Chunk>(item))};
  co_return co_await transport::send_payload(writer, payload);
}

}  // namespace

base::Task<transport::TransportResult<void>> send_on_link(HostLink& link, HostItem item) {
  auto guard = co_await link.lock.lock();
  if (link.broken) co_return std::unexpected(transport::TransportError::closed());
  link.broken = true;
  auto sent = co_await send_item(link.writer, std::move(item));
  link.broken = !sent.has_value();
  if (!sent && !link.failure.get()) link.failure.set(sent.error());
  co_return sent;
}

namespace {

base::Task<void> wait_closed(HostLink& link) {
  // `closed` only ever turns true, once: any change is that one.
  (void)co_await link.closed.changed(0);
}

// Waits out a send's limit; false when cancelled first. Cancelled when the send wins, it ends
// quietly rather than by a throw, which would cost more than the send's own bookkeeping.
base::Task<bool> limit_passes(std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// The host said nothing for this long: the stall rule's bound, after which a send that could
// not go out is the host's silence rather than a slow send.
constexpr auto kHostSilentAfter = std::chrono::seconds(2);

bool host_went_silent(const HostLink& link) {
  if (!link.counters) return false;
  std::lock_guard lock(link.counters->last_message_mutex);
  const auto& last = link.counters->last_message;
  return last && base::Clock::now() - *last >= kHostSilentAfter;
}

enum class SendEnd { Sent, Failed, TimedOut, Closed };

constexpr const char* kSessionTarget = "app_lib::session";

}  // namespace

base::Task<std::expected<void, std::string>> send_to_host(AppHandle& app, ControllerState& state,
                                                          HostItem item, std::uint64_t number,
                                                          SessionTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& slots = state.client_session;
  std::shared_ptr<HostLink> link;
  {
    auto guard = co_await slots.record_lock.lock();
    if (slots.record.number != number || !slots.record.channel)
      co_return std::unexpected(std::string("the session has ended"));
    link = slots.record.channel;
  }
  // The record lock is free meanwhile: ending the session closes the link, which ends this.
  // One race of the three, not two nested ones: an upload sends every chunk through here.
  auto raced = co_await (send_on_link(*link, std::move(item)) || limit_passes(timings.send_limit) ||
                         wait_closed(*link));
  SendEnd end = SendEnd::Closed;
  std::optional<transport::TransportError> error;
  if (raced.index() == 1) {
    // A limit that did not pass won only because this send itself was cancelled.
    if (!std::get<1>(raced))
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    end = SendEnd::TimedOut;
  } else if (raced.index() == 0) {
    auto& sent = std::get<0>(raced);
    if (sent) {
      end = SendEnd::Sent;
    } else {
      end = SendEnd::Failed;
      error = std::move(sent.error());
    }
  }
  if (end == SendEnd::Sent) co_return std::expected<void, std::string>{};
  if (end == SendEnd::Closed || link->closed.get())
    co_return std::unexpected(std::string("the session has ended"));

  const HostPath path = link->path.load();
  std::string reason;
  if (end == SendEnd::TimedOut) {
    reason = host_went_silent(*link) ? std::string("connection lost: the host went silent")
                                     : std::string("sending to the host timed out");
    log::warn(kSessionTarget, "a send to the host did not go out in time",
              {{"host_silent", host_went_silent(*link)}});
  } else {
    reason = send_failed_text(*error, path);
    log::warn(kSessionTarget, "a send to the host failed", {{"e", error->display()}});
  }
  bool current = false;
  {
    auto guard = co_await slots.record_lock.lock();
    current = slots.record.channel == link;
    if (current) clear_session_slots(slots, slots.record);
  }
  if (current) announce_session_end(app, state, reason);
  co_return std::unexpected(reason);
}

namespace {

bool one_of(const std::error_code& code, std::initializer_list<std::errc> list) {
  for (auto e : list)
    if (code == e) return true;
  return false;
}

}  // namespace

std::optional<std::string> connection_loss(const transport::TransportError& error, HostPath path) {
  static const std::string closed = "connection lost: the host closed the connection";
  static const std::string relay_gone = "connection lost: the relay went away";
  static const std::string cut =
      "connection lost: the connection to the host was cut (network or relay)";
  // On the relay an orderly end is the relay's closing handshake, which it does when the
  // host's side of the pairing ends.
  if (error.kind == transport::TransportError::Kind::Closed) return closed;
  const transport::IoError* io = error.io_cause();
  if (!io) return std::nullopt;
  // The socket saw the end but not why: the system's reason went to a send (reset or time-out).
  if (*io == transport::IoError::torn_down()) return cut;
  const std::error_code& code = io->code;
  const bool ended = one_of(code, {std::errc::connection_reset, std::errc::connection_aborted,
                                   std::errc::broken_pipe}) ||
                     (!code && io->message == "early eof");
  // On the relay the socket's peer is the relay itself: its end without a closing handshake,
  // a reset or a broken TLS stream is the relay going away.
  if (path == HostPath::Relay && (ended || (code && code.category() != std::system_category() &&
                                            code.category() != std::generic_category())))
    return relay_gone;
  if (ended) return closed;
  // Nothing came back: the system gave up on a path that stayed silent or unreachable.
  if (one_of(code, {std::errc::timed_out, std::errc::host_unreachable,
                    std::errc::network_unreachable, std::errc::network_down}))
    return cut;
  return std::nullopt;
}

std::string connection_lost_text(const transport::TransportError& error, HostPath path) {
  if (auto loss = connection_loss(error, path)) return *loss;
  return "connection lost: " + error.plain();
}

std::string send_failed_text(const transport::TransportError& error, HostPath path) {
  if (auto loss = connection_loss(error, path)) return *loss;
  return "sending to the host failed: " + error.plain();
}

void announce_session_end(AppHandle& app, ControllerState& state, const std::string& reason) {
  app.emit("qfh://disconnected", Json(reason));
  emit_conn_state(app, "idle", reason);
  record_controller_action(state.activity, std::nullopt, "Session ended: " + reason);
}

base::Task<void> send_to_session_host(AppHandle& app, ControllerState& state,
                                      transport::ChannelMessage message, SessionTimings timings) {
  std::uint64_t number = 0;
  {
    auto guard = co_await state.client_session.record_lock.lock();
    if (!state.client_session.record.channel) co_return;
    number = state.client_session.record.number;
  }
  HostItem item{std::move(message)};
  (void)co_await send_to_host(app, state, std::move(item), number, timings);
}

void clear_session_slots(ClientSessionSlots& slots, ClientSession& locked) {
  slots.frame_gate.set(nullptr);
  slots.pictures.set(FrameWatch::Receiver{});
  slots.input_queue.set(nullptr);  // the queue closes with its last sending end
  slots.pending_offer.with([](PendingOfferSlot& s) { s.offer.reset(); });
  slots.video_channel.with([](VideoSlot& s) { s.channel.reset(); });
  slots.qfhc_channel.with([](ChannelSlot& s) { s.channel.reset(); });
  slots.qfhc_decoder.with([](DecoderSlot& s) { s.decoder.reset(); });
  slots.page_figures.set(std::nullopt);
  // The mover goes even from drivers that still hold the slot: the channel gives up its move.
  if (auto mover = slots.path_mover.with([](auto& m) { return std::exchange(m, nullptr); }))
    mover->clear();
  for (auto& task : locked.tasks) task.stop();
  locked.tasks.clear();
  if (locked.main_task) locked.main_task->stop();
  locked.main_task.reset();
  // A send still waiting on the link ends now instead of holding the link past the session.
  if (auto link = std::exchange(locked.channel, nullptr)) link->closed.set(true);
  locked.peer.reset();
  if (auto pending = std::exchange(locked.pending_requests, nullptr)) pending->close_all();
}

base::Task<bool> end_session_if_current(ClientSessionSlots& slots, std::uint64_t number) {
  auto guard = co_await slots.record_lock.lock();
  if (!slots.record.active() || slots.record.number != number) co_return false;
  clear_session_slots(slots, slots.record);
  co_return true;
}

namespace {

base::Task<transport::TransportResult<void>> goodbye(HostLink& link, std::string reason) {
  transport::ChannelMessage bye{transport::msg::Bye{std::move(reason)}};
  auto sent = co_await send_on_link(link, std::move(bye));
  if (!sent) co_return sent;
  auto guard = co_await link.lock.lock();
  if (link.broken) co_return std::unexpected(transport::TransportError::closed());
  link.broken = true;
  auto flushed = co_await transport::flush_channel(link.writer);
  link.broken = !flushed.has_value();
  co_return flushed;
}

// After the send in progress, within the limit. The main loop then reads the end of the
// channel and finishes by itself; when the goodbye did not go out, it is stopped.
base::Task<void> farewell(std::shared_ptr<HostLink> link, std::optional<base::TaskHandle> main_task,
                          std::string reason, std::chrono::milliseconds limit) {
  const auto until = base::Clock::now() + limit;
  for (auto seen = link->goodbye_held.version(); link->goodbye_held.get();) {
    const auto now = base::Clock::now();
    if (now >= until) break;
    auto changed = link->goodbye_held.changed(seen);
    auto got = co_await base::with_timeout(std::move(changed), until - now);
    if (!got) break;
    seen = got->second;
  }
  auto said = goodbye(*link, std::move(reason));
  auto done = co_await base::with_timeout(std::move(said), limit);
  link->closed.set(true);
  if (!(done && *done) && main_task) main_task->stop();
}

}  // namespace

base::Task<void> stop_client_session(ClientSessionSlots& slots, ClientSession& locked,
                                     std::string reason, SessionTimings timings) {
  auto link = locked.channel;
  std::optional<base::TaskHandle> main_task;
  if (link) main_task = std::exchange(locked.main_task, std::nullopt);
  // Cleared first, the link kept open for the goodbye: the record is free for a new session
  // at once, and nobody who ends a session waits for a send that cannot go out.
  locked.channel.reset();
  clear_session_slots(slots, locked);
  if (!link) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  (void)base::spawn(ex, farewell(std::move(link), std::move(main_task), std::move(reason),
                                 timings.goodbye_limit));
}

void emit_conn_state(AppHandle& app, const std::string& state, const std::string& detail) {
  Json payload = Json::object();
  payload["state"] = state;
  payload["detail"] = detail;
  app.emit("qfh://conn-state", payload);
}

void emit_conn_state_if_current(AppHandle& app, ClientSessionSlots& slots, std::uint64_t number,
                                const std::string& state, const std::string& detail) {
  if (slots.current_session.get() == number) emit_conn_state(app, state, detail);
}

void WipedOnExit::wipe_whole(std::string& text) {
  text.resize(text.capacity());  // the spare room joins the text, so it is wiped as well
  base::secure_wipe(text);
}

std::uint64_t raise_session_generation(ClientSessionSlots& slots) {
  // One lock for every app state: raising is rare, and read-then-set must not interleave.
  static std::mutex raising;
  std::lock_guard lock(raising);
  const std::uint64_t next = slots.current_session.get() + 1;
  slots.current_session.set(next);
  return next;
}

namespace {

class AppP2pHooks final : public session::ControllerP2pHooks {
 public:
  AppP2pHooks(AppHandle& app, std::uint64_t number)
      : app_(app), state_(controller_state(app)), number_(number) {}

  base::Task<std::expected<void, std::string>> send_to_host(
      transport::ChannelMessage message) override {
    if (!state_) co_return std::unexpected(std::string("the session has ended"));
    HostItem item = std::move(message);
    co_return co_await qfh::app::send_to_host(app_, *state_, std::move(item), number_);
  }
  void record_activity(std::string text) override {
    if (state_) record_controller_action(state_->activity, std::nullopt, std::move(text));
  }
  void emit_path(std::string payload) override {
    app_.emit("qfh://path", Json(std::move(payload)));
  }
  std::vector<boost::asio::ip::udp::endpoint> stun_servers() override {
    if (!state_) return {};
    return state_->network_state.with([](const NetworkState& n) { return n.stun; });
  }

 private:
  AppHandle& app_;
  std::shared_ptr<ControllerState> state_;
  std::uint64_t number_;
};

}  // namespace

std::shared_ptr<session::ControllerP2pHooks> make_p2p_hooks(AppHandle& app, std::uint64_t number) {
  return std::make_shared<AppP2pHooks>(app, number);
}

base::Task<void> p2p_upgrade_controller(AppHandle& app, std::uint64_t number,
                                        transport::msg::P2pOffer offer,
                                        std::shared_ptr<session::PathMoverSlot> path_mover,
                                        bool keep_standby) {
  auto hooks = make_p2p_hooks(app, number);
  p2p::P2pTimings timings;
  co_await session::p2p_upgrade_controller(std::move(hooks), std::move(offer),
                                           std::move(path_mover), keep_standby, timings);
}

base::Json ConnectResult::to_json() const {
  base::Json out = base::Json::object();
  out["host_id"] = host_id;
  out["first_contact"] = first_contact;
  out["control"] = control;
  out["files"] = files;
  out["handshake_ms"] = handshake_ms;
  out["path"] = path;
  out["lan_blocked"] = lan_blocked;
  out["protocol"] = protocol;
  out["screen"] = screen;
  out["e2ee"] = e2ee;
  out["security"] = security;
  return out;
}

void emit_cursor(AppHandle& app, std::int32_t x, std::int32_t y, bool visible) {
  base::Json payload = base::Json::object();
  payload["x"] = x;
  payload["y"] = y;
  payload["visible"] = visible;
  app.emit("qfh://cursor", payload);
}

bool emit_cursor_shape(AppHandle& app, const media::CursorShape& shape) {
  std::string rgba;
  base64_encode_into(base::ByteView(shape.rgba.data(), shape.rgba.size()), rgba);
  base::Json payload = base::Json::object();
  payload["width"] = shape.width;
  payload["height"] = shape.height;
  payload["hot_x"] = shape.hot_x;
  payload["hot_y"] = shape.hot_y;
  payload["rgba_base64"] = std::move(rgba);
  return app.emit_to("main", "qfh://cursor-shape", payload);
}

void base64_encode_into(base::ByteView bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

std::expected<transport::HostPort, std::string> vnc_target_address(std::string_view text) {
  const std::string_view trimmed = transport::trim_unicode_space(text);
  // Display 0 is port 5900, though no port 0 parses.
  const auto colon = trimmed.rfind(':');
  const bool display_zero = colon != std::string_view::npos && colon + 1 < trimmed.size() &&
                            trimmed.find_first_not_of('0', colon + 1) == std::string_view::npos;
  if (auto fault = transport::address_fault(display_zero ? trimmed.substr(0, colon) : trimmed))
    return std::unexpected(std::move(*fault));
  auto parsed = transport::parse_host_port(trimmed, 5900);
  if (!parsed && display_zero) {
    if (auto bare = transport::parse_host_port(trimmed.substr(0, colon), 5900))
      parsed = std::move(*bare);
  }
  if (!parsed)
    return std::unexpected(std::string("enter the VNC server as host, host:port or host:display"));
  // A small number is an X display: display 1 listens on 5901.
  if (parsed->port < 100) parsed->port = static_cast<std::uint16_t>(5900 + parsed->port);
  return *parsed;
}

}  // namespace qfh::app
