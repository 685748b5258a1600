// The relayed accept loop over the real relay link, against the test relay on loopback.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/admission/relayed.hpp"
#include "qfh/transport/messages.hpp"
#include "test_relay.hpp"

namespace qfh::admission {
namespace {

namespace asio = boost::asio;
using base::Task;
using testing::TestRelay;
using transport::Identity;

constexpr auto kLimit = 20s;

template <class T>
Task<std::optional<T>> boxed(Task<T> task) {
  co_return co_await std::move(task);
}

class RelayLinkLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.installed());
    timings_.route_stagger = 300ms;
    timings_.backoff_base = 300ms;  // long enough to see the status offline
    timings_.backoff_factor = [] { return 1.0; };
    admitted_ = std::make_shared<AdmittedQueue>(rt_.executor(), 1);
    UnattendedAdmission admission = [this](const transport::DeviceId& d) {
      return d == controller_.device_id();
    };
    acceptor_ = Acceptor::make(host_, admission, AcceptLimits{}, admitted_);
    status_ = std::make_shared<base::Watch<RelayStatus>>(rt_.executor(), RelayStatus{});
    shutdown_ = std::make_shared<ShutdownWatch>(rt_.executor(), false);
    auto link = make_relay_link(relay_.config(), host_, {}, timings_);
    loop_ = base::spawn(rt_.executor(),
                        accept_relayed_loop(link, acceptor_, admission, status_, shutdown_));
  }
  void TearDown() override {
    shutdown_->set(true);
    run(loop_.join());
  }

  template <class T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto f = asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task),
                              asio::use_future);
      if (f.wait_for(kLimit) != std::future_status::ready) std::abort();
      f.get();
    } else {
      auto box = boxed(std::move(task));
      auto f = asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(box),
                              asio::use_future);
      if (f.wait_for(kLimit) != std::future_status::ready) std::abort();
      return std::move(*f.get());
    }
  }

  // Waits (bounded) for a status for which `pred` holds.
  bool status_becomes(const std::function<bool(const RelayStatus&)>& pred) {
    return qfh::testing::eventually([&] { return pred(status_->get()); }, kLimit, 5ms);
  }
  static std::function<bool(const RelayStatus&)> online(RelayNookId id) {
    return [id](const RelayStatus& s) {
      auto* o = std::get_if<RelayStatus::Online>(&s.value);
      return o != nullptr && o->nook_id == id;
    };
  }

  base::Runtime rt_{2};
  TestRelay relay_{{.nook_ids = {321654987, 987654321}}};
  rendezvous::RelayTimings timings_;
  Identity host_ = Identity::generate();
  Identity controller_ = Identity::generate();
  std::shared_ptr<AdmittedQueue> admitted_;
  std::shared_ptr<Acceptor> acceptor_;
  std::shared_ptr<base::Watch<RelayStatus>> status_;
  std::shared_ptr<ShutdownWatch> shutdown_;
  base::TaskHandle loop_;
  // Last, so that it is installed after the members above are made and removed before they go.
  qfh::testing::LogCapture log_{"trace"};
};

TEST_F(RelayLinkLoop, RegistersAdmitsAJoinAndComesBackAfterAReset) {
  ASSERT_TRUE(status_becomes(online(321654987)));

  // A controller looks the host up and joins through the relay.
  auto config = relay_.config();
  auto control = run(rendezvous::connect_relay_control(config, controller_, timings_));
  ASSERT_TRUE(control) << control.error().display();
  rendezvous::RelayRequest connect{rendezvous::relay::Connect{1, rendezvous::NookId{321654987}}};
  ASSERT_TRUE(run(rendezvous::send_relay_message(*control, connect)));
  auto reply = run(rendezvous::read_relay_message(*control));
  ASSERT_TRUE(reply) << reply.error().display();
  auto* offer = std::get_if<rendezvous::relay::Offer>(&reply->value);
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->device, host_.device_id());
  auto data = run(rendezvous::connect_relay(config, timings_));
  ASSERT_TRUE(data) << data.error().display();
  auto joined = run(rendezvous::send_join_token(std::move(*data), offer->token));
  ASSERT_TRUE(joined);
  std::unique_ptr<transport::ByteStream> stream = transport::PathStream::tunnel(std::move(*joined));
  auto channel = run(transport::secure_handshake(std::move(stream), controller_));
  ASSERT_TRUE(channel) << channel.error().display();
  EXPECT_EQ(channel->peer, host_.device_id());

  auto admitted = run(admitted_->receive());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->channel.peer, controller_.device_id());
  EXPECT_FALSE(admitted->origin);  // via relay
  transport::ChannelPayload hello{transport::ChannelMessage{transport::msg::Ping{42}}};
  ASSERT_TRUE(run(transport::write_sealed_message(*channel, hello)));
  auto got = run(transport::read_message(admitted->channel));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, hello);

  // The relay resets the host's control connection: offline with the cut text, then back.
  relay_.reset_hosts();
  ASSERT_TRUE(status_becomes([](const RelayStatus& s) {
    auto* o = std::get_if<RelayStatus::Offline>(&s.value);
    return o != nullptr &&
           o->reason == "the connection to the relay was cut (network); reconnecting";
  }));
  ASSERT_TRUE(status_becomes(online(987654321)));

  // Join tokens are bearer secrets: never in the log.
  std::string token_hex;
  for (auto b : offer->token) token_hex += fmt::format("{:02x}", b);
  const std::string logged = log_.all();
  EXPECT_NE(logged.find("relay connection lost; retrying"), std::string::npos);
  EXPECT_EQ(logged.find(token_hex), std::string::npos);
  EXPECT_EQ(logged.find(token_hex.substr(0, 16)), std::string::npos);
}

}  // namespace
}  // namespace qfh::admission
