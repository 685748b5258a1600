// The small shared pieces of picture sessions: the connect result's form, the cursor events,
// base64 and the VNC target address rule.
#include <gtest/gtest.h>

#include "controller/session.hpp"
#include "core/fake_app.hpp"

namespace qfh::app {
namespace {

TEST(SessionParts, ConnectResultKeysInOrder) {
  ConnectResult r{"ab", true, true, false, 12, "direct", false, "vnc", "pictures", true, "s"};
  EXPECT_EQ(r.to_json().dump(),
            "{\"host_id\":\"ab\",\"first_contact\":true,\"control\":true,\"files\":false,"
            "\"handshake_ms\":12,\"path\":\"direct\",\"lan_blocked\":false,\"protocol\":\"vnc\","
            "\"screen\":\"pictures\",\"e2ee\":true,\"security\":\"s\"}");
}

TEST(SessionParts, Base64StandardWithPadding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xfe", "+//+"}};
  std::string out = "left over";
  for (const auto& c : cases) {
    const std::string in(c.in);
    base64_encode_into(base::ByteView(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
                       out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(SessionParts, CursorEvents) {
  test_support::FakeApp app;
  emit_cursor(app, -3, 7, true);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "qfh://cursor");
  EXPECT_EQ(app.events[0].second.dump(), "{\"x\":-3,\"y\":7,\"visible\":true}");

  auto shape = media::CursorShape::create(1, 1, 5, 5, {1, 2, 3, 255});
  ASSERT_TRUE(shape);
  EXPECT_TRUE(emit_cursor_shape(app, *shape));
  ASSERT_EQ(app.targeted.size(), 1u);
  EXPECT_EQ(app.targeted[0].label, "main");  // the shape goes to window main only
  EXPECT_EQ(app.targeted[0].event, "qfh://cursor-shape");
  EXPECT_EQ(app.targeted[0].payload.dump(),
            "{\"width\":1,\"height\":1,\"hot_x\":0,\"hot_y\":0,\"rgba_base64\":\"AQID/w==\"}");
  app.windows.clear();
  EXPECT_FALSE(emit_cursor_shape(app, *shape));
}

TEST(SessionParts, VncTargetAddress) {
  constexpr const char* kForm = "enter the VNC server as host, host:port or host:display";
  struct {
    const char* text;
    const char* host;
    int port;             // 0: refused
    const char* refusal;  // when refused
  } cases[] = {
      {"example.org", "example.org", 5900},
      {"  10.0.0.2:2 ", "10.0.0.2", 5902},
      {"h:99", "h", 5999},
      {"h:100", "h", 100},
      {"[::1]:5901", "::1", 5901},
      {"h:0", "h", 5900},
      {"[::1]:00", "::1", 5900},
      {"h:", "", 0, "the port must be 1–65535"},
      {":0", "", 0, kForm},
      {"h:0x", "", 0, kForm},
      {"h:abc", "", 0, kForm},
      {"", "", 0, kForm},
  };
  for (const auto& c : cases) {
    auto got = vnc_target_address(c.text);
    if (c.port == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.refusal) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace qfh::app
