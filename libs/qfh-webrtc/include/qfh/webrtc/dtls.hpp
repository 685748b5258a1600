// DTLS 1.2 for DTLS-SRTP on OpenSSL with in-memory datagrams: a self-signed ECDSA P-256
// certificate, both roles, the peer's certificate checked against the fingerprint signalled
// for it, and the SRTP keys from the exporter. OpenSSL's retransmission timer is surfaced as
// a timeout instant.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qfh/webrtc/common.hpp"
#include "qfh/webrtc/srtp.hpp"

namespace qfh::webrtc {

class DtlsCertificate {
 public:
  static std::expected<std::shared_ptr<DtlsCertificate>, std::string> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;
  // SHA-256 of the DER certificate: raw bytes, and upper-case hex pairs joined by ':'.
  const Bytes& fingerprint() const { return fingerprint_; }
  std::string fingerprint_text() const;
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  DtlsCertificate(void* x509, void* key, Bytes fp)
      : x509_(x509), key_(key), fingerprint_(std::move(fp)) {}
  void* x509_;
  void* key_;
  Bytes fingerprint_;
};

enum class DtlsRole : std::uint8_t { Client, Server };
enum class DtlsState : std::uint8_t { Handshaking, Connected, Failed, Closed };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  Bytes local;   // key then salt, protects what this end sends
  Bytes remote;  // key then salt, for what the other end sends
};

class DtlsEndpoint {
 public:
  // `peer_fingerprint` is the SHA-256 fingerprint the other end announced.
  static std::expected<std::unique_ptr<DtlsEndpoint>, std::string> create(
      std::shared_ptr<DtlsCertificate> certificate, DtlsRole role, Bytes peer_fingerprint,
      Duration initial_retransmit);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // The client sends its first flight.
  void start(Instant now);
  void handle_datagram(ByteView datagram, Instant now);
  std::optional<Bytes> poll_datagram();
  std::optional<Instant> timeout() const { return deadline_; }
  void handle_timeout(Instant now);
  // Sends close_notify.
  void close(Instant now);

  DtlsState state() const { return state_; }
  // Why the state is Failed.
  const std::string& error() const { return error_; }
  DtlsRole role() const { return role_; }
  const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }

  // Internal: the verify callback's check.
  bool fingerprint_matches(void* x509) const;
  std::deque<Bytes>& outgoing() { return out_; }

 private:
  DtlsEndpoint() = default;
  void drive(Instant now);
  void fail(std::string why);
  void rearm(Instant now);

  std::shared_ptr<DtlsCertificate> cert_;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  void* rbio_ = nullptr;
  DtlsRole role_ = DtlsRole::Client;
  DtlsState state_ = DtlsState::Handshaking;
  Bytes peer_fingerprint_;
  std::string error_;
  std::optional<SrtpKeys> keys_;
  std::optional<Instant> deadline_;
  std::deque<Bytes> out_;
  bool fingerprint_failed_ = false;

 public:
  std::uint32_t initial_retransmit_us = 1000000;
};

}  // namespace qfh::webrtc
