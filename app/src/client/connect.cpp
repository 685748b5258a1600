#include "client/connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/ip/tcp.hpp>

#include "controller/session.hpp"
#include "core/app_handle.hpp"
#include "controller/session_slots.hpp"
#include "state/known_hosts.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/tls/tls.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::app {

namespace {

using transport::ChannelMessage;
using transport::SecureChannel;
using OpenResult = std::expected<SecureChannel, std::string>;

constexpr std::string_view kTargetText = "enter a 9-digit Nook ID or an address (host:port)";
constexpr std::string_view kNeedsRelay =
    "connecting by Nook ID needs a relay: set one in the Network panel, or type the host's "
    "address";
constexpr std::string_view kRejected =
    "the unattended password was not accepted (wrong password, or none is set on that computer)";
constexpr std::string_view kNotTaken =
    "that computer did not take the password (it may run an older version, or declined)";
constexpr std::string_view kDeclined = "the host declined the connection";
constexpr std::string_view kBusy = "the host is busy with another session";
// A host declining as busy says so in a Bye right after its answer; a refusal closes at once.
constexpr std::string_view kBusyReason = "host is busy with another session";
constexpr auto kDeclineReasonWait = std::chrono::seconds(1);
constexpr std::string_view kUnexpected = "unexpected response from host";
constexpr std::string_view kNoConsentAnswer = "the host did not answer the consent request in time";

// TCP, TCP_NODELAY, "authenticating", the handshake; each failure with its own text.
base::Task<OpenResult> open_direct(AppHandle& app, std::uint64_t number, transport::HostPort target,
                                   std::string addr,
                                   std::shared_ptr<const transport::Identity> identity) {
  auto socket = co_await transport::connect_tcp(target.host, target.port);
  if (!socket)
    co_return std::unexpected(transport::cannot_reach_text(addr, target.host, socket.error()));
  boost::system::error_code ec;
  socket->set_option(boost::asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ec.message());
  emit_conn_state_if_current(app, controller_state(app)->client_session, number, "authenticating",
                             addr);
  auto channel = co_await transport::secure_handshake(
      transport::PathStream::tcp(std::move(*socket)), *identity);
  if (!channel) co_return std::unexpected("secure handshake failed: " + channel.error().plain());
  co_return std::move(*channel);
}

// What the host granted, within what was asked: a host cannot hand out more.
transport::Permissions within(const transport::Permissions& granted,
                              const transport::Permissions& wanted) {
  return {granted.view_screen && wanted.view_screen,
          granted.control_input && wanted.control_input,
          granted.clipboard && wanted.clipboard,
          granted.file_transfer && wanted.file_transfer,
          granted.audio && wanted.audio,
          granted.remote_reboot && wanted.remote_reboot};
}

std::uint64_t elapsed_ms(base::Clock::time_point since) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - since).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Why the host declined: busy when its Bye says so, otherwise a refusal.
base::Task<std::string> decline_text(SecureChannel& channel) {
  auto read = transport::read_message(channel);
  auto next = co_await base::with_timeout(std::move(read), kDeclineReasonWait);
  const auto* message = next && *next ? std::get_if<ChannelMessage>(&(**next).value) : nullptr;
  const auto* bye = message ? std::get_if<ChannelMessage::Bye>(&message->value) : nullptr;
  if (bye && bye->reason == kBusyReason) co_return std::string(kBusy);
  co_return std::string(kDeclined);
}

base::Task<std::expected<transport::Permissions, std::string>> ask_consent(
    AppHandle& app, std::uint64_t number, SecureChannel& channel,
    const transport::Identity& identity, transport::Permissions wanted, const std::string& addr,
    std::chrono::milliseconds limit) {
  transport::ChannelPayload request{
      ChannelMessage{ChannelMessage::ConsentRequest{identity.device_id(), wanted}}};
  auto written = co_await transport::write_sealed_message(channel, std::move(request));
  if (!written) co_return std::unexpected(written.error().plain());
  emit_conn_state_if_current(app, controller_state(app)->client_session, number, "awaiting-consent",
                             addr);
  auto read = transport::read_message(channel);
  auto answer = co_await base::with_timeout(std::move(read), limit);
  if (!answer) co_return std::unexpected(std::string(kNoConsentAnswer));
  if (!*answer) co_return std::unexpected(answer->error().plain());
  const auto* message = std::get_if<ChannelMessage>(&(*answer)->value);
  const auto* result =
      message ? std::get_if<ChannelMessage::ConsentResult>(&message->value) : nullptr;
  if (!result) co_return std::unexpected(std::string(kUnexpected));
  if (!result->granted) co_return std::unexpected(co_await decline_text(channel));
  co_return within(*result->granted, wanted);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::expected<OwnTarget, std::string> resolve_own_target(std::string_view addr) {
  if (auto id = rendezvous::parse_nook_id(addr)) return OwnTarget{*id};
  if (auto fault = transport::address_fault(addr, transport::TargetForm::AddressOrNookId))
    return std::unexpected(std::move(*fault));
  auto parsed =
      transport::parse_host_port(transport::bracket_bare_ipv6(addr), kDefaultOwnProtocolPort);
  if (!parsed) return std::unexpected(std::string(kTargetText));
  return OwnTarget{std::move(*parsed)};
}

std::string password_login_text(const admission::PasswordLoginError& error) {
  using Kind = admission::PasswordLoginError::Kind;
  switch (error.kind) {
    case Kind::Rejected:
      return std::string(kRejected);
    case Kind::Locked: {
      const std::uint32_t s = std::max<std::uint32_t>(error.lockout_seconds, 1);
      const std::string wait =
          s >= 120 ? std::to_string((s + 59) / 60) + " minutes" : std::to_string(s) + " seconds";
      return "too many failed password attempts on that computer; try again in " + wait;
    }
    case Kind::Session:
      break;
  }
  using SKind = admission::SessionError::Kind;
  if (error.session.kind == SKind::Transport || error.session.kind == SKind::UnexpectedPacket) {
    return std::string(kNotTaken);
  }
  if (error.session.kind == SKind::Io)
    return "the connection failed during the login: " + error.session.io_error.display();
  return error.session.display();  // the Timeout text
}

base::Task<std::expected<OwnConnection, std::string>> connect_own_protocol(
    std::optional<transport::RelayConfig> relay, AppHandle& app,
    std::shared_ptr<const transport::Identity> identity, std::string addr,
    std::optional<std::string> password, std::uint64_t number, transport::Permissions wanted,
    bool relay_only, boost::asio::thread_pool& blocking_pool, ConnectTimings timings) {
  WipedOnExit wipe_password(password);
  const auto started = base::Clock::now();
  auto state = controller_state(app);
  auto& slots = state->client_session;
  auto target = resolve_own_target(addr);
  if (!target) co_return std::unexpected(std::move(target.error()));

  OwnConnection out;
  std::optional<SecureChannel> channel;
  if (auto* id = std::get_if<rendezvous::NookId>(&*target)) {
    if (!relay) co_return std::unexpected(std::string(kNeedsRelay));
    emit_conn_state_if_current(app, slots, number, "connecting",
                               "Nook ID " + id->display() + " via " + relay->endpoint_text());
    auto reach = rendezvous::connect_to_nook_id(*relay, *identity, *id, !relay_only, timings.nook);
    auto reached = co_await base::with_timeout(std::move(reach), timings.nook_deadline);
    if (!reached) co_return std::unexpected("timed out reaching Nook ID " + id->decimal());
    if (!*reached) co_return std::unexpected(reached->error().plain());
    const bool lan = (*reached)->via == rendezvous::NookVia::Lan;
    out.path = lan ? "lan" : "relay";
    out.lan_blocked = !lan && (*reached)->lan_tried;
    channel.emplace(std::move((*reached)->channel));
  } else {
    emit_conn_state_if_current(app, slots, number, "connecting", addr);
    auto open = open_direct(app, number, std::get<transport::HostPort>(*target), addr, identity);
    auto opened = co_await base::with_timeout(std::move(open), timings.address_deadline);
    if (!opened) co_return std::unexpected("timed out connecting to " + addr);
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    out.path = "direct";
    channel.emplace(std::move(**opened));
  }
  out.handshake_ms = elapsed_ms(started);
  out.host_id = channel->peer;

  auto store = KnownHosts::load();
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto known = verify_or_pin_host(*store, known_hosts_key(addr), out.host_id.bytes);
  if (!known) {
    if (known.error().kind == admission::SessionError::Kind::Io)
      co_return std::unexpected("cannot save the host's key in " + store->path().string() + ": " +
                                known.error().io_error.display());
    co_return std::unexpected(known.error().display());
  }
  out.first_contact = !*known;

  if (password) {
    emit_conn_state_if_current(app, slots, number, "authenticating", addr);
    auto login = admission::login_with_password(
        *channel, *password, out.host_id, channel->handshake_hash, blocking_pool, timings.login);
    auto logged_in = co_await std::move(login);
    if (!logged_in) co_return std::unexpected(password_login_text(logged_in.error()));
  }

  auto consent =
      ask_consent(app, number, *channel, *identity, wanted, addr, timings.consent_answer);
  auto granted = co_await std::move(consent);
  if (!granted) co_return std::unexpected(std::move(granted.error()));
  out.granted = *granted;
  out.channel = std::move(*channel);
  co_return out;
}

// ---- security summaries ----

SecuritySummary vnc_summary(const vnc::VncSecurity& security) {
  SecuritySummary out;
  if (security.tls) {
    const auto& tls = *security.tls;
    out.security = "VNC over " + tls.version + " (VeNCrypt X.509, " +
                   std::string(vnc::vnc_login_words(security.login)) + "); server certificate " +
                   std::string(tls::cert_trust_words(tls.trust));
    std::string fingerprint =
        key_fingerprint(base::ByteView(tls.certificate.data(), tls.certificate.size()));
    std::erase(fingerprint, ' ');
    out.host_id = std::move(fingerprint);
    out.first_contact = tls.trust == tls::CertTrust::PinnedNow;
    out.e2ee = true;
    return out;
  }
  out.security =
      security.login == vnc::VncLogin::None
          ? "VNC without authentication \u2014 NOT encrypted"
          : "VNC password (DES challenge) \u2014 session NOT encrypted, server not verified";
  return out;
}

SecuritySummary vnc_ssh_summary(std::string_view key_algorithm, std::string_view fingerprint,
                                bool pinned_now, vnc::VncLogin login, std::string_view vnc_host,
                                std::uint16_t vnc_port) {
  SecuritySummary out;
  const bool local = is_localhost(vnc_host);
  const std::string login_text =
      login == vnc::VncLogin::None ? "no VNC login" : std::string(vnc::vnc_login_words(login));
  const std::string tail =
      local ? std::string("the VNC server is the SSH server's own machine: encrypted all the way")
            : "from the SSH server to " + std::string(vnc_host) + ":" + std::to_string(vnc_port) +
                  " NOT encrypted";
  out.security = "VNC through SSH (host key " + std::string(key_algorithm) + " " +
                 std::string(fingerprint) + " " + (pinned_now ? "pinned now" : "matches the pin") +
                 "; " + login_text + "); " + tail;
  out.first_contact = pinned_now;
  out.e2ee = local;
  return out;
}

bool is_localhost(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  const std::string text(host);
  if (text.size() != std::strlen(text.c_str())) return false;  // an embedded NUL
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace qfh::app
