#include "qfh/media/h264.hpp"

#include <climits>
#include <cstring>
#include <string>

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
  H264Encoder(x264_t* enc, const x264_param_t& params, std::uint32_t w, std::uint32_t h,
              std::uint32_t fps)
      : encoder_(enc), params_(params), width_(w), height_(h), frame_rate_(fps) {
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
      return std::unexpected(MediaError::codec(
          "cannot convert " + std::to_string(width_) + "x" + std::to_string(height_) +
          " (stride " + std::to_string(stride) + ", " + std::to_string(frame.pixels().size()) +
          " bytes) to NV12"));
    }
    bgra_to_nv12(width_, height_, frame.pixels().data(), stride, nv12_.data());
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
  std::uint32_t width_, height_, frame_rate_;
  std::vector<std::uint8_t> nv12_;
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

void bgra_to_nv12(std::uint32_t w, std::uint32_t h, const std::uint8_t* bgra, std::size_t stride,
                  std::uint8_t* out) {
  std::uint8_t* luma = out;
  std::uint8_t* chroma = out + std::size_t{w} * h;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint8_t* r0 = bgra + std::size_t{y} * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = luma + std::size_t{y} * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* uv = chroma + std::size_t{y / 2} * w;
    // Plain integer loops: the compiler vectorises them and the results stay exact.
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = r0 + std::size_t{x} * 4;
      y0[x] = static_cast<std::uint8_t>(16 + ((47 * p[2] + 157 * p[1] + 16 * p[0] + 128) >> 8));
      const std::uint8_t* q = r1 + std::size_t{x} * 4;
      y1[x] = static_cast<std::uint8_t>(16 + ((47 * q[2] + 157 * q[1] + 16 * q[0] + 128) >> 8));
    }
    for (std::uint32_t x = 0; x < w; x += 2) {
      const std::uint8_t* a = r0 + std::size_t{x} * 4;
      const std::uint8_t* b = r1 + std::size_t{x} * 4;
      int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
      int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
      int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
      uv[x] = static_cast<std::uint8_t>(128 + ((-26 * rm - 86 * gm + 112 * bm + 128) >> 8));
      uv[x + 1] = static_cast<std::uint8_t>(128 + ((112 * rm - 102 * gm - 10 * bm + 128) >> 8));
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
  p.vui.b_fullrange = 0;   // 16-235, as the conversion produces
  p.vui.i_colorprim = 1;   // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  apply_rate(p, params.bitrate);
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return std::unexpected(x264_error("the Baseline profile is unavailable"));
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) return std::unexpected(x264_error("the encoder could not be opened"));
  x264_encoder_parameters(enc, &p);
  log::debug(kTarget, "H.264 encoder created",
             {{"width", w}, {"height", h}, {"fps", params.frame_rate}, {"bitrate", params.bitrate}});
  return std::unique_ptr<VideoEncoder>(new H264Encoder(enc, p, w, h, params.frame_rate));
}

}  // namespace qfh::media
