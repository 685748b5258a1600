// The supervision loop in-process with shortened timings and real short-lived children, and
// the service role through the real binary.
#include "qfh/service/service.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "log_capture.hpp"
#include "program_fixture.hpp"

namespace qfh::service::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sessions' authority files: regular files of the user the test runs as.
    for (const char* name : {"auth-s1", "auth-s2"}) write_file(tmp_.path() / name, "cookie");
    set_console(session_text("s1", ":41", "auth-s1"));
    auto source = make_file_console(console_file());
    ASSERT_TRUE(source);
    console_ = std::move(*source);
  }
  void TearDown() override { stop(); }

  fs::path console_file() const { return tmp_.path() / "console"; }
  std::string auth(const char* name) const { return (tmp_.path() / name).string(); }
  std::string session_text(const char* id, const char* display, const char* auth_name) const {
    return std::string("session=") + id + "\nuser=" + std::to_string(::geteuid()) +
           "\ndisplay=" + display + "\nxauthority=" + auth(auth_name) + "\n";
  }
  void set_console(const std::string& text) {
    write_file(tmp_.path() / "console.tmp", text);
    fs::rename(tmp_.path() / "console.tmp", console_file());
  }
  void start(std::vector<std::string> argv, ServiceTimings timings) {
    loop_ = std::thread(
        [this, argv, timings] { supervise(queue_, *console_, argv, shared_, timings); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    queue_.post(ServiceControlMessage::Stop);
    loop_.join();
  }
  bool alive(std::uint32_t pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) == 0; }

  qfh::testing::LogCapture log_;  // every line of the test, with the time it was written
  qfh::testing::TempDir tmp_;
  std::unique_ptr<ConsoleSessionSource> console_;
  ControlQueue queue_;
  SupervisorShared shared_;
  std::thread loop_;
};

TEST_F(LoopTest, ACrashingHostIsRestartedNoSoonerThanTheSpacing) {
  const ServiceTimings timings{50ms, 400ms};
  start({"/bin/sh", "-c", "exit 3"}, timings);
  // Once the exit is seen the pipe knows no host, until the next start after the spacing.
  ASSERT_TRUE(eventually([&] { return log_.count("the host process exited") >= 1; }, 5s));
  EXPECT_EQ(shared_.pid(), 0u);
  ASSERT_TRUE(eventually([&] { return log_.count("host process started") >= 3; }, 5s));
  stop();
  auto starts = log_.times_of("host process started");
  // The loop spaces its start attempts; a log line follows its attempt by the time the fork
  // took, which varies a little. A loop that ignored the spacing would restart at the 50 ms tick.
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], timings.spacing - 100ms);
  EXPECT_GE(log_.count("WARN qfh_service::service: the host process exited; restarting it code=3"),
            2u);
}

TEST_F(LoopTest, ConsoleChangesRestartOrKeepTheHost) {
  // A long tick: a restart right after a notification comes from it, not from the tick.
  const ServiceTimings timings{10s, 300ms};
  start({"/bin/sleep", "30"}, timings);
  ASSERT_TRUE(eventually([&] { return alive(shared_.pid()); }));
  const auto first = shared_.pid();
  EXPECT_EQ(shared_.host().display, ":41");
  EXPECT_EQ(shared_.host().xauthority, auth("auth-s1"));
  EXPECT_EQ(shared_.host().user, std::optional<std::uint32_t>(::geteuid()));
  {
    auto lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("qfh_service::service: host process started session=\"s1\" pid=" +
                                std::to_string(first)),
              std::string::npos)
        << lines.back();
  }

  // The same session (a lock, say) keeps the host.
  set_console("session=s1\ndisplay=:41\n");
  queue_.post(ServiceControlMessage::SessionChanged);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shared_.pid(), first);
  EXPECT_TRUE(alive(first));

  // Another session: the host is replaced at once.
  const auto changed_at = Clock::now();
  set_console(session_text("s2", ":42", "auth-s2"));
  queue_.post(ServiceControlMessage::SessionChanged);
  ASSERT_TRUE(eventually([&] { return shared_.pid() != first && alive(shared_.pid()); }, 5s));
  EXPECT_LT(Clock::now() - changed_at, 2s);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(log_.count("console session changed; restarting the host session=\"s1\""), 1u);
  EXPECT_EQ(shared_.host().display, ":42");
  const auto second = shared_.pid();

  // No console session: the host stops and nothing starts.
  set_console("display=:42\n");
  queue_.post(ServiceControlMessage::SessionChanged);
  ASSERT_TRUE(eventually([&] { return shared_.pid() == 0 && !alive(second); }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_.count("host process started"), 2u);
  stop();
}

TEST_F(LoopTest, StopEndsARunningHost) {
  start({"/bin/sleep", "30"}, {50ms, 100ms});
  ASSERT_TRUE(eventually([&] { return alive(shared_.pid()); }));
  const auto pid = shared_.pid();
  stop();
  EXPECT_FALSE(alive(pid));  // killed and reaped
  EXPECT_EQ(shared_.pid(), 0u);
}

TEST_F(LoopTest, StoppingWithoutAHostEndsQuietly) {
  set_console("");
  start({"/bin/sleep", "30"}, {50ms, 100ms});
  std::this_thread::sleep_for(200ms);
  stop();
  EXPECT_EQ(log_.count("host"), 0u);
}

TEST_F(LoopTest, AHostThatCannotStartIsLoggedAndRetried) {
  start({"/nonexistent/qfh-service", "--host-process"}, {50ms, 200ms});
  ASSERT_TRUE(eventually([&] { return log_.count("could not start the host process") >= 2; }, 5s));
  stop();
  EXPECT_GE(
      log_.count("could not start the host process e=\"No such file or directory (os error 2)\" "
                 "session=\"s1\""),
      2u);
  EXPECT_EQ(shared_.pid(), 0u);
}

TEST(HostProcess, GetsTheSessionsDisplayAndNothingElseOfIt) {
  qfh::testing::TempDir tmp;
  const fs::path out = tmp.path() / "env";
  setenv("DISPLAY", ":99", 1);
  setenv("QFH_TEST_KEEP", "kept", 1);
  unsetenv("XAUTHORITY");
  auto p = HostProcess::launch(
      {"/bin/sh", "-c",
       "echo \"$DISPLAY|$XAUTHORITY|$QFH_TEST_KEEP|$0|$1\" > '" + out.string() + "'",
       "--host-process"},
      ConsoleSession{"7", ":5", "/run/auth"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return !p->running(); }));
  EXPECT_EQ(p->code(), 0);
  EXPECT_EQ(read_file(out), ":5|/run/auth|kept|--host-process|\n");

  // A session without a display takes the service's away.
  auto q = HostProcess::launch({"/bin/sh", "-c", "echo \"[$DISPLAY]\" > '" + out.string() + "'"},
                               ConsoleSession{"7", "", ""});
  ASSERT_TRUE(q);
  ASSERT_TRUE(eventually([&] { return !q->running(); }));
  EXPECT_EQ(read_file(out), "[]\n");

  auto killed = HostProcess::launch({"/bin/sleep", "30"}, ConsoleSession{"7", "", ""});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->running());
  killed->terminate();
  EXPECT_EQ(killed->code(), 128 + SIGKILL);
  unsetenv("DISPLAY");
  unsetenv("QFH_TEST_KEEP");
}

TEST(ControlDispatcher, AConsoleChangePostsSessionChanged) {
  qfh::testing::TempDir tmp;
  write_file(tmp.path() / "console", "session=a\n");
  auto console = make_file_console(tmp.path() / "console");
  ASSERT_TRUE(console);
  ControlQueue queue;
  ControlDispatcher dispatcher(queue, **console);
  ASSERT_TRUE(dispatcher.start());
  EXPECT_EQ(queue.wait_until(Clock::now() + 200ms), std::nullopt);
  write_file(tmp.path() / "console", "session=b\n");
  EXPECT_EQ(queue.wait_until(Clock::now() + 5s), ServiceControlMessage::SessionChanged);
  EXPECT_EQ((*console)->current(), (ConsoleSession{"b", "", ""}));
}

TEST(ConsoleFile, Parsing) {
  struct Case {
    std::string text;
    std::optional<ConsoleSession> session;
  };
  const Case cases[] = {
      {"session=3\ndisplay=:0\nxauthority=/run/a b\n", ConsoleSession{"3", ":0", "/run/a b"}},
      {"session=3\nuser=1000\n", ConsoleSession{"3", "", "", 1000u}},
      {"session=3\nuser=10x\n", ConsoleSession{"3", "", ""}},
      {"session=3\nuser=\n", ConsoleSession{"3", "", ""}},
      {"session=3\nuser=-1\n", ConsoleSession{"3", "", ""}},
      {"display=:0\n", std::nullopt},
      {"", std::nullopt},
      {"session=\r\nother=x\nnoise\n", ConsoleSession{"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_console_file(c.text), c.session) << c.text;
}

// The service reads the authority file as root and hands its path to a root process: only a
// regular file of the session's user counts, and a link to one is not followed.
TEST(ConsoleFile, TheAuthorityFileMustBeTheSessionUsersOwn) {
  qfh::testing::TempDir tmp;
  const fs::path own = tmp.path() / "own";
  write_file(own, "cookie");
  fs::create_symlink(own, tmp.path() / "link");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  const fs::path foreign = tmp.path() / "foreign";
  write_file(foreign, "cookie");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::string me = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::string user;  // the "user=" line; empty: none
    fs::path file;
    bool kept;
  };
  std::vector<Case> cases = {
      {"the user's own regular file", me, own, true},
      {"a link to it", me, tmp.path() / "link", false},
      {"a pipe", me, tmp.path() / "fifo", false},
      {"a folder", me, tmp.path() / "folder", false},
      {"a missing file", me, tmp.path() / "missing", false},
      {"no user known", "", own, false},
      {"another user named", "65534", own, false},
  };
  if (root) cases.push_back({"a file of another user", me, foreign, false});
  for (const auto& c : cases) {
    std::string text = "session=s\ndisplay=:7\nxauthority=" + c.file.string() + "\n";
    if (!c.user.empty()) text += "user=" + c.user + "\n";
    write_file(tmp.path() / "console", text);
    auto console = make_file_console(tmp.path() / "console");
    ASSERT_TRUE(console);
    const auto started = Clock::now();
    auto session = (*console)->current();
    EXPECT_LT(Clock::now() - started, 2s) << c.name << ": nothing waits";
    ASSERT_TRUE(session) << c.name;
    EXPECT_EQ(session->display, ":7") << c.name;
    EXPECT_EQ(session->xauthority, c.kept ? c.file.string() : std::string()) << c.name;
  }
}

// ---- the service role, real binary ----

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram within the limit, or "".
  std::string next(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The service role started as systemd would: with NOTIFY_SOCKET, a host that exits at once.
class ServiceRoleTest : public ProgramTest {
 protected:
  pid_t start_role() {
    fs::create_directories(data());
    env_["NOTIFY_SOCKET"] = notify_.path().string();
    env_["QFH_CONSOLE_SESSION"] = (tmp_.path() / "console").string();
    write_file(tmp_.path() / "console", "session=c1\ndisplay=:77\n");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!env_.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (auto& [k, v] : env_)
      if (!v.empty()) env_text.push_back(k + "=" + v);
    std::string program = qfh::testing::service_program().string();
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      char* argv[] = {program.data(), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    return pid;
  }
  std::string service_log() { return read_file(data() / "logs" / "service.log"); }
  std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_file(entry.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      long ppid;
      if (rest >> state >> ppid && ppid == parent && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
  }

  NotifySocket notify_{tmp_.path() / "notify"};
};

TEST_F(ServiceRoleTest, ReportsReadyRestartsItsHostAndStopsCleanly) {
  const pid_t role = start_role();
  EXPECT_EQ(notify_.next(), "READY=1");
  // The host exits at once with code 1 (no host identity in the folder) and is restarted 5 s
  // later.
  ASSERT_TRUE(eventually(
      [&] {
        return service_log().find("the host process exited; restarting it code=1") !=
               std::string::npos;
      },
      10s));
  ASSERT_TRUE(eventually(
      [&] {
        std::string log = service_log();
        std::size_t n = 0;
        for (auto at = log.find("host process started"); at != std::string::npos;
             at = log.find("host process started", at + 1))
          ++n;
        return n >= 2;
      },
      15s));
  std::string log = service_log();
  // The lines' own times: the second start came at least 5 s after the first.
  std::vector<double> starts;  // seconds since 1970, from "2026-01-02T03:04:05.123456Z"
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("host process started") == std::string::npos) continue;
    std::tm tm{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_NE(rest, nullptr) << line;
    starts.push_back(static_cast<double>(timegm(&tm)) + std::strtod(rest, nullptr));
  }
  ASSERT_GE(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], 4.9);
  EXPECT_NE(log.find("INFO qfh_service::service: service running"), std::string::npos);
  EXPECT_NE(log.find("host process started session=\"c1\" pid="), std::string::npos);
  // The Ctrl+Alt+Del socket is in place, root's alone.
  EXPECT_EQ(mode_of(data() / "sas"), 0700u);
  EXPECT_EQ(mode_of(data() / "sas" / "QuillFernHarborHost-sas") & 0777, 0600u);

  kill(role, SIGTERM);
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  int status = 0;
  ASSERT_EQ(waitpid(role, &status, 0), role);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(service_log().find("service stopped"), std::string::npos);
  EXPECT_TRUE(children_of(getpid()).empty());
}

}  // namespace
}  // namespace qfh::service::testing
