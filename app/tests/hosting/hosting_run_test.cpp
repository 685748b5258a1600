// Hosting on and off, the relay status watcher and whole hosted sessions: the real listener,
// acceptors and host session engine against a controller on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "controller_driver.hpp"
#include "eventually.hpp"
#include "hosting/hosting_threads.hpp"
#include "hosting/hosting.hpp"
#include "loopback.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/framed.hpp"
#include "relay/test_relay.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"

extern char** environ;

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using qfh::testing::free_port;
using test_support::FakeApp;
using test_support::hosting_threads;
using transport::ChannelMessage;
using transport::DeviceId;
using transport::Permissions;
namespace M = transport::msg;

// The shared poll with this file's bound and a 5 ms step.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  return qfh::testing::eventually(condition, limit, 5ms);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A relay whose registration the test drives: it posts the events the test hands it and
// ends with the hosting run's shutdown.
class ScriptedRelay final : public admission::RelayLink {
 public:
  base::Task<void> run_registration(std::shared_ptr<admission::RelayEventQueue> events,
                                    std::shared_ptr<admission::ShutdownWatch> shutdown) override {
    {
      std::lock_guard lock(mutex_);
      events_ = events;
    }
    ++registrations;
    const auto seen = shutdown->version();
    (void)co_await shutdown->changed(seen);
    ended = true;
  }
  base::Task<std::expected<std::unique_ptr<transport::ByteStream>, std::string>> join(
      admission::RelayJoinToken) override {
    co_return std::unexpected(std::string("no joins here"));
  }
  bool post(admission::RelayEvent event) {
    if (!eventually([&] {
          std::lock_guard lock(mutex_);
          return events_ != nullptr;
        }))
      return false;
    std::lock_guard lock(mutex_);
    return events_->try_send(std::move(event));
  }
  std::atomic<int> registrations{0};
  std::atomic<bool> ended{false};
  std::vector<ip::tcp::endpoint> announced;

 private:
  std::mutex mutex_;
  std::shared_ptr<admission::RelayEventQueue> events_;
};

transport::RelayConfig scripted_relay_config() {
  transport::RelayConfig c;
  c.spec.host = "relay.test";
  c.routes = std::make_shared<const std::vector<transport::RelayRoute>>(
      std::vector<transport::RelayRoute>{{443, std::nullopt}});
  c.remembered = std::make_shared<std::atomic<std::size_t>>(0);
  return c;
}

class HostingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_before_ = hosting_threads();
    char tmpl[] = "/tmp/qfh-hostrun-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    appdata_.emplace("APPDATA", dir_.string());
    app_ = std::make_shared<FakeApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    HostSettings settings;
    settings.port = free_port();
    state().host_settings.set(settings);
    deps_.runtime = &runtime_;
    deps_.relay_link = [this](transport::RelayConfig, transport::Identity,
                              std::vector<ip::tcp::endpoint> lan) {
      relay_->announced = lan;
      return relay_;
    };
    deps_.timings.consent_wait = 10s;
    deps_.timings.status_query.deadline = 2s;
    handler_ = make_invoke_handler(app_, &runtime_);
  }
  void TearDown() override {
    stop_accepting(*app_, state());
    // The hosting thread's accept loop runs on this fixture's runtime and holds the state; it
    // must end before the runtime goes, or the state dies with channels of a runtime being torn
    // down.
    EXPECT_TRUE(eventually([&] { return hosting_threads() <= threads_before_; }))
        << "the hosting thread ends";
    fs::remove_all(dir_);
  }

  AppState& state() { return *app_->app_state; }
  fs::path data() const { return dir_ / "QuillFernHarbor"; }
  std::uint16_t port() { return host_settings_snapshot(state()).port; }
  bool hosting() {
    return state().hosting_runtime.with(
        [](const std::optional<HostingRuntime>& r) { return r.has_value(); });
  }
  std::vector<std::string> activity_texts() {
    Json entries = activity_log_view(state().activity)["entries"];
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)["text"]);
    return out;
  }
  // Another program on this machine may take the free port first: a new one is tried then,
  // unless the test holds the port itself.
  std::expected<HostStatus, std::string> start() {
    for (int attempt = 0;; ++attempt) {
      auto r = qfh::testing::run_task(runtime_, start_accepting(app_, state(), deps_), 30s);
      if (r || port_held_ || attempt == 3 ||
          r.error().find("Address already in use") == std::string::npos)
        return r;
      HostSettings s = host_settings_snapshot(state());
      s.port = free_port();
      state().host_settings.set(s);
    }
  }
  // Another program listening on the host's port. It binds a port of its own first, which then
  // becomes the host's, so no other test on the machine can take that port in between.
  ip::tcp::acceptor hold_port(asio::io_context& io) {
    ip::tcp::acceptor taken(io, ip::tcp::endpoint(ip::address_v4::any(), 0));
    HostSettings s = host_settings_snapshot(state());
    s.port = taken.local_endpoint().port();
    state().host_settings.set(s);
    port_held_ = true;
    return taken;
  }
  void use_relay() {
    state().network_state.with([](NetworkState& n) { n.relay = scripted_relay_config(); });
  }
  fs::path service_program(const std::string& body) {
    const fs::path program = dir_ / "qfh-service";
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // The port can be bound again: the direct listener is gone.
  bool port_released(std::uint16_t p) {
    return eventually([&] {
      asio::io_context io;
      boost::system::error_code ec;
      ip::tcp::acceptor a(io);
      a.open(ip::tcp::v4(), ec);
      a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
      a.bind(ip::tcp::endpoint(ip::address_v4::any(), p), ec);
      return !ec;
    });
  }
  std::pair<bool, std::string> call(const std::string& name, Json args = Json::object()) {
    struct Answer {
      std::atomic<bool> got{false};
      bool ok = false;
      std::string payload;
    };
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, shell::Payload(std::move(args)), "main",
                  shell::Reply([answer](bool ok, std::string p) {
                    answer->ok = ok;
                    answer->payload = std::move(p);
                    answer->got = true;
                  })};
    EXPECT_TRUE(handler_(c)) << name;
    for (int i = 0; i < 5000 && !answer->got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got) << name;
    if (!answer->ok) return {false, Json::parse(answer->payload).get<std::string>()};
    return {true, answer->payload};
  }

  int threads_before_ = 0;
  fs::path dir_;
  std::optional<qfh::testing::ScopedEnv> appdata_;
  base::Runtime runtime_{2, 2};
  std::shared_ptr<FakeApp> app_;
  std::shared_ptr<ScriptedRelay> relay_ = std::make_shared<ScriptedRelay>();
  bool port_held_ = false;
  HostingDeps deps_;
  shell::InvokeHandler handler_;
};

// ---- start and stop ----

TEST_F(HostingRun, StartTwiceAndStop) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->listening, "0.0.0.0:" + std::to_string(port()));
  EXPECT_EQ(started->relay_state, "off");
  EXPECT_EQ(hosting_threads(), 1);
  EXPECT_TRUE(host_settings_snapshot(state()).resume);
  const std::string file = read_text(data() / kHostSettingsFile);
  EXPECT_NE(file.find("\"resume\": true"), std::string::npos);
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Started accepting connections on port " +
                                                        std::to_string(port())}));
  EXPECT_EQ(app_->payloads(kHostStatusEvent).size(), 1u);

  // Already hosting: the status, nothing else.
  fs::remove(data() / kHostSettingsFile);
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *started);
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile));
  EXPECT_EQ(activity_texts().size(), 1u);
  EXPECT_EQ(app_->payloads(kHostStatusEvent).size(), 1u);

  auto stopped = call("stop_hosting");
  ASSERT_TRUE(stopped.first);
  EXPECT_EQ(Json::parse(stopped.second)["listening"], nullptr);
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(host_settings_snapshot(state()).resume);
  EXPECT_NE(read_text(data() / kHostSettingsFile).find("\"resume\": false"), std::string::npos);
  EXPECT_EQ(activity_texts().back(), "Stopped accepting connections");
  EXPECT_TRUE(port_released(port()));
  EXPECT_TRUE(eventually([] { return hosting_threads() == 0; }))
      << "the accept loop ends after a stop";
}

// A process started while hosting (a web process of the page, a helper) must not keep a copy
// of the listener: after a stop the port is free although that child still runs.
TEST_F(HostingRun, AChildStartedWhileHostingDoesNotKeepThePort) {
  ASSERT_TRUE(start());
  char sleep_arg[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(call("stop_hosting").first);
  EXPECT_TRUE(port_released(port()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(HostingRun, StopWhileOff) {
  auto [reply, wait] = base::OneShot<ConsentAnswer>::make(runtime_.executor());
  state().pending_consent.set(PendingConsent{std::move(reply), DeviceId{}});
  auto stop = std::make_shared<HostedStop>(runtime_.executor());
  state().hosted_stop.set(stop);
  HostStatus status = stop_accepting(*app_, state());
  EXPECT_EQ(status.listening, std::nullopt);
  EXPECT_TRUE(wait.closed()) << "the open prompt ends refused";
  EXPECT_TRUE(stop->stopped()) << "a hosted session is told to end";
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile));
  EXPECT_TRUE(activity_texts().empty());
  EXPECT_EQ(app_->payloads(kHostStatusEvent).size(), 1u);
}

TEST_F(HostingRun, RefusedWhileTheServiceHosts) {
  const std::string refusal =
      "Unattended access (lock screen) hosts this computer now. Turn it off in \n"
      "                    Security to host from the app instead.";
  ASSERT_EQ(refusal.size(), 131u);
  // A service that is installed but stopped does not stand in the way.
  deps_.service_program =
      service_program(R"(echo '{"installed":true,"running":false,"trusted":[]}')");
  ASSERT_TRUE(start());
  deps_.service_program =
      service_program(R"(echo '{"installed":true,"running":true,"trusted":[]}')");
  EXPECT_EQ(start(), (std::expected<HostStatus, std::string>(std::unexpected(refusal))))
      << "also while hosting";
  stop_accepting(*app_, state());
  EXPECT_EQ(start(), (std::expected<HostStatus, std::string>(std::unexpected(refusal))));
  EXPECT_FALSE(hosting());
  // A service that hangs is stopped at the bound and counts as not running.
  deps_.service_program = service_program("exec sleep 60");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(start());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

TEST_F(HostingRun, PortTaken) {
  asio::io_context io;
  auto taken = hold_port(io);
  HostSettings before = host_settings_snapshot(state());

  // LAN only: the bind error, nothing changed.
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot accept connections on port " + std::to_string(port()) +
                                 ": Address already in use");
  EXPECT_FALSE(hosting());
  EXPECT_EQ(host_settings_snapshot(state()), before);
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile));
  EXPECT_TRUE(activity_texts().empty());

  // With a relay: through the relay only, with the warning.
  use_relay();
  ::testing::internal::CaptureStderr();
  auto started = start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->listening, std::nullopt);
  EXPECT_EQ(started->relay_state, "connecting");
  EXPECT_EQ(err, "warning: no direct listener on port " + std::to_string(port()) +
                     " (Address already in use); relay only\n");
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Started accepting connections through the relay"}));
  ASSERT_TRUE(eventually([&] { return relay_->registrations.load() == 1; }));
  EXPECT_TRUE(relay_->announced.empty()) << "no listener, no LAN addresses";
  stop_accepting(*app_, state());
  EXPECT_TRUE(eventually([&] { return relay_->ended.load(); }))
      << "the registration ends with hosting";
}

TEST_F(HostingRun, UnwritableSettingsStillStart) {
  // The data folder is a file: no settings can be saved.
  std::ofstream(data()) << "not a folder";
  ::testing::internal::CaptureStderr();
  auto started = start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(hosting());
  EXPECT_FALSE(host_settings_snapshot(state()).resume) << "memory follows only a saved file";
  EXPECT_EQ(err.rfind("warning: cannot remember that hosting is on: ", 0), 0u) << err;
  ::testing::internal::CaptureStderr();
  stop_accepting(*app_, state());
  const std::string stop_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop_err.rfind("warning: cannot remember that hosting is off: ", 0), 0u) << stop_err;
  EXPECT_FALSE(hosting());
}

TEST_F(HostingRun, TwoStartsAtOnceMakeOneListener) {
  auto a = asio::co_spawn(asio::make_strand(runtime_.executor()),
                          start_accepting(app_, state(), deps_), asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(runtime_.executor()),
                          start_accepting(app_, state(), deps_), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  // The loser either found the winner stored or lost the bind to it.
  const std::string bind_error =
      "cannot accept connections on port " + std::to_string(port()) + ": Address already in use";
  EXPECT_TRUE(ra || rb);
  for (auto* r : {&ra, &rb}) {
    if (!*r) {
      EXPECT_EQ(r->error(), bind_error);
    }
  }
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{"Started accepting connections on port " +
                                                        std::to_string(port())}));
  EXPECT_TRUE(hosting());
}

TEST_F(HostingRun, ResumeAtLoginWithThePortTaken) {
  asio::io_context io;
  auto taken = hold_port(io);
  ::testing::internal::CaptureStderr();
  qfh::testing::run_task(runtime_, [&]() -> base::Task<int> {
    auto resume = resume_hosting_at_login(app_, deps_);
    co_await std::move(resume);
    co_return 0;
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: hosting did not resume at login: cannot accept connections on port " +
                     std::to_string(port()) + ": Address already in use\n");
  EXPECT_FALSE(hosting());
}

// ---- the relay status ----

TEST_F(HostingRun, RelayStatusThroughTheScriptedRelay) {
  use_relay();
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->relay_state, "connecting");
  EXPECT_EQ(relay_->announced, listen_addresses(ip::tcp::endpoint(ip::address_v4::any(), port())))
      << "the listener's LAN addresses are announced";
  ASSERT_TRUE(relay_->post(admission::RelayEvent{admission::RelayEvent::Registered{123045006}}));
  ASSERT_TRUE(eventually([&] {
    auto s = app_->payloads(kHostStatusEvent);
    return !s.empty() && s.back()["relay_state"] == "online";
  }));
  Json online = app_->payloads(kHostStatusEvent).back();
  EXPECT_EQ(online["nook_id"], "123 045 006");
  EXPECT_EQ(online["relay_route"], "port 443");
  ASSERT_TRUE(
      relay_->post(admission::RelayEvent{admission::RelayEvent::Lost{"the relay went away"}}));
  ASSERT_TRUE(eventually([&] {
    auto s = app_->payloads(kHostStatusEvent);
    return s.back()["relay_state"] == "offline";
  }));
  EXPECT_EQ(app_->payloads(kHostStatusEvent).back()["relay_detail"], "the relay went away");
}

TEST(RelayStatusWatcher, ChangesBetweenTwoLooksFoldIntoOne) {
  base::Runtime rt(1, 1);
  auto app = std::make_shared<FakeApp>();
  app->app_state = std::make_shared<AppState>(rt.executor(), transport::Identity::generate(), true);
  asio::io_context io;
  auto status = std::make_shared<RelayStatusWatch>(io.get_executor(), RelayStatus{});
  auto relayed_done = std::make_shared<base::Watch<bool>>(io.get_executor(), false);
  base::TaskHandle relayed = base::spawn(
      io.get_executor(), [](std::shared_ptr<base::Watch<bool>> done) -> base::Task<void> {
        (void)co_await done->changed(0);
      }(relayed_done));
  base::TaskHandle watcher =
      base::spawn(io.get_executor(), watch_relay_status(app, status, relayed));
  io.poll();
  EXPECT_EQ(app->payloads(kHostStatusEvent).size(), 0u);
  status->set(RelayStatus{RelayStatus::Online{123045006}});
  status->set(RelayStatus{RelayStatus::Offline{"gone"}});
  io.poll();
  EXPECT_EQ(app->payloads(kHostStatusEvent).size(), 1u);
  status->set(RelayStatus{RelayStatus::Connecting{}});
  io.poll();
  EXPECT_EQ(app->payloads(kHostStatusEvent).size(), 2u);
  // The relayed acceptor ends: so does the watcher.
  relayed_done->set(true);
  io.poll();
  EXPECT_TRUE(watcher.finished());
}

TEST_F(HostingRun, OnlineAtTheTestRelay) {
  qfh::testing::TestRelay relay({.nook_ids = {123456789}});
  state().network_state.with([&](NetworkState& n) { n.relay = relay.config(); });
  deps_ = HostingDeps::standard(runtime_);
  deps_.service_program = std::nullopt;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] {
    auto s = app_->payloads(kHostStatusEvent);
    return !s.empty() && s.back()["relay_state"] == "online";
  }));
  Json online = app_->payloads(kHostStatusEvent).back();
  EXPECT_EQ(online["nook_id"], "123 456 789");
  EXPECT_TRUE(online["relay_route"].is_string());
  EXPECT_EQ(online["listening"], "0.0.0.0:" + std::to_string(port()));
  auto registers = relay.seen().registers;
  ASSERT_FALSE(registers.empty());
  stop_accepting(*app_, state());
  EXPECT_TRUE(relay.wait_for(
      [](const qfh::testing::TestRelay::Seen& s) { return s.hosts_online == 0; }, 20s));
}

// ---- whole hosted sessions ----

// A controller on loopback: TCP, the handshake with its own identity, then the driver. `fd`,
// when given, gets the descriptor of its connection.
std::unique_ptr<qfh::testing::ControllerDriver> connect_controller(
    base::Runtime& rt, std::uint16_t port, const transport::Identity& identity,
    const DeviceId& host, int* fd = nullptr) {
  auto task = [&]() -> base::Task<std::optional<transport::SecureChannel>> {
    // The socket belongs to the runtime, not to this task's strand: the driver uses it from
    // tasks of its own.
    ip::tcp::socket socket(rt.executor());
    boost::system::error_code ec;
    co_await socket.async_connect(ip::tcp::endpoint(ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    if (fd) *fd = socket.native_handle();
    auto stream = transport::PathStream::tcp(std::move(socket));
    auto shake = transport::secure_handshake(std::move(stream), identity);
    auto channel = co_await std::move(shake);
    if (!channel) co_return std::nullopt;
    co_return std::move(*channel);
  };
  auto channel = qfh::testing::run_task(rt, task());
  if (!channel) return nullptr;
  return std::make_unique<qfh::testing::ControllerDriver>(rt, std::move(*channel), host);
}

class HostedSessionEndToEnd : public HostingRun {
 protected:
  void SetUp() override {
    HostingRun::SetUp();
    // No display here: the probe fails and control is never granted.
    display_.emplace("DISPLAY", std::nullopt);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
  }
  // Connects and asks for consent; the prompt is open when this returns.
  std::unique_ptr<qfh::testing::ControllerDriver> ask(Permissions requested, int* fd = nullptr) {
    auto driver =
        connect_controller(runtime_, port(), controller_, state().identity->device_id(), fd);
    if (!driver) return nullptr;
    driver->send(M::ConsentRequest{controller_.device_id(), requested});
    const bool open = eventually([&] {
      return state().pending_consent.with([&](const std::optional<PendingConsent>& p) {
        return p && p->controller == controller_.device_id();
      });
    });
    EXPECT_TRUE(open);
    return driver;
  }
  // The arguments of an answer to the prompt that is open (number 0 when none is).
  Json consent_answer(const std::string& controller, bool allow, bool remember) {
    const std::uint64_t prompt = state().pending_consent.with(
        [](const std::optional<PendingConsent>& p) { return p ? p->prompt : 0; });
    return Json{
        {"controller", controller}, {"prompt", prompt}, {"allow", allow}, {"remember", remember}};
  }
  std::optional<Permissions> consent_result(qfh::testing::ControllerDriver& driver) {
    auto answer = driver.read(20s);
    if (!answer) return std::nullopt;
    auto* m = std::get_if<ChannelMessage>(&answer->value);
    auto* r = m ? std::get_if<M::ConsentResult>(&m->value) : nullptr;
    if (!r) return std::nullopt;
    return r->granted;
  }
  bool no_session() {
    return eventually([&] {
      return !state().hosted_session.get().has_value() && !state().hosted_stop.get() &&
             !state().host_chat_sender.get().sender;
    });
  }

  transport::Identity controller_ = transport::Identity::generate();
  std::optional<qfh::testing::ScopedEnv> display_;
};

TEST_F(HostedSessionEndToEnd, ConsentChatAndEndByTheHost) {
  auto driver = ask(Permissions{true, true, false, true, false, false});
  ASSERT_TRUE(driver);
  const std::string hex = controller_.device_id().to_hex();
  auto request = app_->payloads(kConsentRequestEvent);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0]["control"], false) << "no display: no control";
  EXPECT_EQ(request[0]["files"], true);
  ASSERT_EQ(call("answer_consent", consent_answer(hex, true, false)).second, "null");
  auto granted = consent_result(*driver);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, (Permissions{true, false, false, true, false, false}));
  EXPECT_EQ(app_->payloads(kConsentClosedEvent), (std::vector<Json>{Json(hex)}));
  driver->start_reading();
  driver->post(ChannelMessage{M::Hello::current(controller_.device_id())});
  ASSERT_TRUE(eventually([&] { return state().hosted_session.get().has_value(); }));
  auto created = app_->on_windows([](test_support::FakeWindows& w) { return w.created; });
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0].label, "indicator");

  // Chat both ways.
  driver->post(ChannelMessage{M::Chat{7, "hello host"}});
  ASSERT_TRUE(eventually([&] { return !app_->payloads(kHostChatEvent).empty(); }));
  Json in = app_->payloads(kHostChatEvent).front();
  EXPECT_EQ(in["kind"], "message");
  EXPECT_EQ(in["text"], "hello host");
  auto sent = call("host_chat_send", Json{{"text", "hello controller"}});
  ASSERT_TRUE(sent.first) << sent.second;
  const std::uint32_t id = std::stoul(sent.second);
  ASSERT_TRUE(driver->wait_until([&] {
    for (const auto& c : driver->all_of<M::Chat>())
      if (c.text == "hello controller" && c.message_id == id) return true;
    return false;
  }));
  driver->post(ChannelMessage{M::ChatAck{id}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : app_->payloads(kHostChatEvent))
      if (e["kind"] == "delivered" && e["id"] == id) return true;
    return false;
  }));

  // Ended on the host: the controller is told, the slots empty, the windows close.
  const std::size_t statuses = app_->payloads(kHostStatusEvent).size();
  ASSERT_EQ(call("end_hosted_session").second, "null");
  ASSERT_TRUE(driver->wait_until([&] {
    for (const auto& b : driver->all_of<M::Bye>())
      if (b.reason == "sharing was stopped on the host") return true;
    return false;
  }));
  ASSERT_TRUE(no_session());
  EXPECT_EQ(call("host_chat_send", Json{{"text", "late"}}),
            (std::pair<bool, std::string>{false, "no session is being hosted"}));
  ASSERT_TRUE(eventually([&] { return app_->payloads(kHostStatusEvent).size() == statuses + 1; }));
  EXPECT_EQ(app_->payloads(kHostStatusEvent).back()["active"], nullptr);
  auto log = app_->on_windows([](test_support::FakeWindows& w) { return w.log; });
  auto close_indicator = std::find(log.begin(), log.end(), "close indicator");
  auto close_session = std::find(log.begin(), log.end(), "close session");
  ASSERT_NE(close_indicator, log.end());
  ASSERT_NE(close_session, log.end());
  EXPECT_LT(close_indicator, close_session);
  EXPECT_TRUE(hosting()) << "hosting goes on";
}

TEST_F(HostedSessionEndToEnd, StopHostingDuringASession) {
  auto driver = ask(Permissions{true, false, false, false, false, false});
  ASSERT_TRUE(driver);
  ASSERT_EQ(
      call("answer_consent", consent_answer(controller_.device_id().to_hex(), true, false)).second,
      "null");
  ASSERT_TRUE(consent_result(*driver));
  driver->start_reading();
  driver->post(ChannelMessage{M::Hello::current(controller_.device_id())});
  ASSERT_TRUE(eventually([&] { return state().hosted_session.get().has_value(); }));
  auto stopped = call("stop_hosting");
  ASSERT_TRUE(stopped.first);
  ASSERT_TRUE(driver->wait_for<M::Bye>());
  ASSERT_TRUE(no_session());
  EXPECT_FALSE(hosting());
  EXPECT_TRUE(port_released(port()));
  EXPECT_TRUE(eventually([] { return hosting_threads() == 0; })) << "the thread finishes";
  // A refused prompt: the controller hears no, and hosting can start again.
  ASSERT_TRUE(start());
  auto second = ask(Permissions{true, false, false, false, false, false});
  ASSERT_TRUE(second);
  ASSERT_EQ(
      call("answer_consent", consent_answer(controller_.device_id().to_hex(), false, false)).second,
      "null");
  auto answer = second->read(20s);
  ASSERT_TRUE(answer);
  auto* m = std::get_if<ChannelMessage>(&answer->value);
  ASSERT_TRUE(m);
  auto* r = std::get_if<M::ConsentResult>(&m->value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->granted, std::nullopt);
}

// The controller goes away while the prompt waits: the prompt closes at once, the request is
// logged as cancelled (nobody refused it), and nothing claims a session.
TEST_F(HostedSessionEndToEnd, AControllerThatLeavesClosesThePrompt) {
  auto driver = ask(Permissions{true, true, false, true, false, false});
  ASSERT_TRUE(driver);
  const std::string hex = controller_.device_id().to_hex();
  ASSERT_EQ(app_->payloads(kConsentRequestEvent).size(), 1u);
  const auto left = std::chrono::steady_clock::now();
  driver->close();
  ASSERT_TRUE(eventually(
      [&] { return app_->payloads(kConsentClosedEvent) == std::vector<Json>{Json(hex)}; }, 2s))
      << "the prompt closes within 2 s";
  EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
  EXPECT_FALSE(state().pending_consent.with(
      [](const std::optional<PendingConsent>& p) { return p.has_value(); }));
  ASSERT_TRUE(no_session());
  const std::string cancelled = "Request cancelled by " + hex.substr(0, 6) + " before an answer";
  EXPECT_TRUE(eventually([&] {
    const auto lines = activity_texts();
    return std::find(lines.begin(), lines.end(), cancelled) != lines.end();
  })) << "the log says what happened";
  for (const auto& line : activity_texts())
    EXPECT_EQ(line.find("Consent denied"), std::string::npos) << line;
  // An answer now finds no prompt and admits nobody.
  ASSERT_EQ(call("answer_consent", consent_answer(hex, true, false)).second, "null");
  EXPECT_FALSE(state().hosted_session.get().has_value());
  for (const auto& line : activity_texts()) {
    EXPECT_EQ(line.find("Consent granted"), std::string::npos) << line;
    EXPECT_EQ(line.find("Hosted session started"), std::string::npos) << line;
  }
  EXPECT_TRUE(app_->on_windows([](test_support::FakeWindows& w) { return w.created; }).empty())
      << "no indicator for a session that did not start";
  EXPECT_TRUE(hosting()) << "hosting goes on";
}

// While a session is hosted, a second controller (this app's own connect, as a user starts
// it) is declined as busy and reads so, in its answer and in its activity log, not as a
// refusal; the running session goes on.
TEST_F(HostedSessionEndToEnd, ASecondControllerReadsThatTheHostIsBusy) {
  auto driver = ask(Permissions{true, false, false, false, false, false});
  ASSERT_TRUE(driver);
  ASSERT_EQ(
      call("answer_consent", consent_answer(controller_.device_id().to_hex(), true, false)).second,
      "null");
  ASSERT_TRUE(consent_result(*driver));
  driver->start_reading();
  driver->post(ChannelMessage{M::Hello::current(controller_.device_id())});
  ASSERT_TRUE(eventually([&] { return state().hosted_session.get().has_value(); }));

  const std::string addr = "127.0.0.1:" + std::to_string(port());
  auto second =
      call("connect_session", Json{{"addr", addr}, {"viewOnly", true}, {"relayOnly", false}});
  EXPECT_FALSE(second.first);
  const std::string busy = "the host is busy with another session";
  EXPECT_NE(second.second.find(busy), std::string::npos) << second.second;
  EXPECT_EQ(second.second.find("declined"), std::string::npos) << second.second;
  const std::string logged = "Connection to " + addr + " failed: " + busy;
  EXPECT_TRUE(eventually([&] {
    const auto lines = activity_texts();
    return std::find(lines.begin(), lines.end(), logged) != lines.end();
  })) << "the controller's log says so too";
  EXPECT_TRUE(state().hosted_session.get().has_value()) << "the running session goes on";
}

// Holds both workers of the fixture's runtime until dropped: what reaches the host meanwhile
// waits there, and the host sees it all at once when the hold ends.
class RuntimeHold {
 public:
  explicit RuntimeHold(base::Runtime& rt) {
    auto release = release_.get_future().share();
    for (int i = 0; i < kWorkers; ++i)
      asio::post(rt.executor(), [held = held_, release] {
        ++*held;
        release.wait();
      });
    for (int i = 0; i < 5000 && *held_ < kWorkers; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*held_, kWorkers) << "both workers are held";
  }
  ~RuntimeHold() { release_.set_value(); }
  RuntimeHold(const RuntimeHold&) = delete;
  RuntimeHold& operator=(const RuntimeHold&) = delete;

 private:
  static constexpr int kWorkers = 2;  // the fixture's runtime_
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
};

// The answer "allow and remember" and the controller's end reach the host together, in either
// order. Whatever the session records, the app follows it: a consent recorded as refused leaves
// no session, no indicator and no trusted device; a session recorded as started has them.
TEST_F(HostedSessionEndToEnd, AnAnswerMeetingTheControllersEndFollowsWhatTheSessionRecords) {
  for (bool answer_first : {true, false}) {
    SCOPED_TRACE(answer_first ? "the answer, then the end" : "the end, then the answer");
    state().host_settings.with([](HostSettings& s) { s.unattended = false; });
    controller_ = transport::Identity::generate();
    const std::string hex = controller_.device_id().to_hex();
    const std::size_t windows_before =
        app_->on_windows([](test_support::FakeWindows& w) { return w.created.size(); });
    int fd = -1;
    auto driver = ask(Permissions{true, false, false, false, false, false}, &fd);
    ASSERT_TRUE(driver);
    ASSERT_GE(fd, 0);
    {
      RuntimeHold hold(runtime_);
      auto end = [&] { ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0); };
      auto answer = [&] {
        ASSERT_EQ(call("answer_consent", consent_answer(hex, true, true)).second, "null");
      };
      if (answer_first) {
        answer();
        end();
      } else {
        end();
        answer();
      }
    }
    ASSERT_TRUE(no_session());
    const auto lines = activity_texts();
    auto logged = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const bool denied = logged("Consent denied for " + hex.substr(0, 6));
    const bool started = logged("Hosted session started");
    SCOPED_TRACE(::testing::PrintToString(lines));
    EXPECT_FALSE(denied && started);
    const HostSettings now = host_settings_snapshot(state());
    const bool trusted =
        std::find(now.trusted.begin(), now.trusted.end(), hex) != now.trusted.end();
    EXPECT_EQ(trusted, started) << "trusted only for a session that started";
    EXPECT_EQ(now.unattended, started);
    const std::size_t windows =
        app_->on_windows([](test_support::FakeWindows& w) { return w.created.size(); });
    EXPECT_EQ(windows > windows_before, started) << "an indicator only for a session that started";
    std::printf("%s: %s\n", answer_first ? "answer first" : "end first",
                started  ? "the session started"
                : denied ? "recorded as refused"
                         : "ended before a record");
    state().activity.with_log([](audit::AuditLog& log) { log = audit::AuditLog(); });
    driver.reset();
  }
  EXPECT_TRUE(hosting()) << "hosting goes on";
}

// A screen that can be captured but takes no injected input (an X server without XTEST):
// control is neither offered in the prompt nor granted.
TEST_F(HostedSessionEndToEnd, NoInputInjectionNoControl) {
  qfh::testing::Xvfb x(320, 240, 24, {"-extension", "XTEST"});
  ASSERT_TRUE(x.ok());
  display_.emplace("DISPLAY", x.display());
  auto driver = ask(Permissions{true, true, true, true, true, true});
  ASSERT_TRUE(driver);
  auto request = app_->payloads(kConsentRequestEvent);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0]["control"], false) << "input cannot be injected: no control";
  ASSERT_EQ(
      call("answer_consent", consent_answer(controller_.device_id().to_hex(), true, false)).second,
      "null");
  auto granted = consent_result(*driver);
  ASSERT_TRUE(granted);
  EXPECT_FALSE(granted->control_input);
  EXPECT_TRUE(granted->view_screen);
  EXPECT_TRUE(granted->clipboard) << "the other rights follow allow_control alone";
  driver->close();
  ASSERT_TRUE(no_session());
}

// ---- the session configuration ----

TEST(HostSessionConfigTable, FoldersAndPaths) {
  base::Runtime rt(1, 1);
  const fs::path incoming = "/tmp/qfh-incoming-test";
  const fs::path settings_folder = "/tmp/qfh-settings-test";
  auto make = [&](const HostSettings& s, bool relayed) {
    HostSessionInputs in;
    in.relayed = relayed;
    in.incoming = incoming;
    in.settings_folder = settings_folder;
    in.chat = session::ChatChannels::make(rt.executor());
    in.ex = rt.executor();
    return host_session_config(s, std::move(in));
  };
  struct Case {
    const char* name;
    bool allow_files, allow_downloads;
    std::optional<bool> whole;
    std::optional<std::string> shared;
    bool has_incoming;
    std::optional<std::string> root;  // "whole" or a folder; none: nothing shared
  };
  char tmpl[] = "/tmp/qfh-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shared = tmpl;
  qfh::testing::ScopedEnv appdata("APPDATA", shared + "/appdata");
  const std::string above = shared;  // holds the settings folder
  const Case cases[] = {
      {"nothing", false, false, std::nullopt, std::nullopt, false, std::nullopt},
      {"incoming only", true, false, std::nullopt, std::nullopt, true, std::nullopt},
      {"downloads, nothing chosen", false, true, std::nullopt, std::nullopt, false, "whole"},
      {"whole computer", true, true, true, shared, true, "whole"},
      {"one folder", true, true, false, shared + "/inner", true, shared + "/inner"},
      {"folder unset, whole unset", true, true, std::nullopt, shared + "/inner", true,
       shared + "/inner"},
      {"a folder above the settings", true, true, std::nullopt, above, true, incoming.string()},
      {"one folder, none chosen", false, true, false, std::nullopt, false, incoming.string()},
  };
  fs::create_directories(shared + "/inner");
  fs::create_directories(shared + "/appdata/QuillFernHarbor");
  for (const auto& c : cases) {
    HostSettings s;
    s.allow_files = c.allow_files;
    s.allow_downloads = c.allow_downloads;
    s.share_whole_computer = c.whole;
    s.shared_dir = c.shared;
    auto config = make(s, false);
    EXPECT_EQ(config.incoming_files.has_value(), c.has_incoming) << c.name;
    if (config.incoming_files) {
      EXPECT_EQ(config.incoming_files->incoming_folder, incoming) << c.name;
      EXPECT_EQ(config.incoming_files->max_file_size, 1099511627776ull) << c.name;
    }
    ASSERT_EQ(config.shared_folder.has_value(), c.root.has_value()) << c.name;
    if (!c.root) continue;
    if (*c.root == "whole") {
      auto* all =
          std::get_if<session::SharedFolderSetting::WholeComputer>(&config.shared_folder->value);
      ASSERT_TRUE(all) << c.name;
      EXPECT_EQ(all->private_folders, (std::vector<fs::path>{settings_folder})) << c.name;
    } else {
      auto* one = std::get_if<session::SharedFolderSetting::Folder>(&config.shared_folder->value);
      ASSERT_TRUE(one) << c.name;
      EXPECT_EQ(one->root, fs::path(*c.root)) << c.name;
    }
  }
  fs::remove_all(shared);

  // Only a relayed session gets the peer-to-peer upgrade; the fixed values.
  auto direct = make(HostSettings{}, false);
  EXPECT_FALSE(direct.p2p_context.has_value());
  EXPECT_TRUE(make(HostSettings{}, true).p2p_context.has_value());
  ASSERT_TRUE(direct.webrtc_video);
  EXPECT_EQ(direct.webrtc_video->config.frame_rate, 30u);
  EXPECT_EQ(direct.webrtc_video->config.start_bitrate, 2000000u);
  EXPECT_EQ(direct.webrtc_video->config.min_bitrate, 300000u);
  EXPECT_EQ(direct.webrtc_video->config.max_bitrate, 12000000u);
  EXPECT_EQ(direct.login_timeout, 15s);
  EXPECT_EQ(direct.send_timeout, 30s);
  EXPECT_EQ(direct.silence_timeout, 60s);
  EXPECT_EQ(direct.idle_interval, 15s);
  EXPECT_EQ(direct.deflate_refresh, 2s);
  EXPECT_EQ(direct.frame_rate, 30u);
  EXPECT_FALSE(direct.offer_lock_screen);
  EXPECT_TRUE(direct.screen_encoder_factory);
  EXPECT_TRUE(direct.chat_channels);
}

}  // namespace
}  // namespace qfh::app
