#include "controller/session_pictures.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "controller/session.hpp"
#include "controller/session_slots.hpp"
#include "core/app_handle.hpp"
#include "qfh/base/log.hpp"
#include "qfh/media/jpeg.hpp"
#include "qfh/media/units.hpp"
#include "recording/recording.hpp"

namespace qfh::app {

namespace asio = base::asio;

struct FrameWatch::State {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit State(base::Executor e) : ex(std::move(e)) {}

  // Wakes every parked wait; call with `mutex` held, the signals are sent after unlocking.
  std::vector<std::weak_ptr<Signal>> take_waiters() { return std::exchange(waiters, {}); }
  static void wake(std::vector<std::weak_ptr<Signal>>& taken) {
    for (auto& w : taken)
      if (auto signal = w.lock()) signal->try_send(boost::system::error_code{});
  }

  base::Executor ex;
  std::mutex mutex;
  std::optional<Picture> value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Only the waiting task owns its signal: a wait given up, or destroyed with its runtime,
  // leaves an expired entry that is never woken.
  std::vector<std::weak_ptr<Signal>> waiters;
};

std::pair<FrameWatch::Sender, FrameWatch::Receiver> FrameWatch::make(base::Executor ex) {
  auto state = std::make_shared<State>(std::move(ex));
  state->senders = 1;
  Sender sender(state);
  Receiver receiver(state);  // counts itself
  return {std::move(sender), std::move(receiver)};
}

FrameWatch::Sender::Sender(const Sender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

FrameWatch::Sender& FrameWatch::Sender::operator=(const Sender& other) {
  if (this != &other) *this = Sender(other);
  return *this;
}

FrameWatch::Sender& FrameWatch::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameWatch::Sender::~Sender() { drop(); }

void FrameWatch::Sender::drop() {
  if (!state_) return;
  std::vector<std::weak_ptr<State::Signal>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) waiters = state_->take_waiters();
  }
  State::wake(waiters);  // the last sender gone: waits see the watch closed
  state_.reset();
}

bool FrameWatch::Sender::send(Picture picture) {
  if (!state_) return false;
  std::vector<std::weak_ptr<State::Signal>> waiters;
  std::optional<Picture> replaced;  // released outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    replaced = std::exchange(state_->value, std::move(picture));
    ++state_->version;
    waiters = state_->take_waiters();
  }
  State::wake(waiters);
  return true;
}

std::size_t FrameWatch::Sender::waiting() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(),
                                                [](const auto& w) { return !w.expired(); }));
}

FrameWatch::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

FrameWatch::Receiver::Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
}

FrameWatch::Receiver& FrameWatch::Receiver::operator=(const Receiver& other) {
  if (this != &other) *this = Receiver(other);
  return *this;
}

FrameWatch::Receiver& FrameWatch::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

FrameWatch::Receiver::~Receiver() { drop(); }

void FrameWatch::Receiver::drop() {
  if (!state_) return;
  std::optional<Picture> released;
  {
    std::lock_guard lock(state_->mutex);
    // The last receiver gone: nobody will take the picture, so it is not kept either.
    if (--state_->receivers == 0) released = std::exchange(state_->value, std::nullopt);
  }
  state_.reset();
}

base::Task<bool> FrameWatch::Receiver::changed() {
  if (!state_) co_return false;
  for (;;) {
    std::shared_ptr<State::Signal> signal;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) co_return true;
      if (state_->senders == 0) co_return false;
      std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
      signal = std::make_shared<State::Signal>(state_->ex, 1);
      state_->waiters.push_back(signal);
    }
    co_await signal->async_receive(asio::use_awaitable);
  }
}

std::optional<Picture> FrameWatch::Receiver::take() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  return state_->value;
}

std::optional<media::Frame> latest_session_picture(ClientSessionSlots& slots) {
  const std::uint64_t number = slots.current_session.get();
  auto decoded = slots.qfhc_decoder.with([&](DecoderSlot& s) -> std::optional<media::Frame> {
    if (s.session != number || !s.decoder || !s.decoder->has_picture()) return std::nullopt;
    const auto picture = s.decoder->picture();
    auto frame = media::Frame::create(s.decoder->width(), s.decoder->height(),
                                      std::vector<std::uint8_t>(picture.begin(), picture.end()));
    return frame ? std::optional(std::move(*frame)) : std::nullopt;
  });
  if (decoded) return decoded;
  std::optional<Picture> newest = slots.pictures.get().take();
  if (!newest) return std::nullopt;
  if (auto* frame = std::get_if<media::Frame>(&*newest)) return std::move(*frame);
  const auto& unit = std::get<DeflatePicture>(*newest).unit;
  if (!unit) return std::nullopt;
  auto inflated = media::decode_deflate_frame(*unit);
  return inflated ? std::optional(std::move(*inflated)) : std::nullopt;
}

void note_picture_drawn_elsewhere(ClientSessionSlots& slots) { slots.frame_missed.store(true); }

// ---- the presenter ----

namespace {

constexpr std::uint32_t kPartGrid = 16;

bool same_pixel(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 4) == 0; }

// The box that goes instead of the whole picture, when the page holds the one before and the
// box is at most half the picture. An unchanged picture still answers the page's pace: its
// smallest box goes.
std::optional<PictureRect> part_to_send(const FrameBuffers& buffers, base::ByteView bgra,
                                        std::uint32_t width, std::uint32_t height) {
  if (!buffers.shown_seq || buffers.shown_width != width || buffers.shown_height != height ||
      buffers.shown.size() != bgra.size())
    return std::nullopt;
  const PictureRect box =
      changed_rect(buffers.shown, bgra, width, height)
          .value_or(PictureRect{0, 0, std::min(width, kPartGrid), std::min(height, kPartGrid)});
  if (std::uint64_t{box.width} * box.height * 2 > std::uint64_t{width} * height)
    return std::nullopt;
  return box;
}

// The page's copy of the screen after it draws `box` of `bgra` (the whole of it when none).
void note_shown(FrameBuffers& buffers, base::ByteView bgra, std::uint32_t width,
                std::uint32_t height, const std::optional<PictureRect>& box, std::uint64_t seq) {
  if (!box) {
    buffers.shown.assign(bgra.begin(), bgra.end());
    buffers.shown_width = width;
    buffers.shown_height = height;
  } else {
    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t y = box->y; y < box->y + box->height; ++y) {
      const std::size_t at = y * stride + std::size_t{box->x} * 4;
      std::memcpy(buffers.shown.data() + at, bgra.data() + at, std::size_t{box->width} * 4);
    }
  }
  buffers.shown_seq = seq;
}

}  // namespace

std::optional<PictureRect> changed_rect(base::ByteView before, base::ByteView after,
                                        std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 4;
  if (before.size() < stride * height || after.size() < stride * height) return std::nullopt;
  std::uint32_t top = height, bottom = 0, left = width, right = 0;  // right and bottom: past
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* a = before.data() + y * stride;
    const std::uint8_t* b = after.data() + y * stride;
    if (std::memcmp(a, b, stride) == 0) continue;
    // Only what lies outside the box so far can widen it.
    std::uint32_t x0 = 0;
    while (x0 < left && same_pixel(a + std::size_t{x0} * 4, b + std::size_t{x0} * 4)) ++x0;
    std::uint32_t x1 = width;
    while (x1 > right && same_pixel(a + std::size_t{x1 - 1} * 4, b + std::size_t{x1 - 1} * 4)) --x1;
    left = std::min(left, x0);
    right = std::max(right, x1);
    top = std::min(top, y);
    bottom = y + 1;
  }
  if (top == height) return std::nullopt;
  auto up = [](std::uint32_t v, std::uint32_t limit) {
    return std::min(limit, (v + kPartGrid - 1) / kPartGrid * kPartGrid);
  };
  left -= left % kPartGrid;
  top -= top % kPartGrid;
  right = up(right, width);
  bottom = up(bottom, height);
  return PictureRect{left, top, right - left, bottom - top};
}

std::pair<FrameBuffers, bool> encode_and_emit_frame(AppHandle& app, FrameBuffers buffers,
                                                    const Picture& picture, std::uint64_t seq) {
  std::optional<media::Frame> inflated;
  const media::Frame* frame = std::get_if<media::Frame>(&picture);
  if (!frame) {
    const auto& unit = std::get<DeflatePicture>(picture).unit;
    if (!unit) return {std::move(buffers), false};
    auto decoded = media::decode_deflate_frame(*unit);
    if (!decoded) return {std::move(buffers), false};  // a bad unit is skipped silently
    inflated = std::move(*decoded);
    frame = &*inflated;
  }
  const std::uint32_t width = frame->width(), height = frame->height();
  if (auto state = controller_state(app); state && inflated) {
    auto& slots = state->client_session;
    if (auto ms = slots.first_picture.reach(slots.current_session.get(), FirstPictureStep::Decoded))
      log::debug(kFirstPictureTarget, "first picture: decoded",
                 {*ms, {"kind", "deflate"}, {"width", width}, {"height", height}});
  }
  const std::span<const std::uint8_t> bgra = frame->pixels();

  if (auto state = controller_state(app)) record_frame(state->recording, bgra, width, height);

  const std::optional<PictureRect> part = part_to_send(buffers, bgra, width, height);
  const PictureRect box = part.value_or(PictureRect{0, 0, width, height});
  auto& rgb = buffers.rgb;
  rgb.resize(std::size_t{box.width} * box.height * 3);
  std::uint8_t* out = rgb.data();
  for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
    const std::uint8_t* in = bgra.data() + (std::size_t{y} * width + box.x) * 4;
    for (std::uint32_t x = 0; x < box.width; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }

  auto encoded = media::encode_jpeg(rgb, box.width, box.height, media::JpegInput::Rgb,
                                    kFrameJpegQuality, buffers.jpeg);
  if (!encoded) {
    buffers.shown_seq.reset();
    return {std::move(buffers), false};
  }
  base64_encode_into(buffers.jpeg, buffers.text);

  base::Json payload = base::Json::object();
  payload["seq"] = seq;
  payload["width"] = width;
  payload["height"] = height;
  payload["jpeg_base64"] = std::move(buffers.text);
  if (part) {
    payload["x"] = part->x;
    payload["y"] = part->y;
    payload["base"] = *buffers.shown_seq;
  }
  const bool emitted = app.emit_to("main", "qfh://frame", payload);
  // The text goes back into its buffer, so its room is kept for the next picture.
  buffers.text = std::move(payload["jpeg_base64"].get_ref<std::string&>());
  if (emitted)
    note_shown(buffers, bgra, width, height, part, seq);
  else
    buffers.shown_seq.reset();
  return {std::move(buffers), emitted};
}

namespace {

base::Task<void> sleep_until(base::Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

base::Task<void> frame_presenter_task(std::shared_ptr<AppHandle> app, FrameWatch::Receiver pictures,
                                      std::shared_ptr<base::Notify> frame_ack,
                                      std::shared_ptr<SessionCounters> counters,
                                      asio::thread_pool& blocking_pool, PresenterTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<ControllerState> state = controller_state(*app);
  FrameBuffers buffers;
  std::uint64_t seq = 0;
  base::Clock::time_point next_paced = base::Clock::now();
  for (;;) {
    if (!co_await pictures.changed()) co_return;
    if (frame_ack) {
      co_await (frame_ack->wait() || base::sleep_for(timings.ack_wait));
    } else {
      co_await base::sleep_for(timings.ack_wait);
    }
    const std::uint32_t rate = state ? state->client_session.viewer_frame_rate.load() : 0;
    if (rate != 0) co_await sleep_until(next_paced);
    std::optional<Picture> picture = pictures.take();
    if (!picture) continue;
    // The page could not draw a part, or another path drew over the canvas: its copy of the
    // screen is unknown until a whole one.
    if (state && state->client_session.frame_missed.exchange(false)) buffers.shown_seq.reset();

    auto step = [app, buffers = std::move(buffers), picture = std::move(*picture), seq]() mutable {
      return encode_and_emit_frame(*app, std::move(buffers), picture, seq);
    };
    std::pair<FrameBuffers, bool> done;
    try {
      done = co_await base::run_blocking(blocking_pool, std::move(step));
    } catch (...) {
      co_return;  // the step failed inside: the session goes on without pictures
    }
    buffers = std::move(done.first);
    if (done.second && counters) counters->pictures_shown.fetch_add(1);
    ++seq;
    if (rate != 0) next_paced = base::Clock::now() + std::chrono::microseconds(1'000'000 / rate);
  }
}

// ---- the statistics ----

namespace {

constexpr const char* kSessionTarget = "app_lib::session";
// The page's figures count for the summary while they are at most this many periods old.
constexpr int kPageFiguresFresh = 3;

// A 32-bit float as its shortest decimal form, so 0.1f shows as 0.1 rather than as the
// nearest double of the float.
base::Json json_f32(float value) {
  if (!std::isfinite(value)) return base::Json(nullptr);
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc{}) return base::Json(static_cast<double>(value));
  double out = 0;
  std::from_chars(text, end, out);
  return base::Json(out);
}

base::Json host_report_json(const HostReportView& r) {
  base::Json out = base::Json::object();
  out["captured_fps"] = r.captured_fps;
  out["encoded_fps"] = r.encoded_fps;
  out["skipped_fps"] = r.skipped_fps;
  out["encode_ms"] = json_f32(r.encode_ms);
  out["kbps_out"] = r.kbps_out;
  return out;
}

std::string host_report_debug(const std::optional<HostReportView>& r) {
  if (!r) return "None";
  return fmt::format(
      "Some(HostReport {{ captured_fps: {}, encoded_fps: {}, skipped_fps: {}, encode_ms: {}, "
      "kbps_out: {} }})",
      r->captured_fps, r->encoded_fps, r->skipped_fps, r->encode_ms, r->kbps_out);
}

std::uint64_t ms_of(base::Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

base::Task<void> stats_task(std::shared_ptr<AppHandle> app,
                            std::shared_ptr<SessionCounters> counters, StatsTimings timings) {
  const std::shared_ptr<ControllerState> state = controller_state(*app);
  std::optional<base::Clock::time_point> stall_start;
  std::optional<std::string> issue;
  std::uint32_t issue_count = 0;
  std::uint32_t countdown = timings.summary_ticks;
  // Missed ticks are delayed: after a late tick the next one comes a whole period later.
  base::Clock::time_point next = base::Clock::now() + timings.period;
  for (;;) {
    co_await sleep_until(next);
    const auto now = base::Clock::now();
    next += timings.period;
    if (next < now) next = now + timings.period;

    std::optional<base::Clock::duration> silence;
    {
      std::lock_guard lock(counters->last_message_mutex);
      if (counters->last_message)
        silence = std::max(base::Clock::duration::zero(), now - *counters->last_message);
    }
    const bool stalled =
        counters->probes_enabled.load() && silence && *silence >= timings.stall_after;
    if (stalled && !stall_start) {
      stall_start = now;
      log::warn(kSessionTarget, "the connection to the host stalled",
                {{"silent_ms", static_cast<unsigned long long>(ms_of(*silence))}});
    } else if (!stalled && stall_start) {
      const auto lasted = ms_of(std::max(base::Clock::duration::zero(), now - *stall_start)) +
                          static_cast<std::uint64_t>(timings.stall_after.count());
      stall_start.reset();
      log::warn(kSessionTarget, "the connection to the host recovered from a stall",
                {{"lasted_ms", static_cast<unsigned long long>(lasted)}});
    }

    const std::uint64_t decode_count = counters->decode_count.exchange(0);
    const std::uint64_t decode_time = counters->decode_time_us.exchange(0);
    const std::uint64_t shown = counters->pictures_shown.exchange(0);
    const std::uint64_t received = counters->units_received.exchange(0);
    const std::uint64_t bytes = counters->bytes_received.exchange(0);
    const std::uint64_t rtt_us = counters->last_rtt_us.load();
    std::optional<HostReportView> report;
    {
      std::lock_guard lock(counters->report_mutex);
      report = counters->host_report;
    }

    // An H.264 session's pictures are decoded by the page itself, so they are not judged here.
    std::optional<std::string> now_issue;
    const bool h264 = state && state->client_session.h264_chosen.load();
    if (report && !stalled && !h264) {
      if (report->captured_fps == 0)
        now_issue = "The host is not capturing its screen (locked, or a Windows prompt?)";
      else if (report->encoded_fps != 0 && shown == 0)
        now_issue = "The picture stopped updating";
    }
    if (now_issue && issue == now_issue) {
      if (++issue_count == timings.issue_seconds)
        log::warn(kSessionTarget, "the picture stopped",
                  {{"issue", *issue},
                   log::Field::plain("host", host_report_debug(report)),
                   {"fps_received", static_cast<unsigned long long>(received)}});
    } else if (now_issue) {
      issue = std::move(now_issue);
      issue_count = 1;
    } else {
      if (issue && issue_count >= timings.issue_seconds)
        log::warn(kSessionTarget, "the picture is updating again",
                  {{"issue", *issue}, {"lasted_s", issue_count}});
      issue.reset();
      issue_count = 0;
    }

    const std::uint64_t kbps = bytes * 8 / 1000;
    if (--countdown == 0) {
      countdown = timings.summary_ticks;
      std::uint64_t logged_shown = shown;
      std::uint64_t logged_decode_us = decode_time / std::max<std::uint64_t>(decode_count, 1);
      // The page decodes H.264 itself: the summary says what its line showed, while it shows.
      std::optional<PageFigures> page;
      if (h264 && state) page = state->client_session.page_figures.get();
      if (page && now - page->at <= kPageFiguresFresh * timings.period) {
        logged_shown = page->fps_shown;
        logged_decode_us = page->decode_us;
      }
      log::info(kSessionTarget, "session",
                {{"fps_shown", static_cast<unsigned long long>(logged_shown)},
                 {"fps_received", static_cast<unsigned long long>(received)},
                 {"kbps_in", static_cast<unsigned long long>(kbps)},
                 {"rtt_ms", static_cast<unsigned long long>(rtt_us / 1000)},
                 {"decode_us", static_cast<unsigned long long>(logged_decode_us)},
                 log::Field::plain("host", host_report_debug(report))});
    }

    base::Json stats = base::Json::object();
    stats["fps_shown"] = shown;
    stats["fps_received"] = received;
    stats["kbps_in"] = kbps;
    stats["decode_ms"] = decode_count == 0 ? base::Json(nullptr)
                                           : json_f32(static_cast<float>(decode_time) /
                                                      static_cast<float>(decode_count) / 1000.0f);
    stats["rtt_ms"] =
        rtt_us == 0 ? base::Json(nullptr) : json_f32(static_cast<float>(rtt_us) / 1000.0f);
    stats["host"] = report ? host_report_json(*report) : base::Json(nullptr);
    stats["stalled_ms"] = stalled ? base::Json(ms_of(*silence)) : base::Json(nullptr);
    stats["picture"] =
        issue && issue_count >= timings.issue_seconds ? base::Json(*issue) : base::Json(nullptr);
    app->emit_to("main", "qfh://stats", stats);
  }
}

}  // namespace qfh::app
