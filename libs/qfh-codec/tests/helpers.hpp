// Small builders shared by the codec tests: hand-made packets and synthetic screen pictures.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "qfh/codec/packet.hpp"

namespace qfh::codec::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes band(std::uint8_t compression, std::uint32_t count, std::uint32_t raw,
                  const Bytes& payload, std::optional<std::uint32_t> len = std::nullopt) {
  Bytes out;
  out.push_back(compression);
  for (auto v : {count, raw, len.value_or(static_cast<std::uint32_t>(payload.size()))})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Header fields, a block list and band records; block_list_len follows the list unless given.
inline Bytes packet(PacketHeader h, const Bytes& list, const std::vector<Bytes>& bands,
                    std::optional<std::uint32_t> list_len = std::nullopt) {
  h.block_list_len = list_len.value_or(static_cast<std::uint32_t>(list.size()));
  Bytes out;
  write_header(out, h);
  out.insert(out.end(), list.begin(), list.end());
  for (const auto& b : bands) out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline PacketHeader header(std::uint16_t w, std::uint16_t h, std::uint8_t bs, std::uint32_t blocks,
                           bool key, std::uint8_t version = 2, std::uint32_t sequence = 0,
                           std::uint8_t bands = 1) {
  PacketHeader p;
  p.version = version;
  p.flags = key ? 1 : 0;
  p.sequence = sequence;
  p.width = w;
  p.height = h;
  p.block_size = bs;
  p.band_count = bands;
  p.block_count = blocks;
  return p;
}

// Deterministic pseudo-random generator for pictures.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

// Screen-like picture: a background, a few flat panels, text-like strokes and a noisy photo area.
inline Bytes screen(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
  Bytes px(std::size_t{w} * h * 4);
  Rng rng{seed};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const bool panel = (x / 40 + y / 30) % 3 == 0;
      const bool stroke = ((x * 7 + y * 3 + seed) % 11) < 2 && (y % 12) < 9;
      const bool photo = x > w / 2 && y > h / 2;
      std::uint8_t b = panel ? 230 : 250, g = panel ? 230 : 250, r = panel ? 220 : 250;
      if (stroke) b = g = r = 20;
      if (photo) {
        b = static_cast<std::uint8_t>(rng.next());
        g = static_cast<std::uint8_t>(x + y);
        r = static_cast<std::uint8_t>(rng.next() >> 8);
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  return px;
}

}  // namespace qfh::codec::test
