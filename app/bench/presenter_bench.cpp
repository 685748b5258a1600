// The presenter's blocking step on desktop-like pictures of 1280x800 and 1920x1080: RGB
// conversion, JPEG at quality 70 and base64 (encode_and_emit_frame, to a page that takes every
// event), beside FFmpeg's MJPEG encoder (libavcodec, a qscale giving about the same size) with its
// own colour conversion and the same base64. Figures: ms per picture, pictures per second, bytes.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "core/app_handle.hpp"

namespace {

using qfh::app::Json;

// A page that takes every picture and keeps only the size of the last one.
class CountingApp : public qfh::app::AppHandle {
 public:
  std::size_t last_text = 0;
  std::string version() const override { return "bench"; }
  void emit(const std::string&, const Json&) override {}
  bool emit_to(const std::string&, const std::string&, const Json& payload) override {
    last_text = payload["jpeg_base64"].get_ref<const std::string&>().size();
    return true;
  }
  std::expected<void, std::string> autostart_enable() override { return {}; }
  std::expected<void, std::string> autostart_disable() override { return {}; }
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  void show_main_window() override {}
  std::shared_ptr<qfh::app::AppState> state() override { return nullptr; }
};

// A desktop-like BGRA picture: a gradient, rows of "text" and a window placed by `step`.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h, int step) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* px = &p[(std::size_t{y} * w + x) * 4];
      const bool text = (y % 18) < 11 && ((x * 7 + y * 13 + (x / 9) * 31) % 5) < 2;
      const bool window =
          x >= w / 6 + 40u * step && x < w / 6 + w / 2 + 40u * step && y >= h / 5 && y < h * 4 / 5;
      std::uint8_t v = static_cast<std::uint8_t>(window ? 235 : 40 + y * 120 / h);
      if (text) v = window ? 20 : 220;
      px[0] = v, px[1] = v, px[2] = static_cast<std::uint8_t>(window ? v : v / 2), px[3] = 255;
    }
  return p;
}

constexpr int kDistinct = 8;
// FFmpeg's MJPEG scale that gives about the JPEG size of quality 70 on these pictures.
constexpr int kQscale = 7;

std::vector<qfh::media::Frame> frames(std::uint32_t w, std::uint32_t h) {
  std::vector<qfh::media::Frame> out;
  for (int i = 0; i < kDistinct; ++i)
    out.push_back(*qfh::media::Frame::create(w, h, desktop(w, h, i)));
  return out;
}

void report(benchmark::State& st, double ms_total, double bytes_total, std::int64_t pictures) {
  const double ms = ms_total / static_cast<double>(pictures);
  st.counters["ms_per_picture"] = ms;
  st.counters["pictures_per_s"] = 1000.0 / ms;
  st.counters["jpeg_bytes"] = bytes_total / static_cast<double>(pictures);
}

void BM_EncodeAndEmitFrame(benchmark::State& st) {
  const auto w = static_cast<std::uint32_t>(st.range(0)),
             h = static_cast<std::uint32_t>(st.range(1));
  const auto pictures = frames(w, h);
  CountingApp app;
  qfh::app::FrameBuffers buffers;
  double ms_total = 0, bytes_total = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    const qfh::app::Picture picture = pictures[static_cast<std::size_t>(n % kDistinct)];
    const auto t0 = std::chrono::steady_clock::now();
    auto [back, emitted] = qfh::app::encode_and_emit_frame(app, std::move(buffers), picture,
                                                           static_cast<std::uint64_t>(n));
    const auto t1 = std::chrono::steady_clock::now();
    buffers = std::move(back);
    if (!emitted) st.SkipWithError("not emitted");
    ms_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bytes_total += static_cast<double>(buffers.jpeg.size());
    ++n;
  }
  report(st, ms_total, bytes_total, n);
}

void BM_FfmpegMjpeg(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  const auto pictures = frames(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  av_log_set_level(AV_LOG_ERROR);  // the full-range YUV format is "deprecated", not wrong
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    st.SkipWithError("no MJPEG encoder");
    return;
  }
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 30};
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * kQscale;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    st.SkipWithError("cannot open the MJPEG encoder");
    return;
  }
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUVJ420P, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  AVFrame* yuv = av_frame_alloc();
  yuv->format = AV_PIX_FMT_YUVJ420P;
  yuv->width = w;
  yuv->height = h;
  av_frame_get_buffer(yuv, 0);
  AVPacket* packet = av_packet_alloc();
  std::string text;
  double ms_total = 0, bytes_total = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    const auto& frame = pictures[static_cast<std::size_t>(n % kDistinct)];
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint8_t* src[1] = {frame.pixels().data()};
    const int stride[1] = {w * 4};
    sws_scale(sws, src, stride, 0, h, yuv->data, yuv->linesize);
    yuv->pts = n;
    yuv->quality = ctx->global_quality;  // with QSCALE the encoder takes each frame's own
    bool ok = avcodec_send_frame(ctx, yuv) == 0 && avcodec_receive_packet(ctx, packet) == 0;
    if (ok)
      qfh::app::base64_encode_into(
          qfh::base::ByteView(packet->data, static_cast<std::size_t>(packet->size)), text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      st.SkipWithError("MJPEG encoding failed");
      break;
    }
    bytes_total += packet->size;
    av_packet_unref(packet);
    ms_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++n;
  }
  if (n > 0) report(st, ms_total, bytes_total, n);
  av_packet_free(&packet);
  av_frame_free(&yuv);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
}

BENCHMARK(BM_EncodeAndEmitFrame)
    ->Args({1280, 800})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegMjpeg)->Args({1280, 800})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
