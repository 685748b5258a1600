// Test fixtures around a private Xvfb server: the server itself (its display number chosen by
// Xvfb through -displayfd, so parallel tests never collide) and a small X client that draws,
// moves the pointer, changes the screen size and watches a window's input events.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
// X.h names a query-size class CursorShape, which clashes with the pointer-image type.
#undef CursorShape
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qfh::testing {

// Starts Xvfb on construction and stops it on destruction; ok() is false when it did not start.
class Xvfb {
 public:
  static constexpr std::chrono::seconds kStartLimit{15};
  static constexpr std::chrono::seconds kStopLimit{5};

  // `extra` goes after the fixture's own arguments (for example "-auth", <file>).
  explicit Xvfb(int width = 1280, int height = 720, int depth = 24,
                std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    constexpr int kChildFd = 99;  // the number Xvfb is told to write its display to
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(kChildFd),
                                     "-screen",   "0",          screen,
                                     "-nolisten", "tcp",        "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // Xvfb writes "N\n" once it accepts connections; bounded wait.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') != std::string::npos) display_ = ":" + got.substr(0, got.find('\n'));
  }

  ~Xvfb() {
    stop();
    for (const auto& path : leftovers_) unlink(path.c_str());
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Kills the server at once, but keeps its display number from other servers until this
  // fixture is destroyed: the lock file then names this (living) process, so a client that
  // opens the display again is refused rather than reaching another test's server.
  void kill_keeping_display() {
    if (pid_ <= 0 || display_.empty()) return;
    const std::string number = display_.substr(1);
    const std::string lock = "/tmp/.X" + number + "-lock";
    const std::string temp = lock + ".test" + std::to_string(getpid());
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
      std::rename(temp.c_str(), lock.c_str());
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    leftovers_ = {"/tmp/.X11-unix/X" + number, lock};  // the socket first: the lock guards it
  }

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Ends the server (SIGTERM, then SIGKILL after the stop limit) and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::vector<std::string> leftovers_;
};

// A plain Xlib client of the test server.
class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_) root_ = DefaultRootWindow(d_);
  }
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* get() const { return d_; }
  Window root() const { return root_; }

  // An unmanaged window at (x, y), mapped, selecting `events`; waits until it is viewable.
  Window create_window(int x, int y, int w, int h, unsigned long background,
                       long events = ExposureMask) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = background;
    a.event_mask = events | StructureNotifyMask;
    Window win = XCreateWindow(d_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                               0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(d_, win);
    XEvent ev;
    wait_event([&](const XEvent& e) { return e.type == MapNotify && e.xmap.window == win; }, ev);
    XSync(d_, False);
    return win;
  }

  // Fills a rectangle of `win` with the 0xRRGGBB colour and waits until the server drew it.
  void fill(Window win, int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, win, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  void warp_pointer(int x, int y) {
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

  // Sets the screen to w x h through XRandR. The mode belongs to this connection, so the
  // client must stay open while the new size is in use. False when the server refused.
  bool set_screen_size(int w, int h) {
    XRRScreenResources* res = XRRGetScreenResources(d_, root_);
    if (!res || res->noutput < 1 || res->ncrtc < 1) {
      if (res) XRRFreeScreenResources(res);
      return false;
    }
    RROutput output = res->outputs[0];
    RRCrtc crtc = res->crtcs[0];
    RRMode mode = 0;
    for (int i = 0; i < res->nmode; ++i)
      if (static_cast<int>(res->modes[i].width) == w && static_cast<int>(res->modes[i].height) == h)
        mode = res->modes[i].id;
    if (!mode) {
      std::string name = std::to_string(w) + "x" + std::to_string(h) + "-test";
      XRRModeInfo info{};
      info.width = static_cast<unsigned>(w);
      info.height = static_cast<unsigned>(h);
      info.name = name.data();
      info.nameLength = static_cast<unsigned>(name.size());
      info.dotClock = 60ul * static_cast<unsigned long>(w) * static_cast<unsigned long>(h);
      info.hTotal = info.hSyncStart = info.hSyncEnd = static_cast<unsigned>(w);
      info.vTotal = info.vSyncStart = info.vSyncEnd = static_cast<unsigned>(h);
      mode = XRRCreateMode(d_, root_, &info);
      XRRAddOutputMode(d_, output, mode);
    }
    XGrabServer(d_);
    Status s = XRRSetCrtcConfig(d_, res, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(d_, root_, w, h, w * 254 / 960, h * 254 / 960);
    if (s == RRSetConfigSuccess)
      s = XRRSetCrtcConfig(d_, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XUngrabServer(d_);
    XSync(d_, False);
    XRRFreeScreenResources(res);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, root_, &a);
    return s == RRSetConfigSuccess && a.width == w && a.height == h;
  }

  // Waits (bounded) for an event that `match` accepts; false on time-out.
  template <class Match>
  bool wait_event(Match match, XEvent& out,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &out);
        if (match(out)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* d_ = nullptr;
  Window root_ = 0;
};

}  // namespace qfh::testing
