// The host process: its start-up failures through the real binary, and its start-up against the
// test relay in-process.
#include "qfh/service/host.hpp"

#include <gtest/gtest.h>

#include "file_size_limit.hpp"
#include "program_fixture.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/transport/identity.hpp"
#include "relay_controller.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "test_relay.hpp"

namespace qfh::service::testing {
namespace {

using namespace std::chrono_literals;

std::string bytes_text(const base::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.view().data()), bytes.view().size());
}

class HostStartTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::create_directories(data());
  }
  void identity() {
    write_file(data() / kIdentityFile, bytes_text(transport::Identity::generate().to_bytes()));
  }
  void relay(const std::string& line) {
    Settings s;
    s.relay = line;
    ASSERT_TRUE(save_settings(s, data()));
  }
  // Runs the host process; it must fail with `text`, and its log must say so.
  void expect_failure(const std::string& text, uid_t uid = 0) {
    auto r = run({"--host-process"}, uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "host stopped: " + text + "\n");
    EXPECT_EQ(r.out, "");
    const std::string log = read_file(data() / "logs" / "host.log");
    EXPECT_NE(log.find("ERROR qfh_service::host: host stopped e=\"" + text + "\""),
              std::string::npos)
        << log;
  }
};

TEST_F(HostStartTest, OnlyAsRoot) {
  fs::create_directories(data() / "logs");
  ASSERT_EQ(::chown((data() / "logs").c_str(), 65534, 65534), 0);
  identity();
  expect_failure("the host process runs only as root, started by the service", 65534);
}

TEST_F(HostStartTest, TheIdentity) {
  expect_failure(
      "no host identity (is unattended access set up?): No such file or directory (os error 2)");
  const std::string short_key(63, 'k');
  const auto refused = transport::Identity::from_bytes(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(short_key.data()), short_key.size()));
  ASSERT_FALSE(refused);
  write_file(data() / kIdentityFile, short_key);
  expect_failure(refused.error().display());
  fs::remove(data() / kIdentityFile);
  fs::create_directory(data() / kIdentityFile);
  expect_failure("no host identity (is unattended access set up?): not a regular file");
}

TEST_F(HostStartTest, TheAuditLogAndTheRelayLine) {
  identity();
  relay("127.0.0.1:1#00112233445566778899aabbccddeeff");
  fs::create_directory(data() / kAuditLogFile);
  const auto audit = audit::load_activity_log(data() / kAuditLogFile);
  ASSERT_FALSE(audit);
  expect_failure(audit.error().display());

  fs::remove(data() / kAuditLogFile);
  for (const std::string line :
       {"nonsense", "127.0.0.1:1#0011", "h:1,2,3,4,5,6#00112233445566778899aabbccddeeff"}) {
    relay(line);
    const auto resolved =
        transport::resolve_relay_and_proxy(transport::RelaySettings{line, "", std::nullopt, false});
    ASSERT_FALSE(resolved) << line;
    expect_failure(resolved.error());
  }
}

// No session reaches the runner in these tests.
SessionRunner refusing_runner(std::shared_ptr<HostProcessState>) {
  return
      [](admission::AdmittedSession) -> base::Task<std::expected<void, admission::SessionError>> {
        co_return std::unexpected(admission::SessionError::host_ended("not in this test"));
      };
}

// run_host_process spawned on `rt`; `ended` gives its error text, or nullopt for success.
struct SpawnedHost {
  SpawnedHost(base::Runtime& rt, HostProcessOptions options) {
    auto host = [](HostProcessOptions o,
                   std::promise<std::optional<std::string>>& done) -> base::Task<void> {
      auto running = run_host_process(std::move(o));
      auto result = co_await std::move(running);
      done.set_value(result ? std::nullopt : std::optional<std::string>(result.error()));
    };
    auto task = host(std::move(options), done);
    handle = base::spawn(rt.executor(), std::move(task));
  }
  std::promise<std::optional<std::string>> done;
  std::future<std::optional<std::string>> ended = done.get_future();
  base::TaskHandle handle;
};

// In-process against the test relay: a relay setting of white space takes the built-in line.
TEST(HostProcess, StartsOnTheBuiltInRelayAndReportsItsStatus) {
  LogLines log;
  qfh::testing::TempDir tmp;
  qfh::testing::TestRelay relay;
  qfh::testing::ScopedEnv ca("SSL_CERT_FILE", relay.ca_file().string());
  const auto identity = transport::Identity::generate();
  write_file(tmp.path() / kIdentityFile, bytes_text(identity.to_bytes()));
  Settings s;
  s.relay = " \t ";
  s.trusted = {"00112233445566778899aabbccddeeff", "not an id"};
  ASSERT_TRUE(save_settings(s, tmp.path()));

  base::Runtime rt(2, 2);
  HostProcessOptions options;
  options.data_dir = tmp.path();
  options.blocking = &rt.blocking_pool();
  options.sources.builtin_relay = relay.relay_line();
  options.relay.backoff_base = 100ms;
  options.relay.backoff_cap = 200ms;
  std::promise<std::shared_ptr<HostProcessState>> made_state;
  auto state_made = made_state.get_future();
  options.make_runner = [&made_state](std::shared_ptr<HostProcessState> made) {
    made_state.set_value(made);
    return refusing_runner(made);
  };
  SpawnedHost spawned(rt, std::move(options));
  auto& handle = spawned.handle;

  EXPECT_TRUE(log.wait_for("INFO qfh_service::host: unattended host starting host_id=" +
                           identity.device_id().to_hex() + " trusted=2 desktop=none\n"));
  EXPECT_TRUE(log.wait_for(
      "INFO qfh_service::host: reachable through the relay nook_id=\"123 456 789\"\n"));
  EXPECT_TRUE(relay.wait_for([](const auto& seen) { return seen.hosts_online == 1; }, 10s));
  const auto seen = relay.seen();
  ASSERT_EQ(seen.registers.size(), 1u);
  EXPECT_TRUE(seen.registers[0].empty());  // no direct addresses announced
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / kAuditLogFile));
  // What the sessions will share.
  ASSERT_EQ(state_made.wait_for(10s), std::future_status::ready);
  const auto state = state_made.get();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->host_id, identity.device_id());
  EXPECT_EQ(state->host_secret.view().size(), 32u);
  EXPECT_NE(state->attempts, nullptr);
  ASSERT_NE(state->audit, nullptr);
  EXPECT_TRUE(state->audit->has_file());
  const boost::asio::ip::udp::endpoint stun(boost::asio::ip::make_address("127.0.0.1"), 3478);
  EXPECT_EQ(state->stun, std::vector<boost::asio::ip::udp::endpoint>{stun});

  relay.reset_hosts();
  EXPECT_TRUE(log.wait_for("WARN qfh_service::host: relay offline; retrying why=\""));
  handle.stop();
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
  // Stopped from outside: no result, and the relay sees the host go.
  EXPECT_TRUE(relay.wait_for([](const auto& seen) { return seen.hosts_online == 0; }, 10s));
}

TEST(HostProcess, AnEmptyBuiltInLineIsAnUnusableRelayLine) {
  qfh::testing::TempDir tmp;
  write_file(tmp.path() / kIdentityFile, bytes_text(transport::Identity::generate().to_bytes()));
  base::Runtime rt(1, 1);
  HostProcessOptions options;
  options.data_dir = tmp.path();
  options.blocking = &rt.blocking_pool();
  options.sources.builtin_relay = "";
  options.make_runner = refusing_runner;
  const auto expected =
      transport::resolve_relay_and_proxy(transport::RelaySettings{}, options.sources);
  ASSERT_FALSE(expected);
  auto running = run_host_process(std::move(options));
  auto ended = qfh::testing::run_task(rt, std::move(running));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), expected.error());
}

// The outcome rule with the real engine: a session's error other than the audit log's is
// logged and the next session is served; an audit-log failure ends the process with its text.
TEST(HostProcess, SessionOutcomesWithTheEngine) {
  LogLines log;
  qfh::testing::TempDir tmp;
  qfh::testing::TestRelay relay;
  qfh::testing::ScopedEnv ca("SSL_CERT_FILE", relay.ca_file().string());
  const auto identity = transport::Identity::generate();
  const auto controller = transport::Identity::generate();
  write_file(tmp.path() / kIdentityFile, bytes_text(identity.to_bytes()));
  Settings s;
  s.relay = relay.relay_line();
  s.trusted = {controller.device_id().to_hex()};
  ASSERT_TRUE(save_settings(s, tmp.path()));

  base::Runtime rt(2, 2);
  HostProcessOptions options;
  options.data_dir = tmp.path();
  options.blocking = &rt.blocking_pool();
  options.display = "nowhere:0";  // neither capture nor input: the pattern and the discarding sink
  options.capture = {2, 1ms};
  SpawnedHost spawned(rt, std::move(options));
  auto& handle = spawned.handle;
  auto& ended = spawned.ended;
  ASSERT_TRUE(log.wait_for("reachable through the relay"));

  auto join = [&] {
    auto joining = join_host(relay.config(), controller);
    return qfh::testing::run_task(rt, std::move(joining), 30s);
  };
  auto say = [&](SecureChannel& channel, ChannelMessage m) {
    auto sending = send(channel, std::move(m));
    return qfh::testing::run_task(rt, std::move(sending));
  };

  // A Hello before the consent request: the session fails, the process goes on.
  {
    auto channel = join();
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_TRUE(say(*channel, ChannelMessage{msg::Hello::current(controller.device_id())}));
    EXPECT_TRUE(log.wait_for("WARN qfh_service::host: session ended with an error e=\"" +
                             admission::SessionError::unexpected_packet().display() + "\"\n"));
  }
  // The next session is served.
  {
    auto channel = join();
    ASSERT_TRUE(channel) << channel.error();
    const Permissions view{true, false, false, false, false, false};
    ASSERT_TRUE(say(*channel, ChannelMessage{msg::ConsentRequest{controller.device_id(), view}}));
    auto waiting = consent_result(*channel);
    auto granted = qfh::testing::run_task(rt, std::move(waiting), 30s);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->granted, view);
    ASSERT_TRUE(say(*channel, ChannelMessage{msg::Bye{"done"}}));
    EXPECT_TRUE(log.wait_for("INFO qfh_service::host: session ended controller=" +
                             controller.device_id().to_hex()));
  }
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

  // The audit log cannot grow: the next session's first record fails and ends the process.
  {
    qfh::testing::FileSizeLimit full(fs::file_size(tmp.path() / kAuditLogFile));
    auto channel = join();
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_TRUE(
        say(*channel, ChannelMessage{msg::ConsentRequest{controller.device_id(), Permissions{}}}));
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  }
  const auto error = ended.get();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("File too large"), std::string::npos) << *error;
  EXPECT_EQ(log.count("session ended with an error"), 1u);
  EXPECT_TRUE(eventually([&] { return handle.finished(); }));
  // The process's tasks ended with it: the relay sees the host go.
  EXPECT_TRUE(relay.wait_for([](const auto& seen) { return seen.hosts_online == 0; }, 10s));
}

}  // namespace
}  // namespace qfh::service::testing
