// QFHC packet layout: 32-byte little-endian header, block list of (gap, run) varints, band
// records. Reading checks the layout rules in a fixed order and names the first broken one.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qfh/codec/error.hpp"
#include "qfh/media/frame.hpp"

namespace qfh::codec {

inline constexpr std::uint16_t kMagic = 0x4351;  // "QC"
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kBandHeaderSize = 13;
inline constexpr std::uint8_t kMaxVersion = 2;
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

enum Compression : std::uint8_t { kStored = 0, kLz4 = 1, kZstd = 2 };

enum BlockMode : std::uint8_t {
  kSolid = 0,
  kTwoColours = 1,
  kPalette16 = 2,
  kRaw = 3,
  kRgb565 = 4,
  kLumaChroma2 = 5,
  kLumaChroma4 = 6,
  kPalette255 = 7,
  kCopy = 8,
};

// A block's clipped rectangle in picture pixels.
using BlockRect = media::PixelRect;

struct Geometry {
  std::uint32_t width = 0, height = 0, block_size = 0, columns = 0, rows = 0;

  static Geometry make(std::uint32_t width, std::uint32_t height, std::uint32_t block_size);
  std::uint32_t blocks() const { return columns * rows; }
  BlockRect rect(std::uint32_t index) const;
  bool operator==(const Geometry&) const = default;
};

struct PacketHeader {
  std::uint8_t version = 1;
  std::uint8_t flags = 0;
  std::uint32_t sequence = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t block_size = 32;
  std::uint8_t quality = 0;
  std::uint8_t band_count = 1;
  std::uint64_t timestamp_us = 0;
  std::uint32_t block_count = 0;
  std::uint32_t block_list_len = 0;

  bool keyframe() const { return flags & 1; }
};

void write_header(std::vector<std::uint8_t>& out, const PacketHeader& h);
// Header rules: length, magic, version, block size, quality, bands, empty and oversized frames.
std::expected<PacketHeader, CodecError> read_header(std::span<const std::uint8_t> packet);

// Unsigned LEB128, at most 5 bytes.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v);
// Ascending indices as maximal runs: (gap, run) pairs.
void write_block_list(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> blocks);

void write_band_record(std::vector<std::uint8_t>& out, std::uint8_t compression,
                       std::uint32_t block_count, std::uint32_t raw_size,
                       std::span<const std::uint8_t> payload);

struct BandRecord {
  std::uint8_t compression = 0;
  std::uint32_t raw_size = 0;
  std::size_t first = 0;  // position in the block list
  std::size_t count = 0;
  std::uint32_t first_row = 0, last_row = 0;  // block rows, inclusive
  std::span<const std::uint8_t> payload;
};

struct PacketLayout {
  std::vector<std::uint32_t> blocks;
  std::vector<BandRecord> bands;
};

// Block list and band record rules (everything after the header and the delta chain).
std::expected<void, CodecError> read_layout(std::span<const std::uint8_t> packet,
                                            const PacketHeader& h, const Geometry& g,
                                            PacketLayout& out);

}  // namespace qfh::codec
