// The WinRM commands of the front-end: probe whether a Windows host's WinRM could switch
// Remote Desktop on, and do it with the user's RDP credentials.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "activity/activity.hpp"
#include "core/args.hpp"
#include "qfh/winrm/remote_desktop.hpp"

namespace qfh::app {

// How the probe reaches the host; tests replace them.
struct WinrmProbeConnectors {
  std::function<base::Task<winrm::WinrmResult<winrm::IdentifyInfo>>(std::string host,
                                                                    std::uint16_t port)>
      identify;
  // Whether a TCP connection to the port is accepted within the limit (closed again at once).
  std::function<base::Task<bool>(std::string host, std::uint16_t port)> port_open;
};
WinrmProbeConnectors winrm_probe_connectors(winrm::WinrmLimits limits = {});

// {host, http (vendor and version, or null), https_open}.
base::Task<CommandResult> winrm_probe(std::string addr, WinrmProbeConnectors connectors,
                                      winrm::WinrmLimits limits = {});
// The outcome message; one activity entry on success only. Wipes `password`.
base::Task<CommandResult> winrm_enable_rdp(ActivityRecorder& activity, std::string addr,
                                           std::string username,
                                           std::optional<std::string> password,
                                           winrm::WinrmLimits limits = {});

base::Task<CommandResult> cmd_winrm_probe(Invocation& inv);
base::Task<CommandResult> cmd_winrm_enable_rdp(Invocation& inv);

}  // namespace qfh::app
