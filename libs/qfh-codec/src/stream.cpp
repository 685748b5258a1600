#include "qfh/codec/stream.hpp"

namespace qfh::codec {

namespace {

class StreamEncoder final : public media::QfhcStreamEncoder {
 public:
  explicit StreamEncoder(QfhcEncoder e) : encoder_(std::move(e)) {}

  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> encode(
      std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
      std::uint64_t timestamp_us,
      std::optional<std::span<const media::PixelRect>> changed) override {
    auto r = encoder_.encode(bgra, width, height, timestamp_us, changed);
    if (!r) return std::unexpected(r.error().display());
    if (!r->has_value()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(std::move((*r)->bytes));
  }
  void request_keyframe() override { encoder_.request_keyframe(); }
  void set_levels(std::uint8_t still, std::uint8_t motion) override {
    encoder_.set_levels(still, motion);
  }
  std::uint8_t version() const override { return encoder_.config().version; }
  std::expected<void, std::string> set_version(std::uint8_t version) override {
    auto r = encoder_.set_version(version);
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

 private:
  QfhcEncoder encoder_;
};

}  // namespace

QfhcEncoderConfig stream_encoder_config() {
  QfhcEncoderConfig c;
  c.threads = 0;
  c.zstd_level = 1;
  c.keyframe_interval = 0;
  c.max_fps = 0;
  c.parallel_min_pixels = 262144;
  c.motion_percent = 20;
  c.refresh_divisor = 8;
  c.version = 1;
  c.still_level = 0;
  c.motion_level = 2;
  c.block_size_code = 1;
  c.palette_in_lossy = true;
  return c;
}

media::QfhcEncoderFactory make_qfhc_stream_factory(std::uint64_t threads) {
  return [threads]() -> std::expected<std::unique_ptr<media::QfhcStreamEncoder>, std::string> {
    auto config = stream_encoder_config();
    config.threads = threads;
    auto e = QfhcEncoder::create(config);
    if (!e) return std::unexpected(e.error().display());
    return std::unique_ptr<media::QfhcStreamEncoder>(new StreamEncoder(std::move(*e)));
  };
}

}  // namespace qfh::codec
