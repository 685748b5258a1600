// WinRM operations behind the front-end: the anonymous Identify probe, the enumeration of the
// Remote Desktop settings and switching Remote Desktop on with its firewall rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "qfh/winrm/http.hpp"
#include "qfh/winrm/session.hpp"
#include "qfh/winrm/soap.hpp"

namespace qfh::winrm {

// Ports and time limits; tests replace them.
struct WinrmLimits {
  std::uint16_t http_port = 5985;
  std::uint16_t https_port = 5986;    // only checked for a TCP connect
  std::uint16_t default_port = 3389;  // when parsing the RDP address; not used otherwise
  base::Clock::duration identify_connect = std::chrono::seconds(5);
  base::Clock::duration identify_exchange = std::chrono::seconds(30);
  base::Clock::duration https_connect = std::chrono::seconds(5);
  base::Clock::duration session = std::chrono::seconds(30);  // connect and each exchange
};

struct EnableOutcome {
  std::string server_name;
  bool already_on = false;
};

Task<WinrmResult<IdentifyInfo>> winrm_identify(std::string host, std::uint16_t port,
                                               WinrmLimits limits = {});
// The first Enumerate answer's settings, or those of one Pull when it held only a context.
Task<WinrmResult<TsSettings>> winrm_enumerate(WinrmSession& session);
// Wipes `password` before it returns.
Task<WinrmResult<EnableOutcome>> enable_remote_desktop(std::string host, std::string user,
                                                       std::string password,
                                                       WinrmLimits limits = {});

}  // namespace qfh::winrm
