#include "qfh/rendezvous/client.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>

#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/rendezvous/local_addresses.hpp"

namespace qfh::rendezvous {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Task;
using transport::HostPort;
using transport::RelayConfig;
using transport::RelayRoute;

Task<void> wait_for_stop(std::shared_ptr<RelayShutdownWatch> stop) {
  auto seen = stop->version();
  if (stop->get()) co_return;
  for (;;) {
    auto [value, version] = co_await stop->changed(seen);
    if (value) co_return;
    seen = version;
  }
}

namespace {

constexpr const char* kTarget = "qfh_rendezvous::client";
constexpr std::string_view kControlPath = "/v1/control";
constexpr std::string_view kRelayPath = "/v1/relay";

std::vector<RelayRoute> routes_of(const RelayConfig& config) {
  return config.routes ? *config.routes : std::vector<RelayRoute>{};
}

// The shared state of one race; touched only on the race's strand.
struct Race {
  Race(asio::strand<base::Executor> s, std::vector<std::size_t> o, RouteTry a,
       std::vector<RelayRoute> r, std::chrono::milliseconds st)
      : strand(s),
        order(std::move(o)),
        attempt(std::move(a)),
        routes(std::move(r)),
        stagger(st),
        timer(s) {
    for (std::size_t i = 0; i < order.size(); ++i)
      starts.push_back(std::make_unique<base::Notify>(s));
  }

  // Starts the next route of the order and re-arms the stagger timer.
  void start_next() {
    if (next >= order.size()) return;
    starts[next]->notify_one();
    ++next;
    timer.expires_after(stagger);
  }

  asio::strand<base::Executor> strand;
  std::vector<std::size_t> order;
  RouteTry attempt;
  std::vector<RelayRoute> routes;
  std::chrono::milliseconds stagger;
  asio::steady_timer timer;
  std::vector<std::unique_ptr<base::Notify>> starts;
  std::size_t next = 0;
  std::vector<RouteFailure> failures;
  std::optional<std::size_t> winner;
};

// The route at `position` of the order: waits for its start, then runs the attempt.
Task<bool> run_route(std::shared_ptr<Race> race, std::size_t position) {
  co_await race->starts[position]->wait();
  const std::size_t route = race->order[position];
  auto failed = co_await race->attempt(route);
  if (!failed) {
    if (!race->winner) race->winner = route;
    co_return true;
  }
  const std::string text = relay_route_text(race->routes[route]);
  if (failed->kind == RendezvousError::Kind::WrongRelay) {
    log::warn(kTarget, "a relay with another key answered",
              {{"route", text}, {"e", failed->display()}});
  } else {
    log::debug(kTarget, "relay route failed", {{"route", text}, {"e", failed->display()}});
  }
  race->failures.push_back(RouteFailure{route, std::move(*failed)});
  race->start_next();
  co_return false;
}

// The stagger timer: starts the next route whenever it runs out, until every route started.
Task<bool> run_stagger(std::shared_ptr<Race> race) {
  while (race->next < race->order.size()) {
    auto [ec] = co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      race->start_next();
      continue;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    // Otherwise the timer was re-armed by a start: wait for its new expiry.
  }
  co_return false;
}

// Ends the race at the first attempt that won.
struct UntilWon {
  asio::cancellation_type_t operator()(std::exception_ptr e, bool won) const {
    return (!e && won) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Runs every route and the stagger timer side by side on the race's strand. Completes once
// every attempt has ended; the winner's success cancels the others.
Task<void> run_race(std::shared_ptr<Race> race) {
  race->start_next();
  auto strand = race->strand;
  using Op = decltype(asio::co_spawn(strand, std::declval<Task<bool>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t p = 0; p < race->order.size(); ++p) {
    ops.push_back(asio::co_spawn(strand, run_route(race, p), asio::deferred));
  }
  ops.push_back(asio::co_spawn(strand, run_stagger(race), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(UntilWon{}, asio::use_awaitable);
}

bool is_cut_code(const std::error_code& code) {
  if (!code) return false;
  for (auto kind : {std::errc::connection_reset, std::errc::connection_aborted,
                    std::errc::not_connected, std::errc::broken_pipe, std::errc::timed_out}) {
    if (code == kind) return true;
  }
  // "Unexpected end of file": Asio's end of file, or a TLS stream cut without close-notify.
  static const std::error_code eof{boost::system::error_code(asio::error::eof)};
  static const std::error_code truncated{
      boost::system::error_code(asio::ssl::error::stream_truncated)};
  return code == eof || code == truncated;
}

bool is_network_cut(const RendezvousError& error) {
  if (error.kind == RendezvousError::Kind::Timeout) return true;
  if (error.kind != RendezvousError::Kind::Transport) return false;
  // A stream that ends inside a frame is this transport's unexpected end of file.
  if (error.transport_error.kind == TransportError::Kind::Closed) return true;
  const auto* io = error.io_cause();
  return io != nullptr && is_cut_code(io->code);
}

Task<std::optional<RendezvousError>> run_pinger(transport::ChannelWriter& writer,
                                                RelayTimings timings) {
  base::Bytes ping;
  encode_relay_request(RelayRequest{relay::Ping{}}, ping);
  for (;;) {
    co_await base::sleep_for(timings.ping_period);
    auto sent = co_await writer.send_plaintext(ping);
    if (sent) sent = co_await writer.flush();
    if (!sent) co_return RendezvousError::transport(std::move(sent.error()));
  }
}

// nullopt when the queue's receiving end is gone.
Task<std::optional<RendezvousError>> run_reader(transport::ChannelReader& reader,
                                                std::shared_ptr<RelayEventQueue> events,
                                                RelayTimings timings) {
  for (;;) {
    auto next = reader.next_plaintext();
    auto plain = co_await base::with_timeout(std::move(next), timings.reply_silence);
    if (!plain) co_return RendezvousError::timeout();
    if (!*plain) co_return RendezvousError::transport(std::move(plain->error()));
    if (is_ack_record(**plain)) continue;
    auto reply = decode_relay_reply(**plain);
    if (!reply) co_return RendezvousError::transport(std::move(reply.error()));
    if (auto* join = std::get_if<relay::Join>(&reply->value)) {
      RelayEvent event{RelayEvent::Join{join->token, join->device}};
      if (!co_await events->send(std::move(event))) co_return std::nullopt;
    } else if (auto* refused = std::get_if<relay::Refused>(&reply->value)) {
      co_return RendezvousError::refused(refused->reason);
    }
    // Registered, Offer and Pong: nothing to do.
  }
}

}  // namespace

// ---- back-off -------------------------------------------------------------------------------

std::chrono::nanoseconds RelayBackoff::pause(double factor) const {
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(current_.count()) * factor)));
}

void RelayBackoff::grow() { current_ = std::min(current_ * 2, cap_); }

double draw_backoff_factor() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  return factor(generator);
}

// ---- routes ---------------------------------------------------------------------------------

std::vector<std::size_t> route_order(std::optional<std::size_t> remembered, std::size_t n) {
  std::vector<std::size_t> order;
  order.reserve(n);
  const bool first = remembered && *remembered > 0 && *remembered < n;
  if (first) order.push_back(*remembered);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(first && i == *remembered)) order.push_back(i);
  }
  return order;
}

RendezvousError first_route_or_unreachable(const std::vector<RouteFailure>& failures,
                                           const std::vector<RelayRoute>& routes) {
  for (const auto& f : failures) {
    if (f.error.kind == RendezvousError::Kind::WrongRelay) return f.error;
  }
  if (failures.size() == 1) return failures.front().error;
  if (failures.empty()) return RendezvousError::unreachable("");
  std::vector<const RouteFailure*> sorted;
  for (const auto& f : failures) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->route < b->route; });
  std::string text;
  for (const auto* f : sorted) {
    if (!text.empty()) text += "; ";
    text += (f->route < routes.size() ? relay_route_text(routes[f->route])
                                      : "route " + std::to_string(f->route)) +
            ": " + f->error.plain();
  }
  return RendezvousError::unreachable(text);
}

Task<std::expected<std::size_t, RendezvousError>> race_route_indices(
    const RelayConfig& config, RouteTry attempt, std::chrono::milliseconds stagger) {
  auto routes = routes_of(config);
  const std::size_t n = routes.size();
  if (n == 0) co_return std::unexpected(first_route_or_unreachable({}, routes));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>(strand, route_order(config.remembered_route(), n),
                                     std::move(attempt), std::move(routes), stagger);
  // The group waits on the race's own strand, so that cancelling this task reaches it there.
  base::Executor on = strand;
  auto run = run_race(race);
  co_await base::run_on(on, std::move(run));

  if (race->winner) {
    config.remember_route(*race->winner);
    co_return *race->winner;
  }
  co_return std::unexpected(first_route_or_unreachable(race->failures, race->routes));
}

// ---- connections ----------------------------------------------------------------------------

Task<std::expected<transport::TunnelStream, RendezvousError>> connect_relay(RelayConfig config,
                                                                            RelayTimings timings) {
  std::function<Task<std::expected<transport::TunnelStream, RendezvousError>>(std::size_t)>
      attempt =
          [&config, &timings](
              std::size_t index) -> Task<std::expected<transport::TunnelStream, RendezvousError>> {
    const RelayRoute route = (*config.routes)[index];
    HostPort target{config.spec.host, route.port};
    std::optional<HostPort> proxy = route.proxy;
    std::string path(kRelayPath);
    auto tunnel =
        co_await transport::open_tunnel(target, std::move(path), config.tls, proxy, timings.tunnel);
    if (!tunnel) co_return std::unexpected(RendezvousError::transport(std::move(tunnel.error())));
    co_return std::move(*tunnel);
  };
  co_return co_await race_relay_routes(config, std::move(attempt), timings.route_stagger);
}

Task<std::expected<transport::TunnelStream, TransportError>> send_join_token(
    transport::TunnelStream stream, JoinToken token) {
  auto written = co_await stream.write(base::ByteView(token.data(), token.size()));
  if (written) written = co_await stream.flush();
  if (!written)
    co_return std::unexpected(TransportError::tunnel("sending: " + written.error().display()));
  co_return std::move(stream);
}

Task<std::expected<RelayControlConnection, RendezvousError>> connect_relay_control(
    RelayConfig config, const transport::Identity& identity, RelayTimings timings) {
  std::function<Task<std::expected<RelayControlConnection, RendezvousError>>(std::size_t)> attempt =
      [&config, &identity, &timings](
          std::size_t index) -> Task<std::expected<RelayControlConnection, RendezvousError>> {
    const RelayRoute route = (*config.routes)[index];
    HostPort target{config.spec.host, route.port};
    std::optional<HostPort> proxy = route.proxy;
    std::string path(kControlPath);
    auto tunnel =
        co_await transport::open_tunnel(target, std::move(path), config.tls, proxy, timings.tunnel);
    if (!tunnel) co_return std::unexpected(RendezvousError::transport(std::move(tunnel.error())));
    std::unique_ptr<transport::ByteStream> stream =
        transport::PathStream::tunnel(std::move(*tunnel));
    auto handshake = transport::secure_handshake(std::move(stream), identity);
    auto channel = co_await base::with_timeout(std::move(handshake), timings.control_handshake);
    if (!channel) co_return std::unexpected(RendezvousError::transport(TransportError::timeout()));
    if (!*channel)
      co_return std::unexpected(RendezvousError::transport(std::move(channel->error())));
    const transport::DeviceId pin{config.spec.fingerprint};
    if ((*channel)->peer != pin) {
      co_return std::unexpected(
          RendezvousError::wrong_relay(pin.to_hex(), (*channel)->peer.to_hex()));
    }
    co_return std::move(**channel);
  };
  co_return co_await race_relay_routes(config, std::move(attempt), timings.route_stagger);
}

bool is_ack_record(base::ByteView plaintext) {
  return plaintext.size() == transport::kAckRecordLen && plaintext[0] == 0xFF &&
         plaintext[1] == 0xA0;
}

Task<std::expected<void, TransportError>> send_relay_message(RelayControlConnection& connection,
                                                             RelayRequest request) {
  base::Bytes& plain = connection.sealer.plaintext();
  plain.clear();
  encode_relay_request(request, plain);
  auto frame = transport::seal_frame(connection.sealer);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await transport::write_prepared_frame(connection.stream, *frame);
}

Task<std::expected<RelayReply, TransportError>> read_relay_message(
    RelayControlConnection& connection) {
  for (;;) {
    auto plain = co_await transport::read_sealed_frame(connection.opener, connection.stream);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    if (is_ack_record(*plain)) continue;
    co_return decode_relay_reply(*plain);
  }
}

// ---- reaching a host by Nook ID ---------------------------------------------------------------

namespace {

using OfferResult = std::expected<relay::Offer, RendezvousError>;
using RouteResult = std::expected<transport::TunnelStream, RendezvousError>;

// Connect on the control connection and one reply within the limit; the control connection
// is closed as soon as the reply has been read.
Task<OfferResult> ask_for_host(RelayConfig config, const transport::Identity& identity,
                               NookId nook_id, NookTimings timings) {
  auto opened = co_await connect_relay_control(std::move(config), identity, timings.relay);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::optional<RelayControlConnection> control(std::move(*opened));
  RelayRequest request{relay::Connect{kRelayVersion, nook_id}};
  auto sent = co_await send_relay_message(*control, std::move(request));
  if (!sent) co_return std::unexpected(RendezvousError::transport(std::move(sent.error())));
  auto read = read_relay_message(*control);
  auto reply = co_await base::with_timeout(std::move(read), timings.connect_reply);
  control.reset();
  if (!reply) co_return std::unexpected(RendezvousError::timeout());
  if (!*reply) co_return std::unexpected(RendezvousError::transport(std::move(reply->error())));
  if (auto* offer = std::get_if<relay::Offer>(&(*reply)->value)) co_return std::move(*offer);
  if (auto* refused = std::get_if<relay::Refused>(&(*reply)->value)) {
    co_return std::unexpected(RendezvousError::refused(refused->reason));
  }
  co_return std::unexpected(RendezvousError::protocol("expected an offer"));
}

// The two branches of the question write their outcome into the caller's slots.
Task<void> ask_into(std::optional<OfferResult>& out, RelayConfig config,
                    const transport::Identity& identity, NookId nook_id, NookTimings timings) {
  auto offer = co_await ask_for_host(std::move(config), identity, nook_id, std::move(timings));
  out.emplace(std::move(offer));
}

Task<void> open_route_into(std::optional<RouteResult>& out, RelayConfig config,
                           RelayTimings timings) {
  auto route = co_await connect_relay(std::move(config), std::move(timings));
  out.emplace(std::move(route));
}

// The LAN phase's shared state; touched only on its strand.
struct LanPhase {
  LanPhase(asio::strand<base::Executor> s, const transport::Identity& id, DeviceId want,
           std::size_t n)
      : strand(s), identity(id), expected(want), attempts(n) {}
  asio::strand<base::Executor> strand;
  const transport::Identity& identity;
  DeviceId expected;
  std::size_t attempts;
  std::size_t passed_over = 0;
  std::optional<transport::SecureChannel> winner;
};

Task<bool> was_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One direct attempt: true when it won the phase.
Task<bool> lan_attempt(std::shared_ptr<LanPhase> phase, transport::wire::SocketAddress address) {
  asio::ip::tcp::socket socket(phase->strand);
  const asio::ip::tcp::endpoint endpoint(address.ip, address.port);
  boost::system::error_code ec = base::open_socket(socket, endpoint.protocol());
  if (!ec) {
    auto [connect_ec] =
        co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    ec = connect_ec;
  }
  std::optional<TransportError> failure;
  if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    failure = TransportError::io(ec);
  } else {
    auto channel = co_await transport::secure_handshake(
        transport::PathStream::tcp(std::move(socket)), phase->identity);
    if (!channel) {
      failure = std::move(channel.error());
    } else if (channel->peer != phase->expected) {
      log::warn(kTarget, "a different device answered on the LAN", {{"addr", address.display()}});
      co_return false;
    } else {
      if (phase->winner) co_return false;
      phase->winner.emplace(std::move(*channel));
      co_return true;
    }
  }
  // An attempt abandoned at the end of the phase did not fail.
  const bool cancelled = co_await was_cancelled();
  if (!cancelled) log::debug(kTarget, "direct attempt failed", {{"e", failure->display()}});
  co_return false;
}

// The phase's window: true when it ran out.
Task<bool> lan_window(std::shared_ptr<LanPhase> phase, std::chrono::milliseconds window) {
  asio::steady_timer timer(phase->strand);
  timer.expires_after(window);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Ends the phase at a winner, at the window's end, or once every attempt was passed over.
struct LanPhaseEnd {
  std::shared_ptr<LanPhase> phase;
  asio::cancellation_type_t operator()(std::exception_ptr, bool ended) const {
    if (ended) return asio::cancellation_type::terminal;
    return ++phase->passed_over >= phase->attempts ? asio::cancellation_type::terminal
                                                   : asio::cancellation_type::none;
  }
};

// Every attempt and the window side by side on the phase's strand.
Task<void> run_lan_phase(std::shared_ptr<LanPhase> phase,
                         std::vector<transport::wire::SocketAddress> addresses,
                         std::chrono::milliseconds window) {
  auto strand = phase->strand;
  using Op = decltype(asio::co_spawn(strand, std::declval<Task<bool>>(), asio::deferred));
  std::vector<Op> ops;
  for (const auto& address : addresses)
    ops.push_back(asio::co_spawn(strand, lan_attempt(phase, address), asio::deferred));
  ops.push_back(asio::co_spawn(strand, lan_window(phase, window), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Named: g++ 12 may destroy a braced temporary inside co_await twice.
  LanPhaseEnd until{phase};
  co_await group.async_wait(std::move(until), asio::use_awaitable);
}

}  // namespace

std::vector<transport::wire::SocketAddress> lan_candidates(
    const std::vector<transport::wire::SocketAddress>& offered) {
  std::vector<transport::wire::SocketAddress> kept;
  for (const auto& address : offered) {
    if (kept.size() == kMaxLanAttempts) break;
    if (is_lan_address(address.ip)) kept.push_back(address);
  }
  return kept;
}

Task<std::expected<NookConnection, RendezvousError>> connect_to_nook_id(
    RelayConfig relay, const transport::Identity& identity, NookId nook_id, bool lan_allowed,
    NookTimings timings) {
  // The relay route opens while the relay is asked, so that it is ready for the Offer.
  std::optional<OfferResult> offer;
  std::optional<RouteResult> route;
  auto question = ask_into(offer, relay, identity, nook_id, timings);
  auto preopen = open_route_into(route, relay, timings.relay);
  co_await (std::move(question) && std::move(preopen));
  if (!*offer) co_return std::unexpected(std::move(offer->error()));
  const relay::Offer& found = **offer;

  bool lan_tried = false;
  auto candidates = lan_candidates(found.addrs);
  if (lan_allowed && found.same_network && !candidates.empty()) {
    lan_tried = true;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto phase = std::make_shared<LanPhase>(strand, identity, found.device, candidates.size());
    base::Executor on = strand;
    auto run = run_lan_phase(phase, std::move(candidates), timings.lan_window);
    co_await base::run_on(on, std::move(run));
    if (phase->winner) {
      route.reset();  // the pre-opened route closes unused
      co_return NookConnection{std::move(*phase->winner), NookVia::Lan, true};
    }
  }

  if (!*route) {
    log::debug(kTarget, "pre-opened relay connection failed; retrying once",
               {{"e", route->error().display()}});
    auto again = co_await connect_relay(relay, timings.relay);
    if (!again) co_return std::unexpected(std::move(again.error()));
    route.emplace(std::move(again));
  }
  auto joined = co_await send_join_token(std::move(**route), found.token);
  route.reset();
  if (!joined) co_return std::unexpected(RendezvousError::transport(std::move(joined.error())));
  auto handshake =
      transport::secure_handshake(transport::PathStream::tunnel(std::move(*joined)), identity);
  auto channel = co_await base::with_timeout(std::move(handshake), timings.relay_handshake);
  if (!channel) co_return std::unexpected(RendezvousError::transport(TransportError::timeout()));
  if (!*channel) co_return std::unexpected(RendezvousError::transport(std::move(channel->error())));
  if ((*channel)->peer != found.device) co_return std::unexpected(RendezvousError::host_mismatch());
  co_return NookConnection{std::move(**channel), NookVia::Relay, lan_tried};
}

// ---- host registration ----------------------------------------------------------------------

Task<RelaySessionEnd> serve_relay_channel(RelayConfig config, const transport::Identity& identity,
                                          std::vector<transport::wire::SocketAddress> addresses,
                                          std::shared_ptr<RelayEventQueue> events,
                                          RelayTimings timings) {
  auto control = co_await connect_relay_control(config, identity, timings);
  if (!control) co_return RelaySessionEnd{false, describe_relay_failure(false, control.error())};

  relay::Register reg;
  const std::size_t announced = std::min(addresses.size(), kMaxRegisterAddresses);
  reg.addrs.assign(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(announced));
  RelayRequest request{std::move(reg)};
  auto sent = co_await send_relay_message(*control, std::move(request));
  if (!sent)
    co_return RelaySessionEnd{
        false, describe_relay_failure(false, RendezvousError::transport(sent.error()))};

  auto read = read_relay_message(*control);
  auto reply = co_await base::with_timeout(std::move(read), timings.register_reply);
  std::optional<RendezvousError> failure;
  RelayNookId nook_id = 0;
  if (!reply) {
    failure = RendezvousError::timeout();
  } else if (!*reply) {
    failure = RendezvousError::transport(std::move(reply->error()));
  } else if (auto* registered = std::get_if<relay::Registered>(&(*reply)->value)) {
    nook_id = registered->nook_id.value;
  } else if (auto* refused = std::get_if<relay::Refused>(&(*reply)->value)) {
    failure = RendezvousError::refused(refused->reason);
  } else {
    failure = RendezvousError::protocol("expected registration");
  }
  if (failure) co_return RelaySessionEnd{false, describe_relay_failure(false, *failure)};

  RelayEvent registered_event{RelayEvent::Registered{nook_id}};
  if (!co_await events->send(std::move(registered_event)))
    co_return RelaySessionEnd{true, "stopped"};

  // This channel never moves and has no standby: no hand-over slots.
  auto [reader, writer] = transport::split_channel(std::move(*control));
  auto pinger = run_pinger(writer, timings);
  auto listener = run_reader(reader, events, timings);
  auto ended = co_await (std::move(pinger) || std::move(listener));
  std::optional<RendezvousError> error =
      ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  if (!error) co_return RelaySessionEnd{true, "stopped"};
  co_return RelaySessionEnd{true, describe_relay_failure(true, *error)};
}

Task<void> run_relay_registration(RelayConfig config, const transport::Identity& identity,
                                  std::vector<transport::wire::SocketAddress> addresses,
                                  std::shared_ptr<RelayEventQueue> events,
                                  std::shared_ptr<RelayShutdownWatch> stop, RelayTimings timings) {
  RelayBackoff backoff(timings);
  for (;;) {
    auto session = serve_relay_channel(config, identity, addresses, events, timings);
    auto stopped = wait_for_stop(stop);
    auto outcome = co_await (std::move(session) || std::move(stopped));
    if (outcome.index() == 1) co_return;
    RelaySessionEnd end = std::get<0>(std::move(outcome));

    RelayEvent lost{RelayEvent::Lost{end.reason}};
    if (!co_await events->send(std::move(lost))) co_return;
    if (end.registered) backoff.reset();

    const double factor = timings.backoff_factor ? timings.backoff_factor() : draw_backoff_factor();
    auto pause = base::sleep_for(backoff.pause(factor));
    auto stopped_in_pause = wait_for_stop(stop);
    auto paused = co_await (std::move(pause) || std::move(stopped_in_pause));
    if (paused.index() == 1) co_return;
    backoff.grow();
  }
}

std::string describe_relay_failure(bool was_up, const RendezvousError& error) {
  if (is_network_cut(error)) {
    return was_up ? "the connection to the relay was cut (network); reconnecting"
                  : "the relay did not answer in time (slow or cut network); trying again";
  }
  // The registration always tries again after a pause, so the status says so.
  return error.plain() + "; trying again";
}

}  // namespace qfh::rendezvous
