#include "qfh/media/jpeg.hpp"

#include <limits>

#include <turbojpeg.h>

namespace qfh::media {

namespace {

// 4:2:0 chroma and the accurate DCT: with SIMD it took no more time than the fast one on
// desktop pictures (the presenter benchmark), so its finer edges come free.
constexpr int kSubsampling = TJSAMP_420;
constexpr int kDctFlags = TJFLAG_ACCURATEDCT;

struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

std::expected<void, std::string> encode_jpeg(base::ByteView pixels, std::uint32_t width,
                                             std::uint32_t height, JpegInput layout, int quality,
                                             base::Bytes& out) {
  const int pf = layout == JpegInput::Rgb ? TJPF_RGB : TJPF_BGRX;
  const std::uint64_t bpp = layout == JpegInput::Rgb ? 3 : 4;
  if (width == 0 || height == 0) return std::unexpected(std::string("the picture has no pixels"));
  if (pixels.size() != std::uint64_t{width} * height * bpp)
    return std::unexpected(std::string("the picture's length does not match its size"));
  // One compressor per thread: creating one costs more than a small picture's encoding.
  thread_local TjHandle tj;
  if (!tj.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("Image too large"));
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The worst-case size for these sides; turbojpeg writes into our buffer without reallocating.
  unsigned long bound = tjBufSize(w, h, kSubsampling);
  if (bound == static_cast<unsigned long>(-1))
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  out.resize(bound);
  unsigned char* dst = out.data();
  unsigned long len = bound;
  if (tjCompress2(tj.h, pixels.data(), w, 0, h, pf, &dst, &len, kSubsampling, quality,
                  TJFLAG_NOREALLOC | kDctFlags) != 0) {
    out.clear();
    return std::unexpected(std::string(tjGetErrorStr2(tj.h)));
  }
  out.resize(len);
  return {};
}

}  // namespace qfh::media
