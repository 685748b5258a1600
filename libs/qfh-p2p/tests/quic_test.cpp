#include "qfh/p2p/quic.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "../src/quic_core.hpp"
#include "test_util.hpp"
#include "ws_echo_server.hpp"

namespace qfh::p2p {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;

// ---- certificates made by the test itself ----

struct CertOptions {
  std::string san = "qfh-p2p";
  bool expired = false;
};

// A P-256 certificate with odd properties, in the P2pCertificate form: self-signed, or issued by
// a certificate authority made on the spot (its DER in `issuer_der`).
P2pCertificate make_cert(const CertOptions& o, Bytes* issuer_der = nullptr) {
  auto new_key = [] {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    return key;
  };
  auto new_crt = [&](gnutls_x509_privkey_t key, const std::string& san, bool ca) {
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<unsigned char>(ca ? 9 : 8)};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, o.expired ? now - 7200 : now - 60);
    gnutls_x509_crt_set_expiration_time(crt, o.expired ? now - 3600 : now + 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, san.data(), san.size());
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, san.data(), san.size(),
                                         GNUTLS_FSAN_SET);
    if (ca) gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key(crt, key);
    return crt;
  };
  auto export_der = [](gnutls_x509_crt_t crt) {
    gnutls_datum_t der{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
    Bytes out(der.data, der.data + der.size);
    gnutls_free(der.data);
    return out;
  };
  gnutls_x509_privkey_t key = new_key();
  gnutls_x509_crt_t crt = new_crt(key, o.san, false);
  if (issuer_der) {
    gnutls_x509_privkey_t ca_key = new_key();
    gnutls_x509_crt_t ca = new_crt(ca_key, "qfh-p2p test authority", true);
    gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0);
    gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA256, 0);
    *issuer_der = export_der(ca);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(ca_key);
  } else {
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  P2pCertificate c;
  c.certificate = export_der(crt);
  gnutls_datum_t pk{};
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk);
  c.private_key.assign(pk.data, pk.data + pk.size);
  gnutls_free(pk.data);
  SHA256(c.certificate.data(), c.certificate.size(), c.digest.data());
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return c;
}

Digest32 digest_of(const Bytes& der) {
  Digest32 d{};
  SHA256(der.data(), der.size(), d.data());
  return d;
}

CheckId make_id(std::uint8_t seed) {
  CheckId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(P2pCertificateTest, OpensslReadsAP256CertificateForQfhP2pOnly) {
  auto cert = make_p2p_certificate();
  ASSERT_TRUE(cert) << cert.error().display();
  EXPECT_EQ(cert->digest, digest_of(cert->certificate));
  qfh::testing::TempDir dir;
  auto der_path = dir.path() / "cert.der";
  auto key_path = dir.path() / "key.der";
  std::ofstream(der_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(cert->certificate.data()),
             static_cast<std::streamsize>(cert->certificate.size()));
  std::ofstream(key_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(cert->private_key.data()),
             static_cast<std::streamsize>(cert->private_key.size()));
  auto text = run_command("openssl x509 -inform DER -noout -text -in " + der_path.string());
  EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
  auto san_line = text.substr(text.find("Subject Alternative Name"));
  san_line = san_line.substr(san_line.find('\n') + 1);
  san_line = san_line.substr(0, san_line.find('\n'));
  san_line.erase(0, san_line.find_first_not_of(' '));
  EXPECT_EQ(san_line, "DNS:qfh-p2p");
  auto key =
      run_command("openssl pkey -inform DER -noout -text -in " + key_path.string() + " 2>&1");
  EXPECT_NE(key.find("prime256v1"), std::string::npos) << key;
  // Two calls, two key pairs.
  auto other = make_p2p_certificate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->digest, cert->digest);
  EXPECT_NE(other->private_key, cert->private_key);
}

TEST(P2pErrorTest, Texts) {
  struct Case {
    P2pError e;
    const char* text;
  } cases[] = {
      {P2pError::socket(std::make_error_code(std::errc::address_in_use)),
       "socket: Address already in use"},
      {P2pError::tls("bad key"), "tls: bad key"},
      {P2pError::quic("idle"), "quic: idle"},
      {P2pError::no_pair_answered(), "no candidate pair answered"},
      {P2pError::peer_timeout(), "the peer did not finish in time"},
      {P2pError::path_closed(), "the path closed"},
      {P2pError::wrong_session(), "the stream did not prove it belongs to this session"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_p2p_error(c.e), c.text);
}

TEST(QuicConfigTest, TransportSettingsAndInitialRtt) {
  struct Case {
    Role role;
    std::optional<Clock::duration> rtt;
    Clock::duration want;
  } cases[] = {
      {Role::Controller, std::chrono::microseconds(400), 1ms},
      {Role::Controller, 25ms, 25ms},
      {Role::Controller, std::nullopt, 333ms},
      {Role::Host, 25ms, 333ms},
      {Role::Host, std::nullopt, 333ms},
  };
  for (const auto& c : cases) {
    auto t = p2p_transport_config(c.role, c.rtt);
    EXPECT_EQ(t.initial_rtt, c.want);
    EXPECT_EQ(t.idle_timeout, 8s);
    EXPECT_EQ(t.keep_alive, 2s);
    EXPECT_EQ(t.peer_bidi_streams, 1u);
    EXPECT_EQ(t.peer_uni_streams, 0u);
    EXPECT_EQ(t.stream_receive_window, 16777216u);
    EXPECT_EQ(t.connection_receive_window, 33554432u);
    EXPECT_EQ(t.send_window, 33554432u);
    EXPECT_EQ(t.max_datagram_frame_size, 0u);
  }
  auto cert = make_p2p_certificate();
  ASSERT_TRUE(cert);
  auto client = quic_client_config(*cert, cert->digest, std::chrono::microseconds(400));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ((*client)->transport.initial_rtt, 1ms);
  EXPECT_EQ((*client)->role, Role::Controller);
  auto server = quic_server_config(*cert, cert->digest);
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->transport.initial_rtt, 333ms);
  EXPECT_EQ((*server)->pinned.pin, cert->digest);
  // A key that does not parse is the builder's error.
  auto broken = *cert;
  broken.private_key.resize(10);
  auto bad = quic_server_config(broken, cert->digest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, P2pError::Kind::Tls);
}

TEST(PinnedTest, ExactlyOneCertificateWithThePinnedDigest) {
  auto a = make_cert({}), b = make_cert({});
  Pinned p{a.digest};
  ByteView ca(a.certificate), cb(b.certificate);
  Bytes flipped = a.certificate;
  flipped.back() ^= 1;
  struct Case {
    std::vector<ByteView> chain;
    bool ok;
  } cases[] = {
      {{ca}, true}, {{cb}, false}, {{ByteView(flipped)}, false}, {{ca, cb}, false}, {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.accepts(c.chain), c.ok);
  EXPECT_EQ(p.debug().rfind("Pinned { pin: " + base::to_hex(a.digest) + ", provider: ", 0), 0u);
}

// ---- connected pairs on loopback ----

class QuicPair : public ::testing::Test {
 protected:
  base::Runtime rt{4};
  P2pTimings timings = [] {
    P2pTimings t;
    t.quic_phase = 5s;
    t.close_grace = 500ms;
    return t;
  }();
  P2pCertificate host_cert = make_cert({});
  P2pCertificate controller_cert = make_cert({});
  CheckId proof = make_id(7);

  std::pair<StreamResult, StreamResult> connect_pair(const P2pCertificate& client_presents,
                                                     const Digest32& client_pin_of_host,
                                                     const Digest32& host_pin_of_client) {
    auto cs = loopback_socket(rt.executor());
    auto ss = loopback_socket(rt.executor());
    auto peer = ss.local_endpoint();
    auto task = [&]() -> base::Task<std::pair<StreamResult, StreamResult>> {
      auto client = run_quic_client(std::move(cs), peer, client_presents, client_pin_of_host, 1ms,
                                    proof, timings);
      auto server = run_quic_server(std::move(ss), host_cert, host_pin_of_client, proof, timings);
      auto [c, s] = co_await (std::move(client) && std::move(server));
      co_return std::pair{std::move(c), std::move(s)};
    };
    return run(rt, task());
  }
  std::pair<StreamResult, StreamResult> connect_pair() {
    return connect_pair(controller_cert, host_cert.digest, controller_cert.digest);
  }

  // A client driven by hand: connected and its stream open, nothing written.
  struct ManualClient {
    std::shared_ptr<QuicEndpoint> endpoint;
    StreamResult stream;
  };
  base::Task<ManualClient> manual_client(udp::endpoint peer, TlsIdentity identity, Digest32 pin) {
    auto config = build_quic_config(Role::Controller, identity, pin, 1ms, timings);
    if (!config) co_return ManualClient{nullptr, std::unexpected(config.error())};
    auto endpoint = QuicEndpoint::create(loopback_socket(rt.executor()), *config);
    auto stream = co_await (*endpoint)->connect(peer);
    co_return ManualClient{*endpoint, std::move(stream)};
  }
};

base::Task<bool> write_all(QuicStream& s, ByteView data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

// Reads until `count` bytes or the end; the end (0) after exactly count bytes when `then_end`.
base::Task<std::expected<Bytes, transport::IoError>> read_n(QuicStream& s, std::size_t count) {
  Bytes out(count);
  std::size_t have = 0;
  while (have < count) {
    auto n = co_await s.read_some(std::span<std::uint8_t>(out).subspan(have));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  co_return out;
}

TEST_F(QuicPair, BothSidesGetAStreamAndBytesFlowBothWays) {
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ((*c)->remote_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE((*s)->remote_endpoint().port(), 0);
  Bytes ping{1, 2, 3}, pong{9, 8};
  auto task = [&]() -> base::Task<std::pair<Bytes, Bytes>> {
    co_await write_all(**c, ping);
    auto at_host = co_await read_n(**s, 3);
    co_await write_all(**s, pong);
    auto at_controller = co_await read_n(**c, 2);
    co_return std::pair{*at_host, *at_controller};
  };
  auto [h, k] = run(rt, task());
  EXPECT_EQ(h, ping);
  EXPECT_EQ(k, pong);
}

TEST_F(QuicPair, BytesBehindTheProofBelongToTheChannel) {
  Bytes payload(1 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes written(proof.begin(), proof.end());
  written.insert(written.end(), payload.begin(), payload.end());
  auto ss = loopback_socket(rt.executor());
  auto peer = ss.local_endpoint();
  auto task = [&]() -> base::Task<std::pair<bool, std::expected<Bytes, transport::IoError>>> {
    auto server = run_quic_server(std::move(ss), host_cert, controller_cert.digest, proof, timings);
    auto client_steps = [&]() -> base::Task<ManualClient> {
      TlsIdentity identity{{controller_cert.certificate}, controller_cert.private_key};
      auto m = co_await manual_client(peer, std::move(identity), host_cert.digest);
      if (m.stream) co_await write_all(**m.stream, written);  // proof and payload in one go
      co_return m;
    };
    auto [m, s] = co_await (client_steps() && std::move(server));
    if (!s)
      co_return std::pair{false, std::unexpected(transport::IoError::other(s.error().display()))};
    auto rest = co_await read_n(**s, payload.size());
    co_return std::pair{true, std::move(rest)};
  };
  auto [ok, rest] = run(rt, task());
  ASSERT_TRUE(ok) << rest.error().display();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), payload.size());
  EXPECT_TRUE(*rest == payload);
}

TEST_F(QuicPair, CertificatesThatDoNotMatchThePinFailAsQuic) {
  Bytes flipped = controller_cert.certificate;
  flipped.back() ^= 1;  // same key, one byte of the signature differs
  auto other = make_cert({});
  // A leaf with the pinned digest, sent together with the authority that issued it.
  Bytes authority;
  auto issued = make_cert({}, &authority);
  struct Case {
    const char* name;
    TlsIdentity presents;
  } cases[] = {
      {"one byte different", {{flipped}, controller_cert.private_key}},
      {"an added intermediate", {{issued.certificate, authority}, issued.private_key}},
      {"no certificate", {{}, {}}},
  };
  for (const auto& c : cases) {
    auto ss = loopback_socket(rt.executor());
    auto peer = ss.local_endpoint();
    auto task = [&]() -> base::Task<std::pair<StreamResult, StreamResult>> {
      const auto& pin = c.presents.chain.size() == 2 ? issued.digest : controller_cert.digest;
      auto server = run_quic_server(std::move(ss), host_cert, pin, proof, timings);
      auto [m, s] =
          co_await (manual_client(peer, c.presents, host_cert.digest) && std::move(server));
      co_return std::pair{std::move(m.stream), std::move(s)};
    };
    auto [cl, sv] = run(rt, task());
    ASSERT_FALSE(sv) << c.name;
    EXPECT_EQ(sv.error().kind, P2pError::Kind::Quic) << c.name << ": " << sv.error().display();
    ASSERT_FALSE(cl) << c.name;
    EXPECT_EQ(cl.error().kind, P2pError::Kind::Quic) << c.name << ": " << cl.error().display();
  }
  // The host presenting a certificate the controller did not pin fails on the controller too.
  auto [c2, s2] = connect_pair(controller_cert, other.digest, controller_cert.digest);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().kind, P2pError::Kind::Quic) << c2.error().display();
  ASSERT_FALSE(s2);
}

TEST_F(QuicPair, OnlyTheDigestCountsNotDatesOrNames) {
  for (const CertOptions& o :
       {CertOptions{"qfh-p2p", true}, CertOptions{"somewhere.example", false}}) {
    auto odd = make_cert(o);
    auto [c, s] = connect_pair(odd, host_cert.digest, odd.digest);
    EXPECT_TRUE(c) << o.san << (c ? "" : c.error().display());
    EXPECT_TRUE(s) << o.san << (s ? "" : s.error().display());
  }
}

TEST_F(QuicPair, TheProofDecidesTheSession) {
  struct Case {
    Bytes sent;
    P2pError::Kind want;
  } cases[] = {
      {Bytes(10, 7), P2pError::Kind::PathClosed},  // 10 bytes, then the end
      {Bytes(16, 0x55), P2pError::Kind::WrongSession},
  };
  for (const auto& c : cases) {
    auto ss = loopback_socket(rt.executor());
    auto peer = ss.local_endpoint();
    auto task = [&]() -> base::Task<StreamResult> {
      auto server =
          run_quic_server(std::move(ss), host_cert, controller_cert.digest, proof, timings);
      auto client_steps = [&]() -> base::Task<ManualClient> {
        TlsIdentity identity{{controller_cert.certificate}, controller_cert.private_key};
        auto m = co_await manual_client(peer, std::move(identity), host_cert.digest);
        if (m.stream) {
          co_await write_all(**m.stream, c.sent);
          co_await (*m.stream)->shutdown();
        }
        co_return m;
      };
      auto [m, s] = co_await (client_steps() && std::move(server));
      co_return std::move(s);
    };
    auto s = run(rt, task());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.want) << s.error().display();
  }
}

TEST_F(QuicPair, NoConnectionIsAPeerTimeout) {
  timings.quic_phase = 400ms;
  const auto start = base::Clock::now();
  auto s = run(rt, run_quic_server(loopback_socket(rt.executor()), host_cert,
                                   controller_cert.digest, proof, timings));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, P2pError::Kind::PeerTimeout);
  EXPECT_GE(elapsed_since(start), 400ms);
  // A client whose server never answers, likewise.
  auto silent = loopback_socket(rt.executor());
  auto c =
      run(rt, run_quic_client(loopback_socket(rt.executor()), silent.local_endpoint(),
                              controller_cert, host_cert.digest, std::nullopt, proof, timings));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, P2pError::Kind::PeerTimeout);
}

TEST_F(QuicPair, NoSecondBidirectionalAndNoUnidirectionalStream) {
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c && s);
  EXPECT_FALSE(run(rt, (*c)->can_open_stream(true)));
  EXPECT_FALSE(run(rt, (*c)->can_open_stream(false)));
  EXPECT_FALSE(run(rt, (*s)->can_open_stream(false)));
  // The stream itself still works afterwards.
  Bytes b{42};
  auto task = [&]() -> base::Task<Bytes> {
    co_await write_all(**c, b);
    co_return *(co_await read_n(**s, 1));
  };
  EXPECT_EQ(run(rt, task()), b);
}

TEST_F(QuicPair, AnIdlePathStaysUpThroughKeepAlives) {
  timings.idle_timeout = 600ms;
  timings.keep_alive = 150ms;
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c && s);
  run(rt, base::sleep_for(2s));  // more than three idle time-outs without stream traffic
  Bytes b{1, 2, 3, 4};
  auto task = [&]() -> base::Task<std::expected<Bytes, transport::IoError>> {
    if (!co_await write_all(**s, b))
      co_return std::unexpected(transport::IoError::other("write failed"));
    co_return co_await read_n(**c, b.size());
  };
  auto got = run(rt, task());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, b);
}

// A loopback UDP relay between a client and a server that can stop forwarding (the peer
// vanishes without a word).
struct Forwarder {
  udp::socket socket;
  udp::endpoint server;
  udp::endpoint client;
  std::atomic<bool> cut{false};

  Forwarder(base::Executor ex, udp::endpoint s) : socket(loopback_socket(ex)), server(s) {}
  base::Task<void> run() {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
        co_return;
      if (ec || cut) continue;
      if (from == server) {
        if (client.port()) socket.send_to(boost::asio::buffer(buf.data(), n), client);
      } else {
        client = from;
        socket.send_to(boost::asio::buffer(buf.data(), n), server);
      }
    }
  }
};

// A pair whose packets pass a Forwarder, which the test can cut.
struct CuttablePair : QuicPair {
  std::unique_ptr<Forwarder> fw;
  std::pair<StreamResult, StreamResult> connect_via_forwarder() {
    auto cs = loopback_socket(rt.executor());
    auto ss = loopback_socket(rt.executor());
    fw = std::make_unique<Forwarder>(rt.executor(), ss.local_endpoint());
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), fw->run(),
                          boost::asio::detached);
    auto via = fw->socket.local_endpoint();
    auto task = [&]() -> base::Task<std::pair<StreamResult, StreamResult>> {
      auto client = run_quic_client(std::move(cs), via, controller_cert, host_cert.digest, 1ms,
                                    proof, timings);
      auto server =
          run_quic_server(std::move(ss), host_cert, controller_cert.digest, proof, timings);
      auto [c, s] = co_await (std::move(client) && std::move(server));
      co_return std::pair{std::move(c), std::move(s)};
    };
    return run(rt, task());
  }
  void TearDown() override {
    boost::system::error_code ec;
    if (fw) fw->socket.close(ec);
  }
};

TEST_F(CuttablePair, AVanishedPeerClosesAfterTheIdleTimeOut) {
  timings.idle_timeout = 800ms;
  timings.keep_alive = 200ms;
  auto [c, s] = connect_via_forwarder();
  ASSERT_TRUE(c && s);
  auto& fw = *this->fw;
  run(rt, base::sleep_for(1s));  // keep-alives carry it past the idle time-out
  fw.cut = true;
  const auto start = base::Clock::now();
  Bytes buf(16);
  auto r = run(rt, (*c)->read_some(buf));
  const auto took = elapsed_since(start);
  EXPECT_FALSE(r) << "a read on a vanished path ends in an error, not an orderly end";
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  auto r2 = run(rt, (*s)->read_some(buf));
  EXPECT_FALSE(r2);
}

// A writer that the path holds up (window, unsent limit) when the path goes silent: its wait
// ends with the connection, within the idle time-out, in an error.
TEST_F(CuttablePair, AWriterHeldUpByAVanishedPathEndsWithTheConnection) {
  timings.idle_timeout = 800ms;
  timings.keep_alive = 200ms;
  auto [c, s] = connect_via_forwarder();
  ASSERT_TRUE(c && s);
  const Bytes block(1 << 20, 0x33);
  auto task = [&]() -> base::Task<std::pair<bool, base::Clock::duration>> {
    auto writer = [&]() -> base::Task<bool> {
      for (int i = 0; i < 1000000; ++i)
        if (!co_await (*c)->write_some(block)) co_return true;
      co_return false;
    };
    auto cutter = [&]() -> base::Task<base::Clock::time_point> {
      co_await base::sleep_for(300ms);  // the server reads nothing: the writer is held up by then
      fw->cut = true;
      co_return base::Clock::now();
    };
    auto [failed, cut_at] = co_await (writer() && cutter());
    co_return std::pair{failed, base::Clock::now() - cut_at};
  };
  auto [failed, took] = run(rt, task());
  EXPECT_TRUE(failed) << "the write ends in an error";
  EXPECT_LT(took, 5s) << "the writer waited past its path";
}

// Nothing leaves a connection that never started, so every byte taken stays unsent: each write
// takes at most what keeps the unsent bytes within the limit, whatever the sizes of the writes.
TEST(QuicUnsentLimit, WritesTakeOnlyWhatKeepsTheUnsentBytesWithinTheLimit) {
  constexpr std::size_t kLimit = transport::kUnsentLimit;
  struct Case {
    const char* what;
    std::vector<std::size_t> writes;
    std::vector<std::optional<std::size_t>> taken;  // nullopt: the write waits
  };
  Case many{"many small writes", std::vector<std::size_t>(kLimit / 1000 + 3, 1000), {}};
  for (std::size_t i = 0; i < many.writes.size(); ++i) {
    const std::size_t before = i * 1000;
    many.taken.push_back(before >= kLimit
                             ? std::nullopt
                             : std::optional(std::min<std::size_t>(1000, kLimit - before)));
  }
  const std::vector<Case> cases = {
      {"one huge write", {8u << 20}, {kLimit}},
      {"a small one, then a huge one", {10000, 8u << 20}, {10000, kLimit - 10000}},
      {"a full limit, then one byte", {kLimit, 1}, {kLimit, std::nullopt}},
      many,
  };
  base::Runtime rt(1, 1);
  auto cert = make_p2p_certificate();
  ASSERT_TRUE(cert);
  auto config = quic_server_config(*cert, cert->digest);
  ASSERT_TRUE(config);
  for (const auto& c : cases) {
    auto core = std::make_shared<QuicCore>(loopback_socket(rt.executor()), *config);
    ASSERT_TRUE(core->prepare());
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      data.assign(c.writes[i], 0x44);
      auto r = core->put_tx(data);
      ASSERT_EQ(r.has_value(), c.taken[i].has_value()) << c.what << ", write " << i;
      if (!r) continue;
      ASSERT_TRUE(*r) << c.what;
      EXPECT_EQ(**r, *c.taken[i]) << c.what << ", write " << i;
    }
    core->request_close();
  }
}

TEST_F(QuicPair, ADroppedStreamEndsInOrderAfterAllItsData) {
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c && s);
  Bytes data(1 << 20, 0xab);
  run(rt, write_all(**c, data));
  c->reset();  // dropped with 1 MiB possibly still unacknowledged
  auto task = [&]() -> base::Task<std::pair<std::expected<Bytes, transport::IoError>,
                                            std::expected<std::size_t, transport::IoError>>> {
    auto got = co_await read_n(**s, data.size());
    Bytes one(1);
    auto end = co_await (*s)->read_some(one);
    co_return std::pair{std::move(got), end};
  };
  auto [got, end] = run(rt, task());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), data.size());
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, 0u);
}

}  // namespace
}  // namespace qfh::p2p
