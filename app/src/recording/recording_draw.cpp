// Drawing a `Frames` recording: the session's pictures as JPEG slots of its AVI file.
#include "recording/recording.hpp"

#include <algorithm>
#include <limits>

#include "qfh/media/jpeg.hpp"

namespace qfh::app {

namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "×" + std::to_string(h);
}

// One picture into the sink; an error ends the drawing (the caller notes it).
std::expected<void, std::string> draw_picture(FrameSink& sink, std::uint64_t limit,
                                              base::ByteView bgra, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t slot) {
  if (!sink.writer) {
    if (!sink.file.is_open()) return std::unexpected(std::string("no file"));
    RecordingFile file = std::move(sink.file);
    if (auto h = write_avi_header(file.fd(), width, height); !h) return std::unexpected(h.error());
    sink.writer.emplace();
    sink.writer->file = std::move(file);
    sink.writer->width = width;
    sink.writer->height = height;
  } else if (sink.writer->width != width || sink.writer->height != height) {
    return std::unexpected("the screen changed from " +
                           size_text(sink.writer->width, sink.writer->height) + " to " +
                           size_text(width, height) + "; an AVI holds one size");
  }
  AviWriter& w = *sink.writer;
  if (bgra.size() != std::uint64_t{width} * height * 4)
    return std::unexpected(std::to_string(bgra.size()) + " bytes for " + size_text(width, height));
  // A picture for a slot already filled (or older than the first one) is dropped; it is not
  // encoded, since it would not be written anyway.
  const std::uint32_t base_slot = sink.base_slot.value_or(slot);
  if (slot < base_slot) return {};
  const std::uint32_t relative = slot - base_slot;
  if (sink.base_slot && relative < w.chunk_count) return {};
  if (auto e = media::encode_jpeg(bgra, width, height, media::JpegInput::Bgrx, kAviJpegQuality,
                                  sink.jpeg);
      !e)
    return std::unexpected(e.error());
  sink.base_slot = base_slot;
  const std::uint64_t chunks = std::uint64_t{relative} - w.chunk_count + 1;
  if (chunks * 16 + sink.jpeg.size() + w.size > limit)
    return std::unexpected(std::string("the file reached the AVI size limit (1.9 GB)"));
  while (w.chunk_count < relative)
    if (auto c = write_avi_chunk(w, {}); !c) return c;
  return write_avi_frame(w, sink.jpeg);
}

}  // namespace

void record_frame(RecordingArea& area, base::ByteView bgra, std::uint32_t width,
                  std::uint32_t height) {
  record_frame_at(area, bgra, width, height, std::chrono::steady_clock::now());
}

namespace {

// One picture of the time `now` into a running recording, the area's lock held. The first
// problem ends the drawing for good and becomes a moment.
void draw_into(SessionRecording& rec, std::uint64_t limit, base::ByteView bgra, std::uint32_t width,
               std::uint32_t height, std::chrono::steady_clock::time_point now) {
  const std::uint64_t ms = elapsed_ms(rec.start_instant, now);
  const std::uint64_t slot64 = ms / kAviSlotMs;
  const auto slot = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(slot64, std::numeric_limits<std::uint32_t>::max()));
  auto* sink = std::get_if<FrameSink>(&rec.sink);
  if (sink == nullptr || width == 0 || height == 0 || sink->stopped) return;
  auto drawn = draw_picture(*sink, limit, bgra, width, height, slot);
  if (drawn) return;
  sink->stopped = true;
  rec.events.push_back(Moment{"recording stopped early: " + drawn.error(), ms});
}

}  // namespace

void record_frame_at(RecordingArea& area, base::ByteView bgra, std::uint32_t width,
                     std::uint32_t height, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(area.mutex);
  auto& rec = area.current;
  if (!rec) return;
  draw_into(*rec, area.avi_size_limit, bgra, width, height, now);
}

void record_start_picture(RecordingArea& area, std::uint64_t id, const media::Frame& shown) {
  std::lock_guard lock(area.mutex);
  auto& rec = area.current;
  if (!rec || rec->id != id) return;
  // A picture of the session that came first is newer than this one and holds the start.
  const auto* sink = std::get_if<FrameSink>(&rec->sink);
  if (sink == nullptr || sink->base_slot) return;
  draw_into(*rec, area.avi_size_limit, shown.pixels(), shown.width(), shown.height(),
            rec->start_instant);
}

std::expected<void, std::string> pad_to_stop(FrameSink& sink, std::uint64_t limit,
                                             std::uint64_t stop_ms) {
  if (!sink.writer || !sink.base_slot || sink.stopped) return {};
  AviWriter& w = *sink.writer;
  // The slot boundary nearest the stop; slots before the first picture are not in the file.
  const std::uint64_t end_slot = (stop_ms + kAviSlotMs / 2) / kAviSlotMs;
  if (end_slot <= *sink.base_slot) return {};
  std::uint64_t chunks = end_slot - *sink.base_slot;
  // Within the size limit, counted as for a picture (16 bytes a chunk), and the 32-bit count.
  const std::uint64_t room = w.size < limit ? (limit - w.size) / 16 : 0;
  chunks = std::min({chunks, std::uint64_t{w.chunk_count} + room,
                     std::uint64_t{std::numeric_limits<std::uint32_t>::max()}});
  while (w.chunk_count < chunks)
    if (auto c = write_avi_chunk(w, {}); !c) return c;
  return {};
}

}  // namespace qfh::app
