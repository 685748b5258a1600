// A scripted own-protocol session for the harness: it answers the session commands the page's
// viewer calls, sends a test pattern as one decoded-QFHC message, and keeps every input event
// the page sends, so that the system test can check the viewer in the real engine.
#pragma once

#include <mutex>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "shell/shell.hpp"

namespace harness {

using qfh::shell::Json;

// Picture 64 × 48 shown for a 128 × 96 screen: four blocks of known colours.
inline constexpr std::uint32_t kPatternW = 64, kPatternH = 48, kSourceW = 128, kSourceH = 96;
inline constexpr std::uint8_t kBlocks[4][3] = {
    {220, 30, 30}, {30, 200, 40}, {40, 60, 230}, {240, 240, 240}};

inline qfh::base::Bytes pattern_message() {
  qfh::base::Bytes out;
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(kPatternW);
  u32(kPatternH);
  u32(kSourceW);
  u32(kSourceH);
  out.insert(out.end(), {0, 1, 0, 0});  // mode lossless, key picture
  u32(1);
  u32(0);
  u32(0);
  u32(kPatternW);
  u32(kPatternH);
  for (std::uint32_t y = 0; y < kPatternH; ++y)
    for (std::uint32_t x = 0; x < kPatternW; ++x) {
      const auto& c = kBlocks[(y >= kPatternH / 2 ? 2 : 0) + (x >= kPatternW / 2 ? 1 : 0)];
      out.insert(out.end(), {c[0], c[1], c[2], 255});
    }
  return out;
}

struct ScriptedSession {
  std::mutex lock;
  std::vector<Json> calls;  // the viewer's commands with their arguments, in order

  bool handle(qfh::shell::Shell& shell, qfh::shell::Call& call, const Json& args) {
    static const char* const kRecorded[] = {"send_input",         "frame_ack", "video_view_size",
                                            "disconnect_session", "chat_send", "video_unsubscribe",
                                            "video_keyframe"};
    if (call.name == "connect_session") {
      call.reply.resolve(Json{{"host_id", "0badc0de0badc0de0badc0de0badc0de"},
                              {"first_contact", true},
                              {"control", true},
                              {"files", false},
                              {"handshake_ms", 5},
                              {"path", "direct"},
                              {"lan_blocked", false},
                              {"protocol", "qfhp"},
                              {"screen", "qfhc"},
                              {"e2ee", true},
                              {"security", "scripted session"}});
      return true;
    }
    if (call.name == "qfhc_subscribe") {
      auto channel = shell.bridge().channel(call.window, args["channel"]);
      if (!channel) {
        call.reply.reject(channel.error());
        return true;
      }
      (*channel)->send(pattern_message());
      call.reply.resolve(nullptr);
      return true;
    }
    if (call.name == "chat_available" || call.name == "lock_screen_host") {
      call.reply.resolve(false);
      return true;
    }
    if (call.name == "harness_session_calls") {
      std::lock_guard g(lock);
      call.reply.resolve(Json(calls));
      return true;
    }
    for (const char* name : kRecorded) {
      if (call.name != name) continue;
      {
        std::lock_guard g(lock);
        calls.push_back(Json{{"cmd", call.name}, {"args", args}});
      }
      call.reply.resolve(call.name == "chat_send" ? Json(1) : Json(nullptr));
      return true;
    }
    return false;
  }
};

}  // namespace harness
