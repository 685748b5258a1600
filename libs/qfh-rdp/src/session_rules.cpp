// What the session decides from the library's callbacks: when a picture is published, the
// checks on a reactivation and a resize, and the end of the session.
#include "qfh/rdp/client.hpp"

#include "desktop_size.hpp"
#include "qfh/base/log.hpp"

namespace qfh::rdp {

namespace {

constexpr std::string_view kLog = "qfh_rdp::client";
constexpr std::uint32_t kMaxDesktop = 8192;
constexpr std::uint32_t kMinChunk = 1600;
constexpr std::uint32_t kMaxChunk = 16256;

}  // namespace

std::string unusable_size(std::uint32_t w, std::uint32_t h) {
  return "the server announced an unusable desktop size " + std::to_string(w) + "x" +
         std::to_string(h);
}

bool usable_size(std::uint32_t w, std::uint32_t h) {
  return w >= 1 && w <= kMaxDesktop && h >= 1 && h <= kMaxDesktop;
}

SessionRules::SessionRules(std::shared_ptr<PictureWatch> pictures,
                           std::shared_ptr<base::BoundedQueue<RdpEvent>> events, RdpTimings timings,
                           Clock::time_point now)
    : pictures_(std::move(pictures)),
      events_(std::move(events)),
      timings_(timings),
      next_publish_(now) {}

void SessionRules::maybe_publish(const ImageView& image, Clock::time_point now) {
  if (dirty_ && now >= next_publish_) publish(image, now);
}

void SessionRules::publish(const ImageView& image, Clock::time_point now) {
  dirty_ = false;
  next_publish_ = now + timings_.publish_interval;
  const std::size_t row = std::size_t{image.width} * 4;
  const std::size_t n = row * image.height;
  const std::size_t stride = image.stride == 0 ? row : image.stride;
  // The last row need not carry the stride's padding.
  const std::size_t needed = image.height == 0 ? 0 : stride * (image.height - 1) + row;
  if (image.data == nullptr || stride < row || image.size < needed) {
    log::warn(kLog, "framebuffer smaller than its size; picture skipped");
    return;
  }
  std::vector<std::uint8_t> bytes(n);
  if (stride == row) {
    std::memcpy(bytes.data(), image.data, n);
  } else {
    for (std::size_t y = 0; y < image.height; ++y)
      std::memcpy(bytes.data() + y * row, image.data + y * stride, row);
  }
  auto frame = media::Frame::create(image.width, image.height, std::move(bytes));
  if (!frame) {
    log::warn(kLog, "picture skipped", {{"e", frame.error().display()}});
    return;
  }
  pictures_->set(PictureState{std::move(*frame), false});
}

std::optional<SessionRules::Clock::time_point> SessionRules::next_wake() const {
  std::optional<Clock::time_point> out;
  if (dirty_) out = next_publish_;
  if (deadline_ && (!out || *deadline_ < *out)) out = deadline_;
  return out;
}

void SessionRules::send_event(RdpEvent event) {
  if (events_->try_send(std::move(event))) return;
  if (events_->is_open()) log::debug(kLog, "event dropped: the consumer is not keeping up");
}

void SessionRules::pointer_image(std::expected<media::CursorShape, media::MediaError> shape) {
  if (!shape) {
    log::debug(kLog, "unusable pointer image", {{"e", shape.error().display()}});
    return;
  }
  send_event(event::CursorShape{std::move(*shape)});
}

void SessionRules::left_active(Clock::time_point now) {
  if (!deadline_) deadline_ = now + timings_.reactivation_limit;
}

std::optional<std::string> SessionRules::check_deadline(Clock::time_point now) const {
  if (deadline_ && now >= *deadline_)
    return "reactivation failed: the server did not complete it in time";
  return std::nullopt;
}

std::variant<std::monostate, std::string, SessionRules::Resize> SessionRules::reactivated(
    std::uint32_t chunk_size, std::uint32_t width, std::uint32_t height, std::uint16_t image_width,
    std::uint16_t image_height) {
  deadline_.reset();
  if (chunk_size < kMinChunk || chunk_size > kMaxChunk)
    return std::string("the server sent an invalid channel chunk size");
  if (!usable_size(width, height)) return unusable_size(width, height);
  dirty_ = true;
  if (width == image_width && height == image_height) return std::monostate{};
  return Resize{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

void SessionRules::resized(std::uint16_t width, std::uint16_t height) {
  dirty_ = true;
  send_event(event::Resized{width, height});
}

bool SessionRules::finish(
    const ImageView& image, std::string reason, Clock::time_point now,
    const std::function<Clock::time_point(std::chrono::milliseconds)>& pause) {
  if (dirty_) publish(image, now);
  const auto until = now + timings_.closed_wait;
  RdpEvent closed{event::Closed{std::move(reason)}};
  for (;;) {
    if (events_->try_send(closed)) return true;
    if (!events_->is_open() || now >= until) return false;
    now = pause(std::chrono::milliseconds(10));
  }
}

}  // namespace qfh::rdp
