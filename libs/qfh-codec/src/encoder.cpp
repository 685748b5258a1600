#include "qfh/codec/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace qfh::codec {

namespace {

constexpr const char* kTimes = "\u00d7";

std::string dims(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + kTimes + std::to_string(h);
}

const char* compression_name(std::uint8_t c) {
  switch (c) {
    case kLz4:
      return "lz4";
    case kZstd:
      return "zstd";
    default:
      return "raw";
  }
}

std::uint64_t available_parallelism() {
  return std::min<std::uint64_t>(BandWorkers::processors(), 8);
}

std::uint64_t area_of(const Geometry& g, std::span<const std::uint32_t> blocks) {
  std::uint64_t a = 0;
  for (auto b : blocks) {
    const auto r = g.rect(b);
    a += std::uint64_t{r.w} * r.h;
  }
  return a;
}

// Runs f and turns an escaping exception into the band-thread error.
template <typename F>
std::expected<BandResult, CodecError> guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(CodecError::other("a band's thread panicked"));
  }
}

}  // namespace

std::expected<void, CodecError> validate_encoder_config(const QfhcEncoderConfig& c) {
  if (c.zstd_level < 1 || c.zstd_level > 9)
    return std::unexpected(
        CodecError::other("zstd level " + std::to_string(c.zstd_level) + " is not within 1..=9"));
  if (c.motion_percent > 100 || c.refresh_divisor < 1)
    return std::unexpected(
        CodecError::other("motion_percent is 0..=100 and refresh_divisor at least 1"));
  if (c.threads > 64)
    return std::unexpected(
        CodecError::other(std::to_string(c.threads) + " threads is more than the 64 allowed"));
  if (c.version < 1 || c.version > 2)
    return std::unexpected(
        CodecError::other("QFHC version " + std::to_string(c.version) + " is not within 1..=2"));
  return {};
}

std::vector<BandCut> cut_bands(std::span<const std::uint32_t> carried, std::uint32_t columns,
                               std::uint64_t threads) {
  // Row groups: maximal runs of carried blocks in one block row, as [start, end) positions.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < carried.size();) {
    std::size_t j = i + 1;
    while (j < carried.size() && carried[j] / columns == carried[i] / columns) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  std::vector<BandCut> bands;
  const std::uint64_t target_bands =
      std::min<std::uint64_t>(std::max<std::size_t>(groups.size(), 1), threads);
  std::size_t g = 0;
  for (std::uint64_t i = 0; g < groups.size(); ++i) {
    const std::size_t s = groups[g].first;
    std::size_t end_group = g + 1;
    if (i + 1 >= target_bands) {
      end_group = groups.size();
    } else {
      // Target (carried - s) / (B - i), compared exactly as R / D.
      const std::uint64_t R = carried.size() - s, D = target_bands - i;
      std::uint64_t count = groups[g].second - groups[g].first;
      while (end_group < groups.size() && count * D < R) {
        const std::uint64_t with = count + (groups[end_group].second - groups[end_group].first);
        if (with * D > R && 2 * R < (with + count) * D) break;  // shortfall without < excess with
        count = with;
        ++end_group;
      }
    }
    const std::size_t e = groups[end_group - 1].second;
    bands.push_back({s, e, carried[s] / columns, carried[e - 1] / columns + 1});
    g = end_group;
  }
  return bands;
}

std::expected<QfhcEncoder, CodecError> QfhcEncoder::create(const QfhcEncoderConfig& config) {
  if (auto ok = validate_encoder_config(config); !ok) return std::unexpected(ok.error());
  return QfhcEncoder(config);
}

QfhcEncoder::QfhcEncoder(const QfhcEncoderConfig& c)
    : config_(c), still_level_(c.still_level), motion_level_(c.motion_level) {}

std::expected<void, CodecError> QfhcEncoder::set_version(std::uint8_t version) {
  QfhcEncoderConfig c = config_;
  c.version = version;
  if (auto ok = validate_encoder_config(c); !ok) return ok;
  config_ = c;
  return {};
}

std::uint64_t QfhcEncoder::thread_count(std::uint64_t carried_area) const {
  if (carried_area < config_.parallel_min_pixels) return 1;
  return config_.threads != 0 ? config_.threads : available_parallelism();
}

void QfhcEncoder::note_changes(std::optional<std::span<const BlockRect>> changed) {
  if (!changed) {
    check_all_ = true;
    return;
  }
  if (check_all_) return;
  const Geometry& g = geo_;
  for (const auto& r : *changed) {
    if (r.x >= g.width || r.y >= g.height || r.w == 0 || r.h == 0) continue;
    const std::uint32_t x1 = std::min<std::uint64_t>(std::uint64_t{r.x} + r.w, g.width) - 1;
    const std::uint32_t y1 = std::min<std::uint64_t>(std::uint64_t{r.y} + r.h, g.height) - 1;
    for (std::uint32_t by = r.y / g.block_size; by <= y1 / g.block_size; ++by)
      std::memset(unchecked_.data() + std::size_t{by} * g.columns + r.x / g.block_size, 1,
                  x1 / g.block_size - r.x / g.block_size + 1);
  }
}

// Flags in exact_map_ the blocks whose pixels (alpha ignored) differ from previous_. Blocks
// outside unchecked_ are known to match when check_all_ is clear.
void QfhcEncoder::find_changed_blocks(std::span<const std::uint8_t> pixels) {
  const Geometry& g = geo_;
  const std::uint32_t bs = g.block_size;
  const std::size_t stride = std::size_t{g.width} * 4;
  std::vector<std::uint8_t>& changed = exact_map_;
  changed.assign(g.blocks(), 0);
  auto differs = [&](std::uint32_t y, std::uint32_t c) {
    const std::uint32_t x0 = c * bs, w = std::min(bs, g.width - x0);
    const std::uint8_t* pa = pixels.data() + y * stride + std::size_t{x0} * 4;
    const std::uint8_t* pb = previous_.data() + y * stride + std::size_t{x0} * 4;
    if (std::memcmp(pa, pb, std::size_t{w} * 4) == 0) return false;
    for (std::uint32_t i = 0; i < w; ++i, pa += 4, pb += 4)
      if (pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2]) return true;
    return false;
  };
  if (!check_all_) {
    for (std::uint32_t i = 0; i < g.blocks(); ++i) {
      if (!unchecked_[i]) continue;
      const std::uint32_t c = i % g.columns, y0 = i / g.columns * bs,
                          y1 = std::min(y0 + bs, g.height);
      for (std::uint32_t y = y0; y < y1; ++y)
        if (differs(y, c)) {
          changed[i] = 1;
          break;
        }
    }
    return;
  }
  // Whole rows first, single pixels only in rows that differ.
  for (std::uint32_t y = 0; y < g.height; ++y) {
    if (std::memcmp(pixels.data() + y * stride, previous_.data() + y * stride, stride) == 0)
      continue;
    const std::uint32_t brow = y / bs;
    for (std::uint32_t c = 0; c < g.columns; ++c) {
      std::uint8_t& flag = changed[brow * g.columns + c];
      if (!flag && differs(y, c)) flag = 1;
    }
  }
}

std::expected<std::optional<EncodedPacket>, CodecError> QfhcEncoder::encode(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint64_t t, std::optional<std::span<const BlockRect>> hint) {
  // A refused picture breaks the chain the next call's rectangles are relative to.
  if (width < 1 || width > 8192 || height < 1 || height > 8192) {
    check_all_ = true;
    return std::unexpected(CodecError::invalid_frame(dims(width, height)));
  }
  if (std::uint64_t{width} * height > kMaxPixels) {
    check_all_ = true;
    return std::unexpected(
        CodecError::invalid_frame(dims(width, height) + " is over 40000000 pixels"));
  }
  if (pixels.size() != std::size_t{width} * height * 4) {
    check_all_ = true;
    return std::unexpected(CodecError::invalid_frame(std::to_string(pixels.size()) + " bytes for " +
                                                     dims(width, height)));
  }

  // Codes above 2 mean the largest block size.
  const std::uint32_t bs = config_.block_size_code == 0   ? 16
                           : config_.block_size_code == 1 ? 32
                                                          : 64;
  const Geometry g = Geometry::make(width, height, bs);
  const std::uint32_t blocks = g.blocks();
  const std::size_t stride = std::size_t{width} * 4;
  // Levels above 3 cannot be written; such a setting means the lossiest level.
  const std::uint8_t still = std::min<std::uint8_t>(still_level_, 3),
                     motion = std::min<std::uint8_t>(motion_level_, 3);

  bool keyframe = false;
  std::uint8_t level = still;
  bool raised = false;
  std::uint32_t refreshed = 0;
  if (!has_geometry_ || !(geo_ == g)) {
    previous_.assign(std::size_t{width} * height * 4, 0);
    block_levels_.assign(blocks, 0);
    recent_offsets_.clear();
    geo_ = g;
    has_geometry_ = true;
    keyframe = true;
    unchecked_.assign(blocks, 0);
    check_all_ = true;
  } else {
    // Collected before the frame-rate cap: a skipped picture's changes count for the next one.
    note_changes(hint);
    if (!force_keyframe_ && config_.max_fps != 0 && has_last_) {
      const std::uint64_t elapsed = t >= last_time_us_ ? t - last_time_us_ : 0;
      if (elapsed < 1'000'000 / config_.max_fps) return std::optional<EncodedPacket>();
    }
    if (force_keyframe_ || (config_.keyframe_interval != 0 &&
                            std::uint64_t{since_keyframe_} + 1 >= config_.keyframe_interval))
      keyframe = true;
  }

  if (keyframe) {
    carried_.resize(blocks);
    for (std::uint32_t i = 0; i < blocks; ++i) carried_[i] = i;
  } else {
    find_changed_blocks(pixels);
    const std::vector<std::uint8_t>& changed =
        exact_map_;  // reused as a per-block flag until step 9
    std::uint64_t changed_area = 0;
    for (std::uint32_t i = 0; i < blocks; ++i)
      if (changed[i]) {
        const auto r = g.rect(i);
        changed_area += std::uint64_t{r.w} * r.h;
      }
    const bool is_motion =
        changed_area * 100 >= std::uint64_t{width} * height * config_.motion_percent;
    level = is_motion ? std::max(still, motion) : still;
    raised = level != still;
    std::uint32_t budget = std::max<std::uint32_t>(1, blocks / config_.refresh_divisor);
    carried_.clear();
    for (std::uint32_t i = 0; i < blocks; ++i) {
      if (changed[i]) {
        carried_.push_back(i);
      } else if (block_levels_[i] > level && budget > 0) {
        --budget;
        ++refreshed;
        carried_.push_back(i);
      }
    }
    if (carried_.empty()) {
      mark_checked();
      return std::optional<EncodedPacket>();
    }
  }

  const std::uint64_t carried_area = area_of(g, carried_);
  const std::uint64_t threads = thread_count(carried_area);
  const auto cuts = cut_bands(carried_, g.columns, threads);

  const bool try_both = probe_counter_ % 32 == 0;
  ++probe_counter_;
  exact_map_ = block_levels_;

  std::vector<BandJob> jobs(cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    auto& j = jobs[i];
    const auto& c = cuts[i];
    j.picture = pixels.data();
    j.previous = previous_.data();
    j.exact_map = exact_map_.data();
    j.geo = g;
    j.blocks = std::span<const std::uint32_t>(carried_).subspan(c.begin, c.end - c.begin);
    j.levels_first_block = c.first_row * g.columns;
    const std::uint32_t last_block = std::min(c.end_row * g.columns, blocks);
    j.levels = std::span<std::uint8_t>(block_levels_)
                   .subspan(j.levels_first_block, last_block - j.levels_first_block);
    j.zstd_level = config_.zstd_level;
    j.palette_in_lossy = config_.palette_in_lossy;
    j.try_both = try_both && i == 0;
    j.wire_v2 = config_.version >= 2;
    j.keyframe = keyframe;
    j.compression = compression_;
    j.quality = level;
    j.recent_offsets = recent_offsets_;
    if (!scratch_pool_.empty()) {
      j.scratch = std::move(scratch_pool_.back());
      scratch_pool_.pop_back();
    }
  }

  std::vector<std::expected<BandResult, CodecError>> results;
  results.reserve(jobs.size());
  if (jobs.size() == 1) {
    results.push_back(guarded([&] { return encode_blocks(std::move(jobs[0])); }));
  } else {
    for (std::size_t i = 0; i < jobs.size(); ++i)
      results.push_back(std::unexpected(CodecError::other("a band's thread panicked")));
    // The bands are cut from the thread setting alone; how many workers code them does not
    // change a byte.
    if (!workers_)
      workers_ = std::make_unique<BandWorkers>(
          std::min<std::uint64_t>(threads, BandWorkers::processors()));
    workers_->run(jobs.size(), [&](std::size_t i) {
      results[i] = guarded([&] { return encode_blocks(std::move(jobs[i])); });
    });
  }

  for (auto& r : results)
    if (!r) {
      for (auto& q : results)
        if (q && q->scratch) scratch_pool_.push_back(std::move(q->scratch));
      block_levels_ = exact_map_;
      force_keyframe_ = true;
      return std::unexpected(r.error());
    }

  if (try_both) compression_ = results[0]->zstd_len < results[0]->lz4_len ? kZstd : kLz4;

  for (auto& r : results)
    for (auto it = r->recent_offsets.rbegin(); it != r->recent_offsets.rend(); ++it) {
      const CopyOffset off = *it;
      recent_offsets_.erase(std::remove(recent_offsets_.begin(), recent_offsets_.end(), off),
                            recent_offsets_.end());
      recent_offsets_.insert(recent_offsets_.begin(), off);
      if (recent_offsets_.size() > kMaxRecentOffsets) recent_offsets_.resize(kMaxRecentOffsets);
    }

  if (keyframe) {
    std::memcpy(previous_.data(), pixels.data(), pixels.size());
  } else {
    for (auto b : carried_) {
      const auto r = g.rect(b);
      for (std::uint32_t j = 0; j < r.h; ++j) {
        const std::size_t off = (r.y + j) * stride + std::size_t{r.x} * 4;
        std::memcpy(previous_.data() + off, pixels.data() + off, std::size_t{r.w} * 4);
      }
    }
  }

  EncodedPacket out;
  PacketSummary& s = out.summary;
  s.keyframe = keyframe;
  s.sequence = sequence_;
  s.level = level;
  s.raised = raised;
  s.bands = static_cast<std::uint32_t>(results.size());
  s.blocks = static_cast<std::uint32_t>(carried_.size());
  s.refreshed = refreshed;
  s.area = carried_area;
  s.compression = compression_name(results[0]->compression);
  std::size_t payload_total = 0;
  for (auto& r : results) {
    s.copied += r->copied;
    s.lossy += r->lossy;
    s.palette255 += r->palette255;
    s.raw_bytes += r->raw_size;
    payload_total += r->payload().size();
  }
  std::vector<std::uint8_t> list;
  write_block_list(list, carried_);
  PacketHeader h;
  h.version = config_.version;
  h.flags = keyframe ? 1 : 0;
  h.sequence = sequence_;
  h.width = static_cast<std::uint16_t>(width);
  h.height = static_cast<std::uint16_t>(height);
  h.block_size = static_cast<std::uint8_t>(bs);
  h.quality = level;
  h.band_count = static_cast<std::uint8_t>(results.size());
  h.timestamp_us = t;
  h.block_count = static_cast<std::uint32_t>(carried_.size());
  h.block_list_len = static_cast<std::uint32_t>(list.size());
  out.bytes.reserve(kHeaderSize + list.size() + results.size() * kBandHeaderSize + payload_total);
  write_header(out.bytes, h);
  out.bytes.insert(out.bytes.end(), list.begin(), list.end());
  for (std::size_t i = 0; i < results.size(); ++i)
    write_band_record(out.bytes, results[i]->compression,
                      static_cast<std::uint32_t>(cuts[i].end - cuts[i].begin),
                      static_cast<std::uint32_t>(results[i]->raw_size), results[i]->payload());

  mark_checked();
  ++sequence_;
  since_keyframe_ = keyframe ? 0 : since_keyframe_ + 1;
  force_keyframe_ = false;
  has_last_ = true;
  last_time_us_ = t;
  for (auto& r : results) scratch_pool_.push_back(std::move(r->scratch));
  return std::optional<EncodedPacket>(std::move(out));
}

}  // namespace qfh::codec
