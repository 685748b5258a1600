// AppState: the one shared state of app, built once at set-up and alive until the process
// ends. Every area has its own lock (immutable areas none), so commands and tasks on
// different areas never wait for each other. Areas of the subsystems that are not part of
// the program yet (controller session record, SSH session, hosting, recording)
// join this struct, in the order below, as those subsystems do.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/messages.hpp"
#include "hosting/hosting.hpp"
#include "recording/recording.hpp"
#include "client/session.hpp"
#include "client/session_pictures.hpp"
#include "state/settings.hpp"
#include "shell/bridge.hpp"
#include "terminal/ssh_session.hpp"
#include "transfers/transfers.hpp"

namespace qfh::app {

// A value behind its own blocking mutex. Critical sections are short and never span a wait.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Runs `f` on the value with the lock held for the call only.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The host's WebRTC video offer, kept until a viewer takes it.
struct PendingOffer {
  std::string sdp;
  std::optional<std::string> stun;
};

// An offer and the number of the session whose host sent it.
struct PendingOfferSlot {
  std::uint64_t session = 0;
  std::optional<PendingOffer> offer;
};

// A front-end binary channel subscribed for one session's pictures.
struct ChannelSlot {
  std::uint64_t session = 0;
  std::shared_ptr<shell::Channel> channel;
};

// The H.264 subscription, and the last session whose units came while none was subscribed.
struct VideoSlot {
  std::uint64_t session = 0;
  std::shared_ptr<shell::Channel> channel;
  std::uint64_t h264_missed = 0;
};

// The QFHC decoder of a session, with the picture it holds.
struct DecoderSlot {
  std::uint64_t session = 0;
  std::unique_ptr<codec::QfhcDecoder> decoder;
};

// The controller session client's slots. A reader holding a session number compares it with
// `current_session` (0: no session); the markers hold the number of the session whose host
// announced the capability (0: none).
struct ClientSessionSlots {
  explicit ClientSessionSlots(base::Executor ex) : current_session(ex, 0), record_lock(ex) {}

  base::Watch<std::uint64_t> current_session;
  // `record` is read and written only with `record_lock` held (a send holds it throughout).
  base::AsyncMutex record_lock;
  ClientSession record;
  // Gates: the session whose host announced screen units (1.1), view sizes (1.2), chat (1.5),
  // upload targets (1.9), or that it is a lock-screen host.
  std::atomic<std::uint64_t> stream_ready{0};
  std::atomic<std::uint64_t> view_size_ready{0};
  std::atomic<std::uint64_t> chat_ready{0};
  std::atomic<std::uint64_t> upload_target_ready{0};
  std::atomic<std::uint64_t> lock_screen_seen{0};
  // Sizes packed as width << 32 | height; 0: none known.
  std::atomic<std::uint64_t> source_size{0};
  std::atomic<std::uint64_t> view_size{0};
  std::atomic<std::uint32_t> chat_message_id{0};
  std::atomic<bool> h264_chosen{false};
  std::atomic<std::uint32_t> viewer_frame_rate{0};  // 0: unpaced
  // The sending end of the current controller session's input queue; set by the session.
  Locked<std::shared_ptr<base::BoundedQueue<transport::InputEvent>>> input_queue;
  // The notifier of the running picture session's presenter; `frame_ack` wakes it.
  Locked<std::shared_ptr<base::Notify>> frame_gate;
  // A receiver of the running picture session's FrameWatch, never waited on: its newest
  // picture is what a recording starts with.
  Locked<FrameWatch::Receiver> pictures;
  Locked<PendingOfferSlot> pending_offer;
  Locked<VideoSlot> video_channel;
  Locked<ChannelSlot> qfhc_channel;
  Locked<DecoderSlot> qfhc_decoder;
  // The session's path mover, when its channel may move to a peer-to-peer path; drivers of
  // the upgrade take the mover out of it and put it back.
  Locked<std::shared_ptr<session::PathMoverSlot>> path_mover;
};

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
