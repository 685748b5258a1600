// The command words through the real binary with the file registry, and the policy rules
// in-process.
#include "qfh/service/admin.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "program_fixture.hpp"
#include "qfh/service/sas.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/admission/password.hpp"

namespace qfh::service::testing {
namespace {

const std::string kId = "00112233445566778899aabbccddeeff";
const std::string kId2 = "ffeeddccbbaa99887766554433221100";

std::string status_json(bool installed, bool running, const std::string& password,
                        const std::string& trusted) {
  return std::string("{\"installed\":") + (installed ? "true" : "false") +
         ",\"password\":" + password + ",\"running\":" + (running ? "true" : "false") +
         ",\"trusted\":" + trusted + "}\n";
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CommandTest : public ProgramTest {
 protected:
  std::string pid_text() { return read_file(registry() / "QuillFernHarborHost.pid"); }
  bool running() { return run({"status"}).out.find("\"running\":true") != std::string::npos; }
};

TEST_F(CommandTest, TheStartedServiceHasItsStandardDescriptorsOnDevNull) {
  // Started by a command whose own 0, 1 or 2 were closed: /dev/null then opens as one of
  // those numbers in the child that becomes the service.
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    auto r = run_program(qfh::testing::service_program(), {"install"}, env_, 0,
                         std::chrono::seconds(60), closed);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return !pid_text().empty() && running(); }));
    const std::string proc = "/proc/" + std::to_string(std::stol(pid_text())) + "/fd/";
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(proc + std::to_string(fd), ec), "/dev/null") << "fd " << fd;
    }
    ASSERT_EQ(run({"uninstall"}).code, 0);
    ASSERT_TRUE(eventually([&] { return !running(); }));
  }
}

TEST_F(CommandTest, FreshInstallSetsUpTheFolderAndRunsTheService) {
  auto r = run({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed and running\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(data()), 0755u);
  EXPECT_EQ(mode_of(data() / "logs"), 0755u);
  EXPECT_EQ(mode_of(data() / "settings.json"), 0644u);
  EXPECT_EQ(mode_of(data() / "software-sas-generation"), 0644u);
  EXPECT_FALSE(fs::exists(data() / "host-identity.key"));
  EXPECT_FALSE(fs::exists(data() / "unattended-password.key"));
  EXPECT_EQ(read_file(data() / "settings.json"),
            "{\n  \"relay\": \"\",\n  \"trusted\": [],\n  \"sas_policy_previous\": -1,\n"
            "  \"password\": null\n}");
  EXPECT_EQ(read_file(data() / "software-sas-generation"),
            "    SoftwareSASGeneration    REG_DWORD    0x1\n");
  ASSERT_TRUE(eventually([&] { return running(); }));
  EXPECT_EQ(run({"status"}).out, status_json(true, true, "null", "[]"));

  // A second install keeps the registration and the running service.
  const auto unit_inode = inode_of(registry() / "QuillFernHarborHost.service");
  const std::string pid = pid_text();
  r = run({"install", "--trust", kId});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(inode_of(registry() / "QuillFernHarborHost.service"), unit_inode);
  EXPECT_EQ(pid_text(), pid);
  EXPECT_EQ(run({"status"}).out, status_json(true, true, "null", "[\"" + kId + "\"]"));
  EXPECT_NE(read_file(data() / "settings.json").find("\"sas_policy_previous\": -1"),
            std::string::npos);
}

TEST_F(CommandTest, OptionErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--password"}, "--password needs a value\n"},
      {{"install", "--trust", kId, "--relay"}, "--relay needs a value\n"},
      {{"install", "--bogus", "x"}, "unknown argument: --bogus\n"},
      {{"install", "--Trust", kId}, "unknown argument: --Trust\n"},
      {{"install", "--trust", "0011"}, "not a device id: 0011\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "pd"));
  EXPECT_TRUE(fs::is_empty(registry()));
}

TEST_F(CommandTest, OptionsAreReadInPairs) {
  auto r = run({"install", "--relay", "--trust", "--trust", kId, "--trust",
                "\u00a0" + std::string("00112233445566778899AABBCCDDEEFF") + " ", "--trust", kId2});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto s = load_settings(data());
  EXPECT_EQ(s.relay, "--trust");
  EXPECT_EQ(s.trusted, (std::vector<std::string>{kId, kId2}));
}

TEST_F(CommandTest, PasswordRecords) {
  const auto host = *DeviceId::from_hex(kId);
  auto record = admission::create_password_record("correct horse", host);
  ASSERT_TRUE(record);
  const std::string bytes(reinterpret_cast<const char*>(record->data()), record->size());
  const fs::path good = tmp_.path() / "good.key";
  write_file(good, bytes);
  write_file(tmp_.path() / "bad.key", "garbage");

  auto r = run({"install", "--password", (tmp_.path() / "bad.key").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the password record is unusable: password: malformed record\n");
  r = run({"install", "--password", (tmp_.path() / "missing.key").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "could not read the password record: No such file or directory (os error 2)\n");
  r = run({"install", "--password", tmp_.path().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "could not read the password record: not a regular file\n");
  write_file(tmp_.path() / "big.key", std::string(65537, 'x'));
  r = run({"install", "--password", (tmp_.path() / "big.key").string()});
  EXPECT_EQ(r.err, "could not read the password record: larger than 65536 bytes\n");

  r = run({"install", "--password", good.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string fingerprint =
      admission::password_record_fingerprint(base::ByteView(record->data(), record->size()));
  EXPECT_EQ(read_file(data() / "unattended-password.key"), bytes);
  EXPECT_EQ(mode_of(data() / "unattended-password.key"), 0600u);
  EXPECT_EQ(load_settings(data()).password, fingerprint);
  EXPECT_NE(run({"status"}).out.find("\"password\":\"" + fingerprint + "\""), std::string::npos);

  // Without --password the installed record goes.
  r = run({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(data() / "unattended-password.key"));
  EXPECT_EQ(load_settings(data()).password, std::nullopt);
}

TEST_F(CommandTest, IdentityIsCopiedPrivatelyAndLinksAreNotFollowed) {
  const std::string identity(64, '\x07');
  write_file(tmp_.path() / "id.key", identity);
  fs::create_directories(data() / "logs");
  // Links planted in the tree, pointing outside: neither followed nor written through.
  const fs::path outside = tmp_.path() / "outside";
  write_file(outside, "keep");
  ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
  ASSERT_EQ(::chown(tmp_.path().c_str(), 65534, 65534), 0);
  fs::create_symlink(outside, data() / "host-identity.key");
  fs::create_symlink(outside, data() / "logs" / "link");
  fs::create_symlink(tmp_.path(), data() / "logs" / "folder-link");
  fs::create_symlink(outside, data() / "settings.json.new");

  auto r = run({"install", "--identity", (tmp_.path() / "id.key").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(data() / "host-identity.key"));
  EXPECT_EQ(read_file(data() / "host-identity.key"), identity);
  EXPECT_EQ(mode_of(data() / "host-identity.key"), 0600u);
  EXPECT_EQ(read_file(outside), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // ownership went to the links, not their targets
  EXPECT_EQ(mode_of(outside), 0666u);
  ASSERT_EQ(::stat(tmp_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(::lstat((data() / "logs" / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(CommandTest, UninstallRemovesServiceKeysAndRestoresThePolicy) {
  write_file(tmp_.path() / "id.key", std::string(64, 'k'));
  auto record = admission::create_password_record("correct horse", *DeviceId::from_hex(kId));
  ASSERT_TRUE(record);
  write_file(tmp_.path() / "pw.key",
             std::string(reinterpret_cast<const char*>(record->data()), record->size()));
  auto r = run({"install", "--trust", kId, "--identity", (tmp_.path() / "id.key").string(),
                "--password", (tmp_.path() / "pw.key").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return running(); }));
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text()));

  r = run({"uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed\n");
  EXPECT_EQ(r.err, "");
  // The role ended: reaped by this subreaper.
  EXPECT_TRUE(eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }));
  EXPECT_FALSE(fs::exists(data() / "host-identity.key"));
  EXPECT_FALSE(fs::exists(data() / "unattended-password.key"));
  EXPECT_FALSE(fs::exists(data() / "software-sas-generation"));
  EXPECT_EQ(load_settings(data()), (Settings{"", {kId}, {}, {}}));
  EXPECT_EQ(run({"status"}).out, status_json(false, false, "null", "[\"" + kId + "\"]"));

  // Again, with no service at all.
  r = run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed\n");
}

TEST_F(CommandTest, UninstallWarnsWhenThePolicyCannotBeRestored) {
  fs::create_directories(data() / "software-sas-generation" / "x");  // cannot be deleted
  save_settings(Settings{"", {}, -1, "ab"}, data());
  auto r = run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed\n");
  EXPECT_EQ(r.err, "could not restore the Ctrl+Alt+Del policy: Is a directory (os error 21)\n");
  EXPECT_EQ(load_settings(data()), Settings{});
}

TEST_F(CommandTest, TrustAndUntrust) {
  auto r = run({"trust", kId});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unattended access is not set up on this computer\n");

  // Damaged settings: the defaults with the one device.
  fs::create_directories(data());
  write_file(data() / "settings.json", "{\"relay\":null}");
  r = run({"trust", kId});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "changed\n");
  EXPECT_EQ(read_file(data() / "settings.json"),
            "{\n  \"relay\": \"\",\n  \"trusted\": [\n    \"" + kId +
                "\"\n  ],\n  \"sas_policy_previous\": null,\n  \"password\": null\n}");

  const auto before = inode_of(data() / "settings.json");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case unchanged[] = {
      {{"trust", " 00112233445566778899AABBCCDDEEFF"}, "unchanged\n"},
      {{"untrust", kId2}, "unchanged\n"},
  };
  for (const auto& c : unchanged) {
    r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(inode_of(data() / "settings.json"), before);  // not rewritten

  // An unprivileged user may not change the list but sees it.
  r = run({"trust", kId2}, 65534);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "needs administrator rights (a call to the service manager failed)\n");
  r = run({"status"}, 65534);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, status_json(false, false, "null", "[\"" + kId + "\"]"));

  Settings s = load_settings(data());
  s.trusted = {"hello", kId, "00112233445566778899AABBCCDDEEFF", kId2};
  ASSERT_TRUE(save_settings(s, data()));
  r = run({"untrust", kId});
  EXPECT_EQ(r.out, "changed\n");
  EXPECT_EQ(load_settings(data()).trusted, (std::vector<std::string>{"hello", kId2}));
}

TEST_F(CommandTest, UnprivilegedInstallAndUninstallAreRefused) {
  for (std::string word : {"install", "uninstall"}) {
    auto r = run({word}, 65534);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, "needs administrator rights (a call to the service manager failed)\n") << word;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "pd"));
}

// A service manager whose service never stops: uninstall waits its limit, polling, then
// removes the service anyway.
class StuckRegistry final : public ServiceRegistry {
 public:
  std::expected<void, std::string> check_admin() override { return {}; }
  bool exists() override { return !removed; }
  std::expected<void, std::string> create(const fs::path&) override { return {}; }
  std::expected<ServiceState, std::string> query() override {
    ++queries;
    return ServiceState::Running;
  }
  std::expected<void, std::string> start() override { return {}; }
  std::expected<void, std::string> stop() override {
    ++stops;
    return {};
  }
  std::expected<void, std::string> remove() override {
    removed = true;
    return {};
  }
  int queries = 0, stops = 0;
  bool removed = false;
};

TEST(Uninstall, AServiceThatDoesNotStopIsRemovedAfterTheWait) {
  qfh::testing::TempDir tmp;
  StuckRegistry registry;
  std::ostringstream out, err;
  AdminContext ctx{tmp.path() / "service",
                   registry,
                   out,
                   err,
                   "",
                   {std::chrono::milliseconds(300), std::chrono::milliseconds(50)}};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(uninstall(ctx));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_TRUE(registry.removed);
  EXPECT_EQ(registry.stops, 1);
  EXPECT_GE(registry.queries, 4);  // the first query, then polls 50 ms apart
  EXPECT_LE(registry.queries, 9);
  EXPECT_EQ(out.str(), "removed\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "service"));  // uninstall sets up no folder
}

// ---- the policy, in-process ----

struct PolicyCase {
  std::optional<std::uint32_t> found;  // the policy before install
  std::optional<std::uint32_t> after_install;
  std::optional<std::int64_t> recorded;
  std::optional<std::uint32_t> after_uninstall;
};

TEST(Policy, InstallAndUninstallTable) {
  const PolicyCase cases[] = {
      {std::nullopt, 1, -1, std::nullopt},
      {0, 1, 0, 0},
      {2, 3, 2, 2},
      {1, 1, std::nullopt, 1},
      {3, 3, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    qfh::testing::TempDir tmp, reg;
    const fs::path dir = tmp.path() / "service";
    fs::create_directories(dir);
    if (c.found) {
      ASSERT_TRUE(set_sas_policy(dir, *c.found));
    }
    auto registry = make_file_registry(reg.path());
    std::ostringstream out, err;
    AdminContext ctx{dir, *registry, out, err, "/bin/true"};
    ASSERT_TRUE(install({}, ctx));
    EXPECT_EQ(read_sas_policy(dir), c.after_install);
    EXPECT_EQ(load_settings(dir).sas_policy_previous, c.recorded);
    // A second install keeps the record of the first.
    ASSERT_TRUE(install({}, ctx));
    EXPECT_EQ(load_settings(dir).sas_policy_previous, c.recorded);
    ASSERT_TRUE(uninstall(ctx));
    EXPECT_EQ(read_sas_policy(dir), c.after_uninstall);
    EXPECT_EQ(load_settings(dir).sas_policy_previous, std::nullopt);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Policy, ReadingTheValue) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"    SoftwareSASGeneration    REG_DWORD    0x3\n", 3},
      {"HKEY\n    SoftwareSASGeneration    REG_DWORD    0xffffffff", 0xFFFFFFFFu},
      {"0x+1A", 0x1A},
      {"    SoftwareSASGeneration    REG_DWORD    0X3\n", std::nullopt},
      {"ERROR: The system was unable to find the specified registry key or value.", std::nullopt},
      {"0x100000000", std::nullopt},
      {"0x", std::nullopt},
      {"0x1g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sas_policy_output(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qfh::service::testing
