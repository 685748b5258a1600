#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <poll.h>

#include "shell/bridge.hpp"

namespace qfh::shell {
namespace {

// Runs the window thread's queue (this thread owns the default main context here) until
// `done` holds, for at most ~2 s.
template <class F>
void pump_until(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (!done()) g_usleep(1000);
  }
}

struct Answer {
  bool got = false;
  bool ok = false;
  std::string payload;
};

Reply make_reply(Answer& a) {
  return Reply([&a](bool ok, std::string p) {
    a.got = true;
    a.ok = ok;
    a.payload = std::move(p);
  });
}

struct FakePage : PageHost {
  std::string name;
  std::vector<std::string> scripts;
  explicit FakePage(std::string n) : name(std::move(n)) {}
  std::string label() const override { return name; }
  void run_script(const std::string& s) override { scripts.push_back(s); }
};

TEST(Bridge, ReplyAnswersOnceFromAnyThread) {
  Answer a;
  {
    Reply r = make_reply(a);
    std::thread([r = std::move(r)]() mutable {
      r.resolve(Json{{"id", 5}});
      r.reject("late");
    }).join();
  }
  pump_until([&] { return a.got; });
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, "{\"id\":5}");

  Answer dropped;
  { Reply r = make_reply(dropped); }
  pump_until([&] { return dropped.got; });
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.payload, "\"the command was dropped\"");
}

TEST(Bridge, UnhandledCommandIsNotFound) {
  Bridge bridge;
  bridge.set_invoke_handler([](Call& call) {
    if (call.name != "device_info") return false;
    call.reply.resolve("yes");
    return true;
  });
  struct {
    const char* name;
    bool ok;
    const char* payload;
  } cases[] = {
      {"device_info", true, "\"yes\""},
      {"Device_info", false, "\"Command Device_info not found\""},
      {"device_info ", false, "\"Command device_info  not found\""},
  };
  for (const auto& c : cases) {
    Answer a;
    bridge.deliver(Call{c.name, Json::object(), "main", make_reply(a)});
    pump_until([&] { return a.got; });
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.payload, c.payload) << c.name;
  }
}

TEST(Bridge, EventsGoToAllWindowsOrOne) {
  Bridge bridge;
  FakePage main("main"), session("session");
  bridge.attach_page(&main);
  bridge.attach_page(&session);
  bridge.emit("qfh://network", Json{{"lan_only", true}});
  bridge.emit("qfh://disconnected", "the window was closed", std::string("session"));
  pump_until([&] { return session.scripts.size() == 2; });
  ASSERT_EQ(main.scripts.size(), 1u);
  EXPECT_EQ(main.scripts[0],
            "window.__qfhIpc&&window.__qfhIpc.event(\"qfh://network\",{\"lan_only\":true});");
  EXPECT_EQ(
      session.scripts[1],
      "window.__qfhIpc&&window.__qfhIpc.event(\"qfh://disconnected\",\"the window was closed\");");
  bridge.detach_page(&session);
  bridge.emit("qfh://x", 1);
  pump_until([&] { return main.scripts.size() == 2; });
  EXPECT_EQ(session.scripts.size(), 2u);
}

TEST(Bridge, EmitToAnswersWhetherTheWindowIsAttached) {
  Bridge bridge;
  FakePage main("main"), other("session");
  EXPECT_FALSE(bridge.emit_to("main", "qfh://frame", 1));
  bridge.attach_page(&main);
  bridge.attach_page(&other);
  EXPECT_TRUE(bridge.emit_to("main", "qfh://frame", 2));
  pump_until([&] { return main.scripts.size() == 1; });
  EXPECT_EQ(main.scripts[0], "window.__qfhIpc&&window.__qfhIpc.event(\"qfh://frame\",2);");
  EXPECT_TRUE(other.scripts.empty());
  bridge.detach_page(&main);
  EXPECT_FALSE(bridge.emit_to("main", "qfh://frame", 3));
  EXPECT_TRUE(bridge.emit_to("session", "qfh://frame", 4));
  pump_until([&] { return other.scripts.size() == 1; });
  EXPECT_EQ(main.scripts.size(), 1u);
}

TEST(Bridge, EventScriptKeepsTextsInsideTheirStrings) {
  auto s = Bridge::event_script("qfh://chat", Json("</script>\"\\\u2028 é"));
  EXPECT_EQ(s,
            "window.__qfhIpc&&window.__qfhIpc.event(\"qfh://chat\",\"</script>\\\"\\\\\\u2028 "
            "\\u00e9\");");
}

TEST(Bridge, ChannelArgumentIsChecked) {
  Bridge bridge;
  EXPECT_EQ(bridge.channel("main", Json(3)).error(), "expected a channel, found number");
  EXPECT_EQ(bridge.channel("main", Json{{"__qfh_channel", "7"}}).error(),
            "expected a channel id, found string");
  EXPECT_EQ(bridge.channel("main", Json{{"__qfh_channel", -1}}).error(),
            "expected a channel id, found number");
  auto ch = bridge.channel("main", Json{{"__qfh_channel", 7}});
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ((*ch)->id(), 7u);
}

// Reads everything the stream side gives until its end.
std::vector<std::uint8_t> drain(Bridge::StreamSource& s, std::size_t cap) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(cap);
  for (;;) {
    auto n = s.read(buf.data(), buf.size(), [] { return false; });
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST(Bridge, ChannelFramesMessagesInOrder) {
  Bridge bridge;
  auto ch = *bridge.channel("main", Json{{"__qfh_channel", 1}});
  const std::uint8_t a[] = {1, 2, 3};
  ASSERT_TRUE(ch->send(a));
  ASSERT_TRUE(ch->send({}));
  EXPECT_EQ(ch->queued_bytes(), 4u + 3u + 4u);
  auto stream = bridge.open_stream("main", 1);  // the page's request arrives after the command
  ASSERT_TRUE(stream);
  EXPECT_FALSE(bridge.open_stream("main", 1)) << "one reader per channel";
  std::vector<std::uint8_t> big(70000, 0xAB);
  ASSERT_TRUE(ch->send(big));
  ch->close();
  EXPECT_FALSE(ch->send(a));
  auto bytes = drain(*stream, 5);  // small reads split frames anywhere
  std::vector<std::uint8_t> want = {3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0x70, 0x11, 0x01, 0x00};
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(ch->queued_bytes(), 0u);
}

TEST(Bridge, PageGoneClosesChannelAndWakesReader) {
  Bridge bridge;
  auto stream = bridge.open_stream("main", 9);
  auto ch = *bridge.channel("main", Json{{"__qfh_channel", 9}});
  std::atomic<long> got{-2};
  std::thread reader([&] {
    std::uint8_t buf[16];
    got = stream->read(buf, sizeof buf, [] { return false; });
  });
  bridge.close_channels("main");  // the page reloaded
  reader.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(ch->is_open());
  EXPECT_FALSE(ch->send(std::vector<std::uint8_t>{1}));
  // A new page may use the same id again: it gets a fresh channel.
  auto again = *bridge.channel("main", Json{{"__qfh_channel", 9}});
  EXPECT_TRUE(again->is_open());
}

TEST(Bridge, PollingReadNeverWaits) {
  Bridge bridge;
  auto stream = bridge.open_stream("main", 3);
  auto ch = *bridge.channel("main", Json{{"__qfh_channel", 3}});
  auto readable = [&] {
    pollfd p{stream->wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  std::uint8_t buf[6];
  EXPECT_EQ(stream->try_read(buf, sizeof buf), Bridge::StreamSource::kWouldBlock);
  EXPECT_FALSE(readable());
  const std::uint8_t msg[] = {1, 2, 3, 4};
  ch->send(msg);
  EXPECT_TRUE(readable());
  EXPECT_EQ(stream->try_read(buf, sizeof buf), 6);
  EXPECT_TRUE(readable()) << "bytes are left, so the loop polls again";
  EXPECT_EQ(stream->try_read(buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(stream->try_read(buf, sizeof buf), Bridge::StreamSource::kWouldBlock);
  ch->close();
  EXPECT_TRUE(readable());
  EXPECT_EQ(stream->try_read(buf, sizeof buf), 0);
}

TEST(Bridge, CancelledReadStops) {
  Bridge bridge;
  auto stream = bridge.open_stream("main", 2);
  std::atomic<bool> cancel{false};
  std::thread t([&] {
    g_usleep(20000);
    cancel = true;
  });
  std::uint8_t buf[4];
  EXPECT_EQ(stream->read(buf, sizeof buf, [&] { return cancel.load(); }), -1);
  t.join();
}

}  // namespace
}  // namespace qfh::shell
