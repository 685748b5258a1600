#include "qfh/admission/opaque.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "qfh/base/json.hpp"
#include "test_paths.hpp"

// The program's operator new and delete, so the wipe check can look into every block freed
// while it is armed: a secret still readable in freed memory was not wiped.
namespace {
std::atomic<bool> g_armed{false};
std::vector<qfh::base::Bytes>* g_needles = nullptr;
std::atomic<int> g_found{0};

void scan_freed(void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  const std::size_t n = malloc_usable_size(p);
  for (const auto& needle : *g_needles) {
    if (n >= needle.size() && memmem(p, n, needle.data(), needle.size()) != nullptr) ++g_found;
  }
}
}  // namespace

// The allocations and the release are kept out of line: where a caller sees both the malloc()
// and the free() inside them, g++ reports a mismatched release (the sanitizer build inlines more).
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too (std::stable_sort's buffer comes from one): left out, they would be
// the sanitizer's, and their blocks would reach the free() below.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  scan_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace qfh::admission::wipecheck {
// Shared with password_test.cpp, which declares the same two functions.
void arm_wipe_check(std::vector<base::Bytes> needles) {
  g_needles = new std::vector<base::Bytes>(std::move(needles));
  g_found = 0;
  g_armed.store(true, std::memory_order_release);
}
int disarm_wipe_check() {
  g_armed.store(false, std::memory_order_release);
  delete g_needles;
  g_needles = nullptr;
  return g_found.load();
}
}  // namespace qfh::admission::wipecheck

namespace qfh::admission::opaque {
namespace {

using qfh::base::Json;

Json load_vectors() {
  std::ifstream in(qfh::testing::testdata_dir() / "opaque-3dh-ristretto255-vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = qfh::base::parse_json_strict(ss.str());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? (*parsed)["vectors"] : Json::array();
}

Bytes hex(const Json& obj, const char* key) {
  auto b = qfh::base::from_hex(obj.at(key).get<std::string>());
  EXPECT_TRUE(b.has_value()) << key;
  return b ? *b : Bytes{};
}

std::string to_hex(ByteView b) { return qfh::base::to_hex(b); }
std::string to_hex(const SecretBytes& b) { return qfh::base::to_hex(b.view()); }
std::string expected_hex(const Json& obj, const char* key) {
  return obj.at(key).get<std::string>();
}

Identities identities_of(const Json& in) {
  Identities ids;
  if (in.contains("server_identity")) ids.server = hex(in, "server_identity");
  if (in.contains("client_identity")) ids.client = hex(in, "client_identity");
  return ids;
}

TEST(OpaqueVectors, RealVectorsRunRegistrationAndLogin) {
  const Json vectors = load_vectors();
  int real = 0;
  for (const auto& v : vectors) {
    if (v["config"]["Fake"] != "False") continue;
    ++real;
    SCOPED_TRACE("real vector " + std::to_string(real));
    const Json& in = v["inputs"];
    const Json& mid = v["intermediates"];
    const Json& out = v["outputs"];
    const Identities ids = identities_of(in);
    const Bytes context = hex(v["config"], "Context");
    const Bytes password = hex(in, "password");
    const Bytes cred_id = hex(in, "credential_identifier");
    const Bytes oprf_seed = hex(in, "oprf_seed");
    const Bytes server_sk = hex(in, "server_private_key");
    const Bytes server_pk = hex(in, "server_public_key");

    auto pk = public_key_of(server_sk);
    ASSERT_TRUE(pk);
    EXPECT_EQ(to_hex(*pk), to_hex(server_pk));

    // Registration.
    auto reg = create_registration_request(password, hex(in, "blind_registration"));
    ASSERT_TRUE(reg);
    EXPECT_EQ(to_hex(reg->request), expected_hex(out, "registration_request"));
    auto response = create_registration_response(reg->request, server_pk, cred_id, oprf_seed);
    ASSERT_TRUE(response);
    EXPECT_EQ(to_hex(*response), expected_hex(out, "registration_response"));
    auto upload = finalize_registration_request(reg->state, *response, ids, identity_key_stretch(),
                                                hex(in, "envelope_nonce"));
    ASSERT_TRUE(upload);
    EXPECT_EQ(to_hex(upload->record), expected_hex(out, "registration_upload"));
    EXPECT_EQ(to_hex(upload->export_key), expected_hex(out, "export_key"));
    EXPECT_EQ(to_hex(ByteView(upload->record).subspan(0, 32)),
              expected_hex(mid, "client_public_key"));
    EXPECT_EQ(to_hex(ByteView(upload->record).subspan(32, 64)), expected_hex(mid, "masking_key"));

    // Login.
    auto ke1 = client_login_start(password, hex(in, "blind_login"), hex(in, "client_nonce"),
                                  hex(in, "client_keyshare_seed"));
    ASSERT_TRUE(ke1);
    EXPECT_EQ(to_hex(ke1->ke1), expected_hex(out, "KE1"));

    const Bytes masking_nonce = hex(in, "masking_nonce");
    const Bytes server_nonce = hex(in, "server_nonce");
    const Bytes server_seed = hex(in, "server_keyshare_seed");
    auto ke2 =
        server_login_start({oprf_seed, server_sk, server_pk, upload->record}, cred_id, ke1->ke1,
                           ids, context, {masking_nonce, server_nonce, server_seed});
    ASSERT_TRUE(ke2);
    EXPECT_EQ(to_hex(ke2->ke2), expected_hex(out, "KE2"));

    auto ke3 =
        client_login_finish(ke1->state, password, ke2->ke2, ids, context, identity_key_stretch());
    ASSERT_TRUE(ke3);
    EXPECT_EQ(to_hex(ke3->ke3), expected_hex(out, "KE3"));
    EXPECT_EQ(to_hex(ke3->session_key), expected_hex(out, "session_key"));
    EXPECT_EQ(to_hex(ke3->export_key), expected_hex(out, "export_key"));

    auto session = server_login_finish(ke2->state, ke3->ke3);
    ASSERT_TRUE(session);
    EXPECT_EQ(to_hex(*session), expected_hex(out, "session_key"));

    // A flipped bit in the client MAC, the server MAC or the envelope is caught.
    Bytes bad_ke3 = ke3->ke3;
    bad_ke3[10] ^= 1;
    EXPECT_EQ(server_login_finish(ke2->state, bad_ke3).error(), Error::ClientAuthentication);
    Bytes bad_ke2 = ke2->ke2;
    bad_ke2[kKe2Size - 1] ^= 1;
    EXPECT_EQ(
        client_login_finish(ke1->state, password, bad_ke2, ids, context, identity_key_stretch())
            .error(),
        Error::ServerAuthentication);
    bad_ke2 = ke2->ke2;
    bad_ke2[100] ^= 1;  // inside the masked envelope
    EXPECT_EQ(
        client_login_finish(ke1->state, password, bad_ke2, ids, context, identity_key_stretch())
            .error(),
        Error::EnvelopeRecovery);
    // Another context (another channel) fails the server MAC.
    const Bytes other_context = {'x'};
    EXPECT_EQ(client_login_finish(ke1->state, password, ke2->ke2, ids, other_context,
                                  identity_key_stretch())
                  .error(),
              Error::ServerAuthentication);
  }
  EXPECT_EQ(real, 2);
}

// Runs the first vector's registration and login with the wipe check armed: no freed block may
// still hold the password or one of the derived secrets the vector lists.
TEST(OpaqueVectors, SecretsAreWipedBeforeTheirMemoryIsFreed) {
  const Json vectors = load_vectors();
  ASSERT_FALSE(vectors.empty());
  const Json& v = vectors[0];
  const Json& in = v["inputs"];
  const Json& mid = v["intermediates"];
  const Bytes context = hex(v["config"], "Context");
  const Bytes password = hex(in, "password");
  const Bytes cred_id = hex(in, "credential_identifier");
  const Bytes oprf_seed = hex(in, "oprf_seed");
  const Bytes server_sk = hex(in, "server_private_key");
  const Bytes server_pk = hex(in, "server_public_key");
  const Bytes blind_registration = hex(in, "blind_registration");
  const Bytes envelope_nonce = hex(in, "envelope_nonce");
  const Bytes blind_login = hex(in, "blind_login");
  const Bytes client_nonce = hex(in, "client_nonce");
  const Bytes client_seed = hex(in, "client_keyshare_seed");
  const Bytes masking_nonce = hex(in, "masking_nonce");
  const Bytes server_nonce = hex(in, "server_nonce");
  const Bytes server_seed = hex(in, "server_keyshare_seed");
  const Identities ids;
  const KeyStretch stretch = identity_key_stretch();
  std::vector<Bytes> needles{password};
  for (const char* key : {"randomized_password", "auth_key", "client_mac_key", "server_mac_key",
                          "handshake_secret", "oprf_key"})
    needles.push_back(hex(mid, key));

  wipecheck::arm_wipe_check(needles);
  bool ok = false;
  {
    auto reg = create_registration_request(password, blind_registration);
    auto response = reg ? create_registration_response(reg->request, server_pk, cred_id, oprf_seed)
                        : std::expected<Bytes, Error>(std::unexpected(Error::Crypto));
    auto upload =
        response
            ? finalize_registration_request(reg->state, *response, ids, stretch, envelope_nonce)
            : std::expected<RegistrationFinish, Error>(std::unexpected(Error::Crypto));
    auto ke1 = client_login_start(password, blind_login, client_nonce, client_seed);
    if (upload && ke1) {
      auto ke2 =
          server_login_start({oprf_seed, server_sk, server_pk, upload->record}, cred_id, ke1->ke1,
                             ids, context, {masking_nonce, server_nonce, server_seed});
      if (ke2) {
        auto ke3 = client_login_finish(ke1->state, password, ke2->ke2, ids, context, stretch);
        ok = ke3 && server_login_finish(ke2->state, ke3->ke3).has_value();
      }
    }
  }
  const int found = wipecheck::disarm_wipe_check();
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, 0) << "freed blocks still holding a secret";
}

// The check itself finds a secret that is freed without wiping.
TEST(OpaqueVectors, WipeCheckFindsAnUnwipedCopy) {
  const Bytes secret(48, 0x5a);
  std::vector<Bytes> needles{secret};
  wipecheck::arm_wipe_check(std::move(needles));
  { Bytes copy = secret; }
  { SecretBytes wiped(secret); }
  EXPECT_EQ(wipecheck::disarm_wipe_check(), 1);
}

TEST(OpaqueVectors, FakeVectorAnswersWithFakeRecord) {
  const Json vectors = load_vectors();
  int fake = 0;
  for (const auto& v : vectors) {
    if (v["config"]["Fake"] != "True") continue;
    ++fake;
    const Json& in = v["inputs"];
    const Bytes context = hex(v["config"], "Context");
    const Bytes record = fake_record(hex(in, "client_public_key"), hex(in, "masking_key"));
    ASSERT_EQ(record.size(), kRecordSize);
    auto pk = public_key_of(hex(in, "client_private_key"));
    ASSERT_TRUE(pk);
    EXPECT_EQ(to_hex(*pk), expected_hex(in, "client_public_key"));
    const Bytes oprf_seed = hex(in, "oprf_seed");
    const Bytes server_sk = hex(in, "server_private_key");
    const Bytes server_pk = hex(in, "server_public_key");
    const Bytes masking_nonce = hex(in, "masking_nonce");
    const Bytes server_nonce = hex(in, "server_nonce");
    const Bytes server_seed = hex(in, "server_keyshare_seed");
    auto ke2 = server_login_start(
        {oprf_seed, server_sk, server_pk, record}, hex(in, "credential_identifier"), hex(in, "KE1"),
        identities_of(in), context, {masking_nonce, server_nonce, server_seed});
    ASSERT_TRUE(ke2);
    EXPECT_EQ(to_hex(ke2->ke2), expected_hex(v["outputs"], "KE2"));
  }
  EXPECT_EQ(fake, 1);
}

TEST(Opaque, ElementsAndScalarsAreChecked) {
  Bytes identity(32, 0);
  EXPECT_FALSE(is_valid_element(identity));
  Bytes not_canonical(32, 0xff);
  EXPECT_FALSE(is_valid_element(not_canonical));
  EXPECT_FALSE(is_valid_element(Bytes(31, 1)));
  auto pair = generate_key_pair();
  EXPECT_TRUE(is_valid_element(pair.public_key));
  EXPECT_TRUE(is_valid_private_key(pair.private_key.view()));
  EXPECT_EQ(to_hex(*public_key_of(pair.private_key.view())), to_hex(pair.public_key));

  // The group order itself, zero and order + 1 are refused; order - 1 is accepted.
  Bytes order =
      *qfh::base::from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(is_valid_private_key(order));
  EXPECT_FALSE(is_valid_private_key(Bytes(32, 0)));
  Bytes above = order;
  above[0] += 1;
  EXPECT_FALSE(is_valid_private_key(above));
  Bytes below = order;
  below[0] -= 1;
  EXPECT_TRUE(is_valid_private_key(below));
}

TEST(Opaque, Argon2idStretchMatchesKnownOutput) {
  // Argon2id v0x13, m=65536 KiB, t=3, 16 zero salt bytes, 64-byte output, over the 64 bytes
  // 0x00..0x3f. The 4-lane value was computed with the argon2-cffi bindings; the 1-lane run is
  // checked against libsodium's independent Argon2id.
  Bytes input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  auto out = argon2id_key_stretch()(input);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_hex(*out),
            "763c05e205e6d06f9d49921578c5fc314590d8016bd8ccc98049f3da265fad5d"
            "4a27e85aaac6ac1de7cf2aeda7b8c767de0ff4e5db3ff8421d9bb3e8effb279b");

  auto one_lane = argon2id_key_stretch({.memory_kib = 65536, .passes = 3, .lanes = 1})(input);
  ASSERT_TRUE(one_lane);
  ASSERT_GE(sodium_init(), 0);
  const std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  std::array<std::uint8_t, 64> reference{};
  ASSERT_EQ(
      crypto_pwhash(reference.data(), reference.size(), reinterpret_cast<const char*>(input.data()),
                    input.size(), salt.data(), 3, 65536ull * 1024, crypto_pwhash_ALG_ARGON2ID13),
      0);
  EXPECT_EQ(to_hex(*one_lane), to_hex(reference));
}

}  // namespace
}  // namespace qfh::admission::opaque
