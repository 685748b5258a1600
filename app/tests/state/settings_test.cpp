#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "qfh/base/fs.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  auto bytes = base::read_file(p);
  EXPECT_TRUE(bytes.has_value()) << p;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-app-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

HostSettings with(auto change) {
  HostSettings s;
  change(s);
  return s;
}

TEST(HostSettingsReading, FollowsTheLenientRules) {
  struct Case {
    const char* text;
    std::optional<HostSettings> expected;  // nullopt: the file is rejected
  };
  const Case cases[] = {
      {R"({"port": 7000})", with([](auto& s) { s.port = 7000; })},
      {" \t\r\n{}\n ", HostSettings{}},
      {R"({"port": 0})", with([](auto& s) { s.port = 0; })},
      {R"({"port": 65535})", with([](auto& s) { s.port = 65535; })},
      {R"({"port": 70000})", std::nullopt},
      {R"({"port": 65536})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": 9000.0})", std::nullopt},
      {R"({"port": 9e3})", std::nullopt},
      {R"({"port": "9000"})", std::nullopt},
      {R"({"port": 7000, "port": 7000})", std::nullopt},
      {R"({"trusted": null})", std::nullopt},
      {R"({"trusted": ["a", 1]})", std::nullopt},
      {R"({"trusted": ["not-checked", "ab"]})", with([](auto& s) {
         s.trusted = {"not-checked", "ab"};
       })},
      {R"({"x": [1, {"y": {"z": 1, "z": 2}}], "unattended": true})",
       with([](auto& s) { s.unattended = true; })},
      {R"({"x": 1, "x": 2})", std::nullopt},
      {"[9001, true]", with([](auto& s) {
         s.port = 9001;
         s.unattended = true;
       })},
      {R"([9000, false, true, true, true, null, null, [], false, 1])", std::nullopt},
      {R"({"share_whole_computer": null})", HostSettings{}},
      {R"({"share_whole_computer": false, "shared_dir": "/srv/share"})", with([](auto& s) {
         s.share_whole_computer = false;
         s.shared_dir = "/srv/share";
       })},
      {R"({"share_whole_computer": 1})", std::nullopt},
      {R"({"shared_dir": 5})", std::nullopt},
      {R"({"allow_control": "true"})", std::nullopt},
      {R"({"resume": null})", std::nullopt},
      {R"({"resume": true} x)", std::nullopt},
      {R"({"resume": true}{})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"9000", std::nullopt},
      {R"({"port": 7000)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_host_settings(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, *c.expected) << c.text;
  }
}

TEST(NetworkSettingsReading, FollowsTheLenientRules) {
  NetworkSettings full{"relay.example:443,8443#00112233445566778899aabbccddeeff", true,
                       "/etc/relay-ca.pem", "http://proxy:3128"};
  struct Case {
    const char* text;
    std::optional<NetworkSettings> expected;
  };
  const Case cases[] = {
      {"{}", NetworkSettings{}},
      {R"({"relay": "relay.example:443,8443#00112233445566778899aabbccddeeff",
           "lan_only": true, "relay_ca": "/etc/relay-ca.pem", "proxy": "http://proxy:3128",
           "later": {"anything": [null]}})",
       full},
      {R"(["relay.example:443,8443#00112233445566778899aabbccddeeff", true,
           "/etc/relay-ca.pem", "http://proxy:3128"])",
       full},
      {R"(["", true])", NetworkSettings{"", true, "", ""}},
      {R"(["", false, "", "", ""])", std::nullopt},
      {R"({"proxy": null})", std::nullopt},
      {R"({"relay": 1})", std::nullopt},
      {R"({"lan_only": 0})", std::nullopt},
      {R"({"relay": "", "relay": ""})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_network_settings(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, *c.expected) << c.text;
  }
}

TEST_F(SettingsFiles, WrittenBytesAreExactAndReadBackUnchanged) {
  ::umask(022);
  auto host_file = dir_ / "QuillFernHarbor" / kHostSettingsFile;
  ASSERT_TRUE(write_host_settings(host_file, HostSettings{}));
  EXPECT_EQ(read_text(host_file),
            "{\n"
            "  \"port\": 9000,\n"
            "  \"unattended\": false,\n"
            "  \"allow_control\": true,\n"
            "  \"allow_files\": true,\n"
            "  \"allow_downloads\": true,\n"
            "  \"share_whole_computer\": null,\n"
            "  \"shared_dir\": null,\n"
            "  \"trusted\": [],\n"
            "  \"resume\": false\n"
            "}");

  HostSettings changed;
  changed.port = 9100;
  changed.unattended = true;
  changed.share_whole_computer = true;
  changed.shared_dir = "/home/ana/Öffentlich \"shared\"";
  changed.trusted = {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"};
  changed.resume = true;
  ASSERT_TRUE(write_host_settings(host_file, changed));
  EXPECT_EQ(read_text(host_file),
            "{\n"
            "  \"port\": 9100,\n"
            "  \"unattended\": true,\n"
            "  \"allow_control\": true,\n"
            "  \"allow_files\": true,\n"
            "  \"allow_downloads\": true,\n"
            "  \"share_whole_computer\": true,\n"
            "  \"shared_dir\": \"/home/ana/Öffentlich \\\"shared\\\"\",\n"
            "  \"trusted\": [\n"
            "    \"00112233445566778899aabbccddeeff\",\n"
            "    \"ffeeddccbbaa99887766554433221100\"\n"
            "  ],\n"
            "  \"resume\": true\n"
            "}");
  EXPECT_EQ(load_host_settings(host_file), changed);

  auto net_file = dir_ / "QuillFernHarbor" / kNetworkSettingsFile;
  NetworkSettings net{"relay.example#00112233445566778899aabbccddeeff", false, "",
                      "socks5://p:1080"};
  ASSERT_TRUE(write_network_settings(net_file, net));
  EXPECT_EQ(read_text(net_file),
            "{\n"
            "  \"relay\": \"relay.example#00112233445566778899aabbccddeeff\",\n"
            "  \"lan_only\": false,\n"
            "  \"relay_ca\": \"\",\n"
            "  \"proxy\": \"socks5://p:1080\"\n"
            "}\n");
  EXPECT_EQ(load_network_settings(net_file), net);

  struct stat st {};
  ASSERT_EQ(::stat(net_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "QuillFernHarbor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(host_file.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(net_file.string() + ".tmp"));
}

TEST_F(SettingsFiles, MissingOrRejectedFilesGiveDefaultsAndStayUntouched) {
  EXPECT_EQ(load_host_settings(dir_ / "missing.json"), HostSettings{});
  EXPECT_EQ(load_network_settings(dir_ / "missing.json"), NetworkSettings{});

  auto bad = dir_ / kHostSettingsFile;
  ASSERT_TRUE(base::write_file_atomic(bad, std::string_view(R"({"port": 7000, "trusted": null})")));
  EXPECT_EQ(load_host_settings(bad), HostSettings{});
  EXPECT_EQ(read_text(bad), R"({"port": 7000, "trusted": null})");

  // A folder in the file's place cannot be read: defaults as well.
  fs::create_directory(dir_ / kNetworkSettingsFile);
  EXPECT_EQ(load_network_settings(dir_ / kNetworkSettingsFile), NetworkSettings{});

  // Text that is not UTF-8 cannot be written as JSON; the old file stays.
  HostSettings broken;
  broken.shared_dir = std::string("/tmp/\xff");
  auto refused = write_host_settings(bad, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(bad), R"({"port": 7000, "trusted": null})");
}

TEST(NetworkState, RelayAndStunAreDerivedFromTheSettings) {
  const std::string key = "00112233445566778899aabbccddeeff";
  transport::ResolveSources sources;
  sources.env = [](const std::string&) { return std::optional<std::string>(); };
  struct Case {
    NetworkSettings settings;
    std::string error;  // empty: usable
    bool relay;
    std::optional<transport::HostPort> proxy;  // the effective proxy of the relay
    std::vector<std::string> stun;
  };
  const Case cases[] = {
      {{"127.0.0.1:443,8443#" + key, false, "", ""}, "", true, std::nullopt, {"127.0.0.1:3478"}},
      {{"127.0.0.1#" + key, false, "", "http://127.0.0.1:3128"},
       "",
       true,
       transport::HostPort{"127.0.0.1", 3128},
       {"127.0.0.1:3478"}},
      {{"127.0.0.1#" + key, true, "", ""}, "", false, std::nullopt, {}},
      {{"relay.example:443", false, "", ""},
       "a relay is written as host[:port]#<relay fingerprint>",
       false,
       std::nullopt,
       {}},
      {{"", false, "", ""}, "no relay is configured", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.relay);
    auto got = resolve_network_state(c.settings, sources);
    // A person reads this text: no layer's prefix ("tunnel: ") in front of it.
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.state.settings, c.settings);
    ASSERT_EQ(got.state.relay.has_value(), c.relay);
    if (c.relay) {
      EXPECT_EQ(got.state.relay->spec.host, "127.0.0.1");
      EXPECT_EQ(got.state.relay->proxy, c.proxy);
    }
    std::vector<std::string> stun;
    for (const auto& ep : got.state.stun)
      stun.push_back(ep.address().to_string() + ":" + std::to_string(ep.port()));
    EXPECT_EQ(stun, c.stun);
  }
  // An extra CA file that cannot be used makes the settings unusable with that file's error.
  auto bad_ca =
      resolve_network_state({"127.0.0.1#" + key, false, "/nonexistent/ca.pem", ""}, sources);
  EXPECT_NE(bad_ca.error, "");
  EXPECT_FALSE(bad_ca.state.relay.has_value());
}

}  // namespace
}  // namespace qfh::app
