// Turning unattended access on and off: the elevated runner through a stand-in pkexec that
// records its argument vector, the two commands in their order around app hosting, and the
// whole round with the real qfh-service run directly on its file-backed registry.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "eventually.hpp"
#include "hosting/hosting.hpp"
#include "hosting/hosting_threads.hpp"
#include "hosting/unattended.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/admission/password.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"
#include "state/identity_store.hpp"
#include "test_paths.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::hosting_threads;
using Args = std::vector<std::string>;

const std::string kDevice1 = "00112233445566778899aabbccddeeff";
const std::string kDevice2 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kPin = "ffeeddccbbaa99887766554433221100";

// The texts the user reads, written out here so that a changed constant shows.
const std::string kCancelled = "cancelled at the polkit prompt (administrator approval is needed)";
const std::string kAbsent = "unattended access is not part of this installation";
const std::string kPrecondition =
    "add the devices that may connect to Trusted devices, or set the unattended password, first: "
    "while the computer is locked nobody can allow a connection, so only those get in";
const std::string kTemporary =
    "this device's identity is not saved, so the lock-screen service cannot use it";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

using qfh::testing::eventually;

// An elevator that lets the test look at the app at the moment the program runs, then
// hands the run on.
class WatchedElevator final : public Elevator {
 public:
  WatchedElevator(std::shared_ptr<const Elevator> inner, std::function<void()> at_run)
      : inner_(std::move(inner)), at_run_(std::move(at_run)) {}
  std::expected<ElevatedExit, std::string> run(const fs::path& program,
                                               const Args& args) const override {
    at_run_();
    return inner_->run(program, args);
  }

 private:
  std::shared_ptr<const Elevator> inner_;
  std::function<void()> at_run_;
};

class UnattendedChange : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_before_ = hosting_threads();
    char tmpl[] = "/tmp/qfh-unattended-change-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both folders hold an apostrophe and a space, which must reach the program unchanged.
    appdata_.emplace("APPDATA", (dir_ / "Ann's data").string());
    program_data_.emplace("ProgramData", (dir_ / "pd").string());
    app_ = std::make_shared<FakeApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    HostSettings settings;
    settings.port = 0;  // any free port
    state().host_settings.set(settings);
    program_ = dir_ / "the app's bin" / kServiceProgramName;
    // Installed but stopped: it answers a status and does not stand in the way of hosting.
    write_script(program_, "echo '{\"installed\":true,\"running\":false,\"trusted\":[\"" +
                               kDevice1 + "\"]}'");
    deps_.runtime = &runtime_;
    deps_.service_program = program_;
    use_stand_in(0);
  }
  void TearDown() override {
    stop_accepting(*app_, state());
    // The accept loop runs on this fixture's runtime and holds the state: it ends first.
    EXPECT_TRUE(eventually([&] { return hosting_threads() <= threads_before_; }))
        << "the hosting thread ends";
    fs::remove_all(dir_);
  }

  AppState& state() { return *app_->app_state; }
  fs::path pkexec() const { return dir_ / "pkexec"; }
  fs::path recorded() const { return dir_ / "argv"; }

  // The stand-in pkexec: writes its arguments, each ended by a NUL byte, then `said` on its
  // error stream, then exits with `code`.
  void use_stand_in(int code, const std::string& said = "") {
    write_script(pkexec(), "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                               recorded().string() + "'\nprintf '%s' '" + said + "' >&2\nexit " +
                               std::to_string(code));
    deps_.elevator = std::make_shared<PkexecElevator>(pkexec());
  }
  // What the stand-in got, or none when it did not run.
  std::optional<Args> stand_in_argv() {
    if (!fs::exists(recorded())) return std::nullopt;
    const std::string text = read_text(recorded());
    Args out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    fs::remove(recorded());
    return out;
  }

  std::vector<std::string> activity_texts() {
    Json entries = activity_log_view(state().activity)["entries"];
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)["text"]);
    return out;
  }
  bool hosting() {
    return state().hosting_runtime.with(
        [](const std::optional<HostingRuntime>& r) { return r.has_value(); });
  }
  std::size_t status_events() { return app_->payloads(kHostStatusEvent).size(); }
  // The start line of the running hosting, with the port the listener got.
  std::string started_line() {
    const std::string listening = build_host_status(state()).listening.value_or(":none");
    return "Started accepting connections on port " + listening.substr(listening.rfind(':') + 1);
  }

  std::expected<HostStatus, std::string> start() {
    return qfh::testing::run_task(runtime_, start_accepting(app_, state(), deps_), 30s);
  }
  std::expected<UnattendedStatus, std::string> enable() {
    return qfh::testing::run_task(runtime_, unattended_enable(*app_, state(), deps_), 60s);
  }
  std::expected<UnattendedStatus, std::string> disable() {
    return qfh::testing::run_task(runtime_, unattended_disable(*app_, state(), deps_), 60s);
  }
  void trust(std::vector<std::string> ids) {
    state().host_settings.with([&](HostSettings& s) { s.trusted = std::move(ids); });
  }
  // A password entry as the host status sees it (the record itself is not read here).
  void hold_password(const std::string& fingerprint) {
    state().unattended_password.set(UnattendedPassword{nullptr, fingerprint});
  }
  void set_password(std::string password) {
    auto result = qfh::testing::run_task(
        runtime_,
        set_unattended_password(*app_, state(), std::move(password), runtime_,
                                base::app_data_path(admission::kPasswordRecordFileName)),
        60s);
    ASSERT_TRUE(result) << result.error();
  }

  int threads_before_ = 0;
  fs::path dir_;
  std::optional<qfh::testing::ScopedEnv> appdata_;
  std::optional<qfh::testing::ScopedEnv> program_data_;
  base::Runtime runtime_{2, 2};
  std::shared_ptr<FakeApp> app_;
  fs::path program_;
  HostingDeps deps_;
};

transport::RelayConfig resolved_relay(const std::string& line, const std::string& builtin) {
  transport::ResolveSources sources;
  sources.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  sources.builtin_relay = builtin;
  auto config =
      transport::resolve_relay_and_proxy(transport::RelaySettings{.relay = line}, sources);
  EXPECT_TRUE(config && *config) << (config ? "LAN only" : config.error());
  return config && *config ? **config : transport::RelayConfig{};
}

TEST_F(UnattendedChange, InstallArgumentsFromTheAppsSettings) {
  const std::string identity =
      (dir_ / "Ann's data" / "QuillFernHarbor" / "client-identity.key").string();
  const std::string record =
      (dir_ / "Ann's data" / "QuillFernHarbor" / "unattended-password.key").string();
  ASSERT_NE(identity.find("Ann's data"), std::string::npos);
  const Args head = {program_.string(), "install", "--identity", identity};
  auto with = [&](Args tail) {
    Args all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::optional<std::string> password;
    std::optional<transport::RelayConfig> relay;
    Args expected;
  };
  const Case cases[] = {
      {"password only", {}, kPin, std::nullopt, with({"--password", record})},
      {"trusted only, in order",
       {kDevice2, kDevice1},
       std::nullopt,
       std::nullopt,
       with({"--trust", kDevice2, "--trust", kDevice1})},
      {"both, LAN only",
       {kDevice1},
       kPin,
       std::nullopt,
       with({"--trust", kDevice1, "--password", record})},
      {"the built-in relay for an empty relay line",
       {kDevice1},
       std::nullopt,
       resolved_relay("", "relay.example.net#" + kPin),
       with({"--relay", "relay.example.net:443#" + kPin, "--trust", kDevice1})},
      {"an IPv6 relay with two ports, the pin in lower case",
       {},
       kPin,
       resolved_relay("[fd00::1]:443,80#FFEEDDCCBBAA99887766554433221100", ""),
       with({"--relay", "[fd00::1]:443,80#" + kPin, "--password", record})},
  };
  for (const auto& c : cases) {
    trust(c.trusted);
    state().unattended_password.set(std::nullopt);
    if (c.password) hold_password(*c.password);
    state().network_state.with([&](NetworkState& n) { n.relay = c.relay; });
    auto status = enable();
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(stand_in_argv(), c.expected) << c.name;
    // The answer is the service's status, read unelevated after the change.
    EXPECT_EQ(*status, (UnattendedStatus{true, true, false, {kDevice1}, std::nullopt})) << c.name;
  }
  // Nothing but the one word for a removal.
  ASSERT_TRUE(disable());
  EXPECT_EQ(stand_in_argv(), (Args{program_.string(), "uninstall"}));
}

TEST_F(UnattendedChange, ExitCodesAndTheirTexts) {
  const std::string logs = (dir_ / "pd" / "QuillFernHarbor" / "service" / "logs").string();
  struct Case {
    int code;
    std::string said;  // pkexec's error stream
    std::expected<void, std::string> expected;
  };
  const Case cases[] = {
      {0, "", {}},
      // pkexec's own refusals, told by its line.
      {126, "Error executing command as another user: Request dismissed\n",
       std::unexpected(kCancelled)},
      {127,
       "Error executing command as another user: Not authorized\n\nThis incident has been "
       "reported.\n",
       std::unexpected(kCancelled)},
      {127, "Error executing command as another user: No authentication agent found.\n",
       std::unexpected(kCancelled)},
      // The same codes from the service program, passed on by pkexec.
      {126, "", std::unexpected("the service could not be changed (code 126); see " + logs)},
      {127, "could not start the service: no\n",
       std::unexpected("the service could not be changed (code 127); see " + logs)},
      {1, "", std::unexpected("the service could not be changed (code 1); see " + logs)},
      {255, "", std::unexpected("the service could not be changed (code 255); see " + logs)},
  };
  for (const auto& c : cases) {
    use_stand_in(c.code, c.said);
    EXPECT_EQ(run_service_tool_elevated(program_, *deps_.elevator, {"status"}), c.expected)
        << c.code << " " << c.said;
    EXPECT_EQ(stand_in_argv(), (Args{program_.string(), "status"})) << c.code;
  }
  // A stand-in that runs the program, as pkexec does once approved: the program's 126 and 127
  // are its own failures.
  for (int code : {126, 127}) {
    write_script(pkexec(), "exec \"$@\"");
    write_script(dir_ / "exits", "echo 'no service manager' >&2; exit " + std::to_string(code));
    EXPECT_EQ(
        run_service_tool_elevated(dir_ / "exits", PkexecElevator(pkexec()), {"install"}),
        (std::expected<void, std::string>(std::unexpected(
            "the service could not be changed (code " + std::to_string(code) + "); see " + logs))));
  }

  // No pkexec on this system: the system's own text.
  PkexecElevator missing(dir_ / "no-such-pkexec");
  EXPECT_EQ(run_service_tool_elevated(program_, missing, {"uninstall"}),
            (std::expected<void, std::string>(
                std::unexpected(std::string("No such file or directory")))));
  // A service program that exits 1 itself, run directly, reads the same as through pkexec.
  write_script(dir_ / "failing", "echo 'could not start the service: no' >&2; exit 1");
  EXPECT_EQ(uninstall_service_blocking(dir_ / "failing", DirectElevator{}),
            (std::expected<void, std::string>(
                std::unexpected("the service could not be changed (code 1); see " + logs))));
  // Without the service program nothing runs.
  use_stand_in(0);
  EXPECT_EQ(uninstall_service_blocking(std::nullopt, *deps_.elevator),
            (std::expected<void, std::string>(std::unexpected(kAbsent))));
  EXPECT_EQ(stand_in_argv(), std::nullopt);
}

TEST_F(UnattendedChange, PreconditionLeavesHostingOn) {
  const std::string precondition = kPrecondition;
  ASSERT_EQ(precondition.size(), 172u);
  ASSERT_TRUE(start());
  const std::vector<std::string> before = {started_line()};
  ASSERT_EQ(activity_texts(), before);
  const std::size_t events = status_events();
  // Nobody could get in while the computer is locked.
  EXPECT_EQ(enable(),
            (std::expected<UnattendedStatus, std::string>(std::unexpected(precondition))));
  EXPECT_TRUE(hosting());
  EXPECT_TRUE(host_settings_snapshot(state()).resume);
  EXPECT_EQ(activity_texts(), before);
  EXPECT_EQ(status_events(), events);
  EXPECT_EQ(stand_in_argv(), std::nullopt) << "the program never ran";
}

TEST_F(UnattendedChange, TemporaryIdentityIsRefused) {
  app_->app_state =
      std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), false);
  HostSettings settings;
  settings.port = 0;
  settings.trusted = {kDevice1};
  state().host_settings.set(settings);
  ASSERT_TRUE(start());
  const std::vector<std::string> before = {started_line()};
  const std::size_t events = status_events();
  EXPECT_EQ(enable(), (std::expected<UnattendedStatus, std::string>(std::unexpected(kTemporary))));
  EXPECT_TRUE(hosting());
  EXPECT_EQ(activity_texts(), before);
  EXPECT_EQ(status_events(), events);
  EXPECT_EQ(stand_in_argv(), std::nullopt);
}

TEST_F(UnattendedChange, AbsentServiceProgram) {
  trust({kDevice1});
  ASSERT_TRUE(start());
  const std::string started = started_line();
  deps_.service_program = std::nullopt;
  auto refused = enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAbsent);
  // Hosting was stopped before the program was looked for, and stays stopped.
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(host_settings_snapshot(state()).resume);
  auto removal = disable();
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error(), kAbsent);
  EXPECT_EQ(activity_texts(), (std::vector<std::string>{started, "Stopped accepting connections"}));
  EXPECT_EQ(stand_in_argv(), std::nullopt);
}

TEST_F(UnattendedChange, PromptRefusedWhileHosting) {
  trust({kDevice1});
  ASSERT_TRUE(start());
  const std::string started = started_line();
  std::vector<std::string> at_run;
  std::size_t events_at_run = 0;
  bool hosting_at_run = true;
  use_stand_in(kPkexecDismissed, "Error executing command as another user: Request dismissed\n");
  deps_.elevator = std::make_shared<WatchedElevator>(deps_.elevator, [&] {
    at_run = activity_texts();
    events_at_run = status_events();
    hosting_at_run = hosting();
  });
  auto refused = enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCancelled);
  ASSERT_TRUE(stand_in_argv()) << "the prompt was asked for";
  EXPECT_FALSE(hosting_at_run);
  EXPECT_EQ(at_run, (std::vector<std::string>{started, "Stopped accepting connections"}));
  EXPECT_EQ(activity_texts(), at_run) << "no line after the refusal";
  EXPECT_EQ(status_events(), events_at_run) << "no host status after the refusal";
  EXPECT_FALSE(hosting());
}

TEST_F(UnattendedChange, CommandsAreInTheTable) {
  // The test program's folder holds no qfh-service, so both commands end with that text.
  ASSERT_EQ(service_exe_path(), std::nullopt);
  trust({kDevice1});
  for (const char* name : {"unattended_enable", "unattended_disable"}) {
    const CommandEntry* entry = find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    ASSERT_NE(entry->async, nullptr) << name;
    Invocation inv{shell::Call{name, shell::Payload(Json::object()), "main", shell::Reply()}, app_,
                   &runtime_};
    auto result = qfh::testing::run_task(runtime_, entry->async(inv));
    EXPECT_EQ(result, (CommandResult(std::unexpected(kAbsent)))) << name;
  }
}

#ifdef QFH_HAS_SERVICE_PROGRAM

// The real service, run directly with this test's ProgramData and a file registry. The test
// process adopts the detached service role, so TearDown can end it by its recorded pid.
class UnattendedService : public UnattendedChange {
 protected:
  void SetUp() override {
    UnattendedChange::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(registry());
    registry_env_.emplace("QFH_SERVICE_REGISTRY", registry().string());
    console_env_.emplace("QFH_CONSOLE_SESSION", std::nullopt);
    notify_env_.emplace("NOTIFY_SOCKET", std::nullopt);
    deps_.service_program = qfh::testing::service_program();
    deps_.elevator = std::make_shared<DirectElevator>();
    // The identity the service copies is this device's, from the app's own file.
    const fs::path identity = base::app_data_path(kClientIdentityFile);
    fs::create_directories(identity.parent_path());
    const auto bytes = state().identity->to_bytes();
    std::ofstream(identity, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.view().data()),
               static_cast<std::streamsize>(bytes.view().size()));
  }
  void TearDown() override {
    const std::string pid_text = read_text(registry() / "QuillFernHarborHost.pid");
    if (!pid_text.empty()) {
      const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      if (pid > 1 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
    UnattendedChange::TearDown();
  }
  fs::path registry() const { return dir_ / "registry"; }
  UnattendedStatus service() { return query_unattended_status(deps_.service_program); }

  std::optional<qfh::testing::ScopedEnv> registry_env_, console_env_, notify_env_;
};

TEST_F(UnattendedService, OnAndOffWithTheRealService) {
  trust({kDevice2, kDevice1});
  set_password("a long unattended password");
  ASSERT_TRUE(start());
  const std::string first_start = started_line();

  auto on = enable();
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->supported);
  EXPECT_TRUE(on->installed);
  EXPECT_FALSE(hosting());
  ASSERT_TRUE(eventually([&] { return service().running; })) << "the service role starts";
  HostStatus app_status = build_host_status(state());
  ASSERT_TRUE(app_status.password);
  EXPECT_EQ(on->trusted, app_status.trusted);
  EXPECT_EQ(on->password, app_status.password);
  EXPECT_EQ(read_text(dir_ / "pd" / "QuillFernHarbor" / "service" / "host-identity.key"),
            read_text(base::app_data_path(kClientIdentityFile)));

  // While the service hosts the computer, the app does not.
  const std::string refusal =
      "Unattended access (lock screen) hosts this computer now. Turn it off in \n"
      "                    Security to host from the app instead.";
  ASSERT_EQ(refusal.size(), 131u);
  EXPECT_EQ(start(), (std::expected<HostStatus, std::string>(std::unexpected(refusal))));

  // A new password: the service holds the old record until enable runs again.
  set_password("another long unattended password");
  app_status = build_host_status(state());
  EXPECT_NE(service().password, app_status.password);
  auto updated = enable();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->password, app_status.password);
  EXPECT_EQ(service().password, app_status.password);

  auto off = disable();
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->supported);
  EXPECT_FALSE(off->installed);
  EXPECT_FALSE(off->running);
  EXPECT_FALSE(hosting()) << "app hosting is not resumed";
  ASSERT_TRUE(start());
  EXPECT_TRUE(hosting());

  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{
                "Unattended password set: controllers that know it connect without a prompt",
                first_start,
                "Stopped accepting connections",
                "Unattended access (lock screen) turned on",
                "Unattended password changed",
                "Unattended access (lock screen) turned on",
                "Unattended access (lock screen) turned off",
                started_line(),
            }));
}

#endif

}  // namespace
}  // namespace qfh::app
