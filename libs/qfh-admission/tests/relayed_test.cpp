#include "qfh/admission/relayed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::admission {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::local::stream_protocol;
using base::Bytes;
using base::Task;
using transport::DeviceId;
using transport::Identity;

constexpr auto kWaitLimit = 10s;
const Bytes kNothingGranted = {0x00, 0x02, 0x00};

// The shared poll with this file's bound and a 2 ms step.
bool eventually(const std::function<bool()>& condition) {
  return qfh::testing::eventually(condition, kWaitLimit, 2ms);
}

// The controller's end of a relayed connection: handshake, then the host's first answer.
Task<void> relayed_controller(stream_protocol::socket socket, Identity identity,
                              std::shared_ptr<std::promise<std::optional<Bytes>>> answer) {
  auto channel = co_await transport::secure_handshake(
      transport::make_unix_stream(std::move(socket)), identity);
  if (!channel) {
    answer->set_value(std::nullopt);
    co_return;
  }
  auto first = co_await transport::read_sealed_frame(channel->opener, channel->stream);
  answer->set_value(first ? std::optional<Bytes>(Bytes(first->begin(), first->end()))
                          : std::nullopt);
}

// A relay of the test: the registration hands its queue to the test and ends on shutdown;
// joins either wait for the gate and fail, or pair with a controller chosen by token[0]
// (0: a peer that stays silent).
class FakeRelay final : public RelayLink {
 public:
  explicit FakeRelay(base::Executor ex)
      : ex_(ex), gate_(std::make_shared<base::Watch<bool>>(ex, false)) {}

  Task<void> run_registration(std::shared_ptr<RelayEventQueue> events,
                              std::shared_ptr<ShutdownWatch> shutdown) override {
    const auto seen = shutdown->version();
    events_.set_value(events);
    (void)co_await shutdown->changed(seen);
  }

  Task<std::expected<std::unique_ptr<transport::ByteStream>, std::string>> join(
      RelayJoinToken token) override {
    ++calls;
    if (pairing.load()) {
      stream_protocol::socket host_end(ex_), peer_end(ex_);
      asio::local::connect_pair(host_end, peer_end);
      std::lock_guard lock(mutex_);
      if (token[0] == 0) {
        silent_peers_.push_back(std::move(peer_end));
      } else {
        auto answer = std::make_shared<std::promise<std::optional<Bytes>>>();
        answers[token[0]] = answer->get_future().share();
        base::spawn(ex_, relayed_controller(std::move(peer_end), controllers.at(token[0]), answer));
      }
      co_return transport::make_unix_stream(std::move(host_end));
    }
    (void)co_await gate_->changed(0);
    co_return std::unexpected(std::string("refused by the test relay"));
  }

  std::shared_ptr<RelayEventQueue> events() { return events_future_.get(); }
  void open_gate() { gate_->set(true); }

  std::atomic<int> calls{0};
  std::atomic<bool> pairing{false};
  std::map<std::uint8_t, Identity> controllers;
  std::map<std::uint8_t, std::shared_future<std::optional<Bytes>>> answers;

 private:
  base::Executor ex_;
  std::shared_ptr<base::Watch<bool>> gate_;
  std::promise<std::shared_ptr<RelayEventQueue>> events_;
  std::shared_future<std::shared_ptr<RelayEventQueue>> events_future_ =
      events_.get_future().share();
  std::mutex mutex_;
  std::vector<stream_protocol::socket> silent_peers_;
};

class RelayedLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.installed()); }
  void TearDown() override {
    if (shutdown_) shutdown_->set(true);
    if (loop_)
      asio::co_spawn(boost::asio::make_strand(rt_.executor()), loop_.join(), asio::use_future)
          .get();
    if (direct_)
      asio::co_spawn(boost::asio::make_strand(rt_.executor()), direct_.join(), asio::use_future)
          .get();
  }

  void start(AcceptLimits limits = {}) {
    admitted_ = std::make_shared<AdmittedQueue>(rt_.executor(), 1);
    UnattendedAdmission admission = [this](const DeviceId& d) {
      return !(refusing_.load() && d == refused_);
    };
    AcceptTimings timings;
    timings.decline_read = 200ms;
    timings.decline_send = 200ms;
    acceptor_ = Acceptor::make(host_, admission, limits, admitted_, timings);
    status_ = std::make_shared<base::Watch<RelayStatus>>(rt_.executor(), RelayStatus{});
    shutdown_ = std::make_shared<ShutdownWatch>(rt_.executor(), false);
    loop_ = base::spawn(rt_.executor(),
                        accept_relayed_loop(relay_, acceptor_, admission, status_, shutdown_));
    events_ = relay_->events();
    baseline_ = acceptor_.use_count();
  }
  void post(RelayEvent event) { ASSERT_TRUE(events_->try_send(std::move(event))); }
  void join(DeviceId device, std::uint8_t token_tag = 0) {
    RelayJoinToken token{};
    token[0] = token_tag;
    post(RelayEvent{RelayEvent::Join{token, device}});
  }
  // Every request task has ended (each holds the acceptor while it runs).
  bool requests_done() {
    return eventually([&] { return acceptor_.use_count() == baseline_; });
  }

  std::size_t count(std::string_view text) { return log_.count(text); }
  bool logged(std::string_view text, std::size_t times = 1) {
    return log_.wait_for(text, times, kWaitLimit);
  }

  static DeviceId device(std::uint8_t n) {
    DeviceId d{};
    d.bytes[15] = n;
    return d;
  }

  base::Runtime rt_{2};
  Identity host_ = Identity::generate();
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>(rt_.executor());
  std::atomic<bool> refusing_{false};
  DeviceId refused_{};  // refused while `refusing_`
  std::shared_ptr<AdmittedQueue> admitted_;
  std::shared_ptr<Acceptor> acceptor_;
  std::shared_ptr<base::Watch<RelayStatus>> status_;
  std::shared_ptr<ShutdownWatch> shutdown_;
  std::shared_ptr<RelayEventQueue> events_;
  base::TaskHandle loop_, direct_;
  long baseline_ = 0;
  // Last, so that it is installed after the members above are made and removed before they go.
  qfh::testing::LogCapture log_{"info"};
};

TEST_F(RelayedLoop, StatusFollowsTheRegistrationAndAClosedQueueEndsTheLoop) {
  start();
  EXPECT_TRUE(std::holds_alternative<RelayStatus::Connecting>(status_->get().value));
  post(RelayEvent{RelayEvent::Registered{123456789}});
  ASSERT_TRUE(eventually(
      [&] { return std::holds_alternative<RelayStatus::Online>(status_->get().value); }));
  EXPECT_EQ(std::get<RelayStatus::Online>(status_->get().value).nook_id, 123456789u);
  post(RelayEvent{RelayEvent::Lost{"the relay closed the connection"}});
  ASSERT_TRUE(eventually(
      [&] { return std::holds_alternative<RelayStatus::Offline>(status_->get().value); }));
  EXPECT_EQ(std::get<RelayStatus::Offline>(status_->get().value).reason,
            "the relay closed the connection");
  EXPECT_TRUE(logged("relay connection lost; retrying reason=\"the relay closed the connection\""));

  // Hosting stops: the registration ends, its queue closes, and the loop lets go of its state.
  shutdown_->set(true);
  EXPECT_TRUE(eventually([&] { return loop_.finished(); }));
  EXPECT_FALSE(events_->is_open());
  EXPECT_TRUE(eventually([&] { return status_.use_count() == 1 && acceptor_.use_count() == 1; }));
}

TEST_F(RelayedLoop, AnnouncedDeviceMismatchIsDeclinedEvenWhenAdmitted) {
  relay_->pairing = true;
  relay_->controllers.emplace(1, Identity::generate());
  relay_->controllers.emplace(2, Identity::generate());
  start();
  const auto impostor = relay_->controllers.at(1).device_id();
  const auto announced = relay_->controllers.at(2).device_id();
  join(announced, 1);  // announced as controller 2, but controller 1 answers
  ASSERT_TRUE(logged("connection declined"));
  ASSERT_TRUE(eventually([&] { return relay_->answers.count(1) == 1; }));
  EXPECT_EQ(relay_->answers.at(1).get(), kNothingGranted);
  EXPECT_EQ(count("a different device than announced joined the relay origin=via relay remote=\"" +
                  impostor.to_hex() + "\""),
            1u);
  EXPECT_EQ(count("why=\"not the device this connection was announced for\""), 1u);
  EXPECT_FALSE(acceptor_->busy());

  join(announced, 2);  // the announced controller itself is admitted, with no origin
  std::optional<AdmittedSession> session;
  ASSERT_TRUE(eventually([&] { return (session = admitted_->try_receive()).has_value(); }));
  EXPECT_FALSE(session->origin);
  EXPECT_EQ(session->channel.peer, announced);
}

TEST_F(RelayedLoop, JoinLimits) {
  const auto a = device(1), r = device(2);
  refused_ = r;
  refusing_ = true;
  start();
  // A refused device is ignored and uses up no rate-limit entry.
  for (int i = 0; i < 7; ++i) join(r);
  ASSERT_TRUE(logged("relayed request from a device that is not admitted; ignored controller=\"" +
                         r.to_hex() + "\"",
                     7));
  EXPECT_EQ(relay_->calls.load(), 0);

  // Four dials in flight; a fifth is ignored and still counts in the device's window.
  for (int i = 0; i < 4; ++i) join(a);
  ASSERT_TRUE(eventually([&] { return relay_->calls.load() == 4; }));
  join(a);
  ASSERT_TRUE(logged("too many relay joins in progress; request ignored"));
  relay_->open_gate();
  ASSERT_TRUE(logged("could not join the relay e=\"refused by the test relay\"", 4));
  ASSERT_TRUE(requests_done());
  join(a);  // the sixth in the window
  ASSERT_TRUE(eventually([&] { return relay_->calls.load() == 5; }));
  ASSERT_TRUE(requests_done());
  join(a);  // the seventh
  ASSERT_TRUE(logged("too many relayed requests from this device; ignored controller=\"" +
                     a.to_hex() + "\""));
  EXPECT_EQ(relay_->calls.load(), 5);

  // Once admitted, the formerly refused device has its full six.
  refusing_ = false;
  for (int i = 0; i < 6; ++i) {
    join(r);
    ASSERT_TRUE(eventually([&] { return relay_->calls.load() == 6 + i; })) << i;
    ASSERT_TRUE(requests_done());
  }
  EXPECT_EQ(count("too many relayed requests"), 1u);
}

TEST_F(RelayedLoop, PendingHandshakesAreSharedWithTheDirectLoop) {
  relay_->pairing = true;
  start(AcceptLimits{.handshake_timeout = 20s, .max_attempts_per_address = 0});
  tcp::acceptor listener(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = listener.local_endpoint();
  direct_ =
      base::spawn(rt_.executor(), accept_direct_loop(std::move(listener), acceptor_, shutdown_));

  for (int i = 0; i < 4; ++i) join(device(7));  // silent relayed peers
  ASSERT_TRUE(eventually([&] { return acceptor_->pending_permits()->available() == 12; }));
  std::vector<tcp::socket> direct;
  for (int i = 0; i < 12; ++i) {
    tcp::socket s(rt_.executor());
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address("127.0.1." + std::to_string(1 + i / 4)), 0));
    s.connect(endpoint);
    direct.push_back(std::move(s));
    ASSERT_TRUE(eventually([&] { return acceptor_->pending_permits()->available() == 11u - i; }))
        << i;
  }
  // The 17th, direct or relayed, is dropped.
  tcp::socket extra(rt_.executor());
  extra.connect(endpoint);
  ASSERT_TRUE(logged("too many pending handshakes; dropping connection"));
  join(device(7));
  ASSERT_TRUE(logged("too many pending handshakes; dropping relayed connection"));
  EXPECT_EQ(relay_->calls.load(), 5);
}

}  // namespace
}  // namespace qfh::admission
