#include "qfh/tls/tls.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/tunnel.hpp"
#include "ws_echo_server.hpp"

namespace {

using namespace qfh;
using qfh::testing::TempDir;
using qfh::testing::TestPki;
using tls::CertPin;
using tls::CertTrust;

// The authority the process trusts: SSL_CERT_FILE is set before the root store is first read.
struct Authority {
  TempDir dir;
  TestPki pki = TestPki::generate({"localhost"}, {"127.0.0.1"});
  Authority() {
    ::signal(SIGPIPE, SIG_IGN);  // the test server writes to clients that may have gone
    ::setenv("SSL_CERT_FILE", dir.write("ca.pem", pki.ca_cert_pem).c_str(), 1);
  }
};
Authority& authority() {
  static Authority a;
  return a;
}
const bool kAuthoritySet = (authority(), true);

struct MemoryStore final : tls::PinStore {
  std::map<std::string, CertPin> pins;
  int writes = 0;
  bool read_only = false;
  std::optional<std::string> load_error;
  std::function<void()> after_lookup;  // once: what another connection does meanwhile
  std::expected<std::optional<CertPin>, std::string> lookup(std::string_view key) override {
    if (load_error) return std::unexpected(*load_error);
    auto it = pins.find(std::string(key));
    std::optional<CertPin> found;
    if (it != pins.end()) found = it->second;
    if (auto meanwhile = std::exchange(after_lookup, nullptr)) meanwhile();
    return found;
  }
  std::expected<std::optional<CertPin>, std::string> pin(
      std::string_view key, const CertPin& value, const std::optional<CertPin>& seen) override {
    if (read_only) return std::unexpected(std::string("Permission denied (os error 13)"));
    auto it = pins.find(std::string(key));
    if (it != pins.end() && it->second != seen) return std::optional<CertPin>(it->second);
    pins[std::string(key)] = value;
    ++writes;
    return std::optional<CertPin>{};
  }
};

// A one-connection TLS server on loopback that echoes one line back.
class OneShotTlsServer {
 public:
  explicit OneShotTlsServer(const std::string& cert_pem, const std::string& key_pem) {
    ctx_ = qfh::testing::tls_server_context(cert_pem, key_pem);
    der_.resize(static_cast<std::size_t>(i2d_X509(SSL_CTX_get0_certificate(ctx_), nullptr)));
    unsigned char* p = der_.data();
    i2d_X509(SSL_CTX_get0_certificate(ctx_), &p);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) SSL_write(ssl, buf, n);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~OneShotTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  const std::vector<std::uint8_t>& der() const { return der_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> der_;
  std::thread thread_;
};

CertPin der_pin(const std::vector<std::uint8_t>& der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  CertPin pin{};
  std::copy_n(d, 16, pin.begin());
  return pin;
}

struct Outcome {
  std::expected<CertTrust, tls::TlsConnectError> result;
  std::string echoed;
  std::vector<std::uint8_t> certificate;
  std::string version;
};

Outcome connect_to(std::uint16_t port, std::string name, tls::CertPinPolicyPtr policy) {
  base::Runtime rt(1, 1);
  auto fut = base::asio::co_spawn(
      boost::asio::make_strand(rt.executor()),
      [](std::uint16_t port, std::string name,
         tls::CertPinPolicyPtr policy) -> base::Task<Outcome> {
        auto sock = co_await transport::connect_tcp("127.0.0.1", port);
        if (!sock)
          co_return Outcome{std::unexpected(tls::TlsConnectError{false, sock.error().message})};
        auto conn =
            co_await tls::tls_connect(transport::make_tcp_stream(std::move(*sock)), name, policy);
        if (!conn) co_return Outcome{std::unexpected(conn.error())};
        Outcome out{conn->trust};
        out.certificate = conn->certificate;
        out.version = conn->version;
        std::string line = "hello\n";
        auto w = co_await conn->stream->write_some(
            base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        co_await conn->stream->flush();
        std::uint8_t buf[64];
        for (int i = 0; i < 10 && w && out.echoed.size() < line.size(); ++i) {
          auto n = co_await conn->stream->read_some(buf);
          if (!n || *n == 0) break;
          out.echoed.append(reinterpret_cast<char*>(buf), *n);
        }
        co_return out;
      }(port, std::move(name), std::move(policy)),
      base::asio::use_future);
  return fut.get();
}

const std::string kKey = "vnc:localhost:5901";

TEST(TlsConnect, FirstContactPinsAfterHandshakeThenMatches) {
  auto self = TestPki::generate({"localhost"}, {"127.0.0.1"});  // its CA is not trusted
  auto store = std::make_shared<MemoryStore>();
  auto policy = std::make_shared<tls::StorePinPolicy>(store, kKey);
  {
    OneShotTlsServer server(self.server_cert_pem, self.server_key_pem);
    auto out = connect_to(server.port(), "localhost", policy);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text;
    EXPECT_EQ(*out.result, CertTrust::PinnedNow);
    EXPECT_EQ(out.certificate, server.der());
    EXPECT_EQ(out.echoed, "hello\n");
    EXPECT_TRUE(out.version == "TLS 1.3" || out.version == "TLS 1.2") << out.version;
    ASSERT_EQ(store->pins.count(kKey), 1u);
    EXPECT_EQ(store->pins[kKey], der_pin(server.der()));
  }
  OneShotTlsServer again(self.server_cert_pem, self.server_key_pem);
  auto out = connect_to(again.port(), "localhost", policy);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text;
  EXPECT_EQ(*out.result, CertTrust::MatchesPin);
  EXPECT_EQ(store->writes, 1);
}

TEST(TlsConnect, ChangedSelfSignedCertificateIsRefusedNamingBothPins) {
  auto old_pki = TestPki::generate({"localhost"}, {});
  auto new_pki = TestPki::generate({"localhost"}, {});
  auto store = std::make_shared<MemoryStore>();
  OneShotTlsServer server(new_pki.server_cert_pem, new_pki.server_key_pem);
  CertPin stored{};
  stored.fill(0xAB);
  store->pins[kKey] = stored;
  auto out =
      connect_to(server.port(), "localhost", std::make_shared<tls::StorePinPolicy>(store, kKey));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().refused);
  EXPECT_EQ(out.result.error().text,
            "HOST KEY CHANGED: expected device abababababababababababababababab, but the host "
            "presented " +
                tls::pin_hex(der_pin(server.der())) +
                ". Nothing was sent. If the host was reinstalled, verify its device id and forget "
                "the pin.");
  EXPECT_EQ(store->pins[kKey], stored);
  EXPECT_EQ(store->writes, 0);
}

// Another connection pins the real certificate between this connection's check and its
// commit: the commit is refused with the changed-certificate text and the real pin stays.
TEST(TlsConnect, PinRecordedSinceTheCheckIsNeitherReplacedNorAccepted) {
  auto impostor = TestPki::generate({"localhost"}, {});
  auto store = std::make_shared<MemoryStore>();
  CertPin real{};
  real.fill(0x5A);
  store->after_lookup = [&] { store->pins[kKey] = real; };
  OneShotTlsServer server(impostor.server_cert_pem, impostor.server_key_pem);
  auto out =
      connect_to(server.port(), "localhost", std::make_shared<tls::StorePinPolicy>(store, kKey));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().refused);
  EXPECT_EQ(out.result.error().text,
            "HOST KEY CHANGED: expected device 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a, but the host "
            "presented " +
                tls::pin_hex(der_pin(server.der())) +
                ". Nothing was sent. If the host was reinstalled, verify its device id and forget "
                "the pin.");
  EXPECT_EQ(store->pins[kKey], real);
  EXPECT_EQ(store->writes, 0);
  EXPECT_TRUE(out.echoed.empty());
}

TEST(TlsConnect, AuthorityVouchesAndReplacesAnOldSelfSignedPin) {
  std::vector<std::uint8_t> marker_der;  // the vouched pin ignores the certificate
  CertPin vouched = tls::certificate_pin(marker_der, true);
  const auto& pki = authority().pki;
  struct Case {
    std::string name;
    std::optional<CertPin> stored;
  };
  CertPin old{};
  old.fill(7);
  for (const Case& c :
       {Case{"localhost", std::nullopt}, Case{"127.0.0.1", old}, Case{"localhost", vouched}}) {
    auto store = std::make_shared<MemoryStore>();
    if (c.stored) store->pins[kKey] = *c.stored;
    OneShotTlsServer server(pki.server_cert_pem, pki.server_key_pem);
    auto out =
        connect_to(server.port(), c.name, std::make_shared<tls::StorePinPolicy>(store, kKey));
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text;
    EXPECT_EQ(*out.result, CertTrust::VouchedByAuthority);
    EXPECT_EQ(store->pins[kKey], vouched);
    EXPECT_EQ(store->writes, c.stored == vouched ? 0 : 1);
  }
}

TEST(TlsConnect, WrongNameIsNotVouchedAndAFormerlyVouchedServerIsRefused) {
  const auto& pki = authority().pki;  // valid for localhost and 127.0.0.1 only
  auto store = std::make_shared<MemoryStore>();
  CertPin vouched = tls::certificate_pin({}, true);
  store->pins[kKey] = vouched;
  OneShotTlsServer server(pki.server_cert_pem, pki.server_key_pem);
  auto out = connect_to(server.port(), "other.example",
                        std::make_shared<tls::StorePinPolicy>(store, kKey));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().refused);
  EXPECT_NE(out.result.error().text.find("expected device " + tls::pin_hex(vouched)),
            std::string::npos)
      << out.result.error().text;
}

TEST(TlsConnect, FailuresBeforeAndAfterTheCheck) {
  auto self = TestPki::generate({"localhost"}, {});
  {  // read-only store: the handshake completes, the commit fails, and nothing is kept
    auto store = std::make_shared<MemoryStore>();
    store->read_only = true;
    OneShotTlsServer server(self.server_cert_pem, self.server_key_pem);
    auto out =
        connect_to(server.port(), "localhost", std::make_shared<tls::StorePinPolicy>(store, kKey));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_FALSE(out.result.error().refused);
    EXPECT_EQ(out.result.error().text,
              "recording the server certificate: Permission denied (os error 13)");
  }
  {  // an unreadable store refuses during the check
    auto store = std::make_shared<MemoryStore>();
    store->load_error = "known-hosts: bad line 3";
    OneShotTlsServer server(self.server_cert_pem, self.server_key_pem);
    auto out =
        connect_to(server.port(), "localhost", std::make_shared<tls::StorePinPolicy>(store, kKey));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.result.error().refused);
    EXPECT_EQ(out.result.error().text, "known-hosts: bad line 3");
  }
  {  // a name that is neither a DNS name nor an address
    auto store = std::make_shared<MemoryStore>();
    OneShotTlsServer server(self.server_cert_pem, self.server_key_pem);
    auto out =
        connect_to(server.port(), "bad name!", std::make_shared<tls::StorePinPolicy>(store, kKey));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_FALSE(out.result.error().refused);
    EXPECT_EQ(out.result.error().text, "server name bad name!: invalid dns name");
  }
}

TEST(TlsConnect, NonTlsPeerFailsWithoutPinning) {
  base::Runtime rt(1, 1);
  boost::asio::ip::tcp::acceptor acceptor(rt.context(),
                                          {boost::asio::ip::address_v4::loopback(), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread peer([&] {
    boost::asio::ip::tcp::socket s(rt.context());
    acceptor.accept(s);
    std::string junk = "RFB 003.008\nnot a TLS server at all, sorry\n";
    boost::asio::write(s, boost::asio::buffer(junk));
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both);
  });
  auto store = std::make_shared<MemoryStore>();
  auto out = connect_to(port, "localhost", std::make_shared<tls::StorePinPolicy>(store, kKey));
  peer.join();
  ASSERT_FALSE(out.result.has_value());
  EXPECT_FALSE(out.result.error().refused);
  EXPECT_FALSE(out.result.error().text.empty());
  EXPECT_TRUE(store->pins.empty());
}

TEST(TlsVersionText, ReplacesTheDebugPrefix) {
  EXPECT_EQ(tls::tls_version_text("TLSv1_3"), "TLS 1.3");
  EXPECT_EQ(tls::tls_version_text("TLSv1_2"), "TLS 1.2");
  EXPECT_EQ(tls::tls_version_text("TLS"), "TLS");
  EXPECT_EQ(tls::cert_pin_key("vnc", "host", 5901), "vnc:host:5901");
}

}  // namespace
