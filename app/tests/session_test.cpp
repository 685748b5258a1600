#include "session.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "activity.hpp"
#include "app_state.hpp"
#include "fake_app.hpp"

namespace qfh::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using transport::ChannelMessage;
using transport::ChannelPayload;

template <class T>
T wait(base::Runtime& rt, base::Task<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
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
    app_.app_state = std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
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
    auto pair = wait(rt_, [&]() -> base::Task<std::pair<transport::TransportResult<transport::SecureChannel>,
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
    slots.record.channel = std::move(cw);
    slots.record.peer = session::DeviceId{};
    slots.record.pending_requests = std::make_shared<PendingRequests>();
    slots.input_queue.set(std::make_shared<base::BoundedQueue<transport::InputEvent>>(rt_.executor(), 4));
    slots.frame_gate.set(std::make_shared<base::Notify>(rt_.executor()));
    slots.pending_offer.set({kNumber, PendingOffer{"v=0", std::nullopt}});
  }

  AppState& state() { return *app_.app_state; }
  std::expected<void, std::string> send(HostItem item, std::uint64_t number, SessionTimings t = {}) {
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
    result = send(transport::Chunk{transport::ChunkKind::FileData, 1, 0, false,
                                   base::Bytes(60000, 7)}, kNumber, quick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sending to the host timed out");
  expect_cleared();
  EXPECT_TRUE(waiter.closed()) << "a waiting request wakes instead of waiting forever";
  EXPECT_FALSE(wait(rt_, waiter.receive()).has_value());
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, Json>("qfh://disconnected", "sending to the host timed out")));
  EXPECT_EQ(app_.events[1].second, (Json{{"state", "idle"}, {"detail", "sending to the host timed out"}}));
  auto last = state().activity.with_log([](session::AuditLog& log) { return log.entries().back().event; });
  EXPECT_EQ(last, session::AuditEvent(session::AuditEvent::ControllerAction{
                      std::nullopt, "Session ended: sending to the host timed out"}));
  EXPECT_EQ(send(ChannelMessage(transport::msg::Keepalive{}), kNumber).error(), "the session has ended");
}

TEST_F(Registry, AFailedSendNamesTheTransportError) {
  host_reader_.reset();  // the host's end closes
  host_writer_.reset();
  std::expected<void, std::string> result;
  for (int i = 0; i < 200 && result; ++i)
    result = send(transport::Chunk{transport::ChunkKind::FileData, 1, 0, false, base::Bytes(60000, 1)}, kNumber);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("sending to the host failed: ")) << result.error();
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
  EXPECT_EQ(host_reads(), ChannelPayload{ChannelMessage(transport::msg::Bye{"the user disconnected"})});
  wait(rt_, side_task.join());  // side tasks are stopped
  // The main loop was not stopped: it ends by itself once the host closes its end.
  EXPECT_EQ(loop_ended.wait_for(0s), std::future_status::timeout);
  wait(rt_, [&]() -> base::Task<void> { (void)co_await transport::shutdown_channel(*host_writer_); }());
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
  emit_conn_state_if_current(app_, state().client_session, kNumber, "connected", "a \"quoted\" detail");
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "qfh://conn-state");
  EXPECT_EQ(app_.events[0].second.dump(), R"({"state":"connected","detail":"a \"quoted\" detail"})");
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

}  // namespace
}  // namespace qfh::app
