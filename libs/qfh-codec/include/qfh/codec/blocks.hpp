// Coding of one band of blocks in both directions: block modes chosen from a copy search and a
// colour count, band compression, and painting a band's blocks into the decoder's picture.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "qfh/codec/error.hpp"
#include "qfh/codec/packet.hpp"

namespace qfh::codec {

struct CopyOffset {
  std::int16_t dx = 0, dy = 0;
  bool operator==(const CopyOffset&) const = default;
};
inline constexpr std::size_t kMaxRecentOffsets = 8;

// Per-band working memory, pooled by the encoder between packets.
struct BandScratch {
  std::vector<std::uint8_t> data;           // block data of the band
  std::vector<std::uint8_t> payload;        // its compressed form
  std::vector<std::uint8_t> spare;          // second compressed form when both methods are tried
  std::array<std::uint32_t, 1024> table{};  // generation << 16 | (palette index + 1)
  std::uint16_t generation = 0;
  std::array<std::uint8_t, 255 * 3> palette{};  // B, G, R in order of first appearance
  std::uint32_t palette_count = 0;
  std::shared_ptr<void> zstd;  // compression context, made on first use and kept with the scratch
};

struct BandJob {
  const std::uint8_t* picture = nullptr;    // BGRA, width * 4 per row
  const std::uint8_t* previous = nullptr;   // the last coded picture, same layout
  const std::uint8_t* exact_map = nullptr;  // one byte per block: 0 = the viewer holds it exactly
  Geometry geo;
  std::span<const std::uint32_t> blocks;  // the band's block indices, ascending
  std::span<std::uint8_t> levels;         // block levels of the band's block rows
  std::uint32_t levels_first_block = 0;   // block index of levels[0]
  std::uint32_t zstd_level = 1;
  bool palette_in_lossy = false;
  bool try_both = false;
  bool wire_v2 = false;
  bool keyframe = false;
  std::uint8_t compression = kLz4;
  std::uint8_t quality = 0;
  std::vector<CopyOffset> recent_offsets;  // most recent first
  std::unique_ptr<BandScratch> scratch;
};

struct BandResult {
  std::size_t raw_size = 0;
  std::uint8_t compression = kStored;
  std::size_t lz4_len = 0, zstd_len = 0;  // only when both were tried
  std::vector<CopyOffset> recent_offsets;
  std::uint32_t lossy = 0, copied = 0, palette255 = 0;
  std::unique_ptr<BandScratch> scratch;

  // The band's payload (the block data itself when stored).
  std::span<const std::uint8_t> payload() const {
    return compression == kStored ? std::span<const std::uint8_t>(scratch->data)
                                  : std::span<const std::uint8_t>(scratch->payload);
  }
};

std::expected<BandResult, CodecError> encode_blocks(BandJob job);

// True when the block's pixels (all four bytes) equal the previous picture's at (x+dx, y+dy) and
// every block the source touches is held exactly by the viewer.
bool block_matches(const BandJob& job, const BlockRect& r, std::int16_t dx, std::int16_t dy);

// Mode for a block of `colours` colours; `too_many` when the count passed the colour limit.
std::uint8_t choose_block_mode(std::uint32_t colours, bool too_many, std::uint8_t quality,
                               bool wire_v2, bool palette_in_lossy);

// Appends mode 5 (factor 2) or mode 6 (factor 4) data of the block.
void encode_luma_chroma(const std::uint8_t* picture, std::size_t stride, const BlockRect& r,
                        unsigned factor, std::vector<std::uint8_t>& out);

// Compresses into `out`; returns the method used, kStored when compression did not shrink the
// data (the payload is then the data itself).
// `zstd_ctx` is a ZSTD_CCtx to reuse; null uses one kept per thread.
std::expected<std::uint8_t, CodecError> compress_band(std::uint8_t method,
                                                      std::span<const std::uint8_t> data,
                                                      int zstd_level,
                                                      std::vector<std::uint8_t>& out,
                                                      void* zstd_ctx = nullptr);

struct BandDecodeJob {
  std::vector<std::uint8_t> buffer;  // reused decompression buffer
  std::span<const std::uint8_t> payload;
  std::uint8_t compression = kStored;
  std::uint32_t raw_size = 0;
  std::span<const std::uint32_t> blocks;
  std::span<std::uint8_t> rows;  // the picture rows of the band, starting at pixel row first_row
  std::uint32_t first_row = 0;
  const std::uint8_t* previous = nullptr;  // picture before this packet (copy blocks only)
  std::size_t stride = 0;
  Geometry geo;
  bool keyframe = false;
  std::uint8_t version = 1;
};

// Returns the buffer for reuse. Stops at the first broken rule; earlier blocks stay painted.
std::expected<std::vector<std::uint8_t>, CodecError> decode_block_data(BandDecodeJob job);

}  // namespace qfh::codec
