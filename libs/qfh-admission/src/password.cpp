#include "qfh/admission/password.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"

namespace qfh::admission {

namespace {

using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::SecureChannelError;
using transport::TransportError;

constexpr std::string_view kLogTarget = "qfh_session::host";

SecureChannelError password_error(std::string text) {
  return SecureChannelError::password(std::move(text));
}
SecureChannelError password_rejected() { return SecureChannelError::password_rejected(); }

ByteView device_bytes(const DeviceId& id) { return ByteView(id.bytes); }

ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x80 || b > 0xBF;
  }));
}

opaque::Identities profile_identities(const DeviceId& host) {
  return opaque::Identities{opaque_server_identity(host), std::nullopt};
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes out(n);
  base::random_bytes(out.span());
  return out;
}

// HKDF-SHA-512 (extract and expand, empty salt) of `secret` under one of our labels.
SecretBytes derive_secret(ByteView secret, std::string_view label, std::size_t n) {
  SecretBytes out(n);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool ok = false;
  if (ctx) {
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_end()};
    ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // Without HKDF there is no fixed secret to answer from; a fresh one still hides nothing.
  if (!ok) base::random_bytes(out.span());
  return out;
}

ChannelPayload message(ChannelMessage m) { return ChannelPayload(std::move(m)); }

// The message inside a payload, when it is one of type T.
template <class T>
const T* message_as(const ChannelPayload& payload) {
  const auto* m = std::get_if<ChannelMessage>(&payload.value);
  return m ? std::get_if<T>(&m->value) : nullptr;
}

}  // namespace

std::expected<SecretBytes, SecureChannelError> create_password_record(std::string_view password,
                                                                      const DeviceId& host) {
  if (code_points(password) < kPasswordMinChars)
    return std::unexpected(password_error("the password needs at least 10 characters"));
  if (password.size() > kPasswordMaxBytes)
    return std::unexpected(password_error("the password may have at most 1024 bytes"));

  const opaque::KeyPair server = opaque::generate_key_pair();
  const SecretBytes oprf_seed = random_secret(opaque::kOprfSeedSize);
  const opaque::Element dummy = opaque::generate_key_pair().public_key;

  const auto registration_error = [](opaque::Error e) {
    return std::unexpected(password_error("registration: " + std::string(opaque::display(e))));
  };
  const SecretBytes blind = opaque::random_scalar();
  auto start = opaque::create_registration_request(text_bytes(password), blind.view());
  if (!start) return registration_error(start.error());
  auto response = opaque::create_registration_response(start->request, server.public_key,
                                                       text_bytes(kPasswordCredentialIdentifier),
                                                       oprf_seed.view());
  if (!response) return registration_error(response.error());
  const Bytes envelope_nonce = base::random_bytes(opaque::kNonceSize);
  auto finish =
      opaque::finalize_registration_request(start->state, *response, profile_identities(host),
                                            opaque::argon2id_key_stretch(), envelope_nonce);
  if (!finish) return registration_error(finish.error());

  SecretBytes file(kPasswordRecordFileSize);
  std::uint8_t* out = file.data();
  out[0] = 1;
  base::store_be16(out + 1, static_cast<std::uint16_t>(kServerSetupSize));
  out = std::copy_n(oprf_seed.data(), opaque::kOprfSeedSize, out + 3);
  out = std::copy_n(server.private_key.data(), opaque::kScalarSize, out);
  out = std::copy(dummy.begin(), dummy.end(), out);
  std::copy(finish->record.begin(), finish->record.end(), out);
  base::secure_wipe(finish->record);
  return file;
}

std::expected<PasswordRecord, SecureChannelError> parse_password_record(ByteView file) {
  const auto malformed = [] { return std::unexpected(password_error("malformed record")); };
  if (file.size() < 3 || file[0] != 1) return malformed();
  const std::size_t setup_len = base::load_be16(file.data() + 1);
  if (file.size() <= 3 + setup_len) return malformed();
  const ByteView setup = file.subspan(3, setup_len);
  if (setup.size() < opaque::kOprfSeedSize + opaque::kScalarSize + opaque::kElementSize)
    return malformed();
  const ByteView seed = setup.subspan(0, opaque::kOprfSeedSize);
  const ByteView private_key = setup.subspan(opaque::kOprfSeedSize, opaque::kScalarSize);
  const ByteView dummy =
      setup.subspan(opaque::kOprfSeedSize + opaque::kScalarSize, opaque::kElementSize);
  auto public_key = opaque::public_key_of(private_key);
  if (!public_key || !opaque::is_valid_element(dummy)) return malformed();

  const ByteView rest = file.subspan(3 + setup_len);
  if (rest.size() < opaque::kRecordSize) return malformed();
  const ByteView registration = rest.subspan(0, opaque::kRecordSize);
  if (!opaque::is_valid_element(registration.subspan(0, opaque::kElementSize))) return malformed();

  PasswordRecord record;
  record.oprf_seed = SecretBytes(seed);
  record.server_private_key = SecretBytes(private_key);
  record.server_public_key = *public_key;
  std::copy(dummy.begin(), dummy.end(), record.dummy_public_key.begin());
  record.registration = SecretBytes(registration);
  return record;
}

Bytes opaque_server_identity(const DeviceId& device) {
  const std::string digits = base::to_hex(device_bytes(device));
  Bytes out(kServerIdentityPrefix.size() + digits.size());
  std::copy(kServerIdentityPrefix.begin(), kServerIdentityPrefix.end(), out.begin());
  std::copy(digits.begin(), digits.end(), out.begin() + kServerIdentityPrefix.size());
  return out;
}

Bytes opaque_login_context(HandshakeHashView handshake_hash) {
  Bytes out(kLoginContextSize);
  std::copy(kLoginContextLabel.begin(), kLoginContextLabel.end(), out.begin());
  std::copy(handshake_hash.begin(), handshake_hash.end(), out.begin() + kLoginContextLabel.size());
  return out;
}

std::string password_record_fingerprint(ByteView file) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(file.data(), file.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len < 16)
    return {};
  return base::to_hex(ByteView(digest.data(), 16));
}

// ---- Attempt guard ----

PasswordAttempts::Clock::duration PasswordAttempts::hold_after(std::uint32_t attempts) {
  if (attempts <= kFreeAttempts) return Clock::duration::zero();
  if (attempts > kLastDoublingAttempt) return kLongestHold;
  return kFirstHold * (1u << (attempts - kFreeAttempts - 1));
}

std::optional<PasswordAttempts::Clock::duration> PasswordAttempts::check(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (locked_until_ && *locked_until_ > now) return *locked_until_ - now;
  if (last_attempt_ && now - *last_attempt_ >= kForgetAfter) {
    locked_until_.reset();
    attempts_ = 0;
  }
  if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  last_attempt_ = now;
  if (attempts_ > kFreeAttempts) locked_until_ = now + hold_after(attempts_);
  return std::nullopt;
}

void PasswordAttempts::reset() {
  std::lock_guard lock(mutex_);
  last_attempt_.reset();
  locked_until_.reset();
  attempts_ = 0;
}

std::uint32_t lockout_seconds(PasswordAttempts::Clock::duration remaining) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  constexpr auto max = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::clamp<long long>(whole, 1, max));
}

// ---- Host login ----

PasswordRecord fake_password_record(ByteView host_secret) {
  PasswordRecord fake;
  fake.oprf_seed =
      derive_secret(host_secret, "QuillFernHarbor fake login: OPRF seed", opaque::kOprfSeedSize);
  const SecretBytes server_seed =
      derive_secret(host_secret, "QuillFernHarbor fake login: server key", opaque::kSeedSize);
  const SecretBytes dummy_seed =
      derive_secret(host_secret, "QuillFernHarbor fake login: client key", opaque::kSeedSize);
  auto server = opaque::derive_key_pair(server_seed.view(), "QuillFernHarbor fake server key");
  auto dummy = opaque::derive_key_pair(dummy_seed.view(), "QuillFernHarbor fake client key");
  // DeriveKeyPair fails only with odds below 2^-2000; a random pair then still hides nothing.
  opaque::KeyPair server_pair = server ? std::move(*server) : opaque::generate_key_pair();
  fake.server_private_key = std::move(server_pair.private_key);
  fake.server_public_key = server_pair.public_key;
  fake.dummy_public_key = dummy ? dummy->public_key : opaque::generate_key_pair().public_key;
  const SecretBytes masking_key =
      derive_secret(host_secret, "QuillFernHarbor fake login: masking key", opaque::kHashSize);
  Bytes fake_record = opaque::fake_record(fake.dummy_public_key, masking_key.view());
  fake.registration = SecretBytes(fake_record);
  base::secure_wipe(fake_record);
  return fake;
}

std::expected<UnattendedLoginStart, SecureChannelError> unattended_login(
    const PasswordRecord* record, const DeviceId& host, ByteView host_secret,
    HandshakeHashView handshake_hash, ByteView request) {
  if (request.size() < opaque::kKe1Size)
    return std::unexpected(password_error("malformed login request"));
  const ByteView ke1 = request.subspan(0, opaque::kKe1Size);
  if (!opaque::is_valid_element(ke1.subspan(0, opaque::kElementSize)) ||
      !opaque::is_valid_element(ke1.subspan(64, opaque::kElementSize)))
    return std::unexpected(password_error("malformed login request"));

  // Without a record, answer from a fake setup and record fixed for this host: the challenge
  // looks like a real one, and a repeated request gets the same answer as with a record, so a
  // controller cannot tell whether a password is set.
  PasswordRecord fake;
  if (record == nullptr) fake = fake_password_record(host_secret);
  const PasswordRecord& use = record ? *record : fake;
  const ByteView registration = use.registration.view();

  const Bytes masking_nonce = base::random_bytes(opaque::kNonceSize);
  const Bytes server_nonce = base::random_bytes(opaque::kNonceSize);
  const SecretBytes keyshare_seed = random_secret(opaque::kSeedSize);
  auto start = opaque::server_login_start(
      {use.oprf_seed.view(), use.server_private_key.view(), use.server_public_key, registration},
      text_bytes(kPasswordCredentialIdentifier), ke1, profile_identities(host),
      opaque_login_context(handshake_hash), {masking_nonce, server_nonce, keyshare_seed.view()});
  if (!start)
    return std::unexpected(password_error("login: " + std::string(opaque::display(start.error()))));
  return UnattendedLoginStart{UnattendedLoginState{std::move(start->state)}, std::move(start->ke2)};
}

std::expected<void, SecureChannelError> finish_unattended_login(UnattendedLoginState state,
                                                                ByteView finish) {
  if (finish.size() < opaque::kKe3Size) return std::unexpected(password_rejected());
  if (!opaque::server_login_finish(state.server, finish.subspan(0, opaque::kKe3Size)))
    return std::unexpected(password_rejected());
  return {};
}

// ---- Controller login ----

std::string PasswordLoginError::display() const {
  switch (kind) {
    case Kind::Rejected:
      return "the password was not accepted";
    case Kind::Locked: {
      std::string out = "too many failed password attempts on that computer; try again in ";
      if (lockout_seconds < 120) {
        return out + std::to_string(std::max<std::uint32_t>(lockout_seconds, 1)) + " seconds";
      }
      const std::uint64_t minutes = (std::uint64_t{lockout_seconds} + 59) / 60;
      return out + std::to_string(minutes) + " minutes";
    }
    case Kind::Session:
      return session.display();
  }
  return {};
}

std::expected<ClientPasswordLogin, SecureChannelError> start_client_login(ByteView password) {
  const SecretBytes blind = opaque::random_scalar();
  const Bytes nonce = base::random_bytes(opaque::kNonceSize);
  const SecretBytes seed = random_secret(opaque::kSeedSize);
  auto start = opaque::client_login_start(password, blind.view(), nonce, seed.view());
  if (!start)
    return std::unexpected(password_error("login: " + std::string(opaque::display(start.error()))));
  return ClientPasswordLogin{std::move(start->state), std::move(start->ke1)};
}

std::expected<Bytes, SecureChannelError> finish_client_login(const opaque::ClientLoginState& state,
                                                             const SecretBytes& password,
                                                             const DeviceId& host,
                                                             HandshakeHashView handshake_hash,
                                                             ByteView challenge) {
  if (challenge.size() < opaque::kKe2Size)
    return std::unexpected(password_error("malformed login challenge"));
  const ByteView ke2 = challenge.subspan(0, opaque::kKe2Size);
  if (!opaque::is_valid_element(ke2.subspan(0, opaque::kElementSize)) ||
      !opaque::is_valid_element(
          ke2.subspan(opaque::kCredentialResponseSize + opaque::kNonceSize, opaque::kElementSize)))
    return std::unexpected(password_error("malformed login challenge"));
  auto finish = opaque::client_login_finish(state, password.view(), ke2, profile_identities(host),
                                            opaque_login_context(handshake_hash),
                                            opaque::argon2id_key_stretch());
  if (!finish) return std::unexpected(password_rejected());
  return std::move(finish->ke3);
}

}  // namespace qfh::admission

namespace qfh::admission {

// ---- The phases over the channel ----

namespace {

// The blocking part of the controller's login as a callable for the blocking pool. Built
// outside the coroutine: g++ 12 mishandles lambda init-captures written inside coroutines.
std::function<std::expected<Bytes, SecureChannelError>()> finish_job(
    std::shared_ptr<opaque::ClientLoginState> state, std::shared_ptr<SecretBytes> password,
    DeviceId host, HandshakeHash handshake_hash, Bytes challenge) {
  return [state = std::move(state), password = std::move(password), host, handshake_hash,
          challenge = std::move(challenge)]() mutable {
    auto out = finish_client_login(*state, *password, host, handshake_hash, challenge);
    password.reset();
    state.reset();
    return out;
  };
}

}  // namespace

std::string_view password_login_outcome_name(PasswordLoginOutcome outcome) {
  switch (outcome) {
    case PasswordLoginOutcome::Accepted:
      return "Accepted";
    case PasswordLoginOutcome::Rejected:
      return "Rejected";
    case PasswordLoginOutcome::Locked:
      return "Locked";
  }
  return "Rejected";
}

base::Task<std::expected<PasswordLoginOutcome, SessionError>> run_password_phase(
    LoginChannel& channel, PasswordPhase phase, Bytes request, PasswordAuditSink& audit) {
  std::shared_ptr<PasswordAttempts> attempts = phase.admission && phase.admission->attempts
                                                   ? phase.admission->attempts
                                                   : std::make_shared<PasswordAttempts>();
  const std::shared_ptr<const PasswordRecord> record =
      phase.admission ? phase.admission->record : nullptr;

  PasswordLoginOutcome outcome = PasswordLoginOutcome::Rejected;
  if (auto hold = attempts->check(PasswordAttempts::Clock::now())) {
    ChannelPayload lockout =
        message(ChannelMessage::PasswordLoginResponse{{}, lockout_seconds(*hold)});
    auto sent = co_await channel.write_message(std::move(lockout));
    if (!sent) co_return std::unexpected(SessionError::transport(std::move(sent.error())));
    outcome = PasswordLoginOutcome::Locked;
  } else {
    auto start = unattended_login(record.get(), phase.host, phase.host_secret.view(),
                                  phase.handshake_hash, request);
    if (start) {
      ChannelPayload response =
          message(ChannelMessage::PasswordLoginResponse{std::move(start->challenge), 0});
      auto sent = co_await channel.write_message(std::move(response));
      if (!sent) co_return std::unexpected(SessionError::transport(std::move(sent.error())));
      auto next = co_await base::with_timeout(channel.read_message(), phase.first_message_limit);
      if (!next) co_return std::unexpected(SessionError::timeout());
      if (!*next) co_return std::unexpected(SessionError::transport(std::move(next->error())));
      const auto* finish = message_as<ChannelMessage::PasswordLoginFinish>(**next);
      if (!finish) co_return std::unexpected(SessionError::unexpected_packet());
      if (finish_unattended_login(std::move(start->state), finish->message)) {
        attempts->reset();
        outcome = PasswordLoginOutcome::Accepted;
      }
    }
    if (auto recorded = audit.password_login(phase.session, phase.controller,
                                             outcome == PasswordLoginOutcome::Accepted);
        !recorded)
      co_return std::unexpected(std::move(recorded.error()));
    if (outcome == PasswordLoginOutcome::Accepted) co_return outcome;
    // The refusal; the session ends next whether or not it arrives.
    ChannelPayload refusal = message(ChannelMessage::ConsentResult{std::nullopt});
    (void)co_await channel.write_message(std::move(refusal));
  }

  if (auto recorded = audit.consent_denied(phase.session, phase.controller); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  log::warn(kLogTarget, "unattended password login failed",
            {log::Field::plain("controller", phase.controller.display()),
             log::Field::plain("login", password_login_outcome_name(outcome))});
  co_return outcome;
}

base::Task<std::expected<void, PasswordLoginError>> login_with_password(
    LoginChannel& channel, std::string_view password, DeviceId host, HandshakeHash handshake_hash,
    boost::asio::thread_pool& blocking_pool, PasswordLoginTimings timings) {
  using E = PasswordLoginError;
  if (password.empty() || password.size() > kPasswordMaxBytes)
    co_return std::unexpected(E::rejected());
  auto secret = std::make_shared<SecretBytes>(text_bytes(password));

  auto start = start_client_login(secret->view());
  if (!start) {
    co_return std::unexpected(
        E::session_error(SessionError::io(transport::IoError::other(start.error().display()))));
  }
  ChannelPayload request = message(ChannelMessage::PasswordLoginStart{start->request});
  auto sent = co_await channel.write_message(std::move(request));
  if (!sent) co_return std::unexpected(E::session_error(SessionError::transport(sent.error())));

  auto answer = co_await base::with_timeout(channel.read_message(), timings.answer_limit);
  if (!answer) co_return std::unexpected(E::session_error(SessionError::timeout()));
  if (!*answer)
    co_return std::unexpected(E::session_error(SessionError::transport((*answer).error())));
  Bytes challenge;
  if (const auto* response = message_as<ChannelMessage::PasswordLoginResponse>(**answer)) {
    if (response->lockout_seconds != 0)
      co_return std::unexpected(E::locked(response->lockout_seconds));
    challenge = response->message;
  } else if (const auto* result = message_as<ChannelMessage::ConsentResult>(**answer);
             result && !result->granted) {
    co_return std::unexpected(E::rejected());
  } else {
    co_return std::unexpected(E::session_error(SessionError::unexpected_packet()));
  }

  // The password copy lives only as long as the blocking task.
  auto job = finish_job(std::make_shared<opaque::ClientLoginState>(std::move(start->state)),
                        std::move(secret), host, handshake_hash, std::move(challenge));
  auto finish = co_await base::run_blocking(blocking_pool, std::move(job));
  if (!finish) {
    // An empty finish, which the host refuses at once; whether it arrives does not matter.
    ChannelPayload empty = message(ChannelMessage::PasswordLoginFinish{{}});
    (void)co_await channel.write_message(std::move(empty));
    co_return std::unexpected(E::rejected());
  }
  ChannelPayload finished = message(ChannelMessage::PasswordLoginFinish{std::move(*finish)});
  sent = co_await channel.write_message(std::move(finished));
  if (!sent) co_return std::unexpected(E::session_error(SessionError::transport(sent.error())));
  co_return std::expected<void, PasswordLoginError>{};
}

base::Task<std::expected<ChannelPayload, TransportError>> SecureChannelLogin::read_message() {
  co_return co_await transport::read_message(channel_);
}

base::Task<std::expected<void, TransportError>> SecureChannelLogin::write_message(
    ChannelPayload payload) {
  co_return co_await transport::write_sealed_message(channel_, std::move(payload));
}

base::Task<std::expected<PasswordLoginOutcome, SessionError>> run_password_phase(
    transport::SecureChannel& channel, PasswordPhase phase, Bytes request,
    PasswordAuditSink& audit) {
  SecureChannelLogin login(channel);
  co_return co_await run_password_phase(static_cast<LoginChannel&>(login), std::move(phase),
                                        std::move(request), audit);
}

base::Task<std::expected<void, PasswordLoginError>> login_with_password(
    transport::SecureChannel& channel, std::string_view password, DeviceId host,
    HandshakeHash handshake_hash, boost::asio::thread_pool& blocking_pool,
    PasswordLoginTimings timings) {
  SecureChannelLogin login(channel);
  co_return co_await login_with_password(static_cast<LoginChannel&>(login), password, host,
                                         handshake_hash, blocking_pool, timings);
}

}  // namespace qfh::admission
