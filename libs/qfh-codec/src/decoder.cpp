#include "qfh/codec/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace qfh::codec {

QfhcDecoder::QfhcDecoder() : QfhcDecoder(std::min<std::uint64_t>(BandWorkers::processors(), 8)) {}
QfhcDecoder::QfhcDecoder(std::uint64_t threads)
    : threads_(std::clamp<std::uint64_t>(threads, 1, 8)),
      workers_(std::make_unique<BandWorkers>(
          std::min<std::uint64_t>(threads_, BandWorkers::processors()))) {}

std::expected<DecodedPacket, CodecError> QfhcDecoder::decode_packet(
    std::span<const std::uint8_t> packet) {
  auto r = apply(packet);
  waiting_for_keyframe_ = !r.has_value();
  return r;
}

std::expected<DecodedPacket, CodecError> QfhcDecoder::apply(std::span<const std::uint8_t> packet) {
  last_run_parallel_ = false;
  auto header = read_header(packet);
  if (!header) return std::unexpected(header.error());
  const PacketHeader& h = *header;
  const Geometry g = Geometry::make(h.width, h.height, h.block_size);
  const bool keyframe = h.keyframe();
  if (keyframe) {
    if (h.block_count != g.blocks())
      return std::unexpected(CodecError::malformed("a keyframe carries every block"));
  } else {
    if (!has_picture_) return std::unexpected(CodecError::need_keyframe("no keyframe yet"));
    if (waiting_for_keyframe_)
      return std::unexpected(CodecError::need_keyframe("waiting for a keyframe"));
    if (!(g == geo_))
      return std::unexpected(
          CodecError::need_keyframe("the frame or block size changed without a keyframe"));
    if (h.sequence != expected_sequence_)
      return std::unexpected(
          CodecError::need_keyframe("packet " + std::to_string(h.sequence) + " came, " +
                                    std::to_string(expected_sequence_) + " was expected"));
    if (h.block_count > g.blocks())
      return std::unexpected(CodecError::malformed("more blocks than the frame has"));
  }
  if (auto ok = read_layout(packet, h, g, layout_); !ok) return std::unexpected(ok.error());

  bool replaced = false;
  if (!keyframe && h.version >= 2 && previous_copy_.empty()) previous_copy_ = picture_;
  if (keyframe && !(has_picture_ && g == geo_)) {
    picture_.assign(std::size_t{g.width} * g.height * 4, 0);
    previous_copy_.clear();
    previous_copy_.shrink_to_fit();
    replaced = true;
  }

  std::uint64_t changed_pixels = 0;
  for (auto b : layout_.blocks) {
    const auto r = g.rect(b);
    changed_pixels += std::uint64_t{r.w} * r.h;
  }

  const std::size_t stride = std::size_t{g.width} * 4;
  std::vector<BandDecodeJob> jobs(layout_.bands.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& band = layout_.bands[i];
    auto& j = jobs[i];
    if (!buffer_pool_.empty()) {
      j.buffer = std::move(buffer_pool_.back());
      buffer_pool_.pop_back();
    }
    j.payload = band.payload;
    j.compression = band.compression;
    j.raw_size = band.raw_size;
    j.blocks = std::span<const std::uint32_t>(layout_.blocks).subspan(band.first, band.count);
    j.first_row = band.first_row * g.block_size;
    const std::uint32_t end_row = std::min(g.height, (band.last_row + 1) * g.block_size);
    j.rows = std::span<std::uint8_t>(picture_).subspan(j.first_row * stride,
                                                       (end_row - j.first_row) * stride);
    j.previous = previous_copy_.empty() ? nullptr : previous_copy_.data();
    j.stride = stride;
    j.geo = g;
    j.keyframe = keyframe;
    j.version = h.version;
  }

  using Result = std::expected<std::vector<std::uint8_t>, CodecError>;
  auto run = [](BandDecodeJob& job) -> Result {
    try {
      return decode_block_data(std::move(job));
    } catch (...) {
      return std::unexpected(CodecError::other("a band's thread panicked"));
    }
  };
  std::vector<Result> results(
      jobs.size(), Result(std::unexpected(CodecError::other("a band's thread panicked"))));
  if (jobs.size() > 1 && threads_ > 1 && changed_pixels >= kParallelMinPixels) {
    // Bands paint disjoint rows, so any spread over the workers gives the same picture.
    last_run_parallel_ =
        workers_->run(jobs.size(), [&](std::size_t i) { results[i] = run(jobs[i]); }) > 0;
  } else {
    for (std::size_t i = 0; i < jobs.size(); ++i) results[i] = run(jobs[i]);
  }

  const CodecError* failure = nullptr;
  for (auto& r : results) {
    if (r)
      buffer_pool_.push_back(std::move(*r));
    else if (!failure)
      failure = &r.error();
  }
  if (failure) {
    if (replaced) has_picture_ = false;
    return std::unexpected(*failure);
  }

  if (!previous_copy_.empty()) {
    if (keyframe) {
      previous_copy_ = picture_;
    } else {
      for (auto b : layout_.blocks) {
        const auto r = g.rect(b);
        for (std::uint32_t y = 0; y < r.h; ++y) {
          const std::size_t off = (r.y + y) * stride + std::size_t{r.x} * 4;
          std::memcpy(previous_copy_.data() + off, picture_.data() + off, std::size_t{r.w} * 4);
        }
      }
    }
  }

  has_picture_ = true;
  geo_ = g;
  expected_sequence_ = h.sequence + 1;

  DecodedPacket out;
  for (auto b : layout_.blocks) {
    const auto r = g.rect(b);
    if (!out.changed.empty()) {
      auto& last = out.changed.back();
      if (last.y == r.y && last.h == r.h && last.x + last.w == r.x) {
        last.w += r.w;
        continue;
      }
    }
    out.changed.push_back(r);
  }
  out.timestamp_us = h.timestamp_us;
  out.sequence = h.sequence;
  out.width = g.width;
  out.height = g.height;
  out.block_count = h.block_count;
  out.keyframe = keyframe;
  out.quality = h.quality;
  return out;
}

}  // namespace qfh::codec
