// connect_rdp and the RDP viewer against real servers on loopback: FreeRDP's shadow server on
// a private Xvfb (NLA, TLS only, Standard RDP Security only), xrdp in front of a test Xvnc,
// and listeners that never answer.
#include "client/rdp_session.hpp"
#include "eventually.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <thread>

#include "client/picture_app.hpp"
#include "controller/session.hpp"
#include "commands/cmd_bodies.hpp"
#include "state/known_hosts.hpp"
#include "log_capture.hpp"
#include "loopback.hpp"
#include "qfh/base/bytes.hpp"
#include "rdp_servers.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"
#include "xvfb_fixture.hpp"
#include "xvnc_fixture.hpp"

namespace qfh::app {
namespace {

using namespace std::chrono_literals;
using test_support::PictureApp;

constexpr std::uint64_t kGeneration = 7;
constexpr unsigned long kBlue = 0x3366CC;

std::string sha256_hex(const std::vector<std::uint8_t>& der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return base::to_hex(base::ByteView(d, sizeof d));
}

using qfh::testing::eventually;

class RdpConnect : public ::testing::Test {
 protected:
  RdpConnect() {
    app_->app_state =
        std::make_shared<AppState>(rt_.executor(), transport::Identity::generate(), true);
    state().client_session.current_session.set(kGeneration);
    options_.known_hosts = pins_.path() / "known-hosts";
    options_.blocking_pool = &rt_.blocking_pool();
    app_->on_frame = [this] {
      state().client_session.frame_gate.with([](auto& g) {
        if (g) g->notify_one();
      });
    };
  }
  ~RdpConnect() override {
    disconnect();
    EXPECT_TRUE(eventually([] { return rdp::live_session_threads() == 0; }));
  }

  AppState& state() { return *app_->app_state; }

  // With the current connect generation unless one is given.
  std::expected<ConnectResult, std::string> connect(std::string user, std::string password,
                                                    std::string address,
                                                    std::uint64_t generation = 0) {
    if (generation == 0) generation = state().client_session.current_session.get();
    password_ = std::move(password);
    auto task =
        connect_rdp(app_, std::move(user), password_, std::move(address), generation, options_);
    return qfh::testing::run_task(rt_, std::move(task), 60s);
  }
  // A connect after a first contact's "Trust and connect": the refusal names the certificate's
  // pin, which forget_host stores as the page does, and the same connect goes again.
  std::expected<ConnectResult, std::string> trusting(std::string user, std::string password,
                                                     std::string address) {
    auto asked = connect(user, password, address);
    const std::string marker = "the host presented ";
    if (asked || !asked.error().starts_with("NEW SERVER: ")) return asked;
    const std::string pin = asked.error().substr(asked.error().find(marker) + marker.size(), 32);
    if (!forget_host(state(), address, "rdp", options_.known_hosts, pin))
      return std::unexpected(std::string("the trust was not stored"));
    return connect(std::move(user), std::move(password), std::move(address));
  }
  void disconnect() {
    auto task = disconnect_client(*app_, state());
    (void)qfh::testing::run_task(rt_, std::move(task));
  }
  bool send_input(transport::InputEvent event) {
    auto queue = state().client_session.input_queue.get();
    return queue && queue->offer(std::move(event)) == InputQueue::Offer::Queued;
  }
  std::vector<std::string> actions() {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  }
  std::vector<std::pair<std::string, std::string>> states() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : app_->named("qfh://conn-state"))
      out.emplace_back(e.payload["state"], e.payload["detail"]);
    return out;
  }
  bool password_wiped() const {
    for (std::size_t i = 0; i < password_.capacity(); ++i)
      if (password_.data()[i] != 0) return false;
    return password_.empty();
  }

  base::Runtime rt_{2};
  std::shared_ptr<PictureApp> app_ = std::make_shared<PictureApp>();
  qfh::testing::TempDir pins_;
  RdpConnectOptions options_;
  std::string password_;
};

// An X desktop with one blue window over it that reports pointer and key input.
struct Desktop {
  explicit Desktop(int w = 640, int h = 480) : x(w, h), client(x.display()) {
    if (!client.ok()) return;
    win = client.create_window(0, 0, 640, 480, kBlue,
                               ExposureMask | PointerMotionMask | ButtonPressMask |
                                   ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XDefineCursor(client.get(), win, XCreateFontCursor(client.get(), XC_hand2));
    client.fill(win, 0, 0, 640, 480, kBlue);
    XSetInputFocus(client.get(), win, RevertToParent, CurrentTime);
    XSync(client.get(), False);
  }
  bool ok() const { return x.ok() && client.ok(); }
  template <class M>
  bool wait(M match, std::chrono::milliseconds limit = 10s) {
    XEvent ev;
    return client.wait_event(match, ev, limit);
  }

  qfh::testing::Xvfb x;
  qfh::testing::XClient client;
  Window win = 0;
};

std::optional<test_support::DecodedJpeg> wait_picture(PictureApp& app, std::uint32_t width) {
  auto frame = app.wait_match(
      "qfh://frame", [&](const test_support::Emitted& e) { return e.payload["width"] == width; });
  if (!frame) return std::nullopt;
  return test_support::decode_frame_event(frame->payload);
}

TEST_F(RdpConnect, NlaSessionEndToEnd) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  qfh::testing::ShadowServer server({desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}});
  ASSERT_TRUE(server.running());
  const std::string label = "rdp://127.0.0.1:" + std::to_string(server.port());

  // Never met: the certificate as openssl prints it, before NLA; nothing pinned.
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto asked = connect("  alice ", "S3cret!pw", address);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(password_wiped());
  EXPECT_TRUE(asked.error().starts_with("NEW SERVER: this server was never met before; "))
      << asked.error();
  EXPECT_TRUE(
      asked.error().ends_with("\nThe server presented the certificate with SHA-256 fingerprint " +
                              certificate_sha256_text(server.certificate_der())))
      << asked.error();
  EXPECT_EQ(states().back(), std::make_pair(std::string("idle"), asked.error()));
  EXPECT_FALSE(KnownHosts::load_from(options_.known_hosts)->lookup("rdp:" + address));
  const std::size_t asked_states = states().size();

  ASSERT_TRUE(forget_host(state(), address, "rdp", options_.known_hosts,
                          sha256_hex(server.certificate_der()).substr(0, 32)));
  auto result = connect("  alice ", "S3cret!pw", address);
  ASSERT_TRUE(result) << result.error() << "\n" << server.log();
  EXPECT_TRUE(password_wiped());
  EXPECT_FALSE(result->first_contact);
  EXPECT_EQ(result->host_id, sha256_hex(server.certificate_der()));
  EXPECT_TRUE(result->security ==
                  "RDP over TLS 1.3 with NLA (CredSSP); server certificate matches the pin" ||
              result->security ==
                  "RDP over TLS 1.2 with NLA (CredSSP); server certificate matches the pin")
      << result->security;
  EXPECT_EQ(result->protocol, "rdp");
  EXPECT_EQ(result->screen, "pictures");
  EXPECT_EQ(result->path, "direct");
  EXPECT_TRUE(result->control && result->e2ee && !result->files && !result->lan_blocked);
  EXPECT_EQ(actions(), (std::vector<std::string>{
                           "Connection to " + label + " failed: " + asked.error(),
                           "Pinned the host key confirmed by the user for " + address + " (" +
                               sha256_hex(server.certificate_der()).substr(0, 32) + ")",
                           "Connected to " + label + " (" + result->security + ")"}));
  auto st = states();
  st.erase(st.begin(), st.begin() + static_cast<std::ptrdiff_t>(asked_states));
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], std::make_pair(std::string("connecting"), label));
  EXPECT_EQ(st[1], std::make_pair(std::string("authenticating"), label));
  EXPECT_EQ(st[2], std::make_pair(std::string("connected"), label));

  // The picture is the X screen's colour.
  auto picture = wait_picture(*app_, 640);
  ASSERT_TRUE(picture);
  const auto mean = picture->mean();
  EXPECT_NEAR(mean[0], 0x33, 12);
  EXPECT_NEAR(mean[1], 0x66, 12);
  EXPECT_NEAR(mean[2], 0xCC, 12);
  EXPECT_TRUE(app_->wait_for("qfh://stats", 1));

  // A move, a click, a key and three wheel notches reach the X server.
  ASSERT_TRUE(send_input(transport::input::MouseMove{100, 120}));
  EXPECT_TRUE(desk.wait([](const XEvent& e) {
    return e.type == MotionNotify && e.xmotion.x == 100 && e.xmotion.y == 120;
  }));
  ASSERT_TRUE(send_input(transport::input::MouseButton{transport::input::Button::Left, true}));
  ASSERT_TRUE(send_input(transport::input::MouseButton{transport::input::Button::Left, false}));
  EXPECT_TRUE(desk.wait(
      [](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == Button1; }));
  EXPECT_TRUE(desk.wait(
      [](const XEvent& e) { return e.type == ButtonRelease && e.xbutton.button == Button1; }));
  ASSERT_TRUE(send_input(transport::input::Key{0x41, true}));
  ASSERT_TRUE(send_input(transport::input::Key{0x41, false}));
  const KeyCode a = XKeysymToKeycode(desk.client.get(), XK_a);
  EXPECT_TRUE(
      desk.wait([&](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == a; }));
  ASSERT_TRUE(send_input(transport::input::Wheel{0, 3}));
  int clicks = 0;
  desk.wait([&](const XEvent& e) {
    if (e.type == ButtonPress && e.xbutton.button == Button4) ++clicks;
    return clicks == 3;
  });
  EXPECT_EQ(clicks, 3);
  ASSERT_TRUE(send_input(transport::input::Wheel{0, -1}));
  EXPECT_TRUE(desk.wait(
      [](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == Button5; }));

  // A user disconnect ends the session without a disconnected event from the viewer, and the
  // library's thread ends.
  disconnect();
  EXPECT_TRUE(eventually([] { return rdp::live_session_threads() == 0; }));
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());

  // Again: the pin matches; then the server goes away under the session.
  auto again = connect("alice", "S3cret!pw", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->first_contact);
  EXPECT_TRUE(again->security.ends_with("; server certificate matches the pin")) << again->security;
  ASSERT_TRUE(wait_picture(*app_, 640));
  server.kill_now();
  auto gone = app_->wait_match("qfh://disconnected", [](auto&) { return true; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->payload, "the server closed the connection");
  // The state and the activity entry follow the disconnected event.
  const auto idle =
      std::make_pair(std::string("idle"), std::string("the server closed the connection"));
  EXPECT_TRUE(eventually([&] { return !states().empty() && states().back() == idle; }));
  EXPECT_TRUE(eventually([&] {
    return !actions().empty() &&
           actions().back() == "RDP session ended: the server closed the connection";
  }));
}

TEST_F(RdpConnect, NlaLoginsAndAChangedCertificate) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  qfh::testing::ShadowServer server(
      {desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}, {"bob", "b0b-pw", "CORP"}}, {}});
  ASSERT_TRUE(server.running());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  // Trusted at first contact, then a wrong password: the server refuses it and the pin the
  // user accepted stays.
  auto wrong = trusting("alice", "not-it", address);
  ASSERT_FALSE(wrong);
  const auto accepted = KnownHosts::load_from(options_.known_hosts)->lookup("rdp:" + address);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(base::to_hex(base::ByteView(accepted->data(), accepted->size())),
            sha256_hex(server.certificate_der()).substr(0, 32));
  EXPECT_EQ(wrong.error(), "login failed: the server refused the user name or password");
  EXPECT_TRUE(password_wiped());
  EXPECT_EQ(states().back(), std::make_pair(std::string("idle"), wrong.error()));
  EXPECT_EQ(actions().back(), "Connection to rdp://" + address + " failed: " + wrong.error());

  // The longest user name a login carries: the request the server reads stays well-formed
  // (the cookie naming the user is cut to fit), and the login is refused as any unknown user.
  auto longest = connect(std::string(255, 'u'), "pw", address);
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), "login failed: the server refused the user name or password");
  EXPECT_EQ(server.log().find("TPDU"), std::string::npos) << server.log();
  // A longer one, or a longer domain, cannot be carried: refused before anything is sent.
  const auto sent = states().size();
  for (const auto& [user, text] : std::vector<std::pair<std::string, std::string>>{
           {std::string(300, 'u'), "the user name is too long for RDP (at most 255 characters)"},
           {std::string(256, 'D') + "\\bob",
            "the domain name is too long for RDP (at most 255 characters)"},
       }) {
    auto refused = connect(user, "pw", address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);
  }
  EXPECT_EQ(states().size(), sent);

  auto bob = connect("CORP\\bob", "b0b-pw", address);
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_FALSE(bob->first_contact);  // trusted before the wrong password's connect
  disconnect();

  // Another server on the same address with a certificate of its own.
  const auto port = server.port();
  server.kill_now();
  qfh::testing::ShadowServer other(
      {desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}, port});
  ASSERT_TRUE(other.running());
  auto changed = connect("alice", "S3cret!pw", address);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("the server certificate was refused: HOST KEY CHANGED"))
      << changed.error();
  // Below the sentence, the certificate as openssl x509 -fingerprint -sha256 prints it.
  const std::string line = changed.error().substr(changed.error().find('\n') + 1);
  const std::string lead = "The server presented the certificate with SHA-256 fingerprint ";
  ASSERT_TRUE(line.starts_with(lead)) << changed.error();
  const std::string colons = line.substr(lead.size());
  ASSERT_EQ(colons.size(), 95u) << line;
  // The user trusts it: its pin, the sentence's presented value, is the start of that digest.
  const std::string marker = "but the host presented ";
  const std::string presented =
      changed.error().substr(changed.error().find(marker) + marker.size(), 32);
  std::string digits;
  for (char c : colons.substr(0, 47))
    if (c != ':') digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  EXPECT_EQ(digits, presented);
  ASSERT_TRUE(forget_host(state(), address, "rdp", options_.known_hosts, presented));
  auto trusted = connect("alice", "S3cret!pw", address);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_FALSE(trusted->first_contact);
}

TEST_F(RdpConnect, AResizedScreenReactivatesTheSession) {
  Desktop desk(1024, 768);
  ASSERT_TRUE(desk.ok());
  qfh::testing::ShadowServer server({desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}});
  ASSERT_TRUE(server.running());
  auto result = trusting("alice", "S3cret!pw", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(wait_picture(*app_, 1024));
  ASSERT_TRUE(desk.client.set_screen_size(800, 600));
  auto bigger = app_->wait_match(
      "qfh://frame",
      [](auto& e) { return e.payload["width"] == 800 && e.payload["height"] == 600; }, 30s);
  EXPECT_TRUE(bigger) << server.log();
  EXPECT_TRUE(app_->named("qfh://disconnected").empty());
}

TEST_F(RdpConnect, TlsOnlyAndStandardSecurityOnlyServers) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  {
    qfh::testing::ShadowServer tls_only({desk.x.display(), "tls", {}, {}});
    ASSERT_TRUE(tls_only.running());
    auto result = trusting("alice", "", "127.0.0.1:" + std::to_string(tls_only.port()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(result->security.find(", login on the remote screen; server certificate"),
              std::string::npos)
        << result->security;
    EXPECT_TRUE(wait_picture(*app_, 640));
    disconnect();
  }
  qfh::testing::ShadowServer rdp_only({desk.x.display(), "rdp", {}, {}});
  ASSERT_TRUE(rdp_only.running());
  auto refused = connect("alice", "pw", "127.0.0.1:" + std::to_string(rdp_only.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the server refused the connection: server only supports Standard RDP Security");
}

// A certificate for 127.0.0.1 from a test authority, made with the openssl program.
bool make_authority(const std::filesystem::path& dir, const std::filesystem::path& shadow_dir) {
  std::filesystem::create_directories(shadow_dir);
  const std::string d = dir.string(), s = shadow_dir.string();
  const std::string script =
      "cd '" + d +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 1 "
      "-subj '/CN=QFH Test CA' && openssl req -newkey rsa:2048 -nodes -keyout '" +
      s +
      "/shadow.key' "
      "-out s.csr -subj '/CN=127.0.0.1' && printf "
      "'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext && "
      "openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out '" +
      s +
      "/shadow.crt' -days 1 "
      "-extfile ext";
  return std::system((script + " >/dev/null 2>&1").c_str()) == 0;
}

// The trusted roots are read once per process: ctest runs each test in a process of its own.
TEST_F(RdpConnect, ACertificateOfATrustedAuthority) {
  qfh::testing::TempDir dir;
  const auto config = dir.path() / "config";
  ASSERT_TRUE(make_authority(dir.path(), config / "freerdp" / "shadow"));
  qfh::testing::ScopedEnv roots("SSL_CERT_FILE", (dir.path() / "ca.crt").string());
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  qfh::testing::ShadowServer server(
      {desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}}, config});
  ASSERT_TRUE(server.running()) << server.log();
  auto result = connect("alice", "S3cret!pw", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->security.ends_with("; server certificate verified by a trusted authority"))
      << result->security;
  EXPECT_FALSE(result->first_contact);
}

TEST_F(RdpConnect, ProxyVariablesChangeNothing) {
  qfh::testing::ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:9");
  qfh::testing::ScopedEnv lower("https_proxy", "http://127.0.0.1:9");
  qfh::testing::ScopedEnv no("NO_PROXY", "nothing.invalid");
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  qfh::testing::ShadowServer server({desk.x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}});
  ASSERT_TRUE(server.running());
  auto result = trusting("alice", "S3cret!pw", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(result) << result.error();
}

TEST_F(RdpConnect, InputChecksComeFirst) {
  auto blank = connect(" \t ", "pw", "not an address at all::");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "enter the user name to log in as (user, DOMAIN\\user or user@domain)");
  EXPECT_TRUE(password_wiped());
  auto bad = connect("alice", "pw", "host:99999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the port must be 1\u201365535");
  auto unparsed = connect("alice", "pw", "bad host!");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error(), "enter the RDP server as host or host:port");
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(actions().empty());
}

using qfh::testing::SilentListener;

TEST_F(RdpConnect, ASilentServerIsCancelledOrTimesOut) {
  SilentListener silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  // A newer connect takes over while this one waits in the RDP phase.
  std::thread newer([this] {
    eventually([this] {
      for (auto& [s, d] : states())
        if (s == "authenticating") return true;
      return false;
    });
    state().client_session.current_session.set(kGeneration + 1);
  });
  auto cancelled = connect("alice", "pw", address);
  newer.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "connection cancelled");
  EXPECT_TRUE(password_wiped());
  for (auto& [s, d] : states()) EXPECT_NE(s, "idle");
  EXPECT_TRUE(eventually([] { return rdp::live_session_threads() == 0; }));

  // The RDP phase's own limit (shortened).
  options_.rdp.connect_limit = 1500ms;
  auto late = connect("alice", "pw", address, kGeneration + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the server did not complete the connection in time");
  EXPECT_EQ(states().back(), std::make_pair(std::string("idle"), late.error()));
  EXPECT_TRUE(password_wiped());
}

TEST_F(RdpConnect, AFullAcceptQueueTimesOutTheTcpConnect) {
  SilentListener full(0);
  // Fill the accept queue so that further connects wait for an answer that never comes.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = qfh::testing::loopback(full.port());
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  options_.tcp_limit = 1000ms;
  auto result = connect("alice", "pw", "127.0.0.1:" + std::to_string(full.port()));
  for (int c : fillers) ::close(c);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "timed out connecting to rdp://127.0.0.1:" + std::to_string(full.port()));
}

TEST_F(RdpConnect, XrdpOverTls12) {
  qfh::testing::Xvnc vnc({});
  ASSERT_TRUE(vnc.running());
  auto pki = qfh::testing::TestPki::generate({"localhost"}, {"127.0.0.1"});
  qfh::testing::Xrdp server({vnc.port(), pki.server_cert_pem, pki.server_key_pem});
  ASSERT_TRUE(server.running()) << server.log();
  auto result = trusting("alice", "", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(result) << result.error() << "\n" << server.log();
  EXPECT_TRUE(result->security.starts_with("RDP over TLS 1.2, login on the remote screen; "))
      << result->security;
  auto frame = app_->wait_match(
      "qfh://frame", [](auto&) { return true; }, 30s);
  EXPECT_TRUE(frame) << server.log();
  // xrdp passes the VNC server's pointer image on (the shadow server sends none).
  vnc.x("xsetroot -cursor_name hand2");
  EXPECT_TRUE(app_->wait_for("qfh://cursor-shape", 1)) << "no pointer image";
}

const bool kLogInstalled = qfh::testing::log_to_stderr_when_asked();

}  // namespace
}  // namespace qfh::app
