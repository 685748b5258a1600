// A scripted far end for stack tests: a controlled ICE agent written by hand from STUN
// messages, a plain OpenSSL DTLS endpoint, and libsrtp2 sessions keyed from its exporter.
#pragma once
#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plain_dtls_peer.hpp"
#include "qfh/webrtc/rtp.hpp"
#include "qfh/webrtc/stack.hpp"
#include "qfh/webrtc/stun.hpp"

namespace qfh::webrtc::testing {

inline Endpoint ep(const char* a, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(a), port);
}

// A value of an "a=name:" line of an SDP text.
inline std::string sdp_value(const std::string& sdp, const std::string& name) {
  auto p = sdp.find("a=" + name + ":");
  if (p == std::string::npos) return {};
  p += name.size() + 3;
  return sdp.substr(p, sdp.find("\r\n", p) - p);
}

struct SeenCheck {
  std::string username;
  bool priority = false, controlling = false, use_candidate = false;
  bool integrity_ok = false, fingerprint_ok = false;
};

class FarEnd {
 public:
  FarEnd(const std::string& offer, bool dtls_client)
      : stack_ufrag(sdp_value(offer, "ice-ufrag")), stack_pwd(sdp_value(offer, "ice-pwd")) {
    std::string fp = sdp_value(offer, "fingerprint");
    fp = fp.substr(fp.find(' ') + 1);
    std::string plain;
    for (char c : fp)
      if (c != ':') plain += c;
    Bytes stack_fp;
    for (std::size_t i = 0; i + 1 < plain.size(); i += 2)
      stack_fp.push_back(std::uint8_t(std::stoi(plain.substr(i, 2), nullptr, 16)));
    dtls = std::make_unique<PlainDtlsPeer>(dtls_client, stack_fp);
    srtp_init();
  }
  ~FarEnd() {
    if (srtp_in_) srtp_dealloc(srtp_in_);
    if (srtp_out_) srtp_dealloc(srtp_out_);
  }

  std::string answer(const std::string& fingerprint_override = {}) const {
    std::string fp = fingerprint_override.empty() ? dtls->fingerprint_text() : fingerprint_override;
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE qfh-screen\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" +
           ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " + fp +
           "\r\na=setup:" + (dtls->client() ? "active" : "passive") +
           "\r\na=mid:qfh-screen\r\na=extmap:3 " + std::string(kTransportCcUri) +
           "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
           "a=candidate:1 1 udp 2122260223 " +
           address.address().to_string() + " " + std::to_string(address.port()) + " typ host\r\n";
  }

  // A connectivity check of our own toward the stack.
  Bytes check(bool controlling = false, std::uint64_t tiebreaker = 1) {
    StunMessage m;
    m.transaction = random_transaction_id();
    m.add_text(stun_attr::Username, stack_ufrag + ":" + ufrag);
    m.add_u32(stun_attr::Priority, 1845501695);
    m.add_u64(controlling ? stun_attr::IceControlling : stun_attr::IceControlled, tiebreaker);
    return encode_stun(m, stack_pwd, true);
  }

  // Handles what the stack sent; returns what goes back.
  std::vector<Bytes> receive(const Transmit& t) {
    std::vector<Bytes> back;
    EXPECT_EQ(t.destination, address);
    switch (classify(t.bytes)) {
      case DatagramKind::Stun: {
        auto dec = decode_stun(t.bytes);
        if (!dec) break;
        if (dec->message.cls == StunClass::Success || dec->message.cls == StunClass::Error) {
          responses.push_back(*dec);
          break;
        }
        SeenCheck c;
        c.username = dec->message.text(stun_attr::Username).value_or("");
        c.priority = dec->message.u32(stun_attr::Priority).has_value();
        c.controlling = dec->message.u64(stun_attr::IceControlling).has_value();
        c.use_candidate = dec->message.find(stun_attr::UseCandidate) != nullptr;
        c.integrity_ok = verify_integrity(t.bytes, *dec, pwd);
        c.fingerprint_ok = verify_fingerprint(t.bytes, *dec);
        checks.push_back(c);
        if (silent || !c.integrity_ok) break;
        StunMessage r;
        r.cls = StunClass::Success;
        r.transaction = dec->message.transaction;
        r.add_xor_address(t.source);
        back.push_back(encode_stun(r, pwd, true));
        // A DTLS client starts its handshake once the pair is nominated.
        if (c.use_candidate && dtls->client() && !dtls_started_) {
          dtls_started_ = true;
          dtls->step();
          for (auto& d : dtls->drain()) back.push_back(d);
        }
        break;
      }
      case DatagramKind::Dtls:
        dtls->feed(t.bytes);
        for (auto& d : dtls->drain()) back.push_back(d);
        if (dtls->done()) key();
        break;
      case DatagramKind::Rtp: {
        if (!srtp_in_) break;
        Bytes b(t.bytes.begin(), t.bytes.end());
        int len = int(b.size());
        std::uint8_t pt = b.size() > 1 ? b[1] & 0x7F : 0;
        if (pt >= 64 && pt <= 95) {
          if (srtp_unprotect_rtcp(srtp_in_, b.data(), &len) == srtp_err_status_ok) {
            b.resize(std::size_t(len));
            rtcp.push_back(b);
          } else {
            ++refused;
          }
        } else if (srtp_unprotect(srtp_in_, b.data(), &len) == srtp_err_status_ok) {
          b.resize(std::size_t(len));
          rtp.push_back(b);
        } else {
          ++refused;
        }
        break;
      }
      case DatagramKind::None:
        ADD_FAILURE() << "unclassifiable datagram from the stack";
    }
    return back;
  }

  // SRTCP from this end, protected with its exporter's keys.
  Bytes protect_rtcp(const Bytes& plain) {
    Bytes b = plain;
    b.resize(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
    int len = int(plain.size());
    EXPECT_EQ(srtp_protect_rtcp(srtp_out_, b.data(), &len), srtp_err_status_ok);
    b.resize(std::size_t(len));
    return b;
  }
  bool keyed() const { return srtp_in_ != nullptr; }

  std::string ufrag = "farU";
  std::string pwd = "farPassword0123456789abc";
  Endpoint address = ep("127.0.0.1", 6000);
  std::string stack_ufrag, stack_pwd;
  std::unique_ptr<PlainDtlsPeer> dtls;
  bool silent = false;
  std::vector<SeenCheck> checks;
  std::vector<DecodedStun> responses;
  std::vector<Bytes> rtp, rtcp;
  int refused = 0;

 private:
  void key() {
    if (srtp_in_) return;
    auto [client, server] = dtls->keys();
    bool gcm = dtls->profile() == SRTP_AEAD_AES_128_GCM;
    auto make = [&](Bytes& k, srtp_ssrc_type_t type) {
      srtp_policy_t p{};
      if (gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
      } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
      }
      p.ssrc.type = type;
      p.key = k.data();
      p.window_size = 1024;
      srtp_t s = nullptr;
      EXPECT_EQ(srtp_create(&s, &p), srtp_err_status_ok);
      return s;
    };
    // What the other end writes is read with its write key, and the other way round.
    Bytes& theirs = dtls->client() ? server : client;
    Bytes& ours = dtls->client() ? client : server;
    srtp_in_ = make(theirs, ssrc_any_inbound);
    srtp_out_ = make(ours, ssrc_any_outbound);
  }
  srtp_t srtp_in_ = nullptr;
  srtp_t srtp_out_ = nullptr;
  bool dtls_started_ = false;
};

// Runs the stack against the far end for `span` of virtual time, delivering every datagram
// at once; returns the events seen.
inline std::vector<RtcEvent> run(RtcStack& stack, FarEnd& far, Instant& now, Duration span,
                                 Endpoint stack_address) {
  std::vector<RtcEvent> events;
  Instant end = now + span;
  for (int guard = 0; guard < 200000; ++guard) {
    auto out = stack.poll_output(now);
    if (!out) {
      ADD_FAILURE() << "stack error: " << out.error().text;
      return events;
    }
    if (auto* t = std::get_if<Transmit>(&*out)) {
      EXPECT_EQ(t->source, stack_address);
      for (auto& back : far.receive(*t)) {
        RtcInput in{now, RtcInput::Protocol::Udp, far.address, stack_address, back};
        EXPECT_TRUE(stack.accepts(in));
        auto r = stack.handle_input(in);
        EXPECT_TRUE(r) << r.error().text;
      }
    } else if (auto* e = std::get_if<RtcEvent>(&*out)) {
      events.push_back(*e);
    } else {
      auto at = std::get<Timeout>(*out).at;
      if (at >= end) {
        now = end;
        return events;
      }
      now = std::max(now, at);
      auto r = stack.handle_timeout(now);
      EXPECT_TRUE(r) << r.error().text;
    }
  }
  ADD_FAILURE() << "the stack never went idle";
  return events;
}

template <class T>
std::vector<T> events_of(const std::vector<RtcEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  return out;
}

}  // namespace qfh::webrtc::testing
