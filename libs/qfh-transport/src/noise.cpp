#include "qfh/transport/noise.hpp"

#include <cstring>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qfh::transport::noise {

namespace {

NoiseError error(NoiseError::Kind kind, std::string detail = {}) {
  return NoiseError{kind, std::move(detail)};
}

const EVP_MD* blake2s() {
  static const EVP_MD* md = EVP_blake2s256();
  return md;
}

// ---- X25519 ----------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The shared secret; an all-zero result (a low-order peer key) is refused by OpenSSL.
Result<SecretBytes> dh(ByteView private_key, ByteView public_key) {
  if (private_key.size() != kDhLen || public_key.size() != kDhLen)
    return std::unexpected(error(NoiseError::Kind::Dh));
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kDhLen));
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kDhLen));
  if (!priv || !pub) return std::unexpected(error(NoiseError::Kind::Dh));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  SecretBytes out(kDhLen);
  std::size_t len = kDhLen;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDhLen)
    return std::unexpected(error(NoiseError::Kind::Dh));
  return out;
}

// ---- BLAKE2s, HMAC, HKDF -----------------------------------------------------------------

using Digest = std::array<std::uint8_t, kHashLen>;

Digest hash2(ByteView a, ByteView b) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, blake2s(), nullptr);
  if (!a.empty()) EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Digest hmac(ByteView key, ByteView data) {
  Digest out{};
  unsigned len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
       data.size(), out.data(), &len);
  return out;
}

// The framework's HKDF with two outputs: HMAC-based extract, then two expansions.
std::pair<Digest, Digest> hkdf2(ByteView chaining_key, ByteView input) {
  Digest temp = hmac(chaining_key, input);
  std::uint8_t one = 0x01;
  Digest out1 = hmac(temp, ByteView(&one, 1));
  std::array<std::uint8_t, kHashLen + 1> second{};
  std::memcpy(second.data(), out1.data(), kHashLen);
  second[kHashLen] = 0x02;
  Digest out2 = hmac(temp, second);
  base::secure_wipe(temp);
  base::secure_wipe(second);
  return {out1, out2};
}

void nonce_bytes(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// ---- keys ----------------------------------------------------------------------------------

Result<PublicKey> public_key_of(ByteView private_key) {
  if (private_key.size() != kDhLen) return std::unexpected(error(NoiseError::Kind::Input));
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kDhLen));
  PublicKey out{};
  std::size_t len = kDhLen;
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != kDhLen)
    return std::unexpected(error(NoiseError::Kind::Dh));
  return out;
}

KeyPair generate_keypair() {
  KeyPair pair;
  pair.private_key = SecretBytes(kDhLen);
  base::random_bytes(pair.private_key.span());
  // Any 32 bytes are a valid X25519 private key, so the derivation cannot fail here.
  pair.public_key = *public_key_of(pair.private_key.view());
  return pair;
}

// ---- cipher state --------------------------------------------------------------------------

struct CipherState::Impl {
  SecretBytes key;
  CipherCtxPtr enc;  // created on first use, keyed once
  CipherCtxPtr dec;
};

CipherState::CipherState() : impl_(std::make_unique<Impl>()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::initialize_key(ByteView key) {
  impl_->key = SecretBytes(key);
  impl_->enc.reset();
  impl_->dec.reset();
}

bool CipherState::has_key() const { return impl_ && impl_->key.size() == kKeyLen; }

Result<void> CipherState::encrypt_with_ad(std::uint64_t nonce, ByteView ad, ByteView plaintext,
                                          std::uint8_t* out) {
  if (!has_key())
    return std::unexpected(error(NoiseError::Kind::Prerequisite, "cipher has no key"));
  if (nonce == kReservedNonce)
    return std::unexpected(error(NoiseError::Kind::State, "nonce exhausted"));
  auto fail = [] { return std::unexpected(error(NoiseError::Kind::State, "cipher failed")); };
  if (!impl_->enc) {
    impl_->enc.reset(EVP_CIPHER_CTX_new());
    if (!impl_->enc || EVP_EncryptInit_ex(impl_->enc.get(), EVP_chacha20_poly1305(), nullptr,
                                          impl_->key.data(), nullptr) != 1) {
      impl_->enc.reset();
      return fail();
    }
  }
  EVP_CIPHER_CTX* ctx = impl_->enc.get();
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return fail();
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail();
  const std::size_t n = plaintext.size();
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(n)) != 1)
    return fail();
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out + n) != 1)
    return fail();
  return {};
}

Result<void> CipherState::decrypt_with_ad(std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                                          std::uint8_t* out) {
  if (!has_key())
    return std::unexpected(error(NoiseError::Kind::Prerequisite, "cipher has no key"));
  if (nonce == kReservedNonce)
    return std::unexpected(error(NoiseError::Kind::State, "nonce exhausted"));
  if (ciphertext.size() < kTagLen) return std::unexpected(error(NoiseError::Kind::Decrypt));
  auto fail = [] { return std::unexpected(error(NoiseError::Kind::Decrypt)); };
  std::uint8_t spare = 0;
  if (out == nullptr) out = &spare;  // an empty plaintext may come with no storage at all
  if (!impl_->dec) {
    impl_->dec.reset(EVP_CIPHER_CTX_new());
    if (!impl_->dec || EVP_DecryptInit_ex(impl_->dec.get(), EVP_chacha20_poly1305(), nullptr,
                                          impl_->key.data(), nullptr) != 1) {
      impl_->dec.reset();
      return std::unexpected(error(NoiseError::Kind::State, "cipher failed"));
    }
  }
  EVP_CIPHER_CTX* ctx = impl_->dec.get();
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  const std::size_t n = ciphertext.size() - kTagLen;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return fail();
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail();
  // The tag is set before any output is written, so `out` may overlap the ciphertext.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + n, kTagLen);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1)
    return fail();
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return fail();
  if (EVP_DecryptFinal_ex(ctx, out + n, &len) != 1) {
    base::secure_wipe(out, n);  // never leave unauthenticated plaintext behind
    return fail();
  }
  return {};
}

// ---- symmetric and handshake state ---------------------------------------------------------

namespace {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name) {
    ByteView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
                  protocol_name.size());
    if (name.size() <= kHashLen) {
      h_.fill(0);
      std::memcpy(h_.data(), name.data(), name.size());
    } else {
      h_ = hash2(name, {});
    }
    ck_ = h_;
  }
  ~SymmetricState() { base::secure_wipe(ck_); }

  void mix_key(ByteView input) {
    auto [ck, temp_k] = hkdf2(ck_, input);
    ck_ = ck;
    cipher_.initialize_key(temp_k);
    n_ = 0;
    base::secure_wipe(temp_k);
  }
  void mix_hash(ByteView data) { h_ = hash2(h_, data); }

  bool has_key() const { return cipher_.has_key(); }

  // Appends the (encrypted, once a key exists) plaintext to `out`.
  Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out) {
    std::size_t at = out.size();
    if (!cipher_.has_key()) {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
      out.resize(at + plaintext.size() + kTagLen);
      auto r = cipher_.encrypt_with_ad(n_, h_, plaintext, out.data() + at);
      if (!r) return r;
      ++n_;
    }
    mix_hash(ByteView(out.data() + at, out.size() - at));
    return {};
  }

  Result<Bytes> decrypt_and_hash(ByteView ciphertext) {
    Bytes plain;
    if (!cipher_.has_key()) {
      plain.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kTagLen) return std::unexpected(error(NoiseError::Kind::Input));
      plain.resize(ciphertext.size() - kTagLen);
      auto r = cipher_.decrypt_with_ad(n_, h_, ciphertext, plain.data());
      if (!r) return std::unexpected(r.error());
      ++n_;
    }
    mix_hash(ciphertext);
    return plain;
  }

  std::pair<CipherState, CipherState> split() {
    auto [k1, k2] = hkdf2(ck_, {});
    CipherState c1, c2;
    c1.initialize_key(k1);
    c2.initialize_key(k2);
    base::secure_wipe(k1);
    base::secure_wipe(k2);
    return {std::move(c1), std::move(c2)};
  }

  const HandshakeHash& hash() const { return h_; }

 private:
  Digest ck_{};
  HandshakeHash h_{};
  CipherState cipher_;
  std::uint64_t n_ = 0;
};

enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };

struct MessagePattern {
  Token tokens[4];
  std::size_t count;
};

// XX: -> e; <- e, ee, s, es; -> s, se
constexpr MessagePattern kXX[3] = {
    {{Token::E}, 1},
    {{Token::E, Token::EE, Token::S, Token::ES}, 4},
    {{Token::S, Token::SE}, 2},
};

}  // namespace

struct HandshakeState::Impl {
  Impl() : symmetric(kProtocolName) {}

  HandshakeRole role = HandshakeRole::Initiator;
  SymmetricState symmetric;
  SecretBytes s;  // local static private key
  PublicKey s_pub{};
  SecretBytes fixed_e;
  SecretBytes e;  // local ephemeral private key
  PublicKey e_pub{};
  std::optional<PublicKey> rs;
  std::optional<PublicKey> re;
  std::size_t next = 0;  // index of the next message pattern
  bool failed = false;   // a failed step leaves the state unusable
  bool split_done = false;

  bool my_turn() const {
    // The initiator writes the even-numbered messages.
    return (next % 2 == 0) == (role == HandshakeRole::Initiator);
  }

  Result<void> mix_dh(ByteView priv, const std::optional<PublicKey>& pub) {
    if (!pub) return std::unexpected(error(NoiseError::Kind::State, "missing remote key"));
    auto shared = dh(priv, *pub);
    if (!shared) return std::unexpected(shared.error());
    symmetric.mix_key(shared->view());
    return {};
  }

  // The DH token with this side's keys: ee, es, se as the role reads them.
  Result<void> token_dh(Token t) {
    const bool initiator = role == HandshakeRole::Initiator;
    switch (t) {
      case Token::EE:
        return mix_dh(e.view(), re);
      case Token::ES:
        return initiator ? mix_dh(e.view(), rs) : mix_dh(s.view(), re);
      case Token::SE:
        return initiator ? mix_dh(s.view(), re) : mix_dh(e.view(), rs);
      case Token::SS:
        return mix_dh(s.view(), rs);
      default:
        return std::unexpected(error(NoiseError::Kind::Pattern, "not a dh token"));
    }
  }
};

HandshakeState::HandshakeState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandshakeState::~HandshakeState() = default;
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;

Result<HandshakeState> HandshakeState::create(HandshakeRole role, ByteView static_private,
                                              ByteView prologue, ByteView fixed_ephemeral) {
  if (static_private.size() != kDhLen)
    return std::unexpected(error(NoiseError::Kind::Init, "static key must be 32 bytes"));
  if (!fixed_ephemeral.empty() && fixed_ephemeral.size() != kDhLen)
    return std::unexpected(error(NoiseError::Kind::Init, "ephemeral key must be 32 bytes"));
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->s = SecretBytes(static_private);
  auto pub = public_key_of(static_private);
  if (!pub) return std::unexpected(pub.error());
  impl->s_pub = *pub;
  if (!fixed_ephemeral.empty()) impl->fixed_e = SecretBytes(fixed_ephemeral);
  impl->symmetric.mix_hash(prologue);
  return HandshakeState(std::move(impl));
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
  Impl& st = *impl_;
  if (st.failed) return std::unexpected(error(NoiseError::Kind::State, "handshake failed earlier"));
  if (st.next >= 3) return std::unexpected(error(NoiseError::Kind::State, "handshake finished"));
  if (!st.my_turn())
    return std::unexpected(error(NoiseError::Kind::State, "not our turn to write"));
  Bytes out;
  out.reserve(kDhLen + kDhLen + kTagLen + payload.size() + kTagLen);
  auto step = [&]() -> Result<void> {
    const MessagePattern& pattern = kXX[st.next];
    for (std::size_t i = 0; i < pattern.count; ++i) {
      Token t = pattern.tokens[i];
      if (t == Token::E) {
        if (!st.fixed_e.empty()) {
          st.e = st.fixed_e;
          auto pub = public_key_of(st.e.view());
          if (!pub) return std::unexpected(pub.error());
          st.e_pub = *pub;
        } else {
          auto pair = generate_keypair();
          st.e = std::move(pair.private_key);
          st.e_pub = pair.public_key;
        }
        out.insert(out.end(), st.e_pub.begin(), st.e_pub.end());
        st.symmetric.mix_hash(st.e_pub);
      } else if (t == Token::S) {
        auto r = st.symmetric.encrypt_and_hash(st.s_pub, out);
        if (!r) return r;
      } else {
        auto r = st.token_dh(t);
        if (!r) return r;
      }
    }
    return st.symmetric.encrypt_and_hash(payload, out);
  };
  if (auto r = step(); !r) {
    st.failed = true;
    return std::unexpected(r.error());
  }
  if (out.size() > kMaxMessageLen) {
    st.failed = true;
    return std::unexpected(error(NoiseError::Kind::Input));
  }
  ++st.next;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
  Impl& st = *impl_;
  if (st.failed) return std::unexpected(error(NoiseError::Kind::State, "handshake failed earlier"));
  if (st.next >= 3) return std::unexpected(error(NoiseError::Kind::State, "handshake finished"));
  if (st.my_turn()) return std::unexpected(error(NoiseError::Kind::State, "not our turn to read"));
  if (message.size() > kMaxMessageLen) return std::unexpected(error(NoiseError::Kind::Input));
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<ByteView> {
    if (message.size() - at < n) return std::nullopt;
    ByteView v = message.subspan(at, n);
    at += n;
    return v;
  };
  auto step = [&]() -> Result<Bytes> {
    const MessagePattern& pattern = kXX[st.next];
    for (std::size_t i = 0; i < pattern.count; ++i) {
      Token t = pattern.tokens[i];
      if (t == Token::E) {
        auto v = take(kDhLen);
        if (!v) return std::unexpected(error(NoiseError::Kind::Input));
        PublicKey re{};
        std::memcpy(re.data(), v->data(), kDhLen);
        st.re = re;
        st.symmetric.mix_hash(re);
      } else if (t == Token::S) {
        auto v = take(st.symmetric.has_key() ? kDhLen + kTagLen : kDhLen);
        if (!v) return std::unexpected(error(NoiseError::Kind::Input));
        auto key = st.symmetric.decrypt_and_hash(*v);
        if (!key) return std::unexpected(key.error());
        PublicKey rs{};
        std::memcpy(rs.data(), key->data(), kDhLen);
        st.rs = rs;
      } else {
        auto r = st.token_dh(t);
        if (!r) return std::unexpected(r.error());
      }
    }
    ByteView rest = message.subspan(at);
    if (st.symmetric.has_key() && rest.size() < kTagLen)
      return std::unexpected(error(NoiseError::Kind::Input));
    return st.symmetric.decrypt_and_hash(rest);
  };
  auto payload = step();
  if (!payload) {
    st.failed = true;
    return payload;
  }
  ++st.next;
  return payload;
}

HandshakeRole HandshakeState::role() const { return impl_->role; }
bool HandshakeState::is_my_turn() const { return impl_->next < 3 && impl_->my_turn(); }
bool HandshakeState::is_finished() const { return impl_->next >= 3 && !impl_->failed; }
std::optional<PublicKey> HandshakeState::remote_static() const { return impl_->rs; }
HandshakeHash HandshakeState::handshake_hash() const { return impl_->symmetric.hash(); }

Result<TransportKeys> HandshakeState::into_transport() {
  if (!is_finished())
    return std::unexpected(error(NoiseError::Kind::State, "handshake not finished"));
  if (impl_->split_done)
    return std::unexpected(error(NoiseError::Kind::State, "handshake already split"));
  impl_->split_done = true;
  auto [c1, c2] = impl_->symmetric.split();
  TransportKeys keys;
  keys.role = impl_->role;
  keys.initiator_to_responder = std::move(c1);
  keys.responder_to_initiator = std::move(c2);
  return keys;
}

}  // namespace qfh::transport::noise
