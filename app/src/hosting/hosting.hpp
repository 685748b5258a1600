// The hosting side of app: the records of its state, the host settings and trusted
// devices, and the host status that the front-end shows.
//
// Starting and stopping hosting, the accept loop and the consent prompt fill these records;
// everything here only reads them (or, for the settings, changes them the one way: lock, copy,
// change the copy, save it, put it in place after a successful save).
#pragma once
#include <chrono>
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
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/admission/acceptor.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/session/host.hpp"
#include "qfh/admission/relayed.hpp"
#include "qfh/transport/handover.hpp"
#include "qfh/transport/ids.hpp"
#include "qfh/transport/relay_config.hpp"
#include "core/args.hpp"
#include "state/settings.hpp"
#include "hosting/unattended.hpp"
#include "qfh/admission/password.hpp"
#include "state/locked.hpp"
#include "terminal/ssh_session.hpp"

namespace qfh::app {

using Json = qfh::base::Json;

// ---- records of the hosting areas ----

// Connecting, Online with the Nook ID, or Offline with the reason; written only by the
// relayed accept loop.
using RelayStatus = admission::RelayStatus;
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
  std::shared_ptr<admission::ShutdownWatch> shutdown;      // true means stop
  // The network settings it started with: a relay saved since applies only at the next start.
  std::optional<NetworkSettings> network;
};

// The running hosted session's stop signal (true, or the signal gone, ends it), with the
// reason when the app itself ends the session (none: the person's "End session"). The slot is
// null when no session runs.
class HostedStop {
 public:
  explicit HostedStop(base::Executor ex) : signal_(ex, false) {}
  // The first reason given stays.
  void stop(std::optional<std::string> reason = std::nullopt);
  bool stopped() const { return signal_.get(); }
  std::optional<std::string> reason() const;
  transport::Watched<bool>::Subscriber subscribe() { return signal_.subscribe(); }

 private:
  transport::Watched<bool>::Publisher signal_;
  Locked<std::optional<std::string>> reason_;
};
using HostedStopSlot = std::shared_ptr<HostedStop>;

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
// `prompt` tells prompts apart: the page answers by it, so a click on a prompt that a newer one
// replaced meanwhile answers nothing, and a prompt that ends clears only its own slot.
struct PendingConsent {
  base::OneShot<ConsentAnswer>::Sender reply;
  transport::DeviceId controller;
  std::uint64_t prompt = 0;
  // What the prompt asks and when its wait ends, to show it again on a reloaded page.
  transport::Permissions grant;
  std::chrono::steady_clock::time_point deadline;
  // Set (under the slot's lock) once the prompt's end was announced: a newer prompt announces
  // the end of the one it replaces before itself, so the page never closes the newer one.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

// An allowed prompt on its way off the screen: the page says when the picture without it is
// shown (`gone`), and the first capture waits for that until `by` at the latest.
struct PromptLeaving {
  std::uint64_t prompt = 0;
  base::OneShot<bool>::Sender gone;
};
struct PromptOffScreen {
  base::OneShot<bool>::Receiver gone;
  std::chrono::steady_clock::time_point by;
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
  std::uint64_t size = 0;             // 0 for "refused" and "not_sent"
  std::optional<std::string> sha256;  // "received" and "sent"
  std::optional<std::string> reason;  // "refused" and "not_sent"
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

// The unattended-password record in use and the fingerprint of its file.
struct UnattendedPassword {
  std::shared_ptr<const admission::PasswordRecord> record;
  std::string fingerprint;
};

// The hosting state, on top of the terminal's: the host settings, the running hosting, the
// hosted session's record, its stop watch and chat slots, the open consent prompt and the
// unattended password.
struct HostingState : TerminalState {
  HostingState(base::Executor ex, transport::Identity id, bool persistent)
      : TerminalState(ex, std::move(id), persistent),
        password_attempts(std::make_shared<admission::PasswordAttempts>()) {}
  Locked<HostSettings> host_settings;
  Locked<std::optional<HostingRuntime>> hosting_runtime;
  Locked<std::optional<HostedSession>> hosted_session;
  // Why the last hosted session ended, shown once it is gone; a new session clears it.
  Locked<std::optional<std::string>> last_session_end;
  Locked<HostedStopSlot> hosted_stop;
  Locked<std::optional<PendingConsent>> pending_consent;
  Locked<std::optional<PromptLeaving>> prompt_leaving;
  Locked<HostChatSlot> host_chat_sender;
  Locked<std::optional<UnattendedPassword>> unattended_password;
  // Shared with every hosted session, so the lockout holds across connections.
  const std::shared_ptr<admission::PasswordAttempts> password_attempts;
};

// The registered state (null before the set-up step) as the hosting code sees it.
std::shared_ptr<HostingState> hosting_state(AppHandle& app);

// ---- host settings and trusted devices ----

// A copy of the settings, taken under their lock.
HostSettings host_settings_snapshot(HostingState& state);

// Writes host-settings.json in the data folder. Neither locks nor changes the settings in
// the state: callers hold the settings lock and put the saved copy in place on success.
std::expected<void, std::string> save_host_settings(const HostSettings& settings);

// Appends the device to `trusted` when it is not there, and saves in every case. The
// settings in the state change only after a successful save.
std::expected<void, std::string> add_trusted_device(HostingState& state,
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
  std::optional<std::string> last_end;  // why the last session ended, while none runs
  bool network_changed = false;         // saved network settings wait for hosting's next start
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
std::optional<std::string> password_fingerprint_snapshot(HostingState& state);

// Reads one area at a time; never fails.
HostStatus build_host_status(HostingState& state,
                             const LocalAddressSource& addresses = system_local_addresses());

// Compact JSON in the fixed key order.
Json serialize_host_status(const HostStatus& status);

// Builds the status, sends it to every window as "qfh://host-status" and answers it.
inline constexpr const char* kHostStatusEvent = "qfh://host-status";
HostStatus emit_host_status(AppHandle& app, HostingState& state);

// ---- hosting start and stop (hosting_run.cpp) ----

// The periods of hosting; tests shorten them.
struct HostingTimings {
  std::chrono::milliseconds consent_wait{60000};  // a consent prompt's answer
  StatusQueryLimits status_query{};               // the service's status, before a start
};

// The relay link of a hosting run from its configuration, the device identity and the LAN
// addresses to announce.
using RelayLinkFactory = std::function<std::shared_ptr<admission::RelayLink>(
    transport::RelayConfig, transport::Identity, std::vector<boost::asio::ip::tcp::endpoint>)>;

// What hosting is run with: the production values, or a test's.
struct HostingDeps {
  base::Runtime* runtime = nullptr;
  RelayLinkFactory relay_link;
  std::optional<std::filesystem::path> service_program;  // none: no service on this computer
  std::shared_ptr<const Elevator> elevator;              // runs the service program as root
  HostingTimings timings;
  // The runtime, make_relay_link, the service program beside app, pkexec, the standard
  // timings.
  static HostingDeps standard(base::Runtime& runtime);
};

inline constexpr const char* kServiceHostsThisComputer =
    "Unattended access (lock screen) hosts this computer now. Turn it off in \n"
    "                    Security to host from the app instead.";

// Starts hosting: refuses while the service hosts this computer; returns the current status
// when already hosting. Listener (or the relay alone), acceptors, relay watcher and the
// thread qfh-hosting; `resume` remembered; the start recorded; the status emitted.
base::Task<std::expected<HostStatus, std::string>> start_accepting(std::shared_ptr<AppHandle> app,
                                                                   HostingState& state,
                                                                   HostingDeps deps);
// Stops hosting (when on) and, in every case, ends an open prompt and a hosted session;
// emits and answers the status. Never fails.
HostStatus stop_accepting(AppHandle& app, HostingState& state);
// True on the running hosted session's stop signal, when there is one.
void signal_hosted_session_end(HostingState& state,
                               std::optional<std::string> reason = std::nullopt);
// A copy of the relay configuration (sharing the remembered route), none without a relay.
std::optional<transport::RelayConfig> relay_config_snapshot(HostingState& state);
// A copy of the STUN servers, empty without a relay.
std::vector<boost::asio::ip::udp::endpoint> stun_servers_snapshot(HostingState& state);
// Saves `resume` true; the settings in memory change only when the save succeeded.
std::expected<void, std::string> persist_hosting_on(HostingState& state);
// Emits the status once per relay status it sees (changes between two looks fold into one),
// until the relayed acceptor ends.
base::Task<void> watch_relay_status(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<RelayStatusWatch> status,
                                    base::TaskHandle relayed);

// At login with `resume` set: start_accepting, a failure printed as a warning.
base::Task<void> resume_hosting_at_login(std::shared_ptr<AppHandle> app, HostingDeps deps);

// What a hosted session's configuration is made of besides the host settings.
struct HostSessionInputs {
  bool relayed = false;  // came through the relay: the peer-to-peer upgrade may run
  std::vector<boost::asio::ip::udp::endpoint> stun;
  std::filesystem::path incoming;                        // incoming_folder()
  std::optional<std::filesystem::path> settings_folder;  // kept private on a whole computer
  session::ChatChannels chat;
  session::StopSubscriber stop;
  std::optional<admission::PasswordAdmission> password;
  base::SecretBytes host_secret;
  base::Executor ex;
};
// The engine's configuration of one session: received files with allow_files, the shared
// root with allow_downloads (the whole computer but the settings folder, the accepted
// shared folder, else the incoming folder), peer-to-peer only when relayed, WebRTC video
// at 30 frames and 0.3 to 12 Mbit/s from 2, H.264 for the screen loop, the periods.
session::HostSessionConfig host_session_config(const HostSettings& settings,
                                               HostSessionInputs inputs);

// The body of the thread qfh-hosting: one admitted session at a time, each through the host
// session engine to its end, until the queue closes (hosting_accept.cpp).
base::Task<void> accept_loop(std::shared_ptr<AppHandle> app,
                             std::shared_ptr<admission::AdmittedQueue> admitted, HostingDeps deps);

// ---- the hosted session's windows (hosting_windows.cpp) ----

inline constexpr const char* kIndicatorWindow = "indicator";
inline constexpr const char* kSessionWindow = "session";
inline constexpr const char* kIndicatorTitle = "QuillFernHarbor \u2014 session active";
inline constexpr const char* kSessionTitle = "QuillFernHarbor \u2014 session";
inline constexpr double kIndicatorWidth = 480, kIndicatorHeight = 56;
inline constexpr double kIndicatorCollapsedWidth = 180, kIndicatorCollapsedHeight = 8;
inline constexpr double kSessionWidth = 560, kSessionHeight = 640;

// Where the windows go on a monitor (logical pixels, from the monitor's own corner): the
// indicator centred 12 below the top, the session window 24 from the right edge, 84 down.
LogicalPosition indicator_placement(const MonitorInfo& primary);
LogicalPosition session_window_placement(const MonitorInfo& primary);
// The indicator after a collapse (y offset 0) or an expansion (12), `width` its new width.
LogicalPosition indicator_collapse_placement(const MonitorInfo& monitor, double width,
                                             bool collapsed);

// The two windows as they are created; without a primary monitor, without a position.
WindowSpec indicator_window_spec(const std::optional<MonitorInfo>& primary);
WindowSpec session_window_spec(const std::optional<MonitorInfo>& primary, bool focus);

// Shows window `session` (creating it when absent) while a hosted session is recorded; with
// `focus` it comes forward, without it only asks for attention.
void open_session_window(AppHandle& app, bool focus);
// Resizes and re-places window `indicator`, when it exists.
void indicator_collapse(AppHandle& app, bool collapsed);

// No session is hosted without its sharing indicator: when the indicator cannot be created or
// its page was given up, the hosted session (if any) ends with this reason, which the
// activity log and the controller are given.
inline constexpr std::string_view kIndicatorLost =
    "the host could not show its sharing indicator; the session was ended";
void end_session_without_indicator(HostingState& state);
// Closes `indicator`, then `session`, where they exist.
void close_hosted_session_windows(AppHandle& app);

// ---- consent (hosting_consent.cpp) ----

// Which rights the host lets a controller have, in Permissions order.
struct HostPolicy {
  bool view_screen = true;
  bool control_input = false;
  bool clipboard = false;
  bool file_transfer = false;
  bool audio = false;
  bool remote_reboot = false;
  bool operator==(const HostPolicy&) const = default;
};

// Control needs `allow_control` and a screen that could be captured; files either of the
// two file switches.
HostPolicy host_policy(const HostSettings& settings, bool capture_ok);
// Requested and allowed, flag by flag: a grant never holds a right that was not asked for.
transport::Permissions grant_permissions(const transport::Permissions& requested,
                                         const HostPolicy& policy);

// Every `trusted` entry that reads as a device id; the others are skipped.
std::unordered_set<transport::DeviceId> trusted_set(const HostSettings& settings);

inline constexpr const char* kConsentRequestEvent = "qfh://consent-request";
inline constexpr const char* kConsentClosedEvent = "qfh://consent-closed";
inline constexpr int kConsentTimeoutS = 60;

// {controller, control, files, timeout_s, prompt} for the granted rights; `prompt` is the
// number the answer must name.
Json consent_request_payload(const transport::DeviceId& controller,
                             const transport::Permissions& grant, std::uint64_t prompt);

// What one session's consent decisions are made from, fixed when it was accepted.
struct ConsentContext {
  std::unordered_set<transport::DeviceId> trusted;
  HostPolicy policy;
  bool unattended = false;
  std::chrono::milliseconds wait{60000};
  // Longest wait, from the answer, for the allowed prompt to leave the screen before the
  // first capture: a page that never says so delays the first picture by this much only.
  std::chrono::milliseconds prompt_leave{100};
};

// An admitting answer: the masked grant, and whether the device is to be trusted from now on;
// after a prompt, how to know that it has left the screen (none: no prompt was shown).
struct ConsentDecision {
  transport::Permissions grant;
  bool remember = false;
  std::shared_ptr<PromptOffScreen> off_screen;
  bool operator==(const ConsentDecision& o) const {
    return grant == o.grant && remember == o.remember;
  }
};

// Waits until the page says the prompt has gone from the screen, or until its bound; true when
// the page said so in time. Returns at once for none.
base::Task<bool> prompt_off_screen(std::shared_ptr<PromptOffScreen> off_screen);

// Trusted while unattended access is on: admitted at once. Otherwise the prompt: the slot is
// filled, the prompt announced, window `main` brought forward, and the answer awaited; the
// prompt closes ("qfh://consent-closed") after every outcome. Only an allow admits; refused:
// none. Nothing is recorded or trusted here: the session may still end refused (its
// controller left meanwhile), so that waits for hosted_session_started.
base::Task<std::optional<ConsentDecision>> request_consent(std::shared_ptr<AppHandle> app,
                                                           const ConsentContext& context,
                                                           transport::DeviceId controller,
                                                           transport::Permissions requested);

// Window `main`'s page ended. Loading again, it hears the open prompt again, with the seconds
// that are left of its wait; given up, nobody can answer the prompt: it is refused now.
void on_main_page_ended_consent(AppHandle& app, HostingState& state, bool reloaded,
                                std::chrono::steady_clock::time_point now);

// After an unattended-password login: the masked grant; never refuses.
transport::Permissions admit_without_prompt(const ConsentContext& context,
                                            const transport::Permissions& requested);

// The session has started with `granted`: with `remember` (allow and remember in the prompt)
// the device is trusted and unattended access turned on, then the session is recorded.
void hosted_session_started(AppHandle& app, const transport::DeviceId& controller,
                            const transport::Permissions& granted, bool remember);

// Records the session afresh, opens the indicator when it is not open, emits the status.
void begin_hosted_session(AppHandle& app, const transport::DeviceId& controller,
                          const transport::Permissions& granted);

// ---- chat and file events of the hosted session (hosting_events.cpp) ----

inline constexpr const char* kHostChatEvent = "qfh://host-chat";
inline constexpr const char* kHostFileEvent = "qfh://host-file";

// Appends to the recorded session's history (the oldest goes at 1000); nothing without one.
void push_host_chat_entry(HostingState& state, const HostChatEntry& entry);

// The engine's chat report as the front-end's entry, made at `time_ms`.
HostChatEntry host_chat_entry(const session::HostChatEvent& event, std::uint64_t time_ms);

// Keeps, shows and pushes every chat report the queue gives, until it closes or the task is
// stopped once the engine has returned; what is still queued then is handled before it ends.
base::Task<void> forward_host_chat(std::shared_ptr<AppHandle> app,
                                   std::shared_ptr<session::HostChatEventQueue> events);

// The host event sink of app: the event goes to the activity log first (its failure is
// answered and nothing else happens), then file events to the session's list and the
// front-end, a recording change to the session and the status.
std::expected<void, audit::AuditError> emit_host_file_event(AppHandle& app, HostingState& state,
                                                            const audit::AuditEvent& event);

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

CommandResult cmd_host_status(Invocation& inv);
CommandResult cmd_update_host_settings(Invocation& inv);
CommandResult cmd_trust_device(Invocation& inv);
CommandResult cmd_untrust_device(Invocation& inv);
CommandResult cmd_host_chat_history(Invocation& inv);
CommandResult cmd_host_session_files(Invocation& inv);
CommandResult cmd_answer_consent(Invocation& inv);
// The page shows the answered prompt no more: {prompt}. Another prompt's report is ignored.
CommandResult cmd_consent_prompt_gone(Invocation& inv);
CommandResult cmd_host_chat_send(Invocation& inv);
base::Task<CommandResult> cmd_start_hosting(Invocation& inv);
CommandResult cmd_stop_hosting(Invocation& inv);
CommandResult cmd_end_hosted_session(Invocation& inv);
CommandResult cmd_open_incoming_folder(Invocation& inv);
base::Task<CommandResult> cmd_pick_shared_folder(Invocation& inv);
base::Task<CommandResult> cmd_open_host_session_window(Invocation& inv);
base::Task<CommandResult> cmd_indicator_collapse(Invocation& inv);
base::Task<CommandResult> cmd_unattended_enable(Invocation& inv);
base::Task<CommandResult> cmd_unattended_disable(Invocation& inv);

// Cleans the text, numbers it from the counter and offers it to the running session's chat
// queue without waiting; answers the id.
std::expected<std::uint32_t, std::string> host_chat_send(HostingState& state,
                                                         std::string_view text);

inline constexpr const char* kPickSharedFolderTitle =
    "Choose the folder controllers may browse and download from";
// The folder picker, then check_shared_folder, then the settings; answers the status.
base::Task<CommandResult> pick_shared_folder(AppHandle& app, HostingState& state);

// The folder of received files: QuillFernHarbor in the Downloads folder, else "incoming" in
// the data folder. Not created here.
std::filesystem::path incoming_folder();
// Creates the folder and opens it with `opener` (found on PATH), not waiting for it.
std::expected<void, std::string> open_incoming_folder(const std::string& opener = "xdg-open");
CommandResult cmd_clear_unattended_password(Invocation& inv);
base::Task<CommandResult> cmd_set_unattended_password(Invocation& inv);

// Registers `password` (Argon2id on the blocking pool), stores the record in `file` and puts
// it in force; answers the host status. Any failure keeps the previous record, file and
// memory. The password and the record bytes are wiped before they are released.
base::Task<CommandResult> set_unattended_password(AppHandle& app, HostingState& state,
                                                  std::string password, base::Runtime& runtime,
                                                  std::filesystem::path file);

// Deletes the record file (a missing file is fine) and then forgets the loaded record.
// Answers whether a record was loaded; a file that exists and cannot be deleted fails with
// the system's text and leaves the loaded record in place.
std::expected<bool, std::string> remove_unattended_password(HostingState& state,
                                                            const std::filesystem::path& file);

}  // namespace qfh::app
