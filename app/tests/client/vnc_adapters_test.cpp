// The "vnc" and "vnc-ssh" adapters as a user meets them: TigerVNC's Xvnc without security, with
// a VNC password and with VeNCrypt X.509, reached directly or through OpenSSH's sshd; the
// address rules, the security lines, the pins, the failure path and the SSH connection's life.
#include "client/adapters.hpp"
#include "eventually.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/picture_app.hpp"
#include "client/cmd_session.hpp"
#include "commands/cmd_bodies.hpp"
#include "loopback.hpp"
#include "private_network.hpp"
#include "run_task.hpp"
#include "sshd_fixture.hpp"
#include "app_state.hpp"
#include "state/known_hosts.hpp"
#include "ws_echo_server.hpp"
#include "xvnc_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using qfh::testing::SshdFixture;
using qfh::testing::TestPki;
using qfh::testing::Xvnc;
using test_support::PictureApp;
using Outcome = std::expected<ConnectResult, std::string>;

using qfh::testing::eventually;

using qfh::testing::SilentListener;

// An app with its state, its own known-hosts store and the connects of one test, as the
// dispatcher runs them: each takes a new connect number after ending the running session.
class AdapterRig {
 public:
  AdapterRig() {
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    app_->on_frame = [app = app_.get()] { frame_ack(app->app_state->client_session.frame_gate); };
    options_.known_hosts = store_dir_.path() / "known-hosts";
    options_.viewer.presenter.ack_wait = 100ms;
    options_.viewer.stats.period = 200ms;
  }
  ~AdapterRig() { stop_session(); }

  AppState& state() { return *app_->app_state; }

  // Ends the running session as a disconnect does, and waits for its tasks.
  void stop_session() {
    auto stopped = [](ClientSessionSlots& s) -> base::Task<bool> {
      std::vector<base::TaskHandle> tasks;
      {
        auto guard = co_await s.record_lock.lock();
        tasks = s.record.tasks;
        clear_session_slots(s, s.record);
      }
      for (auto& t : tasks) co_await t.join();
      co_return true;
    };
    qfh::testing::run_task(rt_, stopped(state().client_session));
  }
  std::uint64_t next_connect() {
    stop_session();
    seen_states_ = app_->named("qfh://conn-state").size();
    state().client_session.current_session.set(++number_);
    return number_;
  }

  Outcome vnc(std::string address, std::optional<std::string> password = std::nullopt,
              bool require_encryption = false, std::optional<std::string> user = std::nullopt) {
    const std::uint64_t n = next_connect();
    auto task =
        connect_vnc_adapter(app_, app_->app_state, rt_, n, std::move(address), std::move(user),
                            std::move(password), require_encryption, options_);
    return qfh::testing::run_task(rt_, std::move(task));
  }
  Outcome vnc_ssh(std::string address, std::optional<std::string> user,
                  std::optional<std::string> password, std::optional<std::string> target,
                  std::optional<std::string> vnc_password = std::nullopt) {
    const std::uint64_t n = next_connect();
    auto task = connect_vnc_ssh_adapter(app_, app_->app_state, rt_, n, std::move(address),
                                        std::move(user), std::move(password), std::move(target),
                                        std::move(vnc_password), options_);
    return qfh::testing::run_task(rt_, std::move(task));
  }
  // Through the fixture's sshd as its user, with its password.
  Outcome through(const SshdFixture& sshd, std::optional<std::string> target,
                  std::optional<std::string> vnc_password = std::nullopt) {
    return vnc_ssh("127.0.0.1:" + std::to_string(sshd.port()), std::string(SshdFixture::kUser),
                   std::string(SshdFixture::kPassword), std::move(target), std::move(vnc_password));
  }

  // The pin a NEW SERVER refusal names, trusted as "Trust and connect" does it.
  bool trust_shown(const Outcome& refused, const std::string& address, const std::string& adapter) {
    if (refused || !refused.error().starts_with("NEW SERVER: ")) return false;
    const std::string marker = "the host presented ";
    const auto at = refused.error().find(marker);
    if (at == std::string::npos) return false;
    return forget_host(state(), address, adapter, *options_.known_hosts,
                       refused.error().substr(at + marker.size(), 32))
        .has_value();
  }
  std::optional<HostPin> stored(const std::string& key) {
    auto store = KnownHosts::load_from(*options_.known_hosts);
    return store ? store->lookup(key) : std::nullopt;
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
  // The conn-state events of the latest connect.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    auto events = app_->named("qfh://conn-state");
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(seen_states_, events.size())));
    for (auto& e : events)
      out.push_back(e.payload["state"].get<std::string>() + " " +
                    e.payload["detail"].get<std::string>());
    return out;
  }

  base::Runtime rt_{2, 2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  qfh::testing::TempDir store_dir_;
  VncAdapterOptions options_;
  std::uint64_t number_ = 0;
  std::size_t seen_states_ = 0;  // conn-state events of earlier connects
};

class VncAdapters : public ::testing::Test, protected AdapterRig {};

// ---- "vnc" ----

TEST_F(VncAdapters, VncAddressRulesNameTheFinalPort) {
  struct Case {
    std::string address;
    std::string label;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:0", "vnc://127.0.0.1:5900"},
      {"127.0.0.1:7", "vnc://127.0.0.1:5907"},
      {"127.0.0.1:99", "vnc://127.0.0.1:5999"},
      {"127.0.0.1:100", "vnc://127.0.0.1:100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = vnc(c.address);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cannot reach " + c.label + ": Connection refused");
    ASSERT_FALSE(entries().empty());
    EXPECT_EQ(entries().back(), "Connection to " + c.label + " failed: " + got.error());
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + c.label, "idle " + got.error()}));
  }
  const std::size_t logged = entries().size();
  const std::string generic = "enter the VNC server as host, host:port or host:display";
  const std::string port = "the port must be 1\u201365535";
  for (const auto& [bad, text] : std::vector<std::pair<std::string, std::string>>{
           {"", generic},
           {"127.0.0.1:", port},
           {"127.0.0.1:70000", port},
           {"127.0.0.1:abc", generic},
           {"127.0.0.256:1", "127.0.0.256 is not an IPv4 address"}}) {
    SCOPED_TRACE(bad);
    auto got = vnc(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
    EXPECT_TRUE(states().empty());
  }
  EXPECT_EQ(entries().size(), logged);
}

TEST_F(VncAdapters, VncWithoutSecurityAndWithThePasswordSaySoAndAreNotEncrypted) {
  Xvnc open({});
  Xvnc guarded({"VncAuth", std::string("vnc-pw")});
  ASSERT_TRUE(open.running() && guarded.running());
  const std::string open_label = "vnc://127.0.0.1:" + std::to_string(open.port());
  auto plain = vnc("127.0.0.1:" + std::to_string(open.port()));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->security, "VNC without authentication \u2014 NOT encrypted");
  EXPECT_EQ(plain->host_id, "");
  EXPECT_FALSE(plain->e2ee);
  EXPECT_FALSE(plain->first_contact);
  EXPECT_EQ(plain->protocol, "vnc");
  EXPECT_EQ(plain->screen, "pictures");
  EXPECT_EQ(states(),
            (std::vector<std::string>{"connecting " + open_label, "authenticating " + open_label,
                                      "connected " + open_label}));
  EXPECT_EQ(entries().back(), "Connected to " + open_label + " (" + plain->security + ")");

  auto password =
      vnc("  127.0.0.1:" + std::to_string(guarded.port()) + "\n", std::string("vnc-pw"));
  ASSERT_TRUE(password) << password.error();
  EXPECT_EQ(password->security,
            "VNC password (DES challenge) \u2014 session NOT encrypted, server not verified");
  EXPECT_FALSE(password->e2ee);
  EXPECT_EQ(password->host_id, "");
}

// VeNCrypt X509Plain: a user and a password, which the server checks with PAM.
TEST_F(VncAdapters, VncWithAUserNameLogsInAndAWrongUserGetsTheServersRefusal) {
  if (::geteuid() != 0) GTEST_SKIP() << "the server's own accounts need a mount namespace (root)";
  auto pki = TestPki::generate({"localhost"}, {"127.0.0.1"});
  Xvnc::Options o{"X509Plain", std::nullopt, &pki};
  o.plain_users = "root";
  o.root_password = "plain-pw";
  Xvnc server(o);
  ASSERT_TRUE(server.running());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  ASSERT_TRUE(trust_shown(vnc(address, std::string("plain-pw"), false, std::string("root")),
                          address, "vnc"));
  auto in = vnc(address, std::string("plain-pw"), false, std::string("  root "));
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(in->security.ends_with(
      " (VeNCrypt X.509, user name and password); server certificate matches the pin"))
      << in->security;
  const struct {
    std::optional<std::string> user;
    std::string password;
  } refused[] = {{std::string("alice"), "plain-pw"}, {std::string("root"), "wrong-pw"}};
  for (const auto& r : refused) {
    auto out = vnc(address, r.password, false, r.user);
    ASSERT_FALSE(out) << *r.user;
    EXPECT_TRUE(out.error().starts_with("authentication failed: ")) << out.error();
    EXPECT_GT(out.error().size(), std::string("authentication failed: ").size())
        << "the server's own text";
  }
  // No user: the form's empty field asks for one.
  auto none = vnc(address, std::string("plain-pw"), false, std::string(" "));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the server requires a user name and password");
}

TEST_F(VncAdapters, VncOverTlsAsksAtFirstContactAndAPinnedServerMustStayEncrypted) {
  auto pki = TestPki::generate({"localhost"}, {"127.0.0.1"});
  Xvnc server({"X509Vnc", std::string("tls-pw"), &pki});
  ASSERT_TRUE(server.running());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string label = "vnc://" + address;

  // Never met: the certificate as openssl prints it, before the password; asked again after a
  // Cancel, with nothing pinned.
  std::optional<Outcome> asked;
  for (int attempt = 0; attempt < 2; ++attempt) {
    asked = vnc(address, std::string("tls-pw"));
    ASSERT_FALSE(*asked);
    const std::string& text = asked->error();
    EXPECT_TRUE(
        text.starts_with("NEW SERVER: this server was never met before; the host "
                         "presented "))
        << text;
    const std::string line = "\nThe server presented the certificate with SHA-256 fingerprint ";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.size() - at - line.size(), 95u) << "32 bytes in colon hex: " << text;
    EXPECT_FALSE(stored("vnc:" + address));
    EXPECT_EQ(entries().back(), "Connection to " + label + " failed: " + text);
  }
  // Trusted: a wrong password is the server's refusal, and the pin the user accepted stays.
  ASSERT_TRUE(trust_shown(*asked, address, "vnc"));
  const auto trusted = stored("vnc:" + address);
  ASSERT_TRUE(trusted);
  auto wrong = vnc(address, std::string("not-it"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("authentication failed")) << wrong.error();
  EXPECT_EQ(stored("vnc:" + address), trusted);

  auto first = vnc(address, std::string("tls-pw"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->security.starts_with("VNC over TLS 1.")) << first->security;
  EXPECT_TRUE(first->security.ends_with(
      " (VeNCrypt X.509, VNC password); server certificate matches the pin"))
      << first->security;
  ASSERT_EQ(first->host_id.size(), 64u);
  EXPECT_FALSE(first->first_contact);
  EXPECT_TRUE(first->e2ee);
  EXPECT_EQ(states().back(), "connected " + label);
  auto store = KnownHosts::load_from(*options_.known_hosts);
  ASSERT_TRUE(store);

  auto second = vnc(address, std::string("tls-pw"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->security.ends_with("; server certificate matches the pin"))
      << second->security;
  EXPECT_EQ(second->host_id, first->host_id);
  EXPECT_FALSE(second->first_contact);
  EXPECT_NE(entries().back().find("Connected to " + label), std::string::npos);

  // A server without security now found under a stored pin: refused without being asked to.
  Xvnc open({});
  ASSERT_TRUE(open.running());
  const std::string open_address = "127.0.0.1:" + std::to_string(open.port());
  ASSERT_TRUE(store->pin("vnc:" + open_address, HostPin{1, 2, 3}));
  auto downgraded = vnc(open_address, std::nullopt, false);
  ASSERT_FALSE(downgraded);
  EXPECT_TRUE(downgraded.error().starts_with("ENCRYPTION WAS EXPECTED: vnc://" + open_address))
      << downgraded.error();
  EXPECT_TRUE(downgraded.error().ends_with(
      "\nThe pin kept for this server: 01020300000000000000000000000000"))
      << "it names the pin a forget removes: " << downgraded.error();
  EXPECT_EQ(entries().back(),
            "Connection to vnc://" + open_address + " failed: " + downgraded.error());
  EXPECT_EQ(states().back(), "idle " + downgraded.error());
}

// ---- "vnc-ssh" ----

class VncSshAdapter : public VncAdapters {
 protected:
  void SetUp() override {
    if (!sshd_.ok()) GTEST_SKIP() << sshd_.error();
    // The SSH server is one the user has trusted already, at a first contact.
    ASSERT_TRUE(trust_shown(through(std::nullopt), ssh_address(), "vnc-ssh"));
  }
  std::string ssh_address() const { return "127.0.0.1:" + std::to_string(sshd_.port()); }
  std::string label(const std::string& vnc) const {
    return "vnc://" + vnc + " via ssh://root@" + ssh_address();
  }
  Outcome through(std::optional<std::string> target,
                  std::optional<std::string> vnc_password = std::nullopt) {
    return AdapterRig::through(sshd_, std::move(target), std::move(vnc_password));
  }
  SshdFixture sshd_;
};

TEST_F(VncSshAdapter, ChecksComeInOrderBeforeAnyNetworkStep) {
  struct Case {
    std::optional<std::string> user;
    std::string address;
    std::optional<std::string> target;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "not an address:x", std::nullopt,
       "enter the user name to log in to the SSH server as"},
      {std::string(" \t"), "", std::string("::bad"),
       "enter the user name to log in to the SSH server as"},
      {std::string("root"), "", std::string("::bad"), "enter the SSH server as host or host:port"},
      {std::string("root"), "host:99999", std::nullopt, "the port must be 1\u201365535"},
      {std::string("root"), "999.1.1.1", std::nullopt, "999.1.1.1 is not an IPv4 address"},
      {std::string("root"), ssh_address(), std::string("host:99999"),
       "the port must be 1\u201365535"},
      {std::string("root"), ssh_address(), std::string("host:x"),
       "enter the VNC server as host, host:port or host:display"},
  };
  const auto logged = entries().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = vnc_ssh(c.address, c.user, std::string("pw"), c.target, std::string("vnc"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(states().empty());
  }
  EXPECT_EQ(entries().size(), logged);
}

TEST_F(VncSshAdapter, LocalVncServerIsEncryptedAllTheWayAndTheTrustedSshKeyMatches) {
  Xvnc server({"VncAuth", std::string("vnc-pw")});
  ASSERT_TRUE(server.running());
  const std::string vnc_at = "127.0.0.1:" + std::to_string(server.port());

  auto first = through(vnc_at, std::string("vnc-pw"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->security.starts_with("VNC through SSH (host key ssh-ed25519 SHA256:"))
      << first->security;
  EXPECT_TRUE(first->security.ends_with(
      " matches the pin; VNC password); the VNC server is the SSH server's "
      "own machine: encrypted all the way"))
      << first->security;
  EXPECT_FALSE(first->first_contact);
  EXPECT_TRUE(first->e2ee);
  EXPECT_EQ(first->host_id, "");
  EXPECT_EQ(first->protocol, "vnc-ssh");
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + label(vnc_at),
                                                "authenticating " + label(vnc_at),
                                                "connected " + label(vnc_at)}));
  EXPECT_EQ(entries().back(), "Connected to " + label(vnc_at) + " (" + first->security + ")");

  // A host name in other letters is as local; the key now matches its pin.
  const std::string named = "LOCALHOST:" + std::to_string(server.port());
  auto second = through(named, std::string("vnc-pw"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->security.find(
                " matches the pin; VNC password); the VNC server is the SSH server's own machine"),
            std::string::npos)
      << second->security;
  EXPECT_FALSE(second->first_contact);
  EXPECT_TRUE(second->e2ee);
  EXPECT_EQ(states().back(), "connected " + label(named));

  // Ending the VNC session closes the SSH connection that carried it.
  ASSERT_FALSE(sshd_.connection_processes().empty());
  stop_session();
  EXPECT_TRUE(eventually([&] { return sshd_.connection_processes().empty(); }));

  // A refused login says which of the two it was.
  auto vnc_refused = through(vnc_at, std::string("not-it"));
  ASSERT_FALSE(vnc_refused);
  EXPECT_EQ(vnc_refused.error(), "the VNC server refused the password");
  auto ssh_refused = vnc_ssh(ssh_address(), std::string(SshdFixture::kUser), std::string("not-it"),
                             vnc_at, std::string("vnc-pw"));
  ASSERT_FALSE(ssh_refused);
  EXPECT_EQ(ssh_refused.error(), "the SSH server refused the login");
}

TEST_F(VncSshAdapter, TargetsNobodyServesFailWithTheChannelTextAndTheFullLabel) {
  struct Case {
    std::optional<std::string> target;
    std::string vnc_at;  // as the label and the error name it
  };
  const std::vector<Case> cases{
      {std::nullopt, "localhost:5900"},
      {std::string("  "), "localhost:5900"},
      {std::string("127.0.0.5:1"), "127.0.0.5:5901"},
      {std::string("127.0.0.1:5999"), "127.0.0.1:5999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vnc_at);
    auto got = through(c.target);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("the SSH server did not open " + c.vnc_at + " ("))
        << got.error();
    EXPECT_EQ(entries().back(), "Connection to " + label(c.vnc_at) + " failed: " + got.error());
    EXPECT_EQ(states(),
              (std::vector<std::string>{"connecting " + label(c.vnc_at), "idle " + got.error()}));
  }
  EXPECT_TRUE(eventually([&] { return sshd_.connection_processes().empty(); }));
}

TEST_F(VncSshAdapter, SilentVncServerRunsOutOfTimeWithTheHandshakeText) {
  SilentListener silent;
  options_.vnc.vnc.handshake = 1500ms;
  const std::string vnc_at = "127.0.0.1:" + std::to_string(silent.port());
  auto got = through(vnc_at);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the server did not complete the handshake in time");
  EXPECT_EQ(entries().back(), "Connection to " + label(vnc_at) + " failed: " + got.error());
  EXPECT_EQ(states(),
            (std::vector<std::string>{"connecting " + label(vnc_at),
                                      "authenticating " + label(vnc_at), "idle " + got.error()}));
  EXPECT_TRUE(eventually([&] { return sshd_.connection_processes().empty(); }));
}

TEST_F(VncSshAdapter, KeyFileLogsInWithThePasswordAsItsPassphrase) {
  Xvnc server({});
  ASSERT_TRUE(server.running());
  const auto key = sshd_.make_client_key("client", "ed25519", "key-phrase", true);
  state().ssh_key_path.set(key);
  const std::string vnc_at = "localhost:" + std::to_string(server.port());
  auto wrong =
      vnc_ssh(ssh_address(), std::string("root"), std::string(SshdFixture::kPassword), vnc_at);
  ASSERT_FALSE(wrong) << "the server's password is no passphrase of the key";
  auto got = vnc_ssh(ssh_address(), std::string(" root "), std::string("key-phrase"), vnc_at);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->security.ends_with(
      "; no VNC login); the VNC server is the SSH server's own machine: encrypted all the way"))
      << got->security;
}

TEST_F(VncSshAdapter, ADisconnectDuringTheVncHandshakeClosesTheSshConnection) {
  SilentListener silent;  // the channel opens; the RFB handshake then waits
  const std::string vnc_at = "127.0.0.1:" + std::to_string(silent.port());
  const std::uint64_t n = next_connect();
  auto task = connect_vnc_ssh_adapter(
      app_, app_->app_state, rt_, n, ssh_address(), std::string(SshdFixture::kUser),
      std::string(SshdFixture::kPassword), vnc_at, std::nullopt, options_);
  std::thread overtaker([&] {
    eventually([&] { return states().size() >= 2; });  // "authenticating": over the channel now
    EXPECT_FALSE(sshd_.connection_processes().empty());
    state().client_session.current_session.set(n + 1);
  });
  auto got = qfh::testing::run_task(rt_, std::move(task));
  overtaker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "connection cancelled");
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting " + label(vnc_at),
                                                "authenticating " + label(vnc_at)}));
  EXPECT_EQ(entries().back(), "Connection to " + label(vnc_at) + " failed: connection cancelled");
  EXPECT_TRUE(eventually([&] { return sshd_.connection_processes().empty(); }));
}

TEST_F(VncSshAdapter, ANewerConnectDuringTheSshLoginCancelsIt) {
  SilentListener silent_ssh;  // never sends its banner: the login waits
  const std::uint64_t n = next_connect();
  const std::string address = "127.0.0.1:" + std::to_string(silent_ssh.port());
  const std::string target_label = "vnc://localhost:5900 via ssh://root@" + address;
  auto task = connect_vnc_ssh_adapter(app_, app_->app_state, rt_, n, address, std::string("root"),
                                      std::string("pw"), std::nullopt, std::nullopt, options_);
  bool closed_at_once = false;
  std::thread overtaker([&] {
    EXPECT_TRUE(silent_ssh.accept_one(10s));
    eventually([&] { return !states().empty(); });
    state().client_session.current_session.set(n + 1);  // what disconnect_session does
    closed_at_once = silent_ssh.peer_closed_within(500ms);
  });
  auto got = qfh::testing::run_task(rt_, std::move(task));
  overtaker.join();
  EXPECT_TRUE(closed_at_once) << "the SSH connection is closed within 0.5 s";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "connection cancelled");
  EXPECT_EQ(states(), std::vector<std::string>{"connecting " + target_label})
      << "no idle once overtaken";
  EXPECT_EQ(entries().back(), "Connection to " + target_label + " failed: connection cancelled");
}

// Inside a network namespace of its own: VNC servers on the SSH server's well-known ports, one
// on its loopback (the default target) and one on 10.77.0.1 (the SSH server's network).
TEST(VncSshNamespace, DefaultTargetIsLocalAndANetworkAddressIsNotEncryptedFromTheSshServerOn) {
  auto why = qfh::testing::run_in_private_network({"10.77.0.1/24"}, [] {
    SshdFixture sshd;
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    Xvnc local({.port = 5900});
    Xvnc remote({.interface = "10.77.0.1", .port = 5901});
    ASSERT_TRUE(local.running() && remote.running());
    AdapterRig rig;
    const std::string via = " via ssh://root@127.0.0.1:" + std::to_string(sshd.port());
    ASSERT_TRUE(rig.trust_shown(rig.through(sshd, std::nullopt),
                                "127.0.0.1:" + std::to_string(sshd.port()), "vnc-ssh"));

    auto plain = rig.through(sshd, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->security.ends_with(
        "; no VNC login); the VNC server is the SSH server's own machine: encrypted all the way"))
        << plain->security;
    EXPECT_TRUE(plain->e2ee);
    EXPECT_EQ(rig.states().back(), "connected vnc://localhost:5900" + via);

    auto display = rig.through(sshd, std::string("10.77.0.1:1"));
    ASSERT_TRUE(display) << display.error();
    EXPECT_TRUE(display->security.ends_with(
        "; no VNC login); from the SSH server to 10.77.0.1:5901 NOT encrypted"))
        << display->security;
    EXPECT_FALSE(display->e2ee);
    EXPECT_EQ(display->host_id, "");
    EXPECT_EQ(rig.states().back(), "connected vnc://10.77.0.1:5901" + via);
  });
  if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace qfh::app
