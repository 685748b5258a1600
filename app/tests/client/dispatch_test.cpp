// The connect command as the page calls it through the command table: its arguments, the
// adapter table, the race of overlapping connects and disconnects, the failure path, and one
// real connect of each adapter (a host on loopback playing the own protocol, TigerVNC's Xvnc,
// Xvnc behind OpenSSH's sshd, FreeRDP's shadow server).
#include "client/dispatch.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <regex>
#include <thread>

#include "client/picture_app.hpp"
#include "client/cmd_session.hpp"
#include "commands/commands.hpp"
#include "qfh/rdp/client.hpp"
#include "rdp_servers.hpp"
#include "relay/relayed_host.hpp"
#include "relay/test_relay.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "scripted_host.hpp"
#include "sshd_fixture.hpp"
#include "app_state.hpp"
#include "ws_echo_server.hpp"
#include "xvfb_fixture.hpp"
#include "xvnc_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using base::Task;
using qfh::testing::ScriptedHost;
using qfh::testing::ScriptedHostMode;
using test_support::PictureApp;
using transport::ChannelMessage;
using transport::Permissions;

using qfh::testing::eventually;

// A host that grants whatever is asked, then reads until the controller goes.
qfh::testing::HostScript granting_host() {
  return [](transport::SecureChannel channel) -> Task<void> {
    for (;;) {
      auto next = co_await transport::read_message(channel);
      if (!next) co_return;
      const auto* m = std::get_if<ChannelMessage>(&next->value);
      const auto* ask = m ? std::get_if<ChannelMessage::ConsentRequest>(&m->value) : nullptr;
      if (!ask) continue;
      transport::ChannelPayload answer{
          ChannelMessage{ChannelMessage::ConsentResult{ask->requested}}};
      (void)co_await transport::write_sealed_message(channel, std::move(answer));
    }
  };
}

// One command call in flight; its answer comes through the window thread's queue, which the
// waiting test thread runs.
struct Answer {
  std::atomic<bool> got{false};
  bool ok = false;
  std::string payload;  // the JSON text as the page receives it
  std::string error() const { return ok ? std::string() : Json::parse(payload).get<std::string>(); }
};

class ConnectCommand : public ::testing::Test {
 protected:
  ConnectCommand() {
    appdata_.emplace("APPDATA", data_.path().string());
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    app_->on_frame = [this] { frame_ack(state().client_session.frame_gate); };
    handler_ = make_invoke_handler(app_, &rt_);
  }
  ~ConnectCommand() override {
    (void)wait(call("disconnect_session", Json::object()));
    auto stop = [](ClientSessionSlots& s) -> Task<bool> {
      std::vector<base::TaskHandle> tasks;
      {
        auto guard = co_await s.record_lock.lock();
        tasks = s.record.tasks;
        if (s.record.main_task) tasks.push_back(*s.record.main_task);
        clear_session_slots(s, s.record);
      }
      for (auto& t : tasks) {
        auto joining = t.join();
        (void)co_await base::with_timeout(std::move(joining), std::chrono::seconds(5));
      }
      co_return true;
    };
    (void)qfh::testing::run_task(rt_, stop(state().client_session));
    EXPECT_TRUE(eventually([] { return rdp::live_session_threads() == 0; }));
  }

  AppState& state() { return *app_->app_state; }

  std::shared_ptr<Answer> call(const std::string& name, Json args) {
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, shell::Payload(std::move(args)), "main",
                  shell::Reply([answer](bool ok, std::string p) {
                    answer->ok = ok;
                    answer->payload = std::move(p);
                    answer->got = true;
                  })};
    EXPECT_TRUE(handler_(c)) << name;
    return answer;
  }
  std::shared_ptr<Answer> wait(std::shared_ptr<Answer> answer, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!answer->got && std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got);
    return answer;
  }
  std::shared_ptr<Answer> connect(Json args) {
    return wait(call("connect_session", std::move(args)));
  }
  // A first contact as the user makes it: the refusal names the key, "Trust and connect" pins
  // that key (the page's forget_host with it), then the same connect again.
  std::shared_ptr<Answer> connect_trusting(const Json& a) {
    auto asked = connect(a);
    if (asked->ok) return asked;
    const std::string text = asked->error();
    EXPECT_TRUE(text.starts_with("NEW SERVER: ")) << text;
    const std::string marker = "the host presented ";
    const auto at = text.find(marker);
    if (at == std::string::npos) return asked;
    auto trusted = wait(call("forget_host", Json{{"addr", a["addr"]},
                                                 {"adapter", a["adapter"]},
                                                 {"trust", text.substr(at + marker.size(), 32)}}));
    EXPECT_TRUE(trusted->ok) << trusted->payload;
    return connect(a);
  }

  // The page's argument object: view and relay flags false, the rest null unless given.
  static Json args(Json addr, Json adapter = nullptr) {
    return Json{{"addr", std::move(addr)},       {"viewOnly", false},    {"relayOnly", false},
                {"adapter", std::move(adapter)}, {"username", nullptr},  {"password", nullptr},
                {"requireEncryption", false},    {"vncTarget", nullptr}, {"vncPassword", nullptr}};
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app_->named("qfh://conn-state"))
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }
  std::vector<std::string> entries() {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  }
  bool has_state(const std::string& text) {
    auto all = states();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  qfh::testing::TempDir data_;
  std::optional<qfh::testing::ScopedEnv> appdata_;
  base::Runtime rt_{2, 2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  shell::InvokeHandler handler_;
};

// The keys of a JSON object's text, in the order they were written.
std::vector<std::string> keys_in_order(const std::string& text) {
  static const std::regex key("\"([a-z0-9_]+)\":");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// ---- arguments ----

TEST_F(ConnectCommand, ArgumentErrorsComeBeforeAnythingElse) {
  const std::string head = "invalid args `";
  struct Case {
    Json args;
    std::string key;
    std::string detail;  // the end of the text
  };
  Json wrong_flag = args("h:1");
  wrong_flag["relayOnly"] = "yes";
  Json wrong_adapter = args("h:1");
  wrong_adapter["adapter"] = 5;
  Json wrong_vnc_password = args("h:1");
  wrong_vnc_password["vncPassword"] = true;
  const std::vector<Case> cases{
      {Json::object(), "addr", "command connect_session missing required key addr"},
      {Json{{"addr", "h:1"}}, "viewOnly", "command connect_session missing required key viewOnly"},
      {wrong_flag, "relayOnly", json_type_mismatch(Json("yes"), "a boolean")},
      {wrong_adapter, "adapter", json_type_mismatch(Json(5), "a string")},
      {wrong_vnc_password, "vncPassword", json_type_mismatch(Json(true), "a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto answer = connect(c.args);
    ASSERT_FALSE(answer->ok);
    EXPECT_EQ(answer->error(), head + c.key + "` for command `connect_session`: " + c.detail);
  }
  EXPECT_EQ(state().client_session.current_session.get(), 0u) << "no connect number was taken";
  EXPECT_TRUE(app_->all().empty());
  EXPECT_TRUE(entries().empty());
}

// An entry that is no address is never dialled, in any form: each adapter answers in the
// form's words at once, with no event and no activity entry (nothing was connected or looked
// up, and an empty address is never logged as one).
TEST_F(ConnectCommand, EntriesThatAreNoAddressAreRefusedAtOnce) {
  struct Case {
    std::string typed;
    std::string own;    // the own protocol's answer (its field also takes Nook IDs)
    std::string other;  // the VNC, RDP and SSH forms' answer
  };
  const std::string v4 = " is not an IPv4 address";
  const std::vector<Case> cases{
      {"12345678", "a Nook ID has nine digits", "12345678" + v4},
      {"1.2", "1.2" + v4, "1.2" + v4},
      {"0x7f.0.0.1", "0x7f.0.0.1" + v4, "0x7f.0.0.1" + v4},
      {"010.0.0.1", "010.0.0.1" + v4, "010.0.0.1" + v4},
      {"256.1.1.1:5901", "256.1.1.1" + v4, "256.1.1.1" + v4},
      {" ", "enter a 9-digit Nook ID or an address (host:port)", ""},
  };
  for (const auto& c : cases) {
    for (const std::string adapter : {"qfhp", "qfhp-h264", "vnc", "rdp", "vnc-ssh"}) {
      SCOPED_TRACE("\"" + c.typed + "\" " + adapter);
      const bool own = adapter.starts_with("qfhp");
      Json a = args(c.typed, adapter);
      a["username"] = "someone";
      auto answer = connect(a);
      ASSERT_FALSE(answer->ok);
      if (own || !c.other.empty()) {
        EXPECT_EQ(answer->error(), own ? c.own : c.other);
      }
    }
  }
  EXPECT_EQ(states(), std::vector<std::string>{});
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST(ConnectArgsReading, KeysAndTheWipedPasswordCopies) {
  const std::string secret = "a password longer than the small-string room";
  Json a{{"addr", " h:1 "},
         {"viewOnly", true},
         {"relayOnly", true},
         {"adapter", "vnc-ssh"},
         {"username", "u"},
         {"password", secret},
         {"requireEncryption", nullptr},
         {"vncTarget", "t:2"},
         {"vncPassword", "vnc-pw"}};
  shell::Payload payload(a);
  auto read = read_connect_args(payload);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->addr, " h:1 ");  // trimmed by the connect, not here
  EXPECT_TRUE(read->view_only && read->relay_only);
  EXPECT_EQ(read->adapter, "vnc-ssh");
  EXPECT_EQ(read->username, "u");
  EXPECT_EQ(read->password, secret);
  EXPECT_FALSE(read->require_encryption);  // null is false
  EXPECT_EQ(read->vnc_target, "t:2");
  EXPECT_EQ(read->vnc_password, "vnc-pw");
  const Json& left = std::get<Json>(payload);
  EXPECT_EQ(left["password"], "");
  EXPECT_EQ(left["vncPassword"], "");
  EXPECT_EQ(left["addr"], " h:1 ");

  // A failing later key still leaves no password copy behind.
  a["vncPassword"] = 3;
  shell::Payload failing(a);
  ASSERT_FALSE(read_connect_args(failing));
  EXPECT_EQ(std::get<Json>(failing)["password"], "");

  Json bare{{"addr", "h"}, {"viewOnly", false}, {"relayOnly", false}};
  shell::Payload minimal(bare);
  auto defaults = read_connect_args(minimal);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->adapter || defaults->username || defaults->password ||
               defaults->vnc_target || defaults->vnc_password || defaults->require_encryption);
}

// ---- the adapter table ----

TEST_F(ConnectCommand, UnknownAdaptersAreNamedAsSent) {
  for (const std::string adapter : {"QFHP", " qfhp", "", "ssh", "qfhp-H264"}) {
    SCOPED_TRACE(adapter);
    auto answer = connect(args("127.0.0.1:9", adapter));
    ASSERT_FALSE(answer->ok);
    EXPECT_EQ(answer->error(), "the " + adapter + " adapter is not available yet");
  }
  EXPECT_EQ(connect(args("h", ""))->error(), "the  adapter is not available yet");
  EXPECT_TRUE(app_->named("qfh://conn-state").empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConnectCommand, AbsentOrNullAdapterIsTheOwnProtocolAtTheTrimmedAddress) {
  ScriptedHost host(transport::Identity::generate(), {}, granting_host());
  const std::string address = "127.0.0.1:" + std::to_string(host.port());
  Json without = args(" \t" + address + "\n");
  without.erase("adapter");
  for (const Json& a : {args(" \t" + address + "\n"), without}) {
    auto answer = connect(a);
    ASSERT_TRUE(answer->ok) << answer->payload;
    EXPECT_EQ(keys_in_order(answer->payload),
              (std::vector<std::string>{"host_id", "first_contact", "control", "files",
                                        "handshake_ms", "path", "lan_blocked", "protocol", "screen",
                                        "e2ee", "security"}));
    const Json result = Json::parse(answer->payload);
    EXPECT_EQ(result["host_id"], host.device().to_hex());
    EXPECT_EQ(result["protocol"], "qfhp");
    EXPECT_EQ(result["screen"], "qfhc");
    EXPECT_EQ(result["path"], "direct");
    EXPECT_EQ(result["control"], true);
    EXPECT_EQ(result["files"], true);
    EXPECT_EQ(states().back(), "connected " + address);
  }
  // The first connect pinned the key; the second connect ended the first session.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Pinned the host key for " + address,
                                                 "Connected to " + address + " (full control)",
                                                 "Connected to " + address + " (full control)"}));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"connecting " + address, "authenticating " + address,
                                      "awaiting-consent " + address, "connected " + address,
                                      "connecting " + address, "authenticating " + address,
                                      "awaiting-consent " + address, "connected " + address}));
  EXPECT_TRUE(host.wait_for([&] { return host.scripts_done() >= 1; }, 10s))
      << "the first session's channel closed";
}

TEST_F(ConnectCommand, OwnProtocolVariants) {
  ScriptedHost host(transport::Identity::generate(), {}, granting_host());
  const std::string address = "127.0.0.1:" + std::to_string(host.port());
  struct Case {
    std::string adapter;
    bool view_only;
    std::string screen;
    bool decoder;
    std::string rights;
  };
  const std::vector<Case> cases{
      {"qfhp-h264", false, "h264", false, "full control"},
      {"qfhp", true, "qfhc", true, "view only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    Json a = args(address, c.adapter);
    a["viewOnly"] = c.view_only;
    a["password"] = "";  // empty counts as none: no password login is tried
    auto answer = connect(a);
    ASSERT_TRUE(answer->ok) << answer->payload;
    const Json result = Json::parse(answer->payload);
    EXPECT_EQ(result["protocol"], "qfhp");
    EXPECT_EQ(result["screen"], c.screen);
    EXPECT_EQ(result["control"], !c.view_only);
    EXPECT_EQ(result["files"], !c.view_only);
    EXPECT_EQ(state().client_session.h264_chosen.load(), c.screen == "h264");
    const std::uint64_t number = state().client_session.current_session.get();
    EXPECT_TRUE(state().client_session.qfhc_decoder.with([&](DecoderSlot& s) {
      return (s.decoder != nullptr) == c.decoder && (!c.decoder || s.session == number);
    }));
    EXPECT_EQ(entries().back(), "Connected to " + address + " (" + c.rights + ")");
    auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "authenticating " + address),
              &c == &cases[0] ? 1 : 2)
        << "one per connect: the TCP step only";
  }
}

// ---- the race and the failure path ----

TEST_F(ConnectCommand, TwoQuickConnectsTheFirstIsCancelled) {
  ScriptedHost silent(transport::Identity::generate(), {.mode = ScriptedHostMode::NeverAnswer});
  ScriptedHost host(transport::Identity::generate(), {}, granting_host());
  const std::string first_address = "127.0.0.1:" + std::to_string(silent.port());
  const std::string second_address = "127.0.0.1:" + std::to_string(host.port());

  auto first = call("connect_session", args(first_address));
  ASSERT_TRUE(eventually([&] { return has_state("authenticating " + first_address); }));
  auto second = wait(call("connect_session", args(second_address)));
  wait(first);
  ASSERT_FALSE(first->ok);
  EXPECT_EQ(first->error(), "connection cancelled");
  ASSERT_TRUE(second->ok) << second->payload;

  EXPECT_EQ(states(), (std::vector<std::string>{
                          "connecting " + first_address, "authenticating " + first_address,
                          "connecting " + second_address, "authenticating " + second_address,
                          "awaiting-consent " + second_address, "connected " + second_address}));
  const auto logged = entries();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Connection to " + first_address + " failed: connection cancelled"),
            logged.end());
  EXPECT_EQ(logged.back(), "Connected to " + second_address + " (full control)");
}

TEST_F(ConnectCommand, ADisconnectDuringTheConnectCancelsIt) {
  ScriptedHost silent(transport::Identity::generate(), {.mode = ScriptedHostMode::NeverAnswer});
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto connecting = call("connect_session", args(address));
  ASSERT_TRUE(eventually([&] { return has_state("authenticating " + address); }));
  auto disconnected = wait(call("disconnect_session", Json::object()));
  ASSERT_TRUE(disconnected->ok);
  wait(connecting);
  ASSERT_FALSE(connecting->ok);
  EXPECT_EQ(connecting->error(), "connection cancelled");
  EXPECT_TRUE(eventually([&] { return !entries().empty(); }));
  EXPECT_EQ(entries(),
            std::vector<std::string>{"Connection to " + address + " failed: connection cancelled"});
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + address,
                                                "authenticating " + address, "idle disconnected"}));
}

TEST_F(ConnectCommand, AFailedConnectEndsIdleWithItsOwnText) {
  std::uint16_t closed = 0;
  {
    ScriptedHost gone(transport::Identity::generate());
    closed = gone.port();
  }
  struct Case {
    std::string adapter;
    std::string target;  // as the entry names it
  };
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  for (const Case& c : {Case{"qfhp", address}, Case{"vnc", "vnc://" + address}}) {
    SCOPED_TRACE(c.adapter);
    auto answer = connect(args(" " + address, c.adapter));
    ASSERT_FALSE(answer->ok);
    EXPECT_TRUE(answer->error().starts_with("cannot reach ")) << answer->error();
    EXPECT_EQ(states().back(), "idle " + answer->error());
    EXPECT_EQ(entries().back(), "Connection to " + c.target + " failed: " + answer->error());
  }
}

TEST_F(ConnectCommand, ByNookIdThroughTheRelayOfTheNetworkSettings) {
  auto without = connect(args("123 456 789"));
  ASSERT_FALSE(without->ok);
  EXPECT_TRUE(without->error().starts_with("connecting by Nook ID needs a relay"))
      << without->error();
  EXPECT_EQ(states().back(), "idle " + without->error());
  EXPECT_EQ(entries().back(), "Connection to 123 456 789 failed: " + without->error());

  qfh::testing::TestRelay relay({.ports = 2, .nook_ids = {123456789}});
  const auto identity = transport::Identity::generate();
  ScriptedHost host(identity, {}, granting_host());
  qfh::testing::RelayedHost relayed(relay.port_config(1), identity, {}, host);  // no LAN address
  ASSERT_TRUE(relayed.wait_registered(10s));
  state().network_state.with([&](NetworkState& n) { n.relay = relay.port_config(0); });
  for (const bool relay_only : {true, false}) {
    SCOPED_TRACE(relay_only);
    Json a = args(" 123-456-789 ");
    a["relayOnly"] = relay_only;
    auto answer = connect(a);
    ASSERT_TRUE(answer->ok) << answer->payload;
    const Json result = Json::parse(answer->payload);
    EXPECT_EQ(result["path"], "relay");
    EXPECT_EQ(result["host_id"], identity.device_id().to_hex());
    // Only a session that may leave the relay keeps a way to move its channel.
    EXPECT_EQ(static_cast<bool>(state().client_session.path_mover.get()), !relay_only);
    EXPECT_EQ(entries().back(), "Connected to 123-456-789 (full control)");
  }
}

// ---- one real connect of every other adapter ----

TEST_F(ConnectCommand, VncAndVncThroughSsh) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  const std::string vnc_address = "127.0.0.1:" + std::to_string(server.port());
  auto vnc = connect(args("  " + vnc_address + " ", "vnc"));
  ASSERT_TRUE(vnc->ok) << vnc->payload;
  EXPECT_EQ(Json::parse(vnc->payload)["protocol"], "vnc");
  EXPECT_EQ(Json::parse(vnc->payload)["screen"], "pictures");
  EXPECT_EQ(states().back(), "connected vnc://" + vnc_address);
  ASSERT_TRUE(app_->wait_for("qfh://frame", 1));

  qfh::testing::SshdFixture sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  Json a = args("127.0.0.1:" + std::to_string(sshd.port()), "vnc-ssh");
  a["username"] = qfh::testing::SshdFixture::kUser;
  a["password"] = qfh::testing::SshdFixture::kPassword;
  a["vncTarget"] = vnc_address;
  auto tunnelled = connect_trusting(a);
  ASSERT_TRUE(tunnelled->ok) << tunnelled->payload;
  const Json result = Json::parse(tunnelled->payload);
  EXPECT_EQ(result["protocol"], "vnc-ssh");
  EXPECT_EQ(result["e2ee"], true);
  EXPECT_FALSE(result["first_contact"].get<bool>());
  const std::string label =
      "vnc://" + vnc_address + " via ssh://root@127.0.0.1:" + std::to_string(sshd.port());
  EXPECT_EQ(states().back(), "connected " + label);
}

TEST_F(ConnectCommand, Rdp) {
  qfh::testing::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  qfh::testing::ShadowServer server({x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}});
  ASSERT_TRUE(server.running());
  const std::string label = "rdp://127.0.0.1:" + std::to_string(server.port());
  Json a = args("127.0.0.1:" + std::to_string(server.port()), "rdp");
  a["username"] = "alice";
  a["password"] = "S3cret!pw";
  auto answer = connect_trusting(a);
  ASSERT_TRUE(answer->ok) << answer->payload << "\n" << server.log();
  const Json result = Json::parse(answer->payload);
  EXPECT_EQ(result["protocol"], "rdp");
  EXPECT_EQ(result["screen"], "pictures");
  EXPECT_EQ(states().back(), "connected " + label);
  EXPECT_TRUE(app_->wait_for("qfh://frame", 1));

  // A wrong password is the adapter's failure, in its own words.
  a["password"] = "wrong";
  auto refused = connect(a);
  ASSERT_FALSE(refused->ok);
  EXPECT_EQ(states().back(), "idle " + refused->error());
}

}  // namespace
}  // namespace qfh::app
