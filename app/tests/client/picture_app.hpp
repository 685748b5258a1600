// The application as picture sessions see it in tests: every event kept with its window label
// and arrival time, safe to call from the runtime's threads and the blocking pool at once, with
// bounded waits for the events a test expects. JPEGs are checked with FFmpeg's MJPEG decoder.
#pragma once
#include <chrono>
#include <array>
#include <condition_variable>
#include <expected>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::app::test_support {

struct Emitted {
  std::string label;  // empty: to every window
  std::string event;
  Json payload;
  base::Clock::time_point at;
};

class PictureApp : public AppHandle {
 public:
  std::shared_ptr<AppState> app_state;
  // Called (outside the lock) after each qfh://frame, e.g. to acknowledge it like the page.
  std::function<void()> on_frame;
  // Whether window `main` takes the events sent to it.
  bool main_attached = true;

  std::string version() const override { return "0.2.15"; }
  void emit(const std::string& event, const Json& payload) override { add("", event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    add(label, event, payload);
    if (event == "qfh://frame" && on_frame) on_frame();
    return label == "main" && main_attached;
  }
  std::expected<void, std::string> autostart_enable() override { return {}; }
  std::expected<void, std::string> autostart_disable() override { return {}; }
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  void show_main_window() override {}
  std::shared_ptr<AppState> state() override { return app_state; }

  std::vector<Emitted> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Emitted> named(const std::string& event) const {
    std::vector<Emitted> out;
    for (auto& e : all())
      if (e.event == event) out.push_back(e);
    return out;
  }
  // Waits until at least `count` events named `event` came; false after `limit`.
  bool wait_for(const std::string& event, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.event == event;
      return n >= count;
    });
  }
  // Waits until an event named `event` satisfies `match`; the event, or none after `limit`.
  std::optional<Emitted> wait_match(
      const std::string& event, const std::function<bool(const Emitted&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    std::optional<Emitted> found;
    changed_.wait_for(lock, limit, [&] {
      for (auto& e : events_)
        if (e.event == event && match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  void add(const std::string& label, const std::string& event, const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({label, event, payload, base::Clock::now()});
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> events_;
};

// A JPEG decoded by FFmpeg, as RGB.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  base::Bytes rgb;
  // The mean of each channel over the picture.
  std::array<double, 3> mean() const;
};

// Standard base64 back to bytes; none for a malformed text.
std::optional<base::Bytes> base64_decode(const std::string& text);
// FFmpeg's MJPEG decoder on `jpeg`; none when it refuses it.
std::optional<DecodedJpeg> decode_jpeg(base::ByteView jpeg);
// The picture of one qfh://frame payload.
std::optional<DecodedJpeg> decode_frame_event(const Json& payload);

// A decoded-QFHC delivery in its plain form: a deflated one inflated, its flag cleared, as the
// page reads it; none when its stream does not inflate.
std::optional<base::Bytes> plain_qfhc_delivery(const base::Bytes& message);

// BGRA pictures for tests.
base::Bytes solid_bgra(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                       std::uint8_t r);

}  // namespace qfh::app::test_support
