// Baseline JPEG encoding of a picture held in memory, for recordings and picture previews.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "qfh/base/bytes.hpp"

namespace qfh::media {

// How the picture's bytes are laid out: 3 bytes per pixel red-green-blue, or 4 bytes per
// pixel blue-green-red-unused (our BGRA frames, the fourth byte ignored).
enum class JpegInput { Rgb, Bgrx };

// Encodes `pixels` (rows top-down, no padding) as a baseline 4:2:0 JPEG with `quality`
// (1..100) into `out`, which is replaced and reused so its capacity only grows. The error is
// the encoder's own text (a side above what JPEG holds, for example).
std::expected<void, std::string> encode_jpeg(base::ByteView pixels, std::uint32_t width,
                                             std::uint32_t height, JpegInput layout, int quality,
                                             base::Bytes& out);

}  // namespace qfh::media
