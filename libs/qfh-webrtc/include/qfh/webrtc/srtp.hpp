// SRTP and SRTCP protection of one direction with libsrtp2, keyed from DTLS-SRTP.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

enum class SrtpProfile : std::uint8_t { Aes128CmSha1_80, AeadAes128Gcm };

// Master key and salt lengths of a profile.
std::size_t srtp_key_length(SrtpProfile p);
std::size_t srtp_salt_length(SrtpProfile p);

class SrtpSession {
 public:
  enum class Direction : std::uint8_t { Outbound, Inbound };
  // `key_salt` is the master key followed by the master salt.
  static std::expected<std::unique_ptr<SrtpSession>, std::string> create(SrtpProfile profile,
                                                                         ByteView key_salt,
                                                                         Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  std::expected<Bytes, std::string> protect_rtp(ByteView packet);
  std::expected<Bytes, std::string> protect_rtcp(ByteView packet);
  std::expected<Bytes, std::string> unprotect_rtp(ByteView packet);
  std::expected<Bytes, std::string> unprotect_rtcp(ByteView packet);

 private:
  explicit SrtpSession(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

}  // namespace qfh::webrtc
