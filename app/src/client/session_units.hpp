// The screen side of an own-protocol session's loop: chunks reassembled per kind and each
// finished unit routed (DEFLATE pictures to the FrameWatch, H.264 units to the page's video
// channel, QFHC units through the decoder to the page's QFHC channel and the recorder), the
// throttled key-frame request after decode problems, and the host's cursor images.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"
#include "qfh/media/reassembly.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::app {

class AppHandle;

// A page channel holding more than this many unread bytes gets no more screen data until it
// has caught up: the page's queue has no bound of its own.
inline constexpr std::size_t kChannelBacklogLimit = 32u * 1024 * 1024;

// Decode problems ask for a key frame at most once a second: when none was asked yet, or more
// than 1 s has passed since the last request (the time is noted when it is due).
struct KeyframeThrottle {
  std::optional<base::Clock::time_point> last;
  bool due(base::Clock::time_point now);
};

class ScreenUnits {
 public:
  ScreenUnits(AppHandle& app, std::uint64_t number, std::shared_ptr<SessionCounters> counters,
              FrameWatch::Sender frames);

  // One chunk of a screen unit (kinds 0, 2, 3). Answers whether a KeyframeRequest should go
  // to the host now.
  bool take(transport::Chunk chunk, base::Clock::time_point now);

 private:
  bool route_h264(base::Bytes unit);
  bool route_qfhc(base::Bytes unit, base::Clock::time_point started);

  AppHandle& app_;
  std::shared_ptr<ControllerState> state_;
  std::uint64_t number_;
  std::shared_ptr<SessionCounters> counters_;
  FrameWatch::Sender frames_;
  media::ChunkReassembler deflate_, h264_, qfhc_;
  KeyframeThrottle decode_requests_;
  bool h264_held_back_ = false;  // units dropped for a backlog: wait for a key unit
  bool h264_key_asked_ = false;  // the key frame after the backlog was asked for
  bool qfhc_held_back_ = false;  // deliveries skipped for a backlog: send a whole picture next
};

// The cursor image of a CursorImage message: 1..256 on each side, raw deflate inflating to
// exactly width × height × 4 bytes; none otherwise.
std::optional<media::CursorShape> cursor_shape_of(const transport::msg::CursorImage& image);

}  // namespace qfh::app
