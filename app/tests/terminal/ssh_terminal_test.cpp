// The SSH terminal against OpenSSH's sshd: connect and the trust of a first contact, output to
// window `main` only, sizes, the shell's own end, closing and replacing terminals, key files chosen
// through the dialog, input the server does not take, a held slot; and a VNC connection through a
// forwarded stream of the SSH client.
#include "terminal/ssh_session.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "client/picture_app.hpp"
#include "commands/cmd_bodies.hpp"
#include "eventually.hpp"
#include "loopback.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/vnc/client.hpp"
#include "recording/recording.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "sshd_fixture.hpp"
#include "app_state.hpp"
#include "state/known_hosts.hpp"
#include "ws_echo_server.hpp"
#include "xvnc_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using qfh::testing::SshdFixture;

// The picture-session test app with a scripted open-file dialog: each call takes the next
// answer; none left (or a scripted drop) drops the callback uncalled.
class TerminalApp : public test_support::PictureApp {
 public:
  std::vector<std::optional<OpenDialogAnswer>> answers;
  std::vector<OpenDialogRequest> requests;
  void open_file_dialog(OpenDialogRequest request,
                        std::function<void(OpenDialogAnswer)> done) override {
    requests.push_back(std::move(request));
    if (answers.empty()) return;
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    if (answer) done(std::move(*answer));
  }
};

// The bytes of every qfh://ssh-output so far, decoded.
std::string output_of(const test_support::PictureApp& app) {
  std::string out;
  for (const auto& e : app.named("qfh://ssh-output")) {
    auto bytes = test_support::base64_decode(e.payload.get<std::string>());
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  return out;
}

// What ssh-keygen -l prints of a public key file: "SHA256:…" and the type in its parentheses.
std::pair<std::string, std::string> keygen_listing(const std::filesystem::path& pub) {
  std::string out;
  if (qfh::testing::run_program({"/usr/bin/ssh-keygen", "-lf", pub.string()}, &out) != 0) return {};
  std::istringstream words(out);
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  if (parts.size() < 3) return {};
  return {parts[1], parts.back()};
}

// The 32 hex digits of the presented key that a NEW SERVER or HOST KEY CHANGED sentence names.
std::string presented_pin(const std::string& text) {
  const std::string marker = "the host presented ";
  auto at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size(), 32);
}

class SshTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.ok()) GTEST_SKIP() << sshd_.error();
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    // The fixture's server is one the user has trusted already, as after a first contact.
    ASSERT_TRUE(trust(addr()));
  }
  // What the user does at a first contact: the connect refused with the key shown, then that
  // key trusted.
  bool trust(const std::string& at) {
    auto shown = connect(SshdFixture::kUser, std::string(SshdFixture::kPassword), 80, 24, at);
    if (shown || !shown.error().starts_with("NEW SERVER: ")) return false;
    const std::string pin = presented_pin(shown.error());
    return forget_host(state(), at, "ssh", base::app_data_path(kKnownHostsFile), pin).has_value();
  }
  void TearDown() override {
    if (app_->app_state) close();
  }

  AppState& state() { return *app_->app_state; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sshd_.port()); }
  std::string label() const {
    return std::string("root@127.0.0.1:") + std::to_string(sshd_.port());
  }

  SshResult connect(std::string user = SshdFixture::kUser,
                    std::optional<std::string> password = std::string(SshdFixture::kPassword),
                    std::uint16_t cols = 80, std::uint16_t rows = 24,
                    std::optional<std::string> address = {}) {
    auto task = ssh_connect(app_, app_->app_state, address ? *address : addr(), std::move(user),
                            std::move(password), cols, rows);
    return qfh::testing::run_task(rt_, std::move(task), 60s);
  }
  void close() {
    auto task = close_ssh_session(*app_, state());
    auto wrapped = [](base::Task<void> t) -> base::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    qfh::testing::run_task(rt_, wrapped(std::move(task)));
  }
  // Types a command and waits until `marker` shows in the output.
  bool type_until(const std::string& input, const std::string& marker) {
    if (!ssh_input(state(), input)) return false;
    return qfh::testing::eventually(
        [&] { return output_of(*app_).find(marker) != std::string::npos; });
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
  std::vector<std::string> closed_reasons() {
    std::vector<std::string> out;
    for (auto& e : app_->named("qfh://ssh-closed")) out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::optional<std::uint64_t> generation() {
    auto guard = state().ssh_session.lock.try_lock();
    if (!guard || !state().ssh_session.session) return std::nullopt;
    return state().ssh_session.session->generation;
  }

  SshdFixture sshd_;
  qfh::testing::TempDir data_;
  qfh::testing::ScopedEnv appdata_{"APPDATA", data_.path().string()};
  base::Runtime rt_{2, 2};
  std::shared_ptr<TerminalApp> app_ = std::make_shared<TerminalApp>();
};

TEST_F(SshTerminal, FirstContactShowsTheKeyAndSendsNoLoginUntilTrusted) {
  SshdFixture server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  const std::string pin_key = *parse_ssh_address(at);
  auto login = [&](const char* password) {
    return connect(SshdFixture::kUser, std::string(password), 80, 24, at);
  };
  auto stored = [&] {
    return KnownHosts::load_from(base::app_data_path(kKnownHostsFile))->lookup(pin_key);
  };
  const std::string fingerprint = keygen_listing(server.host_public_key()).first;
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;

  // Asked twice (as after a Cancel): the key as ssh-keygen -l prints it, no login, no pin.
  std::string shown;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t mark = server.log().size();
    auto first = login(SshdFixture::kPassword);
    ASSERT_FALSE(first);
    shown = presented_pin(first.error());
    ASSERT_EQ(shown.size(), 32u) << first.error();
    HostPin pin{};
    auto bytes = base::from_hex(shown);
    std::copy(bytes->begin(), bytes->end(), pin.begin());
    EXPECT_EQ(first.error(),
              new_server_text(pin) + "\nThe server presented the ED25519 key " + fingerprint);
    auto heard = [&] { return server.log().substr(mark); };
    ASSERT_TRUE(qfh::testing::eventually([&] {
      return heard().find("Connection closed by 127.0.0.1") != std::string::npos;
    })) << heard();
    EXPECT_EQ(heard().find("userauth-request"), std::string::npos) << heard();
    EXPECT_EQ(heard().find("method password"), std::string::npos) << heard();
    EXPECT_FALSE(stored()) << "nothing is pinned before the user trusts the key";
    EXPECT_FALSE(generation());
  }

  // Trusted: a wrong password is refused by the server, and the trusted pin stays.
  ASSERT_TRUE(forget_host(state(), at, "ssh", base::app_data_path(kKnownHostsFile), shown));
  auto wrong = login("not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("authentication failed")) << wrong.error();
  ASSERT_TRUE(stored());
  EXPECT_EQ(base::to_hex(base::ByteView(stored()->data(), stored()->size())), shown);
  auto right = login(SshdFixture::kPassword);
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ((*right)["first_contact"], false);
  EXPECT_EQ((*right)["fingerprint"], fingerprint);
  EXPECT_TRUE(entries().back().ends_with("; host key verified)")) << entries().back();
}

TEST_F(SshTerminal, ConnectShowsOutputToMainAndDisconnectsOnce) {
  auto first = connect();
  ASSERT_TRUE(first) << first.error();
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "algorithm", "fingerprint", "first_contact",
                                            "key_file"}));
  EXPECT_EQ((*first)["username"], "root");
  EXPECT_EQ((*first)["algorithm"], "ssh-ed25519");
  EXPECT_TRUE((*first)["fingerprint"].get<std::string>().starts_with("SHA256:"));
  EXPECT_EQ((*first)["first_contact"], false);
  EXPECT_TRUE((*first)["key_file"].is_null());
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(entries().back(), "SSH connected to " + label() + " (ssh-ed25519 " +
                                  (*first)["fingerprint"].get<std::string>() +
                                  "; host key verified)");
  // The recording area counts an open terminal as a session.
  EXPECT_TRUE(qfh::testing::run_task(rt_, has_session_to_record(state())));

  EXPECT_TRUE(type_until("echo $((6*7))\n", "42\r\n")) << output_of(*app_);
  for (const auto& e : app_->named("qfh://ssh-output")) EXPECT_EQ(e.label, "main");

  close();
  EXPECT_EQ(closed_reasons(), std::vector<std::string>{"disconnected"});
  EXPECT_EQ(entries().back(), "SSH session closed");
  EXPECT_FALSE(generation());
  EXPECT_FALSE(qfh::testing::run_task(rt_, has_session_to_record(state())));
  std::this_thread::sleep_for(300ms);  // the shell's own end comes later and says nothing
  EXPECT_EQ(closed_reasons().size(), 1u);

  // Without a terminal a disconnect does nothing at all.
  const auto events = app_->all().size();
  const auto logged = entries().size();
  close();
  EXPECT_EQ(app_->all().size(), events);
  EXPECT_EQ(entries().size(), logged);

  // Again, as a known key.
  auto second = connect();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["first_contact"], false);
  EXPECT_TRUE(entries().back().ends_with("; host key verified)")) << entries().back();
  EXPECT_EQ(generation(), 2u);
}

TEST_F(SshTerminal, RefusedArgumentsLeaveTheOpenTerminalAndANewConnectReplacesIt) {
  ASSERT_TRUE(connect());
  struct Case {
    const char* user;
    const char* address;
    const char* error;
  } cases[] = {
      {"   ", nullptr, "enter the user name to log in as"},
      {"", nullptr, "enter the user name to log in as"},
      {"root", "bad host!", "enter the SSH server as host or host:port"},
      {"root", "host:0", "the port must be 1\u201365535"},
      {"root", "127.1", "127.1 is not an IPv4 address"},
      {"root", "0x7f.0.0.1:22", "0x7f.0.0.1 is not an IPv4 address"},
      {"root", "12345678", "12345678 is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = connect(c.user, std::string(SshdFixture::kPassword), 80, 24,
                       c.address ? std::optional<std::string>(c.address) : std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(generation(), 1u) << "the open terminal stays";
    EXPECT_TRUE(closed_reasons().empty());
  }

  // A wrong password fails after the open terminal was closed.
  auto refused = connect("root", std::string("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(closed_reasons(), std::vector<std::string>{"disconnected"});
  EXPECT_EQ(entries().back(), "SSH connection to " + label() + " failed: " + refused.error());
  EXPECT_FALSE(generation());

  ASSERT_TRUE(connect());
  const auto before = app_->named("qfh://ssh-closed").size();
  auto replacing = connect();
  ASSERT_TRUE(replacing);
  EXPECT_EQ(app_->named("qfh://ssh-closed").size(), before + 1);
  auto log = entries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "SSH session closed") << "closed before the new connect";
  EXPECT_TRUE(log.back().starts_with("SSH connected to "));
  EXPECT_EQ(generation(), 3u) << "a failed connect uses up no number";
}

TEST_F(SshTerminal, DisconnectStopsAConnectToASilentServerAtOnce) {
  qfh::testing::SilentListener silent;  // never sends its banner: the connect waits for it
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  bool closed_at_once = false;
  std::thread user([&] {
    EXPECT_TRUE(silent.accept_one(10s));
    std::this_thread::sleep_for(1s);  // the user waits a moment, then clicks Disconnect
    close();
    closed_at_once = silent.peer_closed_within(500ms);
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = connect("root", std::string("pw"), 80, 24, address);
  user.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Connect cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "not the 20 s connect limit";
  EXPECT_TRUE(closed_at_once) << "the server sees the close within 0.5 s";
  EXPECT_EQ(entries().back(), "SSH connection to root@" + address + " failed: Connect cancelled");
  EXPECT_FALSE(generation());
  // Connect works again right after.
  ASSERT_TRUE(connect());
}

TEST_F(SshTerminal, TerminalIsAtLeast20By5) {
  ASSERT_TRUE(connect("root", std::string(SshdFixture::kPassword), 10, 2));
  EXPECT_TRUE(type_until("stty size | sed 's/^/size=/'\n", "size=5 20")) << output_of(*app_);
  ASSERT_TRUE(ssh_resize(state(), 120, 40));
  EXPECT_TRUE(type_until("stty size | sed 's/^/size=/'\n", "size=40 120")) << output_of(*app_);
  ASSERT_TRUE(ssh_resize(state(), 0, 0));
  EXPECT_TRUE(type_until("stty size | sed 's/^/again=/'\n", "again=5 20")) << output_of(*app_);
}

TEST_F(SshTerminal, ShellExitShowsTheNoticeThenTheEnd) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ssh_input(state(), "exit 0\n"));
  ASSERT_TRUE(app_->wait_for("qfh://ssh-closed", 1));
  EXPECT_NE(output_of(*app_).find("\r\n[shell exited with status 0]\r\n"), std::string::npos)
      << output_of(*app_);
  EXPECT_EQ(closed_reasons(), std::vector<std::string>{"the remote shell closed"});
  EXPECT_TRUE(qfh::testing::eventually([&] {
    return !entries().empty() &&
           entries().back() == "SSH session with " + label() + " ended: the remote shell closed";
  }));
  EXPECT_FALSE(generation());
  EXPECT_EQ(ssh_input(state(), "x").error(), "no SSH session");
  EXPECT_TRUE(ssh_resize(state(), 80, 24)) << "nothing to resize: no error";
}

TEST_F(SshTerminal, KeyFileChosenThroughTheDialog) {
  const auto key = sshd_.make_client_key("id_test", "ed25519", "key-phrase", true);
  ASSERT_FALSE(key.empty());
  app_->answers = {OpenDialogAnswer(std::optional<std::string>(key.string())),
                   OpenDialogAnswer(std::optional<std::string>()),  // cancelled
                   std::nullopt,                                    // no answer at all
                   OpenDialogAnswer(std::unexpected(std::string("not a local file")))};
  auto pick = [&] { return qfh::testing::run_task(rt_, ssh_pick_key(*app_, state())); };
  auto picked = pick();
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, "id_test");
  ASSERT_EQ(app_->requests.size(), 1u);
  EXPECT_EQ(app_->requests[0].title, "Choose an SSH private key file");
  EXPECT_TRUE(app_->requests[0].filters.empty());
  EXPECT_FALSE(app_->requests[0].start_folder);
  EXPECT_EQ(pick(), SshResult(Json(nullptr)));
  EXPECT_EQ(pick(), SshResult(std::unexpected(std::string("channel closed"))));
  EXPECT_EQ(pick(), SshResult(std::unexpected(std::string("not a local file"))));
  EXPECT_EQ(state().ssh_key_path.get(), key) << "kept through the cancel and the failures";

  // The password is the key's passphrase now.
  auto with_key = connect("root", std::string("key-phrase"));
  ASSERT_TRUE(with_key) << with_key.error();
  EXPECT_EQ((*with_key)["key_file"], "id_test");
  auto wrong = connect("root", std::string(SshdFixture::kPassword));
  ASSERT_FALSE(wrong) << "the login password does not unlock the key";

  EXPECT_TRUE(ssh_clear_key(state()));
  EXPECT_FALSE(state().ssh_key_path.get());
  auto with_password = connect();
  ASSERT_TRUE(with_password) << with_password.error();
  EXPECT_TRUE((*with_password)["key_file"].is_null());
}

TEST_F(SshTerminal, InputTheServerDoesNotTakeAndAHeldSlot) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(type_until("echo ready-$((1+1))\n", "ready-2"));
  sshd_.signal_connections(SIGSTOP);
  // Big inputs fill the SSH window and the socket buffers first; then the queue fills.
  const std::string chunk(32768, 'x');
  std::optional<std::string> refused;
  for (int i = 0; i < 4000 && !refused; ++i) {
    auto sent = ssh_input(state(), chunk);
    if (!sent) refused = sent.error();
  }
  sshd_.signal_connections(SIGCONT);
  EXPECT_EQ(refused, "the shell is not taking input");

  auto held = state().ssh_session.lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(ssh_input(state(), "x").error(), "busy");
  EXPECT_EQ(ssh_resize(state(), 80, 24).error(), "busy");
}

// ---- a changed host key ----

TEST_F(SshTerminal, AChangedKeyIsShownAsSshKeygenPrintsItAndOnlyTheTrustedKeyIsAcceptedAfter) {
  SshdFixture server(SshdFixture::Options{.host_keys = 3});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  auto login = [&] {
    return connect(SshdFixture::kUser, std::string(SshdFixture::kPassword), 80, 24, at);
  };
  ASSERT_TRUE(trust(at));  // the first key, trusted on first contact
  ASSERT_TRUE(login());
  close();

  ASSERT_TRUE(server.use_host_key(1));
  auto changed = login();
  ASSERT_FALSE(changed);
  const auto [fingerprint, type] = keygen_listing(server.host_public_key(1));
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
  EXPECT_EQ(type, "(ED25519)");
  const std::string sentence = changed.error().substr(0, changed.error().find('\n'));
  EXPECT_TRUE(sentence.starts_with("HOST KEY CHANGED: expected device ")) << sentence;
  EXPECT_TRUE(sentence.ends_with(
      ". Nothing was sent. If the host was reinstalled, verify its device id and forget the pin."));
  EXPECT_EQ(changed.error(), sentence + "\nThe server presented the ED25519 key " + fingerprint);

  // The user trusts the key shown; by the retry the server presents a third one.
  const std::string shown = presented_pin(changed.error());
  ASSERT_EQ(shown.size(), 32u);
  ASSERT_TRUE(forget_host(state(), at, "ssh", base::app_data_path(kKnownHostsFile), shown));
  ASSERT_TRUE(server.use_host_key(2));
  const std::size_t mark = server.log().size();
  auto third = login();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().starts_with("HOST KEY CHANGED: expected device " + shown +
                                        ", but the host presented "))
      << third.error();
  EXPECT_TRUE(third.error().ends_with("\nThe server presented the ED25519 key " +
                                      keygen_listing(server.host_public_key(2)).first));
  // The server met the client, and heard no login of any kind.
  auto heard = [&] { return server.log().substr(mark); };
  ASSERT_TRUE(qfh::testing::eventually([&] {
    return heard().find("Connection closed by 127.0.0.1") != std::string::npos;
  })) << heard();
  EXPECT_NE(heard().find("Connection from 127.0.0.1"), std::string::npos) << heard();
  EXPECT_EQ(heard().find("userauth-request"), std::string::npos) << heard();
  EXPECT_EQ(heard().find("method password"), std::string::npos) << heard();
  EXPECT_EQ(
      KnownHosts::load_from(base::app_data_path(kKnownHostsFile))->lookup(*parse_ssh_address(at)),
      [&] {
        HostPin pin{};
        auto bytes = base::from_hex(shown);
        std::copy(bytes->begin(), bytes->end(), pin.begin());
        return pin;
      }())
      << "the refused key replaced nothing";

  // The key the user trusted logs in, as a known key.
  ASSERT_TRUE(server.use_host_key(1));
  auto trusted = login();
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ((*trusted)["first_contact"], false);
  EXPECT_EQ((*trusted)["fingerprint"], fingerprint);
  // A login the server heard is in its log: the checks above could see one.
  EXPECT_NE(heard().find("userauth-request"), std::string::npos);
}

// ---- VNC through a forwarded stream ----

TEST_F(SshTerminal, VncThroughADirectTcpipStreamYieldsAPicture) {
  qfh::testing::Xvnc server({});
  ASSERT_TRUE(server.running());
  ASSERT_EQ(server.x("xsetroot -solid '#208040'"), "");
  auto credentials = ssh_credentials(state(), std::string(SshdFixture::kPassword));
  auto verifier = ssh_host_key_verifier(*parse_ssh_address(addr()));
  auto connecting = ssh::connect("127.0.0.1", sshd_.port(), SshdFixture::kUser,
                                 std::move(credentials), std::move(verifier));
  auto client = qfh::testing::run_task(rt_, std::move(connecting));
  ASSERT_TRUE(client) << client.error().display();
  auto opening = ssh::open_direct_tcpip(std::move(*client), "127.0.0.1", server.port());
  auto stream = qfh::testing::run_task(rt_, std::move(opening));
  ASSERT_TRUE(stream) << stream.error().display();
  auto handshake = vnc::connect_vnc_over_stream(std::move(*stream), {});
  auto vnc_client = qfh::testing::run_task(rt_, std::move(handshake));
  ASSERT_TRUE(vnc_client) << vnc_client.error().display();
  EXPECT_EQ(vnc_client->security.login, vnc::VncLogin::None);
  auto picture =
      [](std::shared_ptr<vnc::PictureWatch> w) -> base::Task<std::optional<media::Frame>> {
    std::uint64_t seen = 0;
    for (int i = 0; i < 100; ++i) {
      auto changed = w->changed(seen);
      auto got = co_await base::with_timeout(std::move(changed), 10s);
      if (!got) co_return std::nullopt;
      seen = got->second;
      if (got->first) co_return got->first;
    }
    co_return std::nullopt;
  };
  auto frame = qfh::testing::run_task(rt_, picture(vnc_client->pictures));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 320u);
  EXPECT_EQ(base::to_hex(frame->pixels().subspan(0, 4)), "408020ff");
}

}  // namespace
}  // namespace qfh::app
