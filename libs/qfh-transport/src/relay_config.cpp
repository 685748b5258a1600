#include "qfh/transport/relay_config.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/text.hpp"
#include "qfh/base/utf8.hpp"

// Set by the build (QFH_BUILTIN_RELAY); empty means this build has no built-in relay.
#if defined(QFH_HAVE_BUILTIN_RELAY_H)
#include "qfh_builtin_relay.h"
#endif
#ifndef QFH_BUILTIN_RELAY
#define QFH_BUILTIN_RELAY ""
#endif

namespace qfh::transport {

namespace {

constexpr const char* kLogTarget = "qfh_transport::tunnel";
constexpr std::uint16_t kStunPort = 3478;

TransportError fail(std::string text) { return TransportError::tunnel(std::move(text)); }

// An optional "+" then decimal digits, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool no_proxy_excludes(std::string_view host, std::string_view list) {
  std::string host_lower = base::ascii_lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = trim_unicode_space(list.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "*") return true;
    while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    if (piece.empty()) continue;
    std::string domain = base::ascii_lower(piece);
    if (host_lower == domain) return true;
    if (host_lower.size() > domain.size() && host_lower.ends_with(domain) &&
        host_lower[host_lower.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- RelayConfig

std::string relay_route_text(const RelayRoute& route) {
  std::string text = "port " + std::to_string(route.port);
  if (route.proxy) text += " via proxy " + format_host_port(*route.proxy);
  return text;
}

std::optional<std::size_t> RelayConfig::remembered_route() const {
  if (!remembered) return std::nullopt;
  std::size_t v = remembered->load();
  if (v == kNoRoute) return std::nullopt;
  return v;
}

void RelayConfig::remember_route(std::size_t index) const {
  if (remembered) remembered->store(index);
}

std::string RelayConfig::endpoint_text() const {
  std::string text = format_host_port(spec.host, spec.first_port);
  for (std::uint16_t p : spec.further_ports) text += "," + std::to_string(p);
  return text;
}

// ---------------------------------------------------------------- sources

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view builtin_relay_line() { return QFH_BUILTIN_RELAY; }

ResolveSources ResolveSources::system() {
  return ResolveSources{process_environment(), &default_system_proxy_source(),
                        std::string(builtin_relay_line())};
}

// ---------------------------------------------------------------- relay line

std::expected<RelaySpec, TransportError> parse_relay_spec(std::string_view line) {
  line = trim_unicode_space(line);
  std::size_t hash = line.find('#');
  if (hash == std::string_view::npos)
    return std::unexpected(fail("a relay is written as host[:port]#<relay fingerprint>"));
  auto fingerprint = base::from_hex(trim_unicode_space(line.substr(hash + 1)));
  if (!fingerprint || fingerprint->size() != 16)
    return std::unexpected(fail("invalid relay fingerprint"));
  std::string_view addresses = line.substr(0, hash);
  std::size_t comma = addresses.find(',');
  auto first = parse_host_port(addresses.substr(0, comma), 443);
  if (!first) return std::unexpected(first.error());
  RelaySpec spec;
  spec.host = first->host;
  spec.first_port = first->port;
  std::copy(fingerprint->begin(), fingerprint->end(), spec.fingerprint.begin());
  if (comma != std::string_view::npos) {
    std::string_view rest = addresses.substr(comma + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find(',', start);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view piece = trim_unicode_space(rest.substr(start, end - start));
      start = end + 1;
      auto port = parse_port(piece);
      if (!port) return std::unexpected(fail("invalid relay port " + std::string(piece)));
      if (*port == spec.first_port ||
          std::find(spec.further_ports.begin(), spec.further_ports.end(), *port) !=
              spec.further_ports.end())
        continue;
      spec.further_ports.push_back(*port);
    }
  }
  if (spec.further_ports.size() >= 5) return std::unexpected(fail("a relay lists at most 5 ports"));
  return spec;
}

// ---------------------------------------------------------------- proxy from the environment

std::optional<std::string> read_env_value(const EnvLookup& env, std::string_view name) {
  auto usable = [](const std::optional<std::string>& v) { return v && base::is_utf8(*v); };
  auto value = env(std::string(name));
  if (!usable(value)) value = env(base::ascii_lower(name));
  if (!usable(value) || trim_unicode_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<HostPort> proxy_from_environment(std::string_view relay_host, const EnvLookup& env) {
  if (auto no_proxy = read_env_value(env, "NO_PROXY");
      no_proxy && no_proxy_excludes(relay_host, *no_proxy))
    return std::nullopt;
  auto value = read_env_value(env, "HTTPS_PROXY");
  if (!value) value = read_env_value(env, "ALL_PROXY");
  if (!value) return std::nullopt;
  auto parsed = parse_host_port(*value, 8080);
  if (!parsed) {
    // The value may carry "user:password@"; only the rest goes to the log.
    log::warn(kLogTarget, "ignoring an unusable proxy setting (only http://host:port is supported)",
              {{"proxy", redact_userinfo(*value)}});
    return std::nullopt;
  }
  return *parsed;
}

// ---------------------------------------------------------------- routes and resolution

RelayConfig build_relay_routes(RelaySpec spec, TlsConfigPtr tls, std::optional<HostPort> proxy,
                               bool discovered) {
  std::vector<std::uint16_t> ports{spec.first_port};
  ports.insert(ports.end(), spec.further_ports.begin(), spec.further_ports.end());
  auto routes = std::make_shared<std::vector<RelayRoute>>();
  if (proxy) {
    for (std::uint16_t p : ports) routes->push_back(RelayRoute{p, proxy});
    if (discovered)
      for (std::uint16_t p : ports) routes->push_back(RelayRoute{p, std::nullopt});
  } else {
    for (std::uint16_t p : ports) routes->push_back(RelayRoute{p, std::nullopt});
  }
  RelayConfig config;
  config.spec = std::move(spec);
  config.proxy = std::move(proxy);
  config.tls = std::move(tls);
  config.routes = std::move(routes);
  config.remembered = std::make_shared<std::atomic<std::size_t>>(RelayConfig::kNoRoute);
  return config;
}

std::expected<std::optional<RelayConfig>, std::string> resolve_relay_and_proxy(
    const RelaySettings& settings, const ResolveSources& sources) {
  if (settings.lan_only) return std::optional<RelayConfig>();
  std::string_view relay = trim_unicode_space(settings.relay);
  std::string_view ca = trim_unicode_space(settings.relay_ca);
  std::string_view proxy_text =
      settings.proxy ? trim_unicode_space(*settings.proxy) : std::string_view();
  std::string builtin(trim_unicode_space(sources.builtin_relay));
  if (relay.empty()) {
    // No host or key is compiled in unless the build names one: then there is no relay.
    if (builtin.empty()) return std::unexpected(fail("no relay is configured").plain());
    relay = builtin;
  }
  auto spec = parse_relay_spec(relay);
  if (!spec) return std::unexpected(spec.error().plain());
  std::vector<std::filesystem::path> ca_files;
  if (!ca.empty()) ca_files.emplace_back(std::string(ca));
  auto tls = build_tls_client_config(ca_files);
  if (!tls) return std::unexpected(tls.error().plain());

  std::optional<HostPort> proxy;
  bool discovered = false;
  if (!proxy_text.empty()) {
    auto parsed = parse_host_port(proxy_text, 8080);
    if (!parsed) return std::unexpected(parsed.error().plain());
    proxy = *parsed;
  } else {
    EnvLookup env = sources.env ? sources.env : process_environment();
    proxy = proxy_from_environment(spec->host, env);
    if (!proxy && sources.system_proxy != nullptr)
      proxy = read_system_proxy(spec->host, *sources.system_proxy);
    discovered = proxy.has_value();
  }
  return std::optional<RelayConfig>(
      build_relay_routes(std::move(*spec), std::move(*tls), std::move(proxy), discovered));
}

std::vector<boost::asio::ip::udp::endpoint> resolve_stun_addresses(
    const std::optional<RelayConfig>& config) {
  std::vector<boost::asio::ip::udp::endpoint> out;
  if (!config) return out;
  const std::string& host = config->spec.host;
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(literal, kStunPort);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(kStunPort).c_str(), &hints, &list) != 0)
    return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    boost::asio::ip::udp::endpoint ep;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in));
      out.push_back(ep);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in6));
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace qfh::transport
