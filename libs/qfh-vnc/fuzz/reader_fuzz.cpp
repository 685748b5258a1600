// Feeds server bytes to the VNC reader. Input: u8 width, u8 height (0 counts as 1) of the
// framebuffer, then the server's messages after ServerInit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "qfh/vnc/client.hpp"

namespace {

// The server side as a fixed byte string; writes are taken and dropped.
class MemoryStream final : public qfh::transport::ByteStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> data) : data_(data) {}
  qfh::base::Task<std::expected<std::size_t, qfh::transport::IoError>> read_some(
      std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{997}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  qfh::base::Task<std::expected<std::size_t, qfh::transport::IoError>> write_some(
      qfh::base::ByteView d) override {
    co_return d.size();
  }
  qfh::base::Task<std::expected<void, qfh::transport::IoError>> flush() override {
    co_return std::expected<void, qfh::transport::IoError>{};
  }
  qfh::base::Task<std::expected<void, qfh::transport::IoError>> shutdown() override {
    co_return std::expected<void, qfh::transport::IoError>{};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh;
  if (size < 2) return 0;
  auto fb = vnc::Framebuffer::create(std::max<std::uint32_t>(data[0], 1),
                                     std::max<std::uint32_t>(data[1], 1));
  if (!fb) __builtin_trap();
  boost::asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto pictures = std::make_shared<vnc::PictureWatch>(ex, std::nullopt);
  auto events = std::make_shared<base::BoundedQueue<vnc::VncEvent>>(ex, vnc::kEventQueueCapacity);
  auto request = std::make_shared<vnc::UpdateRequest>(ex);
  auto shared_size = std::make_shared<vnc::SharedSize>(vnc::pack_size(fb->width(), fb->height()));
  auto [closed_tx, closed_rx] = base::OneShot<bool>::make(ex);
  vnc::VncTimings timings;
  timings.closed_send = std::chrono::milliseconds(0);
  vnc::ReaderParts parts{std::make_shared<MemoryStream>(std::span(data + 2, size - 2)),
                         std::move(*fb),
                         pictures,
                         events,
                         request,
                         shared_size,
                         std::move(closed_rx),
                         {},
                         timings};
  base::spawn(ex, vnc::run_vnc_reader(std::move(parts)));
  ctx.run();
  // Whatever came out is a consistent picture.
  if (auto frame = pictures->get();
      frame && frame->pixels().size() != std::size_t{frame->width()} * frame->height() * 4)
    __builtin_trap();
  return 0;
}
