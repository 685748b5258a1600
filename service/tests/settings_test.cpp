#include "qfh/service/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "not_a_file.hpp"
#include "program_fixture.hpp"
#include "qfh/base/fatal.hpp"

namespace qfh::service {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

const std::string kUpper = "00112233445566778899AABBCCDDEEFF";
const std::string kLower = "00112233445566778899aabbccddeeff";

TEST(Settings, LoadingTable) {
  const Settings defaults;
  Settings full;
  full.relay = "relay.example:443#00112233445566778899aabbccddeeff";
  full.trusted = {kLower, "hello"};
  full.sas_policy_previous = -1;
  full.password = "ffeeddccbbaa99887766554433221100";
  Settings no_policy = full;
  no_policy.sas_policy_previous.reset();
  no_policy.password.reset();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    Settings expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"all fields", settings_text(full), full},
      {"nulls",
       R"({"relay":"relay.example:443#00112233445566778899aabbccddeeff","trusted":[")" + kLower +
           R"(","hello"],"sas_policy_previous":null,"password":null})",
       no_policy},
      {"white space around", "  \n" + settings_text(full) + "\n\t ", full},
      {"an extra key", R"({"relay":"x","old":[1,2,{"a":null}]})", Settings{"x", {}, {}, {}}},
      {"missing keys", "{}", defaults},
      {"large policy", R"({"sas_policy_previous":9223372036854775807})",
       Settings{"", {}, INT64_MAX, {}}},
      {"relay null", R"({"relay":null})", defaults},
      {"second trusted key", R"({"trusted":[],"relay":"x","trusted":["a"]})", defaults},
      {"trailing text", R"({"relay":"x"} x)", defaults},
      {"trusted not strings", R"({"relay":"x","trusted":[1]})", defaults},
      {"policy too large", R"({"relay":"x","sas_policy_previous":9223372036854775808})", defaults},
      {"policy fraction", R"({"relay":"x","sas_policy_previous":1.5})", defaults},
      {"policy text", R"({"relay":"x","sas_policy_previous":"1"})", defaults},
      {"password number", R"({"relay":"x","password":5})", defaults},
      {"not an object", R"(["relay"])", defaults},
      {"syntax", R"({"relay":"x",})", defaults},
      {"empty", "", defaults},
  };
  for (const auto& c : cases) {
    qfh::testing::TempDir dir;
    if (c.file) write_file(dir.path() / kSettingsFile, *c.file);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << c.name;
  }
}

TEST(Settings, SavedBytesMatchTheGolden) {
  qfh::testing::TempDir dir;
  Settings s;
  ASSERT_TRUE(save_settings(s, dir.path() / "new" / "folder"));
  EXPECT_EQ(read_file(dir.path() / "new" / "folder" / kSettingsFile),
            "{\n  \"relay\": \"\",\n  \"trusted\": [],\n  \"sas_policy_previous\": null,\n"
            "  \"password\": null\n}");
  EXPECT_EQ(mode_of(dir.path() / "new" / "folder" / kSettingsFile), 0644u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "folder"), 0755u);

  s.relay = "r\"\\\u00e9";
  s.trusted = {kLower, "hello"};
  s.sas_policy_previous = -1;
  s.password = "ab";
  ASSERT_TRUE(save_settings(s, dir.path()));
  EXPECT_EQ(
      read_file(dir.path() / kSettingsFile),
      "{\n  \"relay\": \"r\\\"\\\\\u00e9\",\n  \"trusted\": [\n    \"" + kLower +
          "\",\n    \"hello\"\n  ],\n  \"sas_policy_previous\": -1,\n  \"password\": \"ab\"\n}");
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_FALSE(fs::exists(dir.path() / kSettingsNewFile));
}

TEST(Settings, AFailedRenameKeepsTheOldEntryAndLeavesNoNewFile) {
  qfh::testing::TempDir dir;
  // A folder in the way of the rename.
  fs::create_directories(dir.path() / kSettingsFile / "inside");
  auto r = save_settings(Settings{"x", {}, {}, {}}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir.path() / kSettingsFile / "inside"));
  EXPECT_FALSE(fs::exists(dir.path() / kSettingsNewFile));
  EXPECT_EQ(os_error_text(r.error()), "Is a directory (os error 21)");
}

TEST(Settings, LinksInTheFolderAreNeverFollowed) {
  qfh::testing::TempDir dir, outside;
  const fs::path target = outside.path() / "victim";
  write_file(target, settings_text(Settings{"outside", {}, {}, {}}));
  // A link at settings.json is not read, and saving replaces the link, not its target.
  fs::create_symlink(target, dir.path() / kSettingsFile);
  EXPECT_EQ(load_settings(dir.path()), Settings{});
  // A link at settings.json.new is not written through.
  fs::create_symlink(target, dir.path() / kSettingsNewFile);
  ASSERT_TRUE(save_settings(Settings{"inside", {}, {}, {}}, dir.path()));
  EXPECT_EQ(load_settings(dir.path()).relay, "inside");
  EXPECT_FALSE(fs::is_symlink(dir.path() / kSettingsFile));
  EXPECT_EQ(read_file(target), settings_text(Settings{"outside", {}, {}, {}}));
}

TEST(Settings, ReadingRegularFilesTable) {
  qfh::testing::TempDir dir;
  write_file(dir.path() / "small", "small");
  fs::create_symlink(dir.path() / "small", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);
  struct Case {
    const char* name;
    std::size_t limit;
    bool follow_links;
    std::string expected;  // the content, or the error text after "error: "
  } cases[] = {
      {"small", 5, false, "small"},
      {"small", 4, false, "error: larger than 4 bytes"},
      // The buffer follows the file, not the limit.
      {"small", std::numeric_limits<std::size_t>::max() / 2, false, "small"},
      {"link", 5, true, "small"},
      {"link", 5, false, "error: Too many levels of symbolic links (os error 40)"},
      {"zero", 5, true, "error: not a regular file"},
      {"pipe", 5, false, "error: not a regular file"},
      {"missing", 5, false, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
    const fs::path path = dir.path() / c.name;
    auto r = qfh::testing::within_deadline(
        [path, c] { return read_regular_file(path, c.limit, c.follow_links); });
    ASSERT_TRUE(r) << "the read did not return";
    EXPECT_EQ(*r ? std::string(r->value().begin(), r->value().end()) : "error: " + r->error(),
              c.expected);
  }
  // A pipe where settings.json should be gives the defaults at once.
  ::mkfifo((dir.path() / kSettingsFile).c_str(), 0600);
  auto loaded = qfh::testing::within_deadline([d = dir.path()] { return load_settings(d); });
  ASSERT_TRUE(loaded) << "loading the settings did not return";
  EXPECT_EQ(*loaded, Settings{});
}

TEST(DeviceIds, ReadingRuleTable) {
  const std::string nbsp = "\u00a0";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {kLower, true},
      {kUpper, true},
      {" " + kUpper + " ", true},
      {nbsp + kUpper + nbsp, true},
      {"\u3000\t" + kLower + "\u2029", true},
      {kLower + "\n", true},
      {"0011", false},
      {kLower.substr(1), false},                                // odd digit count
      {kLower + "00", false},                                   // 17 bytes
      {"0g" + kLower.substr(2), false},                         // not hex
      {kLower.substr(0, 16) + " " + kLower.substr(16), false},  // inner space
      {"hello", false},
      {"", false},
      {"\xff" + kLower, false},  // broken UTF-8 is not trimmed
  };
  for (const auto& c : cases) {
    auto id = parse_device_id_arg(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->to_hex(), kLower) << c.text;
    } else {
      EXPECT_EQ(id.error(), "not a device id: " + c.text);
    }
  }
}

TEST(DeviceIds, AddingKeepsEntriesAsWritten) {
  const auto device = *DeviceId::from_hex(kLower);
  Settings s;
  s.trusted = {"hello", "\u00a0" + kUpper + "\u00a0"};
  EXPECT_FALSE(add_trusted_id(s, device));
  EXPECT_EQ(s.trusted, (std::vector<std::string>{"hello", "\u00a0" + kUpper + "\u00a0"}));
  const auto other = *DeviceId::from_hex("ffeeddccbbaa99887766554433221100");
  EXPECT_TRUE(add_trusted_id(s, other));
  EXPECT_EQ(s.trusted.back(), "ffeeddccbbaa99887766554433221100");
  EXPECT_FALSE(denotes("hello", device));
}

TEST(Settings, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qfh::service

namespace qfh::service {
namespace {

// The service's fatal-error handler logs the failure, prints nothing and exits with 101.
TEST(ServiceLogging, AFatalErrorIsLoggedAndEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a fork: the child writes into this test's folder
  qfh::testing::TempDir dir;
  EXPECT_EXIT(
      {
        init_logging(dir.path(), kServiceLogFile);
        base::fatal_error("a broken invariant");
      },
      ::testing::ExitedWithCode(101), "^$");
  const std::string log = testing::read_file(dir.path() / "logs" / kServiceLogFile);
  EXPECT_NE(log.find("ERROR qfh_service: stopped on an internal error info=\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("a broken invariant"), std::string::npos);
}

}  // namespace
}  // namespace qfh::service
