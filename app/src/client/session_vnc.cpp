#include "client/session_vnc.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "client/session.hpp"
#include "commands/commands.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/tunnel.hpp"
#include "state/app_state.hpp"

namespace qfh::app {

namespace {

void conn_state_if_current(AppHandle& app, std::uint64_t number, const std::string& state,
                           const std::string& label) {
  if (auto app_state = app.state())
    emit_conn_state_if_current(app, app_state->client_session, number, state, label);
}

}  // namespace

base::Task<std::expected<vnc::VncClient, std::string>> connect_vnc_tcp(
    AppHandle& app, std::uint64_t number, std::string label, std::string host, std::uint16_t port,
    vnc::VncOptions options, bool pin_stored, bool user_asked, VncConnectTimings timings) {
  conn_state_if_current(app, number, "connecting", label);
  auto connecting = transport::connect_tcp(std::move(host), port);
  auto connected = co_await base::with_timeout(std::move(connecting), timings.tcp_limit);
  if (!connected) co_return std::unexpected("timed out connecting to " + label);
  if (!*connected) co_return std::unexpected("cannot reach " + label + ": " + connected->error().display());
  transport::tcp::socket socket = std::move(**connected);
  boost::system::error_code ec;
  socket.set_option(transport::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ec.message());

  conn_state_if_current(app, number, "authenticating", label);
  auto stream = transport::make_tcp_stream(std::move(socket));
  auto client = co_await vnc::connect_vnc_over_stream(std::move(stream), std::move(options), timings.vnc);
  if (client) co_return std::move(*client);
  const vnc::VncError& error = client.error();
  if (error.kind == vnc::VncError::Kind::EncryptionRequired && pin_stored && !user_asked)
    co_return std::unexpected(
        "ENCRYPTION WAS EXPECTED: " + label +
        " presented a pinned TLS certificate before and now offers no encryption, so the "
        "connection is refused before any password is sent (someone in the network path may be "
        "stripping it). If the server's owner really turned encryption off, forget its pin and "
        "retry. (" + vnc::format_vnc_error(error) + ")");
  co_return std::unexpected(vnc::format_vnc_error(error));
}

}  // namespace qfh::app
