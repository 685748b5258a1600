// The RDP adapter's side of a controller session: the connect (TCP, the RDP phase, the session
// start) and the viewer loop that joins a connected RdpClient to the page.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/input_queue.hpp"
#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/rdp/client.hpp"

namespace qfh::app {

class AppHandle;

struct RdpConnectOptions {
  std::chrono::milliseconds tcp_limit{10000};  // the TCP connect, name resolution included
  rdp::RdpTimings rdp{};
  std::filesystem::path known_hosts;  // empty: the app-data folder's store
  PresenterTimings presenter{};
  StatsTimings stats{};
  base::asio::thread_pool* blocking_pool = nullptr;  // the presenter's; none: the program's runtime
};

// What the front-end typed: the user name (trimmed here), the password (its whole buffer is
// overwritten with zeros before this answers) and the address; `generation` is this connect's
// number. Answers the connect result, or the text the user sees.
base::Task<std::expected<ConnectResult, std::string>> connect_rdp(
    std::shared_ptr<AppHandle> app, std::string user, std::string& password, std::string address,
    std::uint64_t generation, RdpConnectOptions options = {});

// Pictures into the session's FrameWatch, the client's events to the page, the page's input to
// the client, until the client ends; then the end of the session, if it is still the current
// one, to the page, the connection state and the activity log.
base::Task<void> rdp_viewer_loop(std::shared_ptr<AppHandle> app, std::uint64_t session_number,
                                 rdp::RdpClient client, std::shared_ptr<InputQueue> session_input,
                                 FrameWatch::Sender frame_watch,
                                 std::shared_ptr<SessionCounters> counters);

}  // namespace qfh::app
