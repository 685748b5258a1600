// Screen codec figures on a generated 1920x1080 screen-content corpus: QFHC (1 and 4 threads)
// against zstd level 1 and LZ4 of the changed region's raw pixels, and x264 ultrafast.
// Timing covers only the coding calls; scene rendering and colour conversion are left out,
// except for "h264 path": the host's own H.264 encoder, its colour conversion included.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <x264.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qfh/codec/decoder.hpp"
#include "qfh/codec/encoder.hpp"
#include "qfh/media/h264.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 48;

std::uint32_t hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  v ^= v >> 16;
  return v;
}

struct Canvas {
  Bytes px = Bytes(std::size_t{kW} * kH * 4, 255);
  void rect(int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = std::max(0, y0); y < std::min<int>(kH, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min<int>(kW, x0 + w); ++x) {
        auto* p = &px[(std::size_t(y) * kW + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
  }
  void dot(int x, int y, std::uint8_t v) {
    if (x < 0 || y < 0 || x >= int(kW) || y >= int(kH)) return;
    auto* p = &px[(std::size_t(y) * kW + x) * 4];
    p[0] = p[1] = p[2] = v;
  }
  // A 7x13 glyph cell drawn from the character's hash, with a lighter edge tone like
  // anti-aliased text.
  void glyph(int x0, int y0, std::uint32_t ch) {
    if (ch % 7 == 0) return;  // a space
    const std::uint32_t bits = hash(ch * 2654435761u);
    for (int y = 2; y < 11; ++y)
      for (int x = 0; x < 6; ++x) {
        const bool on = (bits >> ((y * 3 + x) % 32)) & 1;
        if (on)
          dot(x0 + x, y0 + y, 40);
        else if ((bits >> ((y * 5 + x + 7) % 32)) & (x == 0 || y == 2))
          dot(x0 + x, y0 + y, 170);
      }
  }
  void text_line(int x0, int y0, std::uint32_t seed, int chars) {
    for (int i = 0; i < chars; ++i) glyph(x0 + i * 7, y0, seed * 131 + i);
  }
  void photo(int x0, int y0, int w, int h, int t) {
    for (int y = std::max(0, y0); y < std::min<int>(kH, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min<int>(kW, x0 + w); ++x) {
        auto* p = &px[(std::size_t(y) * kW + x) * 4];
        const int u = x - x0, v = y - y0;
        const std::uint32_t n = hash(std::uint32_t(u * 7919 + v * 104729 + t * 15485863)) & 15;
        p[0] = std::uint8_t(128 + 100 * std::sin((u + 2 * t) * 0.02) + n);
        p[1] = std::uint8_t(128 + 90 * std::sin((v - t) * 0.03 + u * 0.01) + n);
        p[2] = std::uint8_t(120 + 80 * std::cos((u + v + 3 * t) * 0.015) + n);
        p[3] = 255;
      }
  }
};

// Editor chrome with line numbers and a page of text; `typed` characters on the current line.
void editor(Canvas& c, int typed, int first_line) {
  c.rect(0, 0, kW, 32, 90, 60, 40);
  c.rect(0, 32, kW, 28, 235, 235, 235);
  c.rect(0, 60, 56, kH - 84, 245, 245, 245);
  c.rect(0, kH - 24, kW, 24, 200, 120, 60);
  for (int l = 0; l < 60; ++l) {
    const int y = 64 + l * 16;
    c.text_line(8, y, 10000 + first_line + l, 4);
    c.text_line(64, y, first_line + l, 60 + int(hash(first_line + l) % 150));
  }
  const int line = 61, y = 64 + 61 * 16;
  c.rect(56, y, kW - 56, 16, 250, 250, 230);
  c.text_line(64, y, 999, typed);
  if ((typed / 8) % 2 == 0) c.rect(64 + typed * 7, y + 1, 2, 14, 0, 0, 0);
  c.text_line(kW - 200, kH - 20, 5000 + typed, 20);
  (void)line;
}

struct Scene {
  const char* name;
  std::function<void(int, Canvas&)> render;
};

std::vector<Scene> scenes() {
  return {
      {"typing", [](int i, Canvas& c) { editor(c, 20 + i, 0); }},
      {"scrolling",
       [](int i, Canvas& c) {
         const int offset = i * 24;
         c.rect(0, 0, kW, kH, 255, 255, 255);
         c.rect(0, 0, 280, kH, 240, 236, 232);
         for (int l = 0; l < 60; ++l) c.text_line(16, 20 + l * 17, 70000 + l, 36);
         const int first = offset / 18;
         for (int l = first; l < first + 62; ++l) {
           const int y = l * 18 - offset;
           if (l % 40 >= 30) continue;
           c.text_line(320, y, l, 150 + int(hash(l) % 60));
         }
         for (int k = first / 40; k <= first / 40 + 2; ++k)
           c.photo(400, k * 720 + 540 - offset, 520, 160, 0);
       }},
      {"window drag",
       [](int i, Canvas& c) {
         for (std::uint32_t y = 0; y < kH; ++y)
           for (std::uint32_t x = 0; x < kW; ++x) {
             auto* p = &c.px[(std::size_t(y) * kW + x) * 4];
             p[0] = std::uint8_t(120 + y / 12), p[1] = std::uint8_t(60 + x / 20),
             p[2] = std::uint8_t(40 + (x + y) / 40);
           }
         const int x0 = 200 + i * 6, y0 = 150 + i * 3;
         c.rect(x0, y0, 720, 30, 130, 80, 40);
         c.rect(x0, y0 + 30, 720, 450, 252, 252, 252);
         for (int l = 0; l < 26; ++l) c.text_line(x0 + 10, y0 + 36 + l * 16, 300 + l, 95);
       }},
      {"video",
       [](int i, Canvas& c) {
         editor(c, 30, 0);
         c.rect(500, 200, 900, 520, 20, 20, 20);
         c.photo(510, 230, 880, 480, i);
       }},
  };
}

struct Figures {
  double ms = 0;
  double bytes = 0;
  int frames = 0;
};
std::map<std::string, std::map<std::string, Figures>> g_results;  // scene -> codec -> figures

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Renders frame i of a scene (frame 0 is the start picture before the measured frames).
void render(const Scene& s, int i, Bytes& out) {
  Canvas c;
  s.render(i, c);
  out = std::move(c.px);
}

// What a capture source tells about a frame: per band of 16 rows, the span of columns that
// changed (computed before the timed call).
std::vector<qfh::codec::BlockRect> changed_rects(const Bytes& before, const Bytes& after) {
  std::vector<qfh::codec::BlockRect> out;
  for (std::uint32_t y0 = 0; y0 < kH; y0 += 16) {
    std::uint32_t x0 = kW, x1 = 0;
    for (std::uint32_t y = y0; y < std::min(kH, y0 + 16); ++y) {
      const auto* a = &before[std::size_t(y) * kW * 4];
      const auto* b = &after[std::size_t(y) * kW * 4];
      if (std::memcmp(a, b, kW * 4) == 0) continue;
      for (std::uint32_t x = 0; x < kW; ++x)
        if (std::memcmp(a + x * 4, b + x * 4, 4) != 0)
          x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    }
    if (x1 > x0) out.push_back({x0, y0, x1 - x0, std::min(16u, kH - y0)});
  }
  return out;
}

void bench_qfhc(benchmark::State& state, const Scene* s, std::uint64_t threads, bool hinted) {
  const std::string codec = "qfhc " + std::to_string(threads) + "T" + (hinted ? " hint" : "");
  for (auto _ : state) {
    qfh::codec::QfhcEncoderConfig cfg;
    cfg.threads = threads;
    cfg.version = 2;
    auto enc = qfh::codec::QfhcEncoder::create(cfg).value();
    qfh::codec::QfhcDecoder dec(threads);
    Bytes frame, before;
    Figures enc_f, dec_f;
    double total = 0;
    for (int i = 0; i <= kFrames; ++i) {
      render(*s, i, frame);
      std::vector<qfh::codec::BlockRect> rects;
      if (hinted && i > 0) rects = changed_rects(before, frame);
      const double t0 = now_ms();
      auto p =
          enc.encode(frame, kW, kH, std::uint64_t(i) * 16666,
                     hinted && i > 0 ? std::optional(std::span<const qfh::codec::BlockRect>(rects))
                                     : std::nullopt)
              .value();
      const double t1 = now_ms();
      if (p) {
        auto d = dec.decode_packet(p->bytes);
        if (!d) state.SkipWithError(d.error().display().c_str());
      }
      const double t2 = now_ms();
      if (hinted) before = frame;
      if (i == 0) continue;  // the keyframe is not steady state
      enc_f.ms += t1 - t0;
      dec_f.ms += t2 - t1;
      enc_f.bytes += p ? p->bytes.size() : 0;
      ++enc_f.frames;
      ++dec_f.frames;
      total += t1 - t0;
    }
    state.SetIterationTime(total / 1000);
    g_results[s->name][codec] = enc_f;
    g_results[s->name][codec + " decode"] = dec_f;
    state.counters["bytes/frame"] = enc_f.bytes / enc_f.frames;
    state.counters["ms/frame"] = enc_f.ms / enc_f.frames;
  }
}

// Bounding box of the pixels that differ, as x0, y0, x1, y1 (empty when x1 <= x0).
std::array<std::uint32_t, 4> changed_box(const Bytes& a, const Bytes& b) {
  std::uint32_t x0 = kW, y0 = kH, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < kH; ++y) {
    const auto* ra = &a[std::size_t(y) * kW * 4];
    const auto* rb = &b[std::size_t(y) * kW * 4];
    if (std::memcmp(ra, rb, kW * 4) == 0) continue;
    y0 = std::min(y0, y), y1 = y + 1;
    for (std::uint32_t x = 0; x < kW; ++x)
      if (std::memcmp(ra + x * 4, rb + x * 4, 4) != 0) {
        x0 = std::min(x0, x);
        break;
      }
    for (std::uint32_t x = kW; x-- > 0;)
      if (std::memcmp(ra + x * 4, rb + x * 4, 4) != 0) {
        x1 = std::max(x1, x + 1);
        break;
      }
  }
  return {x0, y0, x1, y1};
}

void bench_general(benchmark::State& state, const Scene* s, bool zstd) {
  const std::string codec = zstd ? "zstd-1 region" : "lz4 region";
  for (auto _ : state) {
    Bytes prev, frame, region, out;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    Figures f;
    render(*s, 0, prev);
    for (int i = 1; i <= kFrames; ++i) {
      render(*s, i, frame);
      const auto box = changed_box(prev, frame);
      region.clear();
      for (std::uint32_t y = box[1]; y < box[3] && box[2] > box[0]; ++y) {
        const auto* row = &frame[(std::size_t(y) * kW + box[0]) * 4];
        region.insert(region.end(), row, row + (box[2] - box[0]) * 4);
      }
      const double t0 = now_ms();
      std::size_t n = 0;
      if (!region.empty()) {
        if (zstd) {
          out.resize(ZSTD_compressBound(region.size()));
          n = ZSTD_compressCCtx(cctx, out.data(), out.size(), region.data(), region.size(), 1);
        } else {
          out.resize(LZ4_compressBound(int(region.size())));
          n = std::size_t(LZ4_compress_default(reinterpret_cast<const char*>(region.data()),
                                               reinterpret_cast<char*>(out.data()),
                                               int(region.size()), int(out.size())));
        }
      }
      f.ms += now_ms() - t0;
      f.bytes += n;
      ++f.frames;
      prev.swap(frame);
    }
    ZSTD_freeCCtx(cctx);
    state.SetIterationTime(f.ms / 1000);
    g_results[s->name][codec] = f;
    state.counters["bytes/frame"] = f.bytes / f.frames;
  }
}

void bench_x264(benchmark::State& state, const Scene* s) {
  for (auto _ : state) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = kW;
    param.i_height = kH;
    param.i_csp = X264_CSP_I420;
    param.i_threads = 1;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    param.b_annexb = 1;
    param.b_repeat_headers = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_t* enc = x264_encoder_open(&param);
    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    Bytes frame;
    Figures f;
    for (int i = 0; i <= kFrames; ++i) {
      render(*s, i, frame);
      for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
          const auto* p = &frame[(std::size_t(y) * kW + x) * 4];
          pic.img.plane[0][y * pic.img.i_stride[0] + x] =
              std::uint8_t((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16);
          if (x % 2 == 0 && y % 2 == 0) {
            pic.img.plane[1][(y / 2) * pic.img.i_stride[1] + x / 2] =
                std::uint8_t((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) / 256 + 128);
            pic.img.plane[2][(y / 2) * pic.img.i_stride[2] + x / 2] =
                std::uint8_t((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) / 256 + 128);
          }
        }
      pic.i_pts = i;
      x264_nal_t* nals = nullptr;
      int count = 0;
      const double t0 = now_ms();
      const int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
      const double t1 = now_ms();
      if (i == 0) continue;
      f.ms += t1 - t0;
      f.bytes += std::max(size, 0);
      ++f.frames;
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    state.SetIterationTime(f.ms / 1000);
    g_results[s->name]["x264 ultrafast"] = f;
    state.counters["bytes/frame"] = f.bytes / f.frames;
  }
}

void bench_h264_path(benchmark::State& state, const Scene* s) {
  for (auto _ : state) {
    auto enc = qfh::media::make_h264_encoder({kW, kH, 60, 8'000'000}).value();
    Bytes frame;
    Figures f, conv;
    std::vector<std::uint8_t> nv12(std::size_t{kW} * kH * 3 / 2);
    for (int i = 0; i <= kFrames; ++i) {
      render(*s, i, frame);
      auto picture = qfh::media::Frame::create(kW, kH, frame).value();
      const double t0 = now_ms();
      auto unit = enc->encode(picture, std::chrono::milliseconds(16 * i), i == 0);
      const double t1 = now_ms();
      qfh::media::bgra_to_nv12(kW, kH, picture.pixels().data(), picture.stride(), nv12.data());
      const double t2 = now_ms();
      if (!unit) state.SkipWithError(unit.error().display().c_str());
      if (i == 0) continue;
      f.ms += t1 - t0;
      f.bytes += unit && *unit ? (*unit)->data.size() : 0;
      ++f.frames;
      conv.ms += t2 - t1;
      ++conv.frames;
    }
    state.SetIterationTime(f.ms / 1000);
    g_results[s->name]["h264 path"] = f;
    g_results[s->name]["nv12 conversion"] = conv;
    state.counters["bytes/frame"] = f.bytes / f.frames;
  }
}

void print_table() {
  std::printf("\nSteady state over %d frames of %ux%u per scene (keyframe excluded)\n", kFrames, kW,
              kH);
  std::printf("%-12s %-18s %10s %14s %14s\n", "scene", "codec", "ms/frame", "bytes/frame",
              "vs qfhc bytes");
  for (auto& [scene, codecs] : g_results) {
    const double qfhc_bytes =
        codecs.count("qfhc 1T") ? codecs["qfhc 1T"].bytes / codecs["qfhc 1T"].frames : 0;
    for (const char* name :
         {"qfhc 1T", "qfhc 4T", "qfhc 1T hint", "qfhc 1T decode", "qfhc 4T decode", "zstd-1 region",
          "lz4 region", "x264 ultrafast", "h264 path", "nv12 conversion"}) {
      auto it = codecs.find(name);
      if (it == codecs.end() || it->second.frames == 0) continue;
      const auto& f = it->second;
      const double bytes = f.bytes / f.frames;
      const bool decode = std::string(name).find("decode") != std::string::npos ||
                          std::string(name) == "nv12 conversion";
      if (decode) {
        std::printf("%-12s %-18s %10.3f %14s %14s\n", scene.c_str(), name, f.ms / f.frames, "", "");
      } else {
        std::printf("%-12s %-18s %10.3f %14.0f %13.2fx\n", scene.c_str(), name, f.ms / f.frames,
                    bytes, qfhc_bytes > 0 ? bytes / qfhc_bytes : 0.0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const auto all = scenes();
  for (const auto& s : all) {
    const std::string n = s.name;
    for (std::uint64_t t : {1, 4})
      benchmark::RegisterBenchmark(("qfhc/" + n + "/" + std::to_string(t) + "T").c_str(),
                                   bench_qfhc, &s, t, false)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("qfhc/" + n + "/1T-hint").c_str(), bench_qfhc, &s, 1, true)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("zstd1/" + n).c_str(), bench_general, &s, true)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("lz4/" + n).c_str(), bench_general, &s, false)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("x264/" + n).c_str(), bench_x264, &s)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("h264-path/" + n).c_str(), bench_h264_path, &s)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
