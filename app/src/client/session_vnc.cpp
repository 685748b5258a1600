#include "client/session_vnc.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/steady_timer.hpp>
#include <limits>

#include "controller/session.hpp"
#include "state/known_hosts.hpp"
#include "core/app_handle.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/tunnel.hpp"
#include "client/client_state.hpp"

namespace qfh::app {

namespace {

void conn_state_if_current(AppHandle& app, std::uint64_t number, const std::string& state,
                           const std::string& label) {
  if (auto app_state = client_state(app))
    emit_conn_state_if_current(app, app_state->client_session, number, state, label);
}

// What the server offers instead, in words: a person reads this, not the security-type numbers.
std::string offered_words(const vnc::VncError& error) {
  if (error.offered.empty()) return "Its answer: " + error.text + ".";
  return "The server now offers " + vnc::security_types_words(error.offered) + ".";
}

}  // namespace

base::Task<std::expected<vnc::VncClient, std::string>> connect_vnc_tcp(
    AppHandle& app, std::uint64_t number, std::string label, std::string host, std::uint16_t port,
    vnc::VncOptions options, std::optional<std::string> stored_pin, bool user_asked,
    VncConnectTimings timings) {
  conn_state_if_current(app, number, "connecting", label);
  auto connecting = transport::connect_tcp(host, port);
  auto connected = co_await base::with_timeout(std::move(connecting), timings.tcp_limit);
  if (!connected) co_return std::unexpected("timed out connecting to " + label);
  if (!*connected)
    co_return std::unexpected(transport::cannot_reach_text(label, host, connected->error()));
  transport::tcp::socket socket = std::move(**connected);
  boost::system::error_code ec;
  socket.set_option(transport::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ec.message());

  conn_state_if_current(app, number, "authenticating", label);
  auto stream = transport::make_tcp_stream(std::move(socket));
  auto client =
      co_await vnc::connect_vnc_over_stream(std::move(stream), std::move(options), timings.vnc);
  if (client) co_return std::move(*client);
  const vnc::VncError& error = client.error();
  if (error.kind == vnc::VncError::Kind::EncryptionRequired && stored_pin && !user_asked)
    co_return std::unexpected(
        "ENCRYPTION WAS EXPECTED: " + label +
        " presented a pinned TLS certificate before and now offers no encryption, so the "
        "connection is refused before any password is sent (someone in the network path may be "
        "stripping it). If the server's owner really turned encryption off, forget its pin and "
        "retry. " +
        offered_words(error) + "\n" + std::string(kStoredPinLine) + *stored_pin);
  co_return std::unexpected(unwrapped_new_server(vnc::format_vnc_error(error)));
}

namespace {

namespace asio = base::asio;
using InputEvents = InputQueue;

// Parks until the loop is stopped with the rest of the session.
base::Task<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, base::Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The reader's events to the page, until it tells the end (or its queue closes).
base::Task<std::string> forward_events(AppHandle& app,
                                       std::shared_ptr<base::BoundedQueue<vnc::VncEvent>> events) {
  constexpr std::uint32_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();
  for (;;) {
    auto event = co_await events->receive();
    if (!event) co_return std::string("closed");
    if (auto* shape = std::get_if<vnc::VncEvent::CursorShape>(&event->value)) {
      (void)emit_cursor_shape(app, shape->shape);
    } else if (auto* at = std::get_if<vnc::VncEvent::CursorPosition>(&event->value)) {
      emit_cursor(app, static_cast<std::int32_t>(std::min(at->x, kMaxCoordinate)),
                  static_cast<std::int32_t>(std::min(at->y, kMaxCoordinate)), true);
    } else if (auto* text = std::get_if<vnc::VncEvent::ClipboardText>(&event->value)) {
      app.emit("qfh://remote-clipboard", Json(text->text));
    } else if (auto* closed = std::get_if<vnc::VncEvent::Closed>(&event->value)) {
      co_return closed->reason;
    }
    // A bell or a new desktop size shows nothing: the next picture has the new size.
  }
}

// The newest picture of the reader into the FrameWatch; a burst before this runs is one. The
// bytes the reader took from the server for it count as the session's bytes received.
base::Task<std::string> forward_pictures(std::shared_ptr<vnc::PictureWatch> pictures,
                                         std::shared_ptr<std::atomic<std::uint64_t>> bytes_read,
                                         FrameWatch::Sender& frames, SessionCounters& counters) {
  std::uint64_t seen = 0;
  std::uint64_t bytes_counted = 0;
  for (;;) {
    auto [picture, version] = co_await pictures->changed(seen);
    seen = version;
    if (bytes_read) {
      const std::uint64_t total = bytes_read->load(std::memory_order_relaxed);
      counters.bytes_received.fetch_add(total - bytes_counted);
      bytes_counted = total;
    }
    if (!picture) continue;
    counters.units_received.fetch_add(1);
    (void)frames.send(std::move(*picture));  // a presenter that has gone takes nothing
  }
}

// The page's input to the writer, never waiting: what does not fit is dropped.
base::Task<std::string> forward_input(std::shared_ptr<InputEvents> input,
                                      std::shared_ptr<base::BoundedQueue<vnc::VncInput>> writer) {
  while (input) {
    auto event = co_await input->receive();
    if (!event) break;
    (void)writer->try_send(vnc::VncInput{std::move(*event)});
  }
  co_await wait_forever();  // a closed input queue is no reason to end the session
  co_return std::string();
}

}  // namespace

base::Task<void> vnc_viewer_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state,
                                 vnc::VncClient client, FrameWatch::Sender frames,
                                 std::shared_ptr<SessionCounters> counters,
                                 std::shared_ptr<InputEvents> input, std::uint64_t number) {
  using namespace asio::experimental::awaitable_operators;
  // Each source has a branch of its own, so none waits behind another, and no wait on the
  // queues is ever given up while the session runs: a buffered channel of Boost 1.81 may refuse
  // try_send after a cancelled receive, which would lose the reader's events or the page's input.
  auto events = forward_events(*app, client.events);
  auto pictures = forward_pictures(client.pictures, client.bytes_read, frames, *counters);
  auto typed = forward_input(std::move(input), client.input);
  auto ended = co_await (std::move(events) || std::move(pictures) || std::move(typed));
  const std::string reason = std::visit([](std::string& r) { return std::move(r); }, ended);

  const bool current = co_await end_session_if_current(state->client_session, number);
  if (current) {
    app->emit("qfh://disconnected", Json(reason));
    emit_conn_state(*app, "idle", reason);
    record_controller_action(state->activity, std::nullopt, "VNC session ended: " + reason);
  }
  // The client goes with this frame: the reader, if still running, ends with "closed".
}

base::Task<std::expected<ConnectResult, std::string>> start_vnc_viewer(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    vnc::VncClient client, std::uint64_t generation, std::string label, ConnectResult result,
    VncViewerTimings timings) {
  auto& slots = state->client_session;
  const base::Executor ex = runtime.executor();
  {
    auto guard = co_await slots.record_lock.lock();
    if (slots.current_session.get() != generation)
      co_return std::unexpected(std::string("connection cancelled"));  // the client ends here
    clear_session_slots(slots, slots.record);

    auto [frames_tx, frames_rx] = FrameWatch::make(ex);
    slots.pictures.set(frames_rx);
    auto frame_ack = std::make_shared<base::Notify>(ex);
    frame_ack->notify_one();  // the first picture need not wait for an acknowledgement
    auto counters = std::make_shared<SessionCounters>();
    auto input = std::make_shared<InputEvents>(ex, 1024);

    auto loop = vnc_viewer_loop(app, state, std::move(client), std::move(frames_tx), counters,
                                input, generation);
    auto presenter = frame_presenter_task(app, std::move(frames_rx), frame_ack, counters,
                                          runtime.blocking_pool(), timings.presenter);
    auto stats = stats_task(app, counters, timings.stats);
    slots.record.tasks.push_back(base::spawn(ex, std::move(loop)));
    slots.record.tasks.push_back(base::spawn(ex, std::move(presenter)));
    slots.record.tasks.push_back(base::spawn(ex, std::move(stats)));
    slots.record.number = generation;
    slots.frame_gate.set(std::move(frame_ack));
    slots.input_queue.set(std::move(input));
  }
  emit_conn_state_if_current(*app, slots, generation, "connected", label);
  record_controller_action(state->activity, std::nullopt,
                           "Connected to " + label + " (" + result.security + ")");
  result.path = "direct";
  result.screen = "pictures";
  result.control = true;
  result.files = false;
  result.lan_blocked = false;
  co_return result;
}

}  // namespace qfh::app
