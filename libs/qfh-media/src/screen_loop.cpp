#include "qfh/media/screen_loop.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qfh/base/log.hpp"
#include "qfh/media/screen_start.hpp"
#include "qfh/media/units.hpp"

namespace qfh::media {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "qfh_session::host";

enum class Turn { Go, End };

// Whether the host sender still holds the last stream unit: the unit's bytes tell when they are
// released, which the sender does once it has written the unit's last chunk. Until then the
// queue's place counts as taken, so the next picture is taken when the way is free and does not
// age in the queue behind a unit still on its way.
class UnitGate {
 public:
  std::shared_ptr<const std::vector<std::uint8_t>> hold(std::vector<std::uint8_t> bytes) {
    {
      std::lock_guard lock(state_->mutex);
      state_->out = true;
    }
    auto* held = new std::vector<std::uint8_t>(std::move(bytes));
    // The sender may release the bytes after the loop has ended: the state lives with them.
    return std::shared_ptr<const std::vector<std::uint8_t>>(
        held, [state = state_](const std::vector<std::uint8_t>* p) {
          delete p;
          {
            std::lock_guard lock(state->mutex);
            state->out = false;
          }
          state->released.notify_all();
        });
  }
  // A unit that never reached the queue.
  void forget() {
    std::lock_guard lock(state_->mutex);
    state_->out = false;
  }
  bool open() const {
    std::lock_guard lock(state_->mutex);
    return !state_->out;
  }
  // True when the unit was released by `deadline`.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->released.wait_until(lock, deadline, [&] { return !state_->out; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool out = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Room for a stream unit: a free place, and the last unit written.
bool has_room(ScreenUnitQueue& units, const UnitGate& gate) {
  return gate.open() && units.has_room();
}

std::uint64_t elapsed_micros(Clock::time_point since) {
  return micros_saturating(Clock::now() - since);
}

std::string byte_count(std::size_t n) { return std::to_string(n) + " bytes"; }

const char* kind_name(ScreenUnit::Kind kind) {
  switch (kind) {
    case ScreenUnit::Kind::Deflate:
      return "deflate";
    case ScreenUnit::Kind::H264:
      return "h264";
    case ScreenUnit::Kind::Qfhc:
      return "qfhc";
  }
  return "?";
}

// The steps of the session's first picture that the loop sees, each logged once.
struct FirstPicture {
  Clock::time_point start;
  bool captured = false;
  bool h264_built = false;
  bool qfhc_built = false;
  bool sent = false;

  void frame_captured(const Frame& f) {
    if (captured) return;
    captured = true;
    log::debug(kFirstPictureTarget, "first picture: first frame captured",
               {first_picture_ms(start), {"width", f.width()}, {"height", f.height()}});
  }
  void encoder_built(const char* codec, std::uint32_t w, std::uint32_t h) {
    bool& done = std::string_view(codec) == "h264" ? h264_built : qfhc_built;
    if (done) return;
    done = true;
    log::debug(
        kFirstPictureTarget, "first picture: encoder built",
        {first_picture_ms(start), {"codec", codec}, {"width", w}, {"height", h}, {"ahead", false}});
  }
  // `encode_us`: the encoder's time for it (0 for a deflate frame).
  void unit_sent(ScreenUnit::Kind kind, std::size_t bytes, std::uint64_t encode_us) {
    if (sent) return;
    sent = true;
    log::debug(kFirstPictureTarget, "first picture: first unit sent",
               {first_picture_ms(start),
                {"kind", kind_name(kind)},
                {"bytes", bytes},
                {"encode_us", encode_us}});
  }
};

struct H264Path {
  VideoEncoderFactory factory;
  std::uint32_t frame_rate = 30;
  Clock::time_point origin;
  H264Adaptation adapt;
  ParameterSetCache parameter_sets;
  Clock::time_point last_change{};
  std::optional<Clock::time_point> wait_start;
  WarnLimiter warnings{kTarget};
  std::unique_ptr<VideoEncoder> encoder;
  std::uint32_t encoder_width = 0, encoder_height = 0;
  DownscaleCache cache;
  bool disabled = false;
  bool waited = false;  // the last turn waited for the controller's codec
  // A picture that was to be encoded found no room; it goes when there is, even if the
  // screen does not change again.
  bool pending = false;
  // Built while the consent prompt was open, taken by the first build when it fits.
  std::unique_ptr<VideoEncoder> prepared;
  EncoderParams prepared_params;
};

struct QfhcPath {
  QfhcEncoderFactory factory;
  std::unique_ptr<QfhcStreamEncoder> encoder;
  Clock::time_point origin;
  QfhcAdaptation adapt;
  std::optional<bool> last_halve;
  DownscaleCache cache;
  WarnLimiter warnings{kTarget};
  bool pending = false;  // as on the H.264 path
  // Where the frames since the one last given to the encoder changed, known while every frame
  // told its changes against the frame before it.
  std::uint64_t last_seen = 0;
  bool changes_known = false;
  std::vector<PixelRect> changes;
};

struct Picture {
  const Frame& frame;  // as captured
  bool changed;
  bool has_previous;
  bool halve;
  Clock::time_point t0;
  FirstPicture& first;
  bool again;  // the frame of the last turn, not captured anew
};

// The encoder made ready ahead when it was built for these parameters (its rate moved to the
// one asked for), else a new one.
std::expected<std::unique_ptr<VideoEncoder>, MediaError> h264_encoder(H264Path& s,
                                                                      const EncoderParams& params,
                                                                      FirstPicture& first) {
  auto ready = std::move(s.prepared);
  const EncoderParams& made = s.prepared_params;
  if (ready && made.width == params.width && made.height == params.height &&
      made.frame_rate == params.frame_rate &&
      (made.bitrate == params.bitrate || ready->set_bitrate(params.bitrate))) {
    first.h264_built = true;  // logged when it was built
    return ready;
  }
  ready.reset();
  auto built = s.factory(params);
  if (built) first.encoder_built("h264", params.width, params.height);
  return built;
}

void adapt_qfhc(QfhcPath& s, Clock::time_point t0) {
  if (auto levels = adapt_qfhc_quality(s.adapt, t0, s.encoder != nullptr))
    s.encoder->set_levels(levels->still, levels->motion);
}

Turn run_h264_path(H264Path& s, ScreenControl& ctl, ScreenUnitQueue& units, UnitGate& gate,
                   const Picture& p, const ScreenLoopTimings& timings) {
  if (!units.is_open()) return Turn::End;
  if (!p.again) ctl.frames_captured.fetch_add(1);
  s.waited = false;
  if (!s.encoder) {
    // A controller that will announce its codec gets a moment to do so. Its view size is not
    // waited for: the first picture goes out at once at the size known, and a view that makes
    // the host halve its pictures gets an encoder of its own when it is told.
    if (ctl.sends_codec_choice.load() && ctl.codec_choice.load() == 0) {
      if (!s.wait_start) s.wait_start = p.t0;
      if (p.t0 - *s.wait_start < timings.stream_wait) {
        s.waited = true;
        return Turn::Go;
      }
    }
  }
  const Frame& f = p.frame;
  std::uint32_t w = p.halve ? f.width() / 4 * 2 : f.width() & ~1u;
  std::uint32_t h = p.halve ? f.height() / 4 * 2 : f.height() & ~1u;
  bool need_new = !s.encoder || w != s.encoder_width || h != s.encoder_height;

  bool encode = false;
  bool news = p.changed || !p.has_previous || need_new || ctl.keyframe_requested.load();
  if (news || s.pending) {
    if (news) s.last_change = p.t0;
    encode = true;
  } else {
    // A still picture is refined for a while after each change, but only at a high rate.
    encode = s.adapt.current_bitrate >= s.adapt.max_bitrate / 4 * 3 &&
             p.t0 - s.last_change < timings.h264_refine;
  }
  if (!encode) {
    adapt_h264_bitrate(s.adapt, p.t0);
    return Turn::Go;
  }
  if (!has_room(units, gate)) {
    ++s.adapt.congested;
    ctl.frames_skipped.fetch_add(1);
    adapt_h264_bitrate(s.adapt, p.t0);
    s.pending = s.pending || news;
    return Turn::Go;
  }
  ++s.adapt.offered;
  adapt_h264_bitrate(s.adapt, p.t0);

  if (need_new) {
    std::uint32_t fps = std::max<std::uint32_t>(s.frame_rate, 1);
    std::uint32_t max = max_h264_bitrate(w, h, fps);
    std::uint32_t rate = rebuilt_encoder_bitrate(s.adapt.current_bitrate, max, ctl.path_bps.load());
    s.adapt.max_bitrate = max;
    s.adapt.current_bitrate = rate;
    s.encoder.reset();
    s.adapt.encoder = nullptr;
    auto made = h264_encoder(s, {w, h, fps, rate}, p.first);
    if (!made) {
      log::warn(kTarget, "no H.264 encoder on this host; the screen stays on DEFLATE frames",
                {{"error", made.error().display()}});
      s.disabled = true;
      ctl.h264_unavailable.store(1);
      return Turn::Go;
    }
    s.encoder = std::move(*made);
    s.adapt.encoder = s.encoder.get();
    s.encoder_width = w;
    s.encoder_height = h;
    log::info(kTarget, "H.264 encoder ready", {{"width", w}, {"height", h}, {"bitrate", rate}});
  }
  bool force = need_new;
  bool kf = ctl.keyframe_requested.exchange(0) != 0;

  std::optional<Frame> halved;
  if (p.halve) {
    auto r = s.cache.downscale_half(f);
    if (!r) {
      s.warnings.warn("screen not scaled for H.264", r.error().display());
      return Turn::Go;
    }
    halved = std::move(*r);
  }
  const Frame& picture = halved ? *halved : f;
  auto timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(p.t0 - s.origin);
  auto started = Clock::now();
  auto out = s.encoder->encode(picture, timestamp, force || kf);
  s.pending = false;
  if (!out) {
    s.warnings.warn("H.264 encode failed; restarting the encoder", out.error().display());
    s.encoder.reset();
    s.adapt.encoder = nullptr;
    return Turn::Go;
  }
  if (!out->has_value()) return Turn::Go;
  ctl.frames_encoded.fetch_add(1);
  const std::uint64_t spent = elapsed_micros(started);
  ctl.encode_micros.fetch_add(spent);
  EncodedUnit& unit = **out;
  auto data = s.parameter_sets.process(std::move(unit.data), unit.keyframe);
  auto bytes = encode_h264_unit(
      {unit.keyframe, f.width(), f.height(), micros_saturating(unit.timestamp)}, data);
  const std::size_t length = bytes.size();
  if (!units.try_send({ScreenUnit::Kind::H264, gate.hold(std::move(bytes))})) {
    if (!units.is_open()) return Turn::End;
    gate.forget();
    ctl.keyframe_requested.store(1);
  } else {
    p.first.unit_sent(ScreenUnit::Kind::H264, length, spent);
  }
  return Turn::Go;
}

void track_changes(QfhcPath& s, const Frame& f) {
  if (f.id() == s.last_seen) return;
  const FrameChanges* c = f.changes();
  // Past a few hundred rectangles a whole compare costs no more than keeping them.
  if (s.changes_known && c && c->base == s.last_seen && s.changes.size() + c->rects.size() <= 512) {
    s.changes.insert(s.changes.end(), c->rects.begin(), c->rects.end());
  } else {
    s.changes_known = false;
    s.changes.clear();
  }
  s.last_seen = f.id();
}

// The changes in the coordinates of the halved picture: its pixel (x, y) is made of the source's
// 2x..2x+1, 2y..2y+1.
std::vector<PixelRect> halved_changes(const std::vector<PixelRect>& rects) {
  std::vector<PixelRect> out;
  out.reserve(rects.size());
  for (const auto& r : rects) {
    if (r.w == 0 || r.h == 0) continue;
    const std::uint32_t x = r.x / 2, y = r.y / 2;
    out.push_back({x, y, static_cast<std::uint32_t>((std::uint64_t{r.x} + r.w + 1) / 2 - x),
                   static_cast<std::uint32_t>((std::uint64_t{r.y} + r.h + 1) / 2 - y)});
  }
  return out;
}

Turn run_qfhc_path(QfhcPath& s, ScreenControl& ctl, ScreenUnitQueue& units, UnitGate& gate,
                   const Picture& p) {
  if (!units.is_open()) return Turn::End;
  track_changes(s, p.frame);
  if (!p.again) ctl.frames_captured.fetch_add(1);
  bool requested = ctl.keyframe_requested.load() != 0;
  bool encode = !p.has_previous || p.changed || requested || !s.last_halve ||
                *s.last_halve != p.halve || s.pending;
  if (!encode) {
    adapt_qfhc(s, p.t0);
    return Turn::Go;
  }
  if (!has_room(units, gate)) {
    ++s.adapt.congested;
    ctl.frames_skipped.fetch_add(1);
    adapt_qfhc(s, p.t0);
    s.pending = true;
    return Turn::Go;
  }
  const Frame& f = p.frame;
  std::optional<Frame> halved;
  if (p.halve) {
    auto r = s.cache.downscale_half(f);
    if (!r) {
      s.warnings.warn("screen not scaled for QFHC", r.error().display());
      return Turn::Go;
    }
    halved = std::move(*r);
  }
  const Frame& picture = halved ? *halved : f;
  if (!s.encoder) {
    auto made = s.factory();
    if (!made) {
      s.warnings.warn("QFHC encoder not built", made.error());
      return Turn::Go;
    }
    s.encoder = std::move(*made);
    p.first.encoder_built("qfhc", picture.width(), picture.height());
  }
  if (ctl.keyframe_requested.exchange(0)) s.encoder->request_keyframe();
  std::uint8_t version = ctl.qfhc_wire_v2.load() ? 2 : 1;
  if (version != s.encoder->version()) {
    if (auto r = s.encoder->set_version(version); !r)
      s.warnings.warn("QFHC wire version not set", r.error());
  }
  std::vector<PixelRect> halved_rects;
  std::optional<std::span<const PixelRect>> changed;
  if (s.changes_known) {
    if (p.halve) halved_rects = halved_changes(s.changes);
    changed =
        p.halve ? std::span<const PixelRect>(halved_rects) : std::span<const PixelRect>(s.changes);
  }
  auto started = Clock::now();
  auto out = s.encoder->encode(picture.pixels(), picture.width(), picture.height(),
                               micros_saturating(p.t0 - s.origin), changed);
  s.pending = false;
  // From here on changes count against the picture just given.
  s.changes.clear();
  s.changes_known = true;
  s.last_halve = p.halve;
  if (!out) {
    s.warnings.warn("QFHC encode failed", out.error());
    ctl.keyframe_requested.store(1);
    return Turn::Go;
  }
  if (!out->has_value()) {
    adapt_qfhc(s, p.t0);
    return Turn::Go;
  }
  ctl.frames_encoded.fetch_add(1);
  const std::uint64_t spent = elapsed_micros(started);
  ctl.encode_micros.fetch_add(spent);
  const std::vector<std::uint8_t>& packet = **out;
  // The unit adds an 8-byte header and the receiver takes units of up to 64 MiB.
  if (packet.size() > kMaxQfhcPacketBytes) {
    s.warnings.warn("QFHC packet too large to send; lowering the quality",
                    byte_count(packet.size()));
    s.adapt.levels = {kMaxQualityLevel, kMaxQualityLevel};
    s.encoder->set_levels(kMaxQualityLevel, kMaxQualityLevel);
    ctl.keyframe_requested.store(1);
    return Turn::Go;
  }
  ++s.adapt.sent;
  adapt_qfhc(s, p.t0);
  auto bytes = encode_qfhc_unit(f.width(), f.height(), packet);
  const std::size_t length = bytes.size();
  if (!units.try_send({ScreenUnit::Kind::Qfhc, gate.hold(std::move(bytes))})) {
    if (!units.is_open()) return Turn::End;
    gate.forget();
    ctl.keyframe_requested.store(1);
  } else {
    p.first.unit_sent(ScreenUnit::Kind::Qfhc, length, spent);
  }
  return Turn::Go;
}

}  // namespace

log::Field first_picture_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return log::Field::plain("ms", fmt::format("{:.1f}", ms));
}

void ScreenGate::release(ScreenLoopArgs args) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    args_ = std::move(args);
  }
  changed_.notify_all();
}

void ScreenGate::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

std::optional<ScreenLoopArgs> ScreenGate::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return cancelled_ || args_.has_value(); });
  if (cancelled_) return std::nullopt;
  return std::move(args_);
}

PreparedScreen prepare_screen(const ScreenPrepareArgs& args) {
  PreparedScreen made;
  made.source = args.capture_factory();
  const CaptureSize size = made.source->size();
  log::debug(kFirstPictureTarget, "first picture: capture opened",
             {first_picture_ms(args.timeline_start),
              {"width", size.width},
              {"height", size.height},
              {"ahead", true}});
  if (!args.h264 || !args.h264->factory) return made;
  // The first encoder of a session that has no view size yet: the screen's size, the rate a
  // first encoder starts at.
  const std::uint32_t fps = std::max<std::uint32_t>(args.h264->frame_rate, 1);
  const std::uint32_t w = size.width & ~1u, h = size.height & ~1u;
  const EncoderParams params{w, h, fps, rebuilt_encoder_bitrate(0, max_h264_bitrate(w, h, fps))};
  if (auto built = args.h264->factory(params)) {
    made.h264 = std::move(*built);
    made.h264_params = params;
    log::debug(kFirstPictureTarget, "first picture: encoder built",
               {first_picture_ms(args.timeline_start),
                {"codec", "h264"},
                {"width", w},
                {"height", h},
                {"ahead", true}});
  }
  return made;
}

void run_prepared_screen(ScreenPrepareArgs args, std::shared_ptr<ScreenGate> gate) {
  PreparedScreen made = prepare_screen(args);
  auto loop = gate->wait();
  if (!loop) {
    made = {};
    log::debug(kFirstPictureTarget, "first picture: capture closed unused",
               {first_picture_ms(args.timeline_start)});
    return;
  }
  if (loop->timeline_start == Clock::time_point{}) loop->timeline_start = args.timeline_start;
  run_screen_loop_prepared(std::move(*loop), std::move(made));
}

void run_screen_loop(ScreenLoopArgs args) { run_screen_loop_prepared(std::move(args), {}); }

void run_screen_loop_prepared(ScreenLoopArgs args, PreparedScreen prepared) {
  ScreenControl& ctl = *args.control;
  ScreenUnitQueue& units = *args.units;
  FirstPicture first{args.timeline_start == Clock::time_point{} ? Clock::now()
                                                                : args.timeline_start};
  const bool ready = prepared.source != nullptr;
  std::unique_ptr<CaptureSource> source =
      ready ? std::move(prepared.source) : args.capture_factory();
  if (!ready) {
    const CaptureSize size = source->size();
    log::debug(kFirstPictureTarget, "first picture: capture opened",
               {first_picture_ms(first.start),
                {"width", size.width},
                {"height", size.height},
                {"ahead", false}});
  }
  auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(args.frame_rate, 1)));
  const Clock::time_point start = Clock::now();

  std::optional<H264Path> h264;
  if (args.h264) {
    h264.emplace();
    h264->factory = args.h264->factory;
    h264->frame_rate = args.h264->frame_rate;
    h264->origin = start;
    h264->adapt.window_start = start;
    h264->adapt.warn_limited = [&h264](const std::string& message, const MediaError& e) {
      h264->warnings.warn(message, e.display());
    };
    if (prepared.h264) {
      h264->prepared = std::move(prepared.h264);
      h264->prepared_params = prepared.h264_params;
    }
  } else {
    // Deflate frames of a controller that asked for H.264 are then not taken for stale units.
    ctl.h264_unavailable.store(1);
  }
  std::optional<QfhcPath> qfhc;
  if (args.qfhc) {
    qfhc.emplace();
    qfhc->factory = args.qfhc;
    qfhc->origin = start;
    qfhc->adapt.window_start = start;
  }
  std::optional<WebRtcVideoFeed> webrtc;
  if (args.webrtc) webrtc.emplace(*args.webrtc);
  prepared = {};  // an encoder nobody takes goes now

  WarnLimiter warnings{kTarget};
  CursorWarn cursor_warn = [&warnings](std::string_view message, const MediaError& e) {
    warnings.warn(std::string(message), e.display());
  };
  std::optional<Frame> previous;
  std::shared_ptr<const std::vector<std::uint8_t>> last_deflate;
  Clock::time_point last_deflate_sent{};
  bool last_was_stream = false;
  bool webrtc_shown = false;
  // Until the first unit is out, a turn that only waits for the controller keeps its frame and
  // looks again shortly, instead of waiting in the source for a change: the first picture then
  // leaves as soon as the controller has announced its codec. The waits end by themselves.
  std::optional<Frame> kept;
  constexpr auto kAskAgain = std::chrono::milliseconds(2);
  UnitGate gate;
  // A stream picture waits for room: the next turn must not wait in the source for a change.
  bool waiting = false;

  for (;;) {
    if (!units.is_open()) return;
    const Clock::time_point t0 = Clock::now();
    const bool again = kept.has_value();
    auto captured = again ? std::expected<Frame, MediaError>(*std::exchange(kept, std::nullopt))
                          : (waiting ? source->capture_now() : source->capture());
    if (!captured) {
      warnings.warn("screen capture failed; retrying", captured.error().display());
      std::this_thread::sleep_for(args.timings.capture_retry);
      continue;
    }
    const Frame& frame = *captured;
    first.frame_captured(frame);
    bool changed = !previous || !frame.same_as(*previous);

    bool shows = webrtc ? webrtc->push(frame, changed, t0) : false;
    if (!shows && webrtc_shown) {
      // The channel resumes with a complete picture.
      previous.reset();
      ctl.keyframe_requested.store(1);
    }
    webrtc_shown = shows;

    bool stream = ctl.stream_mode.load() != 0;
    std::uint8_t choice = ctl.codec_choice.load();
    bool qfhc_active = qfhc && !shows && stream && choice == 2;
    bool h264_active = !qfhc_active && h264 && !shows && !h264->disabled && stream && choice != 2;
    if (last_was_stream && !qfhc_active && !h264_active) previous.reset();
    last_was_stream = qfhc_active || h264_active;
    if (qfhc_active && h264) h264->prepared.reset();  // made ready for a codec not chosen

    if (qfhc_active || h264_active) {
      bool halve = should_halve(frame.width(), frame.height(), ctl.view_size.load());
      Picture p{frame, changed, previous.has_value(), halve, t0, first, again};
      Turn turn = qfhc_active ? run_qfhc_path(*qfhc, ctl, units, gate, p)
                              : run_h264_path(*h264, ctl, units, gate, p, args.timings);
      if (turn == Turn::End) return;
      waiting = qfhc_active ? qfhc->pending : h264->pending;
      previous = frame;
      if (h264_active && h264->waited && !first.sent) kept = frame;
    } else {
      waiting = false;
      bool stream_may_come = qfhc || (h264 && !h264->disabled);
      if (stream_may_come && !previous && !shows && t0 - start < args.timings.deflate_hold) {
        // A controller that announces stream mode right away is spared a large first frame.
        if (!first.sent) kept = frame;
      } else if (shows) {
      } else if (changed) {
        auto unit = encode_deflate_frame(frame);
        if (!unit) {
          warnings.warn("frame encode failed", unit.error().display());
          previous.reset();
        } else if (unit->size() > kMaxUnitBytes) {
          warnings.warn("encoded frame too large to send; skipped", byte_count(unit->size()));
          previous.reset();
        } else {
          last_deflate = std::make_shared<const std::vector<std::uint8_t>>(std::move(*unit));
          if (!units.send_blocking({ScreenUnit::Kind::Deflate, last_deflate})) return;
          last_deflate_sent = Clock::now();
          first.unit_sent(ScreenUnit::Kind::Deflate, last_deflate->size(), 0);
          previous = frame;
        }
      } else if (last_deflate && Clock::now() - last_deflate_sent >= args.deflate_refresh) {
        if (!units.send_blocking({ScreenUnit::Kind::Deflate, last_deflate})) return;
        last_deflate_sent = Clock::now();
      }
    }

    if (args.cursor) encode_cursor_shape(*source, *args.cursor, cursor_warn);
    if (kept) {
      std::this_thread::sleep_for(kAskAgain);
      continue;
    }
    // A picture that waits for room goes the moment the last unit is written, within the turn's
    // interval; otherwise the turn is paced as usual.
    if (waiting && !gate.open() && gate.wait_until(t0 + interval) && units.has_room()) continue;
    auto spent = Clock::now() - t0;
    if (spent < interval) std::this_thread::sleep_for(interval - spent);
  }
}

}  // namespace qfh::media
