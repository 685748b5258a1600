// The viewing side of QFHC: applies packets to a picture, enforcing the delta chain, and reports
// the rectangles that changed.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "qfh/codec/blocks.hpp"
#include "qfh/codec/error.hpp"
#include "qfh/codec/packet.hpp"
#include "qfh/codec/workers.hpp"

namespace qfh::codec {

struct DecodedPacket {
  std::vector<BlockRect> changed;  // carried blocks, runs within a block row merged
  std::uint64_t timestamp_us = 0;
  std::uint32_t sequence = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t block_count = 0;
  bool keyframe = false;
  std::uint8_t quality = 0;
};

class QfhcDecoder {
 public:
  static constexpr std::uint64_t kParallelMinPixels = 262144;

  // Bands of one packet run on up to this many threads (1 to 8, and not above the machine's
  // processors), kept with the decoder: from the number of processors.
  QfhcDecoder();
  // A fixed number of band threads (1 to 8), e.g. to pin it in tests.
  explicit QfhcDecoder(std::uint64_t threads);

  // Any failure leaves the decoder waiting for a keyframe.
  std::expected<DecodedPacket, CodecError> decode_packet(std::span<const std::uint8_t> packet);

  // The picture (BGRA, width * 4 per row) as left by the last packet.
  std::span<const std::uint8_t> picture() const { return picture_; }
  std::uint32_t width() const { return geo_.width; }
  std::uint32_t height() const { return geo_.height; }
  std::uint32_t block_size() const { return geo_.block_size; }
  bool has_picture() const { return has_picture_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  std::uint32_t expected_sequence() const { return expected_sequence_; }
  // Whether the last packet's bands were decoded on several threads.
  bool last_run_parallel() const { return last_run_parallel_; }

 private:
  std::expected<DecodedPacket, CodecError> apply(std::span<const std::uint8_t> packet);

  std::vector<std::uint8_t> picture_;
  std::vector<std::uint8_t> previous_copy_;
  std::vector<std::vector<std::uint8_t>> buffer_pool_;
  bool has_picture_ = false;
  Geometry geo_;
  std::uint64_t threads_ = 1;
  std::unique_ptr<BandWorkers> workers_;
  std::uint32_t expected_sequence_ = 0;
  bool waiting_for_keyframe_ = true;
  bool last_run_parallel_ = false;
  PacketLayout layout_;
};

inline std::expected<DecodedPacket, CodecError> decode_packet(
    QfhcDecoder& d, std::span<const std::uint8_t> packet) {
  return d.decode_packet(packet);
}

}  // namespace qfh::codec
