#include "app_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "state/identity_store.hpp"
#include "not_a_file.hpp"
#include "qfh/base/fs.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The start-up warning for relay settings whose resolution fails with `error`.
std::string relay_warning(const std::string& error) {
  return "warning: relay settings unusable (" + error + "); connect by Nook ID is off\n";
}

// With no relay line in network.json the built-in one is used; a build without one warns.
std::string default_network_warning() {
  if (!transport::builtin_relay_line().empty()) return "";
  auto r = transport::resolve_relay_and_proxy(relay_settings(NetworkSettings{}));
  EXPECT_FALSE(r.has_value());
  return relay_warning(r ? "" : r.error());
}

// Points the data folder at a fresh temporary folder and restores the environment afterwards.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-app-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("APPDATA", dir_.c_str(), 1);
    data_ = dir_ / "QuillFernHarbor";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  std::unique_ptr<AppState> create(std::string& stderr_text) {
    CaptureStderr();
    auto state = AppState::create(runtime_.executor());
    stderr_text = GetCapturedStderr();
    return state;
  }
  void write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(base::write_file_atomic(data_ / name, content));
  }

  base::Runtime runtime_{1, 1};
  fs::path dir_;
  fs::path data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataFolder, FirstStartCreatesTheIdentityAndTheSecondLoadsIt) {
  std::string err;
  auto first = create(err);
  EXPECT_EQ(err, default_network_warning());
  EXPECT_TRUE(first->identity_persistent);
  auto stored = base::read_file(data_ / kClientIdentityFile);
  ASSERT_TRUE(stored);
  auto in_use = first->identity->to_bytes();
  EXPECT_EQ(*stored, base::Bytes(in_use.view().begin(), in_use.view().end()));
  struct stat st {};
  ASSERT_EQ(::stat((data_ / kClientIdentityFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every other area starts with its initial value.
  EXPECT_EQ(first->client_session.current_session.get(), 0u);
  EXPECT_EQ(first->client_session.viewer_frame_rate.load(), 0u);
  EXPECT_EQ(first->host_settings.get(), HostSettings{});
  EXPECT_EQ(first->network_state.get().settings, NetworkSettings{});
  EXPECT_EQ(first->network_state.get().relay.has_value(), default_network_warning().empty());
  EXPECT_FALSE(first->unattended_password.get().has_value());
  EXPECT_FALSE(first->ssh_key_path.get().has_value());
  EXPECT_FALSE(first->upload_target.get().target.has_value());
  EXPECT_TRUE(first->password_attempts->check(admission::PasswordAttempts::Clock::now()) ==
              std::nullopt);

  auto second = create(err);
  EXPECT_EQ(err, default_network_warning());
  EXPECT_TRUE(second->identity_persistent);
  EXPECT_EQ(second->identity->public_key(), first->identity->public_key());
  EXPECT_EQ(second->identity->device_id(), first->identity->device_id());
}

TEST_F(DataFolder, UnusableIdentityFileGivesATemporaryIdentityAndTheWarning) {
  struct Case {
    std::size_t size;
    std::string error;
  };
  for (const auto& c : {Case{63, "invalid identity encoding: expected 64 bytes, got 63"},
                        Case{65, "invalid identity encoding: expected 64 bytes, got 65"},
                        Case{64, "invalid identity encoding: expected 64 bytes, got 64"}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\x07');  // 64 bytes whose halves do not belong together
    write(kClientIdentityFile, content);
    std::string err;
    auto state = create(err);
    EXPECT_EQ(err, "warning: cannot use identity at " + (data_ / kClientIdentityFile).string() +
                       ": " + c.error + "; using a temporary one\n" + default_network_warning());
    EXPECT_FALSE(state->identity_persistent);
    auto after = base::read_file(data_ / kClientIdentityFile);
    ASSERT_TRUE(after);
    EXPECT_EQ(std::string(after->begin(), after->end()), content);
    // The temporary identity is a real key pair.
    EXPECT_TRUE(transport::Identity::from_bytes(state->identity->to_bytes().view()));
  }
}

TEST_F(DataFolder, SettingsFilesAreReadAndRejectedOnesGiveDefaultsSilently) {
  write(kHostSettingsFile, R"({"port": 7000, "trusted": ["00112233445566778899aabbccddeeff"]})");
  write(kNetworkSettingsFile, R"({"lan_only": true, "proxy": "http://127.0.0.1:3128"})");
  std::string err;
  auto state = create(err);
  EXPECT_EQ(err, "");
  HostSettings host;
  host.port = 7000;
  host.trusted = {"00112233445566778899aabbccddeeff"};
  EXPECT_EQ(state->host_settings.get(), host);
  EXPECT_EQ(state->network_state.get().settings,
            (NetworkSettings{"", true, "", "http://127.0.0.1:3128"}));

  write(kHostSettingsFile, R"({"port": 70000})");
  write(kNetworkSettingsFile, R"({"relay": null})");
  state = create(err);
  EXPECT_EQ(err, default_network_warning());
  EXPECT_EQ(state->host_settings.get(), HostSettings{});
  EXPECT_EQ(state->network_state.get().settings, NetworkSettings{});
}

TEST_F(DataFolder, UnattendedPasswordRecordIsLoadedWithItsFingerprintOrWarnedAbout) {
  std::string err;
  write(kNetworkSettingsFile, R"({"lan_only": true})");
  write(admission::kPasswordRecordFileName.data(), "not a record");
  auto state = create(err);
  EXPECT_EQ(err,
            "warning: the unattended password record is unusable: password: malformed record\n");
  EXPECT_FALSE(state->unattended_password.get().has_value());

  auto record =
      admission::create_password_record("correct horse battery", state->identity->device_id());
  ASSERT_TRUE(record);
  write(admission::kPasswordRecordFileName.data(),
        std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
  state = create(err);
  EXPECT_EQ(err, "");
  auto loaded = state->unattended_password.get();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_NE(loaded->record, nullptr);
  EXPECT_EQ(loaded->fingerprint, admission::password_record_fingerprint(record->view()));
  EXPECT_EQ(loaded->fingerprint.size(), 32u);
}

// Start-up runs on the main thread: a pipe or an endless device where a file should be must
// not hold it up. Each counts as an unreadable file.
TEST_F(DataFolder, PipesAndDevicesInPlaceOfTheFilesDoNotHoldUpStartUp) {
  fs::create_directories(data_);
  const fs::path files[] = {data_ / kClientIdentityFile, data_ / kHostSettingsFile,
                            data_ / kNetworkSettingsFile,
                            data_ / admission::kPasswordRecordFileName};
  for (const auto& bad : testing::not_a_file_cases()) {
    SCOPED_TRACE(bad.name);
    for (const auto& file : files) {
      fs::remove(file);
      bad.make(file);
    }
    CaptureStderr();
    auto state =
        testing::within_deadline([ex = runtime_.executor()] { return AppState::create(ex); });
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(state) << "start-up did not finish";
    EXPECT_EQ(err, "warning: cannot use identity at " + files[0].string() +
                       ": not a regular file; using a temporary one\n" + default_network_warning());
    EXPECT_FALSE((*state)->identity_persistent);
    EXPECT_EQ((*state)->host_settings.get(), HostSettings{});
    EXPECT_EQ((*state)->network_state.get().settings, NetworkSettings{});
    EXPECT_FALSE((*state)->unattended_password.get().has_value());
  }
}

TEST_F(DataFolder, UnusableRelaySettingsAreKeptWithoutRelayAndWarned) {
  write(kNetworkSettingsFile,
        R"({"relay": "relay.example:443", "proxy": "http://127.0.0.1:3128"})");
  std::string err;
  auto state = create(err);
  auto expected = transport::resolve_relay_and_proxy(
      relay_settings({"relay.example:443", false, "", "http://127.0.0.1:3128"}));
  ASSERT_FALSE(expected.has_value());
  EXPECT_TRUE(expected.error().ends_with("a relay is written as host[:port]#<relay fingerprint>"));
  EXPECT_EQ(err, relay_warning(expected.error()));
  auto network = state->network_state.get();
  EXPECT_EQ(network.settings,
            (NetworkSettings{"relay.example:443", false, "", "http://127.0.0.1:3128"}));
  EXPECT_FALSE(network.relay.has_value());
  EXPECT_TRUE(network.stun.empty());

  write(kNetworkSettingsFile, R"({"relay": "127.0.0.1#00112233445566778899aabbccddeeff"})");
  state = create(err);
  EXPECT_EQ(err, "");
  network = state->network_state.get();
  ASSERT_TRUE(network.relay.has_value());
  EXPECT_EQ(network.relay->endpoint_text(), "127.0.0.1:443");
  ASSERT_EQ(network.stun.size(), 1u);
  EXPECT_EQ(network.stun[0].port(), 3478);
}

TEST_F(DataFolder, WithoutAppdataTheFilesGoToTheConfigFolderNotTheWorkingFolder) {
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  fs::create_directories(dir_ / "work");
  auto old_cwd = fs::current_path();
  fs::current_path(dir_ / "work");
  std::string err;
  auto state = create(err);
  fs::current_path(old_cwd);
  EXPECT_EQ(err, default_network_warning());
  EXPECT_TRUE(state->identity_persistent);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "config" / "QuillFernHarbor" / kClientIdentityFile));
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));
}

}  // namespace
}  // namespace qfh::app
