// The VNC viewer as a user meets it: a session on TigerVNC's Xvnc and on x11vnc (pictures in
// the colour drawn, input reaching the X server, the end when the server dies or the user
// disconnects), connects that overtake each other, a scripted RFB peer for the events that
// real servers cannot be made to send on demand, and the once-a-second statistics.
#include "client/session_vnc.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <regex>
#include <thread>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "client/cmd_session.hpp"
#include "recording/recording.hpp"
#include "recording/recording_fixture.hpp"
#include "rfb_script_server.hpp"
#include "run_task.hpp"
#include "app_state.hpp"
#include "x11vnc_fixture.hpp"
#include "xvfb_fixture.hpp"
#include "xvnc_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using namespace qfh::vnc::testing;
using test_support::PictureApp;

using qfh::testing::eventually;

bool near_colour(const Json& frame, double r, double g, double b) {
  auto picture = test_support::decode_frame_event(frame);
  if (!picture) return false;
  auto m = picture->mean();
  return std::abs(m[0] - r) < 8 && std::abs(m[1] - g) < 8 && std::abs(m[2] - b) < 8;
}

class VncViewer : public ::testing::Test {
 protected:
  VncViewer() {
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    // Like the page: every picture acknowledged once it arrived. The handle owns the state, so
    // the call stays valid however late a presenter makes it.
    app_->on_frame = [app = app_.get()] { frame_ack(app->app_state->client_session.frame_gate); };
  }
  // No session task outlives the fixture: they are stopped and awaited.
  ~VncViewer() override {
    auto stopped = [](ClientSessionSlots& s) -> base::Task<bool> {
      std::vector<base::TaskHandle> tasks;
      {
        auto guard = co_await s.record_lock.lock();
        tasks = s.record.tasks;
        clear_session_slots(s, s.record);
      }
      for (auto& t : tasks) co_await t.join();
      co_return true;
    };
    qfh::testing::run_task(rt_, stopped(slots()));
  }

  AppState& state() { return *app_->app_state; }
  ClientSessionSlots& slots() { return state().client_session; }
  static std::string label(std::uint16_t port) { return "vnc://127.0.0.1:" + std::to_string(port); }

  std::expected<vnc::VncClient, std::string> connect(std::uint16_t port, std::uint64_t number,
                                                     vnc::VncOptions options = {}) {
    return qfh::testing::run_task(
        rt_, connect_vnc_tcp(*app_, number, label(port), "127.0.0.1", port, std::move(options),
                             std::nullopt, false));
  }
  static ConnectResult facts(std::string security = "VNC without authentication — NOT encrypted") {
    ConnectResult r;
    r.host_id = "";
    r.first_contact = false;
    r.handshake_ms = 12;
    r.protocol = "vnc";
    r.e2ee = false;
    r.security = std::move(security);
    return r;
  }
  std::expected<ConnectResult, std::string> start(vnc::VncClient client, std::uint64_t number,
                                                  const std::string& peer,
                                                  ConnectResult result = facts(),
                                                  std::uint32_t summary_ticks = 10) {
    VncViewerTimings timings;
    timings.presenter.ack_wait = 100ms;
    timings.stats.period = 200ms;
    timings.stats.summary_ticks = summary_ticks;
    return qfh::testing::run_task(
        rt_, start_vnc_viewer(app_, app_->app_state, rt_, std::move(client), number, peer,
                              std::move(result), timings));
  }
  // Clears the session slots as a disconnect or a new connect does.
  void clear() {
    auto cleared = [](ClientSessionSlots& s) -> base::Task<bool> {
      auto guard = co_await s.record_lock.lock();
      clear_session_slots(s, s.record);
      co_return true;
    };
    qfh::testing::run_task(rt_, cleared(slots()));
  }
  std::pair<std::size_t, std::uint64_t> record() {
    auto read = [](ClientSessionSlots& s) -> base::Task<std::pair<std::size_t, std::uint64_t>> {
      auto guard = co_await s.record_lock.lock();
      co_return std::pair{s.record.tasks.size(), s.record.number};
    };
    return qfh::testing::run_task(rt_, read(slots()));
  }
  std::vector<std::string> entries() {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app_->named("qfh://conn-state"))
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }
  // The events of the page other than pictures, statistics and connection states, in order.
  std::vector<std::string> other_events() {
    std::vector<std::string> out;
    for (auto& e : app_->all())
      if (e.event != "qfh://frame" && e.event != "qfh://stats" && e.event != "qfh://conn-state")
        out.push_back(e.event + " " + e.payload.dump());
    return out;
  }
  // What the reader of a client sends last, through a copy of its event queue kept by the test.
  std::string reader_end(const std::shared_ptr<base::BoundedQueue<vnc::VncEvent>>& events) {
    auto last =
        [](std::shared_ptr<base::BoundedQueue<vnc::VncEvent>> q) -> base::Task<std::string> {
      for (int i = 0; i < 10000; ++i) {
        auto e = co_await base::with_timeout(q->receive(), 10s);
        if (!e) co_return std::string("no end within 10 s");
        if (!*e) co_return std::string("queue closed without an end");
        if (auto* c = std::get_if<vnc::VncEvent::Closed>(&(**e).value)) co_return c->reason;
      }
      co_return std::string("no end");
    };
    return qfh::testing::run_task(rt_, last(events));
  }

  base::Runtime rt_{2, 2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
};

TEST_F(VncViewer, XvncSessionShowsPicturesTakesInputAndEndsWithTheServer) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  const std::string peer = label(server.port());
  slots().current_session.set(5);
  auto client = connect(server.port(), 5);
  ASSERT_TRUE(client) << client.error();
  auto result = start(std::move(*client), 5, peer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      result->to_json().dump(),
      R"({"host_id":"","first_contact":false,"control":true,"files":false,"handshake_ms":12,)"
      R"("path":"direct","lan_blocked":false,"protocol":"vnc","screen":"pictures","e2ee":false,)"
      R"("security":"VNC without authentication — NOT encrypted"})");
  EXPECT_EQ(record(), (std::pair<std::size_t, std::uint64_t>{3, 5}));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + peer, "authenticating " + peer,
                                                "connected " + peer}));
  EXPECT_EQ(entries(), std::vector<std::string>{"Connected to " + peer +
                                                " (VNC without authentication — NOT encrypted)"});

  // The colour drawn on the X screen reaches the page.
  ASSERT_EQ(server.x("xsetroot -solid '#336699'"), "");
  EXPECT_TRUE(app_->wait_match(
      "qfh://frame", [](const auto& e) { return near_colour(e.payload, 0x33, 0x66, 0x99); }))
      << app_->named("qfh://frame").size() << " pictures, none of the colour";
  auto stats =
      app_->wait_match("qfh://stats", [](const auto& e) { return e.payload["fps_shown"] != 0; });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->label, "main");

  // Input of the page (send_input's queue) reaches the X server.
  const transport::InputEvent move{transport::InputEvent::MouseMove{100, 50}};
  ASSERT_TRUE(queue_input(slots().input_queue, move));
  EXPECT_TRUE(eventually([&] {
    return server.x("xdotool getmouselocation").starts_with("x:100 y:50 ");
  })) << server.x("xdotool getmouselocation");

  // The server dies: the page learns the reader's reason, once.
  server.kill();
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  const std::string reason = app_->named("qfh://disconnected")[0].payload.get<std::string>();
  EXPECT_TRUE(reason.starts_with("connection lost: ")) << reason;
  EXPECT_TRUE(app_->wait_match("qfh://conn-state", [&](const auto& e) {
    return e.payload == Json{{"state", "idle"}, {"detail", reason}};
  }));
  EXPECT_TRUE(eventually([&] { return entries().back() == "VNC session ended: " + reason; }))
      << entries().back();
  EXPECT_TRUE(eventually([&] { return record().first == 0; }))
      << "the session's tasks were released";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_->named("qfh://disconnected").size(), 1u);
}

// A recording of a real VNC screen, as the Record button makes it: the first slot is what the
// screen showed when it was pressed, however long the screen then stays unchanged, and the file
// plays for as long as it recorded.
TEST_F(VncViewer, RecordingStartsWithTheScreenAndLastsItsTime) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  slots().current_session.set(4);
  auto client = connect(server.port(), 4);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(start(std::move(*client), 4, label(server.port())));
  qfh::testing::TempDir videos;

  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> changes;  // colours drawn one second apart after the start
  } cases[] = {{"an unchanging screen", {}},
               {"two changes", {{0x99, 0x33, 0x33}, {0x33, 0x99, 0x66}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server.x("xsetroot -solid '#336699'"), "");
    ASSERT_TRUE(app_->wait_match(
        "qfh://frame", [](const auto& e) { return near_colour(e.payload, 0x33, 0x66, 0x99); }));
    RecordingStartArgs args{"video/x-msvideo",
                            {"vnc", label(server.port()), "", "VNC"},
                            "2026-12-16 05-00-00",
                            "frames"};
    auto started =
        qfh::testing::run_task(rt_, recording_start(*app_, state(), rt_, args, videos.path()));
    ASSERT_TRUE(started) << started.error();
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      std::this_thread::sleep_until(began + std::chrono::seconds(i + 1));
      const auto [r, g, b] = c.changes[i];
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%02x%02x%02x", r, g, b);
      ASSERT_EQ(server.x(std::string("xsetroot -solid '") + colour + "'"), "");
      ASSERT_TRUE(app_->wait_match("qfh://frame",
                                   [&](const auto& e) { return near_colour(e.payload, r, g, b); }));
    }
    std::this_thread::sleep_until(began + std::chrono::seconds(3));
    auto stopped = qfh::testing::run_task(
        rt_, recording_stop(*app_, state(), rt_, (*started)["id"].get<std::uint64_t>(),
                            "stopped by the user"));
    ASSERT_TRUE(stopped) << stopped.error();
    const double duration = (*stopped)["duration_ms"].get<double>() / 1000;
    const std::filesystem::path file = videos.path() / (*stopped)["file"].get<std::string>();
    const std::string quoted = "'" + file.string() + "'";

    auto probe =
        test_support::run(videos.path(), "ffprobe -v error -of json -show_streams " + quoted);
    ASSERT_EQ(probe.status, 0) << probe.err;
    Json streams = Json::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 1u) << probe.out;
    EXPECT_EQ(streams[0]["codec_name"], "mjpeg");
    const int slots_in_file = std::stoi(streams[0]["nb_frames"].get<std::string>());
    EXPECT_NEAR(slots_in_file, 30, 2) << "a recording of " << duration << " s";
    EXPECT_NEAR(std::stod(streams[0]["duration"].get<std::string>()), duration, 0.1);

    // The first picture is the screen as it was at the start; the last one the last change.
    auto decoded = test_support::run(
        videos.path(), "ffmpeg -nostdin -v error -i " + quoted + " -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::size_t frame = 320 * 240 * 3;
    // Empty slots repeat a picture, so the decoder may hand out each picture once.
    ASSERT_EQ(decoded.out.size() % frame, 0u);
    const std::size_t pictures = decoded.out.size() / frame;
    ASSERT_GE(pictures, 1u + c.changes.size());
    auto mean_at = [&](std::size_t index) {
      std::array<double, 3> sum{};
      for (std::size_t k = 0; k < frame; ++k)
        sum[k % 3] += static_cast<unsigned char>(decoded.out[index * frame + k]);
      for (auto& v : sum) v /= frame / 3;
      return sum;
    };
    const std::array<int, 3> last =
        c.changes.empty() ? std::array<int, 3>{0x33, 0x66, 0x99} : c.changes.back();
    for (auto [index, want] : {std::pair{std::size_t{0}, std::array<int, 3>{0x33, 0x66, 0x99}},
                               std::pair{pictures - 1, last}}) {
      const auto got = mean_at(index);
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], want[k], 8) << "picture " << index << " channel " << k;
    }
  }
}

TEST_F(VncViewer, UserDisconnectEmitsNothingAndTheReaderEndsClosed) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  slots().current_session.set(2);
  auto client = connect(server.port(), 2);
  ASSERT_TRUE(client) << client.error();
  auto events = client->events;
  ASSERT_TRUE(start(std::move(*client), 2, label(server.port())));
  ASSERT_TRUE(app_->wait_for("qfh://frame", 1));
  const auto before = states();

  clear();
  EXPECT_EQ(reader_end(events), "closed");
  // The loop had gone before its client did: anything it said would be here by now.
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());
  EXPECT_EQ(states(), before);
  EXPECT_EQ(entries().size(), 1u) << "only the connect's entry";
}

TEST_F(VncViewer, AConnectOvertakenByANewerOneIsCancelled) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  const std::string peer = label(server.port());
  slots().current_session.set(1);
  auto first = connect(server.port(), 1);
  ASSERT_TRUE(first) << first.error();
  auto first_events = first->events;
  // The second connect begins before the first registers its session.
  slots().current_session.set(2);
  auto second = connect(server.port(), 2);
  ASSERT_TRUE(second) << second.error();

  auto late = start(std::move(*first), 1, peer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "connection cancelled");
  EXPECT_EQ(record().first, 0u) << "nothing registered";
  EXPECT_EQ(reader_end(first_events), "closed") << "the first connection's tasks ended";

  ASSERT_TRUE(start(std::move(*second), 2, peer));
  EXPECT_EQ(record(), (std::pair<std::size_t, std::uint64_t>{3, 2}));
  auto connected = states();
  EXPECT_EQ(std::count(connected.begin(), connected.end(), "connected " + peer), 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"Connected to " + peer +
                                                " (VNC without authentication — NOT encrypted)"});
}

TEST_F(VncViewer, X11vncSendsCursorShapesPositionsAndPictures) {
  qfh::testing::Xvfb display(320, 240);
  ASSERT_TRUE(display.ok());
  qfh::testing::X11vnc server(display.display(), {.password = "vnc-test"});
  ASSERT_TRUE(server.running());
  slots().current_session.set(4);
  vnc::VncOptions options;
  options.password = "vnc-test";
  auto client = connect(server.port(), 4, std::move(options));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->security.login, vnc::VncLogin::VncPassword);
  ASSERT_TRUE(start(std::move(*client), 4, label(server.port())));

  qfh::testing::XClient x(display.display());
  ASSERT_TRUE(x.ok());
  x.create_window(0, 0, 320, 240, 0x20c040);
  EXPECT_TRUE(app_->wait_match(
      "qfh://frame", [](const auto& e) { return near_colour(e.payload, 0x20, 0xc0, 0x40); }));

  auto shape = app_->wait_match("qfh://cursor-shape", [](const auto&) { return true; });
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->label, "main");
  const auto w = shape->payload["width"].get<std::uint32_t>(),
             h = shape->payload["height"].get<std::uint32_t>();
  EXPECT_GT(w, 0u);
  auto rgba = test_support::base64_decode(shape->payload["rgba_base64"].get<std::string>());
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->size(), std::size_t{w} * h * 4);

  x.warp_pointer(40, 30);
  EXPECT_TRUE(app_->wait_match("qfh://cursor",
                               [](const auto& e) {
                                 return e.payload == Json{{"x", 40}, {"y", 30}, {"visible", true}};
                               }))
      << "positions: " << app_->named("qfh://cursor").size();
}

// ---- a scripted RFB 3.8 server without authentication ----

class ScriptedVnc : public VncViewer {
 protected:
  // The handshake and ServerInit of a w x h desktop; the client's opening messages read.
  std::expected<vnc::VncClient, vnc::VncError> handshake(FakeServer& server, std::uint32_t w,
                                                         std::uint32_t h) {
    std::thread script([&] {
      server.send(text("RFB 003.008\n"));
      server.receive(12);
      server.send(bytes({1, 1}));
      server.receive(1);
      server.send(u32(0));
      server.receive(1);
      server.send(u16(w) + u16(h) + Bytes(16, 0) + rfb_string(text("scripted")));
      server.receive(20 + 36 + 10);
    });
    vnc::VncTimings timings;
    timings.picture_interval = 0ms;  // every update its own picture
    auto client = qfh::testing::run_task(
        rt_, vnc::connect_vnc_over_stream(server.take_client(), {}, timings));
    script.join();
    return client;
  }
  static Bytes rect(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                    std::int32_t enc) {
    return u16(x) + u16(y) + u16(w) + u16(h) + u32(static_cast<std::uint32_t>(enc));
  }
  static Bytes update(const Bytes& one_rect) { return bytes({0, 0}) + u16(1) + one_rect; }
  static Bytes cut_text(const Bytes& latin1) { return bytes({3, 0, 0, 0}) + rfb_string(latin1); }
  static Bytes solid_2x2(int b, int g, int r) {
    Bytes px;
    for (int i = 0; i < 4; ++i) px = px + bytes({b, g, r, 0});
    return update(rect(0, 0, 2, 2, 0)) + px;
  }
};

TEST_F(ScriptedVnc, PointerPositionsBellsResizesAndCutText) {
  FakeServer server(rt_.context());
  auto client = handshake(server, 4, 4);
  ASSERT_TRUE(client) << client.error().display();
  auto pictures = client->pictures;
  slots().current_session.set(9);
  ASSERT_TRUE(start(std::move(*client), 9, "vnc://scripted"));

  // A pointer position and a bell draw nothing; the cut text tells when both were read.
  server.send(update(rect(7, 9, 0, 0, -232)) + bytes({2}) + cut_text(bytes({'c', 'a', 'f', 0xE9})));
  ASSERT_TRUE(app_->wait_for("qfh://remote-clipboard", 1));
  EXPECT_EQ(pictures->version(), 0u) << "no picture from a pointer position";
  EXPECT_EQ(other_events(),
            (std::vector<std::string>{R"(qfh://cursor {"x":7,"y":9,"visible":true})",
                                      "qfh://remote-clipboard \"café\""}));

  // A resize is no event of its own: the next picture has the new size.
  server.send(update(rect(0, 0, 6, 5, -223)) + cut_text(text("2")));
  auto frame = app_->wait_match("qfh://frame", [](const auto&) { return true; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload["width"], 6);
  EXPECT_EQ(frame->payload["height"], 5);
  ASSERT_TRUE(app_->wait_for("qfh://remote-clipboard", 2));
  EXPECT_EQ(other_events().size(), 3u) << other_events().back();
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());

  // The server closes (after reading the client's requests, so the close is no reset): the
  // reader's reason ends the session.
  server.drain(100);
  server.close();
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  EXPECT_EQ(app_->named("qfh://disconnected")[0].payload,
            "connection lost: the server closed the connection");
}

TEST_F(ScriptedVnc, PicturesBeforeTheLoopRunsAreOneFrame) {
  FakeServer server(rt_.context());
  auto client = handshake(server, 2, 2);
  ASSERT_TRUE(client) << client.error().display();
  server.send(solid_2x2(0, 0, 255) + solid_2x2(0, 255, 0) + solid_2x2(255, 0, 0));
  ASSERT_TRUE(eventually([&] { return client->pictures->version() == 3; }));
  slots().current_session.set(3);
  ASSERT_TRUE(start(std::move(*client), 3, "vnc://scripted"));

  ASSERT_TRUE(app_->wait_for("qfh://stats", 4));
  auto frames = app_->named("qfh://frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(near_colour(frames[0].payload, 0, 0, 255)) << "the newest picture";
  std::uint64_t received = 0, shown = 0;
  for (auto& s : app_->named("qfh://stats")) {
    received += s.payload["fps_received"].get<std::uint64_t>();
    shown += s.payload["fps_shown"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(shown, 1u);
}

// The number after `field=` in a log line; none without it.
std::optional<std::uint64_t> field_of(const std::string& line, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(field + "=([0-9]+)"))) return std::nullopt;
  return std::stoull(m[1]);
}

// The bytes the server sends count as the session's bytes received, shown each second and in
// the session's summary.
TEST_F(ScriptedVnc, TheBytesFromTheServerAreTheSessionsBitRate) {
  qfh::testing::LogCapture log("app_lib::session=info");
  ASSERT_TRUE(log.installed());
  FakeServer server(rt_.context());
  auto client = handshake(server, 100, 100);
  ASSERT_TRUE(client) << client.error().display();
  slots().current_session.set(4);
  ASSERT_TRUE(start(std::move(*client), 4, "vnc://scripted", facts(), 1));
  // One raw update of the whole desktop: 4 + 12 + 100 * 100 * 4 = 40016 bytes, 320 kbit.
  Bytes pixels(100 * 100 * 4, 0x40);
  server.send(update(rect(0, 0, 100, 100, 0)) + pixels);
  ASSERT_TRUE(eventually([&] { return app_->named("qfh://frame").size() == 1; }));
  const std::size_t seen = app_->named("qfh://stats").size();
  ASSERT_TRUE(app_->wait_for("qfh://stats", seen + 2));
  std::uint64_t shown_kbit = 0, logged_kbit = 0;
  for (auto& s : app_->named("qfh://stats"))
    shown_kbit += s.payload["kbps_in"].get<std::uint64_t>();
  for (auto& line : log.with("fps_shown=")) logged_kbit += field_of(line, "kbps_in").value_or(0);
  // Each second rounds down, so a split over two seconds may lose one.
  EXPECT_GE(shown_kbit, 319u);
  EXPECT_LE(shown_kbit, 320u);
  EXPECT_EQ(logged_kbit, shown_kbit) << "the summary says what the page was shown";
}

// ---- the statistics task ----

TEST_F(VncViewer, StatsTakeTheCountersOfEachSecond) {
  auto counters = std::make_shared<SessionCounters>();
  counters->bytes_received = 125000;
  counters->units_received = 7;
  counters->pictures_shown = 5;
  counters->decode_count = 2;
  counters->decode_time_us = 3000;
  counters->last_rtt_us = 1500;
  counters->host_report = HostReportView{0, 10, 1, 2.5f, 800};
  auto task = base::spawn(rt_.executor(), stats_task(app_, counters, {.period = 100ms}));
  ASSERT_TRUE(app_->wait_for("qfh://stats", 4));
  task.stop();
  auto stats = app_->named("qfh://stats");
  const Json host = Json::parse(
      R"({"captured_fps":0,"encoded_fps":10,"skipped_fps":1,"encode_ms":2.5,"kbps_out":800})");
  EXPECT_EQ(stats[0].label, "main");
  EXPECT_EQ(
      stats[0].payload.dump(),
      R"({"fps_shown":5,"fps_received":7,"kbps_in":1000,"decode_ms":1.5,"rtt_ms":1.5,"host":)" +
          host.dump() + R"(,"stalled_ms":null,"picture":null})");
  // Taken and reset; the round trip stays; a host that captures nothing shows from the third
  // second on.
  EXPECT_EQ(stats[1].payload.dump(),
            R"({"fps_shown":0,"fps_received":0,"kbps_in":0,"decode_ms":null,"rtt_ms":1.5,"host":)" +
                host.dump() + R"(,"stalled_ms":null,"picture":null})");
  EXPECT_EQ(stats[2].payload["picture"],
            "The host is not capturing its screen (locked, or a Windows prompt?)");
  EXPECT_EQ(stats[3].payload["picture"], stats[2].payload["picture"]);
}

// The summary of a session whose page decodes H.264 itself carries what the page showed, while
// the page keeps saying it; other sessions' summaries carry the back-end's own counts.
TEST_F(VncViewer, TheSummaryCarriesTheFiguresThePageShows) {
  struct Case {
    const char* what;
    bool h264;
    std::optional<std::chrono::milliseconds> page_age;  // none: the page said nothing
    std::uint64_t fps_shown, decode_us;
  };
  const Case cases[] = {
      {"H.264, the page's figures", true, 0ms, 19, 2300},
      {"H.264, the page silent for a while", true, 2s, 0, 0},
      {"H.264, no figures from the page", true, std::nullopt, 0, 0},
      {"QFHC, the back-end's counts", false, 0ms, 5, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qfh::testing::LogCapture log("app_lib::session=info");
    ASSERT_TRUE(log.installed());
    auto counters = std::make_shared<SessionCounters>();
    if (!c.h264) {
      counters->pictures_shown = 5;
      counters->decode_count = 2;
      counters->decode_time_us = 3000;
    }
    slots().h264_chosen.store(c.h264);
    slots().page_figures.set(std::nullopt);
    if (c.page_age)
      slots().page_figures.set(PageFigures{19, 2300, base::Clock::now() - *c.page_age});
    auto task = base::spawn(rt_.executor(),
                            stats_task(app_, counters, {.period = 100ms, .summary_ticks = 1}));
    ASSERT_TRUE(log.wait_for("fps_shown="));
    task.stop();
    const std::string line = log.with("fps_shown=")[0];
    EXPECT_EQ(field_of(line, "fps_shown"), c.fps_shown) << line;
    EXPECT_EQ(field_of(line, "decode_us"), c.decode_us) << line;
  }
}

TEST_F(VncViewer, StatsOfASilentProbingHostShowTheStallAndNoPictureIssue) {
  auto counters = std::make_shared<SessionCounters>();
  counters->probes_enabled = true;
  counters->last_message = base::Clock::now() - 5s;
  counters->host_report = HostReportView{0, 0, 0, 1.0f, 0};
  auto task = base::spawn(rt_.executor(), stats_task(app_, counters, {.period = 100ms}));
  ASSERT_TRUE(app_->wait_for("qfh://stats", 4));
  {
    // The host speaks again: the stall clears and the picture issue starts counting.
    std::lock_guard lock(counters->last_message_mutex);
    counters->last_message = base::Clock::now() + 1h;
  }
  auto fresh = app_->wait_match("qfh://stats",
                                [](const auto& e) { return e.payload["stalled_ms"].is_null(); });
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(app_->wait_match("qfh://stats",
                               [](const auto& e) { return !e.payload["picture"].is_null(); }));
  task.stop();
  auto stats = app_->named("qfh://stats");
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(stats[i].payload["stalled_ms"].get<std::uint64_t>(), 5000u);
    EXPECT_TRUE(stats[i].payload["picture"].is_null()) << "no picture issue while stalled";
  }
  EXPECT_TRUE(fresh->payload["picture"].is_null()) << "counting starts after the stall";
}

}  // namespace
}  // namespace qfh::app
