// The VNC adapter's side of a controller session: the connect over TCP and the viewer that
// joins a connected VncClient to the page (events, pictures through the presenter, input).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/input_queue.hpp"
#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::app {

class AppHandle;
struct ClientState;

// The last line of the refusal of a pinned server that offers no encryption any more: the pin
// that forgetting the server removes, 32 hex digits.
inline constexpr std::string_view kStoredPinLine = "The pin kept for this server: ";

struct VncConnectTimings {
  std::chrono::milliseconds tcp_limit{10000};  // the TCP connect, name resolution included
  vnc::VncTimings vnc{};
};

// "connecting" and "authenticating" while `number` is the current connect; TCP within the
// limit with Nagle off; then the RFB handshake. `stored_pin` (the server's pin in hex, when it
// has one) and `user_asked` only choose the wording when a server that was pinned offers no
// encryption any more; that refusal names the pin a forget would remove. Errors are the texts
// the user sees.
base::Task<std::expected<vnc::VncClient, std::string>> connect_vnc_tcp(
    AppHandle& app, std::uint64_t number, std::string label, std::string host, std::uint16_t port,
    vnc::VncOptions options, std::optional<std::string> stored_pin, bool user_asked,
    VncConnectTimings timings = {});

// The companions of a VNC session, shortened by tests.
struct VncViewerTimings {
  PresenterTimings presenter{};
  StatsTimings stats{};
};

// Makes a connected VncClient the app's one client session, unless connect `generation` was
// overtaken by a newer connect ("connection cancelled"; the client is dropped, which ends its
// tasks). `result` carries what the dispatcher decided (host id, first contact, handshake
// time, protocol, e2ee, security text); the rest is filled here. Starts the viewer loop, the
// frame presenter and the statistics task under the session number `generation`.
base::Task<std::expected<ConnectResult, std::string>> start_vnc_viewer(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    vnc::VncClient client, std::uint64_t generation, std::string label, ConnectResult result,
    VncViewerTimings timings = {});

// Carries one VNC session until it ends: the reader's events to the page, its pictures into the
// FrameWatch (counted as received), the page's input to the writer without waiting. When the
// reader ends, and only while the session is still the current one, the page learns the reason.
base::Task<void> vnc_viewer_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state,
                                 vnc::VncClient client, FrameWatch::Sender frames,
                                 std::shared_ptr<SessionCounters> counters,
                                 std::shared_ptr<InputQueue> input, std::uint64_t number);

}  // namespace qfh::app
