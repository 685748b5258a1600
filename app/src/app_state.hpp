// AppState: the one shared state of app, built once at set-up and alive until the process
// ends. It sits above every area of app/src and holds each one's part, whose records live in
// that area's headers. Every area has its own lock (immutable areas none), so commands and
// tasks on different areas never wait for each other.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "activity/activity.hpp"
#include "client/session_slots.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/transport/identity.hpp"
#include "recording/recording.hpp"
#include "state/locked.hpp"
#include "state/settings.hpp"
#include "terminal/ssh_session.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {

// The unattended-password record in use and the fingerprint of its file.
struct UnattendedPassword {
  std::shared_ptr<const session::PasswordRecord> record;
  std::string fingerprint;
};

struct AppState {
  // Builds the state from the files in the data folder, in a fixed order: identity, session
  // slots, host settings, unattended password, attempt guard, network settings. Problems are
  // reported on the error stream and never stop the program.
  static std::unique_ptr<AppState> create(base::Executor ex);

  AppState(base::Executor ex, transport::Identity id, bool persistent);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Areas in declaration order.
  const std::shared_ptr<const transport::Identity> identity;  // never changes
  ClientSessionSlots client_session;
  Locked<std::optional<std::filesystem::path>> ssh_key_path;
  // The SSH terminal: the open one, and the count of terminals opened in this run (its
  // generation numbers).
  SshTerminalSlot ssh_session;
  std::atomic<std::uint64_t> ssh_terminal_counter{0};
  Locked<HostSettings> host_settings;
  // Hosting: the running hosting, the hosted session's record, its stop watch and chat
  // slots, and the open consent prompt (records in hosting.hpp).
  Locked<std::optional<HostingRuntime>> hosting_runtime;
  Locked<std::optional<HostedSession>> hosted_session;
  Locked<HostedStopSlot> hosted_stop;
  Locked<std::optional<PendingConsent>> pending_consent;
  Locked<HostChatSlot> host_chat_sender;
  Locked<std::optional<UnattendedPassword>> unattended_password;
  // Shared with every hosted session, so the lockout holds across connections.
  const std::shared_ptr<session::PasswordAttempts> password_attempts;
  Locked<NetworkState> network_state;
  // The folder on the host, as path components, that uploads go into, with its session.
  Locked<UploadTarget> upload_target;
  TransferList transfer_records;
  // The hash-chained activity log; opened by create() after the network settings.
  ActivityRecorder activity;
  // Recording: the one running recording and the ids handed out (recording.hpp).
  RecordingArea recording;
  // True when `identity` came from client-identity.key or was stored there at this start.
  const bool identity_persistent;
};

}  // namespace qfh::app
