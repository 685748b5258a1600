#include <gtest/gtest.h>

#include "qfh/input/input.hpp"
// The Xvfb fixture is shared with the capture tests.
#include "xvfb_fixture.hpp"
#include "test_paths.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace qfh::input {
namespace {

using qfh::testing::XClient;
using qfh::testing::Xvfb;
using Button = InputEvent::Button;

TEST(InputMath, AbsoluteCoordinatesRoundHalfAwayFromZero) {
  struct Case {
    std::int32_t v, extent;
    std::int64_t want;
  };
  const Case cases[] = {{1919, 1920, 65535}, {1079, 1080, 65535}, {960, 1920, 32785},
                        {540, 1080, 32798},  {0, 1920, 0},        {-1, 1920, -34},
                        {5, 1, 0},           {1, 2, 65535}};
  for (const auto& c : cases)
    EXPECT_EQ(absolute_coordinate(c.v, c.extent), c.want) << c.v << " of " << c.extent;
  // Inside the screen the absolute value lands back on the pixel it came from.
  for (std::int32_t extent : {2, 3, 320, 1080, 1920, 7680})
    for (std::int32_t v = 0; v < extent; ++v)
      ASSERT_EQ(pixel_from_absolute(absolute_coordinate(v, extent), extent), v)
          << v << " of " << extent;
  EXPECT_EQ(pixel_from_absolute(absolute_coordinate(-1, 1920), 1920), -1);
}

TEST(InputMath, WheelClicks) {
  struct Case {
    std::int32_t notches;
    bool horizontal;
    unsigned button;
    std::uint32_t count;
  };
  const Case cases[] = {
      {1, false, 4, 1},
      {-2, false, 5, 2},
      {3, true, 7, 3},
      {-1, true, 6, 1},
      {0, false, 0, 0},
      {1000, false, 4, kMaxWheelClicks},
      // 20000000 x 120 does not fit in 32 bits; the wrapped product is what counts.
      {20000000, false, 5, kMaxWheelClicks},
  };
  for (const auto& c : cases) {
    const WheelClicks w = wheel_clicks(c.notches, c.horizontal);
    EXPECT_EQ(w.button, c.button) << c.notches;
    EXPECT_EQ(w.count, c.count) << c.notches;
  }
}

TEST(InputMath, VirtualKeyTable) {
  struct Case {
    std::uint32_t vk;
    unsigned long keysym;
  };
  const Case cases[] = {{0x41, XK_a},
                        {0x5A, XK_z},
                        {0x30, XK_0},
                        {0x39, XK_9},
                        {0x0D, XK_Return},
                        {0x10, XK_Shift_L},
                        {0xA1, XK_Shift_R},
                        {0xA3, XK_Control_R},
                        {0xA5, XK_Alt_R},
                        {0x2E, XK_Delete},
                        {0x21, XK_Prior},
                        {0x28, XK_Down},
                        {0x2D, XK_Insert},
                        {0x6F, XK_KP_Divide},
                        {0x60, XK_KP_0},
                        {0x69, XK_KP_9},
                        {0x70, XK_F1},
                        {0x87, XK_F24},
                        {0x5B, XK_Super_L},
                        {0x90, XK_Num_Lock},
                        {0xBA, XK_semicolon},
                        {0xDE, XK_apostrophe},
                        {0xAD, XF86XK_AudioMute}};
  for (const auto& c : cases) EXPECT_EQ(keysym_for_vk(c.vk), c.keysym) << std::hex << c.vk;
  for (std::uint32_t none : {0x00u, 0x01u, 0x07u, 0x3Au, 0xFFu})
    EXPECT_EQ(keysym_for_vk(none), std::nullopt) << none;
}

// The page maps KeyboardEvent codes to virtual keys and checks them against this fixture, so
// the fixture must be exactly the table: every code 0..255 with a keysym, and no other.
TEST(InputMath, PageKeysymFixtureIsTheTable) {
  std::ifstream in(qfh::testing::source_dir() /
                   "app/ui/src/views/controller/screen/fixtures/keysyms.json");
  ASSERT_TRUE(in) << "the page's keysym fixture is missing";
  const auto fixture = nlohmann::json::parse(in);
  std::size_t mapped = 0;
  for (std::uint32_t vk = 0; vk < 256; ++vk) {
    const auto sym = keysym_for_vk(vk);
    const auto key = std::to_string(vk);
    if (!sym) {
      EXPECT_FALSE(fixture.contains(key)) << "vk " << vk;
      continue;
    }
    ++mapped;
    ASSERT_TRUE(fixture.contains(key)) << "vk " << vk;
    EXPECT_EQ(fixture[key].get<unsigned long>(), *sym) << "vk " << vk;
  }
  EXPECT_EQ(fixture.size(), mapped);
}

TEST(XTestSink, WithoutADisplayThereIsNoSink) {
  auto sink = make_input_sink({":99987"});
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "unable to open X display \":99987\"");
}

// A full-screen window that has the keyboard focus and records what reaches it.
class InputTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    client = std::make_unique<XClient>(x.display());
    ASSERT_TRUE(client->ok());
    win = client->create_window(
        0, 0, 320, 240, 0x000000,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    XSetInputFocus(client->get(), win, RevertToParent, CurrentTime);
    client->warp_pointer(10, 10);
    drain();
    auto made = make_input_sink({x.display()});
    ASSERT_TRUE(made) << made.error();
    sink = std::move(*made);
  }

  void drain() {
    XSync(client->get(), False);
    while (XPending(client->get()) > 0) {
      XEvent ev;
      XNextEvent(client->get(), &ev);
    }
  }

  // The next input event of the window (bounded wait).
  std::optional<XEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    XEvent ev;
    if (!client->wait_event(
            [](const XEvent& e) {
              return e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
                     e.type == ButtonRelease || e.type == MotionNotify;
            },
            ev, limit))
      return std::nullopt;
    return ev;
  }

  void expect_button(int type, unsigned button) {
    auto ev = next();
    ASSERT_TRUE(ev) << "no event for button " << button;
    EXPECT_EQ(ev->type, type);
    EXPECT_EQ(ev->xbutton.button, button);
    EXPECT_EQ(ev->xbutton.window, win);
  }

  void expect_key(int type, KeySym sym) {
    auto ev = next();
    ASSERT_TRUE(ev) << "no key event";
    EXPECT_EQ(ev->type, type);
    EXPECT_EQ(XLookupKeysym(&ev->xkey, 0), sym);
    EXPECT_EQ(ev->xkey.window, win);
  }

  Xvfb x{320, 240};
  std::unique_ptr<XClient> client;
  Window win = 0;
  std::unique_ptr<InputSink> sink;
};

TEST_F(InputTarget, PointerMovesAndButtons) {
  ASSERT_TRUE(sink->inject(InputEvent::MouseMove{100, 50}));
  auto moved = next();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->type, MotionNotify);
  EXPECT_EQ(moved->xmotion.x_root, 100);
  EXPECT_EQ(moved->xmotion.y_root, 50);
  ASSERT_TRUE(sink->inject(InputEvent::MouseMove{319, 239}));
  moved = next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->xmotion.x_root, 319);
  EXPECT_EQ(moved->xmotion.y_root, 239);

  const std::pair<Button, unsigned> buttons[] = {
      {Button::Left, 1}, {Button::Right, 3}, {Button::Middle, 2}};
  for (auto [b, xb] : buttons) {
    ASSERT_TRUE(sink->inject(InputEvent::MouseButton{b, true}));
    expect_button(ButtonPress, xb);
    ASSERT_TRUE(sink->inject(InputEvent::MouseButton{b, false}));
    expect_button(ButtonRelease, xb);
  }
}

TEST_F(InputTarget, WheelTurnsHorizontalFirst) {
  ASSERT_TRUE(sink->inject(InputEvent::Wheel{0, -2}));
  for (int i = 0; i < 2; ++i) {
    expect_button(ButtonPress, 5);
    expect_button(ButtonRelease, 5);
  }
  ASSERT_TRUE(sink->inject(InputEvent::Wheel{1, 1}));
  expect_button(ButtonPress, 7);
  expect_button(ButtonRelease, 7);
  expect_button(ButtonPress, 4);
  expect_button(ButtonRelease, 4);
  ASSERT_TRUE(sink->inject(InputEvent::Wheel{-1, 0}));
  expect_button(ButtonPress, 6);
  expect_button(ButtonRelease, 6);
}

TEST_F(InputTarget, KeysByVirtualKeyCode) {
  const std::pair<std::uint32_t, KeySym> keys[] = {
      {0x41, XK_a}, {0x2E, XK_Delete}, {0x25, XK_Left}, {0x0D, XK_Return}};
  for (auto [vk, sym] : keys) {
    ASSERT_TRUE(sink->inject(InputEvent::Key{vk, true}));
    expect_key(KeyPress, sym);
    ASSERT_TRUE(sink->inject(InputEvent::Key{vk, false}));
    expect_key(KeyRelease, sym);
  }
  // Codes outside 1..254 and codes without a key inject nothing and still succeed.
  EXPECT_TRUE(sink->inject(InputEvent::Key{0, true}));
  EXPECT_TRUE(sink->inject(InputEvent::Key{300, true}));
  EXPECT_TRUE(sink->inject(InputEvent::Key{0x07, true}));
  EXPECT_FALSE(next(std::chrono::milliseconds(200)));
}

TEST_F(InputTarget, HeldKeysAndButtonsAreReleasedWhenTheSinkIsDropped) {
  ASSERT_TRUE(sink->inject(InputEvent::Key{0x10, true}));
  expect_key(KeyPress, XK_Shift_L);
  ASSERT_TRUE(sink->inject(InputEvent::Key{0x42, true}));
  auto b = next();  // B with shift held
  ASSERT_TRUE(b);
  ASSERT_TRUE(sink->inject(InputEvent::Key{0x42, false}));
  ASSERT_TRUE(next());
  ASSERT_TRUE(sink->inject(InputEvent::MouseButton{Button::Left, true}));
  expect_button(ButtonPress, 1);

  sink.reset();
  // Exactly the keys and buttons still down come back up.
  std::vector<std::pair<int, unsigned>> released;
  while (auto ev = next(std::chrono::milliseconds(500))) {
    if (ev->type == KeyRelease)
      released.emplace_back(KeyRelease, static_cast<unsigned>(XLookupKeysym(&ev->xkey, 0)));
    else if (ev->type == ButtonRelease)
      released.emplace_back(ButtonRelease, ev->xbutton.button);
    else
      ADD_FAILURE() << "unexpected event type " << ev->type;
  }
  const std::vector<std::pair<int, unsigned>> want{{KeyRelease, XK_Shift_L}, {ButtonRelease, 1}};
  EXPECT_EQ(released, want);
}

TEST(XTestSink, LostServerIsReportedAsNotSent) {
  auto x = std::make_unique<Xvfb>(160, 120);
  ASSERT_TRUE(x->ok());
  auto sink = make_input_sink({x->display()});
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE((*sink)->inject(InputEvent::Key{0x41, true}));
  x->stop();
  auto r = (*sink)->inject(InputEvent::Key{0x41, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "simulating input failed: (not all input events were sent. they may have been blocked "
            "by the X server)");
  auto move = (*sink)->inject(InputEvent::MouseMove{1, 1});
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error(), "simulating input failed: (could not get the dimensions of the screen)");
}

}  // namespace
}  // namespace qfh::input
