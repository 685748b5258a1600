// connect_session against the real host engine of this app, in-process on loopback: hosting
// captures an Xvfb display the test draws four colours on, and the controller's page receives
// the screen as decoded QFHC rectangles, as H.264 units (decoded here by FFmpeg) and as
// DEFLATE frames turned into JPEG pictures; each must show the colours of the source. The
// controller's keys reach the display and none stays held, even through a full input queue.
#include <gtest/gtest.h>

#include <glib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "client/dispatch.hpp"
#include "eventually.hpp"
#include "client/picture_app.hpp"
#include "client/cmd_session.hpp"
#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "hosting/hosting.hpp"
#include "log_capture.hpp"
#include "loopback.hpp"
#include "qfh/media/units.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "shell/bridge.hpp"
#include "app_state.hpp"
#include "ws_echo_server.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;
using Rgb = std::array<int, 3>;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The source's quadrants: top left, top right, bottom left, bottom right.
constexpr std::array<unsigned long, 4> kQuadrants{0xC82828, 0x28B43C, 0x323CC8, 0xDCDCDC};
constexpr unsigned long kRepainted = 0x5A1EA0;

Rgb rgb_of(unsigned long c) { return {int(c >> 16) & 0xFF, int(c >> 8) & 0xFF, int(c) & 0xFF}; }

// The centre of quadrant `q` of a kWidth × kHeight picture.
std::pair<int, int> centre(int q) {
  return {(q % 2) * kWidth / 2 + kWidth / 4, (q / 2) * kHeight / 2 + kHeight / 4};
}

bool near(const Rgb& got, const Rgb& want, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

// Pictures through a real capture and encoder take longer on a busy machine.
template <class F>
bool eventually(F done) {
  return qfh::testing::eventually(std::move(done), std::chrono::seconds(30));
}

// The page's end of a binary channel: keeps every message, readable from the test thread.
class KeptChannel final : public shell::Channel {
 public:
  bool send(base::ByteView message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message.begin(), message.end());
    return true;
  }
  void close() override {}
  bool is_open() const override { return true; }
  std::size_t queued_bytes() const override { return 0; }
  std::uint64_t id() const override { return 1; }
  std::vector<base::Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::Bytes> messages_;
};

std::uint32_t u32_le(const base::Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// The page's picture built from QFHC deliveries (24-byte header, rectangles of RGBA).
struct QfhcCanvas {
  std::uint32_t width = 0, height = 0;
  base::Bytes rgba;
  std::vector<bool> painted;
  bool apply(const base::Bytes& message) {
    const auto plain = test_support::plain_qfhc_delivery(message);
    if (!plain || plain->size() < 24) return false;
    const base::Bytes& m = *plain;
    const std::uint32_t w = u32_le(m, 0), h = u32_le(m, 4);
    if (w != width || h != height) {
      width = w;
      height = h;
      rgba.assign(std::size_t(w) * h * 4, 0);
      painted.assign(std::size_t(w) * h, false);
    }
    std::size_t at = 24;
    for (std::uint32_t r = 0, n = u32_le(m, 20); r < n; ++r) {
      if (at + 16 > m.size()) return false;
      const std::uint32_t x = u32_le(m, at), y = u32_le(m, at + 4), rw = u32_le(m, at + 8),
                          rh = u32_le(m, at + 12);
      at += 16;
      if (x + rw > w || y + rh > h || at + std::size_t(rw) * rh * 4 > m.size()) return false;
      for (std::uint32_t row = 0; row < rh; ++row) {
        std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), rw * 4,
                    rgba.begin() + static_cast<std::ptrdiff_t>((std::size_t(y + row) * w + x) * 4));
        std::fill_n(painted.begin() + static_cast<std::ptrdiff_t>(std::size_t(y + row) * w + x), rw,
                    true);
        at += std::size_t(rw) * 4;
      }
    }
    return true;
  }
  bool complete() const {
    return !painted.empty() &&
           std::all_of(painted.begin(), painted.end(), [](bool p) { return p; });
  }
  Rgb at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// FFmpeg's H.264 decoder over the units' Annex-B data; the newest picture as RGB (BT.709,
// limited range, as the host's encoder signals).
class H264Pictures {
 public:
  H264Pictures() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx_ && avcodec_open2(ctx_, codec, nullptr) != 0) {
      avcodec_free_context(&ctx_);
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~H264Pictures() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ctx_ && frame_ && packet_; }
  // Feeds one unit (header first); true when it made a picture.
  bool feed(const base::Bytes& unit) {
    if (unit.size() <= media::H264Unit::kHeaderSize) return false;
    const std::size_t size = unit.size() - media::H264Unit::kHeaderSize;
    if (av_new_packet(packet_, static_cast<int>(size)) != 0) return false;
    std::copy(unit.begin() + media::H264Unit::kHeaderSize, unit.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent != 0) return false;
    // A failed receive empties the frame it was given: the newest picture is kept apart.
    bool got = false;
    AVFrame* next = av_frame_alloc();
    while (next && avcodec_receive_frame(ctx_, next) == 0) {
      av_frame_unref(frame_);
      av_frame_move_ref(frame_, next);
      got = true;
    }
    av_frame_free(&next);
    return got;
  }
  int width() const { return frame_->width; }
  int height() const { return frame_->height; }
  Rgb at(int x, int y) const {
    const double Y = frame_->data[0][y * frame_->linesize[0] + x] - 16.0;
    const double U = frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128.0;
    const double V = frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128.0;
    auto c = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {c(1.164 * Y + 1.793 * V), c(1.164 * Y - 0.213 * U - 0.533 * V),
            c(1.164 * Y + 2.112 * U)};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Whether a qfh://frame picture shows the four source colours (JPEG: a wider tolerance).
bool jpeg_shows(const test_support::Emitted& e, const std::array<unsigned long, 4>& colours) {
  auto picture = test_support::decode_frame_event(e.payload);
  if (!picture || picture->width != kWidth || picture->height != kHeight) return false;
  for (int q = 0; q < 4; ++q) {
    auto [x, y] = centre(q);
    const std::size_t i = (std::size_t(y) * kWidth + x) * 3;
    if (!near({picture->rgb[i], picture->rgb[i + 1], picture->rgb[i + 2]}, rgb_of(colours[q]), 24))
      return false;
  }
  return true;
}

class OwnSessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(painter_.ok());
    window_ = painter_.create_window(0, 0, kWidth, kHeight, kQuadrants[0]);
    paint(kQuadrants);
    display_.emplace("DISPLAY", x_.display());

    auto controller = transport::Identity::generate();
    HostSettings settings;
    settings.port = qfh::testing::free_port();
    settings.unattended = true;  // the trusted controller is admitted without a prompt
    settings.trusted = {controller.device_id().to_hex()};
    host_->app_state =
        std::make_shared<AppState>(host_rt_.executor(), transport::Identity::generate(), true);
    host_->app_state->host_settings.set(settings);
    HostingDeps deps;
    deps.runtime = &host_rt_;
    auto started =
        qfh::testing::run_task(host_rt_, start_accepting(host_, *host_->app_state, deps), 30s);
    ASSERT_TRUE(started) << started.error();
    address_ = "127.0.0.1:" + std::to_string(settings.port);

    app_->app_state = std::make_shared<AppState>(rt_.executor(), std::move(controller), true);
    app_->on_frame = [this] { frame_ack(state().client_session.frame_gate); };
    handler_ = make_invoke_handler(app_, &rt_);
  }
  void TearDown() override {
    if (app_->app_state) (void)qfh::testing::run_task(rt_, disconnect_client(*app_, state()));
    if (host_->app_state) stop_accepting(*host_, *host_->app_state);
    EXPECT_TRUE(eventually(
        [&] { return !host_->app_state || !host_->app_state->hosted_session.get().has_value(); }));
  }

  AppState& state() { return *app_->app_state; }
  void paint(const std::array<unsigned long, 4>& colours) {
    for (int q = 0; q < 4; ++q)
      painter_.fill(window_, (q % 2) * kWidth / 2, (q / 2) * kHeight / 2, kWidth / 2, kHeight / 2,
                    colours[q]);
    XSync(painter_.get(), False);
  }

  // connect_session as the page calls it; the result's JSON, or the error text.
  std::expected<Json, std::string> connect(const std::string& adapter) {
    struct Answer {
      std::atomic<bool> got{false};
      bool ok = false;
      std::string payload;
    };
    auto answer = std::make_shared<Answer>();
    Json args{{"addr", address_}, {"viewOnly", false}, {"relayOnly", false}, {"adapter", adapter}};
    shell::Call c{"connect_session", shell::Payload(std::move(args)), "main",
                  shell::Reply([answer](bool ok, std::string p) {
                    answer->ok = ok;
                    answer->payload = std::move(p);
                    answer->got = true;
                  })};
    EXPECT_TRUE(handler_(c));
    for (int i = 0; i < 60000 && !answer->got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    if (!answer->got) return std::unexpected(std::string("no answer"));
    if (!answer->ok) return std::unexpected(Json::parse(answer->payload).get<std::string>());
    return Json::parse(answer->payload);
  }

  qfh::testing::TempDir data_;
  qfh::testing::ScopedEnv appdata_{"APPDATA", data_.path().string()};
  qfh::testing::Xvfb x_{kWidth, kHeight};
  qfh::testing::XClient painter_{x_.display()};
  Window window_ = 0;
  std::optional<qfh::testing::ScopedEnv> display_;
  base::Runtime host_rt_{2, 2};
  base::Runtime rt_{2, 2};
  std::shared_ptr<test_support::FakeApp> host_ = std::make_shared<test_support::FakeApp>();
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  shell::InvokeHandler handler_;
  std::string address_;
};

TEST_F(OwnSessionEndToEnd, QfhcThenDeflatePicturesShowTheHostsScreen) {
  qfh::testing::LogCapture log("info");
  ASSERT_TRUE(log.installed());
  auto result = connect("qfhp");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["screen"], "qfhc");
  EXPECT_EQ((*result)["host_id"], host_->app_state->identity->device_id().to_hex());
  EXPECT_EQ((*result)["control"], true);

  // The rectangles once subscribed: the decoder's picture first, whole, then the changes.
  auto channel = std::make_shared<KeptChannel>();
  ASSERT_TRUE(qfhc_subscribe(state(), channel));
  QfhcCanvas canvas;
  std::size_t applied = 0;
  ASSERT_TRUE(eventually([&] {
    auto messages = channel->messages();
    for (; applied < messages.size(); ++applied) EXPECT_TRUE(canvas.apply(messages[applied]));
    return canvas.complete();
  })) << "the QFHC deliveries never covered the picture";
  ASSERT_EQ(canvas.width, std::uint32_t(kWidth));
  ASSERT_EQ(canvas.height, std::uint32_t(kHeight));
  for (int q = 0; q < 4; ++q) {
    auto [x, y] = centre(q);
    EXPECT_TRUE(near(canvas.at(x, y), rgb_of(kQuadrants[q]), 8)) << "quadrant " << q;
  }
  // A change on the screen follows as rectangles.
  const std::array<unsigned long, 4> changed{kQuadrants[0], kRepainted, kQuadrants[2],
                                             kQuadrants[3]};
  paint(changed);
  ASSERT_TRUE(eventually([&] {
    auto messages = channel->messages();
    for (; applied < messages.size(); ++applied) canvas.apply(messages[applied]);
    auto [x, y] = centre(1);
    return near(canvas.at(x, y), rgb_of(kRepainted), 8);
  }));

  // Whole pictures again (the page's fallback says version 1.0): the host sends DEFLATE
  // frames, shown as JPEG, and the QFHC picture stays as it was.
  auto back = qfh::testing::run_task(rt_, video_unsubscribe(*app_, state()));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(eventually(
      [&] { return log.count("the controller takes the screen as DEFLATE frames again") > 0; }));
  const std::array<unsigned long, 4> repainted{kRepainted, kRepainted, kQuadrants[0],
                                               kQuadrants[0]};
  paint(repainted);
  auto deflated = app_->wait_match(
      "qfh://frame", [&](const auto& e) { return jpeg_shows(e, repainted); }, 30s);
  EXPECT_TRUE(deflated) << "no DEFLATE picture of the repainted screen";
  std::this_thread::sleep_for(300ms);
  auto messages = channel->messages();
  for (; applied < messages.size(); ++applied) canvas.apply(messages[applied]);
  auto [x, y] = centre(0);
  EXPECT_TRUE(near(canvas.at(x, y), rgb_of(kQuadrants[0]), 8))
      << "no QFHC unit came after the switch";
}

TEST_F(OwnSessionEndToEnd, H264UnitsShowTheHostsScreen) {
  auto result = connect("qfhp-h264");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["screen"], "h264");
  auto channel = std::make_shared<KeptChannel>();
  auto subscribed = qfh::testing::run_task(rt_, video_subscribe(*app_, state(), channel));
  ASSERT_TRUE(subscribed) << subscribed.error();

  H264Pictures decoder;
  ASSERT_TRUE(decoder.ok());
  std::size_t fed = 0;
  bool keyed = false;
  auto shows = [&](const std::array<unsigned long, 4>& colours) {
    return eventually([&] {
      auto units = channel->messages();
      bool match = false;
      for (; fed < units.size(); ++fed) {
        const auto& unit = units[fed];
        keyed = keyed || (!unit.empty() && (unit[0] & 1) != 0);
        if (!keyed || !decoder.feed(unit)) continue;
        if (decoder.width() != kWidth || decoder.height() != kHeight) continue;
        match = true;
        for (int q = 0; q < 4; ++q) {
          auto [x, y] = centre(q);
          match = match && near(decoder.at(x, y), rgb_of(colours[q]), 24);
        }
      }
      return match;
    });
  };
  EXPECT_TRUE(shows(kQuadrants)) << "no decoded picture of the source; units: " << fed;
  EXPECT_TRUE(keyed);
  const std::array<unsigned long, 4> changed{kRepainted, kQuadrants[1], kQuadrants[2], kRepainted};
  paint(changed);
  EXPECT_TRUE(shows(changed)) << "the change never showed";
}

// The keys the host's X display holds down, by key code.
std::vector<int> keys_down(Display* display) {
  char map[32] = {};
  XQueryKeymap(display, map);
  std::vector<int> down;
  for (int code = 0; code < 256; ++code)
    if (map[code / 8] & (1 << (code % 8))) down.push_back(code);
  return down;
}

// The host stops reading while keys are held (its runtime's threads are all taken), the
// controller's input queue fills up with pointer moves, and then the keys are released, the
// key's own release and the release of all on a focus loss: once the host reads again, it
// holds nothing.
TEST_F(OwnSessionEndToEnd, ReleasesThroughAFullInputQueueLeaveNothingHeld) {
  auto result = connect("qfhp");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ((*result)["control"], true);
  auto& slot = state().client_session.input_queue;
  using transport::InputEvent;
  const InputEvent shift_down = InputEvent::Key{0x10, true}, a_down = InputEvent::Key{0x41, true};
  ASSERT_TRUE(queue_input(slot, shift_down));
  ASSERT_TRUE(queue_input(slot, a_down));
  ASSERT_TRUE(eventually([&] { return keys_down(painter_.get()).size() == 2; }))
      << "the host never pressed the keys";

  std::promise<void> go_on;
  std::shared_future<void> resume = go_on.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i)  // the host runtime's two workers
    boost::asio::post(host_rt_.executor(), [resume, &held] {
      ++held;
      resume.wait();
    });
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  bool full = false;
  // The kernel's socket buffers take some megabytes first; a send waits at most until the host
  // reads again, far below the send time-out.
  const auto until = std::chrono::steady_clock::now() + 45s;
  for (int i = 0; !full && std::chrono::steady_clock::now() < until; ++i) {
    auto queued = queue_input(slot, InputEvent::MouseMove{i % kWidth, i % kHeight});
    full = !queued && queued.error() == "input queue is full";
    if (!queued && !full) ADD_FAILURE() << queued.error();
    if (i % 4096 == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(full) << "the input queue never filled";
  EXPECT_TRUE(queue_input(slot, InputEvent::Key{0x41, false})) << "the key's release is taken";
  EXPECT_TRUE(queue_input(slot, InputEvent::Key{0x41, false})) << "the focus loss releases all";
  EXPECT_TRUE(queue_input(slot, InputEvent::Key{0x10, false}));
  go_on.set_value();

  EXPECT_TRUE(eventually([&] { return keys_down(painter_.get()).empty(); }))
      << "still held on the host: " << ::testing::PrintToString(keys_down(painter_.get()));
}

}  // namespace
}  // namespace qfh::app
