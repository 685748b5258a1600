#include "qfh/winrm/remote_desktop.hpp"

#include "qfh/base/bytes.hpp"

namespace qfh::winrm {

Task<WinrmResult<IdentifyInfo>> winrm_identify(std::string host, std::uint16_t port,
                                               WinrmLimits limits) {
  auto connection = co_await connect_wsman(host, port, limits.identify_connect);
  if (!connection) co_return std::unexpected(connection.error());
  Headers headers{{"WSMANIDENTIFY", "unauthenticated"},
                  {"Content-Type", "application/soap+xml;charset=UTF-8"}};
  // Named arguments: g++ 12 may destroy a temporary inside co_await twice.
  std::string body = identify_request();
  auto answer = co_await send_with_deadline(*connection, limits.identify_exchange,
                                            std::move(headers), std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200)
    co_return std::unexpected(
        WinrmError::no_answer("HTTP " + std::to_string(answer->status) + " to Identify"));
  co_return read_identify_response(utf8_lossy(answer->body));
}

Task<WinrmResult<TsSettings>> winrm_enumerate(WinrmSession& session) {
  std::string enumerate = enumerate_request(session.to());
  auto answer = co_await sealed_exchange(session, std::move(enumerate));
  if (!answer) co_return std::unexpected(answer.error());
  auto settings = parse_ts_settings(*answer);
  if (settings) co_return settings;
  auto context = pull_context(*answer);
  if (!context) co_return settings;
  std::string pull = pull_request(session.to(), *context);
  auto pulled = co_await sealed_exchange(session, std::move(pull));
  if (!pulled) co_return std::unexpected(pulled.error());
  co_return parse_ts_settings(*pulled);
}

Task<WinrmResult<EnableOutcome>> enable_remote_desktop(std::string host, std::string user,
                                                       std::string password, WinrmLimits limits) {
  // A copy, which open wipes; moving would leave a short password's bytes behind here.
  auto session =
      co_await WinrmSession::open(host, limits.http_port, user, password, limits.session);
  base::secure_wipe(password);
  if (!session) co_return std::unexpected(session.error());
  auto settings = co_await winrm_enumerate(*session);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->allow_ts_connections) co_return EnableOutcome{settings->server_name, true};
  std::string call = set_allow_ts_connections(session->to(), settings->server_name);
  auto method = co_await sealed_exchange(*session, std::move(call));
  if (!method) co_return std::unexpected(method.error());
  if (auto ok = read_return_value(*method); !ok) co_return std::unexpected(ok.error());
  auto again = co_await winrm_enumerate(*session);
  if (!again) co_return std::unexpected(again.error());
  if (!again->allow_ts_connections)
    co_return std::unexpected(WinrmError::refused(
        "the method succeeded but Remote Desktop is still off (a group policy may forbid it)"));
  co_return EnableOutcome{settings->server_name, false};
}

}  // namespace qfh::winrm
