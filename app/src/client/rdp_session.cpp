#include "client/rdp_session.hpp"

#include <algorithm>
#include <random>

#include "activity/activity.hpp"
#include "client/adapters.hpp"
#include "core/app_handle.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/tunnel.hpp"
#include "client/client_state.hpp"
#include "state/known_hosts.hpp"

namespace qfh::app {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint16_t kDefaultPort = 3389;
constexpr std::uint16_t kDesktopWidth = 1280;
constexpr std::uint16_t kDesktopHeight = 800;
constexpr std::size_t kSessionInputCapacity = 1024;

void status(AppHandle& app, ClientState& state, std::uint64_t generation, const std::string& what,
            const std::string& detail) {
  emit_conn_state_if_current(app, state.client_session, generation, what, detail);
}

struct RdpPhase {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ClientState> state;
  std::uint64_t generation = 0;
  std::string label;
  std::string host;
  std::uint16_t port = 0;
  rdp::RdpConnectRequest request;
  std::chrono::milliseconds tcp_limit{};
};

// "connecting", TCP within its limit with Nagle off, "authenticating", then the RDP module's
// connect. Texts of the TCP step are plain; the rest are RdpError texts.
base::Task<std::expected<rdp::RdpClient, std::string>> rdp_phase(RdpPhase phase) {
  status(*phase.app, *phase.state, phase.generation, "connecting", phase.label);
  auto connecting = transport::connect_tcp(phase.host, phase.port);
  auto connected = co_await base::with_timeout(std::move(connecting), phase.tcp_limit);
  if (!connected) co_return std::unexpected("timed out connecting to " + phase.label);
  if (!*connected)
    co_return std::unexpected(
        transport::cannot_reach_text(phase.label, phase.host, connected->error()));
  transport::tcp::socket socket = std::move(**connected);
  boost::system::error_code ec;
  socket.set_option(transport::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ec.message());
  status(*phase.app, *phase.state, phase.generation, "authenticating", phase.label);
  auto connect = rdp::connect(std::move(socket), std::move(phase.request));
  auto client = co_await std::move(connect);
  if (!client) co_return std::unexpected(client.error().display());
  co_return std::move(*client);
}

std::string without_spaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

}  // namespace

base::Task<std::expected<ConnectResult, std::string>> connect_rdp(
    std::shared_ptr<AppHandle> app, std::string user, std::string& password, std::string address,
    std::uint64_t generation, RdpConnectOptions options) {
  // The password's only copy from here on wipes itself; the caller's buffer is wiped at once.
  auto secret = std::make_shared<rdp::RdpPassword>(password);
  rdp::wipe_whole(password);
  auto state = client_state(*app);
  if (!state) co_return std::unexpected(std::string("the application is not ready"));

  const std::string trimmed(transport::trim_unicode_space(user));
  if (trimmed.empty())
    co_return std::unexpected(
        std::string("enter the user name to log in as (user, DOMAIN\\user or user@domain)"));
  if (auto too_long = rdp::rdp_user_too_long(trimmed)) co_return std::unexpected(*too_long);
  if (auto fault = transport::address_fault(address)) co_return std::unexpected(std::move(*fault));
  auto hp = transport::parse_host_port(address, kDefaultPort);
  if (!hp) co_return std::unexpected(std::string("enter the RDP server as host or host:port"));
  const std::string label = "rdp://" + hp->host + ":" + std::to_string(hp->port);
  const auto started = base::Clock::now();

  RdpPhase phase;
  phase.app = app;
  phase.state = state;
  phase.generation = generation;
  phase.label = label;
  phase.host = hp->host;
  phase.port = hp->port;
  phase.tcp_limit = options.tcp_limit;
  phase.request.user = trimmed;
  phase.request.password = secret;
  phase.request.width = kDesktopWidth;
  phase.request.height = kDesktopHeight;
  phase.request.server_name = hp->host;
  phase.request.pin_policy =
      known_hosts_pin_policy(tls::cert_pin_key("rdp", hp->host, hp->port), options.known_hosts);
  phase.request.fingerprint = [](std::span<const std::uint8_t> der) {
    return key_fingerprint(base::ByteView(der));
  };
  phase.request.timings = options.rdp;
  secret.reset();

  auto failed = [&](std::string text) -> std::expected<ConnectResult, std::string> {
    status(*app, *state, generation, "idle", text);
    record_controller_action(state->activity, std::nullopt,
                             "Connection to " + label + " failed: " + text);
    return std::unexpected(std::move(text));
  };

  auto running = rdp_phase(std::move(phase));
  auto cancelled = connect_superseded(state->client_session, generation);
  auto raced = co_await (std::move(running) || std::move(cancelled));
  if (raced.index() == 1) co_return failed("connection cancelled");
  auto client = std::move(std::get<0>(raced));
  if (!client) co_return failed(unwrapped_new_server(client.error()));

  ConnectResult result;
  result.host_id = without_spaces(client->fingerprint);
  result.first_contact = client->verdict == tls::CertTrust::PinnedNow;
  result.control = true;
  result.files = false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started).count();
  result.handshake_ms = static_cast<std::uint64_t>(std::max<long long>(elapsed, 0));
  result.path = "direct";
  result.lan_blocked = false;
  result.protocol = "rdp";
  result.screen = "pictures";
  result.e2ee = true;
  result.security = "RDP over " + client->tls_version +
                    (client->credssp ? " with NLA (CredSSP)" : ", login on the remote screen") +
                    "; server certificate " + std::string(tls::cert_trust_words(client->verdict));
  const bool pinned_now = client->verdict == tls::CertTrust::PinnedNow;

  auto& slots = state->client_session;
  {
    auto guard = co_await slots.record_lock.lock();
    if (slots.current_session.get() != generation)
      co_return std::unexpected(
          std::string("connection cancelled"));  // the client stops as it goes
    clear_session_slots(slots, slots.record);
    auto ex = co_await asio::this_coro::executor;
    auto [frame_tx, frame_rx] = FrameWatch::make(ex);
    slots.pictures.set(frame_rx);
    auto frame_ack = std::make_shared<base::Notify>(ex);
    auto counters = std::make_shared<SessionCounters>();
    auto input = std::make_shared<InputQueue>(ex, kSessionInputCapacity);
    auto viewer =
        rdp_viewer_loop(app, generation, std::move(*client), input, std::move(frame_tx), counters);
    auto presenter = frame_presenter_task(
        app, std::move(frame_rx), frame_ack, counters,
        options.blocking_pool ? *options.blocking_pool : base::Runtime::global().blocking_pool(),
        options.presenter);
    auto stats = stats_task(app, counters, options.stats);
    slots.record.tasks.push_back(base::spawn(ex, std::move(viewer)));
    slots.record.tasks.push_back(base::spawn(ex, std::move(presenter)));
    slots.record.tasks.push_back(base::spawn(ex, std::move(stats)));
    slots.record.number = generation;
    slots.input_queue.set(input);
    slots.frame_gate.set(frame_ack);
  }
  status(*app, *state, generation, "connected", label);
  if (pinned_now)
    record_controller_action(state->activity, std::nullopt, "Pinned the certificate of " + label);
  record_controller_action(state->activity, std::nullopt,
                           "Connected to " + label + " (" + result.security + ")");
  co_return result;
}

namespace {

// The end reason, set once by whichever source ends the loop first.
struct ViewerEnd {
  std::optional<std::string> reason;
  void set(std::string text) {
    if (!reason) reason = std::move(text);
  }
};

base::Task<void> forward_pictures(rdp::PictureReceiver& pictures, FrameWatch::Sender& frame_watch,
                                  SessionCounters& counters, ViewerEnd& end) {
  for (;;) {
    auto changed = co_await pictures.changed();
    if (!changed) break;
    if (*changed) {
      counters.units_received.fetch_add(1);
      frame_watch.send(Picture{std::move(**changed)});
    }
  }
  // The client lets go of its pictures after its Closed event: give that event its turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  end.set("connection lost");
}

base::Task<void> forward_events(AppHandle& app, base::BoundedQueue<rdp::RdpEvent>& events,
                                ViewerEnd& end) {
  for (;;) {
    auto got = co_await events.receive();
    if (!got) {
      end.set("closed");
      co_return;
    }
    if (auto* shape = std::get_if<rdp::event::CursorShape>(&*got)) {
      (void)emit_cursor_shape(app, shape->shape);
    } else if (std::holds_alternative<rdp::event::CursorDefault>(*got) ||
               std::holds_alternative<rdp::event::CursorHidden>(*got)) {
      // A hidden pointer is shown as the default one.
      app.emit("qfh://cursor-default", Json(nullptr));
    } else if (auto* pos = std::get_if<rdp::event::CursorPosition>(&*got)) {
      emit_cursor(app, pos->x, pos->y, true);
    } else if (auto* closed = std::get_if<rdp::event::Closed>(&*got)) {
      end.set(closed->reason);
      co_return;
    }  // Resized: the next picture carries the new size
  }
}

base::Task<void> forward_input(InputQueue& session_input, rdp::RdpInputSender& input) {
  for (;;) {
    auto got = co_await session_input.receive();
    if (!got) break;
    (void)input.try_send(std::move(*got));  // a full or closed queue drops it
  }
  // A closed session queue is not watched any more; the other sources end the loop.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

base::Task<void> rdp_viewer_loop(std::shared_ptr<AppHandle> app, std::uint64_t session_number,
                                 rdp::RdpClient client, std::shared_ptr<InputQueue> session_input,
                                 FrameWatch::Sender frame_watch,
                                 std::shared_ptr<SessionCounters> counters) {
  ViewerEnd end;
  auto pictures = forward_pictures(client.pictures, frame_watch, *counters, end);
  auto events = forward_events(*app, *client.events, end);
  auto input = forward_input(*session_input, client.input);
  co_await (std::move(pictures) || std::move(events) || std::move(input));
  const std::string reason = end.reason.value_or("closed");

  auto state = client_state(*app);
  if (!state) co_return;
  auto ending = end_session_if_current(state->client_session, session_number);
  const bool current = co_await std::move(ending);
  if (current) {
    app->emit("qfh://disconnected", Json(reason));
    emit_conn_state(*app, "idle", reason);
    record_controller_action(state->activity, std::nullopt, "RDP session ended: " + reason);
  }
}

}  // namespace qfh::app
