// The hosting side of app: the records its AppState areas hold, the host settings and trusted
// devices, and the host status that the front-end shows.
//
// Starting and stopping hosting, the accept loop and the consent prompt fill these records;
// everything here only reads them (or, for the settings, changes them the one way: lock, copy,
// change the copy, save it, put it in place after a successful save).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/session/acceptor.hpp"
#include "qfh/session/host.hpp"
#include "qfh/session/relayed.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/relay_config.hpp"
#include "state/settings.hpp"

namespace qfh::app {

struct AppState;
class AppHandle;
using Json = qfh::base::Json;

// ---- records of the hosting areas ----

// Connecting, Online with the Nook ID, or Offline with the reason; written only by the
// relayed accept loop.
using RelayStatus = session::RelayStatus;
using RelayStatusWatch = base::Watch<RelayStatus>;

// What a hosting run keeps of its relay: the status it reads and the configuration it
// started with (the copy shares the remembered route with the network state's).
struct HostingRelay {
  std::shared_ptr<RelayStatusWatch> status;
  transport::RelayConfig config;
};

// The running hosting; the area is empty while hosting is off.
struct HostingRuntime {
  std::optional<HostingRelay> relay;  // only when a relay was configured at start
  std::optional<boost::asio::ip::tcp::endpoint> listener;  // none: through the relay only
  std::shared_ptr<session::ShutdownWatch> shutdown;  // true means stop
};

// The running hosted session's stop watch (true ends it); null when no session runs.
using HostedStopSlot = std::shared_ptr<base::Watch<bool>>;

// One line the person at the host writes to the controller.
using HostChatLine = session::HostChatLine;
using HostChatQueue = session::HostChatLineQueue;
inline constexpr std::size_t kHostChatQueueLen = 32;

// The sending end of the running session's chat queue (null: no session), and the counter
// that numbers the host's messages (the first gets 1; never reset).
struct HostChatSlot {
  std::shared_ptr<HostChatQueue> sender;
  std::uint32_t counter = 0;
};

struct ConsentAnswer {
  bool allow = false;
  bool remember = false;
};

// The open consent prompt. Dropping `reply` unanswered ends the prompt's wait as a refusal.
struct PendingConsent {
  base::OneShot<ConsentAnswer>::Sender reply;
  transport::DeviceId controller;
};

// One line of the host-side chat: kind "message", "sent", "delivered" or "failed".
struct HostChatEntry {
  std::string kind;
  std::uint32_t id = 0;
  std::optional<std::string> text;    // "message" and "sent"
  std::optional<std::string> reason;  // "failed"
  std::uint64_t time_ms = 0;
  bool operator==(const HostChatEntry&) const = default;
};

// One file event of the hosted session: kind "received", "refused", "sent" or "not_sent".
struct HostFileEvent {
  std::string kind;
  std::string name;
  std::uint64_t size = 0;               // 0 for "refused" and "not_sent"
  std::optional<std::string> sha256;    // "received" and "sent"
  std::optional<std::string> reason;    // "refused" and "not_sent"
  std::uint64_t time_ms = 0;
  bool operator==(const HostFileEvent&) const = default;
};

// Each list of a hosted session keeps its newest entries, oldest first.
inline constexpr std::size_t kHostedSessionListMax = 1000;

// The record of the running hosted session; the area is empty when none runs.
struct HostedSession {
  std::deque<HostChatEntry> chat;
  std::deque<HostFileEvent> files;
  transport::DeviceId controller;
  std::uint64_t since_ms = 0;  // Unix milliseconds
  transport::Permissions permissions;
  bool recording = false;
};

// {kind, id, text, reason, time_ms}, absent optionals as null.
Json serialize_host_chat_entry(const HostChatEntry& entry);
// {kind, name, size, sha256, reason, time_ms}, absent optionals as null.
Json serialize_host_file_event(const HostFileEvent& event);

// ---- host settings and trusted devices ----

// A copy of the settings, taken under their lock.
HostSettings host_settings_snapshot(AppState& state);

// Writes host-settings.json in the data folder. Neither locks nor changes the settings in
// the state: callers hold the settings lock and put the saved copy in place on success.
std::expected<void, std::string> save_host_settings(const HostSettings& settings);

// Appends the device to `trusted` when it is not there, and saves in every case. The
// settings in the state change only after a successful save.
std::expected<void, std::string> add_trusted_device(AppState& state,
                                                    const transport::DeviceId& device);

// 32 hex digits of either case, white space around them allowed.
std::expected<transport::DeviceId, std::string> parse_device_id(std::string_view text);

// Refuses a folder that holds this app's settings folder (its own keys), at any depth;
// a folder inside the settings folder passes.
std::expected<void, std::string> check_shared_folder(const std::filesystem::path& folder);

// ---- host status ----

struct HostedSessionStatus {
  std::string controller;  // 32 lower-case hex digits
  bool control = false;
  bool files = false;
  std::uint64_t since_ms = 0;
  bool recording = false;
  bool operator==(const HostedSessionStatus&) const = default;
};

// The picture of hosting the front-end shows, built afresh each time.
struct HostStatus {
  bool supported = true;
  std::optional<std::string> unsupported;
  std::optional<std::string> listening;
  std::optional<std::string> lan_address;
  std::uint16_t port = 9000;
  bool unattended = false;
  bool allow_control = true;
  bool allow_files = true;
  bool allow_downloads = true;
  bool share_whole_computer = true;
  std::optional<std::string> shared_dir;
  std::vector<std::string> trusted;
  std::optional<std::string> password;
  std::optional<HostedSessionStatus> active;
  std::string relay_state = "off";  // "off", "connecting", "online", "offline"
  std::optional<std::string> nook_id;
  std::optional<std::string> relay_detail;
  std::optional<std::string> relay_route;
  bool operator==(const HostStatus&) const = default;
};

// The machine's LAN addresses, default-route one first (the system's by default; tests
// give their own).
using LocalAddressSource = std::function<std::vector<boost::asio::ip::address>()>;
LocalAddressSource system_local_addresses();

// The listener's own address when it is bound to one; for 0.0.0.0 or :: the machine's LAN
// addresses of its family with its port, at most 8.
inline constexpr std::size_t kMaxListenAddresses = 8;
std::vector<boost::asio::ip::tcp::endpoint> listen_addresses(
    const boost::asio::ip::tcp::endpoint& listener,
    const LocalAddressSource& addresses = system_local_addresses());

// "0.0.0.0:9000", "[fd00::1]:9000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The password fingerprint in use, or none when no password is set.
std::optional<std::string> password_fingerprint_snapshot(AppState& state);

// Reads one area at a time; never fails.
HostStatus build_host_status(AppState& state,
                             const LocalAddressSource& addresses = system_local_addresses());

// Compact JSON in the fixed key order.
Json serialize_host_status(const HostStatus& status);

// Builds the status, sends it to every window as "qfh://host-status" and answers it.
inline constexpr const char* kHostStatusEvent = "qfh://host-status";
HostStatus emit_host_status(AppHandle& app, AppState& state);

// ---- command bodies (cmd_hosting.cpp) ----

// The fields `update_host_settings` may change; absent: unchanged.
struct SettingsPatch {
  std::optional<std::uint16_t> port;
  std::optional<bool> unattended;
  std::optional<bool> allow_control;
  std::optional<bool> allow_files;
  std::optional<bool> allow_downloads;
  std::optional<bool> share_whole_computer;
};

// Reads the patch object: a missing or null key leaves the field alone, other keys are
// ignored. The error describes the first field of the wrong kind.
std::expected<SettingsPatch, std::string> parse_settings_patch(const Json& patch);

// "Hosting settings: <change>, <change>…" for the shown values that differ; none when
// nothing differs.
std::optional<std::string> host_settings_change_line(const HostSettings& before,
                                                     const HostSettings& after);

struct Invocation;
using CommandResult = std::expected<Json, std::string>;

CommandResult cmd_host_status(Invocation& inv);
CommandResult cmd_update_host_settings(Invocation& inv);
CommandResult cmd_trust_device(Invocation& inv);
CommandResult cmd_untrust_device(Invocation& inv);
CommandResult cmd_host_chat_history(Invocation& inv);
CommandResult cmd_host_session_files(Invocation& inv);
CommandResult cmd_answer_consent(Invocation& inv);
CommandResult cmd_clear_unattended_password(Invocation& inv);
base::Task<CommandResult> cmd_set_unattended_password(Invocation& inv);

// Registers `password` (Argon2id on the blocking pool), stores the record in `file` and puts
// it in force; answers the host status. Any failure keeps the previous record, file and
// memory. The password and the record bytes are wiped before they are released.
base::Task<CommandResult> set_unattended_password(AppHandle& app, AppState& state,
                                                  std::string password, base::Runtime& runtime,
                                                  std::filesystem::path file);

}  // namespace qfh::app
