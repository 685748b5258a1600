// Connecting: the handshake within its deadline, then the opening messages and the two tasks.
#include "rfb_io.hpp"

namespace qfh::vnc {

namespace asio = boost::asio;
using base::Task;

VncOptions::~VncOptions() {
  if (password) base::secure_wipe(*password);
}

Task<Result<VncClient>> finish_vnc_connect(VncHandshake hs, VncTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ByteStream> stream(std::move(hs.stream));
  std::vector<std::uint8_t> opening = set_pixel_format_message();
  auto enc = set_encodings_message();
  opening.insert(opening.end(), enc.begin(), enc.end());
  auto req = update_request_message(false, static_cast<std::uint16_t>(hs.width),
                                    static_cast<std::uint16_t>(hs.height));
  opening.insert(opening.end(), req.begin(), req.end());
  if (auto w = co_await write_all(*stream, opening); !w) co_return std::unexpected(w.error());
  auto fb = Framebuffer::create(hs.width, hs.height);
  if (!fb) co_return std::unexpected(fb.error());

  auto size = std::make_shared<SharedSize>(pack_size(hs.width, hs.height));
  auto pictures = std::make_shared<PictureWatch>(ex, std::nullopt);
  auto events = std::make_shared<base::BoundedQueue<VncEvent>>(ex, kEventQueueCapacity);
  auto input = std::make_shared<base::BoundedQueue<VncInput>>(ex, kInputQueueCapacity);
  auto request = std::make_shared<UpdateRequest>(ex);
  auto [closed_tx, closed_rx] = base::OneShot<bool>::make(ex);

  auto writer = base::spawn(ex, run_vnc_writer(stream, input, request, size));
  auto bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  ReaderParts parts{stream, std::move(*fb),       pictures, events,  request,
                    size,   std::move(closed_rx), writer,   timings, bytes_read};
  base::spawn(ex, run_vnc_reader(std::move(parts)));

  VncClient client;
  client.desktop_name = std::move(hs.desktop_name);
  client.width = hs.width;
  client.height = hs.height;
  client.version_minor = hs.version_minor;
  client.security = std::move(hs.security);
  client.pictures = std::move(pictures);
  client.events = std::move(events);
  client.input = std::move(input);
  client.closed = std::move(closed_tx);
  client.bytes_read = std::move(bytes_read);
  co_return client;
}

Task<Result<VncClient>> connect_vnc_over_stream(std::unique_ptr<ByteStream> stream,
                                                VncOptions options, VncTimings timings) {
  auto shaken = co_await base::with_timeout(rfb_handshake(std::move(stream), std::move(options)),
                                            timings.handshake);
  if (!shaken) co_return std::unexpected(VncError::timeout());
  if (!*shaken) co_return std::unexpected(shaken->error());
  co_return co_await finish_vnc_connect(std::move(**shaken), timings);
}

}  // namespace qfh::vnc
