// The controller session client's part of the application state: the session record under
// its lock, the capability markers of the current session, and the slots the front-end's
// channels and the session's tasks meet in.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controller/first_picture.hpp"
#include "controller/input_queue.hpp"
#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/transport/messages.hpp"
#include "recording/recording.hpp"
#include "shell/bridge.hpp"
#include "state/locked.hpp"

namespace qfh::app {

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

// The figures the page showed for the pictures it decodes itself (H.264) in its latest
// statistics line, and when they came; the session's summary logs these.
struct PageFigures {
  std::uint32_t fps_shown = 0;
  std::uint64_t decode_us = 0;  // the mean over those pictures; 0 when none was painted
  base::Clock::time_point at{};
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
  FirstPictureTimeline first_picture;
  // The sending end of the current controller session's input queue; set by the session.
  Locked<std::shared_ptr<InputQueue>> input_queue;
  // The notifier of the running picture session's presenter; `frame_ack` wakes it.
  Locked<std::shared_ptr<base::Notify>> frame_gate;
  // Set by a `frame_ack` for a picture that the page could not draw, and whenever a QFHC or
  // H.264 picture reaches the page: the presenter's last picture is then not what it shows.
  std::atomic<bool> frame_missed{false};
  // Set by a `frame_ack` for a picture the page could not draw (a QFHC delivery that did not
  // inflate among them): the next QFHC delivery is the whole picture.
  std::atomic<bool> qfhc_whole_next{false};
  // A receiver of the running picture session's FrameWatch, never waited on: its newest
  // picture is what a recording starts with.
  Locked<FrameWatch::Receiver> pictures;
  Locked<PendingOfferSlot> pending_offer;
  Locked<VideoSlot> video_channel;
  Locked<ChannelSlot> qfhc_channel;
  Locked<DecoderSlot> qfhc_decoder;
  Locked<std::optional<PageFigures>> page_figures;
  // The session's path mover, when its channel may move to a peer-to-peer path; drivers of
  // the upgrade take the mover out of it and put it back.
  Locked<std::shared_ptr<session::PathMoverSlot>> path_mover;
};

class AppHandle;

// The controller session's state: the recording area's, and the session's slots.
struct ControllerState : RecordingState {
  ControllerState(base::Executor ex, transport::Identity id, bool persistent)
      : RecordingState(std::move(id), persistent), client_session(ex) {}
  ClientSessionSlots client_session;
};

// The state that the set-up step registered with `app` (null before), as the controller
// session's code sees it.
std::shared_ptr<ControllerState> controller_state(AppHandle& app);

}  // namespace qfh::app
