#include "qfh/webrtc/dtls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "plain_dtls_peer.hpp"

namespace qfh::webrtc {
namespace {

using testing::PlainDtlsPeer;

struct Run {
  bool ours_connected = false;
  bool theirs_done = false;
};

// Shuttles datagrams both ways until neither side has anything to say (bounded).
Run handshake(DtlsEndpoint& ours, PlainDtlsPeer& theirs, Instant now) {
  ours.start(now);
  theirs.step();
  for (int round = 0; round < 50; ++round) {
    bool moved = false;
    while (auto d = ours.poll_datagram()) {
      theirs.feed(*d);
      moved = true;
    }
    for (auto& d : theirs.drain()) {
      ours.handle_datagram(d, now);
      moved = true;
    }
    if (!moved) break;
  }
  return {ours.state() == DtlsState::Connected, theirs.done()};
}

TEST(Dtls, BothRolesAgainstPlainOpenSsl) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ((*cert)->fingerprint().size(), 32u);
  EXPECT_EQ((*cert)->fingerprint_text().size(), 32u * 3 - 1);
  struct Case {
    DtlsRole role;
    const char* profiles;
    SrtpProfile expected;
  } cases[] = {
      {DtlsRole::Client, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80",
       SrtpProfile::AeadAes128Gcm},
      {DtlsRole::Server, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80",
       SrtpProfile::AeadAes128Gcm},
      {DtlsRole::Client, "SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80},
      {DtlsRole::Server, "SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role == DtlsRole::Client ? "client " : "server ") + c.profiles);
    PlainDtlsPeer far(c.role == DtlsRole::Server, (*cert)->fingerprint(), c.profiles);
    auto ours = DtlsEndpoint::create(*cert, c.role, far.fingerprint(), std::chrono::seconds(1));
    ASSERT_TRUE(ours) << ours.error();
    Instant now{};
    auto r = handshake(**ours, far, now);
    ASSERT_TRUE(r.ours_connected) << (*ours)->error();
    ASSERT_TRUE(r.theirs_done);
    EXPECT_TRUE(far.verified()) << "the far end sees the certificate we announced";
    const auto& keys = *(*ours)->srtp_keys();
    auto [client_keys, server_keys] = far.keys();
    EXPECT_EQ(keys.local, c.role == DtlsRole::Client ? client_keys : server_keys);
    EXPECT_EQ(keys.remote, c.role == DtlsRole::Client ? server_keys : client_keys);
    EXPECT_EQ(keys.profile, c.expected);
    // No retransmission is pending once both ends are done.
    EXPECT_FALSE((*ours)->timeout().has_value() && (*ours)->role() == DtlsRole::Server);
    (*ours)->close(now);
    while (auto d = (*ours)->poll_datagram()) far.feed(*d);
    EXPECT_TRUE(far.peer_closed());
  }
}

TEST(Dtls, FingerprintMismatchFails) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  for (auto role : {DtlsRole::Client, DtlsRole::Server}) {
    PlainDtlsPeer far(role == DtlsRole::Server, (*cert)->fingerprint());
    Bytes wrong = far.fingerprint();
    wrong[5] ^= 0x40;
    auto ours = DtlsEndpoint::create(*cert, role, wrong, std::chrono::seconds(1));
    ASSERT_TRUE(ours);
    auto r = handshake(**ours, far, Instant{});
    EXPECT_FALSE(r.ours_connected);
    EXPECT_EQ((*ours)->state(), DtlsState::Failed);
    EXPECT_EQ((*ours)->error(), "the peer's certificate does not match its fingerprint");
    EXPECT_FALSE((*ours)->srtp_keys().has_value());
  }
}

TEST(Dtls, LostFlightIsRetransmittedAtTheTimeout) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  PlainDtlsPeer far(false, (*cert)->fingerprint());
  auto ours = DtlsEndpoint::create(*cert, DtlsRole::Client, far.fingerprint(),
                                   std::chrono::milliseconds(20));
  ASSERT_TRUE(ours);
  Instant now = Instant{} + std::chrono::hours(1);
  (*ours)->start(now);
  auto first = (*ours)->poll_datagram();
  ASSERT_TRUE(first);  // the ClientHello, dropped on the way
  auto deadline = (*ours)->timeout();
  ASSERT_TRUE(deadline);
  EXPECT_LE(*deadline - now, std::chrono::milliseconds(20));
  // OpenSSL also watches the real clock; wait for it in bounded steps.
  std::optional<Bytes> again;
  for (int i = 0; i < 200 && !again; ++i) {
    now = std::max(now + std::chrono::milliseconds(5), *(*ours)->timeout());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*ours)->handle_timeout(now);
    again = (*ours)->poll_datagram();
  }
  ASSERT_TRUE(again) << "no retransmission";
  far.feed(*again);
  for (int round = 0; round < 20; ++round) {
    for (auto& d : far.drain()) (*ours)->handle_datagram(d, now);
    while (auto d = (*ours)->poll_datagram()) far.feed(*d);
  }
  EXPECT_EQ((*ours)->state(), DtlsState::Connected);
}

}  // namespace
}  // namespace qfh::webrtc
