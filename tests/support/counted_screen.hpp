// A screen and an H.264 encoder factory that count what a screen thread makes and reads: the
// capture sources opened and still alive, the pictures captured, the encoders built (with their
// parameters) and still alive. The source hands out the pictures of a shared picture source.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qfh/media/capture.hpp"
#include "qfh/media/h264.hpp"

namespace qfh::testing {

struct CountedScreen {
  std::atomic<int> sources{0}, sources_alive{0}, captures{0};
  std::atomic<int> encoders{0}, encoders_alive{0};

  // Sources that capture from `pictures`, which the test keeps and changes.
  std::function<std::unique_ptr<media::CaptureSource>()> capture(
      std::shared_ptr<media::CaptureSource> pictures) {
    return [this, pictures]() -> std::unique_ptr<media::CaptureSource> {
      struct Counted : media::CaptureSource {
        CountedScreen* made;
        std::shared_ptr<media::CaptureSource> s;
        ~Counted() override { --made->sources_alive; }
        std::expected<media::Frame, media::MediaError> capture() override {
          ++made->captures;
          return s->capture();
        }
        media::CaptureSize size() const override { return s->size(); }
        media::CursorUpdate take_cursor() override { return {}; }
      };
      ++sources;
      ++sources_alive;
      auto c = std::make_unique<Counted>();
      c->made = this;
      c->s = pictures;
      return c;
    };
  }
  // The real x264 encoder, counted.
  media::VideoEncoderFactory h264() {
    return [this](const media::EncoderParams& p)
               -> std::expected<std::unique_ptr<media::VideoEncoder>, media::MediaError> {
      struct Counted : media::VideoEncoder {
        std::unique_ptr<media::VideoEncoder> inner;
        std::atomic<int>* alive;
        ~Counted() override { --*alive; }
        std::expected<std::optional<media::EncodedUnit>, media::MediaError> encode(
            const media::Frame& f, std::chrono::nanoseconds t, bool key) override {
          return inner->encode(f, t, key);
        }
        std::expected<void, media::MediaError> set_bitrate(std::uint32_t bps) override {
          return inner->set_bitrate(bps);
        }
      };
      auto e = media::make_h264_encoder(p);
      if (!e) return std::unexpected(e.error());
      ++encoders;
      ++encoders_alive;
      {
        std::lock_guard lock(m_);
        params_.push_back(p);
      }
      auto c = std::make_unique<Counted>();
      c->inner = std::move(*e);
      c->alive = &encoders_alive;
      return c;
    };
  }
  media::EncoderParams last_params() {
    std::lock_guard lock(m_);
    return params_.empty() ? media::EncoderParams{} : params_.back();
  }

 private:
  std::mutex m_;
  std::vector<media::EncoderParams> params_;
};

}  // namespace qfh::testing
