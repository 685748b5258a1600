#include "qfh/session/password.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace qfh::session {

namespace {

using transport::SecureChannelError;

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
  auto response = opaque::create_registration_response(
      start->request, server.public_key, text_bytes(kPasswordCredentialIdentifier),
      oprf_seed.view());
  if (!response) return registration_error(response.error());
  const Bytes envelope_nonce = base::random_bytes(opaque::kNonceSize);
  auto finish = opaque::finalize_registration_request(start->state, *response,
                                                      profile_identities(host),
                                                      opaque::argon2id_key_stretch(),
                                                      envelope_nonce);
  if (!finish) return registration_error(finish.error());

  SecretBytes file(kPasswordRecordFileSize);
  std::uint8_t* out = file.data();
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(kServerSetupSize >> 8);
  out[2] = static_cast<std::uint8_t>(kServerSetupSize & 0xff);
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
  const std::size_t setup_len = (std::size_t{file[1]} << 8) | file[2];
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

std::expected<UnattendedLoginStart, SecureChannelError> unattended_login(
    const PasswordRecord* record, const DeviceId& host, HandshakeHashView handshake_hash,
    ByteView request) {
  if (request.size() < opaque::kKe1Size)
    return std::unexpected(password_error("malformed login request"));
  const ByteView ke1 = request.subspan(0, opaque::kKe1Size);
  if (!opaque::is_valid_element(ke1.subspan(0, opaque::kElementSize)) ||
      !opaque::is_valid_element(ke1.subspan(64, opaque::kElementSize)))
    return std::unexpected(password_error("malformed login request"));

  // Without a record, answer from a throwaway setup and a fake record: the challenge looks
  // like a real one, so a controller cannot tell whether a password is set.
  PasswordRecord throwaway;
  SecretBytes fake;
  if (record == nullptr) {
    opaque::KeyPair server = opaque::generate_key_pair();
    throwaway.oprf_seed = random_secret(opaque::kOprfSeedSize);
    throwaway.server_private_key = std::move(server.private_key);
    throwaway.server_public_key = server.public_key;
    throwaway.dummy_public_key = opaque::generate_key_pair().public_key;
    const SecretBytes masking_key = random_secret(opaque::kHashSize);
    Bytes fake_record = opaque::fake_record(throwaway.dummy_public_key, masking_key.view());
    fake = SecretBytes(fake_record);
    base::secure_wipe(fake_record);
  }
  const PasswordRecord& use = record ? *record : throwaway;
  const ByteView registration = record ? record->registration.view() : fake.view();

  const Bytes masking_nonce = base::random_bytes(opaque::kNonceSize);
  const Bytes server_nonce = base::random_bytes(opaque::kNonceSize);
  const SecretBytes keyshare_seed = random_secret(opaque::kSeedSize);
  auto start = opaque::server_login_start(
      {use.oprf_seed.view(), use.server_private_key.view(), use.server_public_key, registration},
      text_bytes(kPasswordCredentialIdentifier), ke1, profile_identities(host),
      opaque_login_context(handshake_hash), {masking_nonce, server_nonce, keyshare_seed.view()});
  if (!start)
    return std::unexpected(password_error("login: " + std::string(opaque::display(start.error()))));
  return UnattendedLoginStart{UnattendedLoginState{std::move(start->state)},
                              std::move(start->ke2)};
}

std::expected<void, SecureChannelError> finish_unattended_login(UnattendedLoginState state,
                                                                ByteView finish) {
  if (finish.size() < opaque::kKe3Size) return std::unexpected(password_rejected());
  if (!opaque::server_login_finish(state.server, finish.subspan(0, opaque::kKe3Size)))
    return std::unexpected(password_rejected());
  return {};
}

// ---- Controller login ----

std::expected<ClientPasswordLogin, SecureChannelError> start_client_login(ByteView password) {
  const SecretBytes blind = opaque::random_scalar();
  const Bytes nonce = base::random_bytes(opaque::kNonceSize);
  const SecretBytes seed = random_secret(opaque::kSeedSize);
  auto start = opaque::client_login_start(password, blind.view(), nonce, seed.view());
  if (!start)
    return std::unexpected(password_error("login: " + std::string(opaque::display(start.error()))));
  return ClientPasswordLogin{std::move(start->state), std::move(start->ke1)};
}

std::expected<Bytes, SecureChannelError> finish_client_login(
    const opaque::ClientLoginState& state, const SecretBytes& password, const DeviceId& host,
    HandshakeHashView handshake_hash, ByteView challenge) {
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

}  // namespace qfh::session
