// ZRLE: inflating a rectangle on the connection's zlib stream and drawing its tiles.
#include <algorithm>

#include "zrle_inflate.hpp"

namespace qfh::vnc {

namespace {

constexpr std::size_t kInflateGrow = 65536;
constexpr std::uint32_t kZrleTile = 64;

VncError tile_short() { return VncError::protocol("ZRLE data ends inside a tile"); }

// Pixels of one ZRLE tile as BGRA bytes with alpha 255.
struct ZrleCursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  std::expected<std::uint32_t, VncError> cpixel() {
    if (data.size() - pos < 3) return std::unexpected(tile_short());
    std::uint32_t p = 0xFF000000u | std::uint32_t{data[pos]} | std::uint32_t{data[pos + 1]} << 8 |
                      std::uint32_t{data[pos + 2]} << 16;
    pos += 3;
    return p;
  }
  std::expected<std::uint8_t, VncError> byte() {
    if (pos >= data.size()) return std::unexpected(tile_short());
    return data[pos++];
  }
  std::expected<std::size_t, VncError> run_length() {
    std::size_t len = 1;
    for (;;) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      len += *b;
      if (*b != 255) return len;
    }
  }
  std::expected<std::vector<std::uint32_t>, VncError> palette(std::size_t n) {
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto p = cpixel();
      if (!p) return std::unexpected(p.error());
      out.push_back(*p);
    }
    return out;
  }
};

std::span<const std::uint8_t> as_bytes(const std::vector<std::uint32_t>& px) {
  return {reinterpret_cast<const std::uint8_t*>(px.data()), px.size() * 4};
}

}  // namespace

std::expected<void, VncError> Framebuffer::zrle_draw(const Rect& r,
                                                     std::span<const std::uint8_t> compressed) {
  z_stream& z = inflate_->z;
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  std::size_t used = 0;
  if (inflate_out_.size() < kInflateGrow) inflate_out_.resize(kInflateGrow);
  for (;;) {
    if (used == inflate_out_.size()) {
      if (used > kMaxZrleLength - 1)
        return std::unexpected(VncError::protocol("ZRLE rectangle inflates beyond any screen"));
      inflate_out_.resize(
          std::min<std::size_t>(used + std::max(kInflateGrow, used / 2), kMaxZrleLength));
    }
    z.next_out = inflate_out_.data() + used;
    z.avail_out = static_cast<uInt>(inflate_out_.size() - used);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = inflate_out_.size() - used - z.avail_out;
    used += produced;
    if (rc == Z_STREAM_END) return std::unexpected(VncError::protocol("ZRLE zlib stream ended"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return std::unexpected(
          VncError::protocol(std::string("ZRLE zlib: ") + (z.msg ? z.msg : zError(rc))));
    if (z.avail_in == 0 && (produced == 0 || used < inflate_out_.size())) break;
    if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in != 0 && used < inflate_out_.size())
      break;  // no progress possible
  }
  ZrleCursor in{std::span<const std::uint8_t>(inflate_out_.data(), used)};
  std::vector<std::uint32_t> tile;
  for (std::uint32_t ty = 0; ty < r.height; ty += kZrleTile) {
    const std::uint32_t th = std::min(kZrleTile, r.height - ty);
    for (std::uint32_t tx = 0; tx < r.width; tx += kZrleTile) {
      const std::uint32_t tw = std::min(kZrleTile, r.width - tx);
      const Rect at{r.x + tx, r.y + ty, tw, th};
      const std::size_t count = std::size_t{tw} * th;
      auto sub = in.byte();
      if (!sub) return std::unexpected(sub.error());
      tile.clear();
      if (*sub == 0) {
        tile.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          auto p = in.cpixel();
          if (!p) return std::unexpected(p.error());
          tile.push_back(*p);
        }
      } else if (*sub == 1) {
        auto p = in.cpixel();
        if (!p) return std::unexpected(p.error());
        if (auto f = fill(at, *p); !f) return f;
        continue;
      } else if (*sub >= 2 && *sub <= 16) {
        auto pal = in.palette(*sub);
        if (!pal) return std::unexpected(pal.error());
        const std::uint32_t bits = *sub == 2 ? 1 : *sub <= 4 ? 2 : 4;
        const std::size_t row_bytes = (std::size_t{tw} * bits + 7) / 8;
        if (in.data.size() - in.pos < row_bytes * th) return std::unexpected(tile_short());
        const std::uint8_t* idx = in.data.data() + in.pos;
        in.pos += row_bytes * th;
        tile.reserve(count);
        for (std::uint32_t j = 0; j < th; ++j) {
          for (std::uint32_t c = 0; c < tw; ++c) {
            std::uint8_t b = idx[j * row_bytes + c * bits / 8];
            std::uint32_t v = (b >> (8 - bits - (c * bits % 8))) & ((1u << bits) - 1);
            if (v >= pal->size())
              return std::unexpected(VncError::protocol("ZRLE palette index out of range"));
            tile.push_back((*pal)[v]);
          }
        }
      } else if (*sub == 128 || *sub >= 130) {
        std::vector<std::uint32_t> pal;
        if (*sub >= 130) {
          auto p = in.palette(std::size_t{*sub} - 128);
          if (!p) return std::unexpected(p.error());
          pal = std::move(*p);
        }
        tile.reserve(count);
        while (tile.size() < count) {
          std::uint32_t pixel;
          std::size_t len = 1;
          if (*sub == 128) {
            auto p = in.cpixel();
            if (!p) return std::unexpected(p.error());
            pixel = *p;
            auto l = in.run_length();
            if (!l) return std::unexpected(l.error());
            len = *l;
          } else {
            auto b = in.byte();
            if (!b) return std::unexpected(b.error());
            if (*b >= 128) {
              auto l = in.run_length();
              if (!l) return std::unexpected(l.error());
              len = *l;
            }
            std::size_t index = *b & 127;
            if (index >= pal.size())
              return std::unexpected(VncError::protocol("ZRLE palette index out of range"));
            pixel = pal[index];
          }
          if (tile.size() + len > count)
            return std::unexpected(VncError::protocol("ZRLE run overflows the tile"));
          tile.insert(tile.end(), len, pixel);
        }
      } else {
        return std::unexpected(
            VncError::protocol("ZRLE subencoding " + std::to_string(*sub) + " is not defined"));
      }
      if (auto p = put_raw(at, as_bytes(tile)); !p) return p;
    }
  }
  return {};
}

}  // namespace qfh::vnc
