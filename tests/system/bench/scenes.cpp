#include "scenes.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qfh::bench {

namespace {

using namespace std::chrono_literals;

// Each channel 0 or 255: eight colours per square.
unsigned long square_colour(int three_bits) {
  return ((three_bits & 4) ? 0xFF0000ul : 0) | ((three_bits & 2) ? 0x00FF00ul : 0) |
         ((three_bits & 1) ? 0x0000FFul : 0);
}

int bits_of(Rgb c) { return (c.r > 127 ? 4 : 0) | (c.g > 127 ? 2 : 0) | (c.b > 127 ? 1 : 0); }

constexpr int kTerminalLine = 16;

// Line `n` of a long text: its number and words picked from `n` alone, so every line differs
// and a scroll moves text a codec cannot match against the line it replaces.
std::string text_line(std::uint32_t n) {
  static const char* const words[] = {
      "remote",  "desktop", "harbor",     "quill",   "fern",   "session", "frame", "cursor",
      "window",  "scroll",  "packet",     "relay",   "tunnel", "screen",  "codec", "pixel",
      "latency", "host",    "controller", "display", "block",  "delta",   "key",   "stream"};
  std::string line = std::to_string(n) + ":";
  std::uint32_t x = n * 2654435761u + 1;
  while (line.size() < 150) {
    x = x * 1664525u + 1013904223u;
    line += ' ';
    line += words[(x >> 16) % (sizeof words / sizeof *words)];
  }
  return line;
}

}  // namespace

int marker_code(Rgb a, Rgb b) { return bits_of(a) * 8 + bits_of(b); }

int step_code(std::uint32_t step) { return static_cast<int>(step % (kMarkerCodes - 1)) + 1; }

// ---------------------------------------------------------------- recorder

void Recorder::begin() {
  std::lock_guard lock(mutex_);
  active_ = true;
  started_ = last_picture_ = Clock::now();
  for (auto& s : steps_) s.reset();
  last_code_ = -1;
  record_ = {};
}

void Recorder::expect(int code, Clock::time_point drawn) {
  std::lock_guard lock(mutex_);
  steps_[code] = Step{drawn, false};
  last_code_ = code;
  ++record_.steps;
}

void Recorder::picture(int code, Clock::time_point shown) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  ++record_.pictures;
  last_picture_ = shown;
  if (code <= 0 || code >= kMarkerCodes || !steps_[code]) return;
  auto& step = *steps_[code];
  if (step.seen || shown < step.drawn) return;
  step.seen = true;
  record_.latencies_ms.push_back(
      std::chrono::duration<double, std::milli>(shown - step.drawn).count());
}

bool Recorder::seen_last() const {
  std::lock_guard lock(mutex_);
  return last_code_ > 0 && steps_[last_code_] && steps_[last_code_]->seen;
}

SceneRecord Recorder::end() {
  std::lock_guard lock(mutex_);
  active_ = false;
  record_.seconds = std::chrono::duration<double>(last_picture_ - started_).count();
  return std::move(record_);
}

const std::vector<SceneSpec>& scenes() {
  // A terminal cursor blinks twice a second; the others move at a video-like 30 steps a second.
  static const std::vector<SceneSpec> all = {
      {"cursor blink in a terminal", 2, 6000ms},
      {"scrolling a long text", 30, 4000ms},
      {"moving window", 30, 4000ms},
      {"full-screen noise", 30, 4000ms},
  };
  return all;
}

// ---------------------------------------------------------------- stage

struct Stage::Impl {
  Display* d = nullptr;
  int width = 0, height = 0;
  Window backdrop = 0, marker = 0;
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  std::uint64_t noise_state = 0x9E3779B97F4A7C15ull;

  Window window(int x, int y, int w, int h, unsigned long background) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = background;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, win);
    if (marker) XRaiseWindow(d, marker);
    XSync(d, False);
    return win;
  }

  void fill(Window win, int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  void text(Window win, int x, int y, const std::string& s, unsigned long rgb) {
    XSetForeground(d, gc, rgb);
    XDrawString(d, win, gc, x, y, s.data(), static_cast<int>(s.size()));
  }

  // The step's content is on the screen before its marker changes.
  void draw_marker(Recorder& recorder, std::uint32_t step) {
    XSync(d, False);
    const int code = step_code(step);
    recorder.expect(code, Clock::now());
    paint_marker(code);
  }

  void paint_marker(int code) {
    fill(marker, 0, 0, kMarkerSquare, kMarkerSquare, square_colour(code / 8));
    fill(marker, kMarkerSquare, 0, kMarkerSquare, kMarkerSquare, square_colour(code % 8));
    XSync(d, False);
  }

  // Waits at most `limit` for a key press on `win`.
  bool key_pressed(Window win, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress && e.xkey.window == win) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{ConnectionNumber(d), POLLIN, 0};
      ::poll(&pf, 1, static_cast<int>(left.count()));
    }
  }

  void terminal_lines(Window win, int w, int h, std::uint32_t first) {
    fill(win, 0, 0, w, h, 0x000000);
    for (int row = 0; row * kTerminalLine + kTerminalLine <= h; ++row)
      text(win, 6, row * kTerminalLine + 12, text_line(first + static_cast<std::uint32_t>(row)),
           0xC0C0C0);
  }

  // A fresh random picture (xorshift) over the whole window but the marker's corner.
  void noise(Window win, XImage* image) {
    auto* words = reinterpret_cast<std::uint64_t*>(image->data);
    const std::size_t count = static_cast<std::size_t>(image->bytes_per_line) *
                              static_cast<std::size_t>(image->height) / 8;
    std::uint64_t x = noise_state;
    for (std::size_t i = 0; i < count; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      words[i] = x;
    }
    noise_state = x;
    XPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(image->width),
              static_cast<unsigned>(image->height));
  }
};

Stage::Stage(const std::string& display, int width, int height) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.d = XOpenDisplay(display.c_str());
  if (!s.d) return;
  s.width = width;
  s.height = height;
  s.gc = XCreateGC(s.d, DefaultRootWindow(s.d), 0, nullptr);
  s.font = XLoadQueryFont(s.d, "fixed");
  if (s.font) XSetFont(s.d, s.gc, s.font->fid);
  s.backdrop = s.window(0, 0, width, height, 0x303840);
  s.marker = s.window(0, 0, 2 * kMarkerSquare, kMarkerSquare, 0x000000);
}

Stage::~Stage() {
  auto& s = *impl_;
  if (!s.d) return;
  if (s.font) XFreeFont(s.d, s.font);
  XFreeGC(s.d, s.gc);
  XCloseDisplay(s.d);
}

bool Stage::ok() const { return impl_->d != nullptr; }

void Stage::mark(Recorder& recorder, std::uint32_t step) { impl_->draw_marker(recorder, step); }

SceneRecord Stage::play(std::size_t index, Recorder& recorder,
                        std::optional<std::chrono::milliseconds> length) {
  auto& s = *impl_;
  const SceneSpec& spec = scenes().at(index);
  Window win = 0;
  XImage* image = nullptr;
  int ww = 0, wh = 0;
  switch (index) {
    case 0:  // a prompt and a cursor block in a terminal-like window
    case 1:  // a terminal-like window whose text moves up a line per step
      ww = 1280;
      wh = 768;
      win = s.window(320, 160, ww, wh, 0x000000);
      s.terminal_lines(win, ww, wh, 1);
      if (index == 0) {
        s.fill(win, 0, wh - kTerminalLine, ww, kTerminalLine, 0x000000);
        s.text(win, 6, wh - 4, "user@host:~$ ", 0x80FF80);
      }
      break;
    case 2:  // a window with text and stripes, moved across the screen
      ww = 640;
      wh = 400;
      win = s.window(100, 200, ww, wh, 0xE8E8E8);
      for (int i = 0; i < 8; ++i)
        s.fill(win, 0, i * 50, ww, 24, 0x4060A0 + static_cast<unsigned long>(i) * 0x101000);
      for (int row = 0; row < 20; ++row)
        s.text(win, 10, 40 + row * 18, text_line(static_cast<std::uint32_t>(row)), 0x101010);
      break;
    default: {  // random pixels over the whole screen but the marker's corner
      ww = s.width;
      wh = s.height - kMarkerSquare;
      win = s.window(0, kMarkerSquare, ww, wh, 0x000000);
      const int depth = DefaultDepth(s.d, DefaultScreen(s.d));
      image = XCreateImage(s.d, DefaultVisual(s.d, DefaultScreen(s.d)),
                           static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                           static_cast<unsigned>(ww), static_cast<unsigned>(wh), 32, 0);
      if (image)
        image->data = static_cast<char*>(std::calloc(
            static_cast<std::size_t>(image->bytes_per_line), static_cast<std::size_t>(wh)));
      break;
    }
  }
  XSync(s.d, False);
  std::this_thread::sleep_for(300ms);  // the new window reaches the controller before timing starts

  recorder.begin();
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / spec.steps_per_second));
  const auto start = Clock::now();
  std::uint32_t step = 0;
  const auto played = length.value_or(spec.length);
  for (auto next = start; next - start < played; next += period, ++step) {
    std::this_thread::sleep_until(next);
    switch (index) {
      case 0:
        s.fill(win, 6 + 13 * 6, wh - kTerminalLine + 1, 8, kTerminalLine - 2,
               step % 2 ? 0x000000 : 0xC0C0C0);
        break;
      case 1:
        XCopyArea(s.d, win, win, s.gc, 0, kTerminalLine, static_cast<unsigned>(ww),
                  static_cast<unsigned>(wh - kTerminalLine), 0, 0);
        s.fill(win, 0, wh - kTerminalLine, ww, kTerminalLine, 0x000000);
        s.text(win, 6, wh - 4, text_line(static_cast<std::uint32_t>(wh / kTerminalLine) + step + 1),
               0xC0C0C0);
        break;
      case 2: {
        const double t = step / spec.steps_per_second;
        const int x = 620 + static_cast<int>(std::lround(560 * std::sin(t * 1.7)));
        const int y = 340 + static_cast<int>(std::lround(300 * std::cos(t * 1.3)));
        XMoveWindow(s.d, win, x, y);
        break;
      }
      default:
        if (image) s.noise(win, image);
        break;
    }
    s.draw_marker(recorder, step);
    if (Clock::now() > next + period)
      next = Clock::now() - period;  // a slow draw skips ticks, no burst
  }
  // The last step, or at most 2 s more.
  for (int i = 0; i < 200 && !recorder.seen_last(); ++i) std::this_thread::sleep_for(10ms);
  SceneRecord record = recorder.end();
  if (image) XDestroyImage(image);
  XDestroyWindow(s.d, win);
  XSync(s.d, False);
  std::this_thread::sleep_for(300ms);
  return record;
}

SceneRecord Stage::typing(Recorder& recorder, const std::function<bool()>& press, int presses) {
  auto& s = *impl_;
  // A window with the keyboard's focus, as a terminal has it.
  Window win = s.window(600, 400, 400, 200, 0x000000);
  XSelectInput(s.d, win, KeyPressMask);
  XSetInputFocus(s.d, win, RevertToParent, CurrentTime);
  s.paint_marker(0);  // no code: a picture of an earlier scene's marker counts for no press
  std::this_thread::sleep_for(300ms);
  recorder.begin();
  for (int step = 0; step < presses; ++step) {
    const int code = step_code(static_cast<std::uint32_t>(step));
    recorder.expect(code, Clock::now());
    if (!press()) break;
    // The letter appears at once when the key arrives; the picture of it ends the step.
    if (s.key_pressed(win, 3s)) s.paint_marker(code);
    for (int i = 0; i < 300 && !recorder.seen_last(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
  }
  SceneRecord record = recorder.end();
  XDestroyWindow(s.d, win);
  XSync(s.d, False);
  return record;
}

}  // namespace qfh::bench
