// Puts a screen unit back together from its chunks on the viewing side; one per chunk kind.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qfh/media/frame.hpp"

namespace qfh::media {

class ChunkReassembler {
 public:
  static constexpr std::size_t kMaxUnitBytes = 67'108'864;

  // Takes a chunk's fields (the kind is routed by the caller). Returns the complete unit when
  // `last` ends it, nullopt while it is still being collected, or a Reassembly error; after an
  // error the reassembler stays usable.
  std::expected<std::optional<std::vector<std::uint8_t>>, MediaError> push(
      std::uint32_t id, std::uint16_t index, bool last, std::vector<std::uint8_t> data);

  bool in_frame() const { return in_frame_; }
  std::size_t size_hint() const { return size_hint_; }

 private:
  void drop_frame();

  std::vector<std::uint8_t> buffer_;
  bool in_frame_ = false;
  std::uint32_t frame_id_ = 0;
  std::uint16_t next_index_ = 0;
  std::size_t size_hint_ = 0;
};

}  // namespace qfh::media
