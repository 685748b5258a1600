// A VNC session over TLS 1.3 whose server renews its keys mid-stream and asks the client to
// renew its own while the client cannot send (its large clipboard write waits for a server
// that reads nothing for a while) and while a picture is waiting for its turn: the client's
// answer to the key update then waits, and no server byte read meanwhile may be lost.
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "rfb_script_server.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/tls/tls.hpp"
#include "qfh/vnc/client.hpp"
#include "ws_echo_server.hpp"

namespace qfh::vnc {
namespace {

using namespace qfh::vnc::testing;
using namespace std::chrono_literals;

// The test's own server: its certificate is taken as it is.
struct TakeAnyCertificate final : tls::CertPinPolicy {
  std::expected<tls::CertTrust, std::string> check(std::span<const std::uint8_t>, bool) override {
    return tls::CertTrust::PinnedNow;
  }
  std::expected<void, tls::TlsConnectError> commit(std::span<const std::uint8_t>, bool) override {
    return {};
  }
};

constexpr std::size_t kClipboardSize = 1 << 20;  // far more than the socket holds
constexpr auto kPictureInterval = 20ms;
constexpr auto kServerStall = 300ms;  // the server reads nothing for this long

Bytes raw_update_head() {
  return bytes({0, 0}) + u16(1) + u16(0) + u16(0) + u16(4) + u16(4) + u32(0);
}
Bytes solid(int b, int g, int r) {
  Bytes px;
  for (int i = 0; i < 16; ++i) px = px + bytes({b, g, r, 0});
  return px;
}

// What the server script saw of the client.
struct ServerSide {
  std::string failure;  // empty: every step went through
  Bytes clipboard;
  Bytes after_clipboard;
};

// The server's TLS end on the script's socket, in a thread of its own (blocking reads, 5 s).
class RenewingServer {
 public:
  explicit RenewingServer(FakeServer& peer)
      : pki_(qfh::testing::TestPki::generate({"localhost"}, {})) {
    ctx_ = qfh::testing::tls_server_context(pki_.server_cert_pem, pki_.server_key_pem);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    thread_ = std::thread([this, fd = peer.fd()] { script(fd); });
  }
  ~RenewingServer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  ServerSide finish() {
    thread_.join();
    return std::move(side_);
  }

 private:
  bool write(SSL* ssl, const Bytes& b) {
    return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }
  bool read_exactly(SSL* ssl, Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      int r = SSL_read(ssl, out.data() + done, static_cast<int>(n - done));
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  void script(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    side_.failure = steps(ssl, fd);
    SSL_free(ssl);
  }

  std::string steps(SSL* ssl, int fd) {
    if (SSL_accept(ssl) != 1) return "no handshake";
    Bytes opening;
    if (!read_exactly(ssl, opening, 66)) return "no opening messages";
    // The client's clipboard is on its way and fills the socket: its writer waits.
    int queued = 0;
    for (int i = 0; i < 1000 && queued < 100000; ++i) {
      if (::ioctl(fd, FIONREAD, &queued) != 0) return "FIONREAD";
      std::this_thread::sleep_for(10ms);
    }
    if (queued < 100000) return "the client's large write never came";
    // Two pictures (the second one waits for its turn at the client), then the key update the
    // client must answer, and a message cut across two records around it.
    if (!write(ssl, raw_update_head() + solid(0x10, 0x20, 0x30))) return "first update";
    if (!write(ssl, raw_update_head() + solid(0x11, 0x21, 0x31))) return "second update";
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return "key update";
    if (!write(ssl, raw_update_head())) return "third update's head";
    if (!write(ssl, solid(0x40, 0x80, 0xC0))) return "third update's pixels";
    std::this_thread::sleep_for(kServerStall);
    // Now the server reads: the clipboard whole, then the requests after it.
    Bytes head;
    if (!read_exactly(ssl, head, 8)) return "no clipboard head";
    if (!read_exactly(ssl, side_.clipboard, kClipboardSize)) return "the clipboard cut short";
    side_.clipboard = head + side_.clipboard;
    if (!write(ssl, raw_update_head() + solid(0x50, 0x60, 0x70) + bytes({3, 0, 0, 0}) +
                        rfb_string(text("in step"))))
      return "last update";
    // Whatever else comes until the client closes: only update requests.
    std::uint8_t buf[4096];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      side_.after_clipboard.insert(side_.after_clipboard.end(), buf, buf + r);
    }
    return "";
  }

  qfh::testing::TestPki pki_;
  SSL_CTX* ctx_ = nullptr;
  ServerSide side_;
  std::thread thread_;
};

TEST(VncOverTls, AKeyUpdateWhileTheClientCannotSendKeepsTheStreamInStep) {
  ::signal(SIGPIPE, SIG_IGN);  // the server's writes to a client that has gone fail instead
  base::Runtime rt(2, 1);
  FakeServer peer(rt.context());
  RenewingServer server(peer);
  auto conn = run(rt, tls::tls_connect(peer.take_client(), "localhost",
                                       std::make_shared<TakeAnyCertificate>()));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->version, "TLS 1.3");
  VncHandshake hs;
  hs.stream = std::move(conn->stream);
  hs.width = 4;
  hs.height = 4;
  VncTimings timings;
  timings.picture_interval = kPictureInterval;
  auto client = run(rt, finish_vnc_connect(std::move(hs), timings));
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(
      client->input->try_send(VncInput{VncInput::ClipboardText{std::string(kClipboardSize, 'k')}}));

  // The reader stays in step: the server's text after everything arrives, no end before it.
  auto seen =
      run(rt, [](std::shared_ptr<base::BoundedQueue<VncEvent>> q) -> base::Task<std::string> {
        for (int i = 0; i < 100; ++i) {
          auto e = co_await base::with_timeout(q->receive(), 10s);
          if (!e || !*e) co_return "no event";
          if (auto* c = std::get_if<VncEvent::Closed>(&(**e).value))
            co_return "closed: " + c->reason;
          if (auto* t = std::get_if<VncEvent::ClipboardText>(&(**e).value))
            co_return "text: " + t->text;
        }
        co_return "no text";
      }(client->events));
  EXPECT_EQ(seen, "text: in step");
  std::string last_colour;
  for (int i = 0; i < 16; ++i) last_colour += "506070ff";
  auto picture = run(
      rt, [](std::shared_ptr<PictureWatch> pictures, std::string want) -> base::Task<std::string> {
        std::uint64_t version = 0;
        std::string last;
        for (int i = 0; i < 100 && last != want; ++i) {
          auto next = co_await base::with_timeout(pictures->changed(version), 5s);
          if (!next) break;
          version = next->second;
          if (next->first) last = base::to_hex(next->first->pixels());
        }
        co_return last;
      }(client->pictures, last_colour));
  EXPECT_EQ(picture, last_colour) << "the last picture";

  { auto drop = std::move(*client); }
  auto side = server.finish();
  EXPECT_EQ(side.failure, "");
  // The client's direction survived its own key update: the clipboard whole, then requests.
  ASSERT_EQ(side.clipboard.size(), 8 + kClipboardSize);
  EXPECT_EQ(base::to_hex(std::span(side.clipboard).first(8)), "0600000000100000");
  EXPECT_EQ(std::count(side.clipboard.begin() + 8, side.clipboard.end(), 'k'),
            static_cast<std::ptrdiff_t>(kClipboardSize));
  ASSERT_FALSE(side.after_clipboard.empty());
  ASSERT_EQ(side.after_clipboard.size() % 10, 0u);
  for (std::size_t i = 0; i < side.after_clipboard.size(); i += 10)
    EXPECT_EQ(base::to_hex(std::span(side.after_clipboard).subspan(i, 10)).substr(0, 4), "0301")
        << i;
}

}  // namespace
}  // namespace qfh::vnc
