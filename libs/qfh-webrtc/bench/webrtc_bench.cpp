// MB/s of H.264 access units (a 1080p x264 stream) that go through RFC 6184 packetisation and
// SRTP protection (AES_CM_128_HMAC_SHA1_80): our packetiser with libsrtp2, then FFmpeg's RTP
// muxer sending SRTP to 127.0.0.1 (stream copy from an Annex-B file; its own timing of the
// run, and the wall time including process start and file reading).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/webrtc/rtp.hpp"
#include "qfh/webrtc/srtp.hpp"

extern char** environ;

namespace {

using namespace qfh;
using Clock = std::chrono::steady_clock;
constexpr int kFrames = 150;  // 5 s at 30 frames per second
constexpr int kRounds = 20;   // our side is fast; repeat the stream for a stable figure

media::Frame picture(int i) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      std::uint32_t sx = x + std::uint32_t(i) * 8;
      p[0] = std::uint8_t((sx * 3) ^ y);
      p[1] = std::uint8_t((y + std::uint32_t(i)) * 5);
      p[2] = std::uint8_t(((sx / 64 + y / 64) & 1) ? 220 : 30);
      p[3] = 255;
    }
  return *media::Frame::create(w, h, std::move(px));
}

std::string base64(const std::vector<std::uint8_t>& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

}  // namespace

int main() {
  auto enc = media::make_h264_encoder({1920, 1080, 30, 8'000'000});
  if (!enc) {
    std::fprintf(stderr, "no x264 encoder: %s\n", enc.error().display().c_str());
    return 1;
  }
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto u = (*enc)->encode(picture(i), std::chrono::milliseconds(i * 1000 / 30), i == 0);
    if (u && *u) {
      bytes += (*u)->data.size();
      units.push_back(std::move((*u)->data));
    }
  }
  std::printf("stream: %zu access units of 1920x1080, %.2f MB\n", units.size(),
              double(bytes) / 1e6);

  auto key = base::random_bytes(30);
  auto session = webrtc::SrtpSession::create(webrtc::SrtpProfile::Aes128CmSha1_80, key,
                                             webrtc::SrtpSession::Direction::Outbound);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::udp::socket sender(io, {boost::asio::ip::address_v4::loopback(), 0});
  sink.set_option(boost::asio::socket_base::receive_buffer_size(1 << 16));
  auto port = sink.local_endpoint().port();
  for (bool send : {false, true}) {
    std::uint16_t seq = 0;
    std::size_t packets = 0, out_bytes = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t f = 0; f < units.size(); ++f) {
        auto payloads = webrtc::packetize_h264(units[f]);
        for (std::size_t i = 0; i < payloads.size(); ++i) {
          webrtc::RtpHeader h{96, i + 1 == payloads.size(), seq++, std::uint32_t(f * 3000), 0x1234,
                              3,  std::uint16_t(seq)};
          auto p = (*session)->protect_rtp(webrtc::build_rtp(h, payloads[i]));
          if (!p) return 1;
          out_bytes += p->size();
          ++packets;
          if (send) {
            boost::system::error_code ec;
            sender.send_to(boost::asio::buffer(*p), sink.local_endpoint(), 0, ec);
          }
        }
      }
    }
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("qfh packetize+SRTP%s %8.1f MB/s  (%zu packets, %.3f s for %d passes)\n",
                send ? "+UDP: " : ":     ", double(bytes) * kRounds / 1e6 / ours, packets, ours,
                kRounds);
  }

  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("qfh-webrtc-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto file = (dir / "stream.h264").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (int r = 0; r < kRounds; ++r)
      for (auto& u : units)
        out.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
  }
  auto log = (dir / "ffmpeg.log").string();
  std::string url = "srtp://127.0.0.1:" + std::to_string(port);
  std::string params = base64(key);
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-benchmark",
                                   "-f",
                                   "h264",
                                   "-framerate",
                                   "30",
                                   "-i",
                                   file,
                                   "-c",
                                   "copy",
                                   "-f",
                                   "rtp",
                                   "-srtp_out_suite",
                                   "AES_CM_128_HMAC_SHA1_80",
                                   "-srtp_out_params",
                                   params,
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  auto f0 = Clock::now();
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
    std::printf("ffmpeg RTP muxer:     not run (ffmpeg missing)\n");
    fs::remove_all(dir);
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double wall = std::chrono::duration<double>(Clock::now() - f0).count();
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  std::string s = text.str();
  double rtime = 0;
  if (std::regex_search(s, m, std::regex("rtime=([0-9.]+)s"))) rtime = std::stod(m[1]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && rtime > 0) {
    std::printf("ffmpeg SRTP RTP mux:  %8.1f MB/s  (its rtime %.3f s; wall %.3f s, %.1f MB/s)\n",
                double(bytes) * kRounds / 1e6 / rtime, rtime, wall,
                double(bytes) * kRounds / 1e6 / wall);
  } else {
    std::printf("ffmpeg SRTP RTP mux:  failed (exit %d)\n%s\n", WEXITSTATUS(status), s.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
