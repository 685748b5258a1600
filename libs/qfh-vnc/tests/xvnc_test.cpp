// Against TigerVNC's Xvnc started on loopback: each security type, a framebuffer that matches
// what an X client drew, and pointer and key input reaching the X server.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "child_process.hpp"
#include "rfb_script_server.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/transport/tunnel.hpp"
#include "qfh/vnc/client.hpp"
#include "ws_echo_server.hpp"
#include "x0vncserver_fixture.hpp"
#include "xvfb_fixture.hpp"
#include "xvnc_fixture.hpp"
#undef None  // X.h's, beside VncLogin::None

namespace qfh::vnc {
namespace {

using namespace qfh::vnc::testing;
using qfh::testing::TempDir;
using qfh::testing::TestPki;
using qfh::testing::Xvnc;
using namespace std::chrono_literals;

struct MemoryStore final : tls::PinStore {
  std::map<std::string, tls::CertPin> pins;
  std::expected<std::optional<tls::CertPin>, std::string> lookup(std::string_view key) override {
    auto it = pins.find(std::string(key));
    if (it == pins.end()) return std::optional<tls::CertPin>{};
    return std::optional<tls::CertPin>(it->second);
  }
  std::expected<std::optional<tls::CertPin>, std::string> pin(
      std::string_view key, const tls::CertPin& value,
      const std::optional<tls::CertPin>& seen) override {
    auto it = pins.find(std::string(key));
    if (it != pins.end() && it->second != seen) return std::optional<tls::CertPin>(it->second);
    pins[std::string(key)] = value;
    return std::optional<tls::CertPin>{};
  }
};

base::Task<std::expected<VncClient, VncError>> connect_local(std::uint16_t port, VncOptions o) {
  auto sock = co_await transport::connect_tcp("127.0.0.1", port);
  if (!sock) co_return std::unexpected(VncError::io(sock.error().message));
  sock->set_option(boost::asio::ip::tcp::no_delay(true));
  co_return co_await connect_vnc_over_stream(transport::make_tcp_stream(std::move(*sock)),
                                             std::move(o));
}

// Waits (bounded) for a picture whose every pixel is `bgra`.
base::Task<bool> wait_for_solid(std::shared_ptr<PictureWatch> pictures, std::string bgra) {
  std::uint64_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    auto next = co_await base::with_timeout(pictures->changed(seen), 10s);
    if (!next) co_return false;
    seen = next->second;
    if (!next->first) continue;
    auto px = next->first->pixels();
    bool all = !px.empty();
    for (std::size_t k = 0; all && k < px.size(); k += 4)
      all = base::to_hex(px.subspan(k, 4)) == bgra;
    if (all) co_return true;
  }
  co_return false;
}

bool poll(const std::function<bool()>& f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

VncOptions with_password(std::optional<std::string> pw) {
  VncOptions o;
  o.password = std::move(pw);
  return o;
}

TEST(Xvnc, NoneShowsTheDrawnScreenAndTakesInput) {
  Xvnc server({});
  ASSERT_TRUE(server.running());
  ASSERT_EQ(server.x("xsetroot -solid '#336699'"), "");
  base::Runtime rt(2, 1);
  auto client = run(rt, connect_local(server.port(), VncOptions{}));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  EXPECT_EQ(client->width, 320u);
  EXPECT_EQ(client->height, 240u);
  EXPECT_EQ(client->version_minor, 8u);
  EXPECT_EQ(client->security.login, VncLogin::None);
  EXPECT_FALSE(client->desktop_name.empty());
  EXPECT_TRUE(run(rt, wait_for_solid(client->pictures, "996633ff")));
  // A change after the first picture arrives through incremental updates.
  ASSERT_EQ(server.x("xsetroot -solid '#00ff80'"), "");
  EXPECT_TRUE(run(rt, wait_for_solid(client->pictures, "80ff00ff")));

  using transport::InputEvent;
  ASSERT_TRUE(client->input->try_send(VncInput{InputEvent{InputEvent::MouseMove{100, 50}}}));
  EXPECT_TRUE(poll([&] { return server.x("xdotool getmouselocation").starts_with("x:100 y:50 "); }))
      << server.x("xdotool getmouselocation");
  ASSERT_TRUE(client->input->try_send(VncInput{InputEvent{InputEvent::MouseMove{-5, 100000}}}));
  EXPECT_TRUE(poll([&] { return server.x("xdotool getmouselocation").starts_with("x:0 y:239 "); }));
  // Caps Lock pressed and released through KeyEvents turns the lock on in the X server.
  ASSERT_TRUE(client->input->try_send(VncInput{InputEvent{InputEvent::Key{20, true}}}));
  ASSERT_TRUE(client->input->try_send(VncInput{InputEvent{InputEvent::Key{20, false}}}));
  EXPECT_TRUE(poll([&] { return server.x("xset q").find("Caps Lock:   on") != std::string::npos; }))
      << server.x("xset q");

  // Releasing the client ends the reader with "closed".
  auto events = client->events;
  { auto drop = std::move(*client); }
  auto reason =
      run(rt, [](std::shared_ptr<base::BoundedQueue<VncEvent>> q) -> base::Task<std::string> {
        for (int i = 0; i < 100; ++i) {
          auto e = co_await base::with_timeout(q->receive(), 5s);
          if (!e || !*e) co_return "no end";
          if (auto* c = std::get_if<VncEvent::Closed>(&(**e).value)) co_return c->reason;
        }
        co_return "no end";
      }(events));
  EXPECT_EQ(reason, "closed");
}

TEST(Xvnc, VncPasswordRightWrongAndMissing) {
  Xvnc server({"VncAuth", std::string("s3cret-pw")});
  ASSERT_TRUE(server.running());
  base::Runtime rt(2, 1);
  {
    auto client = run(rt, connect_local(server.port(), with_password("s3cret-pw")));
    ASSERT_TRUE(client.has_value()) << client.error().display();
    EXPECT_EQ(client->security.login, VncLogin::VncPassword);
    EXPECT_FALSE(client->security.tls.has_value());
  }
  auto missing = run(rt, connect_local(server.port(), with_password(std::nullopt)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "the server requires a password");
  auto required = with_password("s3cret-pw");
  required.require_encryption = true;
  required.tls_server_name = "localhost";
  auto refused = run(rt, connect_local(server.port(), required));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().display(),
      "encryption is required, but the server offers security types [2], none encrypted in a way "
      "this app can verify (VeNCrypt with an X.509 certificate)");
  auto wrong = run(rt, connect_local(server.port(), with_password("not-it")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, VncError::Kind::AuthFailed) << wrong.error().display();
}

std::vector<std::uint8_t> pem_der(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(i2d_X509(c, nullptr)));
  unsigned char* p = out.data();
  i2d_X509(c, &p);
  X509_free(c);
  return out;
}

TEST(Xvnc, VencryptX509PinsTheCertificateThenMatches) {
  auto pki = TestPki::generate({"localhost"}, {"127.0.0.1"});
  Xvnc server({"X509Vnc,X509None", std::string("tls-pw"), &pki});
  ASSERT_TRUE(server.running());
  base::Runtime rt(2, 1);
  auto store = std::make_shared<MemoryStore>();
  std::string key = tls::cert_pin_key("vnc", "localhost", server.port());
  auto make = [&](std::optional<std::string> pw) {
    VncOptions o = with_password(std::move(pw));
    o.tls_server_name = "localhost";
    o.pin_policy = std::make_shared<tls::StorePinPolicy>(store, key);
    o.require_encryption = true;
    return o;
  };
  {
    auto client = run(rt, connect_local(server.port(), make("tls-pw")));
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(client->security.tls.has_value());
    EXPECT_EQ(client->security.login, VncLogin::VncPassword);
    EXPECT_EQ(client->security.tls->trust, tls::CertTrust::PinnedNow);
    EXPECT_EQ(client->security.tls->certificate, pem_der(pki.server_cert_pem));
    EXPECT_TRUE(client->security.tls->version.starts_with("TLS 1."));
    ASSERT_EQ(server.x("xsetroot -solid '#102030'"), "");
    EXPECT_TRUE(run(rt, wait_for_solid(client->pictures, "302010ff")));  // updates through TLS
  }
  ASSERT_EQ(store->pins.count(key), 1u);
  EXPECT_EQ(store->pins[key], tls::certificate_pin(pem_der(pki.server_cert_pem), false));
  {
    auto again =
        run(rt, connect_local(server.port(), make(std::nullopt)));  // no password: X509None
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->security.login, VncLogin::None);
    EXPECT_EQ(again->security.tls->trust, tls::CertTrust::MatchesPin);
  }
  // Another certificate under the same pin is refused before any password is sent.
  store->pins[key].fill(0x11);
  auto changed = run(rt, connect_local(server.port(), make("tls-pw")));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind, VncError::Kind::CertificateRefused);
  EXPECT_TRUE(changed.error().display().starts_with(
      "the server certificate was refused: HOST KEY CHANGED: expected device 1111"))
      << changed.error().display();
}

// The keys a page sends for typing `text` on a US layout: each character's key, with Shift
// held around it where the layout needs it.
std::vector<transport::InputEvent> us_layout_keys(std::string_view text) {
  static const std::string kShiftedDigits = ")!@#$%^&*(";
  static const std::vector<std::tuple<char, char, std::uint32_t>> kPunctuation = {
      {'-', '_', 189},  {'=', '+', 187}, {'[', '{', 219},  {']', '}', 221},
      {'\\', '|', 220}, {';', ':', 186}, {'\'', '"', 222}, {',', '<', 188},
      {'.', '>', 190},  {'/', '?', 191}, {'`', '~', 192}};
  using transport::InputEvent;
  std::vector<InputEvent> out;
  for (char c : text) {
    std::uint32_t vk = 0;
    bool shift = false;
    if (c >= 'a' && c <= 'z')
      vk = static_cast<std::uint32_t>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      vk = static_cast<std::uint32_t>(c), shift = true;
    else if (c >= '0' && c <= '9')
      vk = static_cast<std::uint32_t>(c);
    else if (auto d = kShiftedDigits.find(c); d != std::string::npos)
      vk = static_cast<std::uint32_t>('0' + d), shift = true;
    else if (c == ' ')
      vk = 32;
    else if (c == '\n')
      vk = 13;
    for (auto& [plain, shifted, code] : kPunctuation) {
      if (c == plain) vk = code;
      if (c == shifted) vk = code, shift = true;
    }
    EXPECT_NE(vk, 0u) << "no key for " << c;
    if (shift) out.push_back(InputEvent::Key{160, true});
    out.push_back(InputEvent::Key{vk, true});
    out.push_back(InputEvent::Key{vk, false});
    if (shift) out.push_back(InputEvent::Key{160, false});
  }
  return out;
}

// Types `text` through a VNC client of the server at `port` into an xterm on `display` whose
// shell writes the first two lines it reads to a file; that file's text.
std::string type_into_xterm(std::uint16_t port, const std::string& display, std::string_view text) {
  TempDir dir;
  const auto out = dir.path() / "typed.txt";
  const pid_t xterm = qfh::testing::start_x_client(
      display, {"xterm", "-geometry", "40x6+0+0", "-e", "sh", "-c",
                R"(head -n 2 > "$0.part" && mv "$0.part" "$0")", out.string()});
  EXPECT_GT(xterm, 0);
  EXPECT_TRUE(poll([&] {
    return !qfh::testing::x_command(display, "xdotool search --onlyvisible --class xterm").empty();
  })) << "the xterm's window";
  base::Runtime rt(2, 1);
  auto client = run(rt, connect_local(port, VncOptions{}));
  EXPECT_TRUE(client.has_value()) << client.error().display();
  std::string typed = "no session";
  if (client) {
    // Without a window manager the keyboard goes to the window under the pointer.
    std::vector<transport::InputEvent> events{transport::InputEvent::MouseMove{100, 30}};
    for (auto& k : us_layout_keys(text)) events.push_back(k);
    for (const auto& e : events) EXPECT_TRUE(client->input->try_send(VncInput{e}));
    typed = "nothing written";
    if (poll([&] { return std::filesystem::exists(out); })) {
      std::ifstream in(out);
      typed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  qfh::testing::stop_process(xterm);
  return typed;
}

// Capitals and shifted symbols arrive as typed, on a server that types every keysym as
// exactly its character (x0vncserver) and on Xvnc.
TEST(Xvnc, TextTypedThroughTheClientArrivesExactly) {
  const std::string typed = "Hello $((3+4)) ~{}|\n:<>?\n";
  {
    qfh::testing::Xvfb display(320, 240);
    ASSERT_TRUE(display.ok());
    qfh::testing::X0vncserver server(display.display());
    ASSERT_TRUE(server.running());
    EXPECT_EQ(type_into_xterm(server.port(), display.display(), typed), typed) << "x0vncserver";
  }
  Xvnc server({});
  ASSERT_TRUE(server.running());
  EXPECT_EQ(type_into_xterm(server.port(), server.display(), typed), typed) << "Xvnc";
}

}  // namespace
}  // namespace qfh::vnc
