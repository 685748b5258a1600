// The own-protocol connect against scripted hosts on loopback (the host half of every login
// is the host's real password phase, OPAQUE and Argon2id) and, by Nook ID, through the test
// relay: targets, the address path's failures, pins, password outcomes, consent answers and
// conn-state events; then the security summaries byte for byte.
#include "client/connect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/admission/password.hpp"
#include "relayed_host.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "scripted_host.hpp"
#include "app_state.hpp"
#include "state/known_hosts.hpp"
#include "test_relay.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using base::Task;
using qfh::testing::RelayedHost;
using qfh::testing::ScriptedHost;
using qfh::testing::ScriptedHostMode;
using qfh::testing::TestRelay;
using test_support::PictureApp;
using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::Identity;
using transport::Permissions;
using transport::SecureChannel;

constexpr std::uint64_t kNumber = 7;
constexpr Permissions kAll{true, true, true, true, true, true};
constexpr Permissions kViewOnly{true, false, false, false, false, false};
const std::string kPassword = "correct horse battery";

const std::string kRejected =
    "the unattended password was not accepted (wrong password, or none is set on that computer)";
const std::string kNotTaken =
    "that computer did not take the password (it may run an older version, or declined)";

// What the host read, in order: message names, finishes with their sizes, "end".
class Seen {
 public:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

std::string name_of(const ChannelPayload& payload) {
  const auto* m = std::get_if<ChannelMessage>(&payload.value);
  if (!m) return "chunk";
  if (std::get_if<ChannelMessage::PasswordLoginStart>(&m->value)) return "PasswordLoginStart";
  if (auto* f = std::get_if<ChannelMessage::PasswordLoginFinish>(&m->value))
    return "PasswordLoginFinish(" + std::to_string(f->message.size()) + ")";
  if (auto* c = std::get_if<ChannelMessage::ConsentRequest>(&m->value))
    return "ConsentRequest(" + c->device.to_hex() + " " + c->requested.debug() + ")";
  return "message " + std::to_string(m->value.index());
}

// The host's login channel that notes every message it reads.
class NotingLogin final : public admission::LoginChannel {
 public:
  NotingLogin(SecureChannel& channel, Seen& seen) : inner_(channel), seen_(seen) {}
  Task<std::expected<ChannelPayload, transport::TransportError>> read_message() override {
    auto r = co_await inner_.read_message();
    if (r) seen_.add(name_of(*r));
    co_return r;
  }
  Task<std::expected<void, transport::TransportError>> write_message(
      ChannelPayload payload) override {
    co_return co_await inner_.write_message(std::move(payload));
  }

 private:
  admission::SecureChannelLogin inner_;
  Seen& seen_;
};

class NoAudit final : public admission::PasswordAuditSink {
 public:
  std::expected<void, admission::SessionError> password_login(const admission::SessionId&,
                                                              const admission::DeviceId&,
                                                              bool) override {
    return {};
  }
  std::expected<void, admission::SessionError> consent_denied(const admission::SessionId&,
                                                              const admission::DeviceId&) override {
    return {};
  }
};

// How the scripted host answers.
struct Plan {
  enum class Login { Opaque, Lockout, Refuse, Other, Silent } login = Login::Opaque;
  std::uint32_t lockout = 0;
  enum class Consent { Grant, Decline, HelloFirst, Silent } consent = Consent::Grant;
  Permissions grant = kAll;
};

Task<bool> send(SecureChannel& channel, ChannelMessage message) {
  ChannelPayload payload{std::move(message)};
  auto r = co_await transport::write_sealed_message(channel, std::move(payload));
  co_return r.has_value();
}

class OwnConnect : public ::testing::Test {
 protected:
  OwnConnect() {
    app_.app_state = std::make_shared<AppState>(rt_.executor(), Identity::generate(), false);
    app_.app_state->client_session.current_session.set(kNumber);
    auto made = admission::create_password_record(kPassword, host_id_.device_id());
    record_ = std::make_shared<const admission::PasswordRecord>(
        *admission::parse_password_record(made->view()));
  }

  // The host script of `plan`; what it reads goes into seen_.
  qfh::testing::HostScript script(Plan plan) {
    return [this, plan](SecureChannel channel) -> Task<void> {
      return serve(std::move(channel), plan);
    };
  }
  Task<void> serve(SecureChannel channel, Plan plan) {
    for (;;) {
      auto next = co_await transport::read_message(channel);
      if (!next) {
        seen_.add("end");
        co_return;
      }
      seen_.add(name_of(*next));
      const auto* m = std::get_if<ChannelMessage>(&next->value);
      if (!m) continue;
      if (auto* start = std::get_if<ChannelMessage::PasswordLoginStart>(&m->value)) {
        switch (plan.login) {
          case Plan::Login::Opaque: {
            admission::PasswordPhase phase;
            phase.admission = admission::PasswordAdmission{attempts_, record_};
            phase.host = host_id_.device_id();
            phase.host_secret = base::SecretBytes(host_id_.private_key());
            phase.controller = channel.peer;
            phase.session = admission::SessionId::random();
            phase.handshake_hash = channel.handshake_hash;
            NotingLogin login(channel, seen_);
            NoAudit audit;
            auto outcome = co_await admission::run_password_phase(login, std::move(phase),
                                                                  start->message, audit);
            seen_.add(outcome ? std::string(admission::password_login_outcome_name(*outcome))
                              : "phase failed");
            break;
          }
          case Plan::Login::Lockout: {
            ChannelMessage reply =
                ChannelMessage::PasswordLoginResponse{base::Bytes(320, 1), plan.lockout};
            co_await send(channel, std::move(reply));
            break;
          }
          case Plan::Login::Refuse: {
            ChannelMessage reply = ChannelMessage::ConsentResult{std::nullopt};
            co_await send(channel, std::move(reply));
            break;
          }
          case Plan::Login::Other: {
            ChannelMessage reply = ChannelMessage::Hello::current(host_id_.device_id());
            co_await send(channel, std::move(reply));
            break;
          }
          case Plan::Login::Silent:
            break;
        }
      } else if (std::get_if<ChannelMessage::ConsentRequest>(&m->value)) {
        if (plan.consent == Plan::Consent::HelloFirst) {
          ChannelMessage hello = ChannelMessage::Hello::current(host_id_.device_id());
          co_await send(channel, std::move(hello));
        }
        if (plan.consent != Plan::Consent::Silent) {
          const bool grants = plan.consent != Plan::Consent::Decline;
          ChannelMessage answer = ChannelMessage::ConsentResult{
              grants ? std::optional<Permissions>(plan.grant) : std::nullopt};
          co_await send(channel, std::move(answer));
        }
      }
    }
  }

  struct Call {
    std::string addr;
    std::optional<std::string> password;
    Permissions wanted = kAll;
    std::optional<transport::RelayConfig> relay;
    bool relay_only = false;
    ConnectTimings timings = quick();
  };
  static ConnectTimings quick() {
    ConnectTimings t;
    t.address_deadline = 5s;
    t.consent_answer = 5s;
    t.login.answer_limit = 5s;
    return t;
  }
  std::expected<OwnConnection, std::string> connect(Call call) {
    auto task = connect_own_protocol(std::move(call.relay), app_, app_.app_state->identity,
                                     call.addr, std::move(call.password), kNumber, call.wanted,
                                     call.relay_only, rt_.blocking_pool(), call.timings);
    auto boxed = box(std::move(task));
    auto r = qfh::testing::run_task(rt_, std::move(boxed), 60s);
    return std::move(*r);
  }
  static Task<std::optional<std::expected<OwnConnection, std::string>>> box(
      Task<std::expected<OwnConnection, std::string>> task) {
    co_return co_await std::move(task);
  }

  // The host read everything the controller sent before it closed.
  std::vector<std::string> host_saw(ScriptedHost& host) {
    EXPECT_TRUE(host.wait_for([&] { return host.scripts_done() >= 1; }, 10s));
    return seen_.all();
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : app_.named("qfh://conn-state"))
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }
  std::string consent_line(const Permissions& wanted) const {
    return "ConsentRequest(" + app_.app_state->identity->device_id().to_hex() + " " +
           wanted.debug() + ")";
  }
  static std::string local(const ScriptedHost& host) {
    return "127.0.0.1:" + std::to_string(host.port());
  }
  std::filesystem::path known_hosts_file() const { return base::app_data_path(kKnownHostsFile); }

  qfh::testing::TempDir data_;
  qfh::testing::ScopedEnv appdata_{"APPDATA", (data_.path() / "appdata").string()};
  base::Runtime rt_{2, 2};
  PictureApp app_;
  Identity host_id_ = Identity::generate();
  std::shared_ptr<const admission::PasswordRecord> record_;
  std::shared_ptr<admission::PasswordAttempts> attempts_ =
      std::make_shared<admission::PasswordAttempts>();
  Seen seen_;
};

// ---- targets ----

TEST(OwnTarget, Table) {
  struct Case {
    std::string typed;
    std::optional<std::uint32_t> nook;
    std::optional<transport::HostPort> address;
    std::string key;  // or the refusal's text
  };
  const std::string generic = "enter a 9-digit Nook ID or an address (host:port)";
  const Case cases[] = {
      {"123 456 789", 123456789, std::nullopt, "id:123456789"},
      {"123-456-789", 123456789, std::nullopt, "id:123456789"},
      {"123456789", 123456789, std::nullopt, "id:123456789"},
      {"pc42", std::nullopt, transport::HostPort{"pc42", 9000}, "pc42:9000"},
      {"[fe80::1]:9", std::nullopt, transport::HostPort{"fe80::1", 9}, "fe80::1:9"},
      {"pc42:x", std::nullopt, std::nullopt, generic},
      {"pc42:99999", std::nullopt, std::nullopt, "the port must be 1\u201365535"},
      {"pc42:0", std::nullopt, std::nullopt, "the port must be 1\u201365535"},
      {"pc42:", std::nullopt, std::nullopt, "the port must be 1\u201365535"},
      {"999.1.1.1:1", std::nullopt, std::nullopt, "999.1.1.1 is not an IPv4 address"},
      {"10.0.0", std::nullopt, std::nullopt, "10.0.0 is not an IPv4 address"},
      {"10.0.0.1:9", std::nullopt, transport::HostPort{"10.0.0.1", 9}, "10.0.0.1:9"},
      {"fe80::", std::nullopt, transport::HostPort{"fe80::", 9000}, "fe80:::9000"},
      {"[::1]:9000", std::nullopt, transport::HostPort{"::1", 9000}, "::1:9000"},
      {"12345678", std::nullopt, std::nullopt, "a Nook ID has nine digits"},
      {"0x7f.0.0.1", std::nullopt, std::nullopt, "0x7f.0.0.1 is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto target = resolve_own_target(c.typed);
    if (!c.nook && !c.address) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), c.key);
      continue;
    }
    ASSERT_TRUE(target) << target.error();
    if (c.nook) {
      ASSERT_TRUE(std::holds_alternative<rendezvous::NookId>(*target));
      EXPECT_EQ(std::get<rendezvous::NookId>(*target).value, *c.nook);
    } else {
      ASSERT_TRUE(std::holds_alternative<transport::HostPort>(*target));
      EXPECT_EQ(std::get<transport::HostPort>(*target), *c.address);
    }
    EXPECT_EQ(known_hosts_key(c.typed), c.key);
  }
}

TEST_F(OwnConnect, TargetAndRelayTextsComeFirst) {
  auto bad = connect({.addr = "pc42:x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "enter a 9-digit Nook ID or an address (host:port)");
  auto no_relay = connect({.addr = "123 456 789"});
  ASSERT_FALSE(no_relay);
  EXPECT_EQ(no_relay.error(),
            "connecting by Nook ID needs a relay: set one in the Network panel, or type the "
            "host's address");
  EXPECT_TRUE(states().empty());
}

// ---- the address path ----

TEST_F(OwnConnect, AddressPathFailures) {
  {
    ScriptedHost silent(host_id_, {.mode = ScriptedHostMode::NeverAnswer});
    Call call{.addr = local(silent)};
    call.timings.address_deadline = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto r = connect(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out connecting to " + local(silent));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + local(silent),
                                                  "authenticating " + local(silent)}));
  }
  {
    ScriptedHost closing(host_id_, {.mode = ScriptedHostMode::CloseAtOnce});
    auto r = connect({.addr = local(closing)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("secure handshake failed: ", 0), 0u) << r.error();
  }
  // A port that was just free: nothing listens there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = connect({.addr = addr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot reach " + addr + ": Connection refused");
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
}

// ---- pins ----

TEST_F(OwnConnect, FirstContactPinsAndTheNextConnectMatches) {
  ScriptedHost host(host_id_, {}, script({}));
  ASSERT_FALSE(std::filesystem::exists(known_hosts_file().parent_path()));
  auto first = connect({.addr = local(host)});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first_contact);
  EXPECT_EQ(first->path, "direct");
  EXPECT_FALSE(first->lan_blocked);
  EXPECT_EQ(first->host_id, host_id_.device_id());
  EXPECT_EQ(first->granted, kAll);
  EXPECT_LT(first->handshake_ms, 5000u);
  std::ifstream file(known_hosts_file());
  std::string header, line;
  std::getline(file, header);
  std::getline(file, line);
  EXPECT_EQ(header, "# QuillFernHarbor known hosts: <address> <device-id>");
  EXPECT_EQ(line, local(host) + " " + host_id_.device_id().to_hex());

  auto second = connect({.addr = local(host)});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->first_contact);
}

TEST_F(OwnConnect, ChangedKeySendsNothing) {
  ScriptedHost host(host_id_, {}, script({}));
  const auto pinned = Identity::generate().device_id();
  {
    auto store = KnownHosts::load();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->pin(local(host), pinned.bytes));
  }
  auto r = connect({.addr = local(host), .password = kPassword});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HOST KEY CHANGED: expected device " + pinned.to_hex() +
                           ", but the host presented " + host_id_.device_id().to_hex() +
                           ". Nothing was sent. If the host was reinstalled, verify its device id "
                           "and forget the pin.");
  EXPECT_EQ(host_saw(host), std::vector<std::string>{"end"});
  auto store = KnownHosts::load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->lookup(local(host)), pinned.bytes);
}

TEST_F(OwnConnect, UnsavablePinNamesTheKnownHostsFile) {
  ScriptedHost host(host_id_, {}, script({}));
  // The store's temporary file cannot be created (root ignores a read-only folder).
  std::filesystem::create_directories(known_hosts_file().string() + ".tmp/in-the-way");
  auto r = connect({.addr = local(host)});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().rfind("cannot save the host's key in " + known_hosts_file().string() + ": ", 0), 0u)
      << r.error();
  EXPECT_EQ(host_saw(host), std::vector<std::string>{"end"});
}

// ---- the password and the consent ----

TEST_F(OwnConnect, PasswordOutcomes) {
  struct Case {
    const char* name;
    std::string password;
    Plan plan;
    std::string error;  // empty: connected
    std::vector<std::string> host_read;
  };
  const std::string consent = consent_line(kAll);
  const std::vector<Case> cases{
      {"right",
       kPassword,
       {},
       "",
       {"PasswordLoginStart", "PasswordLoginFinish(64)", "Accepted", consent, "end"}},
      {"wrong",
       "not the password",
       {},
       kRejected,
       {"PasswordLoginStart", "PasswordLoginFinish(0)", "Rejected", "end"}},
      {"too long", std::string(1025, 'p'), {}, kRejected, {"end"}},
      {"refusing answer",
       kPassword,
       {.login = Plan::Login::Refuse},
       kRejected,
       {"PasswordLoginStart", "end"}},
      {"other answer",
       kPassword,
       {.login = Plan::Login::Other},
       kNotTaken,
       {"PasswordLoginStart", "end"}},
      {"locked 119",
       kPassword,
       {.login = Plan::Login::Lockout, .lockout = 119},
       "too many failed password attempts on that computer; try again in 119 seconds",
       {"PasswordLoginStart", "end"}},
      {"locked 120",
       kPassword,
       {.login = Plan::Login::Lockout, .lockout = 120},
       "too many failed password attempts on that computer; try again in 2 minutes",
       {"PasswordLoginStart", "end"}},
      {"locked 121",
       kPassword,
       {.login = Plan::Login::Lockout, .lockout = 121},
       "too many failed password attempts on that computer; try again in 3 minutes",
       {"PasswordLoginStart", "end"}},
      {"silence",
       kPassword,
       {.login = Plan::Login::Silent},
       "timed out waiting for the peer",
       {"PasswordLoginStart", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    ScriptedHost host(host_id_, {}, script(c.plan));
    Call call{.addr = local(host), .password = c.password};
    call.timings.login.answer_limit = 1s;
    auto r = connect(call);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      r = std::unexpected(std::string("closed"));  // the controller goes, the host reads the end
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(host_saw(host), c.host_read);
  }
}

TEST_F(OwnConnect, ConsentAnswers) {
  struct Case {
    const char* name;
    Plan plan;
    Permissions wanted;
    std::string error;
    Permissions granted;
  };
  const std::vector<Case> cases{
      // A host that grants more than was asked is held to what was asked.
      {"granted beyond a view-only ask", {.grant = kAll}, kViewOnly, "", kViewOnly},
      {"granted in part",
       {.grant = {true, true, false, false, false, false}},
       kAll,
       "",
       {true, true, false, false, false, false}},
      {"declined",
       {.consent = Plan::Consent::Decline},
       kAll,
       "the host declined the connection",
       {}},
      {"hello first",
       {.consent = Plan::Consent::HelloFirst},
       kAll,
       "unexpected response from host",
       {}},
      {"silence",
       {.consent = Plan::Consent::Silent},
       kAll,
       "the host did not answer the consent request in time",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    ScriptedHost host(host_id_, {}, script(c.plan));
    Call call{.addr = local(host), .wanted = c.wanted};
    call.timings.consent_answer = 1s;
    auto r = connect(call);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->granted, c.granted);
      r = std::unexpected(std::string("closed"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(host_saw(host), (std::vector<std::string>{consent_line(c.wanted), "end"}));
  }
}

TEST_F(OwnConnect, ConnStateEventsInOrderAndSilentOnceSuperseded) {
  ScriptedHost host(host_id_, {}, script({}));
  const std::string addr = local(host);
  auto r = connect({.addr = addr, .password = kPassword});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(states(),
            (std::vector<std::string>{"connecting " + addr, "authenticating " + addr,
                                      "authenticating " + addr, "awaiting-consent " + addr}));
  const std::size_t before = app_.named("qfh://conn-state").size();
  app_.app_state->client_session.current_session.set(kNumber + 1);
  auto again = connect({.addr = addr});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(app_.named("qfh://conn-state").size(), before);
}

// ---- by Nook ID through the test relay ----

TEST_F(OwnConnect, NookIdThroughTheRelay) {
  TestRelay relay({.ports = 2, .nook_ids = {123456789}});
  ScriptedHost host(host_id_, {}, script({}));
  RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
  ASSERT_TRUE(relayed.wait_registered(10s));
  const auto config = relay.port_config(0);
  auto r = connect({.addr = "123-456-789", .relay = config});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "relay");
  EXPECT_FALSE(r->lan_blocked);
  EXPECT_TRUE(r->first_contact);
  EXPECT_EQ(r->host_id, host_id_.device_id());
  EXPECT_EQ(states(), (std::vector<std::string>{
                          "connecting Nook ID 123 456 789 via " + config.endpoint_text(),
                          "awaiting-consent 123-456-789"}));
  auto store = KnownHosts::load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->lookup("id:123456789"), host_id_.device_id().bytes);
}

TEST_F(OwnConnect, NookIdHostWithAnotherKeyIsAMismatchEvenWithAPin) {
  TestRelay relay({.ports = 2});
  const Identity impostor = Identity::generate();
  ScriptedHost host(impostor, {}, script({}));
  RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
  ASSERT_TRUE(relayed.wait_registered(10s));
  {
    auto store = KnownHosts::load();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->pin("id:123456789", impostor.device_id().bytes));
  }
  auto r = connect({.addr = "123456789", .relay = relay.port_config(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the host behind this Nook ID presented a different key than the relay announced");
}

TEST_F(OwnConnect, NookIdOverItsDeadline) {
  TestRelay relay({.ports = 2});
  relay.set_port_behaviour(0, {.connect_answer = qfh::testing::Answer::Nothing});
  ScriptedHost host(host_id_, {}, script({}));
  RelayedHost relayed(relay.port_config(1), host_id_, {host.address()}, host);
  ASSERT_TRUE(relayed.wait_registered(10s));
  Call call{.addr = "123 456 789", .relay = relay.port_config(0)};
  call.timings.nook_deadline = 1500ms;
  auto r = connect(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out reaching Nook ID 123456789");
}

// ---- security summaries ----

TEST(SecuritySummaries, IsLocalhost) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"localhost.", false},
      {" localhost", false},
      {"localhost.localdomain", false},
      {"0.0.0.0", false},
      {"::ffff:127.0.0.1", false},
      {"128.0.0.1", false},
      {"", false},
      {"127.1", false},
      {"[::1]", false},
      {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_localhost(c.host), c.local) << c.host;
}

TEST(SecuritySummaries, OwnProtocolIsConstant) {
  EXPECT_EQ(kOwnProtocolSecurity,
            "End-to-end encrypted (Noise XX, ChaCha20-Poly1305); host key pinned");
}

TEST(SecuritySummaries, Vnc) {
  vnc::VncSecurity tls;
  tls.tls = vnc::VncTlsInfo{"TLS 1.3", {0x30, 0x82, 0x01, 0x0a}, tls::CertTrust::PinnedNow};
  tls.login = vnc::VncLogin::VncPassword;
  auto first = vnc_summary(tls);
  EXPECT_EQ(first.security,
            "VNC over TLS 1.3 (VeNCrypt X.509, VNC password); server certificate pinned now (first "
            "contact)");
  std::string digest =
      key_fingerprint(base::ByteView(tls.tls->certificate.data(), tls.tls->certificate.size()));
  std::erase(digest, ' ');
  EXPECT_EQ(first.host_id, digest);
  EXPECT_EQ(first.host_id.size(), 64u);
  EXPECT_TRUE(first.first_contact);
  EXPECT_TRUE(first.e2ee);

  tls.tls->trust = tls::CertTrust::MatchesPin;
  tls.login = vnc::VncLogin::UserAndPassword;
  auto again = vnc_summary(tls);
  EXPECT_EQ(again.security,
            "VNC over TLS 1.3 (VeNCrypt X.509, user name and password); server certificate matches "
            "the pin");
  EXPECT_FALSE(again.first_contact);
  tls.tls->trust = tls::CertTrust::VouchedByAuthority;
  EXPECT_EQ(vnc_summary(tls).security,
            "VNC over TLS 1.3 (VeNCrypt X.509, user name and password); server certificate "
            "verified by a trusted authority");

  vnc::VncSecurity open;
  auto none = vnc_summary(open);
  EXPECT_EQ(none.security, "VNC without authentication \xE2\x80\x94 NOT encrypted");
  EXPECT_EQ(none.host_id, "");
  EXPECT_FALSE(none.first_contact);
  EXPECT_FALSE(none.e2ee);
  open.login = vnc::VncLogin::VncPassword;
  auto des = vnc_summary(open);
  EXPECT_EQ(des.security,
            "VNC password (DES challenge) \xE2\x80\x94 session NOT encrypted, server not verified");
  EXPECT_FALSE(des.e2ee);
  EXPECT_EQ(des.host_id, "");
}

TEST(SecuritySummaries, VncThroughSsh) {
  const std::string fp = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  auto local = vnc_ssh_summary("ssh-ed25519", fp, true, vnc::VncLogin::None, "localhost", 5900);
  EXPECT_EQ(local.security, "VNC through SSH (host key ssh-ed25519 " + fp +
                                " pinned now; no VNC login); the VNC server is the SSH server's "
                                "own machine: encrypted all the way");
  EXPECT_TRUE(local.first_contact);
  EXPECT_TRUE(local.e2ee);
  EXPECT_EQ(local.host_id, "");
  auto remote = vnc_ssh_summary("ecdsa-sha2-nistp256", fp, false, vnc::VncLogin::VncPassword,
                                "10.1.2.3", 5901);
  EXPECT_EQ(
      remote.security,
      "VNC through SSH (host key ecdsa-sha2-nistp256 " + fp +
          " matches the pin; VNC password); from the SSH server to 10.1.2.3:5901 NOT encrypted");
  EXPECT_FALSE(remote.first_contact);
  EXPECT_FALSE(remote.e2ee);
}

}  // namespace
}  // namespace qfh::app
