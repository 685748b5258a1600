#include "qfh/media/reassembly.hpp"

#include <algorithm>
#include <string>

namespace qfh::media {

void ChunkReassembler::drop_frame() {
  std::vector<std::uint8_t>().swap(buffer_);
  in_frame_ = false;
  next_index_ = 0;
}

std::expected<std::optional<std::vector<std::uint8_t>>, MediaError> ChunkReassembler::push(
    std::uint32_t id, std::uint16_t index, bool last, std::vector<std::uint8_t> data) {
  auto fail = [](std::string text) {
    return std::unexpected(MediaError::reassembly(std::move(text)));
  };
  bool append = false;
  if (in_frame_) {
    if (id == frame_id_) {
      append = true;
    } else if (index != 0) {
      return fail("interleaved chunk from a different frame");
    } else if (last) {
      drop_frame();
    }
    // A new frame at index 0 without `last` simply replaces the unfinished one below.
  }
  if (!append) {
    if (index != 0) return fail("frame must start at index 0, got " + std::to_string(index));
    if (last && !in_frame_) {
      // Single-chunk unit: handed through without copying.
      if (data.size() > kMaxUnitBytes) return fail("frame exceeds maximum size");
      size_hint_ = data.size();
      return std::optional<std::vector<std::uint8_t>>(std::move(data));
    }
    in_frame_ = true;
    frame_id_ = id;
    next_index_ = 0;
    buffer_.clear();
    buffer_.reserve(std::min(size_hint_, kMaxUnitBytes));
  }
  if (index != next_index_)
    return fail("out-of-order chunk: expected index " + std::to_string(next_index_) + ", got " +
                std::to_string(index));
  if (buffer_.size() + data.size() > kMaxUnitBytes) {
    drop_frame();
    return fail("frame exceeds maximum size");
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  ++next_index_;
  if (!last) return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> unit;
  unit.swap(buffer_);
  size_hint_ = unit.size();
  in_frame_ = false;
  next_index_ = 0;
  return std::optional<std::vector<std::uint8_t>>(std::move(unit));
}

}  // namespace qfh::media
