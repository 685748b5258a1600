#include "qfh/media/cursor.hpp"

#include <algorithm>
#include <string>

#include "qfh/media/units.hpp"

namespace qfh::media {

namespace {

constexpr std::uint32_t kMaxSide = 256;

struct Rgba {
  std::uint8_t r, g, b, a;
};
constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

}  // namespace

std::optional<CursorShape> convert_pointer_shape(const PointerShapeInfo& info,
                                                 std::span<const std::uint8_t> bytes) {
  const auto type = static_cast<PointerShapeType>(info.type);
  const bool mono = type == PointerShapeType::Monochrome;
  if (!mono && type != PointerShapeType::Color && type != PointerShapeType::MaskedColor)
    return std::nullopt;
  const std::uint32_t w = info.width;
  const std::uint32_t h = mono ? info.height / 2 : info.height;
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide) return std::nullopt;
  const std::uint64_t row_len = mono ? (w + 7) / 8 : std::uint64_t{w} * 4;
  const std::uint64_t rows = mono ? 2 * std::uint64_t{h} : h;
  if (row_len > info.pitch || row_len + std::uint64_t{info.pitch} * (rows - 1) > bytes.size())
    return std::nullopt;

  std::vector<Rgba> px(std::size_t{w} * h);
  std::vector<bool> inverting(px.size(), false);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      bool invert = false;
      if (mono) {
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        const bool a = bytes[std::size_t{y} * info.pitch + x / 8] & bit;
        const bool b = bytes[(std::size_t{h} + y) * info.pitch + x / 8] & bit;
        if (a && b)
          invert = true;
        else
          px[i] = a ? kTransparent : (b ? kWhite : kBlack);
      } else {
        const std::uint8_t* s = &bytes[std::size_t{y} * info.pitch + std::size_t{x} * 4];
        if (type == PointerShapeType::Color) {
          px[i] = {s[2], s[1], s[0], s[3]};
        } else if (s[3] == 0) {
          px[i] = {s[2], s[1], s[0], 255};
        } else if (s[0] == 0 && s[1] == 0 && s[2] == 0) {
          px[i] = kTransparent;
        } else {
          invert = true;
        }
      }
      if (invert) {
        px[i] = kBlack;
        inverting[i] = true;
      }
    }
  }

  // Inverting parts (a text bar) show as black with a white outline on any background.
  if (std::find(inverting.begin(), inverting.end(), true) != inverting.end()) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = std::size_t{y} * w + x;
        if (px[i].a != 0) continue;
        const bool next_to_inverting =
            (x > 0 && inverting[i - 1]) || (x + 1 < w && inverting[i + 1]) ||
            (y > 0 && inverting[i - w]) || (y + 1 < h && inverting[i + w]);
        if (next_to_inverting) px[i] = kWhite;
      }
    }
  }

  std::vector<std::uint8_t> rgba(px.size() * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    rgba[i * 4] = px[i].r;
    rgba[i * 4 + 1] = px[i].g;
    rgba[i * 4 + 2] = px[i].b;
    rgba[i * 4 + 3] = px[i].a;
  }
  auto shape =
      CursorShape::create(w, h, static_cast<std::uint32_t>(std::max(info.hot_x, 0)),
                          static_cast<std::uint32_t>(std::max(info.hot_y, 0)), std::move(rgba));
  if (!shape) return std::nullopt;
  return std::move(*shape);
}

std::optional<CursorShape> convert_argb_cursor(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t hot_x, std::uint32_t hot_y,
                                               std::span<const unsigned long> argb) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return std::nullopt;
  const std::size_t n = std::size_t{width} * height;
  if (argb.size() < n) return std::nullopt;
  // X11 hands out premultiplied colour; a CursorShape holds straight alpha.
  std::vector<std::uint8_t> bgra(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint32_t>(argb[i]);
    const std::uint32_t a = v >> 24;
    std::uint8_t* d = &bgra[i * 4];
    if (a == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t premul = (v >> (8 * c)) & 0xFF;
      d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (premul * 255 + a / 2) / a));
    }
    d[3] = static_cast<std::uint8_t>(a);
  }
  PointerShapeInfo info{static_cast<std::uint32_t>(PointerShapeType::Color),
                        width,
                        height,
                        width * 4,
                        static_cast<std::int32_t>(std::min<std::uint32_t>(hot_x, kMaxSide)),
                        static_cast<std::int32_t>(std::min<std::uint32_t>(hot_y, kMaxSide))};
  return convert_pointer_shape(info, bgra);
}

CursorShape halve_cursor_shape(const CursorShape& shape) {
  const std::uint32_t w = shape.width, h = shape.height;
  const std::uint32_t nw = w - w / 2, nh = h - h / 2;
  std::vector<std::uint8_t> out(std::size_t{nw} * nh * 4);
  for (std::uint32_t by = 0; by < nh; ++by) {
    for (std::uint32_t bx = 0; bx < nw; ++bx) {
      std::uint64_t sum_a = 0, count = 0, sum_c[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint32_t x = bx * 2 + dx, y = by * 2 + dy;
          if (x >= w || y >= h) continue;
          const std::uint8_t* p = &shape.rgba[(std::size_t{y} * w + x) * 4];
          for (int c = 0; c < 3; ++c) sum_c[c] += std::uint64_t{p[c]} * p[3];
          sum_a += p[3];
          ++count;
        }
      }
      std::uint8_t* d = &out[(std::size_t{by} * nw + bx) * 4];
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(sum_a ? sum_c[c] / sum_a : 0);
      d[3] = static_cast<std::uint8_t>(sum_a / count);
    }
  }
  return *CursorShape::create(nw, nh, shape.hot_x / 2, shape.hot_y / 2, std::move(out));
}

std::expected<CursorImage, MediaError> encode_cursor_image(const CursorShape& shape) {
  CursorShape current = shape;
  // Each round halves a side of at most 256 pixels, so nine rounds always end it.
  for (int round = 0; round < 10; ++round) {
    auto packed = deflate_raw(current.rgba, 6);
    if (!packed) return std::unexpected(packed.error());
    if (packed->size() <= kMaxCursorImageBytes || current.width == 1 || current.height == 1 ||
        round == 9) {
      return CursorImage{static_cast<std::uint16_t>(current.width),
                         static_cast<std::uint16_t>(current.height),
                         static_cast<std::uint16_t>(current.hot_x),
                         static_cast<std::uint16_t>(current.hot_y), std::move(*packed)};
    }
    current = halve_cursor_shape(current);
  }
  return std::unexpected(MediaError::codec("pointer shape could not be made small enough"));
}

void encode_cursor_shape(CaptureSource& source, base::Watch<CursorState>& watch,
                         const CursorWarn& warn) {
  CursorUpdate update = source.take_cursor();
  std::optional<CursorImage> image;
  if (update.shape) {
    auto encoded = encode_cursor_image(*update.shape);
    if (encoded)
      image = std::move(*encoded);
    else if (warn)
      warn("pointer shape not sent", encoded.error());
  }
  if (!image && !update.position) return;
  CursorState state = watch.get();
  if (image) {
    state.shape = std::move(*image);
    state.shape_serial += 1;
  }
  if (update.position) state.position = *update.position;
  watch.set(std::move(state));
}

}  // namespace qfh::media
