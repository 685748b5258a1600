// The test relay as a program: it prints its relay line, writes its CA, serves until its input
// ends; a host registers through it with the real client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "qfh/rendezvous/client.hpp"
#include "qfh/transport/tls_config.hpp"
#include "test_paths.hpp"
#include "ws_echo_server.hpp"

extern char** environ;

namespace qfh::rendezvous {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Reads one line from `fd`, waiting at most `limit` in all.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

TEST(TestRelayProgram, ServesARegistrationAndStopsWhenItsInputEnds) {
  testing::TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  const std::string program = (qfh::testing::binary_dir() / "bin" / "qfh-test-relay").string();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {program, "--nook-id", "246813579", "--ca-out", ca};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  auto line = read_line(out[0], 10s);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("relay-line 127.0.0.1:", 0), 0u) << *line;
  const std::string relay_line = line->substr(std::string("relay-line ").size());

  {
    auto spec = transport::parse_relay_spec(relay_line);
    ASSERT_TRUE(spec);
    auto tls = transport::build_tls_client_config({ca});
    ASSERT_TRUE(tls);
    auto config = transport::build_relay_routes(*spec, *tls, std::nullopt, false);
    base::Runtime rt{1};
    auto events = std::make_shared<RelayEventQueue>(rt.executor(), kRelayEventQueueLen);
    auto identity = transport::Identity::generate();
    RelayTimings t;
    t.ping_period = 200ms;
    t.reply_silence = 1s;
    // Registered, and still registered after a few pings: the session ends only when the
    // queue closes at the next event.
    auto session = serve_relay_channel(config, identity, {}, events, t);
    auto ended = asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(session),
                                asio::use_future);
    auto first = asio::co_spawn(boost::asio::make_strand(rt.executor()), events->receive(),
                                asio::use_future);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto registered = first.get();
    ASSERT_TRUE(registered);
    EXPECT_EQ(std::get<RelayEvent::Registered>(registered->value).nook_id, 246813579u);
    EXPECT_EQ(ended.wait_for(700ms), std::future_status::timeout);
    ::close(in[1]);  // the end of its input stops the relay
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get().reason, "the connection to the relay was cut (network); reconnecting");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace qfh::rendezvous
