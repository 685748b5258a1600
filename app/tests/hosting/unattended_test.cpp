#include "hosting/unattended.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "run_task.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder holding a stand-in service program that the test writes.
class ServiceStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-unattended-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script named qfh-service beside a pretend `app`.
  fs::path write_service(const std::string& body) {
    const fs::path program = dir_ / kServiceProgramName;
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }

  fs::path dir_;
};

UnattendedStatus unreadable() {
  UnattendedStatus s;
  s.supported = true;
  return s;
}

TEST_F(ServiceStatus, AnswersOfTheServiceProgram) {
  UnattendedStatus full;
  full.supported = true;
  full.installed = true;
  full.running = false;
  full.trusted = {"00112233445566778899aabbccddeeff"};
  full.password = "ffeeddccbbaa99887766554433221100";
  UnattendedStatus bare = unreadable();
  bare.installed = true;
  bare.running = true;

  const std::string ok =
      R"({"installed":true,"password":"ffeeddccbbaa99887766554433221100","running":false,)"
      R"("trusted":["00112233445566778899aabbccddeeff"]})";
  struct Case {
    const char* name;
    std::string script;
    UnattendedStatus expected;
  };
  const Case cases[] = {
      {"keys in any order, white space around", "printf '  %s\\n\\n' '" + ok + "'", full},
      {"an extra key is skipped",
       R"(echo '{"installed":true,"running":true,"trusted":[],"extra":{"a":[1]}}')", bare},
      {"supported false is ignored",
       R"(echo '{"supported":false,"installed":true,"running":true,"trusted":[]}')", bare},
      {"password null", R"(echo '{"installed":true,"running":true,"trusted":[],"password":null}')",
       bare},
      {"standard error is ignored", "echo noise >&2; echo '" + ok + "'", full},
      // Standard error is read while standard output waits: neither pipe can fill up.
      {"a full standard error first", "head -c 300000 /dev/zero >&2; echo '" + ok + "'", full},
      // Standard input is closed: a program reading it gets its end at once.
      {"standard input at its end", "cat >/dev/null; echo '" + ok + "'", full},
      {"a key twice", R"(echo '{"installed":true,"installed":false,"running":true,"trusted":[]}')",
       unreadable()},
      {"no trusted key", R"(echo '{"installed":true,"running":true}')", unreadable()},
      {"supported not a bool",
       R"(echo '{"supported":1,"installed":true,"running":true,"trusted":[]}')", unreadable()},
      {"running not a bool", R"(echo '{"installed":true,"running":"yes","trusted":[]}')",
       unreadable()},
      {"trusted holds a number", R"(echo '{"installed":true,"running":true,"trusted":[1]}')",
       unreadable()},
      {"text after the object", "echo '" + ok + " {}'", unreadable()},
      {"garbage", "echo 'service is fine'", unreadable()},
      {"nothing", "true", unreadable()},
      {"exit 1 with a valid answer", "echo '" + ok + "'; exit 1", unreadable()},
      {"killed by a signal", "kill -9 $$", unreadable()},
  };
  for (const auto& c : cases) {
    const fs::path program = write_service(c.script);
    EXPECT_EQ(query_unattended_status(program), c.expected) << c.name;
  }
}

TEST_F(ServiceStatus, OutputOverTheCapIsUnreadable) {
  // A valid object padded past 64 KiB with white space; just under it still reads.
  const std::string ok = R"({"installed":true,"running":true,"trusted":[]})";
  auto padded = [&](std::size_t total) {
    return "head -c " + std::to_string(total - ok.size()) +
           " /dev/zero | tr '\\0' ' '; printf '%s' '" + ok + "'";
  };
  UnattendedStatus bare = unreadable();
  bare.installed = bare.running = true;
  EXPECT_EQ(query_unattended_status(write_service(padded(64 * 1024))), bare);
  EXPECT_EQ(query_unattended_status(write_service(padded(64 * 1024 + 1))), unreadable());
  // An endless writer is cut at the deadline as well.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_unattended_status(write_service("exec yes"), {.deadline = 500ms}), unreadable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ServiceStatus, AHungProgramIsStoppedAtTheDeadline) {
  const fs::path program = write_service("echo $$ > \"$0.pid\"; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_unattended_status(program, {.deadline = 500ms}), unreadable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The stand-in itself was killed, not left behind.
  std::ifstream pid_file(program.string() + ".pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ServiceStatus, ProgramThatIsMissingOrCannotStart) {
  // No program at all: not supported.
  EXPECT_EQ(query_unattended_status(std::nullopt), UnattendedStatus{});
  // A file that is there but cannot run: supported, unreadable.
  const fs::path program = dir_ / kServiceProgramName;
  std::ofstream(program) << "not a program";
  ::chmod(program.c_str(), 0644);
  EXPECT_EQ(query_unattended_status(program), unreadable());
}

TEST_F(ServiceStatus, ServiceProgramBesideTheApp) {
  const fs::path app = dir_ / "app";
  EXPECT_EQ(service_exe_beside(app), std::nullopt);
  fs::create_directory(dir_ / kServiceProgramName);
  EXPECT_EQ(service_exe_beside(app), std::nullopt) << "a folder is not the program";
  fs::remove(dir_ / kServiceProgramName);
  std::ofstream(dir_ / kServiceProgramName) << "";
  EXPECT_EQ(service_exe_beside(app), dir_ / kServiceProgramName);
  EXPECT_EQ(service_exe_beside("app"), std::nullopt) << "a path without a folder";
}

TEST(ServiceStatusJson, KeysInOrder) {
  UnattendedStatus s;
  EXPECT_EQ(
      serialize_unattended_status(s).dump(),
      R"({"supported":false,"installed":false,"running":false,"trusted":[],"password":null})");
  s = {true, true, true, {"ab", "cd"}, "ef"};
  EXPECT_EQ(
      serialize_unattended_status(s).dump(),
      R"({"supported":true,"installed":true,"running":true,"trusted":["ab","cd"],"password":"ef"})");
}

TEST(ServiceStatusCommand, NoProgramBesideTheTestProgram) {
  // The test program's folder holds no qfh-service: the card is hidden.
  ASSERT_EQ(service_exe_path(), std::nullopt);
  base::Runtime rt(1, 1);
  auto app = std::make_shared<test_support::FakeApp>();
  Invocation inv{
      shell::Call{"unattended_status", shell::Payload(Json::object()), "main", shell::Reply()}, app,
      &rt};
  const CommandEntry* entry = find_command("unattended_status");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->async, nullptr);
  auto result = qfh::testing::run_task(rt, entry->async(inv));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, serialize_unattended_status(UnattendedStatus{}));
}

}  // namespace
}  // namespace qfh::app
