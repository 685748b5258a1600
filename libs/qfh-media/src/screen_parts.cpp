#include "qfh/media/screen_parts.hpp"

#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qfh/base/log.hpp"

namespace qfh::media {

bool WarnLimiter::warn(const std::string& message, const std::string& error,
                       std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < kWarnInterval) return false;
  log::warn(target_, message, {{"message", message}, {"error", error}});
  last_ = now;
  return true;
}

namespace {

#if defined(__SSE2__)
// Four output pixels from eight pixels of two rows: the same rounded means on 16-bit lanes.
inline void halve4(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* o) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  __m128i pairs[2];
  for (int i = 0; i < 2; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i * 16));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i * 16));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    const __m128i sums = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)),
                                            _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
    pairs[i] = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(pairs[0], pairs[1]));
}
#endif

}  // namespace

std::expected<Frame, MediaError> DownscaleCache::downscale_half(const Frame& frame) {
  if (source_ && result_ && source_->same_as(frame)) return *result_;
  std::uint32_t w = frame.width() / 2, h = frame.height() / 2;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  const std::uint8_t* src = frame.pixels().data();
  std::size_t stride = frame.stride();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r0 = src + std::size_t{2 * y} * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* o = out.data() + std::size_t{y} * w * 4;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= w; x += 4)
      halve4(r0 + std::size_t{x} * 8, r1 + std::size_t{x} * 8, o + std::size_t{x} * 4);
#endif
    for (x *= 4; x < w * 4; ++x) {
      std::size_t i = (x / 4) * 8 + x % 4;
      o[x] = static_cast<std::uint8_t>((r0[i] + r0[i + 4] + r1[i] + r1[i + 4] + 2) / 4);
    }
  }
  auto result = Frame::create(w, h, std::move(out));
  if (!result) return std::unexpected(result.error());
  source_ = frame;
  result_ = *result;
  return *result;
}

bool should_halve(std::uint32_t width, std::uint32_t height, std::uint64_t view_size) {
  if (width < 640 || height < 360 || view_size == 0) return false;
  // min(vw / w, vh / h) <= 1 / 1.7, in integers so the boundary is exact.
  std::uint64_t vw = view_size >> 32, vh = view_size & 0xffffffffu;
  return vw * 17 <= std::uint64_t{width} * 10 || vh * 17 <= std::uint64_t{height} * 10;
}

std::vector<std::uint8_t> ParameterSetCache::process(std::vector<std::uint8_t> data,
                                                     bool keyframe) {
  bool has_sps = false, has_pps = false;
  if (data.size() > 2) {
    // Start of every NAL unit: the byte behind each 00 00 01.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 2 < data.size(); ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        starts.push_back(i + 3);
        i += 2;
      }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t begin = starts[k];
      std::size_t end = data.size();
      if (k + 1 < starts.size()) {
        end = starts[k + 1] - 3;
        if (end > begin && data[end - 1] == 0) --end;  // a 4-byte start code follows
      }
      if (begin >= end) continue;
      int type = data[begin] & 0x1f;
      if (type != 7 && type != 8) continue;
      std::vector<std::uint8_t> nal{0, 0, 0, 1};
      nal.insert(nal.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
      if (type == 7) {
        sps_ = std::move(nal);
        has_sps = true;
      } else {
        pps_ = std::move(nal);
        has_pps = true;
      }
    }
  }
  if (keyframe && !(has_sps && has_pps) && !sps_.empty() && !pps_.empty()) {
    std::vector<std::uint8_t> out;
    out.reserve(sps_.size() + pps_.size() + data.size());
    out.insert(out.end(), sps_.begin(), sps_.end());
    out.insert(out.end(), pps_.begin(), pps_.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  return data;
}

std::uint64_t micros_saturating(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000;
}

}  // namespace qfh::media
