// X11 capture of the root window: the picture through MIT-SHM, XDamage to tell an unchanged
// screen (then the previous Frame is handed out again), XRandR screen changes for the size and
// XFixes for the pointer shape.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// X.h names a query-size class CursorShape, which clashes with the pointer-image type.
#undef CursorShape

#include <cerrno>
#include <cstring>
#include <limits>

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

  std::expected<void, MediaError> create(X11Display& x, std::uint32_t width, std::uint32_t height) {
    release();
    display_ = &x;
    Display* d = x.get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_, width, height);
    if (!image_) return std::unexpected(capture_error("null shared-memory image"));
    // The frame's BGRA layout is the server's 32-bit little-endian 0x00RRGGBB pixel.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
        image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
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
    XShmAttach(d, &info_);
    auto err = x.sync_and_take_error();
    // Marked for removal now, so the segment goes away with the last user even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (err || x.lost()) {
      release();
      return std::unexpected(capture_error("MIT-SHM attach failed: " + err.value_or("connection lost")));
    }
    attached_ = true;
    return {};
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
      return std::unexpected(capture_error("MIT-SHM is not available on X display \"" + name + "\""));
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) || !XDamageQueryVersion(d, &major, &minor))
      return std::unexpected(capture_error("XDamage is not available on X display \"" + name + "\""));
    if (!XFixesQueryExtension(d, &xfixes_event_, &error_base) || !XFixesQueryVersion(d, &major, &minor) ||
        major < 1)
      return std::unexpected(capture_error("XFixes is not available on X display \"" + name + "\""));
    if (!XRRQueryExtension(d, &randr_event_, &error_base) || !XRRQueryVersion(d, &major, &minor))
      return std::unexpected(capture_error("XRandR is not available on X display \"" + name + "\""));
    (void)event_base;
    root_ = DefaultRootWindow(d);
    auto size = root_size(*x);
    if (!size) return std::unexpected(size.error());
    if (auto made = image_.create(*x, size->width, size->height); !made) return std::unexpected(made.error());
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    if (auto err = x->sync_and_take_error(); err || x->lost()) {
      image_.release();
      return std::unexpected(capture_error("X11 capture set-up failed: " + err.value_or("connection lost")));
    }
    display_ = std::move(x);
    if (size->width != width_ || size->height != height_) last_frame_.reset();
    width_ = size->width;
    height_ = size->height;
    damaged_ = true;
    cursor_changed_ = true;
    size_changed_ = false;
    return {};
  }

  std::expected<Frame, MediaError> capture() override {
    for (int attempt = 0; attempt < config_.attempts; ++attempt) {
      if (!display_) {
        if (auto ok = connect(); !ok) return std::unexpected(ok.error());
        continue;
      }
      const Wait w = wait_for_change(config_.attempt_wait);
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
  enum class Wait { Changed, Unchanged, Resized, Lost };

  static std::expected<CaptureSize, MediaError> root_size(X11Display& x) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x.get(), DefaultRootWindow(x.get()), &attrs) || attrs.width <= 0 || attrs.height <= 0)
      return std::unexpected(capture_error("cannot read the size of the X screen: " +
                                           x.take_error().value_or(x.lost() ? "connection lost" : "no size")));
    return CaptureSize{static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
  }

  void disconnect() {
    image_.release();
    if (display_ && damage_ && !display_->lost()) XDamageDestroy(display_->get(), damage_);
    damage_ = 0;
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
    if (auto made = image_.create(*display_, now_size->width, now_size->height); !made) {
      // Without an image this connection cannot capture; start over on the next attempt.
      disconnect();
      return std::unexpected(made.error());
    }
    width_ = now_size->width;
    height_ = now_size->height;
    last_frame_.reset();
    damaged_ = true;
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
    const CursorPosition candidate{on_screen ? rx : published_.x, on_screen ? ry : published_.y, on_screen};
    if (candidate != published_) {
      published_ = candidate;
      position_pending_ = true;
    }
  }

  // The new picture, nullopt when the attempt brought none (a size change found on the way).
  std::expected<std::optional<Frame>, MediaError> grab() {
    Display* d = display_->get();
    // Subtract first: whatever changes after this point shows up as new damage.
    XDamageSubtract(d, damage_, None, None);
    damaged_ = false;
    XImage* img = image_.image();
    const Bool ok = XShmGetImage(d, root_, img, 0, 0, AllPlanes);
    auto err = display_->take_error();
    if (!ok || err) {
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
    const std::size_t row = std::size_t{width_} * 4;
    if (!img->data || img->bytes_per_line < 0 || static_cast<std::size_t>(img->bytes_per_line) < row)
      return std::unexpected(capture_error("unusable mapping (pitch " + std::to_string(img->bytes_per_line) +
                                           " < row " + std::to_string(row) + ")"));
    std::vector<std::uint8_t> px(row * height_);
    const std::size_t pitch = static_cast<std::size_t>(img->bytes_per_line);
    const std::size_t words = (pitch == row) ? std::size_t{width_} * height_ : width_;
    const std::size_t rows = (pitch == row) ? 1 : height_;
    for (std::size_t y = 0; y < rows; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + y * pitch;
      std::uint8_t* dst = px.data() + y * row;
      // The fourth byte is padding on the server; frames carry alpha 255.
      for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + i * 4, 4);
        v |= 0xFF000000u;
        std::memcpy(dst + i * 4, &v, 4);
      }
    }
    auto frame = Frame::create(width_, height_, std::move(px));
    if (!frame) return std::unexpected(frame.error());
    last_frame_ = *frame;
    return std::optional<Frame>{std::move(*frame)};
  }

  X11CaptureConfig config_;
  std::unique_ptr<X11Display> display_;
  ShmImage image_;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0, xfixes_event_ = 0, randr_event_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::optional<Frame> last_frame_;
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

std::expected<std::unique_ptr<CaptureSource>, MediaError> open_x11_capture(const X11CaptureConfig& config) {
  auto source = std::make_unique<X11CaptureSource>(config);
  if (auto ok = source->connect(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<CaptureSource>(std::move(source));
}

std::unique_ptr<CaptureSource> make_capture_source(const X11CaptureConfig& config) {
  if (auto x11 = open_x11_capture(config)) return std::move(*x11);
  return std::make_unique<SyntheticSource>(1280, 720);
}

}  // namespace qfh::media
