#include "qfh/admission/acceptor.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>

#include "child_watch.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/transport/messages.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::admission {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Bytes;
using base::Task;
using transport::Identity;
using transport::TransportResult;

constexpr auto kWaitLimit = 10s;  // upper bound of every wait in these tests

template <class T>
T run(base::Runtime& rt, Task<T> task) {
  return asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), asio::use_future)
      .get();
}

// The shared poll with this file's bound and a 2 ms step.
bool eventually(const std::function<bool()>& condition) {
  return qfh::testing::eventually(condition, kWaitLimit, 2ms);
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A controller: connects, runs the initiator handshake, optionally sends a ConsentRequest and
// reads what the host answers: the first plaintext, the reason that may follow it, then
// whether the stream closes after them.
struct Answer {
  std::optional<transport::TransportError> handshake_error;
  std::optional<Bytes> first;
  std::optional<Bytes> reason;
  bool closed_after = false;
};

Task<Answer> controller(tcp::endpoint host, Identity identity, bool send_request) {
  Answer answer;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(host, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    answer.handshake_error = transport::TransportError::io(ec);
    co_return answer;
  }
  auto channel =
      co_await transport::secure_handshake(transport::make_tcp_stream(std::move(socket)), identity);
  if (!channel) {
    answer.handshake_error = channel.error();
    co_return answer;
  }
  if (send_request) {
    transport::ChannelMessage request =
        transport::ChannelMessage::ConsentRequest{identity.device_id(), {}};
    transport::ChannelPayload payload(std::move(request));
    channel->sealer.plaintext().clear();
    transport::encode_payload(payload, channel->sealer.plaintext());
    auto frame = transport::seal_frame(channel->sealer);
    if (frame) (void)co_await transport::write_prepared_frame(channel->stream, *frame);
  }
  auto first = co_await transport::read_sealed_frame(channel->opener, channel->stream);
  if (first) {
    answer.first = Bytes(first->begin(), first->end());
    auto next = co_await transport::read_sealed_frame(channel->opener, channel->stream);
    if (next) {
      answer.reason = Bytes(next->begin(), next->end());
      next = co_await transport::read_sealed_frame(channel->opener, channel->stream);
    }
    answer.closed_after = !next && next.error().kind == transport::TransportError::Kind::Closed;
  }
  co_return answer;
}

// A plain TCP connection from `source` that sends nothing; true when the host closed it
// without sending a byte.
bool closed_silently(tcp::socket& socket) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) != 1)
    return false;
  std::array<char, 1> byte{};
  boost::system::error_code ec;
  auto n = socket.read_some(asio::buffer(byte), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

class DirectLoop : public ::testing::Test {
 protected:
  // Table cases call TearDown and SetUp again: each case starts with no lines.
  void SetUp() override {
    log_.clear();
    ASSERT_TRUE(log_.installed());
  }
  void TearDown() override {
    if (shutdown_) shutdown_->set(true);
    if (loop_) run(rt_, loop_.join());
  }

  void start(
      AcceptLimits limits, AcceptTimings timings = short_timings(),
      UnattendedAdmission admission = [](const transport::DeviceId&) { return true; },
      const char* listen_on = "127.0.0.1") {
    admitted_ = std::make_shared<AdmittedQueue>(rt_.executor(), 1);
    acceptor_ = Acceptor::make(host_, std::move(admission), limits, admitted_, timings);
    tcp::acceptor listener(rt_.executor(), tcp::endpoint(asio::ip::make_address(listen_on), 0));
    endpoint_ = listener.local_endpoint();
    shutdown_ = std::make_shared<ShutdownWatch>(rt_.executor(), false);
    loop_ =
        base::spawn(rt_.executor(), accept_direct_loop(std::move(listener), acceptor_, shutdown_));
  }
  static AcceptTimings short_timings() {
    AcceptTimings t;
    t.decline_read = 200ms;
    t.decline_send = 200ms;
    t.busy_wait = 200ms;
    return t;
  }

  std::size_t count(std::string_view text) { return log_.count(text); }
  bool logged(std::string_view text, std::size_t times = 1) {
    return log_.wait_for(text, times, kWaitLimit);
  }
  std::string all_lines() { return log_.all(); }

  tcp::socket connect_from(const char* source) {
    const auto address = asio::ip::make_address(source);
    tcp::socket s(rt_.executor());
    s.open(address.is_v6() ? tcp::v6() : tcp::v4());
    if (address.is_v6()) {
      // The test's /64s are routed to the loopback device, not assigned address by address.
      int on = 1;
      ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    }
    s.bind(tcp::endpoint(address, 0));
    s.connect(endpoint_);
    return s;
  }
  bool all_released() {
    return acceptor_->pending_permits()->available() ==
               std::max<std::size_t>(acceptor_->limits().max_pending, 1) &&
           acceptor_->pending_by_address()->addresses() == 0;
  }

  base::Runtime rt_{2};
  Identity host_ = Identity::generate();
  std::shared_ptr<AdmittedQueue> admitted_;
  std::shared_ptr<Acceptor> acceptor_;
  std::shared_ptr<ShutdownWatch> shutdown_;
  base::TaskHandle loop_;
  tcp::endpoint endpoint_;
  // Last, so that it is installed after the members above are made and removed before they go.
  qfh::testing::LogCapture log_{"info"};
};

TEST(AcceptorParts, FoldAndOriginText) {
  auto mapped = asio::ip::make_address("::ffff:192.0.2.7");
  EXPECT_EQ(fold_address(mapped), asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(fold_address(asio::ip::make_address("2001:db8:1:2:3:4:5:6")),
            asio::ip::make_address("2001:db8:1:2::"));
  EXPECT_EQ(fold_address(asio::ip::make_address("fe80::1%1")), asio::ip::make_address("fe80::"));
  EXPECT_NE(fold_address(asio::ip::make_address("2001:db8:1:2::1")),
            fold_address(asio::ip::make_address("2001:db8:1:3::1")));
  EXPECT_EQ(origin_text(std::nullopt), "via relay");
  EXPECT_EQ(origin_text(Endpoint(asio::ip::make_address("192.0.2.7"), 5999)), "192.0.2.7:5999");
  EXPECT_EQ(origin_text(Endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
}

TEST(AcceptorParts, PendingSlotsAndBusyGuard) {
  auto table = PendingHandshakes::make();
  auto a = asio::ip::make_address("192.0.2.1");
  auto s1 = table->try_take(a, 0);  // 0 acts as 1
  ASSERT_TRUE(s1);
  EXPECT_FALSE(table->try_take(a, 0));
  EXPECT_EQ(table->count(a), 1u);
  s1.reset();
  EXPECT_EQ(table->addresses(), 0u);

  base::Runtime rt(1);
  auto q = std::make_shared<AdmittedQueue>(rt.executor(), 1);
  auto acceptor = Acceptor::make(Identity::generate(), nullptr, AcceptLimits{.max_pending = 0}, q);
  EXPECT_EQ(acceptor->pending_permits()->available(), 1u);  // max(0, 1)
  EXPECT_FALSE(acceptor->admits(transport::DeviceId{}));    // no predicate admits nobody
  {
    auto guard = acceptor->try_set_busy();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(acceptor->busy());
    EXPECT_FALSE(acceptor->try_set_busy());
  }
  EXPECT_FALSE(acceptor->busy());
}

TEST(AcceptorParts, TheLastHolderGoneClosesTheAdmittedQueue) {
  // A stop may come before the loop's task first runs; it must end the loop all the same.
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before the loop first ran" : "stopped while the loop waits");
    base::Runtime rt(1);
    auto q = std::make_shared<AdmittedQueue>(rt.executor(), 1);
    auto acceptor = Acceptor::make(Identity::generate(), nullptr, AcceptLimits{}, q);
    asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    auto shutdown = std::make_shared<ShutdownWatch>(rt.executor(), false);
    if (stop_first) shutdown->set(true);
    auto loop =
        base::spawn(rt.executor(), accept_direct_loop(std::move(listener), acceptor, shutdown));
    acceptor.reset();
    if (!stop_first) {
      // Parked on the stop, the direct loop still holds the acceptor.
      ASSERT_TRUE(eventually([&] { return shutdown->waiting() == 1; }));
      EXPECT_TRUE(q->is_open());
      shutdown->set(true);
    }
    EXPECT_TRUE(eventually([&] { return !q->is_open(); }));
    EXPECT_TRUE(eventually([&] { return loop.finished(); }));
  }
}

TEST_F(DirectLoop, SilentClientIsDroppedAfterTheHandshakeDeadline) {
  start(AcceptLimits{.handshake_timeout = 300ms});
  auto silent = connect_from("127.0.0.1");
  ASSERT_TRUE(eventually([&] { return acceptor_->pending_by_address()->addresses() == 1; }));
  EXPECT_EQ(acceptor_->pending_permits()->available(), 15u);
  ASSERT_TRUE(logged("handshake failed"));
  EXPECT_NE(all_lines().find("origin=127.0.0.1:"), std::string::npos) << all_lines();
  EXPECT_NE(all_lines().find("e=\"" + transport::TransportError::timeout().display() + "\""),
            std::string::npos)
      << all_lines();
  EXPECT_TRUE(closed_silently(silent));
  EXPECT_TRUE(eventually([&] { return all_released(); }));
}

const Bytes kNothingGranted = {0x00, 0x02, 0x00};  // a message, ConsentResult, no grant

TEST_F(DirectLoop, SecondControllerWhileOneIsAdmittedGetsNothingGranted) {
  start(AcceptLimits{});
  auto first = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                              controller(endpoint_, Identity::generate(), false), asio::use_future);
  std::optional<AdmittedSession> session;
  ASSERT_TRUE(eventually([&] { return (session = admitted_->try_receive()).has_value(); }));
  EXPECT_EQ(origin_text(session->origin).rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(acceptor_->busy());

  auto second_id = Identity::generate();
  auto second = run(rt_, controller(endpoint_, second_id, true));
  ASSERT_FALSE(second.handshake_error) << second.handshake_error->display();
  ASSERT_TRUE(second.first);
  EXPECT_EQ(*second.first, kNothingGranted);
  // The busy host says so after its answer, so the controller need not read it as a refusal.
  Bytes busy_bye;
  transport::encode_payload(
      transport::ChannelPayload(transport::ChannelMessage::Bye{std::string(kBusyWhy)}), busy_bye);
  EXPECT_EQ(second.reason, std::optional<Bytes>(busy_bye));
  EXPECT_TRUE(second.closed_after);
  ASSERT_TRUE(logged("connection declined"));
  EXPECT_NE(all_lines().find("remote=\"" + second_id.device_id().to_hex() +
                             "\" why=\"host is busy with another session\""),
            std::string::npos)
      << all_lines();

  // The hosted session ends: busy clears and the first controller sees its connection close.
  session.reset();
  EXPECT_FALSE(acceptor_->busy());
  auto a = first.get();
  EXPECT_FALSE(a.first);
  EXPECT_TRUE(eventually([&] { return all_released(); }));
}

TEST_F(DirectLoop, ControllerThatComesBackWhileTheSessionIsStillClosingIsAdmitted) {
  // The session before holds the flag a little past its controller's leaving (its teardown);
  // a controller that connects again at once waits for it instead of meeting "busy".
  AcceptTimings timings = short_timings();
  timings.busy_wait = kWaitLimit;
  start(AcceptLimits{}, timings);
  auto first = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                              controller(endpoint_, Identity::generate(), false), asio::use_future);
  std::optional<AdmittedSession> session;
  ASSERT_TRUE(eventually([&] { return (session = admitted_->try_receive()).has_value(); }));

  auto again = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                              controller(endpoint_, Identity::generate(), true), asio::use_future);
  ASSERT_TRUE(logged("host busy; waiting for the session before to end")) << all_lines();
  session.reset();  // the closing session ends
  std::optional<AdmittedSession> next;
  ASSERT_TRUE(eventually([&] { return (next = admitted_->try_receive()).has_value(); }))
      << all_lines();
  EXPECT_TRUE(acceptor_->busy());
  EXPECT_EQ(count("connection declined"), 0u) << all_lines();
  next.reset();
  EXPECT_FALSE(first.get().first);
  EXPECT_FALSE(again.get().first);  // admitted: no refusal, just the close
  EXPECT_TRUE(eventually([&] { return all_released(); }));
}

TEST_F(DirectLoop, DeclinedControllerThatSendsNothingStillGetsTheRefusal) {
  start(AcceptLimits{}, short_timings(), [](const transport::DeviceId&) { return false; });
  auto answer = run(rt_, controller(endpoint_, Identity::generate(), false));
  ASSERT_TRUE(answer.first);
  EXPECT_EQ(*answer.first, kNothingGranted);
  EXPECT_FALSE(answer.reason.has_value()) << "only a busy host adds a reason";
  EXPECT_TRUE(answer.closed_after);
  ASSERT_TRUE(logged("why=\"device not admitted\""));
  EXPECT_FALSE(acceptor_->busy());
}

TEST_F(DirectLoop, OfTwoSimultaneousControllersExactlyOneIsAdmitted) {
  start(AcceptLimits{});
  auto a = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                          controller(endpoint_, Identity::generate(), true), asio::use_future);
  auto b = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                          controller(endpoint_, Identity::generate(), true), asio::use_future);
  std::optional<AdmittedSession> session;
  ASSERT_TRUE(eventually([&] { return (session = admitted_->try_receive()).has_value(); }));
  ASSERT_TRUE(logged("why=\"host is busy with another session\""));
  session.reset();  // lets the admitted controller's read end
  auto ra = a.get();
  auto rb = b.get();
  const int declined = (ra.first == kNothingGranted) + (rb.first == kNothingGranted);
  EXPECT_EQ(declined, 1);
  EXPECT_NE(ra.first.has_value(), rb.first.has_value());
  EXPECT_EQ(count("connection declined"), 1u);
  EXPECT_TRUE(eventually([&] { return all_released(); }));
}

// The direct loop's limits, each case on a fresh loop.
TEST_F(DirectLoop, Limits) {
  struct Case {
    const char* name;
    AcceptLimits limits;
    std::vector<const char*> silent_sources;  // held open, in this order
    std::size_t refused_index;                // index of the first refused one; npos: none
    const char* refusal;
    const char* other_source;  // accepted afterwards despite the refusal
  };
  const auto npos = std::size_t(-1);
  const std::vector<Case> cases = {
      {"5th pending from one address",
       {.handshake_timeout = 20s, .max_attempts_per_address = 0},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
       4,
       "too many pending handshakes from this address; dropping",
       "127.0.0.2"},
      {"per-address limit 0 acts as 1",
       {.handshake_timeout = 20s, .max_pending_per_address = 0},
       {"127.0.0.1", "127.0.0.1"},
       1,
       "too many pending handshakes from this address; dropping",
       "127.0.0.2"},
      {"17th pending overall",
       {.handshake_timeout = 20s, .max_attempts_per_address = 0},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2",
        "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
        "127.0.0.4", "127.0.0.4", "127.0.0.5"},
       16,
       "too many pending handshakes; dropping connection",
       nullptr},
      {"6th attempt in the window",
       {.handshake_timeout = 20s, .max_pending_per_address = 16},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
       5,
       "too many connection attempts from this address; dropping",
       "127.0.0.2"},
      {"attempt limit 0 admits any number",
       {.handshake_timeout = 20s, .max_pending_per_address = 16, .max_attempts_per_address = 0},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
        "127.0.0.1"},
       npos,
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start(c.limits);
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < c.silent_sources.size(); ++i) {
      held.push_back(connect_from(c.silent_sources[i]));
      if (i == c.refused_index) {
        EXPECT_TRUE(closed_silently(held.back()));
        EXPECT_TRUE(logged(c.refusal));
        EXPECT_NE(all_lines().find(std::string("peer=") + c.silent_sources[i] + ":"),
                  std::string::npos);
      } else {
        // Accepted: its handshake is in flight (one more permit taken).
        const auto in_flight = i + 1 - (c.refused_index < i ? 1 : 0);
        ASSERT_TRUE(eventually([&] {
          return acceptor_->pending_permits()->available() == 16 - in_flight;
        })) << "connection "
            << i;
      }
    }
    if (c.other_source) {
      auto other = connect_from(c.other_source);
      auto ip = asio::ip::make_address(c.other_source);
      EXPECT_TRUE(eventually([&] { return acceptor_->pending_by_address()->count(ip) == 1; }));
    }
    EXPECT_EQ(count("dropping"), c.refused_index == npos ? 0u : 1u) << all_lines();
    held.clear();
    EXPECT_TRUE(eventually([&] { return all_released(); }));
  }
}

// IPv6 clients count by their /64: fifty addresses of one /64 meet the per-address limits
// as one address, and another /64 counts apart. Runs in a network namespace of its own, where
// two /64s are routed to the loopback device.
TEST_F(DirectLoop, Ipv6AddressesCountByTheirSlash64) {
  struct Case {
    const char* name;
    AcceptLimits limits;
    std::size_t accepted;  // of the fifty from the first /64
    const char* refusal;
  };
  const Case cases[] = {
      {"attempts",
       {.handshake_timeout = 20s, .max_pending_per_address = 16},
       5,
       "too many connection attempts from this address; dropping"},
      {"pending",
       {.handshake_timeout = 20s, .max_attempts_per_address = 0},
       4,
       "too many pending handshakes from this address; dropping"},
  };
  constexpr std::size_t kClients = 50;
  // The namespace is the thread's own: the sockets made on it live there, the rest of the
  // test program stays where it was.
  std::string skipped;
  std::thread in_namespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up && ip -6 route add local 2001:db8:1::/64 dev lo && "
                    "ip -6 route add local 2001:db8:2::/64 dev lo") != 0) {
      skipped = "the namespace's routes could not be set up (ip)";
      return;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      start(
          c.limits, short_timings(), [](const transport::DeviceId&) { return true; }, "::1");
      std::vector<tcp::socket> held;
      for (std::size_t i = 1; i <= kClients; ++i) {
        const std::string source = "2001:db8:1::" + std::to_string(i);
        held.push_back(connect_from(source.c_str()));
        if (i > c.accepted) {
          EXPECT_TRUE(closed_silently(held.back())) << source;
        }
      }
      EXPECT_TRUE(logged(c.refusal, kClients - c.accepted)) << all_lines();
      EXPECT_EQ(count("dropping"), kClients - c.accepted);
      const auto first = fold_address(asio::ip::make_address("2001:db8:1::1"));
      EXPECT_TRUE(
          eventually([&] { return acceptor_->pending_by_address()->count(first) == c.accepted; }));
      // The other /64 is not held back by the first one's count.
      held.push_back(connect_from("2001:db8:2::1"));
      const auto second = fold_address(asio::ip::make_address("2001:db8:2::1"));
      EXPECT_TRUE(eventually([&] { return acceptor_->pending_by_address()->count(second) == 1; }));
      EXPECT_EQ(count("dropping"), kClients - c.accepted);
      held.clear();
      EXPECT_TRUE(eventually([&] { return all_released(); }));
    }
  });
  in_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(DirectLoop, FloodLeavesNoDescriptorsOrTasksBehind) {
  constexpr long kLoopHolds = 3;  // the test, the loop and its accepting half
  start(AcceptLimits{.handshake_timeout = 2s, .max_attempts_per_address = 0});
  // One warm-up connection so that lazily opened descriptors (the reactor's) already exist.
  { auto warm = connect_from("127.0.0.1"); }
  ASSERT_TRUE(eventually([&] { return all_released() && acceptor_.use_count() == kLoopHolds; }));
  const auto before = open_fds();
  for (int i = 0; i < 300; ++i) {
    auto s = connect_from(i % 2 ? "127.0.0.1" : "127.0.0.9");
    if (i % 3 == 0) {
      std::array<std::uint8_t, 7> junk{0, 0, 0, 3, 1, 2, 3};  // a frame cut short
      boost::system::error_code ec;
      asio::write(s, asio::buffer(junk), ec);
    }
  }
  // Every connection task has ended: only the test and the loop still hold the acceptor.
  EXPECT_TRUE(eventually([&] { return all_released() && acceptor_.use_count() == kLoopHolds; }));
  EXPECT_TRUE(eventually([&] { return open_fds() <= before; })) << open_fds() << " vs " << before;
}

// While a thread starts children in a loop, the direct loop takes connections that
// connect_tcp makes: no child ever holds the listener or either end of one.
TEST(AcceptorParts, NoChildHoldsTheListenerOrADirectConnection) {
  constexpr std::size_t kConnections = 200;
  base::Runtime rt(2);
  qfh::testing::ChildWatch watch;  // first: every socket below is watched
  auto q = std::make_shared<AdmittedQueue>(rt.executor(), 1);
  // Room for all of them, so that each stays pending (and open) while the children start.
  const AcceptLimits limits{.handshake_timeout = 20s,
                            .max_pending = kConnections,
                            .max_pending_per_address = kConnections,
                            .max_attempts_per_address = 0};
  auto acceptor = Acceptor::make(Identity::generate(), nullptr, limits, q);
  tcp::acceptor listener(rt.executor());
  ASSERT_FALSE(base::open_socket(listener, tcp::v4()));
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen();
  const auto port = listener.local_endpoint().port();
  auto shutdown = std::make_shared<ShutdownWatch>(rt.executor(), false);
  auto loop =
      base::spawn(rt.executor(), accept_direct_loop(std::move(listener), acceptor, shutdown));

  const std::size_t children_before = watch.children();
  std::vector<tcp::socket> outgoing;
  auto connect_all = [&]() -> Task<std::string> {
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto connecting = transport::connect_tcp("127.0.0.1", port);
      auto connected = co_await std::move(connecting);
      if (!connected) co_return connected.error().display();
      outgoing.push_back(std::move(*connected));
    }
    co_return std::string();
  };
  ASSERT_EQ(run(rt, connect_all()), "");
  ASSERT_TRUE(eventually([&] { return acceptor->pending_permits()->available() == 0; }))
      << "every connection was taken and is pending";
  const std::size_t children_during = watch.children();
  ASSERT_TRUE(eventually([&] { return watch.children() >= children_during + 20; }));
  watch.stop();
  outgoing.clear();
  EXPECT_TRUE(eventually([&] { return acceptor->pending_permits()->available() == kConnections; }))
      << "the host's ends close with the controllers'";
  shutdown->set(true);
  run(rt, loop.join());

  EXPECT_GT(children_during, children_before)
      << "children were started while the connections were made";
  auto held = watch.held();
  EXPECT_TRUE(held.empty()) << held.size() << " sockets reached a child, e.g. " << *held.begin();
}

}  // namespace
}  // namespace qfh::admission
