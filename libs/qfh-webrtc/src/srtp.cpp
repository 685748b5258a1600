#include "qfh/webrtc/srtp.hpp"

#include <srtp2/srtp.h>

#include <mutex>

namespace qfh::webrtc {
namespace {

// Another user of libsrtp in the process may have initialised it already, and a second
// srtp_init then reports the kernel's self-test status instead; srtp_create tells the truth.
void library_ready() {
  static std::once_flag once;
  std::call_once(once, [] { (void)srtp_init(); });
}

std::string failure(const char* what, srtp_err_status_t e) {
  return std::string(what) + " (libsrtp error " + std::to_string(int(e)) + ")";
}

}  // namespace

std::size_t srtp_key_length(SrtpProfile) { return 16; }
std::size_t srtp_salt_length(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

std::expected<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(SrtpProfile profile,
                                                                             ByteView key_salt,
                                                                             Direction direction) {
  library_ready();
  if (key_salt.size() != srtp_key_length(profile) + srtp_salt_length(profile))
    return std::unexpected("SRTP key material of the wrong length");
  srtp_policy_t policy{};
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  Bytes key(key_salt.begin(), key_salt.end());
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t ctx = nullptr;
  auto e = srtp_create(&ctx, &policy);
  std::fill(key.begin(), key.end(), 0);
  if (e != srtp_err_status_ok) return std::unexpected(failure("SRTP session not created", e));
  return std::unique_ptr<SrtpSession>(new SrtpSession(ctx));
}

SrtpSession::~SrtpSession() { srtp_dealloc(static_cast<srtp_t>(ctx_)); }

std::expected<Bytes, std::string> SrtpSession::protect_rtp(ByteView p) {
  Bytes b(p.begin(), p.end());
  b.resize(p.size() + SRTP_MAX_TRAILER_LEN);
  int len = int(p.size());
  auto e = srtp_protect(static_cast<srtp_t>(ctx_), b.data(), &len);
  if (e != srtp_err_status_ok) return std::unexpected(failure("SRTP protection failed", e));
  b.resize(std::size_t(len));
  return b;
}

std::expected<Bytes, std::string> SrtpSession::protect_rtcp(ByteView p) {
  Bytes b(p.begin(), p.end());
  b.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
  int len = int(p.size());
  auto e = srtp_protect_rtcp(static_cast<srtp_t>(ctx_), b.data(), &len);
  if (e != srtp_err_status_ok) return std::unexpected(failure("SRTCP protection failed", e));
  b.resize(std::size_t(len));
  return b;
}

std::expected<Bytes, std::string> SrtpSession::unprotect_rtp(ByteView p) {
  Bytes b(p.begin(), p.end());
  int len = int(p.size());
  auto e = srtp_unprotect(static_cast<srtp_t>(ctx_), b.data(), &len);
  if (e != srtp_err_status_ok) return std::unexpected(failure("SRTP packet refused", e));
  b.resize(std::size_t(len));
  return b;
}

std::expected<Bytes, std::string> SrtpSession::unprotect_rtcp(ByteView p) {
  Bytes b(p.begin(), p.end());
  int len = int(p.size());
  auto e = srtp_unprotect_rtcp(static_cast<srtp_t>(ctx_), b.data(), &len);
  if (e != srtp_err_status_ok) return std::unexpected(failure("SRTCP packet refused", e));
  b.resize(std::size_t(len));
  return b;
}

}  // namespace qfh::webrtc
