// Pictures of the sessions whose screen arrives as whole pictures (RDP, VNC, and own-protocol
// hosts that send DEFLATE frames): the FrameWatch that holds the newest one, the presenter that
// turns it into a JPEG for the page at the pace the page takes them, and the once-a-second
// statistics of a session.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"

namespace qfh::app {

class AppHandle;
struct SessionCounters;

// An own-protocol DEFLATE frame unit, still compressed: u32 BE width, u32 BE height, then the
// BGRA pixels as raw deflate. It is inflated only if the presenter takes it.
struct DeflatePicture {
  std::shared_ptr<const base::Bytes> unit;
};
using Picture = std::variant<media::Frame, DeflatePicture>;

// The newest picture of a session: one optional value whose version changes with every
// replacement, waited on by any number of receivers, closed once its last sender is gone.
class FrameWatch {
  struct State;

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    // Replaces the value at once; false, and nothing kept, when no receiver is left.
    bool send(Picture picture);
    // Waits parked on the watch now: a presenter that has taken everything waits here.
    std::size_t waiting() const;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class FrameWatch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop();
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& other);
    Receiver& operator=(const Receiver& other);
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();
    // Waits for a version this receiver has not seen: true when there is one, false once every
    // sender is gone and nothing unseen is left.
    base::Task<bool> changed();
    // The current value (none before the first picture), its version marked seen.
    std::optional<Picture> take();

   private:
    friend class FrameWatch;
    explicit Receiver(std::shared_ptr<State> state);
    void drop();
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> make(base::Executor ex);
};

struct ClientSessionSlots;

// The whole picture the viewer session holds now: the own-protocol decoder's, else the newest
// of the session's FrameWatch (inflated when it is a DEFLATE unit); none before the first.
std::optional<media::Frame> latest_session_picture(ClientSessionSlots& slots);

// A picture reached the page by another path (a QFHC delivery, an H.264 unit): the canvas no
// longer holds the presenter's last picture, so the presenter's next one goes whole.
void note_picture_drawn_elsewhere(ClientSessionSlots& slots);

// A part of a picture, in pixels.
struct PictureRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

// Where `after` differs from `before`, two BGRA pictures of `width` × `height`: the bounding
// box of the changed pixels, widened to the 16-pixel grid of the JPEG's blocks and cut to the
// picture; none when nothing changed.
std::optional<PictureRect> changed_rect(base::ByteView before, base::ByteView after,
                                        std::uint32_t width, std::uint32_t height);

// The presenter's conversion buffers, reused from picture to picture (they only grow), and
// the page's copy of the screen as the presenter last sent it.
struct FrameBuffers {
  base::Bytes rgb;
  base::Bytes jpeg;
  std::string text;
  // The BGRA picture the page holds once it has drawn picture `shown_seq`; no seq while the
  // page's copy is unknown (at first, after a failed emission or a part the page could not
  // draw), so that the next picture goes whole.
  base::Bytes shown;
  std::uint32_t shown_width = 0, shown_height = 0;
  std::optional<std::uint64_t> shown_seq;
};

inline constexpr int kFrameJpegQuality = 70;
// encode_jpeg's chroma subsampling (4:2:0) and DCT (the accurate one) are named in qfh-media.

// The blocking step for one picture: inflate a DEFLATE unit (a bad one is skipped), hand the
// pixels to a running picture recording, convert to RGB, encode as JPEG, base64, and emit
// `qfh://frame` {seq, width, height, jpeg_base64} to window `main`. When the page holds the
// previous picture and at most half of this one changed, only the changed box is encoded and
// the event adds {x, y, base}: where the box goes, and the seq of the picture it changes (the
// box's size is the JPEG's). Answers the buffers and whether the page took the event.
std::pair<FrameBuffers, bool> encode_and_emit_frame(AppHandle& app, FrameBuffers buffers,
                                                    const Picture& picture, std::uint64_t seq);

struct PresenterTimings {
  std::chrono::milliseconds ack_wait{500};  // a page that never acknowledges still gets pictures
};

// Takes the newest picture whenever there is an unseen one, after the page's acknowledgement
// of the previous one (or the ack wait) and no sooner than the view rate allows, and encodes
// it on the blocking pool. Ends when the watch closes with nothing unseen, or when the blocking
// step fails.
base::Task<void> frame_presenter_task(std::shared_ptr<AppHandle> app, FrameWatch::Receiver pictures,
                                      std::shared_ptr<base::Notify> frame_ack,
                                      std::shared_ptr<SessionCounters> counters,
                                      base::asio::thread_pool& blocking_pool,
                                      PresenterTimings timings = {});

struct StatsTimings {
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds stall_after{2000};  // silence of a probing host counted as a stall
  std::uint32_t issue_seconds = 3;              // a picture problem shown from this many seconds
  std::uint32_t summary_ticks = 10;             // a "session" log line every this many ticks
};

// Once a period: takes and resets the session's per-second counters and emits `qfh://stats`
// to window `main`, noting stalls of a probing host and pictures that stopped. Never ends by
// itself; stopped with the session's other tasks.
base::Task<void> stats_task(std::shared_ptr<AppHandle> app,
                            std::shared_ptr<SessionCounters> counters, StatsTimings timings = {});

}  // namespace qfh::app
