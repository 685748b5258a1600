// The host session engine: run_host_session serves one admitted controller from its first
// message to the end of the session (login and consent, the message loop, the end), with the
// per-session values and the tasks that feed the controller: the host sender (the only task
// that writes to the channel once a session is active), the once-a-second host report task
// and the host chat task.
//
//   AuditLogSink sink(log);                       // or the program's own HostEventSink
//   auto done = co_await run_host_session(std::move(admitted), host_id, std::move(config),
//                                         capture_factory, std::move(input), hooks, sink, pool);
//
//   auto outbound = std::make_shared<OutboundQueue>(ex, kOutboundQueueLen);
//   auto [alive, alive_rx] = SenderAlive::make(ex);
//   SenderInputs in{std::move(writer), 30s, 15s, units, cursor, outbound, bulk, control,
//                   std::move(alive)};
//   auto sender = base::spawn(ex, host_sender(std::move(in)));
//   co_await outbound->send(std::move(message));   // false once the sender has ended
//
// A "clone of a sending end" is a shared_ptr to the queue. BoundedQueue closes only when
// someone closes it, so where a receiving end goes away its consumer closes the queue.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <bitset>
#include <expected>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "qfh/input/input.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/media/cursor.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/media/screen_loop.hpp"
#include "qfh/admission/acceptor.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/p2p/upgrade.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/session/shared_folder.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/handover.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/webrtc/peer.hpp"

namespace qfh::session {

// ---- shared per-session values ----

inline constexpr std::size_t kOutboundQueueLen = 16;
inline constexpr std::size_t kBulkQueueLen = 32;
inline constexpr std::size_t kChatQueueLen = 32;

// Control messages of the session and its tasks, in the order they are queued.
using OutboundQueue = base::BoundedQueue<transport::ChannelMessage>;
// File-data chunks and the messages that must stay behind them.
using BulkQueue = base::BoundedQueue<transport::ChannelPayload>;
// The newest cursor image and position, written by the screen thread.
using CursorWatch = base::Watch<media::CursorState>;
// Never sent: host_sender holds the only sender, and dropping it wakes the session.
using SenderAlive = base::OneShot<std::monostate>;
// Why host_sender ended when a send of its own timed out or failed; set before it drops
// `alive`, so a session woken by that finds it.
class SenderFailure {
 public:
  void set(std::string reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};
// `reports_supported` and `chat_supported`: a byte the session loop writes at each Hello.
using SharedFlag = std::shared_ptr<std::atomic<std::uint8_t>>;
inline SharedFlag make_shared_flag(bool value = false) {
  return std::make_shared<std::atomic<std::uint8_t>>(value ? 1 : 0);
}

// ---- host sender ----

// Every screen unit gives the bulk queue at least this much credit, spent before the next wait.
inline constexpr std::uint64_t kMinBulkCredit = 262144;
// What a message costs against that credit (a chunk costs its data length).
inline constexpr std::uint64_t kMessageCost = 64;
// The chunk index is a u16: a unit has at most this many chunks.
inline constexpr std::uint64_t kMaxChunksPerUnit = 65536;
// An idle interval too long to add to the clock puts the keepalive this far ahead instead.
inline constexpr std::chrono::seconds kFarIdleDeadline{31536000};

// What host_sender is given; it owns all of it and releases all of it when it ends.
struct SenderInputs {
  transport::ChannelWriter writer;
  std::chrono::milliseconds send_timeout{30000};   // each send, chunk or flush
  std::chrono::milliseconds idle_interval{15000};  // quiet time before a Keepalive
  std::shared_ptr<media::ScreenUnitQueue> units;   // null or closed: no screen units
  std::shared_ptr<CursorWatch> cursor;             // null: closed from the start (no screen thread)
  std::shared_ptr<OutboundQueue> outbound;         // its closing ends the sender
  std::shared_ptr<BulkQueue> bulk;                 // null or closed: no bulk traffic
  std::shared_ptr<media::ScreenControl> control;   // bytes_sent; the stale-deflate test
  SenderAlive::Sender alive;                       // dropped when the sender ends
  std::shared_ptr<SenderFailure> failure;          // null: nobody asks
};

// The number of chunks a unit of `length` bytes is cut into: 1 for an empty unit, else
// ceil(length / 60000); nullopt when that is more chunks than a u16 index can number.
std::optional<std::uint32_t> chunk_count(std::uint64_t length);

// Sends everything the host sends once a session is active, in strict priority: outbound
// messages, cursor changes, screen units (in chunks), bulk items, keepalives; each screen unit
// lends the bulk queue max(unit length, 256 KiB) of credit. Ends when the outbound queue closes,
// a send fails or times out, or after a Bye (flushed and followed by the shut-down of the
// sending direction). At its end, whatever the cause (a stop through its TaskHandle too), it
// closes the screen-unit, outbound and bulk queues and releases the writer and `alive`.
base::Task<void> host_sender(SenderInputs inputs);

// ---- host report task ----

inline constexpr std::chrono::milliseconds kReportPeriod{1000};

// Once a period (the first tick at once, no catch-up burst after a late one) takes the
// ScreenControl counters and, while `reports_supported` is set, offers a HostReport to the
// outbound queue without waiting: a full queue loses that report, a closed one ends the task.
base::Task<void> host_report_task(std::shared_ptr<media::ScreenControl> control,
                                  std::shared_ptr<OutboundQueue> outbound,
                                  SharedFlag reports_supported,
                                  std::chrono::milliseconds period = kReportPeriod);

// ---- host chat ----

// One line the person at the host writes; `id` is echoed in every event about it.
struct HostChatLine {
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const HostChatLine&) const = default;
};

// The variants of HostChatEvent (reached as HostChatEvent::Message, ...).
namespace chat_event {
struct Message {  // the controller wrote; `text` is cleaned
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const Message&) const = default;
};
struct Delivered {  // the controller acknowledged a host line
  std::uint32_t id = 0;
  bool operator==(const Delivered&) const = default;
};
struct Failed {  // a host line was not sent
  std::uint32_t id = 0;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace chat_event

// What the session tells the embedding program about chat.
struct HostChatEvent {
  using Message = chat_event::Message;
  using Delivered = chat_event::Delivered;
  using Failed = chat_event::Failed;
  using Variant = std::variant<Message, Delivered, Failed>;
  Variant value;

  HostChatEvent() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T>
  HostChatEvent(T v) : value(std::move(v)) {}
  bool operator==(const HostChatEvent&) const = default;
};

using HostChatLineQueue = base::BoundedQueue<HostChatLine>;
using HostChatEventQueue = base::BoundedQueue<HostChatEvent>;

// The embedding program writes lines and drains events; the session only offers events.
struct ChatChannels {
  std::shared_ptr<HostChatLineQueue> lines;
  std::shared_ptr<HostChatEventQueue> events;
  static ChatChannels make(base::Executor ex) {
    return {std::make_shared<HostChatLineQueue>(ex, kChatQueueLen),
            std::make_shared<HostChatEventQueue>(ex, kChatQueueLen)};
  }
};

inline constexpr const char* kChatUnsupportedText = "the other side runs a version without chat";

// Sends each host line as Chat once cleaned, waiting for room in the outbound queue; a line
// the controller's version cannot take, or a refused text, becomes a Failed event (offered,
// never waited for). Ends when the line queue or the outbound queue closes.
base::Task<void> host_chat_task(std::shared_ptr<HostChatLineQueue> lines,
                                std::shared_ptr<HostChatEventQueue> events,
                                SharedFlag chat_supported, std::shared_ptr<OutboundQueue> outbound);

// ---- the session engine ----

// What the embedding program decides about a controller. Both decisions are awaited by the
// session, which does nothing else meanwhile; the answer is granted exactly (none declines).
// A decision is only an answer: the session may still end refused (the controller left while
// it was asked), so what an admission leaves behind belongs in session_started.
class HostHooks {
 public:
  virtual ~HostHooks() = default;
  // A person at the host decides; may take as long as they need.
  virtual base::Task<std::optional<admission::Permissions>> request_consent(
      admission::DeviceId controller, admission::Permissions requested) = 0;
  // After a successful unattended-password login; decided from settings, without a prompt.
  virtual base::Task<std::optional<admission::Permissions>> admit_without_prompt(
      admission::DeviceId controller, admission::Permissions requested) = 0;
  // The grant was sent and the session's start recorded; called once, never for a refusal.
  virtual void session_started(admission::DeviceId /*controller*/,
                               const admission::Permissions& /*granted*/) {}
  // After session_started, before the screen is first read: a host whose consent prompt may
  // still be on the screen waits here (briefly) until it has gone, so the first picture does
  // not show it. Not called for a refusal.
  virtual base::Task<void> before_first_capture() { co_return; }
};

// Where every audit event of a session goes, in order; called from the session's task. A
// failure ends the session with that error.
class HostEventSink {
 public:
  virtual ~HostEventSink() = default;
  virtual std::expected<void, audit::AuditError> record_event(audit::AuditEvent event) = 0;
};

// Appends each event to one AuditLog under a mutex (the log may be shared with other users).
class AuditLogSink final : public HostEventSink {
 public:
  explicit AuditLogSink(audit::AuditLog& log, std::mutex* mutex = nullptr)
      : log_(log), mutex_(mutex ? mutex : &own_mutex_) {}
  std::expected<void, audit::AuditError> record_event(audit::AuditEvent event) override;

 private:
  audit::AuditLog& log_;
  std::mutex own_mutex_;
  std::mutex* mutex_;
};

using CaptureFactory = std::function<std::unique_ptr<media::CaptureSource>()>;
using StopSubscriber = transport::Watched<bool>::Subscriber;

// The host's WebRTC video: the peer's configuration and the way to start it (bound by the
// embedding program to webrtc::spawn_webrtc_peer). A peer that ends early never ends the session.
using WebRtcVideoConfig = webrtc::WebRtcConfig;
using WebRtcSignal = webrtc::WebRtcSignal;
using WebRtcPeer = webrtc::WebRtcPeerHandle;
using SpawnWebRtcPeer = std::function<WebRtcPeer(
    WebRtcVideoConfig config, std::shared_ptr<OutboundQueue> outbound, StopSubscriber stop)>;
struct HostWebRtcVideo {
  WebRtcVideoConfig config;
  SpawnWebRtcPeer spawn_webrtc_peer;
};

// The host's peer-to-peer upgrade: started once with the answer queue (capacity 2), a clone of
// the outbound queue and keep_standby; the product calls p2p_upgrade_host.
using P2pUpgrade = std::move_only_function<base::Task<void>(std::shared_ptr<MessageQueue> answers,
                                                            std::shared_ptr<OutboundQueue> outbound,
                                                            bool keep_standby)>;
struct HostP2pContext {
  transport::HandoverSlots slots;  // filled by spawn_handover; the split takes them
  P2pUpgrade upgrade;
};
// The product's context for a relayed channel: spawn_handover on `ex` and p2p_upgrade_host
// with the STUN servers and the mover.
HostP2pContext make_host_p2p_context(base::Executor ex,
                                     std::vector<boost::asio::ip::udp::endpoint> stun_servers,
                                     UpgradeTimings timings = {},
                                     transport::ChannelTimings channel_timings = {});

// Fixed periods of the engine; tests shorten them.
struct HostTimings {
  std::chrono::milliseconds bye_drain{2000};      // reading after a queued Bye
  std::chrono::milliseconds report_period{1000};  // host report task
  std::chrono::milliseconds chat_window{10000};   // incoming-chat limiter
  std::chrono::milliseconds warn_interval{5000};  // one warning of each kind per interval
  files::IncomingLimits incoming;
  files::OutgoingLimits outgoing;
  media::ScreenLoopTimings screen;
};

inline constexpr std::uint32_t kChatPerWindow = 30;

struct HostSessionConfig {
  std::optional<IncomingFilesSetting> incoming_files;
  std::optional<HostWebRtcVideo> webrtc_video;
  std::optional<HostP2pContext> p2p_context;
  std::optional<SharedFolderSetting> shared_folder;
  std::chrono::milliseconds login_timeout{15000};
  std::chrono::milliseconds deflate_refresh{2000};
  std::chrono::milliseconds send_timeout{30000};
  std::chrono::milliseconds silence_timeout{60000};
  std::chrono::milliseconds idle_interval{15000};
  // True, or the publisher gone, ends the session.
  std::optional<StopSubscriber> stop_signal;
  // Asked once the stop signal fired: why the embedding program ended the session, when it
  // was not the person's own "End session"; the session ends with that reason and the
  // controller is told it.
  std::function<std::optional<std::string>()> stop_reason;
  std::optional<media::VideoEncoderFactory> screen_encoder_factory;
  std::optional<ChatChannels> chat_channels;
  std::optional<admission::PasswordAdmission> password_login;
  // The host identity's private key: a password login without a record answers from a stand-in
  // derived from it.
  base::SecretBytes host_secret;
  std::uint32_t frame_rate = 30;
  bool offer_lock_screen = false;
  HostTimings timings;
};

// The keys (virtual-key codes 0..255) and buttons the controller holds pressed.
struct InputTracker {
  std::bitset<256> keys;
  bool left = false;
  bool right = false;
  bool middle = false;

  // Follows one injected event: buttons and keys up to 255; moves and wheels are not held.
  void track(const transport::InputEvent& event);
  // The releases of everything held (keys ascending, then left, right, middle); empties it.
  std::vector<transport::InputEvent> release_all();
  bool empty() const { return keys.none() && !left && !right && !middle; }
};

// A WebRTC message of the controller as the peer's signal; any other message comes back.
std::expected<WebRtcSignal, transport::ChannelMessage> webrtc_signal_from_message(
    transport::ChannelMessage message);

// A started upgrade: the sender for the controller's P2pAnswers and the task.
struct P2pStarted {
  std::shared_ptr<MessageQueue> answers;
  base::TaskHandle task;
};
// Starts the upgrade when the controller speaks 1.6 or later and `slot` still holds it (it is
// taken); keep_standby from 1.8. Nothing otherwise.
std::optional<P2pStarted> start_p2p_upgrade(base::Executor ex, std::optional<P2pUpgrade>& slot,
                                            std::uint16_t major, std::uint16_t minor,
                                            std::shared_ptr<OutboundQueue> outbound);

inline constexpr std::string_view kEndedByHost = "ended by the host";
inline constexpr std::string_view kStoppedOnHost = "sharing was stopped on the host";
inline constexpr std::string_view kSenderEnded =
    "controller stopped receiving (send timed out or failed)";
// The sender's own end reasons: a send outlasted send_timeout, or the channel refused it.
inline constexpr std::string_view kSendTimedOut = "send timed out";
inline constexpr std::string_view kConnectionFailed = "the connection failed: ";
inline constexpr std::string_view kWentSilent = "controller went silent (no keepalive)";
inline constexpr std::string_view kTransportError = "transport error";
inline constexpr std::string_view kPeerClosed = "peer closed connection";
inline constexpr std::string_view kWriterStopped = "writer stopped";
// A relayed session whose relay connection broke (no closing handshake, a reset, a broken
// TLS stream): the socket's peer is the relay, so it is the relay that went away.
inline constexpr std::string_view kRelayWentAway = "the relay went away";
bool relay_went_away(const transport::TransportError& error);
inline constexpr std::string_view kSharesNoFiles = "this host shares no files in this session";
inline constexpr std::string_view kListingBusy = "another listing is still in progress";
inline constexpr std::string_view kDownloadBusy = "another download is in progress";
inline constexpr std::string_view kNotAFile = "that is not a file";

// Serves one admitted controller to the end of its session. `events` is borrowed and must
// outlive the call; everything else is moved in and released before the call returns (the
// busy flag with `admitted`). Success for every orderly end, a declined consent and a failed
// password login included.
base::Task<std::expected<void, admission::SessionError>> run_host_session(
    admission::AdmittedSession admitted, admission::DeviceId host_id, HostSessionConfig config,
    CaptureFactory capture_factory, std::unique_ptr<input::InputSink> input_sink,
    std::shared_ptr<HostHooks> hooks, HostEventSink& events,
    boost::asio::thread_pool& blocking_pool);

}  // namespace qfh::session
