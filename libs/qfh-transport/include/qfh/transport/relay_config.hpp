// The relay line, the proxy choice and the resolved relay configuration with its routes.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/transport/error.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/sysproxy.hpp"
#include "qfh/transport/tls_config.hpp"

namespace qfh::transport {

// A parsed relay line "host[:port][,port...]#<32 hex digits>".
struct RelaySpec {
  std::string host;
  std::uint16_t first_port = 443;
  std::vector<std::uint16_t> further_ports;    // distinct, none equal to first_port, at most 4
  std::array<std::uint8_t, 16> fingerprint{};  // the pinned relay key
  bool operator==(const RelaySpec&) const = default;
};

// One way to reach the relay: direct, or an HTTP CONNECT through `proxy`.
struct RelayRoute {
  std::uint16_t port = 0;
  std::optional<HostPort> proxy;
  bool operator==(const RelayRoute&) const = default;
};

// "port 443", or "port 443 via proxy 10.0.0.5:8080" ("[v6]:port" for an IPv6 proxy).
std::string relay_route_text(const RelayRoute& route);

// Copies share the TLS configuration, the routes and the remembered route.
struct RelayConfig {
  static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

  RelaySpec spec;
  std::optional<HostPort> proxy;  // the effective proxy
  TlsConfigPtr tls;
  std::shared_ptr<const std::vector<RelayRoute>> routes;
  std::shared_ptr<std::atomic<std::size_t>> remembered;  // kNoRoute until a route worked

  std::optional<std::size_t> remembered_route() const;
  void remember_route(std::size_t index) const;
  // "host:443,80" as shown to the user.
  std::string endpoint_text() const;
};

// What the resolution reads of the network settings.
struct RelaySettings {
  std::string relay;                 // blank: the built-in relay line
  std::string relay_ca;              // blank: none; else the path of extra CA certificates
  std::optional<std::string> proxy;  // absent or blank: discover
  bool lan_only = false;
};

// Looks up an environment variable by exact name (the raw bytes), nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// Where the resolution reads the environment, the desktop proxy and the built-in relay line;
// tests pass their own.
struct ResolveSources {
  EnvLookup env;
  const SystemProxySource* system_proxy = nullptr;
  std::string builtin_relay;
  static ResolveSources system();
};

// The built-in relay line of this build (empty unless the build sets one).
std::string_view builtin_relay_line();

std::expected<RelaySpec, TransportError> parse_relay_spec(std::string_view line);

// The variable by its name, then by its lower-case name when unset or not UTF-8; a blank value
// counts as unset (and then the lower-case name is not tried). Returned untrimmed.
std::optional<std::string> read_env_value(const EnvLookup& env, std::string_view name);

// HTTPS_PROXY, else ALL_PROXY, unless NO_PROXY excludes `relay_host`.
std::optional<HostPort> proxy_from_environment(std::string_view relay_host, const EnvLookup& env);

// Routes through the proxy for every port, then, for a discovered proxy only, direct routes.
RelayConfig build_relay_routes(RelaySpec spec, TlsConfigPtr tls, std::optional<HostPort> proxy,
                               bool discovered);

// Nothing for LAN only, else the configuration; a failure is given as its display text.
// Blocks (environment, desktop settings, CA file).
std::expected<std::optional<RelayConfig>, std::string> resolve_relay_and_proxy(
    const RelaySettings& settings, const ResolveSources& sources = ResolveSources::system());

// The relay host on port 3478; empty without a relay or when the lookup fails. Blocks.
std::vector<boost::asio::ip::udp::endpoint> resolve_stun_addresses(
    const std::optional<RelayConfig>& config);

}  // namespace qfh::transport
