// The RDP client on FreeRDP: the connect over a TCP connection opened by the caller (pinned TLS,
// CredSSP with NTLM only), and the session that runs on one OS thread of its own, meeting the
// runtime only through a picture watch, an event queue, an input queue and a stop flag.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"
#include "qfh/tls/tls.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::rdp {

// The error of the RDP phase of a connect.
struct RdpError {
  enum class Kind : std::uint8_t {
    Io = 0,
    Tls,
    CertificateRefused,
    Refused,
    LoginFailed,
    Protocol,
    NotSupported,
    Timeout,
  };
  Kind kind = Kind::Protocol;
  std::string text;

  std::string display() const;
  bool operator==(const RdpError&) const = default;
};

// A failure of the library's connection sequence: its context and kind texts, shown
// "[context] kind", and the errors that caused it, first the nearest.
struct ConnectorError {
  enum class Kind : std::uint8_t { Login, Negotiation, Other };
  Kind kind = Kind::Other;
  std::string context;
  std::string kind_text;
  std::uint32_t negotiation_code = 0;  // the server's RDP_NEG_FAILURE code, for Negotiation
  std::vector<std::string> causes;
};

// Login failures give LoginFailed with the chained text, a negotiation failure Refused with
// the code's own text, anything else Protocol.
RdpError format_error_chain(const ConnectorError& error);
// The text of an RDP_NEG_FAILURE code.
std::string negotiation_failure_text(std::uint32_t code);
// The library's last error as a connector error: its category as context, its string as kind;
// `cause` is the failure of our own connection under it.
ConnectorError connector_error(std::uint32_t last_error, std::optional<std::string> cause);
// The answer to any request to reach a Kerberos key distribution centre: only NTLM may sign in.
ConnectorError refuse_kerberos();

// DOMAIN\user → (user, DOMAIN); anything else (user@domain included) is the user name whole.
std::pair<std::string, std::optional<std::string>> split_rdp_user(std::string_view user);
// The login's user name and domain travel as UTF-16 texts of at most 255 units each (512 bytes
// with their terminator); the refusal text for a longer one, else nothing.
std::optional<std::string> rdp_user_too_long(std::string_view user);

// What the session reports to its viewer.
namespace event {
struct CursorShape {
  media::CursorShape shape;
};
struct CursorDefault {};
struct CursorHidden {};
struct CursorPosition {
  std::uint16_t x = 0, y = 0;
};
struct Resized {
  std::uint16_t width = 0, height = 0;
};
struct Closed {
  std::string reason;
};
}  // namespace event
using RdpEvent = std::variant<event::CursorShape, event::CursorDefault, event::CursorHidden,
                              event::CursorPosition, event::Resized, event::Closed>;

inline constexpr std::size_t kRdpEventCapacity = 64;
inline constexpr std::size_t kRdpInputCapacity = 1024;

struct RdpTimings {
  std::chrono::milliseconds connect_limit{30000};       // the whole RDP phase of a connect
  std::chrono::milliseconds reactivation_limit{30000};  // leaving the active state to back in it
  std::chrono::milliseconds publish_interval{16};       // pictures at most this often
  std::chrono::milliseconds disconnect_limit{2000};     // the library's disconnect
  std::chrono::milliseconds close_limit{2000};          // then the connection's close
  std::chrono::milliseconds closed_wait{5000};          // room for the last event
};

// The newest picture of the desktop; `closed` once the session has let go of it.
struct PictureState {
  std::optional<media::Frame> frame;
  bool closed = false;
};
using PictureWatch = base::Watch<PictureState>;

class PictureReceiver {
 public:
  PictureReceiver() = default;
  explicit PictureReceiver(std::shared_ptr<PictureWatch> watch) : watch_(std::move(watch)) {}
  // Waits for a change: the newest frame (none while there is none yet), or nullopt once the
  // session has let go of the watch.
  base::Task<std::optional<std::optional<media::Frame>>> changed();

 private:
  std::shared_ptr<PictureWatch> watch_;
  std::uint64_t seen_ = 0;
};

struct SessionLink;

// The viewer's end of the input queue; dropping it ends the session gracefully.
class RdpInputSender {
 public:
  RdpInputSender() = default;
  explicit RdpInputSender(std::shared_ptr<SessionLink> link) : link_(std::move(link)) {}
  RdpInputSender(RdpInputSender&&) noexcept = default;
  RdpInputSender& operator=(RdpInputSender&& other) noexcept;
  ~RdpInputSender();
  // Never waits: false when the queue is full or the session has ended.
  bool try_send(transport::InputEvent event);

 private:
  void release();
  std::shared_ptr<SessionLink> link_;
};

// Stops the session when told to, or when dropped.
class RdpStopSender {
 public:
  RdpStopSender() = default;
  explicit RdpStopSender(std::shared_ptr<SessionLink> link) : link_(std::move(link)) {}
  RdpStopSender(RdpStopSender&&) noexcept = default;
  RdpStopSender& operator=(RdpStopSender&& other) noexcept;
  ~RdpStopSender();
  void stop();

 private:
  std::shared_ptr<SessionLink> link_;
};

// A connected session, handed whole to the viewer, which holds it until it ends.
struct RdpClient {
  std::string tls_version;  // "TLS 1.2", "TLS 1.3"
  std::string fingerprint;  // key_fingerprint of the certificate's DER bytes
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool credssp = false;  // the server chose Network Level Authentication
  tls::CertTrust verdict = tls::CertTrust::PinnedNow;
  PictureReceiver pictures;
  std::shared_ptr<base::BoundedQueue<RdpEvent>> events;
  RdpInputSender input;
  RdpStopSender stop;
};

// A password whose whole buffer is overwritten with zeros when it is dropped.
class RdpPassword {
 public:
  RdpPassword() = default;
  explicit RdpPassword(std::string_view text) : text_(text) {}
  RdpPassword(const RdpPassword&) = delete;
  RdpPassword& operator=(const RdpPassword&) = delete;
  ~RdpPassword() { wipe(); }
  const std::string& reveal() const { return text_; }
  void wipe();

 private:
  std::string text_;
};
// Overwrites the whole capacity of `text` with zeros and empties it.
void wipe_whole(std::string& text);

struct RdpConnectRequest {
  std::string user;  // trimmed, possibly DOMAIN\user
  std::shared_ptr<RdpPassword> password;
  std::uint16_t width = 1280;
  std::uint16_t height = 800;
  std::string server_name;  // the host as typed
  tls::CertPinPolicyPtr pin_policy;
  // The fingerprint of the certificate's DER bytes kept in the client (the DER is not).
  std::function<std::string(std::span<const std::uint8_t>)> fingerprint;
  RdpTimings timings;
};

// The RDP phase over `socket` (already connected, Nagle off): within the connect limit,
// else Timeout. The session thread runs once this answers success.
base::Task<std::expected<RdpClient, RdpError>> connect(transport::tcp::socket socket,
                                                       RdpConnectRequest request);

// FreeRDP session threads alive in this process (tests watch them end).
std::size_t live_session_threads();

// ---- the session's rules, apart from the library so that they can be tried alone ----

// The library's desktop image, borrowed: `stride` bytes per row.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t stride = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Pictures at most once per publish interval, events without waiting, the reactivation
// deadline and its checks, and the last event.
class SessionRules {
 public:
  using Clock = base::Clock;
  SessionRules(std::shared_ptr<PictureWatch> pictures,
               std::shared_ptr<base::BoundedQueue<RdpEvent>> events, RdpTimings timings,
               Clock::time_point now);

  // The image changed.
  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Publishes when dirty and the interval has passed.
  void maybe_publish(const ImageView& image, Clock::time_point now);
  // Publishes now (also when the picture is then skipped, the interval restarts).
  void publish(const ImageView& image, Clock::time_point now);
  // The next moment the session has to wake for (a due picture, the reactivation deadline).
  std::optional<Clock::time_point> next_wake() const;

  // Never waits: a full queue drops the event with a debug line, a closed one silently.
  void send_event(RdpEvent event);
  // A pointer image the library decoded, or the reason it cannot be used.
  void pointer_image(std::expected<media::CursorShape, media::MediaError> shape);

  // The connection left the active state: the reactivation deadline starts.
  void left_active(Clock::time_point now);
  bool reactivating() const { return deadline_.has_value(); }
  // The end reason once the deadline has passed.
  std::optional<std::string> check_deadline(Clock::time_point now) const;

  struct Resize {
    std::uint16_t width, height;
  };
  // A reactivation finished with these values: an end reason, a new size to install (then
  // call resized()), or nothing to do.
  std::variant<std::monostate, std::string, Resize> reactivated(std::uint32_t chunk_size,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint16_t image_width,
                                                                std::uint16_t image_height);
  // The image has the new size (zeroed): tells the viewer.
  void resized(std::uint16_t width, std::uint16_t height);

  // Publishes a dirty image one last time, then sends Closed, waiting for room at most the
  // closed wait; false when it was lost. `pause` waits a little between attempts.
  bool finish(const ImageView& image, std::string reason, Clock::time_point now,
              const std::function<Clock::time_point(std::chrono::milliseconds)>& pause);

 private:
  std::shared_ptr<PictureWatch> pictures_;
  std::shared_ptr<base::BoundedQueue<RdpEvent>> events_;
  RdpTimings timings_;
  bool dirty_ = false;
  Clock::time_point next_publish_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace qfh::rdp
