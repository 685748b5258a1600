#include "client/picture_app.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qfh::app::test_support {

std::array<double, 3> DecodedJpeg::mean() const {
  std::array<double, 3> sum{0, 0, 0};
  const std::size_t pixels = rgb.size() / 3;
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += rgb[i * 3 + c];
  for (auto& s : sum) s = pixels ? s / double(pixels) : 0;
  return sum;
}

std::optional<base::Bytes> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  base::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<DecodedJpeg> decode_jpeg(base::ByteView jpeg) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::optional<DecodedJpeg> out;
  if (ctx && frame && packet && avcodec_open2(ctx, codec, nullptr) == 0 &&
      av_new_packet(packet, static_cast<int>(jpeg.size())) == 0) {
    std::memcpy(packet->data, jpeg.data(), jpeg.size());
    if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
      DecodedJpeg d;
      d.width = frame->width;
      d.height = frame->height;
      d.rgb.resize(std::size_t(d.width) * d.height * 3);
      // The decoder gives full-range YCbCr planes (JPEG's own colour space); converted here
      // pixel by pixel, so even a 1x1 picture needs no scaler.
      const AVPixFmtDescriptor* desc =
          av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      if (desc && desc->nb_components == 3 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR)) {
        auto clamp = [](double v) {
          return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
        };
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x) {
            const double Y = frame->data[0][y * frame->linesize[0] + x];
            const int cx = x >> desc->log2_chroma_w, cy = y >> desc->log2_chroma_h;
            const double cb = frame->data[1][cy * frame->linesize[1] + cx] - 128.0;
            const double cr = frame->data[2][cy * frame->linesize[2] + cx] - 128.0;
            auto* px = &d.rgb[(std::size_t(y) * d.width + x) * 3];
            px[0] = clamp(Y + 1.402 * cr);
            px[1] = clamp(Y - 0.344136 * cb - 0.714136 * cr);
            px[2] = clamp(Y + 1.772 * cb);
          }
        out = std::move(d);
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

std::optional<DecodedJpeg> decode_frame_event(const Json& payload) {
  auto it = payload.find("jpeg_base64");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64_decode(it->get<std::string>());
  if (!bytes) return std::nullopt;
  return decode_jpeg(*bytes);
}

base::Bytes solid_bgra(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                       std::uint8_t r) {
  base::Bytes px(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

std::optional<base::Bytes> plain_qfhc_delivery(const base::Bytes& message) {
  constexpr std::size_t kHeader = 24;
  if (message.size() < kHeader || (message[18] & 1) == 0) return message;
  base::Bytes out(message.begin(), message.begin() + kHeader);
  out[18] &= ~1;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(message.data() + kHeader);
  z.avail_in = static_cast<uInt>(message.size() - kHeader);
  std::uint8_t buf[65536];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace qfh::app::test_support
