// The unattended password: its OPAQUE record file, the host's side of a password login with
// the process-wide attempt guard, and the controller's side of the login.
//
// The host never stores the password: it keeps an OPAQUE record (`unattended-password.key`,
// 323 bytes) and a controller proves knowledge of the password in a login bound to the host's
// device id and to the channel's handshake hash.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/admission/opaque.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::admission {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

// The three fixed texts of the login profile. Every program uses these values; a record made
// with other values only works with them.
inline constexpr std::string_view kPasswordCredentialIdentifier = "qfh-unattended";
inline constexpr std::string_view kServerIdentityPrefix = "qfh-host:";
inline constexpr std::string_view kLoginContextLabel = "QuillFernHarbor unattended password v1";
static_assert(kPasswordCredentialIdentifier.size() == 14);
static_assert(kServerIdentityPrefix.size() == 9 && kServerIdentityPrefix.back() == ':');
static_assert(kLoginContextLabel.size() == 38);

inline constexpr std::size_t kServerSetupSize = 128;
inline constexpr std::size_t kPasswordRecordFileSize = 3 + kServerSetupSize + opaque::kRecordSize;
inline constexpr std::size_t kServerIdentitySize = 41;
inline constexpr std::size_t kLoginContextSize = 70;
inline constexpr std::size_t kHandshakeHashSize = 32;
inline constexpr std::size_t kPasswordMinChars = 10;
inline constexpr std::size_t kPasswordMaxBytes = 1024;
inline constexpr std::string_view kPasswordRecordFileName = "unattended-password.key";

using HandshakeHash = std::array<std::uint8_t, kHandshakeHashSize>;
using HandshakeHashView = std::span<const std::uint8_t, kHandshakeHashSize>;

// A parsed record file. Immutable once parsed; shared read-only by the application state and
// every session that began while it was current.
struct PasswordRecord {
  // Server setup, made once per password.
  SecretBytes oprf_seed;           // 64 bytes
  SecretBytes server_private_key;  // 32 bytes
  opaque::Element server_public_key{};
  opaque::Element dummy_public_key{};
  // The registration record: client public key, masking key, envelope (192 bytes).
  SecretBytes registration;
};

// Turns a password typed at the host into the content of the record file (323 bytes). Runs
// Argon2id: call it on the blocking pool.
std::expected<SecretBytes, transport::SecureChannelError> create_password_record(
    std::string_view password, const DeviceId& host);
// Reads a record file; "malformed record" on any fault.
std::expected<PasswordRecord, transport::SecureChannelError> parse_password_record(ByteView file);
// The 9-byte prefix, then the id as 32 lower-case hex digits (41 bytes).
Bytes opaque_server_identity(const DeviceId& device);
// The 38-byte label, then the channel's 32-byte handshake hash (70 bytes).
Bytes opaque_login_context(HandshakeHashView handshake_hash);
// First 16 bytes of SHA-256 of the file's bytes, as 32 lower-case hex digits.
std::string password_record_fingerprint(ByteView file);

// ---- Host side ----

// The process-wide guard against guessing. Attempts of every controller and session count
// together; held-back attempts are not counted.
class PasswordAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kFreeAttempts = 5;
  static constexpr std::chrono::seconds kFirstHold{30};
  static constexpr std::chrono::seconds kLongestHold{3600};
  static constexpr std::uint32_t kLastDoublingAttempt = 12;
  static constexpr std::chrono::seconds kForgetAfter{86400};

  // The hold set after the attempt that brought the count to `attempts` (0 for 1 to 5).
  static Clock::duration hold_after(std::uint32_t attempts);

  // Nothing when the attempt may go ahead (it is then counted), or the remaining hold.
  std::optional<Clock::duration> check(Clock::time_point now);
  // Forgets everything, after a successful login.
  void reset();

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_attempt_;
  std::optional<Clock::time_point> locked_until_;
  std::uint32_t attempts_ = 0;
};

// The whole seconds of a hold as announced to the controller: fractions dropped, at least 1,
// at most 4294967295.
std::uint32_t lockout_seconds(PasswordAttempts::Clock::duration remaining);

// What a hosted session is given for password logins: the shared guard and the record that
// was current when the session began (none when no password is set).
struct PasswordAdmission {
  std::shared_ptr<PasswordAttempts> attempts;
  std::shared_ptr<const PasswordRecord> record;
};

// The host's state between the challenge and the finish.
struct UnattendedLoginState {
  opaque::ServerLoginState server;
};
struct UnattendedLoginStart {
  UnattendedLoginState state;
  Bytes challenge;  // 320 bytes
};
// The setup and record a host answers from when no password is set: derived from
// `host_secret` (the host identity's private key) alone, so they are the same on every
// attempt and nothing is stored; the registration holds a fake record no finish opens.
PasswordRecord fake_password_record(ByteView host_secret);
// Answers a login request (96 bytes; bytes after them are not read). Without a record it
// answers from fake_password_record(host_secret), so the challenge looks real, repeats as a
// real one would, and every finish fails.
std::expected<UnattendedLoginStart, transport::SecureChannelError> unattended_login(
    const PasswordRecord* record, const DeviceId& host, ByteView host_secret,
    HandshakeHashView handshake_hash, ByteView request);
// Compares the first 64 bytes of the finish with the expected client MAC in constant time;
// `PasswordRejected` when fewer or different.
std::expected<void, transport::SecureChannelError> finish_unattended_login(
    UnattendedLoginState state, ByteView finish);

// The message operations of a channel before it is split, as both login sides use them:
// one read or one write at a time, each bounded by its caller.
class LoginChannel {
 public:
  virtual ~LoginChannel() = default;
  virtual base::Task<std::expected<transport::ChannelPayload, transport::TransportError>>
  read_message() = 0;
  virtual base::Task<std::expected<void, transport::TransportError>> write_message(
      transport::ChannelPayload payload) = 0;
};

// The login channel of an unsplit secure channel: `read_message` and `write_sealed_message`.
class SecureChannelLogin final : public LoginChannel {
 public:
  explicit SecureChannelLogin(transport::SecureChannel& channel) : channel_(channel) {}
  base::Task<std::expected<transport::ChannelPayload, transport::TransportError>> read_message()
      override;
  base::Task<std::expected<void, transport::TransportError>> write_message(
      transport::ChannelPayload payload) override;

 private:
  transport::SecureChannel& channel_;
};

enum class PasswordLoginOutcome { Accepted, Rejected, Locked };
// "Accepted", "Rejected", "Locked": the value of the warning's `login` field.
std::string_view password_login_outcome_name(PasswordLoginOutcome outcome);

// The two activity events of the password phase; the hosted session forwards them to its
// event sink. A failure ends the session with that error.
class PasswordAuditSink {
 public:
  virtual ~PasswordAuditSink() = default;
  virtual std::expected<void, SessionError> password_login(const SessionId& session,
                                                           const DeviceId& controller,
                                                           bool accepted) = 0;
  virtual std::expected<void, SessionError> consent_denied(const SessionId& session,
                                                           const DeviceId& controller) = 0;
};

// What the hosted session knows when the controller opened with `PasswordLoginStart`.
struct PasswordPhase {
  std::optional<PasswordAdmission> admission;  // none: a fresh guard of its own and no record
  DeviceId host;                               // this host's own id
  SecretBytes host_secret;                     // its identity's private key (fake_password_record)
  DeviceId controller;                         // the id the handshake authenticated
  SessionId session;
  HandshakeHash handshake_hash{};
  base::Clock::duration first_message_limit = std::chrono::seconds(15);
};

// The host's password phase: guard, challenge, finish, audit events and the refusal. Returns
// the outcome; on `Rejected` and `Locked` the refusal has been sent and recorded and the
// session ends without error. An error ends the session with it.
base::Task<std::expected<PasswordLoginOutcome, SessionError>> run_password_phase(
    LoginChannel& channel, PasswordPhase phase, Bytes request, PasswordAuditSink& audit);
// The same over a secure channel before its split.
base::Task<std::expected<PasswordLoginOutcome, SessionError>> run_password_phase(
    transport::SecureChannel& channel, PasswordPhase phase, Bytes request,
    PasswordAuditSink& audit);

// ---- Controller side ----

// The failure of `login_with_password`.
struct PasswordLoginError {
  enum class Kind { Rejected, Locked, Session };
  Kind kind = Kind::Rejected;
  std::uint32_t lockout_seconds = 0;  // Locked: the host's lockout, never 0
  SessionError session;               // Session: Timeout, Transport, UnexpectedPacket or Io

  static PasswordLoginError rejected() { return {}; }
  static PasswordLoginError locked(std::uint32_t seconds) { return {Kind::Locked, seconds, {}}; }
  static PasswordLoginError session_error(SessionError e) {
    return {Kind::Session, 0, std::move(e)};
  }

  // "the password was not accepted"; "too many failed password attempts on that computer; try
  // again in 45 seconds" (below 120 s) or "... in 3 minutes" (rounded up); else the session
  // error's own text.
  std::string display() const;
  bool operator==(const PasswordLoginError&) const = default;
};

struct ClientPasswordLogin {
  opaque::ClientLoginState state;
  Bytes request;  // 96 bytes
};
// Blinds the password and makes the login request.
std::expected<ClientPasswordLogin, transport::SecureChannelError> start_client_login(
    ByteView password);
// The blocking part (Argon2id): opens the envelope, checks the server MAC and returns the
// 64-byte login finish. "malformed login challenge" for a short or invalid challenge,
// `PasswordRejected` for every other failure.
std::expected<Bytes, transport::SecureChannelError> finish_client_login(
    const opaque::ClientLoginState& state, const SecretBytes& password, const DeviceId& host,
    HandshakeHashView handshake_hash, ByteView challenge);

struct PasswordLoginTimings {
  base::Clock::duration answer_limit = std::chrono::seconds(20);  // for the host's answer
};

// The controller's login after the handshake and before the consent request. The finish
// (Argon2id) runs on `blocking_pool`; the channel is used by nothing else meanwhile.
base::Task<std::expected<void, PasswordLoginError>> login_with_password(
    LoginChannel& channel, std::string_view password, DeviceId host, HandshakeHash handshake_hash,
    boost::asio::thread_pool& blocking_pool, PasswordLoginTimings timings = {});
// The same over a secure channel before its split.
base::Task<std::expected<void, PasswordLoginError>> login_with_password(
    transport::SecureChannel& channel, std::string_view password, DeviceId host,
    HandshakeHash handshake_hash, boost::asio::thread_pool& blocking_pool,
    PasswordLoginTimings timings = {});

}  // namespace qfh::admission
