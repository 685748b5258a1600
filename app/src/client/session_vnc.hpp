// The VNC adapter's side of a controller session: the connect over TCP and the viewer that
// joins a connected VncClient to the page (events, pictures through the presenter, input).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::app {

class AppHandle;

struct VncConnectTimings {
  std::chrono::milliseconds tcp_limit{10000};  // the TCP connect, name resolution included
  vnc::VncTimings vnc{};
};

// "connecting" and "authenticating" while `number` is the current connect; TCP within the
// limit with Nagle off; then the RFB handshake. `pin_stored` and `user_asked` only choose the
// wording when a server that was pinned offers no encryption any more. Errors are the texts the
// user sees.
base::Task<std::expected<vnc::VncClient, std::string>> connect_vnc_tcp(
    AppHandle& app, std::uint64_t number, std::string label, std::string host, std::uint16_t port,
    vnc::VncOptions options, bool pin_stored, bool user_asked, VncConnectTimings timings = {});

}  // namespace qfh::app
