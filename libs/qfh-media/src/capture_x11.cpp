// X11 capture of the root window: the picture through MIT-SHM, XDamage to tell an unchanged
// screen (then the previous Frame is handed out again) and which rectangles changed (only those
// are read; the rest is carried over from the previous picture), XRandR screen changes for the
// size and XFixes for the pointer shape.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// X.h names a query-size class CursorShape, which clashes with the pointer-image type.
#undef CursorShape

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "qfh/media/capture.hpp"
#include "qfh/media/cursor.hpp"
#include "qfh/media/x11_display.hpp"

namespace qfh::media {

namespace {

using Clock = std::chrono::steady_clock;

MediaError capture_error(std::string text) { return MediaError::capture(std::move(text)); }

// One shared-memory image of the root window's size.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { release(); }

  // `shared_pixmaps`: the server makes pixmaps over a segment (ZPixmap format).
  std::expected<void, MediaError> create(X11Display& x, std::uint32_t width, std::uint32_t height,
                                         bool shared_pixmaps) {
    release();
    display_ = &x;
    Display* d = x.get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                             width, height);
    if (!image_) return std::unexpected(capture_error("null shared-memory image"));
    // The frame's BGRA layout is the server's 32-bit little-endian 0x00RRGGBB pixel.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
        image_->red_mask != 0xFF0000 || image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
      auto e = capture_error("unsupported X11 pixel format (depth " + std::to_string(depth) + ", " +
                             std::to_string(image_->bits_per_pixel) + " bits per pixel)");
      release();
      return std::unexpected(e);
    }
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      auto e = capture_error(std::string("shared memory: ") + std::strerror(errno));
      release();
      return std::unexpected(e);
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      auto e = capture_error(std::string("shared memory: ") + std::strerror(errno));
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      release();
      return std::unexpected(e);
    }
    info_.shmaddr = image_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    // A page is mapped on its first touch, in each process, which costs tens of milliseconds
    // for a whole screen on a busy machine: done here, not in the first picture after Allow.
    std::memset(addr, 0, bytes);
    XShmAttach(d, &info_);
    auto err = x.sync_and_take_error();
    // Marked for removal now, so the segment goes away with the last user even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (err || x.lost()) {
      release();
      return std::unexpected(
          capture_error("MIT-SHM attach failed: " + err.value_or("connection lost")));
    }
    attached_ = true;
    if (shared_pixmaps) touch_in_server(x, width, height, depth);
    return {};
  }

  // The server's side of the same: it fills a pixmap over the segment, which writes our
  // memory and reads nothing of the screen.
  void touch_in_server(X11Display& x, std::uint32_t width, std::uint32_t height, int depth) {
    Display* d = x.get();
    Pixmap pixmap = XShmCreatePixmap(d, DefaultRootWindow(d), info_.shmaddr, &info_, width, height,
                                     static_cast<unsigned>(depth));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XFillRectangle(d, pixmap, gc, 0, 0, width, height);
    XFreeGC(d, gc);
    XFreePixmap(d, pixmap);
    (void)x.sync_and_take_error();  // only a head start: a refusal changes nothing
  }

  void release() {
    if (attached_ && display_ && !display_->lost()) XShmDetach(display_->get(), &info_);
    attached_ = false;
    if (image_) {
      image_->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    info_ = {};
    info_.shmid = -1;
  }

  XImage* image() const { return image_; }
  XShmSegmentInfo* info() { return &info_; }

  // Reads the w x h rectangle at (x, y) into the start of the segment, rows w * 4 bytes apart.
  bool get_part(Window root, int x, int y, unsigned w, unsigned h) {
    Display* d = display_->get();
    const int screen = DefaultScreen(d);
    XImage* part =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                        ZPixmap, info_.shmaddr, &info_, w, h);
    if (!part) return false;
    const bool ok = part->bytes_per_line == static_cast<int>(w * 4) &&
                    XShmGetImage(d, root, part, x, y, AllPlanes);
    part->data = nullptr;
    XDestroyImage(part);
    return ok;
  }

 private:
  X11Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

class X11CaptureSource final : public CaptureSource {
 public:
  explicit X11CaptureSource(X11CaptureConfig config) : config_(std::move(config)) {}
  ~X11CaptureSource() override { disconnect(); }

  // Opens the connection, checks the extensions and makes the image of the current size.
  std::expected<void, MediaError> connect() {
    disconnect();
    auto opened = X11Display::open(config_.display);
    if (!opened) return std::unexpected(capture_error(opened.error()));
    auto x = std::move(*opened);
    Display* d = x->get();
    const std::string name = x->name();
    int major = 0, minor = 0, event_base = 0, error_base = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(d) || !XShmQueryVersion(d, &major, &minor, &pixmaps))
      return std::unexpected(
          capture_error("MIT-SHM is not available on X display \"" + name + "\""));
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) ||
        !XDamageQueryVersion(d, &major, &minor))
      return std::unexpected(
          capture_error("XDamage is not available on X display \"" + name + "\""));
    if (!XFixesQueryExtension(d, &xfixes_event_, &error_base) ||
        !XFixesQueryVersion(d, &major, &minor) || major < 1)
      return std::unexpected(
          capture_error("XFixes is not available on X display \"" + name + "\""));
    if (!XRRQueryExtension(d, &randr_event_, &error_base) || !XRRQueryVersion(d, &major, &minor))
      return std::unexpected(
          capture_error("XRandR is not available on X display \"" + name + "\""));
    (void)event_base;
    root_ = DefaultRootWindow(d);
    auto size = root_size(*x);
    if (!size) return std::unexpected(size.error());
    // A server without shared pixmaps only maps the segment on its first read.
    shared_pixmaps_ = pixmaps && XShmPixmapFormat(d) == ZPixmap;
    if (auto made = image_.create(*x, size->width, size->height, shared_pixmaps_); !made)
      return std::unexpected(made.error());
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    if (auto err = x->sync_and_take_error(); err || x->lost()) {
      image_.release();
      return std::unexpected(
          capture_error("X11 capture set-up failed: " + err.value_or("connection lost")));
    }
    display_ = std::move(x);
    if (size->width != width_ || size->height != height_) forget_pictures();
    // The new connection's damage starts afresh: the next picture is read whole.
    read_whole_ = true;
    width_ = size->width;
    height_ = size->height;
    damaged_ = true;
    cursor_changed_ = true;
    size_changed_ = false;
    make_slots();
    return {};
  }

  std::expected<Frame, MediaError> capture() override {
    return capture_within(config_.attempt_wait);
  }
  std::expected<Frame, MediaError> capture_now() override {
    return capture_within(std::chrono::milliseconds(0));
  }

  CaptureSize size() const override { return {width_, height_}; }

  CursorUpdate take_cursor() override {
    CursorUpdate u;
    if (position_pending_) {
      u.position = published_;
      position_pending_ = false;
    }
    u.shape = std::exchange(pending_shape_, std::nullopt);
    return u;
  }

 private:
  // Each attempt waits up to `wait` for a change, then hands out the previous frame.
  std::expected<Frame, MediaError> capture_within(std::chrono::milliseconds wait) {
    for (int attempt = 0; attempt < config_.attempts; ++attempt) {
      if (!display_) {
        if (auto ok = connect(); !ok) return std::unexpected(ok.error());
        continue;
      }
      const Wait w = wait_for_change(wait);
      if (w == Wait::Lost) {
        // The server went away or restarted: open it again, as after lost desktop access.
        if (auto ok = connect(); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (w == Wait::Resized) {
        if (auto ok = resize(); !ok) return std::unexpected(ok.error());
        continue;
      }
      read_pointer();
      if (display_->lost()) {
        if (auto ok = connect(); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (w == Wait::Changed) {
        auto grabbed = grab();
        if (!grabbed) return std::unexpected(grabbed.error());
        if (*grabbed) return **grabbed;
        continue;
      }
      if (last_frame_) return *last_frame_;
    }
    return std::unexpected(capture_error("no frame became available within the attempt budget"));
  }

  enum class Wait { Changed, Unchanged, Resized, Lost };

  static std::expected<CaptureSize, MediaError> root_size(X11Display& x) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x.get(), DefaultRootWindow(x.get()), &attrs) || attrs.width <= 0 ||
        attrs.height <= 0)
      return std::unexpected(
          capture_error("cannot read the size of the X screen: " +
                        x.take_error().value_or(x.lost() ? "connection lost" : "no size")));
    return CaptureSize{static_cast<std::uint32_t>(attrs.width),
                       static_cast<std::uint32_t>(attrs.height)};
  }

  void disconnect() {
    image_.release();
    if (display_ && damage_ && !display_->lost()) XDamageDestroy(display_->get(), damage_);
    if (display_ && region_ && !display_->lost()) XFixesDestroyRegion(display_->get(), region_);
    damage_ = 0;
    region_ = 0;
    display_.reset();
  }

  void drain_events() {
    Display* d = display_->get();
    while (!display_->lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        damaged_ = true;
      } else if (ev.type == xfixes_event_ + XFixesCursorNotify) {
        cursor_changed_ = true;
      } else if (ev.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        size_changed_ = true;
      }
    }
  }

  // Waits up to `wait` for the screen to change. Without an earlier frame any picture is new.
  Wait wait_for_change(std::chrono::milliseconds wait) {
    Display* d = display_->get();
    const auto deadline = Clock::now() + wait;
    if (!display_->check_alive()) return Wait::Lost;
    XSync(d, False);  // every event the server generated so far is now queued
    for (;;) {
      drain_events();
      if (display_->lost()) return Wait::Lost;
      if (size_changed_) {
        size_changed_ = false;
        auto now_size = root_size(*display_);
        if (!now_size) return display_->lost() ? Wait::Lost : Wait::Resized;
        if (now_size->width != width_ || now_size->height != height_) return Wait::Resized;
      }
      if (damaged_ || !last_frame_) return Wait::Changed;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::Unchanged;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) return Wait::Lost;
      if (r > 0) XEventsQueued(d, QueuedAfterReading);
    }
  }

  // A new screen size: a new image, and the old frame is no longer handed out.
  std::expected<void, MediaError> resize() {
    auto now_size = root_size(*display_);
    if (!now_size) {
      if (display_->lost()) return connect();
      return std::unexpected(now_size.error());
    }
    if (now_size->width == width_ && now_size->height == height_) return {};
    if (auto made = image_.create(*display_, now_size->width, now_size->height, shared_pixmaps_);
        !made) {
      // Without an image this connection cannot capture; start over on the next attempt.
      disconnect();
      return std::unexpected(made.error());
    }
    width_ = now_size->width;
    height_ = now_size->height;
    forget_pictures();
    damaged_ = true;
    make_slots();
    return {};
  }

  void read_pointer() {
    Display* d = display_->get();
    if (cursor_changed_) {
      cursor_changed_ = false;
      if (XFixesCursorImage* img = XFixesGetCursorImage(d)) {
        if (!have_serial_ || img->cursor_serial != cursor_serial_) {
          auto shape = convert_argb_cursor(img->width, img->height, img->xhot, img->yhot,
                                           {img->pixels, std::size_t{img->width} * img->height});
          // An image that cannot be converted leaves the previous pointer in place.
          if (shape) {
            pending_shape_ = std::move(*shape);
            cursor_serial_ = img->cursor_serial;
            have_serial_ = true;
          }
        }
        XFree(img);
      }
      display_->take_error();
      if (display_->lost()) return;
    }
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool on_screen = XQueryPointer(d, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    if (display_->lost()) return;
    // X reports the hot spot's own position; the pointer is shown while it is on this screen.
    const CursorPosition candidate{on_screen ? rx : published_.x, on_screen ? ry : published_.y,
                                   on_screen};
    if (candidate != published_) {
      published_ = candidate;
      position_pending_ = true;
    }
  }

  // The new picture, nullopt when the attempt brought none (a size change found on the way).
  std::expected<std::optional<Frame>, MediaError> grab() {
    Display* d = display_->get();
    // Subtract first: whatever changes after this point shows up as new damage. The region
    // receives what was damaged until now.
    XDamageSubtract(d, damage_, None, region_);
    damaged_ = false;
    std::vector<PixelRect> rects;
    const bool partial = last_frame_ && !read_whole_ && damaged_rects(rects);
    // Until this picture is complete, the damage just taken lives only in it: a failure on the
    // way means the next picture is read whole, and the buffer holds no known picture.
    read_whole_ = true;
    Slot& slot = take_slot();
    const std::uint64_t held = std::exchange(slot.picture, 0);
    std::vector<std::uint8_t>& px = *slot.pixels;
    bool ok = true;
    if (partial) {
      if (!bring_up_to_date(slot, held))
        std::memcpy(px.data(), last_frame_->pixels().data(), px.size());
      for (const auto& r : rects) {
        ok = image_.get_part(root_, static_cast<int>(r.x), static_cast<int>(r.y), r.w, r.h);
        if (!ok) break;
        copy_opaque(reinterpret_cast<const std::uint8_t*>(image_.info()->shmaddr),
                    std::size_t{r.w} * 4, px.data() + (std::size_t{r.y} * width_ + r.x) * 4,
                    std::size_t{width_} * 4, r.w, r.h);
      }
    } else {
      ok = XShmGetImage(d, root_, image_.image(), 0, 0, AllPlanes);
    }
    auto err = display_->take_error();
    if (!ok || err) {
      history_.clear();
      if (display_->lost()) {
        if (auto again = connect(); !again) return std::unexpected(again.error());
        return std::optional<Frame>{};
      }
      // The usual cause is a screen that just shrank under the image.
      auto now_size = root_size(*display_);
      if (now_size && (now_size->width != width_ || now_size->height != height_)) {
        if (auto r = resize(); !r) return std::unexpected(r.error());
        return std::optional<Frame>{};
      }
      return std::unexpected(capture_error("XShmGetImage failed: " + err.value_or("no image")));
    }
    if (!partial) {
      XImage* img = image_.image();
      const std::size_t row = std::size_t{width_} * 4;
      if (!img->data || img->bytes_per_line < 0 ||
          static_cast<std::size_t>(img->bytes_per_line) < row)
        return std::unexpected(capture_error("unusable mapping (pitch " +
                                             std::to_string(img->bytes_per_line) + " < row " +
                                             std::to_string(row) + ")"));
      copy_opaque(reinterpret_cast<const std::uint8_t*>(img->data),
                  static_cast<std::size_t>(img->bytes_per_line), px.data(), row, width_, height_);
    }
    auto made = Frame::from_shared(width_, height_, slot.pixels);
    if (!made) return std::unexpected(made.error());
    Frame frame = std::move(*made);
    slot.picture = frame.id();
    if (partial) {
      frame = frame.with_changes({last_frame_->id(), rects});
      history_.emplace_back(frame.id(), std::move(rects));
    } else {
      history_.clear();
      history_.emplace_back(frame.id(), std::nullopt);
    }
    if (history_.size() > kSlots + 1) history_.pop_front();
    read_whole_ = false;
    last_frame_ = frame;
    return std::optional<Frame>{std::move(frame)};
  }

  // Copies w x h pixels; the fourth byte is padding on the server, frames carry alpha 255.
  static void copy_opaque(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst,
                          std::size_t dst_pitch, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* from = src + y * src_pitch;
      std::uint8_t* to = dst + y * dst_pitch;
      std::uint32_t i = 0;
#if defined(__SSE2__)
      // Four pixels at a time: the copy runs over every changed pixel of every frame.
      const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      for (; i + 4 <= w; i += 4) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + std::size_t{i} * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + std::size_t{i} * 4),
                         _mm_or_si128(v, opaque));
      }
#endif
      for (; i < w; ++i) {
        std::uint32_t v;
        std::memcpy(&v, from + std::size_t{i} * 4, 4);
        v |= 0xFF000000u;
        std::memcpy(to + std::size_t{i} * 4, &v, 4);
      }
    }
  }

  // The damaged rectangles clipped to the screen; false when reading the whole screen is as
  // cheap (most of it changed, or too many pieces to fetch one by one).
  bool damaged_rects(std::vector<PixelRect>& out) {
    int count = 0;
    XRectangle bounds{};
    XRectangle* got = XFixesFetchRegionAndBounds(display_->get(), region_, &count, &bounds);
    if (!got && count != 0) return false;
    auto clip = [&](const XRectangle& r) -> std::optional<PixelRect> {
      const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, width_);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, height_);
      if (x1 <= x0 || y1 <= y0) return std::nullopt;
      return PixelRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                       static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    };
    if (count > kMaxParts) {
      if (auto b = clip(bounds)) out.push_back(*b);
    } else {
      for (int i = 0; i < count; ++i)
        if (auto r = clip(got[i])) out.push_back(*r);
    }
    if (got) XFree(got);
    std::uint64_t area = 0;
    for (const auto& r : out) area += std::uint64_t{r.w} * r.h;
    return area * 2 <= std::uint64_t{width_} * height_;
  }

  struct Slot {
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::uint64_t picture = 0;  // id of the frame it holds; 0 while it holds none
  };

  // The picture buffers of the current size, made before the first picture: their pages are
  // mapped now rather than on the first pictures' way out.
  void make_slots() {
    const std::size_t bytes = std::size_t{width_} * height_ * 4;
    while (slots_.size() < kSlots)
      slots_.push_back({std::make_shared<std::vector<std::uint8_t>>(bytes), 0});
  }

  // A picture buffer no handed-out frame uses any more; a new one while all are in use.
  Slot& take_slot() {
    const std::size_t bytes = std::size_t{width_} * height_ * 4;
    Slot* best = nullptr;
    for (auto& slot : slots_) {
      if (slot.pixels.use_count() != 1 || slot.pixels->size() != bytes) continue;
      if (!best || slot.picture > best->picture) best = &slot;
    }
    if (best) {
      // Pairs with the release of the last frame that shared the buffer on another thread.
      std::atomic_thread_fence(std::memory_order_acquire);
      return *best;
    }
    Slot fresh{std::make_shared<std::vector<std::uint8_t>>(bytes), 0};
    if (slots_.size() < kSlots) {
      slots_.push_back(std::move(fresh));
      return slots_.back();
    }
    // Every pooled buffer is still held downstream: this picture gets one of its own.
    overflow_ = std::move(fresh);
    return overflow_;
  }

  // Copies from the last frame what changed since `held`, the picture the slot holds; false
  // when the changes in between are not all known (the caller copies the whole picture).
  bool bring_up_to_date(const Slot& slot, std::uint64_t held) {
    if (held == 0) return false;
    auto it = std::find_if(history_.begin(), history_.end(),
                           [&](const auto& h) { return h.first == held; });
    if (it == history_.end()) return false;
    for (auto later = std::next(it); later != history_.end(); ++later)
      if (!later->second) return false;
    const std::uint8_t* from = last_frame_->pixels().data();
    std::uint8_t* to = slot.pixels->data();
    const std::size_t stride = std::size_t{width_} * 4;
    for (auto later = std::next(it); later != history_.end(); ++later)
      for (const auto& r : *later->second)
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
          std::memcpy(to + y * stride + std::size_t{r.x} * 4,
                      from + y * stride + std::size_t{r.x} * 4, std::size_t{r.w} * 4);
    return true;
  }

  // After a size change no earlier picture is a base for the next one.
  void forget_pictures() {
    last_frame_.reset();
    slots_.clear();
    overflow_ = {};
    history_.clear();
  }

  static constexpr std::size_t kSlots = 3;
  static constexpr int kMaxParts = 32;

  X11CaptureConfig config_;
  std::unique_ptr<X11Display> display_;
  ShmImage image_;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0, xfixes_event_ = 0, randr_event_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::optional<Frame> last_frame_;
  XserverRegion region_ = 0;
  std::vector<Slot> slots_;
  Slot overflow_;
  // Frame ids, newest last, each with its changes against the one before (none: read whole).
  std::deque<std::pair<std::uint64_t, std::optional<std::vector<PixelRect>>>> history_;
  bool read_whole_ = true;
  bool shared_pixmaps_ = false;
  bool damaged_ = true;
  bool cursor_changed_ = true;
  bool size_changed_ = false;
  bool have_serial_ = false;
  unsigned long cursor_serial_ = 0;
  std::optional<CursorShape> pending_shape_;
  CursorPosition published_{};
  bool position_pending_ = false;
};

}  // namespace

std::expected<std::unique_ptr<CaptureSource>, MediaError> open_x11_capture(
    const X11CaptureConfig& config) {
  auto source = std::make_unique<X11CaptureSource>(config);
  if (auto ok = source->connect(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<CaptureSource>(std::move(source));
}

std::unique_ptr<CaptureSource> make_capture_source(const X11CaptureConfig& config) {
  if (auto x11 = open_x11_capture(config)) return std::move(*x11);
  return std::make_unique<SyntheticSource>(1280, 720);
}

}  // namespace qfh::media
