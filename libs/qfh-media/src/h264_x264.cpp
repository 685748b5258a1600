#include "qfh/media/h264.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <x264.h>
}

#include "qfh/base/log.hpp"

namespace qfh::media {

namespace {

constexpr const char* kTarget = "qfh_media::x264";

std::uint32_t even(std::uint32_t v) { return v & ~1u; }

MediaError x264_error(const std::string& what) { return MediaError::codec("x264: " + what); }

// x264 counts bit rates in kbit/s; VBV equal to the rate makes it constant bit rate.
void apply_rate(x264_param_t& p, std::uint32_t bps) {
  int kbps = static_cast<int>(std::max<std::uint32_t>(1, bps / 1000));
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
}

class H264Encoder final : public VideoEncoder {
 public:
  // The frame rate is in `params` (i_fps_num), where reconfiguring reads it.
  H264Encoder(x264_t* enc, const x264_param_t& params, std::uint32_t w, std::uint32_t h)
      : encoder_(enc), params_(params), width_(w), height_(h) {
    x264_picture_init(&input_);
    input_.img.i_csp = X264_CSP_NV12;
    input_.img.i_plane = 2;
    // One NV12 picture reused for every frame; the conversion writes straight into it.
    nv12_.resize(std::size_t{w} * h * 3 / 2);
    input_.img.plane[0] = nv12_.data();
    input_.img.i_stride[0] = static_cast<int>(w);
    input_.img.plane[1] = nv12_.data() + std::size_t{w} * h;
    input_.img.i_stride[1] = static_cast<int>(w);
  }
  ~H264Encoder() override { x264_encoder_close(encoder_); }

  std::expected<std::optional<EncodedUnit>, MediaError> encode(const Frame& frame,
                                                               std::chrono::nanoseconds timestamp,
                                                               bool force_keyframe) override {
    std::uint32_t fw = even(frame.width()), fh = even(frame.height());
    if (fw != width_ || fh != height_) {
      return std::unexpected(MediaError::codec(
          "frame is " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
          ", encoder was made for " + std::to_string(width_) + "x" + std::to_string(height_)));
    }
    std::size_t stride = frame.stride();
    std::size_t needed = (std::size_t{height_} - 1) * stride + std::size_t{width_} * 4;
    if (width_ == 0 || height_ == 0 || frame.pixels().size() < needed) {
      return std::unexpected(
          MediaError::codec("cannot convert " + std::to_string(width_) + "x" +
                            std::to_string(height_) + " (stride " + std::to_string(stride) + ", " +
                            std::to_string(frame.pixels().size()) + " bytes) to NV12"));
    }
    // The input picture stays from the last frame: when this one tells its changes against that
    // frame, only the blocks they touch are converted again.
    const FrameChanges* changes = frame.changes();
    if (converted_ != 0 && frame.id() == converted_) {
      // The same picture again (a still screen being refined): the input is already there.
    } else if (changes && converted_ != 0 && changes->base == converted_) {
      for (const auto& r : changes->rects)
        bgra_to_nv12_region(width_, height_, frame.pixels().data(), stride, nv12_.data(), r);
    } else {
      bgra_to_nv12(width_, height_, frame.pixels().data(), stride, nv12_.data());
    }
    converted_ = frame.id();
    input_.i_pts = sample_time_100ns(timestamp);
    input_.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

    EncodedUnit unit;
    unit.timestamp = timestamp;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    int size = x264_encoder_encode(encoder_, &nals, &nal_count, &input_, &output);
    if (size < 0) return std::unexpected(x264_error("encoding the frame failed"));
    append(unit, nals, nal_count, size, output);
    // Low-latency settings keep no frames back; drain anything that is, so the unit belongs
    // to this frame.
    while (x264_encoder_delayed_frames(encoder_) > 0) {
      size = x264_encoder_encode(encoder_, &nals, &nal_count, nullptr, &output);
      if (size < 0) return std::unexpected(x264_error("draining the encoder failed"));
      if (size == 0) break;
      append(unit, nals, nal_count, size, output);
    }
    if (unit.data.empty()) return std::optional<EncodedUnit>();
    return std::optional<EncodedUnit>(std::move(unit));
  }

  std::expected<void, MediaError> set_bitrate(std::uint32_t bps) override {
    apply_rate(params_, bps);
    if (x264_encoder_reconfig(encoder_, &params_) < 0)
      return std::unexpected(x264_error("the bit rate was refused"));
    return {};
  }

 private:
  static void append(EncodedUnit& unit, x264_nal_t* nals, int count, int size,
                     const x264_picture_t& out) {
    if (size <= 0 || count <= 0) return;
    // x264 lays the payloads of one call out back to back.
    unit.data.insert(unit.data.end(), nals[0].p_payload, nals[0].p_payload + size);
    if (out.b_keyframe) unit.keyframe = true;
  }

  x264_t* encoder_;
  x264_param_t params_;
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> nv12_;
  std::uint64_t converted_ = 0;  // id of the frame nv12_ holds
  x264_picture_t input_;
};

}  // namespace

std::int64_t sample_time_100ns(std::chrono::nanoseconds timestamp) {
  auto ns = timestamp.count();
  if (ns < 0) return 0;
  return ns / 100;  // nanoseconds / 100 always fits below 2^63 - 1
}

std::int64_t sample_duration_100ns(std::uint32_t frame_rate) {
  return frame_rate == 0 ? 0 : 10000000 / static_cast<std::int64_t>(frame_rate);
}

namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
}

// Cb and Cr of the 2x2 block whose top-left pixel is a (row above) and b (row below).
inline void chroma(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* uv) {
  int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
  int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
  int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
  uv[0] = static_cast<std::uint8_t>(128 + ((-26 * rm - 86 * gm + 112 * bm + 128) >> 8));
  uv[1] = static_cast<std::uint8_t>(128 + ((112 * rm - 102 * gm - 10 * bm + 128) >> 8));
}

#if defined(__SSE2__)
// Pairwise sums of adjacent 32-bit lanes of a and b: a0+a1, a2+a3, b0+b1, b2+b3.
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128 af = _mm_castsi128_ps(a), bf = _mm_castsi128_ps(b);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(af, bf, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(af, bf, _MM_SHUFFLE(3, 1, 3, 1))));
}

// The formula above for 16 pixels of a row: the same integer steps on 16- and 32-bit lanes.
inline void luma16(const std::uint8_t* p, std::uint8_t* y) {
  const __m128i zero = _mm_setzero_si128(), k = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  const __m128i round = _mm_set1_epi32(128);
  __m128i v[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16));
    const __m128i s = pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), k),
                                _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), k));
    v[i] = _mm_srai_epi32(_mm_add_epi32(s, round), 8);
  }
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i lo = _mm_add_epi16(_mm_packs_epi32(v[0], v[1]), sixteen);
  const __m128i hi = _mm_add_epi16(_mm_packs_epi32(v[2], v[3]), sixteen);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(lo, hi));
}

// Cb, Cr of the eight 2x2 blocks under 16 pixels of two rows.
inline void chroma16(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* uv) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  const __m128i kcb = _mm_setr_epi16(112, -86, -26, 0, 112, -86, -26, 0);
  const __m128i kcr = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);
  const __m128i round = _mm_set1_epi32(128);
  __m128i means[4];  // per vector: B G R A of two blocks
  for (int i = 0; i < 4; ++i) {
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * 16));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i * 16));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));
    const __m128i block0 = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i block1 = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    means[i] = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(block0, block1), two), 2);
  }
  __m128i cb[2], cr[2];
  for (int i = 0; i < 2; ++i) {
    cb[i] = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(means[2 * i], kcb),
                                                   _mm_madd_epi16(means[2 * i + 1], kcb)),
                                         round),
                           8);
    cr[i] = _mm_srai_epi32(_mm_add_epi32(pair_sums(_mm_madd_epi16(means[2 * i], kcr),
                                                   _mm_madd_epi16(means[2 * i + 1], kcr)),
                                         round),
                           8);
  }
  const __m128i offset = _mm_set1_epi16(128);
  const __m128i cb16 = _mm_add_epi16(_mm_packs_epi32(cb[0], cb[1]), offset);
  const __m128i cr16 = _mm_add_epi16(_mm_packs_epi32(cr[0], cr[1]), offset);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(uv),
      _mm_packus_epi16(_mm_unpacklo_epi16(cb16, cr16), _mm_unpackhi_epi16(cb16, cr16)));
}
#endif

}  // namespace

void bgra_to_nv12(std::uint32_t w, std::uint32_t h, const std::uint8_t* bgra, std::size_t stride,
                  std::uint8_t* out) {
  bgra_to_nv12_region(w, h, bgra, stride, out, {0, 0, w, h});
}

void bgra_to_nv12_region(std::uint32_t w, std::uint32_t h, const std::uint8_t* bgra,
                         std::size_t stride, std::uint8_t* out, PixelRect region) {
  // Whole 2x2 blocks inside the picture.
  const std::uint32_t x0 = std::min(region.x, w) & ~1u, y0 = std::min(region.y, h) & ~1u;
  const std::uint32_t x1 = static_cast<std::uint32_t>(
                               std::min<std::uint64_t>(std::uint64_t{region.x} + region.w + 1, w)) &
                           ~1u;
  const std::uint32_t y1 = static_cast<std::uint32_t>(
                               std::min<std::uint64_t>(std::uint64_t{region.y} + region.h + 1, h)) &
                           ~1u;
  std::uint8_t* luma_plane = out;
  std::uint8_t* chroma_plane = out + std::size_t{w} * h;
  for (std::uint32_t y = y0; y < y1; y += 2) {
    const std::uint8_t* r0 = bgra + std::size_t{y} * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* l0 = luma_plane + std::size_t{y} * w;
    std::uint8_t* l1 = l0 + w;
    std::uint8_t* uv = chroma_plane + std::size_t{y / 2} * w;
    std::uint32_t x = x0;
#if defined(__SSE2__)
    for (; x + 16 <= x1; x += 16) {
      const std::uint8_t* a = r0 + std::size_t{x} * 4;
      const std::uint8_t* b = r1 + std::size_t{x} * 4;
      luma16(a, l0 + x);
      luma16(b, l1 + x);
      chroma16(a, b, uv + x);
    }
#endif
    for (; x < x1; x += 2) {
      const std::uint8_t* a = r0 + std::size_t{x} * 4;
      const std::uint8_t* b = r1 + std::size_t{x} * 4;
      l0[x] = luma(a);
      l0[x + 1] = luma(a + 4);
      l1[x] = luma(b);
      l1[x + 1] = luma(b + 4);
      chroma(a, b, uv + x);
    }
  }
}

std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_h264_encoder(
    const EncoderParams& params) {
  if (params.width < 16 || params.height < 16 || params.frame_rate == 0) {
    return std::unexpected(MediaError::codec(
        "unsupported encoder size " + std::to_string(params.width) + "x" +
        std::to_string(params.height) + " @ " + std::to_string(params.frame_rate) + " fps"));
  }
  std::uint32_t w = even(params.width), h = even(params.height);
  x264_param_t p;
  if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0)
    return std::unexpected(x264_error("the encoder preset is unavailable"));
  p.i_width = static_cast<int>(w);
  p.i_height = static_cast<int>(h);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = params.frame_rate;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10000000;
  p.b_vfr_input = 0;
  std::uint64_t gop = std::uint64_t{params.frame_rate} * 60;
  p.i_keyint_max = gop > INT_MAX ? INT_MAX : static_cast<int>(gop);
  p.i_bframe = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;  // SPS and PPS in front of every key frame
  p.i_log_level = X264_LOG_NONE;
  // Slices on half the processors, at most 4: x264's own choice (one per processor) makes
  // every picture wait for its slowest slice once the machine is shared with capture, the
  // other sessions and the viewer.
  p.i_threads =
      static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1, 4));
  p.vui.b_fullrange = 0;  // 16-235, as the conversion produces
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  apply_rate(p, params.bitrate);
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return std::unexpected(x264_error("the Baseline profile is unavailable"));
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) return std::unexpected(x264_error("the encoder could not be opened"));
  x264_encoder_parameters(enc, &p);
  log::debug(
      kTarget, "H.264 encoder created",
      {{"width", w}, {"height", h}, {"fps", params.frame_rate}, {"bitrate", params.bitrate}});
  return std::unique_ptr<VideoEncoder>(new H264Encoder(enc, p, w, h));
}

}  // namespace qfh::media
