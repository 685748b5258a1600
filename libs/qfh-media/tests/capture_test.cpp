#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <set>

#include "qfh/media/capture.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::media {
namespace {

using qfh::testing::XClient;
using qfh::testing::Xvfb;

// BGRA bytes of pixel (x, y).
std::array<std::uint8_t, 4> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.pixels().data() + (std::size_t{y} * f.width() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

X11CaptureConfig config_for(const Xvfb& x) {
  X11CaptureConfig c;
  c.display = x.display();
  c.attempt_wait = std::chrono::milliseconds(30);
  return c;
}

TEST(SyntheticSource, PatternMovesAndArrowIsSentOnce) {
  SyntheticSource s;
  EXPECT_EQ(s.size(), (CaptureSize{1280, 720}));
  auto first = s.capture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1280u);
  EXPECT_EQ(first->height(), 720u);
  EXPECT_EQ(pixel(*first, 3, 5), (std::array<std::uint8_t, 4>{3, 5, 6, 255}));
  EXPECT_EQ(pixel(*first, 300, 2),
            (std::array<std::uint8_t, 4>{300 % 256, 2, (300 ^ 2) % 256, 255}));
  auto second = s.capture();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->same_as(*first));
  EXPECT_EQ(pixel(*second, 3, 5), (std::array<std::uint8_t, 4>{4, 6, 6, 255}));

  auto u1 = s.take_cursor();
  ASSERT_TRUE(u1.shape);
  EXPECT_EQ(*u1.shape, synthetic_arrow());
  ASSERT_TRUE(u1.position);
  EXPECT_EQ(*u1.position, (CursorPosition{14, 10, true}));  // counter 2
  auto u2 = s.take_cursor();
  EXPECT_FALSE(u2.shape);
  ASSERT_TRUE(u2.position);

  SyntheticSource tiny(1, 1);
  ASSERT_TRUE(tiny.capture());
  EXPECT_EQ(*tiny.take_cursor().position, (CursorPosition{0, 0, true}));
}

TEST(SyntheticSource, ArrowPixels) {
  const CursorShape a = synthetic_arrow();
  ASSERT_EQ(a.width, 8u);
  ASSERT_EQ(a.height, 12u);
  EXPECT_EQ(a.hot_x, 0u);
  EXPECT_EQ(a.hot_y, 0u);
  struct Case {
    std::uint32_t x, y;
    std::array<std::uint8_t, 4> rgba;
  };
  const std::array<std::uint8_t, 4> clear{0, 0, 0, 0}, black{0, 0, 0, 255},
      white{255, 255, 255, 255};
  const Case cases[] = {{0, 0, black},  {1, 0, clear}, {7, 6, clear},  {0, 5, black},
                        {5, 5, black},  {1, 2, white}, {6, 10, white}, {7, 10, white},
                        {3, 11, black}, {7, 11, black}};
  for (const auto& c : cases) {
    const auto* p = &a.rgba[(c.y * 8 + c.x) * 4];
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), c.rgba) << c.x << "," << c.y;
  }
}

TEST(CaptureFactory, FallsBackToSyntheticWithoutDisplay) {
  unsetenv("DISPLAY");
  auto none = open_x11_capture();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, MediaError::Kind::Capture);
  X11CaptureConfig bad;
  bad.display = ":99987";
  auto refused = open_x11_capture(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "capture error: unable to open X display \":99987\"");

  auto source = make_capture_source(bad);
  ASSERT_NE(dynamic_cast<SyntheticSource*>(source.get()), nullptr);
  EXPECT_EQ(source->size(), (CaptureSize{1280, 720}));
  auto f = source->capture();
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 3, 5), (std::array<std::uint8_t, 4>{3, 5, 6, 255}));
  EXPECT_TRUE(source->take_cursor().shape);
}

TEST(X11Capture, FrameMatchesDrawnRectangles) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  ASSERT_TRUE(client.ok());
  Window win = client.create_window(0, 0, 320, 240, 0x000000);
  struct Rect {
    int x, y, w, h;
    unsigned long rgb;
  };
  const Rect rects[] = {{10, 20, 50, 30, 0xFF0000},
                        {100, 50, 40, 40, 0x00FF00},
                        {200, 150, 60, 50, 0x0000FF},
                        {130, 60, 100, 20, 0x123456}};
  for (const auto& r : rects) client.fill(win, r.x, r.y, r.w, r.h, r.rgb);

  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ((*source)->size(), (CaptureSize{320, 240}));
  auto frame = (*source)->capture();
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->width(), 320u);
  ASSERT_EQ(frame->height(), 240u);
  int wrong = 0;
  for (std::uint32_t y = 0; y < 240; ++y) {
    for (std::uint32_t xx = 0; xx < 320; ++xx) {
      unsigned long rgb = 0;
      for (const auto& r : rects)  // later rectangles paint over earlier ones
        if (int(xx) >= r.x && int(xx) < r.x + r.w && int(y) >= r.y && int(y) < r.y + r.h)
          rgb = r.rgb;
      const std::array<std::uint8_t, 4> want{static_cast<std::uint8_t>(rgb),
                                             static_cast<std::uint8_t>(rgb >> 8),
                                             static_cast<std::uint8_t>(rgb >> 16), 255};
      if (pixel(*frame, xx, y) != want && ++wrong < 5) ADD_FAILURE() << "pixel " << xx << "," << y;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(X11Capture, UnchangedScreenGivesTheSameFrameAndChangesGiveANewOne) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  Window win = client.create_window(0, 0, 320, 240, 0x202020);
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  auto a = (*source)->capture();
  ASSERT_TRUE(a);
  auto b = (*source)->capture();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->same_as(*a));
  // A pointer move alone is no new picture.
  client.warp_pointer(100, 100);
  auto c = (*source)->capture();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->same_as(*a));

  client.fill(win, 300, 230, 5, 5, 0xFFFFFF);
  auto d = (*source)->capture();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->same_as(*a));
  EXPECT_EQ(pixel(*d, 302, 232), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*a, 302, 232), (std::array<std::uint8_t, 4>{0x20, 0x20, 0x20, 255}));
  auto e = (*source)->capture();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->same_as(*d));
}

// The screen as the server holds it now, BGRA with alpha 255.
std::vector<std::uint8_t> server_picture(XClient& c, std::uint32_t w, std::uint32_t h) {
  XImage* img = XGetImage(c.get(), c.root(), 0, 0, w, h, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  if (!img) return {};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned long v = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(v), p[1] = static_cast<std::uint8_t>(v >> 8);
      p[2] = static_cast<std::uint8_t>(v >> 16), p[3] = 255;
    }
  XDestroyImage(img);
  return out;
}

// Each new frame is the whole screen as the server has it although only the damaged parts are
// read; its rectangles cover every pixel that differs from the frame before; frames handed out
// earlier never change afterwards.
TEST(X11Capture, ChangedRectanglesCoverWhatChanged) {
  constexpr std::uint32_t w = 320, h = 240;
  Xvfb x(w, h);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  ASSERT_TRUE(client.ok());
  Window win = client.create_window(0, 0, w, h, 0x303030);
  for (int i = 0; i < 12; ++i) client.fill(win, i * 25, (i * 37) % 200, 20, 30, 0x1000 * i + 0x40);
  Window small = client.create_window(20, 20, 40, 30, 0xC08040);
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  auto first = (*source)->capture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changes(), nullptr) << "the first picture is read whole";

  struct Kept {
    Frame frame;
    std::vector<std::uint8_t> bytes;  // its pixels when it was handed out
  };
  std::vector<Kept> kept{{*first, {first->pixels().begin(), first->pixels().end()}}};
  struct Case {
    const char* name;
    std::function<void()> draw;
    bool partial;  // read by its rectangles rather than whole
  };
  GC gc = XCreateGC(client.get(), win, 0, nullptr);
  const Case cases[] = {
      {"a typed letter", [&] { client.fill(win, 100, 100, 7, 13, 0xFFFFFF); }, true},
      {"two far apart",
       [&] {
         client.fill(win, 5, 5, 3, 3, 0x00FF00);
         client.fill(win, 300, 220, 10, 10, 0xFF00FF);
       },
       true},
      {"a scroll",
       [&] {
         XCopyArea(client.get(), win, win, gc, 0, 60, w, 100, 0, 50);
         XSync(client.get(), False);
       },
       true},
      {"a window moved",
       [&] {
         XMoveWindow(client.get(), small, 150, 90);
         XSync(client.get(), False);
       },
       true},
      {"most of the screen", [&] { client.fill(win, 0, 0, w, 200, 0x224466); }, false},
      {"a letter after it", [&] { client.fill(win, 200, 210, 7, 13, 0x000000); }, true},
      {"a window moved back",
       [&] {
         XMoveWindow(client.get(), small, 10, 180);
         XSync(client.get(), False);
       },
       true},
  };
  for (const auto& c : cases) {
    c.draw();
    const auto want = server_picture(client, w, h);
    auto frame = (*source)->capture();
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().display();
    const Frame& before = kept.back().frame;
    ASSERT_FALSE(frame->same_as(before)) << c.name;
    EXPECT_TRUE(
        std::equal(want.begin(), want.end(), frame->pixels().begin(), frame->pixels().end()))
        << c.name;
    const FrameChanges* ch = frame->changes();
    ASSERT_EQ(ch != nullptr, c.partial) << c.name;
    if (ch) {
      EXPECT_EQ(ch->base, before.id()) << c.name;
      std::uint64_t area = 0;
      for (const auto& r : ch->rects) area += std::uint64_t{r.w} * r.h;
      EXPECT_LT(area, std::uint64_t{w} * h / 2) << c.name;
      int outside = 0;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t xx = 0; xx < w; ++xx) {
          if (pixel(*frame, xx, y) == pixel(before, xx, y)) continue;
          const bool inside =
              std::any_of(ch->rects.begin(), ch->rects.end(), [&](const PixelRect& r) {
                return xx >= r.x && xx < r.x + r.w && y >= r.y && y < r.y + r.h;
              });
          if (!inside && ++outside < 5)
            ADD_FAILURE() << c.name << ": pixel " << xx << "," << y << " changed outside";
        }
    }
    kept.push_back({*frame, {frame->pixels().begin(), frame->pixels().end()}});
  }
  XFreeGC(client.get(), gc);
  for (const auto& k : kept)
    EXPECT_TRUE(std::equal(k.bytes.begin(), k.bytes.end(), k.frame.pixels().begin(),
                           k.frame.pixels().end()))
        << "a frame changed after it was handed out";
  // Released frames are taken again; the picture stays right.
  kept.erase(kept.begin(), kept.end() - 1);
  for (int i = 0; i < 4; ++i) {
    client.fill(win, 40 + i * 10, 40, 5, 5, 0x0000FF + i);
    const auto want = server_picture(client, w, h);
    auto frame = (*source)->capture();
    ASSERT_TRUE(frame);
    ASSERT_NE(frame->changes(), nullptr);
    EXPECT_TRUE(
        std::equal(want.begin(), want.end(), frame->pixels().begin(), frame->pixels().end()))
        << i;
  }
}

TEST(X11Capture, ScreenSizeChangeIsPickedUp) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  auto before = (*source)->capture();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->width(), 320u);
  ASSERT_TRUE(client.set_screen_size(200, 100));
  Window win = client.create_window(0, 0, 200, 100, 0x00FF00);
  (void)win;
  auto after = (*source)->capture();
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->width(), 200u);
  EXPECT_EQ(after->height(), 100u);
  EXPECT_EQ((*source)->size(), (CaptureSize{200, 100}));
  EXPECT_FALSE(after->same_as(*before));
  EXPECT_EQ(pixel(*after, 199, 99), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));

  ASSERT_TRUE(client.set_screen_size(320, 240));
  auto back = (*source)->capture();
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->width(), 320u);
  EXPECT_EQ(back->height(), 240u);
}

TEST(X11Capture, PointerShapeAndPositionAreReportedOnce) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  Window win = client.create_window(0, 0, 320, 240, 0x000000);
  client.warp_pointer(40, 30);
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  ASSERT_TRUE((*source)->capture());
  auto first = (*source)->take_cursor();
  ASSERT_TRUE(first.shape);
  ASSERT_TRUE(first.position);
  EXPECT_EQ(*first.position, (CursorPosition{40, 30, true}));
  auto none = (*source)->take_cursor();
  EXPECT_FALSE(none.shape);
  EXPECT_FALSE(none.position);

  // The text cursor over the window is a different pointer image.
  Cursor xterm = XCreateFontCursor(client.get(), XC_xterm);
  XDefineCursor(client.get(), win, xterm);
  XSync(client.get(), False);
  ASSERT_TRUE((*source)->capture());
  auto changed = (*source)->take_cursor();
  ASSERT_TRUE(changed.shape);
  EXPECT_NE(*changed.shape, *first.shape);
  EXPECT_LT(changed.shape->hot_x, changed.shape->width);
  EXPECT_FALSE(changed.position);  // the pointer did not move
  ASSERT_TRUE((*source)->capture());
  EXPECT_FALSE((*source)->take_cursor().shape);

  client.warp_pointer(300, 200);
  ASSERT_TRUE((*source)->capture());
  auto moved = (*source)->take_cursor();
  EXPECT_FALSE(moved.shape);
  ASSERT_TRUE(moved.position);
  EXPECT_EQ(*moved.position, (CursorPosition{300, 200, true}));
  XFreeCursor(client.get(), xterm);
}

// The sockets this process has open.
std::set<int> socket_fds() {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0)
      out.insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST(X11Capture, BrokenConnectionIsOpenedAgain) {
  Xvfb x(160, 120);
  ASSERT_TRUE(x.ok());
  XClient client(x.display());
  Window win = client.create_window(0, 0, 160, 120, 0x000000);
  const auto before = socket_fds();
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  auto first = (*source)->capture();
  ASSERT_TRUE(first);
  int broken = 0;
  for (int fd : socket_fds())
    if (!before.count(fd) && shutdown(fd, SHUT_RDWR) == 0) ++broken;
  ASSERT_EQ(broken, 1);
  client.fill(win, 0, 0, 10, 10, 0xFFFFFF);
  auto again = (*source)->capture();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(pixel(*again, 5, 5), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_TRUE((*source)->capture()->same_as(*again));
}

TEST(X11Capture, ReopeningUsesUpAnAttempt) {
  Xvfb x(160, 120);
  ASSERT_TRUE(x.ok());
  auto config = config_for(x);
  config.attempts = 1;
  const auto before = socket_fds();
  auto source = open_x11_capture(config);
  ASSERT_TRUE(source) << source.error().display();
  ASSERT_TRUE((*source)->capture());
  for (int fd : socket_fds())
    if (!before.count(fd)) shutdown(fd, SHUT_RDWR);
  // The only attempt goes to opening the display again and brings no picture.
  auto spent = (*source)->capture();
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().display(),
            "capture error: no frame became available within the attempt budget");
  EXPECT_TRUE((*source)->capture());
}

TEST(X11Capture, ServerGoneIsACaptureErrorOnEveryCall) {
  Xvfb x(160, 120);
  ASSERT_TRUE(x.ok());
  auto source = open_x11_capture(config_for(x));
  ASSERT_TRUE(source) << source.error().display();
  ASSERT_TRUE((*source)->capture());
  x.kill_keeping_display();
  // Never the old frame: every capture tries to open the display again and reports why not.
  for (int i = 0; i < 2; ++i) {
    auto failed = (*source)->capture();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "capture error: unable to open X display \"" + x.display() + "\"");
  }
}

}  // namespace
}  // namespace qfh::media
