// The reader task: the server's messages and the decoders of its rectangles.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"
#include "rfb_io.hpp"

namespace qfh::vnc {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Clock;
using base::load_be16;
using base::load_be32;
using base::Task;

constexpr std::uint32_t kMaxRreSubrects = 1048576;
constexpr std::uint32_t kMaxCursorSide = 256;

// A 4-byte pixel as it arrives (blue, green, red, x) as a value blue | green << 8 | red << 16.
std::uint32_t le_pixel(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// The read half: a 64 KiB buffer in front of the shared stream.
class BufferedReader {
 public:
  BufferedReader(std::shared_ptr<ByteStream> s, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : stream_(std::move(s)), count_(std::move(count)), buf_(kReadBufferSize) {}
  bool empty() const { return pos_ == end_; }

  // One read from the stream into the buffer (only when it is empty). The bytes stay in the
  // buffer even when the waiting caller was cancelled meanwhile.
  Task<std::expected<std::size_t, transport::IoError>> fill() {
    pos_ = end_ = 0;
    auto n = co_await stream_->read_some(std::span<std::uint8_t>(buf_.data(), buf_.size()));
    if (n) end_ = *n;
    if (n && count_) count_->fetch_add(*n, std::memory_order_relaxed);
    co_return n;
  }

  Task<Status> read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ == end_) {
        auto n = co_await fill();
        if (!n) co_return std::unexpected(VncError::io(n.error().display()));
        if (*n == 0) co_return std::unexpected(VncError::io("the server closed the connection"));
      }
      std::size_t take = std::min(out.size() - done, end_ - pos_);
      std::memcpy(out.data() + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    co_return Status{};
  }
  // Exactly n bytes into `out`, grown as they arrive.
  Task<Status> read_vec(std::vector<std::uint8_t>& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
      std::size_t take = std::min<std::size_t>(kReadBufferSize, n - out.size());
      std::size_t at = out.size();
      out.resize(at + take);
      if (auto r = co_await read(std::span<std::uint8_t>(out.data() + at, take)); !r) co_return r;
    }
    co_return Status{};
  }
  Task<Result<std::uint8_t>> u8() {
    std::uint8_t b[1];
    if (auto r = co_await read(b); !r) co_return std::unexpected(r.error());
    co_return b[0];
  }
  std::uint8_t take_u8() { return buf_[pos_++]; }

 private:
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;  // none: not counted
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

struct ReaderState {
  ReaderParts& p;
  BufferedReader in;
  bool dirty = false;
  bool resized = false;
  std::vector<std::uint8_t> scratch;

  void event(VncEvent e) { p.events->try_send(std::move(e)); }

  void publish() {
    std::vector<std::uint8_t> copy(p.framebuffer.pixels().begin(), p.framebuffer.pixels().end());
    auto frame =
        media::Frame::create(p.framebuffer.width(), p.framebuffer.height(), std::move(copy));
    if (frame) p.pictures->set(std::optional<media::Frame>(std::move(*frame)));
  }

  Task<Status> hextile(const Rect& r) {
    std::uint32_t bg = 0, fg = 0;
    std::uint8_t px[4];
    for (std::uint32_t ty = 0; ty < r.height; ty += 16) {
      const std::uint32_t th = std::min<std::uint32_t>(16, r.height - ty);
      for (std::uint32_t tx = 0; tx < r.width; tx += 16) {
        const std::uint32_t tw = std::min<std::uint32_t>(16, r.width - tx);
        const Rect tile{r.x + tx, r.y + ty, tw, th};
        auto sub = co_await in.u8();
        if (!sub) co_return std::unexpected(sub.error());
        if (*sub & 1) {
          if (auto rd = co_await in.read_vec(scratch, std::size_t{tw} * th * 4); !rd) co_return rd;
          if (auto d = p.framebuffer.put_raw(tile, scratch); !d) co_return d;
          continue;
        }
        if (*sub & 2) {
          if (auto rd = co_await in.read(px); !rd) co_return rd;
          bg = le_pixel(px);
        }
        if (*sub & 4) {
          if (auto rd = co_await in.read(px); !rd) co_return rd;
          fg = le_pixel(px);
        }
        if (auto d = p.framebuffer.fill(tile, bg); !d) co_return d;
        if (*sub & 8) {
          auto count = co_await in.u8();
          if (!count) co_return std::unexpected(count.error());
          const bool coloured = (*sub & 16) != 0;
          const std::size_t size = coloured ? 6 : 2;
          if (auto rd = co_await in.read_vec(scratch, *count * size); !rd) co_return rd;
          for (std::size_t i = 0; i < *count; ++i) {
            const std::uint8_t* s = scratch.data() + i * size;
            std::uint32_t colour = coloured ? le_pixel(s) : fg;
            std::uint8_t xy = s[size - 2], wh = s[size - 1];
            std::uint32_t x = xy >> 4, y = xy & 15, w = (wh >> 4) + 1u, h = (wh & 15) + 1u;
            if (x + w > tw || y + h > th)
              co_return std::unexpected(
                  VncError::protocol("Hextile sub-rectangle outside its tile"));
            if (auto d = p.framebuffer.fill({tile.x + x, tile.y + y, w, h}, colour); !d)
              co_return d;
          }
        }
      }
    }
    co_return Status{};
  }

  Task<Status> rre(const Rect& r) {
    std::uint8_t head[8];
    if (auto rd = co_await in.read(std::span<std::uint8_t>(head, 4)); !rd) co_return rd;
    std::uint32_t count = load_be32(head);
    if (count > kMaxRreSubrects)
      co_return std::unexpected(VncError::protocol("too many RRE sub-rectangles"));
    if (auto rd = co_await in.read(std::span<std::uint8_t>(head, 4)); !rd) co_return rd;
    if (auto d = p.framebuffer.fill(r, le_pixel(head)); !d) co_return d;
    if (auto rd = co_await in.read_vec(scratch, std::size_t{count} * 12); !rd) co_return rd;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* s = scratch.data() + i * 12;
      std::uint32_t x = load_be16(s + 4), y = load_be16(s + 6), w = load_be16(s + 8),
                    h = load_be16(s + 10);
      if (x + w > r.width || y + h > r.height)
        co_return std::unexpected(VncError::protocol("RRE sub-rectangle outside its rectangle"));
      if (auto d = p.framebuffer.fill({r.x + x, r.y + y, w, h}, le_pixel(s)); !d) co_return d;
    }
    co_return Status{};
  }

  Task<Status> cursor(const Rect& r) {
    if (r.width > kMaxCursorSide || r.height > kMaxCursorSide)
      co_return std::unexpected(VncError::protocol("cursor too large"));
    const std::size_t mask_row = (r.width + 7) / 8;
    std::vector<std::uint8_t> pixels, mask;
    if (auto rd = co_await in.read_vec(pixels, std::size_t{r.width} * r.height * 4); !rd)
      co_return rd;
    if (auto rd = co_await in.read_vec(mask, mask_row * r.height); !rd) co_return rd;
    if (r.width == 0 || r.height == 0) co_return Status{};
    std::vector<std::uint8_t> rgba(std::size_t{r.width} * r.height * 4);
    for (std::uint32_t y = 0; y < r.height; ++y) {
      for (std::uint32_t x = 0; x < r.width; ++x) {
        std::size_t i = (std::size_t{y} * r.width + x) * 4;
        bool on = (mask[y * mask_row + x / 8] >> (7 - x % 8)) & 1;
        rgba[i] = pixels[i + 2];
        rgba[i + 1] = pixels[i + 1];
        rgba[i + 2] = pixels[i];
        rgba[i + 3] = on ? 255 : 0;
      }
    }
    auto shape = media::CursorShape::create(r.width, r.height, r.x, r.y, std::move(rgba));
    if (!shape) co_return std::unexpected(VncError::picture(shape.error()));
    event(VncEvent{VncEvent::CursorShape{std::move(*shape)}});
    co_return Status{};
  }

  Task<Status> framebuffer_update() {
    std::uint8_t head[12];
    if (auto rd = co_await in.read(std::span<std::uint8_t>(head, 3)); !rd) co_return rd;
    std::uint32_t count = load_be16(head + 1);
    dirty = resized = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (auto rd = co_await in.read(head); !rd) co_return rd;
      Rect r{load_be16(head), load_be16(head + 2), load_be16(head + 4), load_be16(head + 6)};
      auto encoding = static_cast<std::int32_t>(load_be32(head + 8));
      auto& fb = p.framebuffer;
      switch (encoding) {
        case 0:
        case 1:
        case 2:
        case 5:
        case 16: {
          if (!fb.contains(r))
            co_return std::unexpected(VncError::protocol(
                "rectangle " + rect_debug(r) + " outside the " + std::to_string(fb.width()) + "x" +
                std::to_string(fb.height()) + " framebuffer"));
          if (r.width == 0 || r.height == 0)
            co_return std::unexpected(VncError::protocol("empty rectangle " + rect_debug(r)));
          dirty = true;
          Status s;
          if (encoding == 0) {
            s = co_await in.read_vec(scratch, std::size_t{r.width} * r.height * 4);
            if (s) s = fb.put_raw(r, scratch);
          } else if (encoding == 1) {
            std::uint8_t src[4];
            s = co_await in.read(src);
            if (s) s = fb.copy_rect(load_be16(src), load_be16(src + 2), r);
          } else if (encoding == 2) {
            s = co_await rre(r);
          } else if (encoding == 5) {
            s = co_await hextile(r);
          } else {
            std::uint8_t len[4];
            s = co_await in.read(len);
            if (s && load_be32(len) > kMaxZrleLength)
              s = std::unexpected(VncError::protocol("ZRLE rectangle too long"));
            if (s) s = co_await in.read_vec(scratch, load_be32(len));
            if (s) s = fb.zrle_draw(r, scratch);
          }
          if (!s) co_return s;
          break;
        }
        case -239:
          if (auto s = co_await cursor(r); !s) co_return s;
          break;
        case -232:
          event(VncEvent{VncEvent::CursorPosition{r.x, r.y}});
          break;
        case -223: {
          if (auto s = fb.resize(r.width, r.height); !s) co_return s;
          p.size->store(pack_size(r.width, r.height));
          dirty = resized = true;
          event(VncEvent{VncEvent::Resized{r.width, r.height}});
          break;
        }
        default:
          co_return std::unexpected(VncError::unsupported("encoding " + std::to_string(encoding)));
      }
    }
    co_return Status{};
  }

  Task<Status> message(std::uint8_t type) {
    switch (type) {
      case 0:
        co_return co_await framebuffer_update();
      case 1: {
        std::uint8_t h[5];
        if (auto rd = co_await in.read(h); !rd) co_return rd;
        co_return co_await in.read_vec(scratch, std::size_t{load_be16(h + 3)} * 6);
      }
      case 2:
        event(VncEvent{VncEvent::Bell{}});
        co_return Status{};
      case 3: {
        std::uint8_t h[7];
        if (auto rd = co_await in.read(h); !rd) co_return rd;
        std::uint32_t n = load_be32(h + 3);
        if (n > kMaxRfbString) co_return std::unexpected(VncError::protocol("string too long"));
        if (auto rd = co_await in.read_vec(scratch, n); !rd) co_return rd;
        event(VncEvent{VncEvent::ClipboardText{latin1_to_utf8(scratch)}});
        co_return Status{};
      }
      default:
        co_return std::unexpected(
            VncError::protocol("server message type " + std::to_string(type)));
    }
  }
};

Task<void> wait_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void UpdateRequest::raise(std::uint8_t wanted) {
  std::uint8_t cur = kind.load();
  while (cur < wanted && !kind.compare_exchange_weak(cur, wanted)) {}
  wake.notify_one();
}

Task<void> run_vnc_reader(ReaderParts parts) {
  ReaderState st{parts, BufferedReader(parts.stream, parts.bytes_read)};
  auto next_picture = Clock::now();
  bool pending = false;
  std::string reason;
  for (;;) {
    if (parts.closed.closed()) {
      reason = "closed";
      break;
    }
    if (pending && Clock::now() >= next_picture) {
      pending = false;
      next_picture = Clock::now() + parts.timings.picture_interval;
      st.publish();
    }
    if (st.in.empty()) {
      std::optional<std::expected<std::size_t, transport::IoError>> got;
      bool closed = false;
      if (pending) {
        auto r = co_await (st.in.fill() || parts.closed.receive() || wait_until(next_picture));
        if (r.index() == 0)
          got = std::get<0>(r);
        else if (r.index() == 1)
          closed = true;
        else
          continue;  // the picture is due
      } else {
        auto r = co_await (st.in.fill() || parts.closed.receive());
        if (r.index() == 0)
          got = std::get<0>(r);
        else
          closed = true;
      }
      if (closed) {
        reason = "closed";
        break;
      }
      if (!*got) {
        reason = "connection lost: " + got->error().display();
        break;
      }
      if (**got == 0) {
        reason = "connection lost: the server closed the connection";
        break;
      }
    }
    const std::uint8_t type = st.in.take_u8();
    auto handled = co_await st.message(type);
    if (!handled) {
      reason = handled.error().display();
      break;
    }
    if (type != 0) continue;
    // After a FramebufferUpdate: a picture (paced), then the next request.
    if (st.dirty) {
      if (Clock::now() >= next_picture) {
        pending = false;
        next_picture = Clock::now() + parts.timings.picture_interval;
        st.publish();
      } else {
        pending = true;
      }
    }
    parts.request->raise(st.resized ? 2 : 1);
  }
  if (pending) st.publish();
  if (parts.writer) parts.writer.stop();
  qfh::log::debug("qfh_vnc::reader", "reader ended", {{"reason", reason}});
  VncEvent closed_event{VncEvent::Closed{reason}};  // named: see run_blocking's note on g++ 12
  auto sent = co_await base::with_timeout(parts.events->send(std::move(closed_event)),
                                          parts.timings.closed_send);
  // A viewer that could not be told still wakes: the queue is closed.
  if (!sent || !*sent) parts.events->close();
}

}  // namespace qfh::vnc
