#include "winrm/winrm.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::app {

namespace {

constexpr const char* kAddressText = "enter the host as host or host:port";

std::expected<std::string, std::string> winrm_host(std::string_view addr,
                                                   const winrm::WinrmLimits& limits) {
  auto parsed =
      transport::parse_host_port(transport::trim_unicode_space(addr), limits.default_port);
  if (!parsed) return std::unexpected(std::string(kAddressText));
  // "127.1" or "010.0.0.1" would reach some other machine than the one meant.
  if (auto fault = transport::numeric_host_fault(parsed->host)) return std::unexpected(*fault);
  return parsed->host;
}

base::Task<bool> tcp_port_open(std::string host, std::uint16_t port, base::Clock::duration limit) {
  auto connection = co_await winrm::connect_wsman(std::move(host), port, limit);
  co_return connection.has_value();
}

// Both probe checks, each with its own result.
base::Task<winrm::WinrmResult<winrm::IdentifyInfo>> identify_check(WinrmProbeConnectors& c,
                                                                   std::string host,
                                                                   std::uint16_t port) {
  co_return co_await c.identify(std::move(host), port);
}
base::Task<bool> port_check(WinrmProbeConnectors& c, std::string host, std::uint16_t port) {
  co_return co_await c.port_open(std::move(host), port);
}

}  // namespace

WinrmProbeConnectors winrm_probe_connectors(winrm::WinrmLimits limits) {
  WinrmProbeConnectors c;
  c.identify = [limits](std::string host, std::uint16_t port) {
    return winrm::winrm_identify(std::move(host), port, limits);
  };
  c.port_open = [limits](std::string host, std::uint16_t port) {
    return tcp_port_open(std::move(host), port, limits.https_connect);
  };
  return c;
}

base::Task<CommandResult> winrm_probe(std::string addr, WinrmProbeConnectors connectors,
                                      winrm::WinrmLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto host = winrm_host(addr, limits);
  if (!host) co_return std::unexpected(host.error());
  auto identify = identify_check(connectors, *host, limits.http_port);
  auto https = port_check(connectors, *host, limits.https_port);
  auto [info, https_open] = co_await (std::move(identify) && std::move(https));
  Json out = Json::object();
  out["host"] = *host;
  // The cause of an Identify failure is not shown: the front-end only needs "no".
  if (info)
    out["http"] = info->product_vendor + " (" + info->product_version + ")";
  else
    out["http"] = nullptr;
  out["https_open"] = https_open;
  co_return out;
}

base::Task<CommandResult> winrm_enable_rdp(ActivityRecorder& activity, std::string addr,
                                           std::string username,
                                           std::optional<std::string> password,
                                           winrm::WinrmLimits limits) {
  struct Wipe {
    std::optional<std::string>& p;
    ~Wipe() {
      if (p) base::secure_wipe(*p);
    }
  } wipe{password};
  auto host = winrm_host(addr, limits);
  if (!host) co_return std::unexpected(host.error());
  std::string user(transport::trim_unicode_space(username));
  if (user.empty())
    co_return std::unexpected(std::string("enter the user name to sign in to WinRM with"));
  // A null password is the empty one; the password is used as typed, untrimmed.
  std::string secret = password.value_or(std::string());
  auto outcome = co_await winrm::enable_remote_desktop(*host, user, secret, limits);
  base::secure_wipe(secret);
  if (!outcome) co_return std::unexpected(outcome.error().display());
  std::string message =
      outcome->already_on
          ? "Remote Desktop was already on at " + outcome->server_name +
                ": something between you and the host blocks its port"
          : "Remote Desktop turned on at " + outcome->server_name + ", with its firewall rule";
  record_controller_action(activity, std::nullopt,
                           "WinRM on " + *host + " as " + user + ": " + message);
  co_return Json(message);
}

}  // namespace qfh::app
