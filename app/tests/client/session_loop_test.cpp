// The own-protocol session from an admitted channel on: the start over a real Noise channel on
// loopback whose host end the test plays (reading the controller's messages and sending the
// host's), the main loop's dispatch and ends, and the end texts of receive errors.
#include "client/session_loop.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/dispatch.hpp"
#include "client/picture_app.hpp"
#include "loopback_channel.hpp"
#include "log_capture.hpp"
#include "qfh/media/units.hpp"
#include "qfh/p2p/upgrade.hpp"
#include "qfh/transport/handover.hpp"
#include "run_task.hpp"
#include "app_state.hpp"
#include "stream_pair.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;
using transport::ChannelMessage;
using transport::Identity;

constexpr std::uint64_t kNumber = 7;
constexpr const char* kAddress = "127.0.0.1:9000";

base::Task<bool> boxed(base::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

class SessionLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->app_state = std::make_shared<AppState>(rt_.executor(), Identity::generate(), false);
    slots().current_session.set(kNumber);
    auto channels = qfh::testing::make_loopback_channels(rt_, loopback_);
    ASSERT_TRUE(channels) << channels.error();
    host_.emplace(std::move(channels->host));
    controller_.emplace(std::move(channels->controller));
    host_id_ = channels->host_identity.device_id();
    timings_.tasks.probe_period = 200ms;
  }
  // Stops the session and awaits its tasks, so none outlives the runtime's shutdown half-way
  // (a loop frame dropped then would wake a presenter already gone).
  void TearDown() override {
    auto stop = [](ClientSessionSlots& s) -> base::Task<std::vector<base::TaskHandle>> {
      auto guard = co_await s.record_lock.lock();
      std::vector<base::TaskHandle> tasks = s.record.tasks;
      if (s.record.main_task) tasks.push_back(*s.record.main_task);
      clear_session_slots(s, s.record);
      co_return tasks;
    };
    auto tasks = qfh::testing::run_task(rt_, stop(slots()));
    for (auto& t : tasks) {
      auto joined = qfh::testing::run_task(rt_, [](base::TaskHandle task) -> base::Task<bool> {
        auto joining = task.join();
        co_return co_await base::with_timeout(std::move(joining), std::chrono::seconds(5));
      }(t));
      EXPECT_TRUE(joined);
    }
  }

  ClientSessionSlots& slots() { return app_->app_state->client_session; }

  OwnConnection connection(std::string path = "direct", bool first_contact = false,
                           bool lan_blocked = false) {
    OwnConnection c{std::move(*controller_), std::move(path), 12, host_id_,
                    first_contact,           lan_blocked,     {}};
    c.granted.view_screen = true;
    c.granted.control_input = true;
    controller_.reset();
    return c;
  }
  std::expected<ConnectResult, std::string> start(OwnConnection c, bool h264 = false,
                                                  bool relay_only = false) {
    return qfh::testing::run_task(rt_, own_session_start(app_, rt_, kAddress, kNumber, h264,
                                                         relay_only, std::move(c), timings_));
  }

  // The next message the host reads, or none within `limit`; chunks and errors are none.
  std::optional<ChannelMessage> next(std::chrono::milliseconds limit = 5s) {
    auto read = [this, limit]() -> base::Task<std::optional<ChannelMessage>> {
      auto read_one = transport::read_message(*host_);
      auto r = co_await base::with_timeout(std::move(read_one), limit);
      if (!r || !*r) co_return std::nullopt;
      auto* m = std::get_if<ChannelMessage>(&(*r)->value);
      if (!m) co_return std::nullopt;
      co_return *m;
    };
    return qfh::testing::run_task(rt_, read());
  }
  // Whether the host sees its channel end within `limit`.
  bool host_sees_end(std::chrono::milliseconds limit = 5s) {
    auto read = [this, limit]() -> base::Task<bool> {
      for (;;) {
        auto read_one = transport::read_message(*host_);
        auto r = co_await base::with_timeout(std::move(read_one), limit);
        if (!r) co_return false;
        if (!*r) co_return true;
      }
    };
    return qfh::testing::run_task(rt_, read());
  }
  // The next message of kind T, skipping others (Keepalive, Ping); none within `limit`.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 5s) {
    const auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until) {
      auto m =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()));
      if (!m) return std::nullopt;
      if (auto* t = std::get_if<T>(&m->value)) return *t;
    }
    return std::nullopt;
  }
  void send(ChannelMessage message) {
    transport::ChannelPayload payload{std::move(message)};
    auto write = [this](transport::ChannelPayload p) -> base::Task<bool> {
      auto sent = co_await transport::write_sealed_message(*host_, std::move(p));
      co_return sent.has_value();
    };
    ASSERT_TRUE(qfh::testing::run_task(rt_, write(std::move(payload))));
  }
  void hello(std::uint16_t major, std::uint16_t minor) {
    send(ChannelMessage::Hello{major, minor, host_id_, {0}});
  }
  // Waits until the session's record is gone.
  bool session_ends(std::chrono::milliseconds limit = 10s) {
    auto read = [](ClientSessionSlots& s) -> base::Task<bool> {
      auto guard = co_await s.record_lock.lock();
      co_return s.record.active();
    };
    return qfh::testing::eventually([&] { return !qfh::testing::run_task(rt_, read(slots())); },
                                    limit);
  }
  std::vector<std::string> entries() {
    return app_->app_state->activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  }
  // Waits (bounded) until the newest entry is `text`.
  bool last_entry_is(const std::string& text) {
    return qfh::testing::eventually(
        [&] {
          auto all = entries();
          return !all.empty() && all.back() == text;
        },
        5s);
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app_->named("qfh://conn-state"))
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }

  void send_chunk(transport::Chunk chunk) {
    transport::ChannelPayload payload{std::move(chunk)};
    auto write = [this](transport::ChannelPayload p) -> base::Task<bool> {
      auto sent = co_await transport::write_sealed_message(*host_, std::move(p));
      co_return sent.has_value();
    };
    ASSERT_TRUE(qfh::testing::run_task(rt_, write(std::move(payload))));
  }
  // The qfh://stats payloads so far.
  std::vector<Json> stats() {
    std::vector<Json> out;
    for (auto& e : app_->named("qfh://stats")) out.push_back(e.payload);
    return out;
  }
  // Waits until `count` more stats events came than `seen`; the payloads from there on.
  std::vector<Json> stats_after(std::size_t seen, std::size_t count) {
    EXPECT_TRUE(app_->wait_for("qfh://stats", seen + count));
    auto all = stats();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                             all.end());
  }

  qfh::testing::LoopbackOptions loopback_;
  base::Runtime rt_{2, 2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  std::optional<transport::SecureChannel> host_, controller_;
  transport::DeviceId host_id_;
  OwnSessionTimings timings_;
};

TEST_F(SessionLoop, StartRegistersTheSessionGreetsTheHostAndReportsItsResult) {
  auto result = start(connection("direct", true));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(), "{\"host_id\":\"" + host_id_.to_hex() +
                                          "\",\"first_contact\":true,\"control\":true,\"files\":"
                                          "false,\"handshake_ms\":12,\"path\":\"direct\","
                                          "\"lan_blocked\":false,\"protocol\":\"qfhp\",\"screen\":"
                                          "\"qfhc\",\"e2ee\":true,\"security\":\"" +
                                          std::string(kOwnProtocolSecurity) + "\"}");
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            ChannelMessage{transport::msg::Hello::current(app_->app_state->identity->device_id())});
  base::Bytes wire;
  transport::encode_channel_message(*first, wire);
  const auto& hello = std::get<ChannelMessage::Hello>(first->value);
  EXPECT_EQ(hello.major, 1);
  EXPECT_EQ(hello.minor, 10);
  EXPECT_EQ(hello.features, std::vector<std::uint8_t>{0});

  EXPECT_EQ(states(), std::vector<std::string>{std::string("connected ") + kAddress});
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           std::string("Pinned the host key for ") + kAddress,
                           std::string("Connected to ") + kAddress + " (full control)"}));
  EXPECT_TRUE(slots().qfhc_decoder.with(
      [](DecoderSlot& s) { return s.session == kNumber && s.decoder != nullptr; }));
  EXPECT_FALSE(slots().path_mover.get());  // a direct path never moves
  EXPECT_TRUE(slots().input_queue.get());
  EXPECT_TRUE(slots().frame_gate.get());
  auto record = [](ClientSessionSlots& s) -> base::Task<std::pair<std::size_t, bool>> {
    auto guard = co_await s.record_lock.lock();
    co_return std::pair{s.record.tasks.size(),
                        s.record.main_task.has_value() && s.record.channel != nullptr};
  };
  EXPECT_EQ(qfh::testing::run_task(rt_, record(slots())), (std::pair<std::size_t, bool>{6, true}));
}

TEST_F(SessionLoop, StartVariants) {
  // H.264 over the relay, with LAN attempts that did not answer: a mover, no decoder.
  auto result = start(connection("relay", false, true), true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->screen, "h264");
  EXPECT_TRUE(result->lan_blocked);
  EXPECT_TRUE(slots().qfhc_decoder.with([](DecoderSlot& s) { return s.decoder == nullptr; }));
  auto mover = slots().path_mover.get();
  ASSERT_TRUE(mover);
  EXPECT_TRUE(mover->holds());
  EXPECT_EQ(
      entries(),
      (std::vector<std::string>{
          std::string("Connected to ") + kAddress + " (full control)",
          "Same network as the host, but its LAN port did not answer (its firewall?): the relay "
          "carries this session"}));
  TearDown();
  EXPECT_FALSE(slots().path_mover.get());
  EXPECT_FALSE(mover->holds());  // released with the session's slots
}

TEST_F(SessionLoop, RelayOnlyHasNoMover) {
  auto result = start(connection("relay"), false, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(slots().path_mover.get());
}

TEST_F(SessionLoop, AStartOvertakenByANewerConnectIsCancelledQuietly) {
  slots().current_session.set(kNumber + 1);
  auto result = start(connection());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "connection cancelled");
  EXPECT_TRUE(host_sees_end());
  EXPECT_TRUE(app_->all().empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(SessionLoop, HelloGatesFollowTheHostVersion) {
  slots().view_size.store((std::uint64_t{1280} << 32) | 720);
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  // Versions 1.0 and 2.3 are ignored altogether.
  hello(1, 0);
  hello(2, 3);
  EXPECT_FALSE(next(600ms));
  EXPECT_EQ(slots().stream_ready.load(), 0u);

  hello(1, 4);
  auto codec = next();
  ASSERT_TRUE(codec);
  EXPECT_EQ(*codec, ChannelMessage{ChannelMessage::CodecChoice{transport::VideoCodec::Qfhc}});
  EXPECT_EQ(next(), ChannelMessage{(ChannelMessage::ViewSize{1280, 720})});
  EXPECT_FALSE(next(600ms));  // no Ping from a 1.4 host
  EXPECT_EQ(slots().view_size_ready.load(), kNumber);
  EXPECT_EQ(slots().chat_ready.load(), 0u);
  EXPECT_TRUE(app_->named("qfh://chat-ready").empty());

  hello(1, 5);
  hello(1, 5);
  ASSERT_TRUE(app_->wait_for("qfh://chat-ready", 2));
  EXPECT_EQ(app_->named("qfh://chat-ready")[0].payload, Json(kNumber));
  EXPECT_EQ(slots().upload_target_ready.load(), 0u);

  hello(1, 9);
  auto ping = next_of<ChannelMessage::Ping>();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->sequence, 1u);
  EXPECT_EQ(slots().upload_target_ready.load(), kNumber);
}

TEST_F(SessionLoop, ChatIsLimitedCleanedAndAcknowledged) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  for (std::uint32_t id = 1; id <= 31; ++id)
    send(ChannelMessage::Chat{id, "  hello " + std::to_string(id)});
  std::vector<std::uint32_t> acked;
  while (auto ack = next_of<ChannelMessage::ChatAck>(1500ms)) acked.push_back(ack->message_id);
  ASSERT_EQ(acked.size(), 30u);
  EXPECT_EQ(acked.front(), 1u);
  EXPECT_EQ(acked.back(), 30u);
  auto shown = app_->named("qfh://chat");
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown[0].payload["kind"], "message");
  EXPECT_EQ(shown[0].payload["id"], 1);
  EXPECT_TRUE(shown[0].payload["reason"].is_null());
  EXPECT_GT(shown[0].payload["time_ms"].get<std::uint64_t>(), 0u);
  send(ChannelMessage::ChatAck{4});
  auto delivered = app_->wait_match("qfh://chat",
                                    [](const auto& e) { return e.payload["kind"] == "delivered"; });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->payload["id"], 4);
  EXPECT_TRUE(delivered->payload["text"].is_null());
}

TEST_F(SessionLoop, FileOffersAreRefusedAndRepliesReachTheirWaiters) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto pending = qfh::testing::run_task(
      rt_, [](ClientSessionSlots& s) -> base::Task<std::shared_ptr<PendingRequests>> {
        auto guard = co_await s.record_lock.lock();
        co_return s.record.pending_requests;
      }(slots()));
  ASSERT_TRUE(pending);
  auto waiter = pending->add(rt_.executor(), 42);
  send(ChannelMessage::FileOffer{9, "a.txt", 3, {}, {}});
  auto answer = next_of<ChannelMessage::FileAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            (ChannelMessage::FileAnswer{9, false, "this device did not ask for that file", 0, {}}));
  send(ChannelMessage::FileResult{42, true, "done"});
  auto got = qfh::testing::run_task(rt_, [](auto& w) -> base::Task<std::optional<ChannelMessage>> {
    auto receiving = w.receive();
    auto r = co_await base::with_timeout(std::move(receiving), std::chrono::seconds(5));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }(waiter));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ChannelMessage{(ChannelMessage::FileResult{42, true, "done"})});
}

TEST_F(SessionLoop, CursorReportAndLockScreen) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  send(ChannelMessage::CursorPosition{-3, 40, true});
  send(ChannelMessage::HostReport{30, 29, 1, 2500, 900});
  send(ChannelMessage::LockScreenHost{});
  ASSERT_TRUE(app_->wait_for("qfh://lock-screen-host", 1));
  auto cursor = app_->named("qfh://cursor");
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].payload.dump(), "{\"x\":-3,\"y\":40,\"visible\":true}");
  EXPECT_EQ(slots().lock_screen_seen.load(), kNumber);
  auto stats =
      app_->wait_match("qfh://stats", [](const auto& e) { return !e.payload["host"].is_null(); });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->payload["host"]["captured_fps"], 30);
  EXPECT_FLOAT_EQ(stats->payload["host"]["encode_ms"].get<float>(), 2.5f);
}

TEST_F(SessionLoop, TheHostsByeEndsTheSession) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  send(ChannelMessage::Bye{"host stopped sharing"});
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  const std::string text = "the host ended the session (host stopped sharing)";
  EXPECT_EQ(app_->named("qfh://disconnected")[0].payload, Json(text));
  ASSERT_TRUE(session_ends());
  EXPECT_TRUE(last_entry_is("Session ended: " + text));
  EXPECT_EQ(states().back(), "idle " + text);
  EXPECT_TRUE(host_sees_end());
}

TEST_F(SessionLoop, ASilentHostStopsResponding) {
  timings_.loop.silence = 700ms;
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  EXPECT_EQ(app_->named("qfh://disconnected")[0].payload, Json("the host stopped responding"));
  EXPECT_TRUE(last_entry_is("Session ended: the host stopped responding"));
}

// The host's end goes with an orderly close (false) or with a TCP reset (true).
class CutConnection : public SessionLoop, public ::testing::WithParamInterface<bool> {
 protected:
  CutConnection() { loopback_.host_resets = GetParam(); }
};

TEST_P(CutConnection, WasCut) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  host_.reset();  // the host's end of the TCP connection goes
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  const std::string text = "connection lost: the host closed the connection";
  EXPECT_EQ(app_->named("qfh://disconnected")[0].payload, Json(text));
  EXPECT_TRUE(last_entry_is("Session ended: " + text));
}

INSTANTIATE_TEST_SUITE_P(CloseOrReset, CutConnection, ::testing::Bool());

// The host stops reading while an upload fills the path, so a send to the host waits on the
// network. What the user does next returns at once all the same, the waiting send gives up
// as "the session has ended" (no end of its own is announced), and the host sees its channel
// end.
enum class UserStep { Disconnect, CloseWindow, NewConnect };

class StuckSend : public SessionLoop, public ::testing::WithParamInterface<UserStep> {
 protected:
  StuckSend() { loopback_.socket_buffer = 16384; }

  // Sends file data to the host until the sends are stuck (none completed for 300 ms); the
  // future holds how the last send ended.
  std::future<std::expected<void, std::string>> fill_until_stuck(
      std::shared_ptr<ClientState> state) {
    auto outcome = ended_.get_future();
    filling_ = base::spawn(rt_.executor(), fill(std::move(state)));
    int seen = -1;
    for (int i = 0; i < 100 && sent_.load() != seen; ++i) {
      seen = sent_.load();
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(sent_.load(), seen) << "the sends never stalled";
    return outcome;
  }

 private:
  base::Task<void> fill(std::shared_ptr<ClientState> state) {
    std::expected<void, std::string> r;
    for (int i = 0; i < 4000 && r; ++i) {
      transport::Chunk chunk{transport::ChunkKind::FileData, 1, 0, false, base::Bytes(60000, 3)};
      r = co_await send_to_host(*app_, *state, std::move(chunk), kNumber);
      if (r) ++sent_;
    }
    ended_.set_value(std::move(r));
  }

  std::atomic<int> sent_{0};
  std::promise<std::expected<void, std::string>> ended_;
  base::TaskHandle filling_;
};

TEST_P(StuckSend, WhatTheUserDoesNeverWaitsForIt) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto state = client_state(*app_);
  auto outcome = fill_until_stuck(state);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "a send is still waiting";

  SessionTimings timings;
  timings.goodbye_limit = 300ms;
  const auto before = base::Clock::now();
  switch (GetParam()) {
    case UserStep::Disconnect:
      (void)qfh::testing::run_task(rt_, disconnect_client(*app_, *state, timings));
      break;
    case UserStep::CloseWindow:
      (void)qfh::testing::run_task(rt_, boxed(on_main_window_closed(app_, timings)));
      break;
    case UserStep::NewConnect: {
      ConnectArgs args;
      args.addr = "127.0.0.1:1";  // refused at once: what counts is getting past the old session
      (void)qfh::testing::run_task(rt_, connect_dispatch(app_, state, rt_, std::move(args)));
      break;
    }
  }
  EXPECT_LT(base::Clock::now() - before, 500ms);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the waiting send gave up";
  auto r = outcome.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the session has ended");
  for (const auto& e : app_->named("qfh://disconnected"))
    EXPECT_EQ(e.payload, Json("the window was closed")) << "only the user's own step is told";
  EXPECT_TRUE(session_ends());
  EXPECT_TRUE(host_sees_end());
}

// The host goes with a TCP reset while the send waits: the session ends at once with what
// happened, and the waiting send gives up with it instead of waiting out its limit.
class StuckSendHostResets : public StuckSend {
 protected:
  StuckSendHostResets() { loopback_.host_resets = true; }
};

TEST_F(StuckSendHostResets, TheEndSaysTheHostClosedTheConnection) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto state = client_state(*app_);
  auto outcome = fill_until_stuck(state);
  ASSERT_FALSE(HasFailure());

  host_.reset();  // the host's end goes with a reset, unread data and all
  ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready) << "the waiting send gave up";
  auto r = outcome.get();
  ASSERT_FALSE(r.has_value());
  const std::string text = "connection lost: the host closed the connection";
  EXPECT_TRUE(r.error() == text || r.error() == "the session has ended") << r.error();
  ASSERT_TRUE(app_->wait_for("qfh://disconnected", 1));
  EXPECT_EQ(app_->named("qfh://disconnected").at(0).payload, Json(text));
  EXPECT_TRUE(last_entry_is("Session ended: " + text));
}

INSTANTIATE_TEST_SUITE_P(UserSteps, StuckSend,
                         ::testing::Values(UserStep::Disconnect, UserStep::CloseWindow,
                                           UserStep::NewConnect),
                         [](const auto& info) {
                           switch (info.param) {
                             case UserStep::Disconnect:
                               return "Disconnect";
                             case UserStep::CloseWindow:
                               return "CloseWindow";
                             case UserStep::NewConnect:
                               break;
                           }
                           return "NewConnect";
                         });

TEST_F(SessionLoop, ASupersededSessionPublishesNothing) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto non_stats = [&] {
    std::size_t n = 0;
    for (auto& e : app_->all()) n += e.event != "qfh://stats";
    return n;
  };
  const auto events_before = non_stats();
  const auto entries_before = entries().size();
  slots().current_session.set(kNumber + 1);
  send(ChannelMessage::Keepalive{});  // the loop wakes, sees the change and drains
  send(ChannelMessage::Bye{"late"});  // drained, not acted on
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(non_stats(), events_before);
  EXPECT_EQ(entries().size(), entries_before);
}

TEST_F(SessionLoop, AHostsDeflateFrameReachesThePageAndTheDisconnectEndsThePresenter) {
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto frame = media::Frame::create(64, 48, test_support::solid_bgra(64, 48, 30, 140, 220));
  ASSERT_TRUE(frame);
  auto unit = media::encode_deflate_frame(*frame);
  ASSERT_TRUE(unit);
  transport::Chunk chunk{transport::ChunkKind::DeflateFrame, 1, 0, true, std::move(*unit)};
  transport::ChannelPayload payload{std::move(chunk)};
  auto write = [this](transport::ChannelPayload p) -> base::Task<bool> {
    auto sent = co_await transport::write_sealed_message(*host_, std::move(p));
    co_return sent.has_value();
  };
  ASSERT_TRUE(qfh::testing::run_task(rt_, write(std::move(payload))));
  ASSERT_TRUE(app_->wait_for("qfh://frame", 1));
  auto shown = app_->named("qfh://frame")[0];
  EXPECT_EQ(shown.label, "main");
  auto picture = test_support::decode_frame_event(shown.payload);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 64);
  const auto mean = picture->mean();
  EXPECT_NEAR(mean[0], 220, 6);
  EXPECT_NEAR(mean[1], 140, 6);
  EXPECT_NEAR(mean[2], 30, 6);

  auto presenter =
      qfh::testing::run_task(rt_, [](ClientSessionSlots& s) -> base::Task<base::TaskHandle> {
        auto guard = co_await s.record_lock.lock();
        co_return s.record.tasks.at(0);
      }(slots()));
  send(ChannelMessage::Bye{"done"});
  ASSERT_TRUE(session_ends());
  auto joined = qfh::testing::run_task(rt_, [](base::TaskHandle t) -> base::Task<bool> {
    auto joining = t.join();
    co_return co_await base::with_timeout(std::move(joining), std::chrono::seconds(5));
  }(presenter));
  EXPECT_TRUE(joined);
}

// The channel moves to a new path (as a peer-to-peer upgrade would), which then breaks: both
// ends resume on the relay path they kept, and the page and the log hear of it once.
TEST_F(SessionLoop, ALostPeerToPeerPathIsToldOnceAfterTheResume) {
  qfh::testing::LogCapture log("qfh_transport=info");
  ASSERT_TRUE(log.installed());
  timings_.tasks.probe_period = 100ms;  // the controller's Pings keep its writer busy
  transport::HandoverSlots host_slots;
  auto host_mover = transport::spawn_handover(rt_.executor(), host_slots);
  ASSERT_TRUE(start(connection("relay")));
  auto [host_reader, host_writer] =
      transport::split_channel(std::move(*host_), std::move(host_slots));
  host_.reset();

  // The host reads on its own task; what it saw, and whether its reader moved.
  std::atomic<bool> host_moved{false};
  std::atomic<int> host_read{0};
  auto reading = [&](transport::ChannelReader& reader) -> base::Task<void> {
    for (;;) {
      auto next = co_await transport::channel_reader(reader);
      if (!next) co_return;
      ++host_read;
      host_moved = reader.has_standby();
    }
  };
  auto host_task = base::spawn(rt_.executor(), reading(host_reader));
  auto host_send = [&](ChannelMessage message) {
    transport::ChannelPayload payload{std::move(message)};
    auto write = [&](transport::ChannelPayload p) -> base::Task<bool> {
      auto sent = co_await transport::send_payload(host_writer, p);
      co_return sent.has_value();
    };
    return qfh::testing::run_task(rt_, write(std::move(payload)));
  };
  ASSERT_TRUE(host_send(ChannelMessage::Hello{1, 7, host_id_, {0}}));

  auto mover = slots().path_mover.get();
  ASSERT_TRUE(mover);
  auto controller_mover = mover->take();
  ASSERT_TRUE(controller_mover);
  auto [near_end, far_end] = qfh::testing::loopback_tcp_pair(rt_.executor());
  const int new_path_fd = near_end.native_handle();
  transport::deliver_new_path(
      *controller_mover, transport::FramedStream(transport::PathStream::tcp(std::move(near_end))),
      true);
  transport::deliver_new_path(
      host_mover, transport::FramedStream(transport::PathStream::tcp(std::move(far_end))), true);
  // Both writers move at their next send; each reader follows its peer's marker.
  for (int i = 0; i < 100 && !(host_moved && !host_writer.has_pending_move()); ++i) {
    ASSERT_TRUE(host_send(ChannelMessage::Keepalive{}));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(host_moved) << "the controller never moved to the new path";
  ASSERT_FALSE(host_writer.has_pending_move());
  std::this_thread::sleep_for(300ms);  // the controller reads the host's marker meanwhile
  EXPECT_TRUE(entries().size() == 1 && app_->named("qfh://path").empty())
      << "nothing said while the path holds";

  ::shutdown(new_path_fd, SHUT_RDWR);  // the new path breaks under both ends
  const std::string lost = "The peer-to-peer path was lost; the session continues on the relay";
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    (void)host_send(ChannelMessage::Keepalive{});
    auto all = entries();
    told = std::find(all.begin(), all.end(), lost) != all.end();
    if (!told) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(told);
  EXPECT_GE(log.count("the path failed; resuming the channel on the standby"), 1u) << log.all();
  // The session goes on over the relay; more traffic says nothing more.
  ASSERT_TRUE(host_send(ChannelMessage::Chat{1, "still here"}));
  ASSERT_TRUE(app_->wait_match("qfh://chat",
                               [](const auto& e) { return e.payload["text"] == "still here"; }));
  auto all = entries();
  EXPECT_EQ(std::count(all.begin(), all.end(), lost), 1);
  auto paths = app_->named("qfh://path");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].payload, Json("relay"));
  const int before = host_read.load();
  EXPECT_TRUE(qfh::testing::eventually([&] { return host_read.load() > before + 2; }))
      << "the host still hears Pings";
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());
  auto stop = [](ClientSessionSlots& s) -> base::Task<bool> {
    auto guard = co_await s.record_lock.lock();
    clear_session_slots(s, s.record);
    co_return true;
  };
  qfh::testing::run_task(rt_, stop(slots()));
  auto joined = qfh::testing::run_task(rt_, [](base::TaskHandle t) -> base::Task<bool> {
    auto joining = t.join();
    co_return co_await base::with_timeout(std::move(joining), std::chrono::seconds(30));
  }(host_task));
  EXPECT_TRUE(joined);
}

// Sends a WebRTC offer in a session of the given kind; whether it was kept and shown.
class WebRtcOffers : public SessionLoop {
 protected:
  void offer_in(bool h264, bool relay_only, bool kept) {
    slots().h264_chosen.store(h264);
    ASSERT_TRUE(start(connection(), h264, relay_only));
    ASSERT_TRUE(next_of<ChannelMessage::Hello>());
    send(ChannelMessage::WebRtcOffer{"v=0 offer"});
    send(ChannelMessage::LockScreenHost{});  // after the offer: its event marks the offer handled
    ASSERT_TRUE(app_->wait_for("qfh://lock-screen-host", 1));
    auto offers = app_->named("qfh://webrtc-offer");
    EXPECT_EQ(offers.size(), kept ? 1u : 0u);
    auto slot = slots().pending_offer.get();
    EXPECT_EQ(slot.offer.has_value(), kept);
    if (kept) {
      EXPECT_EQ(slot.session, kNumber);
      EXPECT_EQ(offers[0].payload.dump(),
                R"({"sdp":"v=0 offer","stun":null})");  // no relay, no STUN
    }
  }
};

TEST_F(WebRtcOffers, KeptForAnH264Session) { offer_in(true, false, true); }
TEST_F(WebRtcOffers, IgnoredForAQfhcSession) { offer_in(false, false, false); }
TEST_F(WebRtcOffers, IgnoredForARelayOnlySession) { offer_in(true, true, false); }

TEST_F(SessionLoop, ClosingTheMainWindowEndsTheSessionAndSaysWhyOnlyWithAHost) {
  auto close_window = [this] { qfh::testing::run_task(rt_, boxed(on_main_window_closed(app_))); };
  close_window();  // no session yet: nothing to say
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());

  slots().current_session.set(kNumber);
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  auto loop =
      qfh::testing::run_task(rt_, [](ClientSessionSlots& s) -> base::Task<base::TaskHandle> {
        auto guard = co_await s.record_lock.lock();
        co_return *s.record.main_task;
      }(slots()));
  close_window();
  auto said = app_->named("qfh://disconnected");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].payload, Json("the window was closed"));
  EXPECT_EQ(next_of<ChannelMessage::Bye>(), (ChannelMessage::Bye{"controller closed"}));
  EXPECT_TRUE(session_ends());
  // The loop whose goodbye went out ends when the host closes its end.
  host_.reset();
  auto joined = qfh::testing::run_task(rt_, [](base::TaskHandle t) -> base::Task<bool> {
    auto joining = t.join();
    co_return co_await base::with_timeout(std::move(joining), std::chrono::seconds(5));
  }(loop));
  EXPECT_TRUE(joined);
  EXPECT_EQ(app_->named("qfh://disconnected").size(), 1u);  // the ended loop adds nothing
}

// ---- statistics through the loop ----

// The number after `field=` in a log line; none without it.
std::optional<std::uint64_t> field_of(const std::string& line, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(field + "=([0-9]+)"))) return std::nullopt;
  return std::stoull(m[1]);
}

TEST_F(SessionLoop, IncomingKilobitsCountTheScreenUnitsBytes) {
  timings_.stats.period = 500ms;
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  const std::size_t seen = stats().size();
  // 125000 bytes in five chunks of one unit; a split over two ticks still adds up exactly.
  for (std::uint16_t i = 0; i < 5; ++i)
    send_chunk(
        transport::Chunk{transport::ChunkKind::H264Unit, 1, i, i == 4, base::Bytes(25000, 0x42)});
  std::uint64_t total = 0;
  for (int tick = 0; tick < 40 && total < 1000; ++tick) {
    total = 0;
    for (const auto& s : stats_after(seen, static_cast<std::size_t>(tick) + 1))
      total += s["kbps_in"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, 1000u);
  std::uint64_t later = 0;
  for (const auto& s : stats_after(seen, stats().size() - seen + 2))
    later += s["kbps_in"].get<std::uint64_t>();
  EXPECT_EQ(later, 1000u) << "nothing else is counted";
}

TEST_F(SessionLoop, OnlyAProbingHostStallsAndItsRecoveryIsLoggedOnce) {
  qfh::testing::LogCapture log("app_lib::session=info");
  ASSERT_TRUE(log.installed());
  timings_.stats.period = 500ms;
  timings_.tasks.probe_period = 5s;  // the host reads no Ping here
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());

  // A 1.7 host that goes silent: stalled from 2 s on, until it speaks again.
  hello(1, 7);
  const auto silent_since = base::Clock::now();
  auto first_stall = app_->wait_match(
      "qfh://stats", [](const auto& e) { return !e.payload["stalled_ms"].is_null(); });
  ASSERT_TRUE(first_stall);
  EXPECT_GE(first_stall->payload["stalled_ms"].get<std::uint64_t>(), 2000u);
  EXPECT_GE(first_stall->at - silent_since, 2000ms);
  const std::size_t stalled_at = stats().size();
  auto more = stats_after(stalled_at, 2);
  EXPECT_GT(more.back()["stalled_ms"].get<std::uint64_t>(),
            first_stall->payload["stalled_ms"].get<std::uint64_t>());
  send(ChannelMessage::Keepalive{});
  const std::size_t spoke = stats().size();
  bool recovered = false;
  for (int tick = 1; tick <= 10 && !recovered; ++tick)
    recovered = stats_after(spoke, tick).back()["stalled_ms"].is_null();
  EXPECT_TRUE(recovered);
  ASSERT_EQ(log.with("the connection to the host stalled").size(), 1u);
  auto recovery = log.with("recovered from a stall");
  ASSERT_EQ(recovery.size(), 1u);
  auto lasted = field_of(recovery[0], "lasted_ms");
  ASSERT_TRUE(lasted) << recovery[0];
  EXPECT_GE(*lasted, 3000u) << "at least the 2 s before the stall and the ticks it was seen";
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());
}

TEST_F(SessionLoop, AHostOlderThanProbesNeverStalls) {
  qfh::testing::LogCapture log("app_lib::session=info");
  ASSERT_TRUE(log.installed());
  timings_.stats.period = 500ms;
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  hello(1, 6);
  const std::size_t seen = stats().size();
  for (const auto& s : stats_after(seen, 7)) EXPECT_TRUE(s["stalled_ms"].is_null()) << s.dump();
  EXPECT_TRUE(log.with("stalled").empty());
}

// A host that reports it captures nothing, then captures again; in a QFHC and an H.264 session.
class PictureRule : public SessionLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(PictureRule, ShownFromTheThirdSecondLoggedOnceAndCleared) {
  const bool h264 = GetParam();
  qfh::testing::LogCapture log("app_lib::session=info");
  ASSERT_TRUE(log.installed());
  timings_.stats.period = 500ms;
  slots().h264_chosen.store(h264);
  ASSERT_TRUE(start(connection(), h264));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  hello(1, 6);  // no probes, so no stall hides the picture rule
  send(ChannelMessage::HostReport{0, 0, 0, 0, 0});
  auto reported =
      app_->wait_match("qfh://stats", [](const auto& e) { return !e.payload["host"].is_null(); });
  ASSERT_TRUE(reported);
  // Until the page has seen the issue twice (or, for H.264, six ticks went by).
  std::vector<Json> since;
  std::size_t start_at = 0;
  {
    auto all = stats();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!all[i]["host"].is_null()) {
        start_at = i;
        break;
      }
  }
  for (std::size_t tick = 1; tick <= 20; ++tick) {
    since = stats_after(start_at, tick);
    std::size_t shown = 0;
    for (const auto& s : since) shown += !s["picture"].is_null();
    if (shown == 2 || (h264 && since.size() >= 6)) break;
  }
  send(ChannelMessage::HostReport{30, 0, 0, 0, 0});
  auto cleared = app_->wait_match(
      "qfh://stats", [](const auto& e) { return e.payload["host"]["captured_fps"] == 30; });
  ASSERT_TRUE(cleared);
  auto all = stats();
  since.assign(all.begin() + static_cast<std::ptrdiff_t>(start_at), all.end());

  std::size_t with_issue = 0;
  for (std::size_t i = 0; i < since.size(); ++i) {
    const Json& picture = since[i]["picture"];
    if (since[i]["host"]["captured_fps"] == 30 || h264) {
      EXPECT_TRUE(picture.is_null()) << since[i].dump();
      continue;
    }
    if (i < 2) {
      EXPECT_TRUE(picture.is_null()) << "tick " << i + 1 << ": " << since[i].dump();
    } else {
      EXPECT_EQ(picture, "The host is not capturing its screen (locked, or a Windows prompt?)")
          << since[i].dump();
      ++with_issue;
    }
  }
  if (h264) {
    EXPECT_TRUE(log.with("the picture").empty());
    return;
  }
  EXPECT_GE(with_issue, 2u);
  EXPECT_EQ(log.with("the picture stopped").size(), 1u);
  auto again = log.with("the picture is updating again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(field_of(again[0], "lasted_s"), 2 + with_issue) << again[0];
}

INSTANTIATE_TEST_SUITE_P(QfhcOrH264, PictureRule, ::testing::Bool());

TEST_F(SessionLoop, AnOlderPongLeavesTheRoundTrip) {
  timings_.stats.period = 300ms;
  timings_.tasks.probe_period = 1500ms;  // room to answer each Ping before the next
  ASSERT_TRUE(start(connection()));
  ASSERT_TRUE(next_of<ChannelMessage::Hello>());
  hello(1, 7);
  auto one = next_of<ChannelMessage::Ping>();
  ASSERT_TRUE(one);
  send(ChannelMessage::Pong{one->sequence});
  auto measured =
      app_->wait_match("qfh://stats", [](const auto& e) { return !e.payload["rtt_ms"].is_null(); });
  ASSERT_TRUE(measured);
  const Json rtt = measured->payload["rtt_ms"];
  auto two = next_of<ChannelMessage::Ping>();
  ASSERT_TRUE(two);
  ASSERT_GT(two->sequence, one->sequence);
  send(ChannelMessage::Pong{one->sequence});  // answers a Ping that is no longer the newest
  const std::size_t seen = stats().size();
  for (const auto& s : stats_after(seen, 3)) EXPECT_EQ(s["rtt_ms"], rtt) << s.dump();
}

// What a person reads when the channel fails: the cause as the path shows it. On a direct or
// peer-to-peer path the socket's peer is the host; on the relay it is the relay.
TEST(ConnectionLostText, NamesWhatHappenedOnEachPath) {
  using transport::IoError;
  using transport::TransportError;
  const std::string closed = "connection lost: the host closed the connection";
  const std::string relay = "connection lost: the relay went away";
  const std::string cut = "connection lost: the connection to the host was cut (network or relay)";
  const auto os = [](std::errc e) { return TransportError::io(std::make_error_code(e)); };
  // The tunnel's end without a closing handshake, and a broken TLS record, as the tunnel
  // reports them: errors of the socket layer's own categories.
  const TransportError no_close =
      TransportError::io(IoError{boost::asio::error::make_error_code(boost::asio::error::eof),
                                 "the relay closed the connection without a closing handshake"});
  const TransportError tls = TransportError::io(
      IoError{boost::asio::ssl::error::make_error_code(boost::asio::ssl::error::stream_truncated),
              "stream truncated"});
  struct Case {
    TransportError error;
    std::string direct, relayed;  // the receive error's text; peer-to-peer reads as direct
    std::string send;             // a send's failure on the direct path
  };
  const std::vector<Case> cases = {
      {TransportError::closed(), closed, closed, closed},
      {os(std::errc::connection_reset), closed, relay, closed},
      {os(std::errc::connection_aborted), closed, relay, closed},
      {os(std::errc::broken_pipe), closed, relay, closed},
      {TransportError::io(IoError::other("early eof")), closed, relay, closed},
      // Torn down: reset or timed out, the socket cannot tell which.
      {TransportError::io(IoError::torn_down()), cut, cut, cut},
      // Nothing came back.
      {os(std::errc::timed_out), cut, cut, cut},
      {os(std::errc::host_unreachable), cut, cut, cut},
      {os(std::errc::network_unreachable), cut, cut, cut},
      {no_close, "connection lost: the relay closed the connection without a closing handshake",
       relay,
       "sending to the host failed: the relay closed the connection without a closing handshake"},
      {tls, "connection lost: stream truncated", relay,
       "sending to the host failed: stream truncated"},
      // Anything else keeps its own words, without the layer's prefix.
      {os(std::errc::permission_denied),
       "connection lost: " + std::make_error_code(std::errc::permission_denied).message(),
       "connection lost: " + std::make_error_code(std::errc::permission_denied).message(),
       "sending to the host failed: " +
           std::make_error_code(std::errc::permission_denied).message()},
      {TransportError::tunnel("invalid relay fingerprint"),
       "connection lost: invalid relay fingerprint", "connection lost: invalid relay fingerprint",
       "sending to the host failed: invalid relay fingerprint"},
      {TransportError::timeout(), "connection lost: " + TransportError::timeout().display(),
       "connection lost: " + TransportError::timeout().display(),
       "sending to the host failed: " + TransportError::timeout().display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(connection_lost_text(c.error, HostPath::Direct), c.direct);
    EXPECT_EQ(connection_lost_text(c.error, HostPath::PeerToPeer), c.direct);
    EXPECT_EQ(connection_lost_text(c.error, HostPath::Relay), c.relayed);
    EXPECT_EQ(send_failed_text(c.error, HostPath::Direct), c.send);
    for (const std::string& text : {c.direct, c.relayed, c.send}) {
      EXPECT_EQ(text.find("io error"), std::string::npos);
      EXPECT_EQ(text.find("tunnel:"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qfh::app
