// Byte layouts of the screen units the host sends in chunks: deflate frames, H.264 units and
// QFHC units. Multi-byte fields are big-endian.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qfh/media/frame.hpp"

namespace qfh::media {

// Chunk kinds that carry screen units (kind 1 is file data).
enum class UnitKind : std::uint8_t { DeflateFrame = 0, H264 = 2, Qfhc = 3 };

// `in` as a raw deflate stream (no header) at zlib `level`.
std::expected<std::vector<std::uint8_t>, MediaError> deflate_raw(std::span<const std::uint8_t> in,
                                                                 int level);

// DeflateFrame: width u32, height u32, then the BGRA pixels as a raw deflate stream (level 1).
inline constexpr std::uint32_t kDeflateMaxSide = 8192;
inline constexpr std::uint64_t kDeflateMaxPixels = 40'000'000;
std::expected<std::vector<std::uint8_t>, MediaError> encode_deflate_frame(const Frame& frame);
// Rejections of the header and the inflater are Codec errors; a wrong pixel count is InvalidFrame.
std::expected<Frame, MediaError> decode_deflate_frame(std::span<const std::uint8_t> unit);

// H264Unit: flags (bit 0 key frame), source width, source height, timestamp in µs, Annex-B data.
struct H264Unit {
  static constexpr std::size_t kHeaderSize = 17;
  bool key_frame = false;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t timestamp_us = 0;
};
std::vector<std::uint8_t> encode_h264_unit(const H264Unit& header,
                                           std::span<const std::uint8_t> annex_b);
// Microseconds from seconds and nanoseconds of the stream clock, saturating at 2^64 - 1.
std::uint64_t h264_timestamp_us(std::uint64_t seconds, std::uint32_t nanoseconds);

// QfhcUnit: source width, source height, then one QFHC packet.
struct QfhcUnit {
  static constexpr std::size_t kHeaderSize = 8;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::span<const std::uint8_t> packet;  // points into the unit given to split_qfhc_unit
};
std::vector<std::uint8_t> encode_qfhc_unit(std::uint32_t source_width, std::uint32_t source_height,
                                           std::span<const std::uint8_t> packet);
std::expected<QfhcUnit, MediaError> split_qfhc_unit(std::span<const std::uint8_t> unit);

}  // namespace qfh::media
