// The program's entry, through the real binary.
#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace qfh::service::testing {
namespace {

const std::string kUsage =
    "qfh-service: install [--identity <key>] [--relay <spec>] [--trust <id>]\u2026 "
    "[--password <record>] | uninstall | trust <id> | untrust <id> | status";
const std::string kNotStarted =
    "not started by the service manager (a call to the service manager failed); see --help\n";

using EntryTest = ProgramTest;

TEST_F(EntryTest, UsageForAnythingThatIsNoWord) {
  ASSERT_EQ(kUsage.size(), 145u);
  for (std::string word : {"--help", "Install", "", "--Host-process", "status2"}) {
    auto r = run({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, kUsage + "\n") << word;
    EXPECT_EQ(r.out, "") << word;
  }
}

TEST_F(EntryTest, TrustWordsNeedAnIdentifierAndIgnoreTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"trust"}, "trust <device id>\n"},
      {{"untrust"}, "untrust <device id>\n"},
      {{"trust", "0011"}, "not a device id: 0011\n"},
      {{"trust", "00112233445566778899aabbccddeeff", "x"},
       "unattended access is not set up on this computer\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(EntryTest, CommandWordsWriteNoLog) {
  fs::create_directories(data() / "logs");
  env_["QFH_LOG"] = "trace";
  run({"status"});
  run({"trust", "00112233445566778899aabbccddeeff"});
  run({"untrust", "00112233445566778899aabbccddeeff"});
  run({"nonsense"});
  EXPECT_TRUE(fs::is_empty(data() / "logs"));
}

TEST_F(EntryTest, ConsoleStartOpensTheLogOnlyWhenTheFolderExists) {
  auto r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kNotStarted);
  EXPECT_FALSE(fs::exists(tmp_.path() / "pd"));  // nothing created without the folder

  fs::create_directories(data());
  r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kNotStarted);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_regular_file(data() / "logs" / "service.log"));
}

TEST_F(EntryTest, TheLogRotatesOnlyPastTenMebibytes) {
  fs::create_directories(data() / "logs");
  const fs::path log = data() / "logs" / "service.log";
  const fs::path old = data() / "logs" / "service.log.1";
  write_file(old, "older");
  write_file(log, std::string(10485760, 'a'));
  run({});
  EXPECT_EQ(fs::file_size(log), 10485760u);
  EXPECT_EQ(read_file(old), "older");

  write_file(log, std::string(10485761, 'b'));
  run({});
  EXPECT_EQ(fs::file_size(old), 10485761u);
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(EntryTest, StatusOfANeverSetUpComputer) {
  auto r = run({"status", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"installed\":false,\"password\":null,\"running\":false,\"trusted\":[]}\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qfh::service::testing
