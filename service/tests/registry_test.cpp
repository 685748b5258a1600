#include "qfh/service/registry.hpp"

#include <gtest/gtest.h>

#include "program_fixture.hpp"
#include "qfh/base/process.hpp"

namespace qfh::service::testing {
namespace {

TEST(Unit, PassesVerifyForOddProgramPaths) {
  qfh::testing::TempDir tmp;
  std::vector<fs::path> programs = {qfh::testing::service_program()};
  for (std::string folder : {"with space", "100%", "a$HOME b %n"}) {
    fs::create_directories(tmp.path() / folder);
    fs::copy_file(qfh::testing::service_program(), tmp.path() / folder / "qfh-service");
    programs.push_back(tmp.path() / folder / "qfh-service");
  }
  for (const auto& program : programs) {
    auto unit = render_unit(program);
    ASSERT_TRUE(unit) << program;
    EXPECT_EQ(unit_program(*unit), program);
    const fs::path units = tmp.path() / "units";
    fs::create_directories(units);
    write_file(units / kUnitFile, *unit);
    auto r = base::run_process("systemd-analyze", {"verify", (units / kUnitFile).string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0) << program << "\n" << r->err;
    EXPECT_EQ(r->out + r->err, "") << program;  // warnings exit 0 too
  }
}

TEST(Unit, HoldsTheServiceProperties) {
  auto unit = render_unit("/usr/lib/qfh/qfh-service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit,
            "# Lets this computer's trusted devices reach it while it is locked or signed out "
            "(QuillFernHarbor).\n[Unit]\nDescription=QuillFernHarbor unattended access\n"
            "After=systemd-logind.service\n\n[Service]\nType=notify\n"
            "ExecStart=:\"/usr/lib/qfh/qfh-service\"\nKillMode=mixed\n\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(Unit, RefusesPathsItCannotWrite) {
  for (std::string bad :
       {"/opt/a\nExecStartPre=/bin/evil/qfh-service", "/opt/tab\there", "/opt/\x7f", "/opt/q\"uote",
        "/opt/it's", "/opt/back\\slash", "relative/qfh-service"}) {
    EXPECT_FALSE(render_unit(bad)) << bad;
  }
  EXPECT_EQ(unit_program("ExecStart=/bin/x"), std::nullopt);
}

// A stand-in systemctl that records its arguments and answers is-active from a file.
class SystemdStub : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(units());
    write_file(tmp_.path() / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + log().string() +
                                              "'\n"
                                              "if [ \"$1\" = is-active ]; then cat '" +
                                              (tmp_.path() / "state").string() +
                                              "'; exit 0; fi\n"
                                              "exit $(cat '" +
                                              (tmp_.path() / "code").string() +
                                              "' 2>/dev/null || echo 0)\n");
    fs::permissions(tmp_.path() / "systemctl", fs::perms(0755));
    registry_ = make_systemd_registry({units(), (tmp_.path() / "systemctl").string()});
  }
  fs::path units() const { return tmp_.path() / "units"; }
  fs::path log() const { return tmp_.path() / "calls"; }
  std::string calls() {
    std::string text = read_file(log());
    fs::remove(log());
    return text;
  }

  qfh::testing::TempDir tmp_;
  std::unique_ptr<ServiceRegistry> registry_;
};

TEST_F(SystemdStub, CallVectors) {
  EXPECT_TRUE(registry_->check_admin());
  EXPECT_FALSE(registry_->exists());
  ASSERT_TRUE(registry_->create("/opt/q f h/qfh-service"));
  EXPECT_TRUE(registry_->exists());
  EXPECT_EQ(mode_of(units() / kUnitFile), 0644u);
  EXPECT_EQ(unit_program(read_file(units() / kUnitFile)), fs::path("/opt/q f h/qfh-service"));
  EXPECT_EQ(calls(), "daemon-reload\nenable QuillFernHarborHost.service\n");
  ASSERT_TRUE(registry_->start());
  EXPECT_EQ(calls(), "start --no-block QuillFernHarborHost.service\n");
  ASSERT_TRUE(registry_->stop());
  EXPECT_EQ(calls(), "stop --no-block QuillFernHarborHost.service\n");
  ASSERT_TRUE(registry_->remove());
  EXPECT_EQ(calls(), "disable QuillFernHarborHost.service\ndaemon-reload\n");
  EXPECT_FALSE(registry_->exists());
}

TEST_F(SystemdStub, StatesAndFailures) {
  struct Case {
    std::string printed;
    std::optional<ServiceState> state;
  };
  const Case cases[] = {{"active\n", ServiceState::Running},
                        {"inactive\n", ServiceState::Stopped},
                        {"failed\n", ServiceState::Stopped},
                        {"activating\n", ServiceState::Pending},
                        {"deactivating\n", ServiceState::Pending},
                        {"", std::nullopt},
                        {"offline\n", std::nullopt}};
  for (const auto& c : cases) {
    write_file(tmp_.path() / "state", c.printed);
    auto q = registry_->query();
    EXPECT_EQ(q.has_value(), c.state.has_value()) << c.printed;
    if (q && c.state) {
      EXPECT_EQ(*q, *c.state) << c.printed;
    }
    if (!q) {
      EXPECT_EQ(q.error(), kServiceControlFailure);
    }
  }
  std::string queries;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    queries += "is-active QuillFernHarborHost.service\n";
  EXPECT_EQ(calls(), queries);
  write_file(tmp_.path() / "code", "1\n");
  auto started = registry_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kServiceControlFailure);
  auto created = registry_->create("/opt/qfh-service");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kServiceControlFailure);
}

TEST(SystemdRegistry, WithoutSystemctlEveryCallFails) {
  qfh::testing::TempDir tmp;
  auto registry = make_systemd_registry({tmp.path(), "/nonexistent/systemctl"});
  EXPECT_FALSE(registry->query());
  EXPECT_FALSE(registry->start());
}

TEST(FileRegistry, AStalePidFileNamesNoService) {
  qfh::testing::TempDir tmp;
  auto registry = make_file_registry(tmp.path());
  ASSERT_TRUE(registry->create("/bin/sleep"));
  // A live process that is not the service (this test), then a recycled pid with another start
  // time: neither counts as running, so stop sends no signal.
  write_file(tmp.path() / kStateFile, "running\n");
  write_file(tmp.path() / kPidFile, std::to_string(getpid()) + " 1\n");
  EXPECT_EQ(registry->query(), ServiceState::Stopped);
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "/bin/sleep", "30", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    return read_file("/proc/" + std::to_string(child) + "/cmdline").starts_with("/bin/sleep");
  }));
  write_file(tmp.path() / kPidFile, std::to_string(child) + " 1\n");
  EXPECT_EQ(registry->query(), ServiceState::Stopped);
  EXPECT_TRUE(registry->stop());
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still alive: not signalled
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qfh::service::testing
