// A running VNC connection: the opening messages, the reader task with its decoders, and the
// writer task with the input encoding.
#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::append_be16;
using base::append_be32;
using base::Clock;
using base::load_be16;
using base::load_be32;
using base::Task;

template <class T>
using Result = std::expected<T, VncError>;
using Status = std::expected<void, VncError>;

constexpr std::uint32_t kMaxRreSubrects = 1048576;
constexpr std::uint32_t kMaxCursorSide = 256;

// A 4-byte pixel as it arrives (blue, green, red, x) as a value blue | green << 8 | red << 16.
std::uint32_t le_pixel(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

Task<Status> write_all(ByteStream& s, base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write_some(data.subspan(done));
    if (!n) co_return std::unexpected(VncError::io(n.error().display()));
    done += *n;
  }
  auto f = co_await s.flush();
  if (!f) co_return std::unexpected(VncError::io(f.error().display()));
  co_return Status{};
}

// The read half: a 64 KiB buffer in front of the shared stream.
class BufferedReader {
 public:
  explicit BufferedReader(std::shared_ptr<ByteStream> s) : stream_(std::move(s)), buf_(kReadBufferSize) {}
  bool empty() const { return pos_ == end_; }

  // One read from the stream into the buffer (only when it is empty). The bytes stay in the
  // buffer even when the waiting caller was cancelled meanwhile.
  Task<std::expected<std::size_t, transport::IoError>> fill() {
    pos_ = end_ = 0;
    auto n = co_await stream_->read_some(std::span<std::uint8_t>(buf_.data(), buf_.size()));
    if (n) end_ = *n;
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
    auto frame = media::Frame::create(p.framebuffer.width(), p.framebuffer.height(), std::move(copy));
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
              co_return std::unexpected(VncError::protocol("Hextile sub-rectangle outside its tile"));
            if (auto d = p.framebuffer.fill({tile.x + x, tile.y + y, w, h}, colour); !d) co_return d;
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
    if (count > kMaxRreSubrects) co_return std::unexpected(VncError::protocol("too many RRE sub-rectangles"));
    if (auto rd = co_await in.read(std::span<std::uint8_t>(head, 4)); !rd) co_return rd;
    if (auto d = p.framebuffer.fill(r, le_pixel(head)); !d) co_return d;
    if (auto rd = co_await in.read_vec(scratch, std::size_t{count} * 12); !rd) co_return rd;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* s = scratch.data() + i * 12;
      std::uint32_t x = load_be16(s + 4), y = load_be16(s + 6), w = load_be16(s + 8), h = load_be16(s + 10);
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
    if (auto rd = co_await in.read_vec(pixels, std::size_t{r.width} * r.height * 4); !rd) co_return rd;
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
        case 0: case 1: case 2: case 5: case 16: {
          if (!fb.contains(r))
            co_return std::unexpected(VncError::protocol("rectangle " + rect_debug(r) + " outside the " +
                                                         std::to_string(fb.width()) + "x" +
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
            if (s && load_be32(len) > kMaxZrleLength) s = std::unexpected(VncError::protocol("ZRLE rectangle too long"));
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
        co_return std::unexpected(VncError::protocol("server message type " + std::to_string(type)));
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
  while (cur < wanted && !kind.compare_exchange_weak(cur, wanted)) {
  }
  wake.notify_one();
}

Task<void> run_vnc_reader(ReaderParts parts) {
  ReaderState st{parts, BufferedReader(parts.stream)};
  auto next_picture = Clock::now();
  bool pending = false;
  std::string reason;
  for (;;) {
    if (parts.closed.closed()) { reason = "closed"; break; }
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
        if (r.index() == 0) got = std::get<0>(r);
        else if (r.index() == 1) closed = true;
        else continue;  // the picture is due
      } else {
        auto r = co_await (st.in.fill() || parts.closed.receive());
        if (r.index() == 0) got = std::get<0>(r);
        else closed = true;
      }
      if (closed) { reason = "closed"; break; }
      if (!*got) { reason = "connection lost: " + got->error().display(); break; }
      if (**got == 0) { reason = "connection lost: the server closed the connection"; break; }
    }
    const std::uint8_t type = st.in.take_u8();
    auto handled = co_await st.message(type);
    if (!handled) { reason = handled.error().display(); break; }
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

std::optional<std::uint32_t> vnc_keysym(std::uint32_t vk) {
  switch (vk) {
    case 8: return 0xFF08;
    case 9: return 0xFF09;
    case 12: return 0xFF9D;
    case 13: return 0xFF0D;
    case 16: case 160: return 0xFFE1;
    case 161: return 0xFFE2;
    case 17: case 162: return 0xFFE3;
    case 163: return 0xFFE4;
    case 18: case 164: return 0xFFE9;
    case 165: return 0xFFEA;
    case 19: return 0xFF13;
    case 20: return 0xFFE5;
    case 27: return 0xFF1B;
    case 32: return 0x0020;
    case 33: return 0xFF55;
    case 34: return 0xFF56;
    case 35: return 0xFF57;
    case 36: return 0xFF50;
    case 37: return 0xFF51;
    case 38: return 0xFF52;
    case 39: return 0xFF53;
    case 40: return 0xFF54;
    case 44: return 0xFF61;
    case 45: return 0xFF63;
    case 46: return 0xFFFF;
    case 91: return 0xFFEB;
    case 92: return 0xFFEC;
    case 93: return 0xFF67;
    case 106: return 0xFFAA;
    case 107: return 0xFFAB;
    case 108: return 0xFFAC;
    case 109: return 0xFFAD;
    case 110: return 0xFFAE;
    case 111: return 0xFFAF;
    case 144: return 0xFF7F;
    case 145: return 0xFF14;
    case 186: return 0x003B;
    case 187: return 0x003D;
    case 188: return 0x002C;
    case 189: return 0x002D;
    case 190: return 0x002E;
    case 191: return 0x002F;
    case 192: return 0x0060;
    case 219: return 0x005B;
    case 220: return 0x005C;
    case 221: return 0x005D;
    case 222: return 0x0027;
    default: break;
  }
  if (vk >= 48 && vk <= 57) return vk;
  if (vk >= 65 && vk <= 90) return vk + 32;
  if (vk >= 96 && vk <= 105) return vk + 0xFF50;
  if (vk >= 112 && vk <= 135) return vk + 0xFF4E;
  return std::nullopt;
}

std::optional<std::uint32_t> vnc_typed_keysym(std::uint32_t vk, bool shift, bool caps_lock) {
  if (vk >= 65 && vk <= 90) return shift != caps_lock ? vk : vk + 32;
  if (!shift) return vnc_keysym(vk);
  if (vk >= 48 && vk <= 57) return static_cast<std::uint8_t>(")!@#$%^&*("[vk - 48]);
  switch (vk) {
    case 186: return ':';
    case 187: return '+';
    case 188: return '<';
    case 189: return '_';
    case 190: return '>';
    case 191: return '?';
    case 192: return '~';
    case 219: return '{';
    case 220: return '|';
    case 221: return '}';
    case 222: return '"';
    default: return vnc_keysym(vk);
  }
}

namespace {
void pointer_event(std::vector<std::uint8_t>& out, std::uint8_t mask, const WriterState& st) {
  out.insert(out.end(), {5, mask});
  append_be16(out, st.x);
  append_be16(out, st.y);
}
std::uint16_t clamp_axis(std::int32_t v, std::uint32_t size) {
  std::int64_t hi = size == 0 ? 0 : std::int64_t{size} - 1;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, std::min<std::int64_t>(hi, 0xFFFF)));
}
}  // namespace

std::vector<std::uint8_t> encode_vnc_input(const VncInput& input, WriterState& st, std::uint64_t size) {
  std::vector<std::uint8_t> out;
  if (auto* clip = std::get_if<VncInput::ClipboardText>(&input.value)) {
    std::vector<std::uint8_t> text;
    const std::string& t = clip->text;
    for (std::size_t i = 0; i < t.size();) {  // one byte per character: Latin-1 or '?'
      auto c = static_cast<std::uint8_t>(t[i]);
      std::uint32_t cp = c;
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (n > 1 && i + n <= t.size()) {
        cp = c & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(t[i + k]) & 0x3F);
      } else if (n > 1) {
        n = 1;
        cp = 0x3F;
      }
      text.push_back(cp < 256 ? static_cast<std::uint8_t>(cp) : 0x3F);
      i += n;
    }
    auto len = static_cast<std::uint32_t>(text.size());
    out = {6, 0, 0, 0};
    append_be32(out, len);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  const auto& ev = std::get<transport::InputEvent>(input.value).value;
  if (auto* m = std::get_if<transport::input::MouseMove>(&ev)) {
    st.x = clamp_axis(m->x, static_cast<std::uint32_t>(size >> 32));
    st.y = clamp_axis(m->y, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    pointer_event(out, st.buttons, st);
  } else if (auto* b = std::get_if<transport::input::MouseButton>(&ev)) {
    std::uint8_t bit = b->button == transport::input::Button::Left ? 1 : b->button == transport::input::Button::Right ? 4 : 2;
    st.buttons = b->pressed ? (st.buttons | bit) : (st.buttons & ~bit);
    pointer_event(out, st.buttons, st);
  } else if (auto* w = std::get_if<transport::input::Wheel>(&ev)) {
    auto clicks = [&](std::int64_t n, std::uint8_t bit) {
      for (std::int64_t i = 0; i < std::min<std::int64_t>(n, 16); ++i) {
        pointer_event(out, st.buttons | bit, st);
        pointer_event(out, st.buttons, st);
      }
    };
    if (w->y > 0) clicks(w->y, 8);
    else if (w->y < 0) clicks(-std::int64_t{w->y}, 16);
    if (w->x < 0) clicks(-std::int64_t{w->x}, 32);
    else if (w->x > 0) clicks(w->x, 64);
  } else if (auto* k = std::get_if<transport::input::Key>(&ev)) {
    auto held = st.held_keys.find(k->vk);
    const bool is_held = held != st.held_keys.end();
    if (k->vk == 16 || k->vk == 160 || k->vk == 161) {
      if (k->pressed) ++st.shift_presses;
      else if (st.shift_presses > 0) --st.shift_presses;
    }
    // An auto-repeated Caps Lock press does not toggle it again.
    if (k->vk == 20 && k->pressed && !is_held) st.caps_lock = !st.caps_lock;
    std::optional<std::uint32_t> sym;
    if (is_held) {
      // A repeat or the release sends what the first press sent: Shift may have changed since.
      sym = held->second;
      if (!k->pressed) st.held_keys.erase(held);
    } else {
      sym = vnc_typed_keysym(k->vk, st.shift_presses != 0, st.caps_lock);
      if (sym && k->pressed) st.held_keys[k->vk] = *sym;
    }
    if (sym) {
      out = {4, static_cast<std::uint8_t>(k->pressed ? 1 : 0), 0, 0};
      append_be32(out, *sym);
    }
  }
  return out;
}

Task<void> run_vnc_writer(std::shared_ptr<ByteStream> stream,
                          std::shared_ptr<base::BoundedQueue<VncInput>> input,
                          std::shared_ptr<UpdateRequest> request, std::shared_ptr<SharedSize> size) {
  // Requests and input run as two loops so a burst of input never delays an update request;
  // each message goes out whole under the lock, and the first loop to end ends the other.
  base::AsyncMutex lock(co_await asio::this_coro::executor);
  auto requests = [&]() -> Task<void> {
    for (;;) {
      co_await request->wake.wait();
      std::uint8_t kind = request->kind.exchange(0);
      if (kind == 0) continue;
      std::uint64_t sz = size->load();
      auto msg = update_request_message(kind == 1, static_cast<std::uint16_t>(sz >> 32),
                                        static_cast<std::uint16_t>(sz & 0xFFFF));
      auto guard = co_await lock.lock();
      if (!co_await write_all(*stream, msg)) co_return;
    }
  };
  auto inputs = [&]() -> Task<void> {
    WriterState state;
    for (;;) {
      auto next = co_await input->receive();
      if (!next) co_return;
      auto bytes = encode_vnc_input(*next, state, size->load());
      if (bytes.empty()) continue;
      auto guard = co_await lock.lock();
      if (!co_await write_all(*stream, bytes)) co_return;
    }
  };
  co_await (requests() || inputs());
}

Task<Result<VncClient>> finish_vnc_connect(VncHandshake hs, VncTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ByteStream> stream(std::move(hs.stream));
  std::vector<std::uint8_t> opening = set_pixel_format_message();
  auto enc = set_encodings_message();
  opening.insert(opening.end(), enc.begin(), enc.end());
  auto req = update_request_message(false, static_cast<std::uint16_t>(hs.width), static_cast<std::uint16_t>(hs.height));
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
  ReaderParts parts{stream, std::move(*fb), pictures, events, request, size, std::move(closed_rx), writer, timings};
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
  co_return client;
}

Task<Result<VncClient>> connect_vnc_over_stream(std::unique_ptr<ByteStream> stream, VncOptions options,
                                                VncTimings timings) {
  auto shaken = co_await base::with_timeout(rfb_handshake(std::move(stream), std::move(options)),
                                            timings.handshake);
  if (!shaken) co_return std::unexpected(VncError::timeout());
  if (!*shaken) co_return std::unexpected(shaken->error());
  co_return co_await finish_vnc_connect(std::move(**shaken), timings);
}

}  // namespace qfh::vnc
