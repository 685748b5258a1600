#include "controller/session.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "activity/activity.hpp"
#include "app_state.hpp"
#include "client/picture_app.hpp"
#include "core/fake_app.hpp"
#include "qfh/codec/encoder.hpp"
#include "qfh/p2p/upgrade.hpp"

namespace qfh::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using transport::ChannelMessage;
using transport::ChannelPayload;

template <class T>
T wait(base::Runtime& rt, base::Task<T> task) {
  auto future =
      asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return future.get();
}

// A controller session registered in the state over a real handshaken loopback channel; the
// host end is kept by the test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket controller(rt_.executor());
    controller.connect(acceptor.local_endpoint());
    tcp::socket host = acceptor.accept();
    // Small buffers, so a host that stops reading soon stalls the controller's sends.
    for (auto* s : {&controller, &host}) {
      s->set_option(asio::socket_base::send_buffer_size(16384));
      s->set_option(asio::socket_base::receive_buffer_size(16384));
    }
    const auto ic = transport::Identity::generate(), ih = transport::Identity::generate();
    auto pair =
        wait(rt_,
             [&]() -> base::Task<std::pair<transport::TransportResult<transport::SecureChannel>,
                                           transport::TransportResult<transport::SecureChannel>>> {
               using namespace asio::experimental::awaitable_operators;
               auto c = transport::PathStream::tcp(std::move(controller));
               auto h = transport::PathStream::tcp(std::move(host));
               auto [x, y] = co_await (transport::secure_handshake(std::move(c), ic) &&
                                       transport::respond_handshake(std::move(h), ih));
               co_return std::pair{std::move(x), std::move(y)};
             }());
    ASSERT_TRUE(pair.first && pair.second);
    auto [cr, cw] = transport::split_channel(std::move(*pair.first));
    auto [hr, hw] = transport::split_channel(std::move(*pair.second));
    host_reader_ = std::make_unique<transport::ChannelReader>(std::move(hr));
    host_writer_ = std::make_unique<transport::ChannelWriter>(std::move(hw));
    controller_reader_ = std::make_unique<transport::ChannelReader>(std::move(cr));

    auto& slots = state().client_session;
    slots.current_session.set(kNumber);
    slots.record.number = kNumber;
    slots.record.channel = std::make_shared<HostLink>(rt_.executor(), std::move(cw));
    slots.record.peer = admission::DeviceId{};
    slots.record.pending_requests = std::make_shared<PendingRequests>();
    slots.input_queue.set(std::make_shared<InputQueue>(rt_.executor(), 4));
    slots.frame_gate.set(std::make_shared<base::Notify>(rt_.executor()));
    slots.pending_offer.set({kNumber, PendingOffer{"v=0", std::nullopt}});
  }

  AppState& state() { return *app_.app_state; }
  std::expected<void, std::string> send(HostItem item, std::uint64_t number,
                                        SessionTimings t = {}) {
    return wait(rt_, send_to_host(app_, state(), std::move(item), number, t));
  }
  ChannelPayload host_reads() {
    auto got = wait(rt_, transport::channel_reader(*host_reader_));
    EXPECT_TRUE(got.has_value());
    return got ? *got : ChannelPayload{};
  }
  void expect_cleared() {
    auto& slots = state().client_session;
    EXPECT_FALSE(slots.record.active());
    EXPECT_EQ(slots.record.number, kNumber) << "the last number stays visible";
    EXPECT_FALSE(slots.record.peer.has_value());
    EXPECT_EQ(slots.record.pending_requests, nullptr);
    EXPECT_EQ(slots.input_queue.get(), nullptr);
    EXPECT_EQ(slots.frame_gate.get(), nullptr);
    EXPECT_FALSE(slots.pending_offer.get().offer.has_value());
  }

  static constexpr std::uint64_t kNumber = 5;
  base::Runtime rt_{2, 2};
  test_support::FakeApp app_;
  std::unique_ptr<transport::ChannelReader> host_reader_, controller_reader_;
  std::unique_ptr<transport::ChannelWriter> host_writer_;
};

TEST_F(Registry, SendsOnlyForTheCurrentSession) {
  const ChannelMessage ping = transport::msg::Keepalive{};
  EXPECT_EQ(send(ping, kNumber - 1).error(), "the session has ended") << "an older number";
  ASSERT_TRUE(send(ChannelMessage(transport::msg::Bye{"first"}), kNumber).has_value());
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Bye{"first"})})
      << "the message of the old number was dropped";
  transport::Chunk chunk{transport::ChunkKind::FileData, 7, 0, true, base::Bytes{1, 2, 3}};
  ASSERT_TRUE(send(chunk, kNumber).has_value());
  EXPECT_EQ(host_reads(), ChannelPayload{chunk});
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(Registry, ALateSendEndsTheSessionForTheWholeApp) {
  auto waiter = state().client_session.record.pending_requests->add(rt_.executor(), 9);
  SessionTimings quick;
  quick.send_limit = 200ms;
  // The host never reads: within a bounded number of chunks a send stalls past the limit.
  std::expected<void, std::string> result;
  for (std::uint32_t i = 0; i < 2000 && result; ++i)
    result =
        send(transport::Chunk{transport::ChunkKind::FileData, 1, 0, false, base::Bytes(60000, 7)},
             kNumber, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sending to the host timed out");
  expect_cleared();
  EXPECT_TRUE(waiter.closed()) << "a waiting request wakes instead of waiting forever";
  EXPECT_FALSE(wait(rt_, waiter.receive()).has_value());
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0],
            (std::pair<std::string, Json>("qfh://disconnected", "sending to the host timed out")));
  EXPECT_EQ(app_.events[1].second,
            (Json{{"state", "idle"}, {"detail", "sending to the host timed out"}}));
  auto last =
      state().activity.with_log([](audit::AuditLog& log) { return log.entries().back().event; });
  EXPECT_EQ(last, audit::AuditEvent(audit::AuditEvent::ControllerAction{
                      std::nullopt, "Session ended: sending to the host timed out"}));
  EXPECT_EQ(send(ChannelMessage(transport::msg::Keepalive{}), kNumber).error(),
            "the session has ended");
}

TEST_F(Registry, AFailedSendSaysWhatHappened) {
  host_reader_.reset();  // the host's end closes
  host_writer_.reset();
  std::expected<void, std::string> result;
  for (int i = 0; i < 200 && result; ++i)
    result =
        send(transport::Chunk{transport::ChunkKind::FileData, 1, 0, false, base::Bytes(60000, 1)},
             kNumber);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "connection lost: the host closed the connection");
  expect_cleared();
  EXPECT_EQ(app_.events.at(0).second, Json(result.error()));
}

TEST_F(Registry, EndOnlyTheCurrentSession) {
  auto& slots = state().client_session;
  EXPECT_FALSE(wait(rt_, end_session_if_current(slots, kNumber - 1)));
  EXPECT_TRUE(slots.record.active());
  EXPECT_TRUE(wait(rt_, end_session_if_current(slots, kNumber)));
  expect_cleared();
  EXPECT_FALSE(wait(rt_, end_session_if_current(slots, kNumber))) << "already inactive";
}

TEST_F(Registry, StopSaysGoodbyeAndSparesTheMainLoop) {
  auto& slots = state().client_session;
  std::promise<void> ended;
  auto loop_ended = ended.get_future();
  auto main_loop = [&]() -> base::Task<void> {
    // Stands for the main loop: it ends when the channel does.
    (void)co_await transport::channel_reader(*controller_reader_);
    ended.set_value();
  };
  slots.record.main_task = base::spawn(rt_.executor(), main_loop());
  auto side = [&]() -> base::Task<void> { co_await base::sleep_for(60s); };
  slots.record.tasks.push_back(base::spawn(rt_.executor(), side()));
  auto side_task = slots.record.tasks.back();

  wait(rt_, [&]() -> base::Task<void> {
    auto guard = co_await slots.record_lock.lock();
    co_await stop_client_session(slots, slots.record, "the user disconnected");
  }());
  expect_cleared();
  EXPECT_EQ(host_reads(),
            ChannelPayload{ChannelMessage(transport::msg::Bye{"the user disconnected"})});
  wait(rt_, side_task.join());  // side tasks are stopped
  // The main loop was not stopped: it ends by itself once the host closes its end.
  EXPECT_EQ(loop_ended.wait_for(0s), std::future_status::timeout);
  wait(rt_,
       [&]() -> base::Task<void> { (void)co_await transport::shutdown_channel(*host_writer_); }());
  EXPECT_EQ(loop_ended.wait_for(10s), std::future_status::ready);

  // Without a channel the record is cleared at once.
  slots.record.tasks.push_back(base::spawn(rt_.executor(), side()));
  wait(rt_, [&]() -> base::Task<void> {
    auto guard = co_await slots.record_lock.lock();
    co_await stop_client_session(slots, slots.record, "again");
  }());
  EXPECT_FALSE(slots.record.active());
}

TEST_F(Registry, ConnStateOnlyForTheCurrentNumber) {
  emit_conn_state_if_current(app_, state().client_session, kNumber - 1, "connecting", "old");
  EXPECT_TRUE(app_.events.empty());
  emit_conn_state_if_current(app_, state().client_session, kNumber, "connected",
                             "a \"quoted\" detail");
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "qfh://conn-state");
  EXPECT_EQ(app_.events[0].second.dump(),
            R"({"state":"connected","detail":"a \"quoted\" detail"})");
}

TEST_F(Registry, PeerToPeerHooksReachOnlyTheirOwnSession) {
  {
    SCOPED_TRACE("a replaced number: nothing goes out");
    auto old = make_p2p_hooks(app_, kNumber - 1);
    EXPECT_EQ(wait(rt_, old->send_to_host(transport::msg::Keepalive{})).error(),
              "the session has ended");
    // A driver of the old session finds no mover and answers empty: that goes nowhere either.
    auto no_mover = std::make_shared<session::PathMoverSlot>();
    transport::msg::P2pOffer offer{{{asio::ip::make_address("10.0.1.2"), 4000}}, {1}, {2}};
    wait(rt_, [&]() -> base::Task<bool> {
      auto slot = no_mover;
      co_await p2p_upgrade_controller(app_, kNumber - 1, offer, std::move(slot), true);
      co_return true;
    }());
    EXPECT_TRUE(state().client_session.record.channel != nullptr) << "the current session goes on";
    ASSERT_TRUE(send(ChannelMessage(transport::msg::Keepalive{}), kNumber).has_value());
    EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Keepalive{})})
        << "nothing went before it";
  }
  {
    SCOPED_TRACE("the current number: the empty answer reaches the host first");
    auto no_mover = std::make_shared<session::PathMoverSlot>();
    transport::msg::P2pOffer offer{{{asio::ip::make_address("10.0.1.2"), 4000}}, {1}, {2}};
    wait(rt_, [&]() -> base::Task<bool> {
      auto slot = no_mover;
      co_await p2p_upgrade_controller(app_, kNumber, offer, std::move(slot), true);
      co_return true;
    }());
    EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(session::empty_p2p_answer())});
  }
  auto hooks = make_p2p_hooks(app_, kNumber);
  hooks->record_activity(
      "Session moved to a direct peer-to-peer path (10.0.1.2:4000); the relay is released");
  auto last =
      state().activity.with_log([](audit::AuditLog& log) { return log.entries().back().event; });
  EXPECT_EQ(
      last,
      audit::AuditEvent(audit::AuditEvent::ControllerAction{
          std::nullopt,
          "Session moved to a direct peer-to-peer path (10.0.1.2:4000); the relay is released"}));
  hooks->emit_path("p2p");
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, Json>("qfh://path", "p2p")));
  const asio::ip::udp::endpoint stun(asio::ip::make_address("198.51.100.1"), 3478);
  state().network_state.with([&](NetworkState& n) { n.stun = {stun}; });
  EXPECT_EQ(hooks->stun_servers(), std::vector<asio::ip::udp::endpoint>{stun});
}

TEST(PendingRequestsTest, ReplacedAndClosedWaitersSeeTheirChannelClosed) {
  base::Runtime rt(1, 1);
  PendingRequests requests;
  auto first = requests.add(rt.executor(), 1);
  auto second = requests.add(rt.executor(), 1);  // replaces the first
  auto other = requests.add(rt.executor(), 2);
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(requests.complete(1, transport::msg::Keepalive{}));
  EXPECT_EQ(second.try_receive(), std::optional<ChannelMessage>(transport::msg::Keepalive{}));
  EXPECT_FALSE(requests.complete(1, transport::msg::Keepalive{})) << "answered once";
  requests.close_all();
  EXPECT_TRUE(other.closed());
  EXPECT_FALSE(requests.complete(2, transport::msg::Keepalive{}));
}

// Proves that nothing else was sent before: the host's next message is a marker.
#define EXPECT_NOTHING_SENT_BEFORE_MARKER()                                                 \
  do {                                                                                      \
    ASSERT_TRUE(send(ChannelMessage(transport::msg::Bye{"marker"}), kNumber).has_value());  \
    EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Bye{"marker"})}); \
  } while (0)

TEST_F(Registry, ChatSendChecksTheGateAndTheTextAndNumbersFromOne) {
  auto chat = [&](std::string text) {
    return wait(rt_, chat_send(app_, state(), std::move(text)));
  };
  auto& slots = state().client_session;
  EXPECT_EQ(chat("hi").error(), "the other side runs a version without chat");
  slots.chat_ready = kNumber;
  EXPECT_EQ(chat(" \t ").error(), "the message is empty");
  EXPECT_EQ(chat(std::string(4097, 'a')).error(), "the message is over 4096 bytes");
  EXPECT_EQ(chat("  hello \r\n").value(), Json(1));
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Chat{1, "  hello"})});
  EXPECT_EQ(chat("again").value(), Json(2));
  (void)host_reads();
  wait(rt_, end_session_if_current(slots, kNumber));
  EXPECT_EQ(chat("late").error(), "no active session");
}

TEST_F(Registry, VideoSubscriptionsGreetTheHost) {
  auto& slots = state().client_session;
  const auto hello = [&](std::uint16_t minor) {
    transport::msg::Hello h;
    h.major = 1;
    h.minor = minor;
    h.id = state().identity->device_id();
    h.features = {0};
    return ChannelPayload{ChannelMessage(h)};
  };
  auto channel = std::make_shared<test_support::TestChannel>(1);
  ASSERT_TRUE(wait(rt_, video_subscribe(app_, state(), channel)).has_value());
  EXPECT_EQ(host_reads(), hello(10));
  EXPECT_NOTHING_SENT_BEFORE_MARKER();  // no unit was missed: no key-frame request
  EXPECT_EQ(slots.video_channel.get().channel, channel);

  slots.video_channel.with([](VideoSlot& v) { v.h264_missed = kNumber; });
  slots.stream_ready = kNumber;
  ASSERT_TRUE(wait(rt_, video_subscribe(app_, state(), channel)).has_value());
  EXPECT_EQ(host_reads(), hello(10));
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::KeyframeRequest{})});

  ASSERT_TRUE(wait(rt_, video_unsubscribe(app_, state())).has_value());
  EXPECT_EQ(host_reads(), hello(0));
  EXPECT_EQ(slots.video_channel.get().channel, nullptr);
  ASSERT_TRUE(wait(rt_, video_unsubscribe(app_, state())).has_value()) << "also without a channel";
  EXPECT_EQ(host_reads(), hello(0));
}

TEST_F(Registry, ViewSizeAndKeyFramesWaitForTheirGates) {
  auto& slots = state().client_session;
  auto size = [&](std::uint32_t w, std::uint32_t h) {
    return wait(rt_, video_view_size(app_, state(), w, h)).has_value();
  };
  EXPECT_TRUE(size(1280, 720));  // before the Hello: remembered only
  EXPECT_TRUE(wait(rt_, video_keyframe(app_, state())).has_value());
  EXPECT_NOTHING_SENT_BEFORE_MARKER();
  EXPECT_EQ(slots.view_size.load(), (1280ull << 32) | 720);

  slots.view_size_ready = kNumber;
  slots.stream_ready = kNumber;
  EXPECT_TRUE(size(1280, 720));  // unchanged: not sent again
  EXPECT_TRUE(size(1920, 1080));
  EXPECT_TRUE(size(1920, 1080));
  EXPECT_TRUE(wait(rt_, video_keyframe(app_, state())).has_value());
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::ViewSize{1920, 1080})});
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::KeyframeRequest{})});
  EXPECT_NOTHING_SENT_BEFORE_MARKER();
}

TEST_F(Registry, WebRtcSignalsPassThroughAndTheSwitchIsRecorded) {
  ASSERT_TRUE(wait(rt_, webrtc_state(app_, state(), true)).has_value());
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::WebRtcState{true})});
  ChannelMessage answer = transport::msg::WebRtcAnswer{"v=0\r\n"};
  ASSERT_TRUE(wait(rt_, send_to_current_host(app_, state(), answer)).has_value());
  EXPECT_EQ(host_reads(), ChannelPayload{answer});

  wait(rt_, end_session_if_current(state().client_session, kNumber));
  EXPECT_EQ(wait(rt_, webrtc_state(app_, state(), false)).error(), "the session has ended");
  auto actions = state().activity.with_log([](audit::AuditLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
      out.push_back(std::get<audit::AuditEvent::ControllerAction>(e.event.value).action);
    return out;
  });
  EXPECT_EQ(actions, (std::vector<std::string>{"Video switched to WebRTC (H.264 over DTLS-SRTP)",
                                               "Video back on the end-to-end channel"}))
      << "recorded even when the send then fails";
}

TEST_F(Registry, DisconnectSaysGoodbyeAndRecordsTheHost) {
  auto& slots = state().client_session;
  EXPECT_TRUE(wait(rt_, disconnect_client(app_, state())));
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Bye{"controller closed"})});
  EXPECT_EQ(slots.current_session.get(), kNumber + 1);
  expect_cleared();
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].second, (Json{{"state", "idle"}, {"detail", "disconnected"}}));
  auto count = [&] {
    return state().activity.with_log([](audit::AuditLog& log) { return log.entries().size(); });
  };
  EXPECT_EQ(count(), 1u);

  // Nothing open: still idle, nothing recorded.
  EXPECT_FALSE(wait(rt_, disconnect_client(app_, state())));
  EXPECT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(count(), 1u);
}

TEST_F(Registry, AnEndedPageEndsTheSessionWithItsReasonEverywhere) {
  auto& slots = state().client_session;
  EXPECT_TRUE(wait(rt_, end_session_of_ended_page(app_, state())));
  const std::string reason = "the window stopped unexpectedly";
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Bye{reason})})
      << "the host learns why";
  EXPECT_EQ(slots.current_session.get(), kNumber + 1) << "a connect in progress is overtaken";
  expect_cleared();
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, Json>{"qfh://disconnected", Json(reason)}));
  EXPECT_EQ(app_.events[1].second, (Json{{"state", "idle"}, {"detail", reason}}));
  auto actions = [&] {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        out.push_back(std::get<audit::AuditEvent::ControllerAction>(e.event.value).action);
      return out;
    });
  };
  EXPECT_EQ(actions(), std::vector<std::string>{"Session ended: " + reason});

  // No session: the generation still moves on (a connect in progress gives up), nothing is told.
  EXPECT_FALSE(wait(rt_, end_session_of_ended_page(app_, state())));
  EXPECT_EQ(slots.current_session.get(), kNumber + 2);
  EXPECT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(Registry, QfhcSubscriberGetsThePictureAtOnce) {
  auto& slots = state().client_session;
  auto channel = std::make_shared<test_support::TestChannel>(2);
  EXPECT_TRUE(qfhc_subscribe(state(), channel).has_value());
  EXPECT_TRUE(channel->messages.empty()) << "no picture yet";

  // A real 64x32 picture through the encoder and the decoder.
  base::Bytes bgra(64 * 32 * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = static_cast<std::uint8_t>(i / 4);  // blue
    bgra[i + 1] = 0x40;
    bgra[i + 2] = 0x80;  // red
    bgra[i + 3] = 0x11;  // alpha is not passed on
  }
  auto encoder = codec::QfhcEncoder::create(codec::QfhcEncoderConfig{});
  ASSERT_TRUE(encoder.has_value());
  auto packet = encoder->encode(bgra, 64, 32, 0);
  ASSERT_TRUE(packet && *packet);
  auto decoder = std::make_unique<codec::QfhcDecoder>(1);
  ASSERT_TRUE(decoder->decode_packet((*packet)->bytes).has_value());
  slots.qfhc_decoder.set(DecoderSlot{kNumber, std::move(decoder)});
  slots.source_size = (1920ull << 32) | 1080;

  EXPECT_TRUE(qfhc_subscribe(state(), channel).has_value());
  ASSERT_EQ(channel->messages.size(), 1u);
  const auto& m = channel->messages[0];
  ASSERT_EQ(m.size(), 24u + 16 + 64 * 32 * 4);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(m[at]) | std::uint32_t(m[at + 1]) << 8 | std::uint32_t(m[at + 2]) << 16 |
           std::uint32_t(m[at + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 64u);
  EXPECT_EQ(u32(4), 32u);
  EXPECT_EQ(u32(8), 1920u);
  EXPECT_EQ(u32(12), 1080u);
  EXPECT_EQ(m[16], 0);  // mode
  EXPECT_EQ(m[17], 1);  // key
  EXPECT_EQ(u32(20), 1u);
  EXPECT_EQ(u32(24 + 8), 64u);
  EXPECT_EQ(u32(24 + 12), 32u);
  const std::size_t px = 24 + 16 + (5 * 64 + 7) * 4;  // pixel (7, 5)
  EXPECT_EQ((base::Bytes{m[px], m[px + 1], m[px + 2], m[px + 3]}),
            (base::Bytes{0x80, 0x40, static_cast<std::uint8_t>(5 * 64 + 7), 255}));

  // A decoder of another session is not shown.
  slots.current_session.set(kNumber + 1);
  EXPECT_TRUE(qfhc_subscribe(state(), channel).has_value());
  EXPECT_EQ(channel->messages.size(), 1u);
}

TEST(QfhcDelivery, RectanglesTakeTheirRowsFromThePicture) {
  // 3x2 picture; pixel (x, y) has blue = 10 * y + x.
  base::Bytes bgra;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) bgra.insert(bgra.end(), {std::uint8_t(10 * y + x), 1, 2, 0});
  auto m =
      build_qfhc_delivery(bgra, 3, 2, 3, 2, 2, false, {QfhcRect{1, 0, 2, 2}, QfhcRect{0, 1, 1, 1}});
  ASSERT_EQ(m.size(), 24u + 2 * 16 + 4 * (4 + 1));
  EXPECT_EQ(m[16], 2);
  EXPECT_EQ(m[17], 0);
  EXPECT_EQ(m[18], 0) << "a small delivery goes plain";
  const base::Bytes first_rect_pixels(m.begin() + 24 + 16, m.begin() + 24 + 16 + 16);
  EXPECT_EQ(first_rect_pixels,
            (base::Bytes{2, 1, 1, 255, 2, 1, 2, 255, 2, 1, 11, 255, 2, 1, 12, 255}));
  const base::Bytes second(m.end() - 20, m.end());
  EXPECT_EQ(second, (base::Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 10, 255}));
}

// A whole picture is too large for the page's channel plain: it goes deflated, and inflates to
// exactly the plain delivery, every pixel in its place.
TEST(QfhcDelivery, AWholePictureGoesDeflatedAndInflatesToThePlainForm) {
  constexpr std::uint32_t w = 400, h = 300;
  base::Bytes bgra(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &bgra[(std::size_t{y} * w + x) * 4];
      // Flat blocks of colour, as a screen's picture has.
      p[0] = static_cast<std::uint8_t>(x / 16);
      p[1] = static_cast<std::uint8_t>(y / 16);
      p[2] = static_cast<std::uint8_t>((x / 16) ^ (y / 16));
      p[3] = 0;
    }
  const auto m = build_qfhc_delivery(bgra, w, h, 1920, 1080, 0, true, {QfhcRect{0, 0, w, h}});
  const std::size_t plain_size = 24 + 16 + bgra.size();
  EXPECT_EQ(m[18], kQfhcDeflated);
  EXPECT_LT(m.size(), plain_size / 4);
  const auto plain = test_support::plain_qfhc_delivery(m);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), plain_size);
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 18, plain->begin())) << "the header is kept";
  EXPECT_EQ((*plain)[18], 0);
  for (auto [x, y] : {std::pair{0u, 0u}, {399u, 0u}, {123u, 45u}, {399u, 299u}}) {
    const std::size_t at = 24 + 16 + (std::size_t{y} * w + x) * 4;
    EXPECT_EQ(
        (base::Bytes(plain->begin() + at, plain->begin() + at + 4)),
        (base::Bytes{static_cast<std::uint8_t>((x / 16) ^ (y / 16)),
                     static_cast<std::uint8_t>(y / 16), static_cast<std::uint8_t>(x / 16), 255}))
        << x << "," << y;
  }
}

}  // namespace
}  // namespace qfh::app
