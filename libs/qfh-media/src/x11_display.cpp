#include "qfh/media/x11_display.hpp"

#include <X11/Xlib.h>

#include <poll.h>
#include <sys/socket.h>

#include <unordered_map>

namespace qfh::media {

// Xlib's error handlers are process-wide; ours answer for our own connections and hand every
// other display's events to whatever handler was installed before them.
struct X11DisplayHandlers {
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<Display*, X11Display*>& registry() {
    static std::unordered_map<Display*, X11Display*> r;
    return r;
  }
  static inline XErrorHandler previous_error = nullptr;
  static inline XIOErrorHandler previous_io = nullptr;

  static X11Display* find(Display* d) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(d);
    return it == registry().end() ? nullptr : it->second;
  }

  static int on_error(Display* d, XErrorEvent* e) {
    if (X11Display* owner = find(d)) {
      char text[256] = {};
      XGetErrorText(d, e->error_code, text, sizeof text);
      std::lock_guard lock(owner->mutex_);
      if (!owner->error_)
        owner->error_ = text[0] ? std::string(text) : "X error " + std::to_string(e->error_code);
      return 0;
    }
    return previous_error ? previous_error(d, e) : 0;
  }

  static int on_io_error(Display* d) {
    if (X11Display* owner = find(d)) {
      std::lock_guard lock(owner->mutex_);
      owner->lost_ = true;
      return 0;  // the per-display exit handler below keeps the process alive
    }
    return previous_io ? previous_io(d) : 0;
  }

  static void on_io_exit(Display*, void* self) {
    auto* owner = static_cast<X11Display*>(self);
    std::lock_guard lock(owner->mutex_);
    owner->lost_ = true;
  }

  static void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
      previous_error = XSetErrorHandler(&on_error);
      previous_io = XSetIOErrorHandler(&on_io_error);
    });
  }
};

X11Display::X11Display(_XDisplay* d, std::string name) : display_(d), name_(std::move(name)) {}

std::expected<std::unique_ptr<X11Display>, std::string> X11Display::open(const std::string& name) {
  X11DisplayHandlers::install_once();
  const char* wanted = name.empty() ? nullptr : name.c_str();
  std::string shown = XDisplayName(wanted);
  if (shown.empty()) return std::unexpected(std::string("no X display is set (DISPLAY is empty)"));
  Display* d = XOpenDisplay(wanted);
  if (!d) return std::unexpected("unable to open X display \"" + shown + "\"");
  std::unique_ptr<X11Display> out(new X11Display(d, DisplayString(d)));
  {
    std::lock_guard lock(X11DisplayHandlers::registry_mutex());
    X11DisplayHandlers::registry()[d] = out.get();
  }
  XSetIOErrorExitHandler(d, &X11DisplayHandlers::on_io_exit, out.get());
  return out;
}

X11Display::~X11Display() {
  XCloseDisplay(display_);
  std::lock_guard lock(X11DisplayHandlers::registry_mutex());
  auto& r = X11DisplayHandlers::registry();
  // Another connection may already have been given the same address.
  if (auto it = r.find(display_); it != r.end() && it->second == this) r.erase(it);
}

std::optional<std::string> X11Display::take_error() {
  std::lock_guard lock(mutex_);
  return std::exchange(error_, std::nullopt);
}

std::optional<std::string> X11Display::sync_and_take_error() {
  if (!lost()) XSync(display_, False);
  return take_error();
}

bool X11Display::check_alive() {
  if (lost()) return false;
  pollfd p{ConnectionNumber(display_), POLLIN, 0};
  bool closed = false;
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLHUP | POLLERR)) {
      closed = true;
    } else if (p.revents & POLLIN) {
      char byte;
      closed = recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
  }
  if (closed) {
    std::lock_guard lock(mutex_);
    lost_ = true;
  }
  return !closed;
}

bool X11Display::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace qfh::media
