#include "qfh/codec/blocks.hpp"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace qfh::codec {

namespace {

std::unexpected<CodecError> bad(std::string text) {
  return std::unexpected(CodecError::malformed(std::move(text)));
}

inline std::uint32_t key_at(const std::uint8_t* px) {
  return std::uint32_t{px[2]} << 16 | std::uint32_t{px[1]} << 8 | px[0];
}

inline std::uint32_t slot_of(std::uint32_t key) { return (key * 0x9E3779B1u) >> 22; }

inline void put_i16(std::vector<std::uint8_t>& out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<std::uint8_t>(u));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

inline int floor_div(int a, int b) {
  int q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Colour analysis of one block through the generation-stamped table.
class ColourTable {
 public:
  explicit ColourTable(BandScratch& s) : s_(s) {}

  // Counts the block's colours up to `limit`; returns false when there are more.
  bool count(const std::uint8_t* picture, std::size_t stride, const BlockRect& r,
             std::uint32_t limit) {
    if (++s_.generation == 0) {
      s_.table.fill(0);
      s_.generation = 1;
    }
    gen_ = std::uint32_t{s_.generation} << 16;
    s_.palette_count = 0;
    std::uint32_t last = 0xffffffffu;
    for (std::uint32_t j = 0; j < r.h; ++j) {
      const std::uint8_t* px = picture + (r.y + j) * stride + std::size_t{r.x} * 4;
      for (std::uint32_t i = 0; i < r.w; ++i, px += 4) {
        const std::uint32_t key = key_at(px);
        if (key == last) continue;
        last = key;
        std::uint32_t slot = slot_of(key);
        for (;;) {
          const std::uint32_t v = s_.table[slot];
          if ((v & 0xffff0000u) != gen_) {
            if (s_.palette_count == limit) return false;
            keys_[s_.palette_count] = key;
            std::memcpy(&s_.palette[s_.palette_count * 3], px, 3);
            ++s_.palette_count;
            s_.table[slot] = gen_ | s_.palette_count;
            break;
          }
          if (keys_[(v & 0xffff) - 1] == key) break;
          slot = (slot + 1) & 1023;
        }
      }
    }
    return true;
  }

  // Palette index of a colour counted in the current block.
  std::uint32_t index(std::uint32_t key) const {
    std::uint32_t slot = slot_of(key);
    for (;;) {
      const std::uint32_t v = s_.table[slot];
      const std::uint32_t idx = (v & 0xffff) - 1;
      if (keys_[idx] == key) return idx;
      slot = (slot + 1) & 1023;
    }
  }

 private:
  BandScratch& s_;
  std::uint32_t gen_ = 0;
  std::array<std::uint32_t, 255> keys_{};
};

// Calls f(index) for every pixel of the block in pixel order.
template <typename F>
void for_each_index(const ColourTable& t, const std::uint8_t* picture, std::size_t stride,
                    const BlockRect& r, F f) {
  std::uint32_t last_key = 0xffffffffu, last_idx = 0;
  for (std::uint32_t j = 0; j < r.h; ++j) {
    const std::uint8_t* px = picture + (r.y + j) * stride + std::size_t{r.x} * 4;
    for (std::uint32_t i = 0; i < r.w; ++i, px += 4) {
      const std::uint32_t key = key_at(px);
      if (key != last_key) {
        last_key = key;
        last_idx = t.index(key);
      }
      f(last_idx);
    }
  }
}

void write_block(std::uint8_t mode, const BandScratch& s, const ColourTable& t,
                 const std::uint8_t* picture, std::size_t stride, const BlockRect& r,
                 std::vector<std::uint8_t>& out) {
  out.push_back(mode);
  const std::size_t n = std::size_t{r.w} * r.h;
  auto put_palette = [&](std::uint32_t k) {
    out.insert(out.end(), s.palette.begin(), s.palette.begin() + 3 * k);
  };
  switch (mode) {
    case kSolid:
      put_palette(1);
      break;
    case kTwoColours: {
      put_palette(2);
      const std::size_t base = out.size();
      out.resize(base + (n + 7) / 8, 0);
      std::size_t i = 0;
      for_each_index(t, picture, stride, r, [&](std::uint32_t idx) {
        if (idx) out[base + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        ++i;
      });
      break;
    }
    case kPalette16: {
      out.push_back(static_cast<std::uint8_t>(s.palette_count));
      put_palette(s.palette_count);
      const std::size_t base = out.size();
      out.resize(base + (n + 1) / 2, 0);
      std::size_t i = 0;
      for_each_index(t, picture, stride, r, [&](std::uint32_t idx) {
        out[base + i / 2] |= static_cast<std::uint8_t>(i % 2 ? idx : idx << 4);
        ++i;
      });
      break;
    }
    case kPalette255: {
      out.push_back(static_cast<std::uint8_t>(s.palette_count));
      put_palette(s.palette_count);
      for_each_index(t, picture, stride, r,
                     [&](std::uint32_t idx) { out.push_back(static_cast<std::uint8_t>(idx)); });
      break;
    }
    case kRaw: {
      const std::size_t base = out.size();
      out.resize(base + 3 * n);
      std::uint8_t* o = out.data() + base;
      for (std::uint32_t j = 0; j < r.h; ++j) {
        const std::uint8_t* px = picture + (r.y + j) * stride + std::size_t{r.x} * 4;
        for (std::uint32_t i = 0; i < r.w; ++i, px += 4, o += 3) std::memcpy(o, px, 3);
      }
      break;
    }
    case kRgb565: {
      const std::size_t base = out.size();
      out.resize(base + 2 * n);
      std::uint8_t* o = out.data() + base;
      for (std::uint32_t j = 0; j < r.h; ++j) {
        const std::uint8_t* px = picture + (r.y + j) * stride + std::size_t{r.x} * 4;
        for (std::uint32_t i = 0; i < r.w; ++i, px += 4, o += 2) {
          const std::uint16_t v =
              static_cast<std::uint16_t>((px[2] >> 3) << 11 | (px[1] >> 2) << 5 | (px[0] >> 3));
          o[0] = static_cast<std::uint8_t>(v);
          o[1] = static_cast<std::uint8_t>(v >> 8);
        }
      }
      break;
    }
    case kLumaChroma2:
      encode_luma_chroma(picture, stride, r, 2, out);
      break;
    case kLumaChroma4:
      encode_luma_chroma(picture, stride, r, 4, out);
      break;
    default:
      break;
  }
}

struct ZstdCCtx {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~ZstdCCtx() { ZSTD_freeCCtx(ctx); }
};

}  // namespace

std::uint8_t choose_block_mode(std::uint32_t colours, bool too_many, std::uint8_t quality,
                               bool wire_v2, bool palette_in_lossy) {
  const std::uint8_t lossy = static_cast<std::uint8_t>(kRaw + std::min<std::uint8_t>(quality, 3));
  if (too_many) return lossy;
  if (colours <= 1) return kSolid;
  if (colours == 2) return kTwoColours;
  if (colours <= 16) return kPalette16;
  const std::uint8_t exact = wire_v2 ? kPalette255 : kRaw;
  if (quality == 0 || palette_in_lossy) return exact;
  return lossy;
}

bool block_matches(const BandJob& job, const BlockRect& r, std::int16_t dx, std::int16_t dy) {
  if (dx == 0 && dy == 0) return false;
  const std::int64_t sx = std::int64_t{r.x} + dx, sy = std::int64_t{r.y} + dy;
  const auto& g = job.geo;
  if (sx < 0 || sy < 0 || sx + r.w > g.width || sy + r.h > g.height) return false;
  const auto bs = g.block_size;
  for (std::int64_t row = sy / bs; row <= (sy + r.h - 1) / bs; ++row)
    for (std::int64_t col = sx / bs; col <= (sx + r.w - 1) / bs; ++col)
      if (job.exact_map[row * g.columns + col]) return false;
  const std::size_t stride = std::size_t{g.width} * 4;
  for (std::uint32_t j = 0; j < r.h; ++j) {
    const std::uint8_t* a = job.picture + (r.y + j) * stride + std::size_t{r.x} * 4;
    const std::uint8_t* b = job.previous + (sy + j) * stride + sx * 4;
    if (std::memcmp(a, b, std::size_t{r.w} * 4) != 0) return false;
  }
  return true;
}

void encode_luma_chroma(const std::uint8_t* picture, std::size_t stride, const BlockRect& r,
                        unsigned f, std::vector<std::uint8_t>& out) {
  const std::uint32_t cw = (r.w + f - 1) / f, ch = (r.h + f - 1) / f;
  // Only the block's own cells are cleared: a small block uses a few of the 1024.
  std::array<int, 1024> sum_co, sum_cg, count;
  std::fill_n(sum_co.begin(), cw * ch, 0);
  std::fill_n(sum_cg.begin(), cw * ch, 0);
  std::fill_n(count.begin(), cw * ch, 0);
  const std::size_t base = out.size();
  out.resize(base + std::size_t{r.w} * r.h + 2 * std::size_t{cw} * ch);
  std::uint8_t* luma = out.data() + base;
  // The factor is 2 or 4: a shift, not a division per pixel.
  const int shift = std::countr_zero(f);
  for (std::uint32_t j = 0; j < r.h; ++j) {
    const std::uint8_t* px = picture + (r.y + j) * stride + std::size_t{r.x} * 4;
    const std::uint32_t cell_row = (j >> shift) * cw;
    for (std::uint32_t i = 0; i < r.w; ++i, px += 4) {
      const int b = px[0], g = px[1], red = px[2];
      const int co = (red - b) >> 1;
      const int t = b + co;
      const int cg = (g - t) >> 1;
      *luma++ = static_cast<std::uint8_t>(t + cg);
      const std::uint32_t cell = cell_row + (i >> shift);
      sum_co[cell] += co;
      sum_cg[cell] += cg;
      ++count[cell];
    }
  }
  std::uint8_t* c = luma;
  for (std::uint32_t cell = 0; cell < cw * ch; ++cell) {
    const int p = count[cell];
    *c++ = clamp_byte(floor_div(sum_co[cell] + p / 2, p) + 128);
    *c++ = clamp_byte(floor_div(sum_cg[cell] + p / 2, p) + 128);
  }
}

std::expected<std::uint8_t, CodecError> compress_band(std::uint8_t method,
                                                      std::span<const std::uint8_t> data,
                                                      int zstd_level,
                                                      std::vector<std::uint8_t>& out,
                                                      void* zstd_ctx) {
  if (method == kLz4) {
    out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(data.size()), static_cast<int>(out.size()));
    if (n <= 0) return std::unexpected(CodecError::other("lz4: compression failed"));
    out.resize(static_cast<std::size_t>(n));
  } else if (method == kZstd) {
    thread_local ZstdCCtx own;
    auto* ctx = zstd_ctx ? static_cast<ZSTD_CCtx*>(zstd_ctx) : own.ctx;
    out.resize(ZSTD_compressBound(data.size()));
    const std::size_t n =
        ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), zstd_level);
    if (ZSTD_isError(n))
      return std::unexpected(CodecError::other(std::string("zstd: ") + ZSTD_getErrorName(n)));
    out.resize(n);
  } else {
    return kStored;
  }
  if (out.size() >= data.size()) return kStored;
  return method;
}

std::expected<BandResult, CodecError> encode_blocks(BandJob job) {
  if (!job.scratch) job.scratch = std::make_unique<BandScratch>();
  BandScratch& s = *job.scratch;
  s.data.clear();
  ColourTable table(s);
  const std::uint32_t limit = job.wire_v2 ? 255 : 64;
  const bool copy_allowed = job.wire_v2 && !job.keyframe;
  const std::uint8_t quality = std::min<std::uint8_t>(job.quality, 3);
  int budget = 8;
  const std::size_t stride = std::size_t{job.geo.width} * 4;
  BandResult res;

  auto search = [&](const BlockRect& r) -> std::optional<CopyOffset> {
    for (int k = 1; k <= 128; ++k)
      for (int sign : {1, -1})
        if (block_matches(job, r, 0, static_cast<std::int16_t>(sign * k)))
          return CopyOffset{0, static_cast<std::int16_t>(sign * k)};
    for (int k = 1; k <= 32; ++k)
      for (int sign : {1, -1})
        if (block_matches(job, r, static_cast<std::int16_t>(sign * k), 0))
          return CopyOffset{static_cast<std::int16_t>(sign * k), 0};
    for (int dy = -8; dy <= 8; ++dy)
      for (int dx = -8; dx <= 8; ++dx)
        if (dx != 0 && dy != 0 &&
            block_matches(job, r, static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy)))
          return CopyOffset{static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy)};
    return std::nullopt;
  };

  for (const std::uint32_t index : job.blocks) {
    const BlockRect r = job.geo.rect(index);
    std::uint8_t& level = job.levels[index - job.levels_first_block];
    if (copy_allowed) {
      std::optional<CopyOffset> found;
      for (const auto& off : job.recent_offsets)
        if (block_matches(job, r, off.dx, off.dy)) {
          found = off;
          break;
        }
      if (!found && budget > 0) {
        --budget;
        found = search(r);
      }
      if (found) {
        s.data.push_back(kCopy);
        put_i16(s.data, found->dx);
        put_i16(s.data, found->dy);
        auto& ro = job.recent_offsets;
        ro.erase(std::remove(ro.begin(), ro.end(), *found), ro.end());
        ro.insert(ro.begin(), *found);
        if (ro.size() > kMaxRecentOffsets) ro.resize(kMaxRecentOffsets);
        level = 0;
        ++res.copied;
        continue;
      }
    }
    const bool fits = table.count(job.picture, stride, r, limit);
    const std::uint8_t mode =
        choose_block_mode(s.palette_count, !fits, quality, job.wire_v2, job.palette_in_lossy);
    write_block(mode, s, table, job.picture, stride, r, s.data);
    const bool lossy = mode >= kRgb565 && mode <= kLumaChroma4;
    level = lossy ? quality : 0;
    res.lossy += lossy;
    res.palette255 += mode == kPalette255;
  }

  res.raw_size = s.data.size();
  if (!s.zstd && (job.try_both || job.compression == kZstd))
    s.zstd = std::shared_ptr<void>(ZSTD_createCCtx(),
                                   [](void* c) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(c)); });
  if (job.try_both) {
    auto lz4 =
        compress_band(kLz4, s.data, static_cast<int>(job.zstd_level), s.payload, s.zstd.get());
    if (!lz4) return std::unexpected(lz4.error());
    auto zstd =
        compress_band(kZstd, s.data, static_cast<int>(job.zstd_level), s.spare, s.zstd.get());
    if (!zstd) return std::unexpected(zstd.error());
    res.lz4_len = *lz4 == kStored ? s.data.size() : s.payload.size();
    res.zstd_len = *zstd == kStored ? s.data.size() : s.spare.size();
    if (res.zstd_len < res.lz4_len) {
      s.payload.swap(s.spare);
      res.compression = *zstd;
    } else {
      res.compression = *lz4;
    }
  } else {
    auto used = compress_band(job.compression, s.data, static_cast<int>(job.zstd_level), s.payload,
                              s.zstd.get());
    if (!used) return std::unexpected(used.error());
    res.compression = *used;
  }
  res.recent_offsets = std::move(job.recent_offsets);
  res.scratch = std::move(job.scratch);
  return res;
}

std::expected<std::vector<std::uint8_t>, CodecError> decode_block_data(BandDecodeJob job) {
  auto& buf = job.buffer;
  const std::size_t raw = job.raw_size;
  const std::uint8_t* d = nullptr;
  if (job.compression == kStored) {
    // Stored data is read in place.
    if (job.payload.size() != raw) return bad("raw band length");
    d = job.payload.data();
  } else if (job.compression == kLz4) {
    // An LZ4 block expands at most about 255 times; never reserve more than that for a claim.
    const std::size_t cap = std::min<std::size_t>(raw, job.payload.size() * 255 + 16);
    buf.resize(cap);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(job.payload.data()),
                                      reinterpret_cast<char*>(buf.data()),
                                      static_cast<int>(job.payload.size()), static_cast<int>(cap));
    if (n < 0) return bad("lz4: malformed block at input offset " + std::to_string(-n - 1));
    if (static_cast<std::size_t>(n) != raw)
      return bad("band expands to " + std::to_string(n) + " bytes, not " + std::to_string(raw));
    buf.resize(static_cast<std::size_t>(n));
  } else {
    std::size_t cap = raw;
    const auto declared = ZSTD_getFrameContentSize(job.payload.data(), job.payload.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared < cap)
      cap = static_cast<std::size_t>(declared);
    buf.resize(cap);
    const std::size_t n = ZSTD_decompress(buf.data(), cap, job.payload.data(), job.payload.size());
    if (ZSTD_isError(n)) return bad(std::string("zstd: ") + ZSTD_getErrorName(n));
    if (n != raw)
      return bad("band expands to " + std::to_string(n) + " bytes, not " + std::to_string(raw));
    buf.resize(n);
  }

  if (!d) d = buf.data();
  std::size_t cur = 0;
  const auto& g = job.geo;
  for (const std::uint32_t index : job.blocks) {
    if (cur >= raw || d[cur] > kCopy) return bad("block mode");
    const std::uint8_t mode = d[cur];
    if ((mode == kPalette255 || mode == kCopy) && job.version < 2)
      return bad("an QFHC 1 packet uses an QFHC 2 block mode");
    if (mode == kCopy && job.keyframe) return bad("a keyframe cannot copy from the previous frame");
    const BlockRect r = g.rect(index);
    const std::size_t n = std::size_t{r.w} * r.h;
    const std::size_t left = raw - cur - 1;
    const std::uint8_t* p = d + cur + 1;
    std::size_t size = 0;
    std::uint32_t k = 0;
    switch (mode) {
      case kSolid:
        size = 3;
        break;
      case kTwoColours:
        size = 6 + (n + 7) / 8;
        break;
      case kPalette16:
      case kPalette255:
        if (left < 1) return bad("block data ends early");
        k = p[0];
        if (k == 0 || (mode == kPalette16 && k > 16))
          return bad("palette of " + std::to_string(k) + " colours");
        size = 1 + 3 * std::size_t{k} + (mode == kPalette16 ? (n + 1) / 2 : n);
        break;
      case kRaw:
        size = 3 * n;
        break;
      case kRgb565:
        size = 2 * n;
        break;
      case kLumaChroma2:
        size = n + 2 * std::size_t{(r.w + 1) / 2} * ((r.h + 1) / 2);
        break;
      case kLumaChroma4:
        size = n + 2 * std::size_t{(r.w + 3) / 4} * ((r.h + 3) / 4);
        break;
      case kCopy:
        size = 4;
        break;
    }
    if (left < size) return bad("block data ends early");

    auto row = [&](std::uint32_t j) {
      return job.rows.data() + (r.y + j - job.first_row) * job.stride + std::size_t{r.x} * 4;
    };
    auto put = [](std::uint8_t* o, const std::uint8_t* bgr) {
      o[0] = bgr[0];
      o[1] = bgr[1];
      o[2] = bgr[2];
      o[3] = 255;
    };
    switch (mode) {
      case kSolid:
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4) put(o, p);
        }
        break;
      case kTwoColours: {
        const std::uint8_t* bits = p + 6;
        std::size_t idx = 0;
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4, ++idx)
            put(o, p + ((bits[idx / 8] >> (7 - idx % 8)) & 1) * 3);
        }
        break;
      }
      case kPalette16:
      case kPalette255: {
        const std::uint8_t* pal = p + 1;
        const std::uint8_t* ix = pal + 3 * k;
        std::size_t idx = 0;
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4, ++idx) {
            const std::uint32_t v =
                mode == kPalette255 ? ix[idx] : (idx % 2 ? ix[idx / 2] & 15 : ix[idx / 2] >> 4);
            if (v >= k) return bad("palette index out of range");
            put(o, pal + 3 * v);
          }
        }
        break;
      }
      case kRaw: {
        const std::uint8_t* s = p;
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4, s += 3) put(o, s);
        }
        break;
      }
      case kRgb565: {
        const std::uint8_t* s = p;
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4, s += 2) {
            const unsigned v = s[0] | unsigned{s[1]} << 8;
            const unsigned r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
            o[0] = static_cast<std::uint8_t>(b5 << 3 | b5 >> 2);
            o[1] = static_cast<std::uint8_t>(g6 << 2 | g6 >> 4);
            o[2] = static_cast<std::uint8_t>(r5 << 3 | r5 >> 2);
            o[3] = 255;
          }
        }
        break;
      }
      case kLumaChroma2:
      case kLumaChroma4: {
        const unsigned f = mode == kLumaChroma2 ? 2 : 4;
        const std::uint32_t cw = (r.w + f - 1) / f;
        const std::uint8_t* luma = p;
        const std::uint8_t* chroma = p + n;
        for (std::uint32_t j = 0; j < r.h; ++j) {
          std::uint8_t* o = row(j);
          const std::uint8_t* cells = chroma + 2 * std::size_t{(j / f) * cw};
          for (std::uint32_t i = 0; i < r.w; ++i, o += 4) {
            const int y = *luma++;
            const int co = cells[2 * (i / f)] - 128, cg = cells[2 * (i / f) + 1] - 128;
            const int t = y - cg;
            o[0] = clamp_byte(t - co);
            o[1] = clamp_byte(y + cg);
            o[2] = clamp_byte(t + co);
            o[3] = 255;
          }
        }
        break;
      }
      case kCopy: {
        const auto dx = static_cast<std::int16_t>(p[0] | p[1] << 8);
        const auto dy = static_cast<std::int16_t>(p[2] | p[3] << 8);
        const std::int64_t sx = std::int64_t{r.x} + dx, sy = std::int64_t{r.y} + dy;
        if (!job.previous || sx < 0 || sy < 0 || sx + r.w > g.width || sy + r.h > g.height)
          return bad("copy source outside the frame");
        for (std::uint32_t j = 0; j < r.h; ++j)
          std::memcpy(row(j), job.previous + (sy + j) * job.stride + sx * 4, std::size_t{r.w} * 4);
        break;
      }
    }
    cur += 1 + size;
  }
  if (cur != raw) return bad("bytes left over in a band");
  return std::move(job.buffer);
}

}  // namespace qfh::codec
