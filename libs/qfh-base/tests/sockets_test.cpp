#include "qfh/base/sockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "child_watch.hpp"
#include "run_task.hpp"

namespace qfh::base {
namespace {

namespace ip = asio::ip;
namespace local = asio::local;
using namespace std::chrono_literals;
using boost::system::error_code;
using qfh::testing::run_task;

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string link_of(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

ip::tcp::acceptor loopback_listener(Executor ex) {
  ip::tcp::acceptor listener(ex);
  EXPECT_FALSE(open_socket(listener, ip::tcp::v4()));
  listener.bind({ip::address_v4::loopback(), 0});
  listener.listen();
  return listener;
}

ip::tcp::resolver::results_type endpoints(std::initializer_list<ip::tcp::endpoint> list) {
  return ip::tcp::resolver::results_type::create(list.begin(), list.end(), "127.0.0.1", "");
}

TEST(Sockets, EveryKindIsMadeCloseOnExec) {
  Runtime rt(1);
  ip::tcp::socket tcp(rt.executor());
  ASSERT_FALSE(open_socket(tcp, ip::tcp::v4()));
  EXPECT_TRUE(close_on_exec(tcp.native_handle()));
  ip::udp::socket udp(rt.executor());
  ASSERT_FALSE(open_socket(udp, ip::udp::v4()));
  EXPECT_TRUE(close_on_exec(udp.native_handle()));
  EXPECT_EQ(udp.local_endpoint().protocol(), ip::udp::v4());
  ip::tcp::acceptor acceptor(rt.executor());
  ASSERT_FALSE(open_socket(acceptor, ip::tcp::v4()));
  EXPECT_TRUE(close_on_exec(acceptor.native_handle()));
  local::stream_protocol::acceptor unix_acceptor(rt.executor());
  ASSERT_FALSE(open_socket(unix_acceptor));
  EXPECT_TRUE(close_on_exec(unix_acceptor.native_handle()));

  // An open socket is not opened again, and the descriptor made for it does not stay behind.
  const int before = tcp.native_handle();
  const std::size_t fds = open_fds();
  EXPECT_EQ(open_socket(tcp, ip::tcp::v4()), asio::error::already_open);
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(tcp.native_handle(), before);
}

// While a thread starts children in a loop, connections are accepted and made; no child
// ever holds one. A socket left inheritable on purpose shows that the watch sees one.
TEST(Sockets, NoChildHoldsAnAcceptedOrOutgoingConnection) {
  constexpr int kConnections = 200;
  Runtime rt(2);
  qfh::testing::ChildWatch watch;  // first: the listener is one of the sockets watched
  auto listener = loopback_listener(rt.executor());
  const auto at = listener.local_endpoint();

  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  const std::string plain_link = link_of(plain);
  for (int i = 0; i < 5000 && !watch.seen(plain_link); ++i) std::this_thread::sleep_for(1ms);
  ::close(plain);
  ASSERT_TRUE(watch.seen(plain_link)) << "a child holds a socket made without close-on-exec";

  const std::size_t children_before = watch.children();
  std::vector<ip::tcp::socket> accepted, outgoing;
  std::vector<ip::udp::socket> datagrams;
  auto accepting = [&]() -> Task<error_code> {
    for (int i = 0; i < kConnections; ++i) {
      auto [ec, socket] = co_await accept_socket(listener);
      if (ec) co_return ec;
      accepted.push_back(std::move(socket));
    }
    co_return error_code{};
  };
  auto connecting = [&]() -> Task<error_code> {
    for (int i = 0; i < kConnections; ++i) {
      auto connect = connect_in_order(endpoints({at}));
      auto socket = co_await std::move(connect);
      if (!socket) co_return socket.error();
      outgoing.push_back(std::move(*socket));
      ip::udp::socket udp(co_await asio::this_coro::executor);
      if (auto ec = open_socket(udp, ip::udp::v4())) co_return ec;
      datagrams.push_back(std::move(udp));
    }
    co_return error_code{};
  };
  auto both = [&]() -> Task<std::pair<error_code, error_code>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = accepting();
    auto c = connecting();
    auto [accept_ec, connect_ec] = co_await (std::move(a) && std::move(c));
    co_return std::pair{accept_ec, connect_ec};
  };
  auto [accept_ec, connect_ec] = run_task(rt, both(), 30s);
  ASSERT_FALSE(accept_ec) << accept_ec.message();
  ASSERT_FALSE(connect_ec) << connect_ec.message();
  // A few more children while all of them are open.
  const std::size_t children_during = watch.children();
  for (int i = 0; i < 2000 && watch.children() < children_during + 20; ++i)
    std::this_thread::sleep_for(1ms);
  watch.stop();

  ASSERT_EQ(accepted.size(), std::size_t{kConnections});
  ASSERT_EQ(outgoing.size(), std::size_t{kConnections});
  EXPECT_GT(children_during, children_before)
      << "children were started while the connections were made";
  EXPECT_GE(watch.children(), children_during + 20);
  std::size_t marked = 0;
  for (auto& s : accepted) marked += close_on_exec(s.native_handle());
  for (auto& s : outgoing) marked += close_on_exec(s.native_handle());
  for (auto& s : datagrams) marked += close_on_exec(s.native_handle());
  EXPECT_EQ(marked, std::size_t{3 * kConnections});
  auto held = watch.held();
  held.erase(plain_link);
  EXPECT_TRUE(held.empty()) << held.size() << " sockets reached a child, e.g. " << *held.begin();
}

TEST(Sockets, AcceptOnALocalSocketAndItsEnds) {
  Runtime rt(1);
  char folder[] = "/tmp/qfh-sockets-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/s";
  local::stream_protocol::acceptor acceptor(rt.executor());
  ASSERT_FALSE(open_socket(acceptor));
  acceptor.bind(local::stream_protocol::endpoint(path));
  acceptor.listen(1);

  // Cancelled while nothing connects: the wait ends, and the acceptor still works.
  auto cancelled = [&]() -> Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto accept = accept_socket(acceptor);
    auto first = co_await (std::move(accept) || sleep_for(50ms));
    co_return first.index();
  };
  EXPECT_EQ(run_task(rt, cancelled()), 1u);
  // A task's result must be default-constructible: the socket comes in an optional.
  auto accept_one =
      [&]() -> Task<std::pair<error_code, std::optional<local::stream_protocol::socket>>> {
    auto [ec, socket] = co_await accept_socket(acceptor);
    co_return std::pair{ec, std::optional(std::move(socket))};
  };

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto [ec, accepted] = run_task(rt, accept_one());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(close_on_exec(accepted->native_handle()));
  ASSERT_EQ(::write(client, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(accepted->read_some(asio::buffer(&byte, 1)), 1u);
  EXPECT_EQ(byte, 'x');
  ::close(client);

  // A closed acceptor answers at once with its error.
  acceptor.close();
  auto [closed_ec, none] = run_task(rt, accept_one());
  EXPECT_TRUE(closed_ec);
  EXPECT_FALSE(none->is_open());
  std::filesystem::remove_all(folder);
}

TEST(Sockets, ConnectInOrderSkipsWhatRefusesAndReportsTheLastError) {
  Runtime rt(1);
  auto listener = loopback_listener(rt.executor());
  // A port that refuses: a listener's port after it was closed.
  ip::tcp::endpoint refused;
  {
    auto gone = loopback_listener(rt.executor());
    refused = gone.local_endpoint();
  }
  // A task's result must be default-constructible: the socket comes in an optional.
  auto connect = [](ip::tcp::resolver::results_type to)
      -> Task<std::pair<error_code, std::optional<ip::tcp::socket>>> {
    auto connecting = connect_in_order(std::move(to));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::pair{connected.error(), std::nullopt};
    co_return std::pair{error_code{}, std::optional(std::move(*connected))};
  };
  auto [ec, connected] = run_task(rt, connect(endpoints({refused, listener.local_endpoint()})));
  ASSERT_TRUE(connected) << ec.message();
  EXPECT_EQ(connected->remote_endpoint(), listener.local_endpoint());
  EXPECT_TRUE(close_on_exec(connected->native_handle()));

  auto [failed, no_socket] = run_task(rt, connect(endpoints({refused})));
  EXPECT_FALSE(no_socket);
  EXPECT_EQ(failed, asio::error::connection_refused);
  auto [none, nothing] = run_task(rt, connect(endpoints({})));
  EXPECT_FALSE(nothing);
  EXPECT_EQ(none, asio::error::host_not_found);
}

}  // namespace
}  // namespace qfh::base
