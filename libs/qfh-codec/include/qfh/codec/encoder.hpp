// Turns successive pictures of one screen into QFHC packets: change detection, motion level,
// refresh of lossier blocks, bands of whole block rows coded in parallel for large updates.
#pragma once
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qfh/codec/blocks.hpp"
#include "qfh/codec/error.hpp"
#include "qfh/codec/packet.hpp"
#include "qfh/codec/workers.hpp"

namespace qfh::codec {

struct QfhcEncoderConfig {
  std::uint64_t threads = 0;  // 0 = available parallelism, at most 8
  std::uint32_t zstd_level = 1;
  std::uint32_t keyframe_interval = 0;  // 0 = never by count
  std::uint32_t max_fps = 0;            // 0 = no cap
  std::uint32_t parallel_min_pixels = 262144;
  std::uint32_t motion_percent = 20;
  std::uint32_t refresh_divisor = 8;
  std::uint8_t version = 1;
  std::uint8_t still_level = 0;
  std::uint8_t motion_level = 2;
  std::uint8_t block_size_code = 1;  // 0 -> 16, 1 -> 32, 2 -> 64
  bool palette_in_lossy = true;
};

std::expected<void, CodecError> validate_encoder_config(const QfhcEncoderConfig& config);

struct PacketSummary {
  bool keyframe = false;
  std::uint32_t sequence = 0;
  std::uint8_t level = 0;
  bool raised = false;  // motion lifted the level above still_level
  std::uint32_t bands = 0;
  std::uint32_t blocks = 0;
  std::uint32_t refreshed = 0;
  std::uint32_t copied = 0;
  std::uint32_t lossy = 0;
  std::uint32_t palette255 = 0;
  std::uint64_t area = 0;       // pixels of the carried blocks
  std::uint64_t raw_bytes = 0;  // sum of the bands' raw sizes
  std::string compression;      // first band: "raw", "lz4" or "zstd"
};

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;
  PacketSummary summary;
};

// A band's stretch [begin, end) of the carried list and its block rows [first_row, end_row).
struct BandCut {
  std::size_t begin = 0, end = 0;
  std::uint32_t first_row = 0, end_row = 0;
  bool operator==(const BandCut&) const = default;
};
// Cuts the carried blocks into at most `threads` bands of whole row groups of similar size.
std::vector<BandCut> cut_bands(std::span<const std::uint32_t> carried, std::uint32_t columns,
                               std::uint64_t threads);

class QfhcEncoder {
 public:
  static std::expected<QfhcEncoder, CodecError> create(const QfhcEncoderConfig& config);

  // Nothing when there is nothing to send (or it is too early for max_fps).
  // `changed`, when given, says the picture differs from the one passed to the previous call
  // nowhere outside these rectangles, so only the blocks they touch are compared; without it
  // the whole picture is. Either way the packets are the same.
  std::expected<std::optional<EncodedPacket>, CodecError> encode(
      std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
      std::uint64_t timestamp_us, std::optional<std::span<const BlockRect>> changed = std::nullopt);
  void request_keyframe() { force_keyframe_ = true; }
  void set_levels(std::uint8_t still, std::uint8_t motion) {
    still_level_ = still;
    motion_level_ = motion;
  }
  std::expected<void, CodecError> set_version(std::uint8_t version);

  const QfhcEncoderConfig& config() const { return config_; }
  std::uint8_t still_level() const { return still_level_; }
  std::uint8_t motion_level() const { return motion_level_; }
  std::uint8_t compression() const { return compression_; }
  std::span<const std::uint8_t> block_levels() const { return block_levels_; }

 private:
  explicit QfhcEncoder(const QfhcEncoderConfig& c);
  std::uint64_t thread_count(std::uint64_t carried_area) const;
  void note_changes(std::optional<std::span<const BlockRect>> changed);
  void find_changed_blocks(std::span<const std::uint8_t> pixels);
  // After a compare: previous_ matches the picture (alpha aside) in every block.
  void mark_checked() {
    std::fill(unchecked_.begin(), unchecked_.end(), std::uint8_t{0});
    check_all_ = false;
  }

  QfhcEncoderConfig config_;
  bool has_last_ = false;
  std::uint64_t last_time_us_ = 0;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> block_levels_;
  std::vector<std::uint8_t> exact_map_;
  // Blocks that may differ from previous_ since the last compare, or all of them.
  std::vector<std::uint8_t> unchecked_;
  bool check_all_ = true;
  std::vector<std::uint32_t> carried_, merged_;
  std::vector<std::unique_ptr<BandScratch>> scratch_pool_;
  std::unique_ptr<BandWorkers> workers_;  // made when a packet first has several bands
  std::vector<CopyOffset> recent_offsets_;
  bool has_geometry_ = false;
  Geometry geo_;
  std::uint32_t probe_counter_ = 0;
  std::uint8_t compression_ = kLz4;
  std::uint32_t sequence_ = 0;
  std::uint32_t since_keyframe_ = 0;
  bool force_keyframe_ = false;
  std::uint8_t still_level_ = 0;
  std::uint8_t motion_level_ = 0;
};

}  // namespace qfh::codec
