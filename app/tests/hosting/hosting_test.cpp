#include "hosting/hosting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include <glib.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "app_state.hpp"
#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "qfh/base/fs.hpp"
#include "scoped_env.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

constexpr const char* kRefusedFolder =
    "that folder contains this app's own settings and identity key; choose a folder that holds "
    "only what controllers may download";

using test_support::FakeApp;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state over a data folder of its own (APPDATA), with the command table in front of it.
class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-hosting-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    appdata_.emplace("APPDATA", dir_.string());
    data_ = dir_ / "QuillFernHarbor";
    app_ = std::make_shared<FakeApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    handler_ = make_invoke_handler(app_, &runtime_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Answer {
    bool got = false;
    bool ok = false;
    std::string payload;
    Json value() const { return Json::parse(payload); }
  };
  // Delivers a call and runs the window thread's queue until it is answered (at most ~3 s).
  Answer call(const std::string& name, Json args = Json::object()) {
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, shell::Payload(std::move(args)), "main",
                  shell::Reply([answer](bool ok, std::string p) {
                    answer->got = true;
                    answer->ok = ok;
                    answer->payload = std::move(p);
                  })};
    EXPECT_TRUE(handler_(c)) << name << " is not in the command table";
    for (int i = 0; i < 3000 && !answer->got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got) << name << " was not answered";
    return *answer;
  }

  AppState& state() { return *app_->app_state; }
  // The texts of the activity entries, oldest first.
  std::vector<std::string> activity_texts() {
    Json entries = activity_log_view(state().activity)["entries"];
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)["text"]);
    return out;
  }
  fs::path settings_file() const { return data_ / kHostSettingsFile; }

  fs::path dir_;
  fs::path data_;
  std::optional<qfh::testing::ScopedEnv> appdata_;
  base::Runtime runtime_{1, 1};
  std::shared_ptr<FakeApp> app_;
  shell::InvokeHandler handler_;
};

// ---- records ----

TEST(HostingRecords, Serialisers) {
  const std::pair<HostChatEntry, std::string> chats[] = {
      {{"message", 7, "hi", std::nullopt, 1700000000123},
       R"({"kind":"message","id":7,"text":"hi","reason":null,"time_ms":1700000000123})"},
      {{"delivered", 1, std::nullopt, std::nullopt, 5},
       R"({"kind":"delivered","id":1,"text":null,"reason":null,"time_ms":5})"},
      {{"failed", 4294967295u, std::nullopt, "the session has ended", 0},
       R"({"kind":"failed","id":4294967295,"text":null,"reason":"the session has ended","time_ms":0})"},
  };
  for (const auto& [entry, text] : chats) EXPECT_EQ(serialize_host_chat_entry(entry).dump(), text);

  const std::pair<HostFileEvent, std::string> files[] = {
      {{"refused", "a.exe", 0, std::nullopt, "incoming files are refused", 9},
       R"({"kind":"refused","name":"a.exe","size":0,"sha256":null,"reason":"incoming files are refused","time_ms":9})"},
      {{"received", "r\u00e9sum\u00e9.pdf", 18446744073709551615ull, "ab12", std::nullopt, 10},
       "{\"kind\":\"received\",\"name\":\"r\u00e9sum\u00e9.pdf\",\"size\":18446744073709551615,"
       "\"sha256\":\"ab12\",\"reason\":null,\"time_ms\":10}"},
  };
  for (const auto& [event, text] : files) EXPECT_EQ(serialize_host_file_event(event).dump(), text);
}

TEST(HostingRecords, SecondConsentPromptRefusesTheFirst) {
  base::Runtime rt(1, 1);
  Locked<std::optional<PendingConsent>> slot;
  auto [first_reply, first_wait] = base::OneShot<ConsentAnswer>::make(rt.executor());
  slot.set(PendingConsent{std::move(first_reply), transport::DeviceId{}});
  EXPECT_FALSE(first_wait.closed());
  auto [second_reply, second_wait] = base::OneShot<ConsentAnswer>::make(rt.executor());
  slot.set(PendingConsent{std::move(second_reply), transport::DeviceId{}});
  EXPECT_TRUE(first_wait.closed());
  EXPECT_FALSE(second_wait.closed());
}

TEST_F(Hosting, AReloadedMainPageHearsTheOpenPromptWithTheSecondsLeft) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  const auto controller = *transport::DeviceId::from_hex("00112233445566778899aabbccddeeff");
  transport::Permissions grant;
  grant.view_screen = true;
  grant.file_transfer = true;
  auto open = [&](std::chrono::steady_clock::duration left) {
    auto [reply, wait] = base::OneShot<ConsentAnswer>::make(runtime_.executor());
    state().pending_consent.set(PendingConsent{std::move(reply), controller, 7, grant, now + left});
    return std::move(wait);
  };
  struct Case {
    std::chrono::steady_clock::duration left;
    std::optional<int> timeout_s;  // none: nothing is announced
  };
  const Case cases[] = {
      {60s, 60}, {41500ms, 42}, {1ms, 1}, {0s, std::nullopt}, {-5s, std::nullopt}};
  for (const auto& c : cases) {
    app_->targeted.clear();
    auto wait = open(c.left);
    on_main_page_ended_consent(*app_, state(), true, now);
    EXPECT_FALSE(wait.closed()) << "the prompt keeps waiting for its answer";
    if (!c.timeout_s) {
      EXPECT_TRUE(app_->targeted.empty());
      continue;
    }
    ASSERT_EQ(app_->targeted.size(), 1u);
    EXPECT_EQ(app_->targeted[0].label, "main");
    EXPECT_EQ(app_->targeted[0].event, "qfh://consent-request");
    EXPECT_EQ(app_->targeted[0].payload.dump(), Json({{"controller", controller.to_hex()},
                                                      {"control", false},
                                                      {"files", true},
                                                      {"timeout_s", *c.timeout_s},
                                                      {"prompt", 7}})
                                                    .dump());
  }

  // A page given up cannot show the prompt: it is refused at once.
  app_->targeted.clear();
  auto wait = open(30s);
  on_main_page_ended_consent(*app_, state(), false, now);
  EXPECT_TRUE(wait.closed());
  EXPECT_FALSE(state().pending_consent.with([](auto& p) { return p.has_value(); }));
  EXPECT_TRUE(app_->targeted.empty());
  // No prompt open: nothing happens.
  on_main_page_ended_consent(*app_, state(), true, now);
  EXPECT_TRUE(app_->targeted.empty());
}

// ---- settings operations ----

TEST(HostSettingsOps, ParseDeviceId) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::pair<std::string, bool> cases[] = {
      {hex, true},
      {"  00112233445566778899AABBCCDDEEFF \t\n", true},
      {"\u00a000112233445566778899aabbccddeeff\u2003", true},  // Unicode white space
      {hex.substr(1), false},                                  // 31 digits
      {hex + "0", false},                                      // 33 digits
      {"0011 2233 4455 6677 8899 aabb ccdd eeff", false},      // grouped
      {"00112233-44556677-8899aabb-ccddeeff", false},
      {"00112233445566778899aabbccddeefg", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto id = parse_device_id(text);
    EXPECT_EQ(id.has_value(), ok) << '"' << text << '"';
    if (id) {
      EXPECT_EQ(id->to_hex(), hex);
    } else {
      EXPECT_EQ(id.error(), "expected a full device id (hex)");
    }
  }
}

TEST_F(Hosting, CheckSharedFolder) {
  EXPECT_EQ(std::string(kRefusedFolder).size(), 124u);
  fs::create_directories(data_ / "inside");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "gone");
  fs::remove(dir_ / "gone");
  fs::create_directory_symlink(dir_, dir_ / "link-to-top");
  struct Case {
    fs::path folder;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {data_, kRefusedFolder},
      {dir_, kRefusedFolder},
      {"/", kRefusedFolder},
      {dir_ / "elsewhere" / "..", kRefusedFolder},
      {dir_ / "link-to-top", kRefusedFolder},
      {data_ / "inside", ""},
      {dir_ / "elsewhere", ""},
      {dir_ / "gone", "that folder is unavailable: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = check_shared_folder(c.folder);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.folder;
  }

  // A data folder that does not exist yet, below a linked folder: its real place counts.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "home");
  qfh::testing::ScopedEnv linked("APPDATA", (dir_ / "home" / "config").string());
  auto r = check_shared_folder(dir_ / "real");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRefusedFolder);
  EXPECT_TRUE(check_shared_folder(dir_ / "elsewhere"));
}

TEST_F(Hosting, TrustAndUntrust) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  auto first = call("trust_device", Json{{"id", " 00112233445566778899AABBCCDDEEFF "}});
  ASSERT_TRUE(first.ok) << first.payload;
  EXPECT_EQ(first.value()["trusted"], Json::array({hex}));
  EXPECT_EQ(state().host_settings.get().trusted, std::vector<std::string>{hex});
  EXPECT_EQ(load_host_settings(settings_file()).trusted, std::vector<std::string>{hex});

  // Trusting it again saves again and adds no duplicate.
  fs::remove(settings_file());
  auto again = call("trust_device", Json{{"id", hex}});
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.value()["trusted"], Json::array({hex}));
  EXPECT_EQ(load_host_settings(settings_file()).trusted, std::vector<std::string>{hex});
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[1].first, "qfh://host-status");
  EXPECT_EQ(app_->events[1].second, again.value());
  EXPECT_EQ(activity_texts(),
            std::vector<std::string>{"Trusted device 001122 for unattended access"});

  auto bad = call("trust_device", Json{{"id", "0011"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, Json("expected a full device id (hex)").dump());

  // Not trusted: the list stays; trusted: removed.
  auto other = call("untrust_device", Json{{"id", "ffeeddccbbaa99887766554433221100"}});
  ASSERT_TRUE(other.ok) << other.payload;
  EXPECT_EQ(other.value()["trusted"], Json::array({hex}));
  auto removed = call("untrust_device", Json{{"id", hex}});
  ASSERT_TRUE(removed.ok) << removed.payload;
  EXPECT_EQ(removed.value()["trusted"], Json::array());
  EXPECT_TRUE(load_host_settings(settings_file()).trusted.empty());
  EXPECT_NE(read_text(settings_file()).find("\"trusted\": [],"), std::string::npos);
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Trusted device 001122 for unattended access",
                                      "Removed trusted device 001122"}));

  // A failed save changes nothing and emits nothing.
  const std::size_t events = app_->events.size();
  fs::remove(settings_file());
  fs::create_directories(settings_file() / "x");
  auto failed = call("trust_device", Json{{"id", hex}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, Json("Is a directory").dump());
  EXPECT_TRUE(state().host_settings.get().trusted.empty());
  EXPECT_EQ(app_->events.size(), events);
  EXPECT_EQ(activity_texts().size(), 2u);
}

TEST_F(Hosting, UpdateHostSettings) {
  const std::string patch_error = "invalid args `patch` for command `update_host_settings`: ";
  struct Refused {
    Json args;
    std::string error;
  };
  const Refused refused[] = {
      {Json{{"patch", {{"port", 0}}}}, "port must be between 1 and 65535"},
      {Json{{"patch", {{"port", 70000}}}},
       patch_error + "invalid value: integer `70000`, expected u16"},
      {Json{{"patch", {{"port", -1}}}}, patch_error + "invalid value: integer `-1`, expected u16"},
      {Json{{"patch", {{"port", 9000.5}}}},
       patch_error + "invalid type: floating point `9000.5`, expected u16"},
      {Json{{"patch", {{"allow_files", "no"}}}},
       patch_error + "invalid type: string \"no\", expected a boolean"},
      {Json{{"patch", {{"unattended", 1}}}},
       patch_error + "invalid type: integer `1`, expected a boolean"},
      {Json::object(), patch_error + "command update_host_settings missing required key patch"},
  };
  for (const auto& r : refused) {
    auto a = call("update_host_settings", r.args);
    EXPECT_FALSE(a.ok) << r.args.dump();
    EXPECT_EQ(a.payload, Json(r.error).dump()) << r.args.dump();
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(app_->events.empty());

  // An empty patch writes the file and answers the status.
  auto empty = call("update_host_settings", Json{{"patch", Json::object()}});
  ASSERT_TRUE(empty.ok) << empty.payload;
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(empty.value()["port"], 9000);
  EXPECT_TRUE(activity_texts().empty());

  // Given fields change, null and unknown keys leave the rest alone.
  auto changed = call("update_host_settings", Json{{"patch",
                                                    {{"port", 9100},
                                                     {"unattended", true},
                                                     {"allow_files", false},
                                                     {"allow_control", nullptr},
                                                     {"shared_dir", "/etc"}}}});
  ASSERT_TRUE(changed.ok) << changed.payload;
  HostSettings expected;
  expected.port = 9100;
  expected.unattended = true;
  expected.allow_files = false;
  EXPECT_EQ(state().host_settings.get(), expected);
  EXPECT_EQ(load_host_settings(settings_file()), expected);
  EXPECT_EQ(changed.value()["port"], 9100);
  EXPECT_EQ(changed.value()["allow_files"], false);
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[1].second, changed.value());
  EXPECT_EQ(activity_texts(),
            std::vector<std::string>{"Hosting settings: unattended access for trusted devices ON, "
                                     "incoming files refused, port 9100"});

  // A failed save keeps the settings in memory.
  fs::remove(settings_file());
  fs::create_directories(settings_file() / "x");
  auto failed = call("update_host_settings", Json{{"patch", {{"port", 9200}}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(state().host_settings.get().port, 9100);
  EXPECT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(activity_texts().size(), 1u);
}

// Another change of the settings while the patch runs (here: incoming files flipped again and
// again) never shows in the patch's own activity line.
TEST_F(Hosting, UpdateHostSettingsDescribesOnlyItsOwnChange) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load())
      state().host_settings.with([](HostSettings& s) { s.allow_files = !s.allow_files; });
  });
  constexpr int kPatches = 60;
  for (int i = 0; i < kPatches; ++i) {
    auto a = call("update_host_settings", Json{{"patch", {{"allow_control", i % 2 == 1}}}});
    ASSERT_TRUE(a.ok) << a.payload;
  }
  done = true;
  other.join();
  const auto lines = activity_texts();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPatches));
  for (int i = 0; i < kPatches; ++i)
    EXPECT_EQ(lines[i], std::string("Hosting settings: remote control ") +
                            (i % 2 == 1 ? "allowed" : "refused"));
}

TEST(HostSettingsOps, ChangeLine) {
  HostSettings base;
  auto with = [&](auto change) {
    HostSettings s = base;
    change(s);
    return s;
  };
  struct Case {
    HostSettings before, after;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {base, base, std::nullopt},
      {base, with([](HostSettings& s) {
         s.unattended = true;
         s.allow_files = false;
       }),
       "Hosting settings: unattended access for trusted devices ON, incoming files refused"},
      {base, with([](HostSettings& s) { s.share_whole_computer = true; }), std::nullopt},
      {base, with([](HostSettings& s) { s.share_whole_computer = false; }),
       "Hosting settings: controllers browse one folder"},
      {with([](HostSettings& s) { s.shared_dir = "/srv"; }), with([](HostSettings& s) {
         s.shared_dir = "/srv";
         s.share_whole_computer = true;
       }),
       "Hosting settings: controllers browse the whole computer"},
      {with([](HostSettings& s) { s.unattended = true; }), with([](HostSettings& s) {
         s.allow_control = false;
         s.allow_downloads = false;
         s.port = 9001;
       }),
       "Hosting settings: unattended access for trusted devices OFF, remote control refused, "
       "browsing and downloading files refused, port 9001"},
      {with([](HostSettings& s) {
         s.allow_control = false;
         s.allow_downloads = false;
       }),
       base, "Hosting settings: remote control allowed, browsing and downloading files allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_settings_change_line(c.before, c.after), c.line);
}

// ---- host status ----

transport::RelayConfig relay_with_routes(std::vector<transport::RelayRoute> routes,
                                         std::optional<std::size_t> remembered) {
  transport::RelayConfig c;
  c.spec.host = "relay.example.net";
  c.routes = std::make_shared<const std::vector<transport::RelayRoute>>(std::move(routes));
  c.remembered = std::make_shared<std::atomic<std::size_t>>(transport::RelayConfig::kNoRoute);
  if (remembered) c.remember_route(*remembered);
  return c;
}

TEST_F(Hosting, HostStatusSerialisedInItsKeyOrder) {
  state().host_settings.with([](HostSettings& s) {
    s.trusted = {"00112233445566778899aabbccddeeff"};
    s.allow_downloads = false;
  });
  state().unattended_password.set(UnattendedPassword{nullptr, "ffeeddccbbaa99887766554433221100"});
  HostedSession session;
  session.controller = *transport::DeviceId::from_hex("0a0b0c0d0e0f00010203040506070809");
  session.permissions.control_input = true;
  session.since_ms = 1700000000000;
  state().hosted_session.set(std::move(session));
  EXPECT_EQ(serialize_host_status(build_host_status(state())).dump(),
            "{\"supported\":true,\"unsupported\":null,\"listening\":null,\"lan_address\":null,"
            "\"port\":9000,\"unattended\":false,\"allow_control\":true,\"allow_files\":true,"
            "\"allow_downloads\":false,\"share_whole_computer\":true,\"shared_dir\":null,"
            "\"trusted\":[\"00112233445566778899aabbccddeeff\"],"
            "\"password\":\"ffeeddccbbaa99887766554433221100\","
            "\"active\":{\"controller\":\"0a0b0c0d0e0f00010203040506070809\",\"control\":true,"
            "\"files\":false,\"since_ms\":1700000000000,\"recording\":false},"
            "\"relay_state\":\"off\",\"nook_id\":null,\"relay_detail\":null,\"relay_route\":null,"
            "\"last_end\":null,\"network_changed\":false}");

  // Online, on a route through a proxy.
  state().hosting_runtime.set(HostingRuntime{
      HostingRelay{
          std::make_shared<RelayStatusWatch>(runtime_.executor(),
                                             RelayStatus{RelayStatus::Online{123456789}}),
          relay_with_routes({{443, std::nullopt}, {80, transport::HostPort{"::1", 3128}}}, 1)},
      ip::tcp::endpoint(ip::make_address("192.168.1.5"), 9000), nullptr});
  const Json online = serialize_host_status(build_host_status(state()));
  EXPECT_EQ(online["listening"], "192.168.1.5:9000");
  EXPECT_EQ(online["lan_address"], "192.168.1.5:9000");
  EXPECT_EQ(online["relay_state"], "online");
  EXPECT_EQ(online["nook_id"], "123 456 789");
  EXPECT_EQ(online["relay_route"], "port 80 via proxy [::1]:3128");
  EXPECT_TRUE(online["relay_detail"].is_null());
}

TEST_F(Hosting, HostStatusCases) {
  const auto any4 = ip::tcp::endpoint(ip::address_v4::any(), 9000);
  const auto v4 = [](const char* t) { return ip::address(ip::make_address_v4(t)); };
  const auto watch = [&](RelayStatus s) {
    return std::make_shared<RelayStatusWatch>(runtime_.executor(), std::move(s));
  };
  fs::create_directories(dir_ / "share");
  std::vector<ip::address> many;
  for (int i = 1; i <= 10; ++i) many.push_back(v4(("10.0.0." + std::to_string(i)).c_str()));

  struct Case {
    const char* what;
    std::optional<HostingRuntime> run;
    std::vector<ip::address> addresses;
    HostSettings settings;
    std::function<void(HostStatus&)> expect;  // changes to the status of the defaults
  };
  HostSettings port_and_flags;
  port_and_flags.port = 9100;
  port_and_flags.unattended = true;
  port_and_flags.allow_control = false;
  HostSettings refused_folder;
  refused_folder.shared_dir = dir_.string();  // holds the data folder
  HostSettings accepted_folder;
  accepted_folder.shared_dir = (dir_ / "share").string();
  HostSettings chosen_whole;
  chosen_whole.shared_dir = (dir_ / "share").string();
  chosen_whole.share_whole_computer = true;
  const Case cases[] = {
      {"not hosting: settings still shown",
       std::nullopt,
       {v4("10.0.0.1")},
       port_and_flags,
       [](HostStatus& s) {
         s.port = 9100;
         s.unattended = true;
         s.allow_control = false;
       }},
      {"hosting without a relay",
       HostingRuntime{std::nullopt, any4, nullptr},
       {ip::make_address("fd00::1"), v4("10.0.0.7")},
       {},
       [](HostStatus& s) {
         s.listening = "0.0.0.0:9000";
         s.lan_address = "10.0.0.7:9000";
       }},
      {"network settings as hosting started",
       HostingRuntime{std::nullopt, any4, nullptr, state().network_state.get().settings},
       {},
       {},
       [](HostStatus& s) { s.listening = "0.0.0.0:9000"; }},
      {"a relay saved since hosting started",
       HostingRuntime{std::nullopt, any4, nullptr, NetworkSettings{"old.example:443#aa"}},
       {},
       {},
       [](HostStatus& s) {
         s.listening = "0.0.0.0:9000";
         s.network_changed = true;
       }},
      {"0.0.0.0 without IPv4 addresses",
       HostingRuntime{std::nullopt, any4, nullptr},
       {ip::make_address("fd00::1")},
       {},
       [](HostStatus& s) { s.listening = "0.0.0.0:9000"; }},
      {"more than 8 addresses: the first counts",
       HostingRuntime{std::nullopt, any4, nullptr},
       many,
       {},
       [](HostStatus& s) {
         s.listening = "0.0.0.0:9000";
         s.lan_address = "10.0.0.1:9000";
       }},
      {"IPv6 listener on ::",
       HostingRuntime{std::nullopt, ip::tcp::endpoint(ip::address_v6::any(), 9001), nullptr},
       {v4("10.0.0.1"), ip::make_address("fd00::5")},
       {},
       [](HostStatus& s) {
         s.listening = "[::]:9001";
         s.lan_address = "[fd00::5]:9001";
       }},
      {"relay only, connecting",
       HostingRuntime{
           HostingRelay{watch({RelayStatus::Connecting{}}), relay_with_routes({{443, {}}}, 0)},
           std::nullopt, nullptr},
       {v4("10.0.0.1")},
       {},
       [](HostStatus& s) { s.relay_state = "connecting"; }},
      {"offline with an empty reason",
       HostingRuntime{
           HostingRelay{watch({RelayStatus::Offline{""}}), relay_with_routes({{443, {}}}, 0)},
           std::nullopt, nullptr},
       {},
       {},
       [](HostStatus& s) {
         s.relay_state = "offline";
         s.relay_detail = "";
       }},
      {"online, route index past the end, zero-padded Nook ID",
       HostingRuntime{
           HostingRelay{watch({RelayStatus::Online{100002003}}), relay_with_routes({{443, {}}}, 3)},
           std::nullopt, nullptr},
       {},
       {},
       [](HostStatus& s) {
         s.relay_state = "online";
         s.nook_id = "100 002 003";
       }},
      {"online, no route remembered yet",
       HostingRuntime{HostingRelay{watch({RelayStatus::Online{999000009}}),
                                   relay_with_routes({{443, {}}}, std::nullopt)},
                      std::nullopt, nullptr},
       {},
       {},
       [](HostStatus& s) {
         s.relay_state = "online";
         s.nook_id = "999 000 009";
       }},
      {"online on the direct route",
       HostingRuntime{
           HostingRelay{watch({RelayStatus::Online{123456789}}), relay_with_routes({{443, {}}}, 0)},
           std::nullopt, nullptr},
       {},
       {},
       [](HostStatus& s) {
         s.relay_state = "online";
         s.nook_id = "123 456 789";
         s.relay_route = "port 443";
       }},
      {"a refused shared folder is hidden",
       std::nullopt,
       {},
       refused_folder,
       [](HostStatus& s) { s.share_whole_computer = false; }},
      {"an accepted shared folder",
       std::nullopt,
       {},
       accepted_folder,
       [&](HostStatus& s) {
         s.share_whole_computer = false;
         s.shared_dir = (dir_ / "share").string();
       }},
      {"the whole computer chosen beside a folder",
       std::nullopt,
       {},
       chosen_whole,
       [&](HostStatus& s) { s.shared_dir = (dir_ / "share").string(); }},
  };
  for (const auto& c : cases) {
    state().hosting_runtime.set(c.run);
    state().host_settings.set(c.settings);
    HostStatus expected;
    c.expect(expected);
    const auto addresses = c.addresses;
    EXPECT_EQ(serialize_host_status(build_host_status(state(), [&] { return addresses; })).dump(),
              serialize_host_status(expected).dump())
        << c.what;
  }

  // The announced list stops at 8; a listener bound to one address is that address alone.
  const auto eight = listen_addresses(any4, [&] { return many; });
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), ip::tcp::endpoint(v4("10.0.0.8"), 9000));
  const ip::tcp::endpoint bound(v4("192.168.1.5"), 9000);
  EXPECT_EQ(listen_addresses(bound, [&] { return many; }), std::vector{bound});
  // Scope and flow information are dropped from the machine's IPv6 addresses.
  ip::address_v6 scoped = ip::make_address_v6("fd00::9");
  scoped.scope_id(3);
  const auto v6 = listen_addresses(ip::tcp::endpoint(ip::address_v6::any(), 9000),
                                   [&] { return std::vector<ip::address>{scoped}; });
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].address().to_v6().scope_id(), 0u);
}

// ---- commands over the hosted session's records ----

TEST_F(Hosting, SessionListsAndConsentAnswer) {
  EXPECT_EQ(call("host_chat_history").payload, "[]");
  EXPECT_EQ(call("host_session_files").payload, "[]");
  HostedSession session;
  session.chat = {{"message", 1, "hello", std::nullopt, 10},
                  {"delivered", 1, std::nullopt, std::nullopt, 11}};
  session.files = {{"sent", "a.txt", 3, "ab", std::nullopt, 12}};
  state().hosted_session.set(std::move(session));
  EXPECT_EQ(call("host_chat_history").payload,
            R"([{"kind":"message","id":1,"text":"hello","reason":null,"time_ms":10},)"
            R"({"kind":"delivered","id":1,"text":null,"reason":null,"time_ms":11}])");
  EXPECT_EQ(
      call("host_session_files").payload,
      R"([{"kind":"sent","name":"a.txt","size":3,"sha256":"ab","reason":null,"time_ms":12}])");

  const std::string controller = "00112233445566778899aabbccddeeff";
  auto [reply, wait] = base::OneShot<ConsentAnswer>::make(runtime_.executor());
  state().pending_consent.set(
      PendingConsent{std::move(reply), *transport::DeviceId::from_hex(controller)});
  // A malformed id is the parser's error, another controller or another prompt's number null;
  // the prompt keeps waiting.
  struct Other {
    std::string id;
    std::uint64_t prompt;
    bool ok;
    std::string payload;
  };
  const Other others[] = {
      {"not an id", 0, false, Json("expected a full device id (hex)").dump()},
      {"00112233445566778899aabbccddeef", 0, false, Json("expected a full device id (hex)").dump()},
      {"ffeeddccbbaa99887766554433221100", 0, true, "null"},
      {controller, 1, true, "null"},
  };
  for (const auto& other : others) {
    auto a = call("answer_consent", Json{{"controller", other.id},
                                         {"prompt", other.prompt},
                                         {"allow", true},
                                         {"remember", true}});
    EXPECT_EQ(a.ok, other.ok) << other.id;
    EXPECT_EQ(a.payload, other.payload) << other.id;
    EXPECT_FALSE(wait.closed());
    EXPECT_EQ(wait.try_receive(), std::nullopt);
  }
  auto missing = call("answer_consent", Json{{"controller", controller}, {"allow", true}});
  EXPECT_EQ(missing.payload,
            Json("invalid args `remember` for command `answer_consent`: command answer_consent "
                 "missing required key remember")
                .dump());
  auto answered = call(
      "answer_consent",
      Json{{"controller", " " + controller}, {"prompt", 0}, {"allow", true}, {"remember", false}});
  EXPECT_EQ(answered.payload, "null");
  auto got = wait.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->allow);
  EXPECT_FALSE(got->remember);
  EXPECT_FALSE(state().pending_consent.with([](auto& p) { return p.has_value(); }));
  // A second answer finds no prompt.
  EXPECT_EQ(
      call("answer_consent",
           Json{{"controller", controller}, {"prompt", 0}, {"allow", false}, {"remember", false}})
          .payload,
      "null");
}

TEST_F(Hosting, ClearUnattendedPassword) {
  const fs::path file = data_ / admission::kPasswordRecordFileName;
  auto load = [&] {
    state().unattended_password.set(
        UnattendedPassword{nullptr, "00112233445566778899aabbccddeeff"});
  };
  // No file, no password: the status is answered and emitted.
  auto none = call("clear_unattended_password");
  ASSERT_TRUE(none.ok) << none.payload;
  EXPECT_TRUE(none.value()["password"].is_null());
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].first, "qfh://host-status");
  EXPECT_EQ(app_->events[0].second, none.value());
  EXPECT_TRUE(activity_texts().empty());

  // A file and a loaded password: both go.
  load();
  fs::create_directories(data_);
  std::ofstream(file) << "record";
  EXPECT_EQ(call("host_status").value()["password"], "00112233445566778899aabbccddeeff");
  auto removed = call("clear_unattended_password");
  ASSERT_TRUE(removed.ok) << removed.payload;
  EXPECT_TRUE(removed.value()["password"].is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(activity_texts(), std::vector<std::string>{"Unattended password removed"});

  // A file that cannot be deleted: the system's text, the password stays, nothing emitted.
  load();
  fs::create_directories(file / "inside");
  const std::size_t events = app_->events.size();
  auto stuck = call("clear_unattended_password");
  EXPECT_FALSE(stuck.ok);
  EXPECT_EQ(stuck.payload, Json("Directory not empty").dump());
  EXPECT_EQ(call("host_status").value()["password"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(app_->events.size(), events);
  EXPECT_EQ(activity_texts().size(), 1u);
}

TEST_F(Hosting, SetUnattendedPassword) {
  const fs::path file = data_ / admission::kPasswordRecordFileName;
  auto set = [&](std::string password, const fs::path& target) {
    auto future = boost::asio::co_spawn(
        runtime_.executor(),
        set_unattended_password(*app_, state(), std::move(password), runtime_, target),
        boost::asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  };
  auto first = set("correct horse battery", file);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto bytes = base::read_file(file);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 323u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string fingerprint = admission::password_record_fingerprint(*bytes);
  EXPECT_EQ((*first)["password"], fingerprint);
  EXPECT_EQ(app_->events.back(), (std::pair<std::string, Json>("qfh://host-status", *first)));
  ASSERT_TRUE(state().unattended_password.get().has_value());
  EXPECT_NE(state().unattended_password.get()->record, nullptr);

  // The same password again is a change, with a new record.
  auto second = set("correct horse battery", file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE((*second)["password"], fingerprint);
  EXPECT_EQ((*second)["password"], admission::password_record_fingerprint(*base::read_file(file)));
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{
                "Unattended password set: controllers that know it connect without a prompt",
                "Unattended password changed"}));

  // A folder that cannot be written: the system's text, and the record in force stays.
  const std::string in_force = (*second)["password"];
  std::ofstream(dir_ / "plain-file") << "x";
  auto refused = set("another password", dir_ / "plain-file" / "unattended-password.key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "File exists");  // the folder cannot be made
  EXPECT_EQ(call("host_status").value()["password"], in_force);
  EXPECT_EQ(activity_texts().size(), 2u);

  auto missing = call("set_unattended_password");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload,
            Json("invalid args `password` for command `set_unattended_password`: command "
                 "set_unattended_password missing required key password")
                .dump());
}

}  // namespace
}  // namespace qfh::app
