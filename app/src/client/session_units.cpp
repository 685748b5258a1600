#include "client/session_units.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/app_handle.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/media/units.hpp"
#include "recording/recording.hpp"
#include "controller/session_slots.hpp"
#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"

namespace qfh::app {

namespace {

bool backlogged(const shell::Channel& channel) {
  return channel.queued_bytes() > kChannelBacklogLimit;
}

// The changed rectangles in pixels, kept inside the picture.
std::vector<QfhcRect> inside(const std::vector<codec::BlockRect>& changed, std::uint32_t width,
                             std::uint32_t height) {
  std::vector<QfhcRect> out;
  out.reserve(changed.size());
  for (const auto& r : changed) {
    if (r.x >= width || r.y >= height) continue;
    out.push_back({r.x, r.y, std::min(r.w, width - r.x), std::min(r.h, height - r.y)});
  }
  return out;
}

const char* unit_kind(transport::ChunkKind kind) {
  switch (kind) {
    case transport::ChunkKind::DeflateFrame:
      return "deflate";
    case transport::ChunkKind::H264Unit:
      return "h264";
    case transport::ChunkKind::QfhcUnit:
      return "qfhc";
    case transport::ChunkKind::FileData:
      break;
  }
  return "file";
}

// Raw deflate into at most `limit` bytes; none on an error or a longer stream.
std::optional<base::Bytes> inflate_at_most(base::ByteView data, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  base::Bytes out(limit);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (r != Z_STREAM_END && r != Z_BUF_ERROR && r != Z_OK) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

bool KeyframeThrottle::due(base::Clock::time_point now) {
  if (last && now - *last <= std::chrono::seconds(1)) return false;
  last = now;
  return true;
}

ScreenUnits::ScreenUnits(AppHandle& app, std::uint64_t number,
                         std::shared_ptr<SessionCounters> counters, FrameWatch::Sender frames)
    : app_(app),
      state_(controller_state(app)),
      number_(number),
      counters_(std::move(counters)),
      frames_(std::move(frames)) {
  state_->client_session.first_picture.start(number_);
}

bool ScreenUnits::take(transport::Chunk chunk, base::Clock::time_point now) {
  media::ChunkReassembler* reassembler = nullptr;
  switch (chunk.kind) {
    case transport::ChunkKind::DeflateFrame:
      reassembler = &deflate_;
      break;
    case transport::ChunkKind::H264Unit:
      reassembler = &h264_;
      break;
    case transport::ChunkKind::QfhcUnit:
      reassembler = &qfhc_;
      break;
    case transport::ChunkKind::FileData:
      return false;
  }
  counters_->bytes_received.fetch_add(chunk.data.size());
  auto pushed = reassembler->push(chunk.id, chunk.index, chunk.last, std::move(chunk.data));
  if (!pushed || !*pushed) return false;  // a reassembly error is dropped; an open unit waits
  counters_->units_received.fetch_add(1);
  base::Bytes unit = std::move(**pushed);
  if (auto ms = state_->client_session.first_picture.reach(number_, FirstPictureStep::Received))
    log::debug(kFirstPictureTarget, "first picture: first unit received",
               {*ms, {"kind", unit_kind(chunk.kind)}, {"bytes", unit.size()}});
  switch (chunk.kind) {
    case transport::ChunkKind::DeflateFrame:
      frames_.send(DeflatePicture{std::make_shared<const base::Bytes>(std::move(unit))});
      return false;
    case transport::ChunkKind::H264Unit:
      return route_h264(std::move(unit));
    default:
      return route_qfhc(std::move(unit), now);
  }
}

bool ScreenUnits::route_h264(base::Bytes unit) {
  auto& slots = state_->client_session;
  auto channel = slots.video_channel.with([&](VideoSlot& s) -> std::shared_ptr<shell::Channel> {
    if (s.session == number_ && s.channel) return s.channel;
    s.h264_missed = number_;
    return nullptr;
  });
  if (!channel) return false;
  const bool key = !unit.empty() && (unit[0] & 1) != 0;
  if (backlogged(*channel)) {
    h264_held_back_ = true;
    h264_key_asked_ = false;
    return false;
  }
  if (h264_held_back_ && !key) {
    // Below the limit again: a delta unit would decode against what the page never got.
    const bool ask = !h264_key_asked_;
    h264_key_asked_ = true;
    return ask;
  }
  h264_held_back_ = false;
  if (channel->send(base::ByteView(unit.data(), unit.size()))) note_picture_drawn_elsewhere(slots);
  if (auto ms = slots.first_picture.reach(number_, FirstPictureStep::HandedOver))
    log::debug(kFirstPictureTarget, "first picture: first unit handed to the page",
               {*ms, {"keyframe", key}});
  return false;
}

bool ScreenUnits::route_qfhc(base::Bytes unit, base::Clock::time_point started) {
  auto& slots = state_->client_session;
  bool problem = false;
  if (unit.size() < media::QfhcUnit::kHeaderSize) {
    problem = true;
  } else {
    const std::uint32_t sw = base::load_be32(unit.data()), sh = base::load_be32(unit.data() + 4);
    slots.source_size.store((std::uint64_t{sw} << 32) | sh);
    const std::span<const std::uint8_t> packet(unit.data() + 8, unit.size() - 8);
    bool shown = false;
    // The channel is read and sent to with the decoder held, as a subscription does: the page
    // gets the pictures in the order they were decoded, and none between the two.
    slots.qfhc_decoder.with([&](DecoderSlot& s) {
      if (s.session != number_ || !s.decoder) return;
      auto channel =
          slots.qfhc_channel.with([&](ChannelSlot& c) -> std::shared_ptr<shell::Channel> {
            return c.session == number_ ? c.channel : nullptr;
          });
      auto decoded = s.decoder->decode_packet(packet);
      if (!decoded) {
        problem = decoded.error().kind != codec::CodecError::Kind::UnsupportedVersion;
        return;
      }
      if (!s.decoder->has_picture()) return;
      const auto picture = s.decoder->picture();
      const auto w = s.decoder->width(), h = s.decoder->height();
      if (auto ms = slots.first_picture.reach(number_, FirstPictureStep::Decoded))
        log::debug(kFirstPictureTarget, "first picture: decoded",
                   {*ms, {"kind", "qfhc"}, {"width", w}, {"height", h}});
      record_frame(state_->recording, base::ByteView(picture.data(), picture.size()), w, h);
      shown = true;
      if (!channel) return;
      if (backlogged(*channel)) {
        qfhc_held_back_ = true;
        return;
      }
      // After skipped deliveries the page gets the whole picture as a key picture.
      // So does a page that could not draw the last one (a delivery that did not inflate).
      const bool whole = slots.qfhc_whole_next.exchange(false) || qfhc_held_back_;
      qfhc_held_back_ = false;
      const base::Bytes delivery =
          whole ? build_qfhc_delivery(base::ByteView(picture.data(), picture.size()), w, h, sw, sh,
                                      decoded->quality, true, {QfhcRect{0, 0, w, h}})
                : build_qfhc_delivery(base::ByteView(picture.data(), picture.size()), w, h, sw, sh,
                                      decoded->quality, decoded->keyframe,
                                      inside(decoded->changed, w, h));
      if (channel->send(base::ByteView(delivery.data(), delivery.size())))
        note_picture_drawn_elsewhere(slots);
    });
    if (shown) counters_->pictures_shown.fetch_add(1);
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - started).count();
  counters_->decode_count.fetch_add(1);
  counters_->decode_time_us.fetch_add(spent > 0 ? static_cast<std::uint64_t>(spent) : 0);
  return problem && decode_requests_.due(started);
}

std::optional<media::CursorShape> cursor_shape_of(const transport::msg::CursorImage& image) {
  if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
    return std::nullopt;
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  auto pixels = inflate_at_most(base::ByteView(image.image.data(), image.image.size()), size + 1);
  if (!pixels) return std::nullopt;
  auto shape = media::CursorShape::create(image.width, image.height, image.hot_x, image.hot_y,
                                          std::move(*pixels));
  if (!shape) return std::nullopt;
  return std::move(*shape);
}

}  // namespace qfh::app
