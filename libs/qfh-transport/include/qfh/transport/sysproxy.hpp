// The desktop's proxy settings. A source yields three raw values; read_system_proxy applies
// the rules (switched on, bypass list, the "https" entry of a protocol list, default port 80).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qfh/transport/hostport.hpp"

namespace qfh::transport {

struct SystemProxyValues {
  std::optional<std::uint32_t> proxy_enable;  // missing or 0: no proxy
  std::optional<std::string> proxy_server;    // "host:port" or "https=host:port;http=..."
  std::optional<std::string> proxy_override;  // bypass entries separated by ";", "," or spaces
};

class SystemProxySource {
 public:
  virtual ~SystemProxySource() = default;
  // Read afresh on every call, so later changes apply at the next resolution.
  virtual SystemProxyValues read() const = 0;
};

// GNOME's org.gnome.system.proxy settings, read by running `gsettings` (argument vector, no
// shell); nothing when gsettings or the schema is missing or the mode is not "manual".
class GnomeProxySource final : public SystemProxySource {
 public:
  SystemProxyValues read() const override;
};

// The source the programs use on this platform.
const SystemProxySource& default_system_proxy_source();

// The proxy for `relay_host` from the desktop settings, or nothing. An unusable proxy text is
// logged as a warning (without any user name or password in it) and ignored.
std::optional<HostPort> read_system_proxy(std::string_view relay_host,
                                          const SystemProxySource& source);

// The proxy text with any "user:password@" removed, for log lines.
std::string redact_userinfo(std::string_view proxy_text);

// Pieces of the GNOME mapping, exposed for tests: the text of a gsettings string ('…'),
// number, or string array (['a', 'b'] or @as []).
std::optional<std::string> parse_gvariant_string(std::string_view text);
std::optional<std::uint32_t> parse_gvariant_uint(std::string_view text);
std::optional<std::string> parse_gvariant_string_list(std::string_view text, char joiner);

}  // namespace qfh::transport
