// FFmpeg receives the packetizer's plain RTP on loopback through an SDP file and must decode
// every frame of a 10 s x264 stream.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

#include "qfh/media/h264.hpp"
#include "qfh/webrtc/rtcp.hpp"
#include "qfh/webrtc/rtp.hpp"

extern char** environ;

namespace qfh::webrtc {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::udp;

constexpr int kFrames = 300;  // 10 s at 30 frames per second
constexpr int kWaitSteps = 400;
constexpr std::chrono::milliseconds kWaitStep{25};
constexpr unsigned long kQueueLimit = 64 * 1024;  // well under the default receive buffer

// The receive queue of the socket bound to `port` (from /proc/net/udp), or none when no
// socket is bound to it.
std::optional<unsigned long> udp_rx_queue(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// The frames ffmpeg's framecrc output holds so far.
int frame_lines(const fs::path& out) {
  std::ifstream in(out);
  int frames = 0;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++frames;
  return frames;
}

std::uint16_t free_even_port(boost::asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    udp::socket s(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto p = s.local_endpoint().port();
    if (p % 2 == 0 && p < 65534) return p;
  }
  return 0;
}

media::Frame picture(int i) {
  const std::uint32_t w = 320, h = 240;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(y * w + x) * 4];
      bool square =
          x >= std::uint32_t(i % 280) && x < std::uint32_t(i % 280) + 40 && y >= 100 && y < 140;
      p[0] = std::uint8_t(square ? 255 : (i * 3) & 0xFF);
      p[1] = std::uint8_t(x ^ y);
      p[2] = std::uint8_t(square ? 0 : 128);
      p[3] = 255;
    }
  return *media::Frame::create(w, h, std::move(px));
}

TEST(FfmpegRtp, DecodesEveryFrameOfTheStream) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  auto enc = media::make_h264_encoder({320, 240, 30, 1'000'000});
  ASSERT_TRUE(enc) << enc.error().display();
  std::vector<media::EncodedUnit> units;
  for (int i = 0; i < kFrames; ++i) {
    auto u = (*enc)->encode(picture(i), std::chrono::milliseconds(i * 1000 / 30), i == 0);
    ASSERT_TRUE(u);
    if (*u) units.push_back(std::move(**u));
  }
  ASSERT_EQ(units.size(), std::size_t(kFrames));

  boost::asio::io_context io;
  std::uint16_t port = free_even_port(io);
  ASSERT_NE(port, 0);
  auto dir = fs::temp_directory_path() / ("qfh-webrtc-ffmpeg-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto sdp = dir / "stream.sdp";
  auto out = dir / "frames.txt";
  std::ofstream(sdp)
      << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qfh\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=video "
      << port
      << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
  std::string sdp_s = sdp.string(), out_s = out.string();
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-protocol_whitelist",
                                   "file,udp,rtp",
                                   "-reorder_queue_size",
                                   "0",
                                   "-i",
                                   sdp_s,
                                   "-fps_mode",
                                   "passthrough",
                                   "-flush_packets",
                                   "1",
                                   "-f",
                                   "framecrc",
                                   out_s};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
  bool listening = false;
  for (int i = 0; i < kWaitSteps && !listening; ++i) {
    listening = udp_rx_queue(port).has_value();
    if (!listening) std::this_thread::sleep_for(kWaitStep);
  }
  ASSERT_TRUE(listening) << "ffmpeg did not open its RTP port";

  udp::socket sock(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp::endpoint rtp_to(boost::asio::ip::address_v4::loopback(), port);
  udp::endpoint rtcp_to(boost::asio::ip::address_v4::loopback(), std::uint16_t(port + 1));
  std::uint16_t seq = 4000;
  std::uint32_t ssrc = 0x1234, ts_offset = 0xFFFF0000u;  // wraps during the run
  std::size_t packets = 0;
  for (const auto& u : units) {
    auto payloads = packetize_h264(u.data);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(u.timestamp).count();
    std::uint32_t ts = std::uint32_t(us * 9 / 100) + ts_offset;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      RtpHeader h{96, i + 1 == payloads.size(), seq++, ts, ssrc};
      // Loopback drops what does not fit ffmpeg's socket buffer: on a busy machine its reader
      // can stall for longer than any fixed pause, so wait for the queue to drain instead.
      for (int w = 0; w < kWaitSteps * 5 && udp_rx_queue(port).value_or(0) > kQueueLimit; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sock.send_to(boost::asio::buffer(build_rtp(h, payloads[i])), rtp_to);
      ++packets;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  // The BYE ends ffmpeg's input at once, dropping what it read but has not decoded yet: wait
  // until it has written a line for every frame (or stops making progress).
  int shown = 0, still = 0;
  for (int i = 0; i < kWaitSteps && shown < kFrames && still < 80; ++i) {
    std::this_thread::sleep_for(kWaitStep);
    int now = frame_lines(out);
    still = now == shown ? still + 1 : 0;
    shown = now;
  }
  // A sender report then BYE ends ffmpeg's input.
  Bytes bye = build_sender_report({ssrc, 0, 0, std::uint32_t(packets), 0, {}});
  auto b = build_bye({{ssrc}});
  bye.insert(bye.end(), b.begin(), b.end());
  int status = 0;
  bool ended = false;
  for (int i = 0; i < kWaitSteps && !ended; ++i) {
    sock.send_to(boost::asio::buffer(bye), rtcp_to);
    std::this_thread::sleep_for(kWaitStep);
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  int frames = frame_lines(out);
  fs::remove_all(dir);
  EXPECT_TRUE(ended) << "ffmpeg did not end at the BYE";
  EXPECT_EQ(frames, kFrames);
}

}  // namespace
}  // namespace qfh::webrtc
