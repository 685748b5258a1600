#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <glib.h>
#include <unistd.h>

#include "app_state.hpp"
#include "core/fake_app.hpp"
#include "client/cmd_session.hpp"
#include "commands/cmd_bodies.hpp"
#include "hosting/hosting.hpp"
#include "qfh/admission/password.hpp"
#include "state/known_hosts.hpp"
#include "qfh/base/fs.hpp"
#include "scoped_env.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

using test_support::FakeApp;

namespace fs = std::filesystem;
using transport::InputEvent;

constexpr const char* kFingerprint = "00112233445566778899aabbccddeeff";

struct Answer {
  bool handled = false;
  bool got = false;
  bool ok = false;
  std::string payload;  // the JSON text of the value or of the error string
  Json value() const { return Json::parse(payload); }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<FakeApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    handler_ = make_invoke_handler(app_, &runtime_);
  }

  // Delivers a call and runs the window thread's queue until it is answered (at most ~3 s).
  Answer call(const std::string& name, shell::Payload payload) {
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, std::move(payload), "main", shell::Reply([answer](bool ok, std::string p) {
                    answer->got = true;
                    answer->ok = ok;
                    answer->payload = std::move(p);
                  })};
    answer->handled = handler_(c);
    if (!answer->handled) {
      EXPECT_TRUE(static_cast<bool>(c.reply)) << "an unhandled call must be left untouched";
      return *answer;
    }
    for (int i = 0; i < 3000 && !answer->got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got) << name << " was not answered";
    return *answer;
  }
  Answer call(const std::string& name, Json args = Json::object()) {
    return call(name, shell::Payload(std::move(args)));
  }

  AppState& state() { return *app_->app_state; }
  // The texts of the activity entries, oldest first.
  std::vector<std::string> activity_texts() {
    Json entries = activity_log_view(state().activity)["entries"];
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)["text"]);
    return out;
  }

  base::Runtime runtime_{2, 2};
  std::shared_ptr<FakeApp> app_;
  shell::InvokeHandler handler_;
};

std::string json_string(const std::string& text) { return Json(text).dump(); }

TEST_F(Commands, NamesAreMatchedExactly) {
  struct Case {
    std::string name;
    bool handled;
  };
  const Case cases[] = {
      {"device_info", true},
      {"protocol_adapters", true},
      {"update_network_settings", true},
      {"Device_info", false},
      {"DEVICE_INFO", false},
      {"device_info ", false},
      {" device_info", false},
      {"device_inf", false},
      {"device_infos", false},
      {"set_view", false},                    // 8 bytes
      {"abcdefghijklmnopqrstuvwxyz", false},  // 26 bytes
      {"update_network_settingsxyz", false},  // 26 bytes, a command as its prefix
      {"connect_session", true},
      {"connect_sessions", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name).handled, c.handled) << '"' << c.name << '"';
  }
  for (auto name : command_names()) {
    EXPECT_GE(name.size(), kMinCommandName);
    EXPECT_LE(name.size(), kMaxCommandName);
    EXPECT_EQ(find_command(name)->name, name);
  }
  EXPECT_EQ(find_command(std::string_view("set_view_fps\0", 13)), nullptr);
}

TEST_F(Commands, ArgumentErrorsHaveTheirTexts) {
  const std::string fps = "invalid args `fps` for command `set_view_fps`: ";
  struct Case {
    const char* name;
    shell::Payload payload;
    std::string error;  // empty: accepted
  };
  shell::RawBody bytes{{1, 2, 3}, {{"x-recording-id", "1"}}};
  std::vector<Case> cases;
  cases.push_back(
      {"set_view_fps", Json::object(), fps + "command set_view_fps missing required key fps"});
  cases.push_back(
      {"set_view_fps", Json::array({5}), fps + "command set_view_fps missing required key fps"});
  cases.push_back(
      {"set_view_fps", Json{{"fps", -1}}, fps + "invalid value: integer `-1`, expected u32"});
  cases.push_back({"set_view_fps", Json{{"fps", 2.5}},
                   fps + "invalid type: floating point `2.5`, expected u32"});
  cases.push_back({"set_view_fps", Json{{"fps", 4294967296ull}},
                   fps + "invalid value: integer `4294967296`, expected u32"});
  cases.push_back(
      {"set_view_fps", Json{{"fps", "3"}}, fps + "invalid type: string \"3\", expected u32"});
  cases.push_back(
      {"set_view_fps", Json{{"fps", nullptr}}, fps + "invalid type: null, expected u32"});
  cases.push_back({"set_view_fps", bytes,
                   fps + "command set_view_fps expected a value for key fps but the IPC call used "
                         "a bytes payload"});
  cases.push_back({"set_view_fps", Json{{"fps", 4294967295ull}}, ""});
  cases.push_back({"set_view_fps", Json{{"fps", 30}, {"extra", "ignored"}}, ""});
  cases.push_back({"set_autostart", Json{{"on", "yes"}},
                   "invalid args `on` for command `set_autostart`: invalid type: string \"yes\", "
                   "expected a boolean"});
  cases.push_back({"set_autostart", Json{{"on", 1}},
                   "invalid args `on` for command `set_autostart`: invalid type: integer `1`, "
                   "expected a boolean"});
  // Read in order: the first bad argument is the one reported, also in a task.
  cases.push_back({"update_network_settings", Json{{"lanOnly", "no"}, {"relayCa", 3}},
                   "invalid args `relay` for command `update_network_settings`: command "
                   "update_network_settings missing required key relay"});
  cases.push_back({"update_network_settings",
                   Json{{"relay", ""}, {"lanOnly", "no"}, {"relayCa", 3}},
                   "invalid args `lanOnly` for command `update_network_settings`: invalid type: "
                   "string \"no\", expected a boolean"});
  cases.push_back(
      {"update_network_settings",
       Json{{"relay", ""}, {"lanOnly", true}, {"relayCa", ""}, {"proxy", Json::array()}},
       "invalid args `proxy` for command `update_network_settings`: invalid type: "
       "sequence, expected a string"});
  for (auto& c : cases) {
    auto a = call(c.name, c.payload);
    ASSERT_TRUE(a.handled);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(a.payload, "null");
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.payload, json_string(c.error));
    }
  }
  // No body ran for a refused call: the entry and the settings file are untouched.
  EXPECT_FALSE(app_->entry);
  EXPECT_TRUE(app_->events.empty());
}

TEST(ArgReader, OptionalKindsAndWidths) {
  shell::Payload p = Json{{"adapter", nullptr},
                          {"n5", 5},
                          {"port", 65535},
                          {"big", 65536},
                          {"max", ~std::uint64_t{0}},
                          {"list", Json::array({"a", "b"})},
                          {"mixed", Json::array({"a", 1})},
                          {"frac", 3.0}};
  ArgReader args(p, "forget_host");
  // Absent and null are the same for an optional argument.
  EXPECT_EQ(args.optional_text("adapter").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("missing").value(), std::nullopt);
  EXPECT_EQ(args.optional_flag("adapter").value(), std::nullopt);
  EXPECT_EQ(args.optional_text_list("missing").value(), std::nullopt);
  EXPECT_EQ(
      args.optional_text("n5").error(),
      "invalid args `n5` for command `forget_host`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(
      args.text("adapter").error(),
      "invalid args `adapter` for command `forget_host`: invalid type: null, expected a string");
  EXPECT_EQ(args.u16("port").value(), 65535);
  EXPECT_EQ(
      args.u16("big").error(),
      "invalid args `big` for command `forget_host`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(args.u64("max").value(), ~std::uint64_t{0});
  EXPECT_FALSE(args.u64("frac").has_value());  // 3.0 is not an integer
  EXPECT_EQ(args.text_list("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args.optional_text_list("mixed").error(),
            "invalid args `mixed` for command `forget_host`: invalid type: integer `1`, expected a "
            "string");

  shell::Payload raw = shell::RawBody{};
  ArgReader from_bytes(raw, "forget_host");
  EXPECT_EQ(
      from_bytes.optional_text("adapter").error(),
      "invalid args `adapter` for command `forget_host`: command forget_host expected a value "
      "for key adapter but the IPC call used a bytes payload");
}

// Each target is read by the reader of its type, in the order given; the first failure is
// the answer, and no argument after it is read. The state comes before any argument.
TEST(ArgReader, ReadFillsEachTargetByItsTypeAndStopsAtTheFirstFailure) {
  shell::Payload p = Json{{"t", "x"},
                          {"f", true},
                          {"port", 65535},
                          {"n", 4294967295ull},
                          {"max", ~std::uint64_t{0}},
                          {"o", Json{{"k", 1}}},
                          {"list", Json::array({"a"})},
                          {"big", 65536}};
  ArgReader args(p, "forget_host");
  std::string t;
  bool f = false;
  std::uint16_t port = 0;
  std::uint32_t n = 0;
  std::uint64_t max = 0;
  Json o;
  std::vector<std::string> list;
  std::optional<std::string> ot = "kept";
  std::optional<bool> of = true;
  std::optional<std::vector<std::string>> ol;
  ASSERT_TRUE(args.read({{"t", &t},
                         {"f", &f},
                         {"port", &port},
                         {"n", &n},
                         {"max", &max},
                         {"o", &o},
                         {"list", &list},
                         {"none", &ot},
                         {"none", &of},
                         {"list", &ol}}));
  EXPECT_EQ(t, "x");
  EXPECT_TRUE(f);
  EXPECT_EQ(port, 65535);
  EXPECT_EQ(n, 4294967295u);
  EXPECT_EQ(max, ~std::uint64_t{0});
  EXPECT_EQ(o, (Json{{"k", 1}}));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  EXPECT_EQ(ot, std::nullopt);
  EXPECT_EQ(of, std::nullopt);
  EXPECT_EQ(ol, std::optional(std::vector<std::string>{"a"}));

  // 65536 fits the u32 but not the u16 target.
  std::uint32_t wide = 0;
  std::uint16_t narrow = 0;
  std::string after = "untouched";
  ASSERT_TRUE(args.read({{"big", &wide}}));
  EXPECT_EQ(wide, 65536u);
  auto refused = args.read({{"big", &narrow}, {"missing", &after}});
  EXPECT_EQ(
      refused.error(),
      "invalid args `big` for command `forget_host`: invalid value: integer `65536`, expected u16");
  EXPECT_EQ(after, "untouched");

  auto app = std::make_shared<FakeApp>();
  Invocation inv{
      shell::Call{"set_view_fps", shell::Payload(Json::object()), "main", shell::Reply()}, app,
      nullptr};
  std::uint32_t fps = 0;
  EXPECT_EQ(inv.state_and_args({{"fps", &fps}}).error(),
            "the application state is not registered yet (command set_view_fps)");
}

TEST_F(Commands, DeviceInfo) {
  // An identity whose id starts with a zero byte shows the leading zeros.
  std::optional<transport::Identity> id;
  for (int i = 0; i < 20000 && !id; ++i) {
    auto candidate = transport::Identity::generate();
    if (candidate.device_id().bytes[0] == 0) id.emplace(std::move(candidate));
  }
  ASSERT_TRUE(id);
  const std::string hex = id->device_id().to_hex();
  for (bool persistent : {true, false}) {
    Json info = device_info_json(*id, persistent, std::nullopt, "0.2.15");
    EXPECT_EQ(info["id"], hex);
    EXPECT_EQ(info["short"], hex.substr(0, 6));
    EXPECT_TRUE(info["short"].get<std::string>().starts_with("00"));
    const std::string grouped = info["grouped"];
    ASSERT_EQ(grouped.size(), 39u);
    for (std::size_t g = 0; g < 8; ++g) {
      EXPECT_EQ(grouped.substr(g * 5, 4), hex.substr(g * 4, 4));
      if (g < 7) {
        EXPECT_EQ(grouped[g * 5 + 4], ' ');
      }
    }
    EXPECT_EQ(info["persistent"], persistent);
    EXPECT_TRUE(info["lan_ip"].is_null());
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["os_label"], "LINUX");
  }
  std::vector<std::string> keys;
  const Json with_ip = device_info_json(*id, true, "10.0.0.2", "0.2.15");
  for (const auto& item : with_ip.items()) keys.push_back(item.key());
  EXPECT_EQ(with_ip["lan_ip"], "10.0.0.2");
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "grouped", "short", "persistent", "lan_ip", "os",
                                            "os_label", "version"}));

  // Through the table: the state's identity and the handle's version.
  auto a = call("device_info");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value()["id"], state().identity->device_id().to_hex());
  EXPECT_EQ(a.value()["version"], "0.2.15");
  EXPECT_EQ(a.value()["persistent"], true);
}

TEST_F(Commands, FixedAnswers) {
  auto adapters = call("protocol_adapters").value();
  ASSERT_EQ(adapters.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& row : adapters) {
    ids.push_back(row["id"]);
    EXPECT_EQ(row["latency"], "\u2014");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qfhp", "qfhp-h264", "webrtc", "rdp", "vnc", "vnc-ssh",
                                           "ssh"}));
  EXPECT_EQ(adapters[2]["selectable"], false);
  EXPECT_EQ(adapters[4]["e2ee"], false);
  EXPECT_EQ(adapters[4]["name"], "VNC (RFB 3.3\u20133.8)");
  EXPECT_EQ(adapters[3]["needs"], "username-password");
  EXPECT_EQ(adapters[0]["needs"], "");

  auto posture = call("security_posture").value();
  EXPECT_EQ(posture["capture"], "X11 screen capture (MIT-SHM, XDamage)");
  EXPECT_EQ(posture["audit"], std::string("SHA-256 hash chain, ") + kActivityNotOpened);
  EXPECT_EQ(posture["handshake"], "Noise XX (25519_ChaChaPoly_BLAKE2s)");
  EXPECT_EQ(posture["forward_secrecy"], true);
  EXPECT_EQ(security_posture_json("/home/u/.config/QuillFernHarbor/activity.log")["audit"],
            "SHA-256 hash chain, stored in /home/u/.config/QuillFernHarbor/activity.log");
  EXPECT_EQ(security_posture_json("in memory only: disk full")["audit"],
            "SHA-256 hash chain, in memory only: disk full");

  auto local = call("local_network_access");
  EXPECT_TRUE(local.ok);
  EXPECT_EQ(local.payload, "true");
  EXPECT_EQ(call("show_main_window").payload, "null");
  EXPECT_EQ(app_->shown, 1);
}

transport::RelaySpec spec(std::string host, std::uint16_t first,
                          std::vector<std::uint16_t> more = {}) {
  transport::RelaySpec s;
  s.host = std::move(host);
  s.first_port = first;
  s.further_ports = std::move(more);
  return s;
}

TEST(NetworkView, Table) {
  using udp = boost::asio::ip::udp;
  const std::vector<udp::endpoint> one_stun{
      udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 3478)};
  auto relay = [](transport::RelaySpec s, std::optional<transport::HostPort> proxy = {}) {
    transport::RelayConfig c;
    c.spec = std::move(s);
    c.proxy = std::move(proxy);
    return std::optional<transport::RelayConfig>(std::move(c));
  };
  struct Case {
    NetworkState state;
    Json expected;
  };
  const Json null;
  std::vector<Case> cases;
  // The built-in relay: no relay line, resolved to the built-in one.
  cases.push_back({{{"", false, "", ""}, relay(spec("relay.example.net", 443, {80})), one_stun},
                   {{"relay", ""},
                    {"lan_only", false},
                    {"built_in", true},
                    {"relay_ca", ""},
                    {"proxy", ""},
                    {"relay_endpoint", "relay.example.net:443,80"},
                    {"effective_proxy", null},
                    {"stun", "stun:relay.example.net:3478"}}});
  // An IPv6 relay host in brackets, also in the STUN text; a proxy with an IPv6 host too.
  cases.push_back({{{"[2001:db8::7]:8443,80#x", false, "/ca.pem", "[::1]:3128"},
                    relay(spec("2001:db8::7", 8443, {80}), transport::HostPort{"::1", 3128}),
                    one_stun},
                   {{"relay", "[2001:db8::7]:8443,80#x"},
                    {"lan_only", false},
                    {"built_in", false},
                    {"relay_ca", "/ca.pem"},
                    {"proxy", "[::1]:3128"},
                    {"relay_endpoint", "[2001:db8::7]:8443,80"},
                    {"effective_proxy", "[::1]:3128"},
                    {"stun", "stun:[2001:db8::7]:3478"}}});
  // A relay host that did not resolve: no STUN text.
  cases.push_back({{{"r.example:443#x", false, "", ""}, relay(spec("r.example", 443)), {}},
                   {{"relay", "r.example:443#x"},
                    {"lan_only", false},
                    {"built_in", false},
                    {"relay_ca", ""},
                    {"proxy", ""},
                    {"relay_endpoint", "r.example:443"},
                    {"effective_proxy", null},
                    {"stun", null}}});
  // LAN only: not built-in even with an empty line; nothing resolved.
  cases.push_back({{{"", true, "", ""}, std::nullopt, {}},
                   {{"relay", ""},
                    {"lan_only", true},
                    {"built_in", false},
                    {"relay_ca", ""},
                    {"proxy", ""},
                    {"relay_endpoint", null},
                    {"effective_proxy", null},
                    {"stun", null}}});
  // A relay line of white space only is the built-in one.
  cases.push_back({{{" \t ", false, "", ""}, relay(spec("relay.example.net", 443)), {}},
                   {{"relay", " \t "},
                    {"lan_only", false},
                    {"built_in", true},
                    {"relay_ca", ""},
                    {"proxy", ""},
                    {"relay_endpoint", "relay.example.net:443"},
                    {"effective_proxy", null},
                    {"stun", null}}});
  // An empty line in a build without a built-in relay: no relay, so none is in use.
  for (const char* line : {"", " \t "})
    cases.push_back({{{line, false, "", ""}, std::nullopt, {}},
                     {{"relay", line},
                      {"lan_only", false},
                      {"built_in", false},
                      {"relay_ca", ""},
                      {"proxy", ""},
                      {"relay_endpoint", null},
                      {"effective_proxy", null},
                      {"stun", null}}});
  for (const auto& c : cases) {
    EXPECT_EQ(network_settings_view(c.state).dump(), c.expected.dump());
  }
}

// Runs a task on the runtime and waits for its result (bounded).
template <class T>
T run_task(base::Runtime& rt, base::Task<T> task) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task),
                                      boost::asio::use_future);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

class NetworkUpdate : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    char tmpl[] = "/tmp/qfh-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "QuillFernHarbor" / "network.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandResult update(NetworkSettings wanted) {
    transport::ResolveSources sources;
    sources.env = [](const std::string&) { return std::optional<std::string>(); };
    sources.builtin_relay = std::string("127.0.0.1:443#") + kFingerprint;
    return run_task(runtime_, update_network_settings(*app_, state(), std::move(wanted), runtime_,
                                                      sources, file_));
  }
  std::string file_text() {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(NetworkUpdate, RefusedRelayLineChangesNothing) {
  state().network_state.with([](NetworkState& n) { n.settings = {"kept:443#aa", false, "", ""}; });
  ASSERT_TRUE(write_network_settings(file_, {"kept:443#aa", false, "", ""}));
  const std::string before = file_text();

  struct Case {
    NetworkSettings wanted;
    std::string error;
  };
  const Case cases[] = {
      {{"relay.example.net:443", false, "", ""},
       "a relay is written as host[:port]#<relay fingerprint>"},
      {{"relay.example.net:443#xyz", false, "", ""}, "invalid relay fingerprint"},
  };
  for (const auto& c : cases) {
    auto r = update(c.wanted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(state().network_state.get().settings.relay, "kept:443#aa");
  }
  EXPECT_TRUE(app_->events.empty());
  EXPECT_TRUE(activity_texts().empty());
}

TEST_F(NetworkUpdate, WhileHostingThePanelSaysAChangeWaitsForTheNextStart) {
  HostingRuntime run;
  run.network = state().network_state.get().settings;
  state().hosting_runtime.set(std::move(run));
  ASSERT_TRUE(update({"", true, "", ""}));
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[0].first, "qfh://network");
  EXPECT_EQ(app_->events[1].first, "qfh://host-status");
  EXPECT_EQ(app_->events[1].second["network_changed"], true);
  state().hosting_runtime.set(std::nullopt);
}

TEST_F(NetworkUpdate, SavesTrimmedAndEmits) {
  // LAN only accepts any relay text and stores it trimmed.
  auto r = update({"  junk line  ", true, " /etc/ca.pem\t", " "});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["relay"], "junk line");
  EXPECT_EQ((*r)["lan_only"], true);
  EXPECT_EQ((*r)["built_in"], false);
  EXPECT_TRUE((*r)["relay_endpoint"].is_null());
  EXPECT_EQ(state().network_state.get().settings,
            (NetworkSettings{"junk line", true, "/etc/ca.pem", ""}));
  EXPECT_EQ(load_network_settings(file_), (NetworkSettings{"junk line", true, "/etc/ca.pem", ""}));
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].first, "qfh://network");
  EXPECT_EQ(app_->events[0].second, *r);

  // An empty line uses the built-in relay; an IPv6 literal relay host gets brackets.
  auto builtin = update({"", false, "", ""});
  ASSERT_TRUE(builtin.has_value()) << builtin.error();
  EXPECT_EQ((*builtin)["built_in"], true);
  EXPECT_EQ((*builtin)["relay_endpoint"], "127.0.0.1:443");
  EXPECT_EQ((*builtin)["stun"], "stun:127.0.0.1:3478");
  auto v6 = update({std::string("[::1]:8443,80#") + kFingerprint, false, "", ""});
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ((*v6)["relay_endpoint"], "[::1]:8443,80");
  EXPECT_EQ((*v6)["stun"], "stun:[::1]:3478");
  EXPECT_EQ(call("network_settings").value(), *v6);

  // Saving what is stored already records nothing; each change records one line.
  ASSERT_TRUE(update({std::string("[::1]:8443,80#") + kFingerprint, false, "", ""}).has_value());
  EXPECT_EQ(activity_texts(),
            std::vector<std::string>(3, "Network settings changed (relay / proxy)"));
}

TEST_F(NetworkUpdate, FailedWriteLeavesStateAlone) {
  fs::create_directories(file_);  // network.json is a folder: the rename fails
  auto r = update({"", true, "", ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(state().network_state.get().settings, NetworkSettings{});
  EXPECT_TRUE(app_->events.empty());
}

TEST_F(NetworkUpdate, ClearUnattendedPassword) {
  const fs::path file = dir_ / "unattended-password.key";
  auto load = [&] {
    state().unattended_password.set(
        UnattendedPassword{std::make_shared<const admission::PasswordRecord>(), "fp"});
  };
  // No file and no record: success, nothing was removed (so no activity line).
  auto none = remove_unattended_password(state(), file);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // A file and a record: both go.
  load();
  std::ofstream(file) << "record";
  auto removed = remove_unattended_password(state(), file);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(state().unattended_password.get().has_value());

  // A path that cannot be deleted (a folder with content; this holds for root too): the
  // system's text, and the record stays loaded.
  load();
  fs::create_directories(file / "inside");
  auto stuck = remove_unattended_password(state(), file);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), "Directory not empty");
  EXPECT_TRUE(state().unattended_password.get().has_value());

  // Any failure to look at the file other than "not found" stops too.
  std::ofstream(dir_ / "plain") << "x";
  auto odd = remove_unattended_password(state(), dir_ / "plain" / "unattended-password.key");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "Not a directory");
  EXPECT_TRUE(state().unattended_password.get().has_value());
}

// Two threads call `save(which)` at once, `rounds` times; after each round `check` compares
// what memory and disk hold. Returns the number of failed calls.
template <class Save, class Check>
int overlapping_rounds(int rounds, Save save, Check check) {
  std::barrier sync(3);
  std::atomic<int> failures{0};
  auto writer = [&](int which) {
    for (int round = 0; round < rounds; ++round) {
      sync.arrive_and_wait();
      if (!save(which)) ++failures;
      sync.arrive_and_wait();
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  for (int round = 0; round < rounds; ++round) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    check(round);
  }
  a.join();
  b.join();
  return failures.load();
}

// Overlapping saves of two settings: each round ends with one of them in the file and the
// same one in memory, and both calls succeed.
TEST_F(NetworkUpdate, OverlappingSavesLeaveMemoryAndDiskAlike) {
  const NetworkSettings contents[2] = {{"relay-a.example:443", true, "", ""},
                                       {"relay-b.example:8443", true, "/etc/ca.pem", ""}};
  int mismatched = 0;
  const int failures = overlapping_rounds(
      300, [&](int which) { return update(contents[which]).has_value(); },
      [&](int) {
        const NetworkSettings on_disk = load_network_settings(file_);
        const NetworkSettings in_memory = state().network_state.get().settings;
        if (!(on_disk == in_memory) || !(on_disk == contents[0] || on_disk == contents[1]))
          ++mismatched;
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

// The same for the unattended password: the record in force is the one in the file. Each
// record costs a key stretch, so fewer rounds.
TEST_F(NetworkUpdate, OverlappingPasswordSavesLeaveMemoryAndDiskAlike) {
  const fs::path file = dir_ / "unattended-password.key";
  const std::string passwords[2] = {"first overlapping password", "second overlapping password"};
  int mismatched = 0;
  std::set<std::string> seen;
  const int failures = overlapping_rounds(
      12,
      [&](int which) {
        return run_task(runtime_,
                        set_unattended_password(*app_, state(), passwords[which], runtime_, file))
            .has_value();
      },
      [&](int) {
        auto bytes = base::read_file(file);
        auto in_force = state().unattended_password.get();
        if (!bytes || !in_force ||
            admission::password_record_fingerprint(*bytes) != in_force->fingerprint)
          ++mismatched;
        else
          seen.insert(in_force->fingerprint);
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(seen.size(), 12u);  // every round stored a new record
}

TEST_F(Commands, EachAsyncCallHasItsOwnTaskAndReply) {
  std::vector<std::shared_ptr<Answer>> answers;
  for (Json args : {Json::object(), Json{{"relay", 1}}}) {
    const std::string name = args.empty() ? "local_network_access" : "update_network_settings";
    for (int i = 0; i < 2; ++i) {
      auto a = std::make_shared<Answer>();
      shell::Call c{name, args, "main", shell::Reply([a](bool ok, std::string p) {
                      a->got = true;
                      a->ok = ok;
                      a->payload = std::move(p);
                    })};
      EXPECT_TRUE(handler_(c));
      answers.push_back(a);
    }
  }
  auto all = [&] {
    for (auto& a : answers)
      if (!a->got) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (!all()) g_usleep(1000);
  }
  ASSERT_TRUE(all());
  EXPECT_EQ(answers[0]->payload, "true");
  EXPECT_EQ(answers[1]->payload, "true");
  for (int i : {2, 3}) {
    EXPECT_FALSE(answers[i]->ok);
    EXPECT_EQ(answers[i]->payload,
              json_string("invalid args `relay` for command `update_network_settings`: invalid "
                          "type: integer `1`, expected a string"));
  }
}

TEST_F(Commands, Autostart) {
  EXPECT_EQ(call("autostart_enabled").payload, "false");
  EXPECT_EQ(call("set_autostart", Json{{"on", true}}).payload, "true");
  EXPECT_TRUE(app_->entry);
  EXPECT_EQ(call("autostart_enabled").payload, "true");
  EXPECT_EQ(call("set_autostart", Json{{"on", false}}).payload, "false");
  // The answer is what the facility reports afterwards, not what was asked.
  app_->report_opposite = true;
  EXPECT_EQ(call("set_autostart", Json{{"on", true}}).payload, "false");
  app_->failure = "cannot write the autostart entry";
  auto failed = call("set_autostart", Json{{"on", true}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, json_string("cannot write the autostart entry"));
  EXPECT_EQ(call("autostart_enabled").payload, json_string("cannot write the autostart entry"));
  // One activity line per accepted change, none for the refused one.
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Start with the system ON", "Start with the system OFF",
                                      "Start with the system ON"}));
}

TEST_F(Commands, ViewFpsIsCapped) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {500, 120}, {0, 0}, {120, 120}, {121, 120}, {30, 30}, {4294967295ull, 120}};
  for (auto [given, stored] : cases) {
    EXPECT_EQ(call("set_view_fps", Json{{"fps", given}}).payload, "null");
    EXPECT_EQ(state().client_session.viewer_frame_rate.load(), stored) << given;
  }
}

TEST(SendInput, Mapping) {
  using Button = InputEvent::Button;
  struct Case {
    Json dto;
    std::optional<InputEvent> event;
  };
  const Case cases[] = {
      {{{"kind", "move"}, {"x", 10}, {"y", -4}}, InputEvent(InputEvent::MouseMove{10, -4})},
      {{{"kind", "move"}}, InputEvent(InputEvent::MouseMove{0, 0})},
      {{{"kind", "button"}, {"button", "right"}, {"pressed", true}},
       InputEvent(InputEvent::MouseButton{Button::Right, true})},
      {{{"kind", "button"}, {"button", "middle"}},
       InputEvent(InputEvent::MouseButton{Button::Middle, false})},
      {{{"kind", "button"}, {"pressed", true}},
       InputEvent(InputEvent::MouseButton{Button::Left, true})},
      {{{"kind", "button"}, {"button", "back"}, {"pressed", true}},
       InputEvent(InputEvent::MouseButton{Button::Left, true})},
      {{{"kind", "scroll"}, {"dx", -1}, {"dy", 1}, {"x", 5}}, InputEvent(InputEvent::Wheel{-1, 1})},
      {{{"kind", "key"}, {"code", 65}, {"pressed", true}}, InputEvent(InputEvent::Key{65, true})},
      {{{"kind", "key"}}, InputEvent(InputEvent::Key{0, false})},
      {{{"kind", "key"}, {"code", 4294967295ull}, {"unknown", {1, 2}}},
       InputEvent(InputEvent::Key{4294967295u, false})},
      {{{"kind", "wheel"}, {"dy", 1}}, std::nullopt},
      {{{"kind", "Move"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = input_from_dto(c.dto);
    ASSERT_TRUE(e.has_value()) << c.dto.dump() << ": " << e.error();
    EXPECT_EQ(*e, c.event) << c.dto.dump();
  }
  const std::pair<Json, std::string> errors[] = {
      {Json::object(), "missing field `kind`"},
      {{{"kind", 3}}, "invalid type: integer `3`, expected a string"},
      {{{"kind", "move"}, {"x", "5"}}, "invalid type: string \"5\", expected i32"},
      {{{"kind", "move"}, {"x", 2147483648ull}},
       "invalid value: integer `2147483648`, expected i32"},
      {{{"kind", "move"}, {"y", -3000000000ll}},
       "invalid value: integer `-3000000000`, expected i32"},
      {{{"kind", "move"}, {"y", 3000000000ll}},
       "invalid value: integer `3000000000`, expected i32"},
      {{{"kind", "move"}, {"y", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {{{"kind", "key"}, {"code", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"kind", "button"}, {"pressed", 1}}, "invalid type: integer `1`, expected a boolean"},
      {{{"kind", "wheel"}, {"button", false}}, "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [dto, text] : errors) {
    auto e = input_from_dto(dto);
    ASSERT_FALSE(e.has_value()) << dto.dump();
    EXPECT_EQ(e.error(), text);
  }
  EXPECT_EQ(input_from_dto(Json{{"kind", "move"}, {"x", -2147483648ll}}).value(),
            InputEvent(InputEvent::MouseMove{-2147483648, 0}));
}

TEST(SendInput, Queueing) {
  base::Runtime rt(1, 1);
  InputSlot slot;
  const InputEvent key = InputEvent::Key{13, true};
  EXPECT_EQ(queue_input(slot, key).error(), "no active session");

  auto queue = std::make_shared<InputQueue>(rt.executor(), 1);
  slot.set(queue);
  EXPECT_TRUE(queue_input(slot, key).has_value());
  EXPECT_EQ(queue_input(slot, InputEvent::Key{14, true}).error(), "input queue is full");
  EXPECT_EQ(queue->try_receive(), std::optional<InputEvent>(key));  // the second was dropped
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  queue->close();
  EXPECT_EQ(queue_input(slot, key).error(), "the session has ended");
}

// A stalled session fills the queue with pointer moves: a press is then refused, but the
// releases are taken and go in, in order and before anything newer, as room appears.
TEST(SendInput, ReleasesAreNeverRefusedByAFullQueue) {
  base::Runtime rt(1, 1);
  InputSlot slot;
  auto queue = std::make_shared<InputQueue>(rt.executor(), 2);
  slot.set(queue);
  const InputEvent move1 = InputEvent::MouseMove{1, 1}, move2 = InputEvent::MouseMove{2, 2};
  const InputEvent a_up = InputEvent::Key{0x41, false}, shift_up = InputEvent::Key{0x10, false};
  const InputEvent left_up = InputEvent::MouseButton{InputEvent::Button::Left, false};
  ASSERT_TRUE(queue_input(slot, move1).has_value());
  ASSERT_TRUE(queue_input(slot, move2).has_value());
  EXPECT_EQ(queue_input(slot, InputEvent::Key{0x42, true}).error(), "input queue is full");
  for (const auto& release : {a_up, shift_up, a_up, left_up})
    EXPECT_TRUE(queue_input(slot, release).has_value()) << "a release is taken";
  EXPECT_EQ(queue_input(slot, InputEvent::Key{0x41, true}).error(), "input queue is full")
      << "a press never overtakes a waiting release";
  std::vector<InputEvent> out;
  while (auto got = queue->try_receive()) out.push_back(*got);
  EXPECT_EQ(out, (std::vector<InputEvent>{move1, move2, a_up, shift_up, left_up}));
  EXPECT_TRUE(queue_input(slot, move1).has_value()) << "room again";
  queue->close();
  EXPECT_EQ(queue_input(slot, a_up).error(), "the session has ended");
}

TEST_F(Commands, SendInputGoesToTheCurrentSessionsQueue) {
  const Json move{{"kind", "move"}, {"x", 10}, {"y", 20}};
  auto none = call("send_input", Json{{"event", move}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, json_string("no active session"));

  auto queue = std::make_shared<InputQueue>(runtime_.executor(), 4);
  state().client_session.input_queue.set(queue);
  auto sent = call("send_input", Json{{"event", move}});
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.payload, "null");
  EXPECT_EQ(queue->try_receive(), std::optional<InputEvent>(InputEvent::MouseMove{10, 20}));

  auto bad = call("send_input", Json{{"event", Json{{"kind", "move"}, {"x", "5"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, json_string("invalid type: string \"5\", expected i32"));
  auto missing = call("send_input");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload,
            json_string("invalid args `event` for command `send_input`: command send_input missing "
                        "required key event"));
  EXPECT_FALSE(queue->try_receive());
}

TEST_F(Commands, FrameAckKeepsOneWakeUpForThePresenter) {
  EXPECT_EQ(call("frame_ack").payload, "null");  // no picture session: nothing to wake
  auto gate = std::make_shared<base::Notify>(runtime_.executor());
  state().client_session.frame_gate.set(gate);
  EXPECT_EQ(call("frame_ack").payload, "null");
  EXPECT_EQ(call("frame_ack").payload, "null");
  EXPECT_TRUE(gate->try_take());
  EXPECT_FALSE(gate->try_take()) << "two acknowledgements without a waiter keep one wake-up";
  // A part of a picture the page could not draw: the presenter is told, and woken.
  EXPECT_EQ(call("frame_ack", Json::object()).payload, "null");
  EXPECT_FALSE(state().client_session.frame_missed.load());
  EXPECT_EQ(call("frame_ack", Json{{"missed", true}}).payload, "null");
  EXPECT_TRUE(state().client_session.frame_missed.load());
  EXPECT_TRUE(gate->try_take());
  EXPECT_FALSE(call("frame_ack", Json{{"missed", "yes"}}).ok);
}

TEST_F(Commands, PageFiguresAreKeptForTheSessionsSummary) {
  auto& slot = state().client_session.page_figures;
  const auto before = base::Clock::now();
  EXPECT_EQ(call("page_figures", Json{{"fps_shown", 19}, {"decode_us", 2300}}).payload, "null");
  auto kept = slot.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fps_shown, 19u);
  EXPECT_EQ(kept->decode_us, 2300u);
  EXPECT_GE(kept->at, before);
  auto bad = call("page_figures", Json{{"fps_shown", -1}, {"decode_us", 0}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, json_string("invalid args `fps_shown` for command `page_figures`: "
                                     "invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(slot.get()->fps_shown, 19u) << "a rejected call keeps what was there";
}

TEST_F(Commands, PendingOfferIsTakenOnceAndOnlyByItsSession) {
  auto& slots = state().client_session;
  EXPECT_EQ(call("webrtc_pending_offer").payload, "null");

  slots.current_session.set(3);
  slots.pending_offer.set({3, PendingOffer{"v=0 offer", std::nullopt}});
  EXPECT_EQ(call("webrtc_pending_offer").value(), (Json{{"sdp", "v=0 offer"}, {"stun", nullptr}}));
  EXPECT_EQ(call("webrtc_pending_offer").payload, "null") << "a taken offer is gone";

  slots.pending_offer.set({3, PendingOffer{"v=0", "stun:[2001:db8::7]:3478"}});
  EXPECT_EQ(call("webrtc_pending_offer").payload,
            R"({"sdp":"v=0","stun":"stun:[2001:db8::7]:3478"})");

  // An offer of an earlier session is discarded, not shown.
  slots.pending_offer.set({2, PendingOffer{"old", std::nullopt}});
  EXPECT_EQ(call("webrtc_pending_offer").payload, "null");
  EXPECT_FALSE(slots.pending_offer.get().offer.has_value());
}

TEST_F(Commands, TransferListShowsRecordsInOrder) {
  EXPECT_EQ(call("transfer_list").payload, "[]");

  auto& list = state().transfer_records;
  const std::uint64_t woken = list.wake_count();
  std::vector<NewTransfer> batch;
  for (const char* name : {"a.txt", "docs/b.txt", "docs/sub/c.bin"})
    batch.push_back({UploadJob{fs::path("/tmp") / name, {}, std::nullopt}, name, 10});
  EXPECT_EQ(list.push_transfer_jobs(*app_, std::move(batch), 1), 3u);
  std::vector<NewTransfer> download;
  download.push_back({DownloadJob{{"share", "d.iso"}, {}, "/tmp/dl"}, "d.iso", 4096});
  EXPECT_EQ(list.push_transfer_jobs(*app_, std::move(download), 1), 1u);
  ASSERT_EQ(app_->events.size(), 2u);
  EXPECT_EQ(app_->events[0], (std::pair<std::string, Json>("qfh://transfers-changed", nullptr)));
  EXPECT_EQ(list.wake_count(), woken + 2);

  auto shown = call("transfer_list").value();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3].dump(),
            R"({"id":4,"upload":false,"name":"d.iso","size":4096,"done":0,"resumed":0,)"
            R"("phase":"queued","detail":"","sha256":"","started_ms":0,"ended_ms":0})");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i]["id"], i + 1);
    EXPECT_EQ(shown[i]["upload"], true);
  }

  // Finished records go with clear_transfers; queued ones stay in their order.
  list.finish_transfer(*app_, 1, {true, "a.txt sent"});
  list.finish_transfer(*app_, 2, {false, "the host refused the file"});
  list.finish_transfer(*app_, 99, {true, "gone"});
  auto records = list.records();
  EXPECT_EQ(records[0].phase, TransferPhase::Done);
  EXPECT_EQ(records[0].done, records[0].size);
  EXPECT_EQ(records[0].detail, "a.txt sent");
  EXPECT_GT(records[0].ended_ms, 0u);
  EXPECT_EQ(records[1].phase, TransferPhase::Failed);
  EXPECT_EQ(records[1].detail, "the host refused the file");
  EXPECT_EQ(app_->events.back().first, "qfh://transfer");
  EXPECT_EQ(app_->events.back().second["id"], 2);

  EXPECT_EQ(call("clear_transfers").payload, "null");
  auto left = call("transfer_list").value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], 3);
  EXPECT_EQ(left[1]["id"], 4);
  EXPECT_EQ(app_->events.back().first, "qfh://transfers-changed");
  // Nothing finished: nothing goes, and the front-end is still told.
  const auto before = app_->events.size();
  EXPECT_EQ(call("clear_transfers").payload, "null");
  EXPECT_EQ(call("transfer_list").value(), left);
  EXPECT_EQ(app_->events.size(), before + 1);
}

TEST_F(Commands, DownloadsFolderIsInsideTheUsersDownloads) {
  qfh::testing::ScopedEnv config("XDG_CONFIG_HOME", "/nonexistent-qfh-config");
  {
    qfh::testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(call("downloads_folder").value(), "/home/someone/Downloads/QuillFernHarbor");
  }
  qfh::testing::ScopedEnv no_home("HOME", std::nullopt);
  auto failed = call("downloads_folder");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, json_string("unknown path"));
}

TEST_F(Commands, ForgetHostRemovesThePinOfTheAdaptersKey) {
  struct Case {
    const char* addr;
    const char* adapter;  // nullptr: absent
    std::string key;
  };
  const Case cases[] = {
      {"pc:1", "vnc", "vnc:pc:5901"},
      {"pc", "vnc", "vnc:pc:5900"},
      {"pc:99", "vnc", "vnc:pc:5999"},
      {"pc:100", "vnc", "vnc:pc:100"},
      {"[fe80::1]", "rdp", "rdp:fe80::1:3389"},
      {"srv:2222", "vnc-ssh", "ssh:srv:2222"},
      {"srv", "ssh", "ssh:srv:22"},
      {" 123-456 789 ", nullptr, "id:123456789"},
      {"  PC42  ", "qfhp-h264", "PC42:9000"},  // the store compares keys lower-cased
      {"PC42", "some-new-adapter", "PC42:9000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pin_key_for_adapter(c.addr, c.adapter ? c.adapter : "qfhp"), c.key) << c.addr;

  qfh::testing::TempDir dir;
  qfh::testing::ScopedEnv appdata("APPDATA", dir.path().string());
  const auto file = base::app_data_path(kKnownHostsFile);
  auto store = KnownHosts::load_from(file);
  ASSERT_TRUE(store && store->pin("id:123456789", HostPin{1}) &&
              store->pin("vnc:pc:5901", HostPin{2}));
  auto entries = [&] {
    return state().activity.with_log([](audit::AuditLog& log) { return log.entries().size(); });
  };

  Json args{{"addr", " PC:1 "}, {"adapter", "vnc"}};
  EXPECT_EQ(call("forget_host", args).payload, "true");
  ASSERT_EQ(entries(), 1u);
  auto last = state().activity.with_log([](audit::AuditLog& log) { return log.entries().back(); });
  EXPECT_EQ(last.event, audit::AuditEvent(audit::AuditEvent::ControllerAction{
                            std::nullopt, "Forgot the pinned host key for PC:1"}));

  // Not pinned: false, and neither the file nor the log changes.
  std::ifstream before_in(file);
  std::string before((std::istreambuf_iterator<char>(before_in)), {});
  EXPECT_EQ(call("forget_host", args).payload, "false");
  std::ifstream after_in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  EXPECT_EQ(entries(), 1u);

  // No adapter: the own protocol, a Nook ID typed with blanks.
  EXPECT_EQ(call("forget_host", Json{{"addr", " 123 456 789 "}, {"adapter", nullptr}}).payload,
            "true");
  EXPECT_TRUE(KnownHosts::load_from(file)->pins().empty());

  const std::pair<Json, std::string> errors[] = {
      {{{"addr", "a b"}, {"adapter", "ssh"}}, "enter the SSH server as host or host:port"},
      {{{"addr", "a b"}, {"adapter", "rdp"}}, "enter the RDP server as host or host:port"},
      {{{"addr", "a b"}, {"adapter", "vnc"}},
       "enter the VNC server as host, host:port or host:display"},
  };
  for (const auto& [a, text] : errors) EXPECT_EQ(call("forget_host", a).payload, json_string(text));
  EXPECT_EQ(entries(), 2u);
}

// Trusting the key the user was shown: its pin replaces the old one in one write, so the
// connect that follows accepts that key and no other.
TEST_F(Commands, ForgetHostWithTheShownKeyPinsThatKey) {
  qfh::testing::TempDir dir;
  qfh::testing::ScopedEnv appdata("APPDATA", dir.path().string());
  const auto file = base::app_data_path(kKnownHostsFile);
  auto store = KnownHosts::load_from(file);
  ASSERT_TRUE(store && store->pin("ssh:srv:2222", HostPin{1}) &&
              store->pin("rdp:desk:3389", HostPin{7}));
  auto actions = [&] {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  };
  const std::string shown = "1E1E1E1E1E1E1E1E1E1E1E1E1E1E1E1E";
  HostPin trusted{};
  trusted.fill(0x1e);
  EXPECT_EQ(call("forget_host", Json{{"addr", " srv:2222 "}, {"adapter", "ssh"}, {"trust", shown}})
                .payload,
            "true");
  EXPECT_EQ(KnownHosts::load_from(file)->lookup("ssh:srv:2222"), trusted);
  EXPECT_EQ(KnownHosts::load_from(file)->lookup("rdp:desk:3389"), HostPin{7}) << "other pins stay";
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"Forgot the pinned host key for srv:2222",
                                      "Pinned the host key confirmed by the user for srv:2222 "
                                      "(1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e)"}));
  // No pin before: nothing was forgotten, the shown key is pinned all the same.
  EXPECT_EQ(
      call("forget_host", Json{{"addr", "new:22"}, {"adapter", "ssh"}, {"trust", shown}}).payload,
      "false");
  EXPECT_EQ(KnownHosts::load_from(file)->lookup("ssh:new:22"), trusted);
  EXPECT_EQ(actions().size(), 3u);

  // A value that is no pin changes nothing.
  std::ifstream before_in(file);
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  for (const char* bad :
       {"1e1e", "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1g", "1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e", ""}) {
    auto refused =
        call("forget_host", Json{{"addr", "srv:2222"}, {"adapter", "ssh"}, {"trust", bad}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.payload, json_string("the key to trust must be 32 hexadecimal digits"))
        << bad;
  }
  std::ifstream after_in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  EXPECT_EQ(actions().size(), 3u);
}

TEST_F(Commands, CapabilitiesBelongToTheCurrentSessionOnly) {
  auto& slots = state().client_session;
  // chat_available and lock_screen_host, as one text.
  auto both = [&] {
    return call("chat_available").payload + " " + call("lock_screen_host").payload;
  };
  EXPECT_EQ(both(), "false false") << "no session yet";
  slots.current_session.set(1);
  EXPECT_EQ(both(), "false false") << "not announced";
  slots.chat_ready = 1;
  slots.lock_screen_seen = 1;
  EXPECT_EQ(both(), "true true");
  slots.current_session.set(2);  // a new session to another host
  EXPECT_EQ(both(), "false false");
  slots.chat_ready = 2;
  EXPECT_EQ(both(), "true false");
}

}  // namespace
}  // namespace qfh::app
