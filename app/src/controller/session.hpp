// The record of the one controller session that app runs at a time, and the routines through
// which every other part of the controller talks to it. Everything that belongs to a session
// carries the session's number; work whose number is no longer current never reaches a newer
// session.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/messages.hpp"
#include "controller/pending_requests.hpp"

namespace qfh::shell {
class Channel;
}

namespace qfh::files {
class UploadPacing;
}

namespace qfh::session {
class ControllerP2pHooks;
class PathMoverSlot;
}  // namespace qfh::session

namespace qfh::app {

class AppHandle;

class ActivityRecorder;
struct ControllerState;
struct ClientSessionSlots;

struct SessionTimings {
  std::chrono::milliseconds send_limit{30000};    // one send to the host, waits included
  std::chrono::milliseconds goodbye_limit{2000};  // Bye and flush when the user disconnects
};

// Which path the session's channel runs on now: what a lost connection says depends on it
// (on the relay the socket's peer is the relay, not the host).
enum class HostPath : std::uint8_t { Direct, Relay, PeerToPeer };

struct SessionCounters;

// The sending half of a session's channel, shared by every task that sends to the host. Its
// own lock lets one send through at a time, so the record lock is never held across a send;
// `closed` turns true when the session is cleared, which ends a send still waiting at once.
struct HostLink {
  HostLink(base::Executor ex, transport::ChannelWriter w)
      : lock(ex),
        writer(std::move(w)),
        closed(ex, false),
        failure(ex, std::nullopt),
        goodbye_held(ex, false) {}
  base::AsyncMutex lock;
  transport::ChannelWriter writer;  // under lock
  bool broken = false;              // under lock: a send was abandoned inside a frame
  base::Watch<bool> closed;
  // The first error a send met: a reader that finds the socket only torn down learns from it
  // what the system said (a reset, or a time-out).
  base::Watch<std::optional<transport::TransportError>> failure;
  std::atomic<HostPath> path{HostPath::Direct};
  std::shared_ptr<SessionCounters> counters;  // the host's last payload, when known
  // What an upload has on its way to the host, counted by the host's answers to marks.
  std::shared_ptr<files::UploadPacing> upload_pacing;
  // A download's decision is still to go out: the goodbye waits for it (within its limit), as
  // the host reads nothing after the Bye.
  base::Watch<bool> goodbye_held;
};

// The open session. Guarded by the slots' asynchronous record lock, which is held only for
// short steps, never across a wait on the network.
struct ClientSession {
  std::vector<base::TaskHandle> tasks;  // side tasks of the session
  std::shared_ptr<HostLink> channel;    // own protocol only
  std::uint64_t number = 0;             // kept when the record is cleared
  std::optional<base::TaskHandle> main_task;
  std::shared_ptr<PendingRequests> pending_requests;
  std::optional<admission::DeviceId> peer;

  bool active() const { return channel != nullptr || main_task.has_value() || !tasks.empty(); }
};

// A control message, or a file-data chunk that goes out unsealed.
using HostItem = std::variant<transport::ChannelMessage, transport::Chunk>;

// Sends one item for session `number` within the send limit. A gone or replaced session gives
// "the session has ended", also for a send that was still waiting when the session ended; a
// failed or late send ends the session for the whole app and answers what happened.
base::Task<std::expected<void, std::string>> send_to_host(AppHandle& app, ControllerState& state,
                                                          HostItem item, std::uint64_t number,
                                                          SessionTimings timings = {});
// One send at a time on the link; a send abandoned inside a frame (its wait was given up)
// leaves the link broken, and nothing more goes out on it. No session check: for the last
// words of a session already replaced, ahead of its goodbye.
base::Task<transport::TransportResult<void>> send_on_link(HostLink& link, HostItem item);
// Sends to the current own-protocol session, if any; the outcome is not reported.
base::Task<void> send_to_session_host(AppHandle& app, ControllerState& state,
                                      transport::ChannelMessage message,
                                      SessionTimings timings = {});

// Raises the session counter by one as a single step and answers the new value: every
// connect and disconnect takes a number of its own, even when two run at once.
std::uint64_t raise_session_generation(ClientSessionSlots& slots);

// Empties every slot and the record (tasks aborted, channel dropped, waiters closed); the
// number stays. Call with the record lock held.
void clear_session_slots(ClientSessionSlots& slots, ClientSession& locked);
// Clears the session when it is still the active one with that number; answers whether it did.
base::Task<bool> end_session_if_current(ClientSessionSlots& slots, std::uint64_t number);
// Clears at once and says goodbye in the background within the goodbye limit, after the send
// in progress; a main loop whose goodbye went out is left to meet the end of the channel by
// itself. Call with the record lock held; it never waits on the network.
base::Task<void> stop_client_session(ClientSessionSlots& slots, ClientSession& locked,
                                     std::string reason, SessionTimings timings = {});
// The end text of a channel that failed on `path`: a host that closed or reset its end, a
// relay that went away, or a cut where nothing came back; none for other errors.
std::optional<std::string> connection_loss(const transport::TransportError& error, HostPath path);
// The end text of a receive error: the loss above, else "connection lost: " and the error.
std::string connection_lost_text(const transport::TransportError& error, HostPath path);
// The end text of a failed send: the loss above, else "sending to the host failed: " and the
// error.
std::string send_failed_text(const transport::TransportError& error, HostPath path);

// Tells every window that the session ended and why: "qfh://disconnected", conn-state "idle"
// and the activity entry "Session ended: " with the reason.
void announce_session_end(AppHandle& app, ControllerState& state, const std::string& reason);

// `qfh://conn-state` {state, detail} to every window.
void emit_conn_state(AppHandle& app, const std::string& state, const std::string& detail);
// The same, only while `number` is the current session.
void emit_conn_state_if_current(AppHandle& app, ClientSessionSlots& slots, std::uint64_t number,
                                const std::string& state, const std::string& detail);

// What a successful connect answers the front-end; serialised with the keys in this order.
struct ConnectResult {
  std::string host_id;
  bool first_contact = false;
  bool control = false;
  bool files = false;
  std::uint64_t handshake_ms = 0;
  std::string path;
  bool lan_blocked = false;
  std::string protocol;
  std::string screen;
  bool e2ee = false;
  std::string security;

  base::Json to_json() const;
};

// The latest once-a-second report of the host, as the controller keeps it.
struct HostReportView {
  std::uint16_t captured_fps = 0;
  std::uint16_t encoded_fps = 0;
  std::uint16_t skipped_fps = 0;
  float encode_ms = 0;  // the host's average encode time in µs / 1000
  std::uint32_t kbps_out = 0;
};

// The counters of one session, shared by its loop, the frame presenter and the statistics
// task. The per-second counts are taken and reset by the statistics task.
struct SessionCounters {
  struct Ping {
    std::uint32_t sequence = 0;
    base::Clock::time_point sent;
  };
  std::mutex ping_mutex;
  std::optional<Ping> ping;  // under ping_mutex
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> units_received{0};  // frames received, for picture sessions
  std::atomic<std::uint64_t> pictures_shown{0};
  std::atomic<std::uint64_t> decode_count{0};
  std::atomic<std::uint64_t> decode_time_us{0};
  std::atomic<std::uint64_t> last_rtt_us{0};  // 0: not measured yet; never reset
  std::mutex report_mutex;
  std::optional<HostReportView> host_report;  // under report_mutex
  std::mutex last_message_mutex;
  std::optional<base::Clock::time_point> last_message;  // under last_message_mutex
  std::atomic<bool> probes_enabled{false};
};

// `qfh://cursor` {x, y, visible} to every window.
void emit_cursor(AppHandle& app, std::int32_t x, std::int32_t y, bool visible);
// `qfh://cursor-shape` {width, height, hot_x, hot_y, rgba_base64} to window `main`; false
// when it was not delivered.
bool emit_cursor_shape(AppHandle& app, const media::CursorShape& shape);

// Standard base64 with padding, written into `out` (emptied first; its room is kept).
void base64_encode_into(base::ByteView bytes, std::string& out);

// The VNC server as the user typed it: trimmed, default port 5900, and a port below 100 read
// as display N (port 5900 + N).
std::expected<transport::HostPort, std::string> vnc_target_address(std::string_view text);

// Overwrites a password's whole buffer (its spare room too) with zeros when the scope ends,
// on every path; the text is left empty.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::optional<std::string>& text) : text_(text) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() {
    if (text_) wipe_whole(*text_);
  }
  static void wipe_whole(std::string& text);

 private:
  std::optional<std::string>& text_;
};

// ---- peer-to-peer upgrade ----

// The controller driver's way into this app for session `number`: sends with that number,
// activity lines as ControllerAction without peer, `qfh://path`, the network state's STUN list.
std::shared_ptr<session::ControllerP2pHooks> make_p2p_hooks(AppHandle& app, std::uint64_t number);
// One controller driver for one P2pOffer of session `number`.
base::Task<void> p2p_upgrade_controller(AppHandle& app, std::uint64_t number,
                                        transport::msg::P2pOffer offer,
                                        std::shared_ptr<session::PathMoverSlot> path_mover,
                                        bool keep_standby);

// ---- session commands of the front-end ----

// Each reads the current session number first and sends with it, so a command racing with a
// new connect never reaches the new session; a failed send answers send_to_host's text.
using SessionResult = std::expected<base::Json, std::string>;

// Answers the message id (ids count from 1 per run).
base::Task<SessionResult> chat_send(AppHandle& app, ControllerState& state, std::string text,
                                    SessionTimings timings = {});
base::Task<SessionResult> video_subscribe(AppHandle& app, ControllerState& state,
                                          std::shared_ptr<shell::Channel> channel);
// Delivers the picture the decoder holds at once, as a whole key picture.
SessionResult qfhc_subscribe(ControllerState& state, std::shared_ptr<shell::Channel> channel);
base::Task<SessionResult> video_unsubscribe(AppHandle& app, ControllerState& state);
base::Task<SessionResult> video_view_size(AppHandle& app, ControllerState& state,
                                          std::uint32_t width, std::uint32_t height);
base::Task<SessionResult> video_keyframe(AppHandle& app, ControllerState& state);
// The page drew the current session's first picture (the timeline's last step).
void screen_painted(ControllerState& state);
base::Task<SessionResult> webrtc_state(AppHandle& app, ControllerState& state, bool active);
// A message with no gate (WebRTC answers and candidates).
base::Task<SessionResult> send_to_current_host(AppHandle& app, ControllerState& state,
                                               transport::ChannelMessage message);
// Ends the session (goodbye first when a channel is open); answers whether it had a host
// identity.
base::Task<bool> disconnect_client(AppHandle& app, ControllerState& state,
                                   SessionTimings timings = {});

// Why a session ends when the page that showed it went away (its web process ended); the
// reloaded page words this end as a sentence of its own.
inline constexpr const char* kPageEndedReason = "the window stopped unexpectedly";
// Ends the session (and any connect in progress) because its page ended; the end is announced
// with kPageEndedReason. Answers whether a session was running.
base::Task<bool> end_session_of_ended_page(AppHandle& app, ControllerState& state,
                                           SessionTimings timings = {});

struct QfhcRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// The decoded-QFHC channel message: a 24-byte little-endian header (width, height, source
// width, source height as u32; mode, key, flags, 0; the rectangle count as u32), then each
// rectangle (x, y, width, height as u32) and its pixels as RGBA (alpha 255) from the BGRA
// picture. The rectangles lie inside the picture. From kQfhcDeflateFrom bytes of rectangles
// on, everything after the header is one raw deflate stream and the flags say kQfhcDeflated:
// the page's channel takes a few hundred milliseconds for a whole picture sent plain.
inline constexpr std::size_t kQfhcDeliveryHeader = 24;
inline constexpr std::size_t kQfhcDeflateFrom = 256 * 1024;
inline constexpr std::uint8_t kQfhcDeflated = 1;
base::Bytes build_qfhc_delivery(base::ByteView picture, std::uint32_t width, std::uint32_t height,
                                std::uint32_t source_width, std::uint32_t source_height,
                                std::uint8_t mode, bool key, const std::vector<QfhcRect>& rects);

}  // namespace qfh::app
