#include "qfh/session/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qfh::session {
namespace {

using namespace std::chrono_literals;
using Clock = PasswordAttempts::Clock;

DeviceId device(std::uint8_t first) {
  DeviceId id{};
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

std::array<std::uint8_t, 32> hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> h{};
  h.fill(fill);
  return h;
}

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

constexpr std::string_view kPassword = "correct horse battery";

// One record made with the real Argon2id profile, shared by the tests of this file.
class PasswordRecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = create_password_record(kPassword, device(0));
    ASSERT_TRUE(made) << made.error().display();
    file_ = new Bytes(made->view().begin(), made->view().end());
  }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  static const Bytes& file() { return *file_; }

  // A full login with the pure steps of both sides; true when the host admits it.
  static bool login(const PasswordRecord* record, std::string_view password,
                    const DeviceId& host_has, const DeviceId& controller_sees,
                    std::uint8_t host_hash, std::uint8_t controller_hash) {
    auto start = start_client_login(bytes_of(password));
    EXPECT_TRUE(start);
    EXPECT_EQ(start->request.size(), 96u);
    auto challenge = unattended_login(record, host_has, hash_of(host_hash), start->request);
    EXPECT_TRUE(challenge);
    EXPECT_EQ(challenge->challenge.size(), 320u);
    auto finish = finish_client_login(start->state, SecretBytes(bytes_of(password)),
                                      controller_sees, hash_of(controller_hash),
                                      challenge->challenge);
    if (!finish) {
      EXPECT_EQ(finish.error().kind, transport::SecureChannelError::Kind::PasswordRejected);
      return false;
    }
    EXPECT_EQ(finish->size(), 64u);
    return finish_unattended_login(std::move(challenge->state), *finish).has_value();
  }

  static inline Bytes* file_ = nullptr;
};

TEST(PasswordConstants, TextsHaveTheirLengths) {
  EXPECT_EQ(kPasswordCredentialIdentifier.size(), 14u);
  EXPECT_EQ(kServerIdentityPrefix.size(), 9u);
  EXPECT_EQ(kServerIdentityPrefix.back(), ':');
  EXPECT_EQ(kLoginContextLabel.size(), 38u);
  EXPECT_NE(kLoginContextLabel.find("QuillFernHarbor"), std::string_view::npos);
  EXPECT_NE(kLoginContextLabel.find("v1"), std::string_view::npos);
}

TEST(PasswordConstants, ServerIdentityAndLoginContext) {
  const Bytes id = opaque_server_identity(device(0));
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(text_of(id), std::string(kServerIdentityPrefix) + "000102030405060708090a0b0c0d0e0f");
  const Bytes id2 = opaque_server_identity(device(0xf0));
  EXPECT_EQ(text_of(ByteView(id2).subspan(9)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

  const Bytes context = opaque_login_context(hash_of(0));
  ASSERT_EQ(context.size(), 70u);
  EXPECT_EQ(text_of(ByteView(context).subspan(0, 38)), kLoginContextLabel);
  EXPECT_EQ(Bytes(context.begin() + 38, context.end()), Bytes(32, 0));
}

TEST(PasswordConstants, FingerprintIsFirstHalfOfSha256) {
  EXPECT_EQ(password_record_fingerprint(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223");
}

TEST_F(PasswordRecordTest, WrittenRecordHasItsLayout) {
  ASSERT_EQ(file().size(), 323u);
  EXPECT_EQ(file()[0], 0x01);
  EXPECT_EQ(file()[1], 0x00);
  EXPECT_EQ(file()[2], 0x80);
  auto record = parse_password_record(file());
  ASSERT_TRUE(record);
  EXPECT_EQ(base::to_hex(record->oprf_seed.view()), base::to_hex(ByteView(file()).subspan(3, 64)));
  EXPECT_EQ(base::to_hex(record->registration.view()),
            base::to_hex(ByteView(file()).subspan(131, 192)));
  const std::string fp = password_record_fingerprint(file());
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(PasswordRecordTest, LoginWorksOnlyForItsPasswordDeviceAndChannel) {
  auto record = parse_password_record(file());
  ASSERT_TRUE(record);
  EXPECT_TRUE(login(&*record, kPassword, device(0), device(0), 7, 7));
  EXPECT_FALSE(login(&*record, "correct horse battery!", device(0), device(0), 7, 7));
  // The controller authenticated another device than the one the record was made for.
  EXPECT_FALSE(login(&*record, kPassword, device(0), device(1), 7, 7));
  // The host runs under another identity than the record was made with.
  EXPECT_FALSE(login(&*record, kPassword, device(1), device(1), 7, 7));
  // Another channel: the handshake hashes differ.
  EXPECT_FALSE(login(&*record, kPassword, device(0), device(0), 7, 8));
  // No record: a real-looking challenge, and no finish succeeds.
  EXPECT_FALSE(login(nullptr, kPassword, device(0), device(0), 7, 7));
}

TEST_F(PasswordRecordTest, ParseRefusesMalformedFiles) {
  const Bytes good = file();
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  auto set_range = [](Bytes& b, std::size_t at, const Bytes& v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const Bytes order = *base::from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"two bytes", {0x01, 0x00}},
      {"version 0", with([](Bytes& b) { b[0] = 0; })},
      {"version 2", with([](Bytes& b) { b[0] = 2; })},
      {"setup of 63", with([](Bytes& b) { b[2] = 63; })},
      {"setup of 64", with([](Bytes& b) { b[2] = 64; })},
      {"setup of 127", with([](Bytes& b) { b[2] = 127; })},
      {"zero private key", with([&](Bytes& b) { set_range(b, 67, Bytes(32, 0)); })},
      {"private key equal to the order", with([&](Bytes& b) { set_range(b, 67, order); })},
      {"private key all ones", with([&](Bytes& b) { set_range(b, 67, Bytes(32, 0xff)); })},
      {"dummy key is the identity", with([&](Bytes& b) { set_range(b, 99, Bytes(32, 0)); })},
      {"dummy key not an element", with([&](Bytes& b) { set_range(b, 99, Bytes(32, 0xff)); })},
      {"client key is the identity", with([&](Bytes& b) { set_range(b, 131, Bytes(32, 0)); })},
      {"client key not an element", with([&](Bytes& b) { set_range(b, 131, Bytes(32, 0xff)); })},
      {"record of 191 bytes", Bytes(good.begin(), good.end() - 1)},
      {"nothing after the setup", Bytes(good.begin(), good.begin() + 131)},
      {"setup length equals the rest", with([](Bytes& b) { b[1] = 0x01; b[2] = 0x40; })},
  };
  for (const auto& c : cases) {
    auto parsed = parse_password_record(c.file);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().display(), "password: malformed record") << c.name;
  }
  // Sanity: the case "setup length equals the rest" really is 3 + L bytes long.
  EXPECT_EQ(good.size(), 3u + 0x140u);
}

TEST_F(PasswordRecordTest, LongerSetupAndTrailingBytesAreAccepted) {
  // L = 140: twelve extra setup bytes of any value, then the registration record.
  Bytes longer(file().begin(), file().begin() + 131);
  longer[2] = 140;
  for (int i = 0; i < 12; ++i) longer.push_back(static_cast<std::uint8_t>(0xA0 + i));
  longer.insert(longer.end(), file().begin() + 131, file().end());
  Bytes trailing = file();
  trailing.insert(trailing.end(), {1, 2, 3});
  for (const Bytes& variant : {longer, trailing}) {
    auto record = parse_password_record(variant);
    ASSERT_TRUE(record);
    EXPECT_TRUE(login(&*record, kPassword, device(0), device(0), 3, 3));
  }
}

TEST(PasswordCreate, LengthLimits) {
  struct Case {
    std::string password;
    const char* refusal;  // nullptr: accepted
  };
  std::string nine_two_byte;
  for (int i = 0; i < 9; ++i) nine_two_byte += "\xc3\xa9";  // é, 18 bytes
  std::string ten_three_byte;
  for (int i = 0; i < 10; ++i) ten_three_byte += "\xe2\x82\xac";  // €, 30 bytes
  std::string eleven_hundred_four_byte;
  for (int i = 0; i < 257; ++i) eleven_hundred_four_byte += "\xf0\x9f\x98\x80";  // 1028 bytes
  const std::vector<Case> cases = {
      {"123456789", "password: the password needs at least 10 characters"},
      {nine_two_byte, "password: the password needs at least 10 characters"},
      {" 12345678 ", nullptr},  // ten characters, spaces count and are not trimmed
      {ten_three_byte, nullptr},
      {std::string(1024, 'a'), nullptr},
      {std::string(1025, 'a'), "password: the password may have at most 1024 bytes"},
      {eleven_hundred_four_byte, "password: the password may have at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto made = create_password_record(c.password, device(9));
    if (c.refusal) {
      ASSERT_FALSE(made) << c.password.size();
      EXPECT_EQ(made.error().display(), c.refusal);
    } else {
      ASSERT_TRUE(made) << c.password.size();
      EXPECT_EQ(made->size(), 323u);
      EXPECT_TRUE(parse_password_record(made->view()));
    }
  }
}

TEST(PasswordCreate, SamePasswordGivesNewFingerprint) {
  auto a = create_password_record("0123456789", device(2));
  auto b = create_password_record("0123456789", device(2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(password_record_fingerprint(a->view()), password_record_fingerprint(b->view()));
}

TEST(PasswordHostLogin, MalformedRequestsAreRefused) {
  auto start = start_client_login(bytes_of(kPassword));
  ASSERT_TRUE(start);
  Bytes identity_blinded = start->request;
  std::fill(identity_blinded.begin(), identity_blinded.begin() + 32, 0);
  Bytes bad_keyshare = start->request;
  std::fill(bad_keyshare.begin() + 64, bad_keyshare.end(), 0xff);
  for (const Bytes& request : {Bytes{}, Bytes(start->request.begin(), start->request.end() - 1),
                               identity_blinded, bad_keyshare}) {
    auto r = unattended_login(nullptr, device(0), hash_of(1), request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "password: malformed login request");
  }
  Bytes longer = start->request;
  longer.push_back(0x55);
  auto r = unattended_login(nullptr, device(0), hash_of(1), longer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->challenge.size(), 320u);
}

TEST_F(PasswordRecordTest, FinishLengthsOnTheHost) {
  auto record = parse_password_record(file());
  ASSERT_TRUE(record);
  struct Case {
    std::size_t keep;   // bytes of the real finish sent
    std::size_t extra;  // bytes appended
    bool accepted;
  };
  for (const Case c : {Case{63, 0, false}, Case{64, 1, true}, Case{64, 0, true}, Case{0, 0, false}}) {
    auto start = start_client_login(bytes_of(kPassword));
    ASSERT_TRUE(start);
    auto challenge = unattended_login(&*record, device(0), hash_of(4), start->request);
    ASSERT_TRUE(challenge);
    auto finish = finish_client_login(start->state, SecretBytes(bytes_of(kPassword)), device(0),
                                      hash_of(4), challenge->challenge);
    ASSERT_TRUE(finish);
    Bytes sent(finish->begin(), finish->begin() + static_cast<std::ptrdiff_t>(c.keep));
    sent.insert(sent.end(), c.extra, 0xEE);
    auto done = finish_unattended_login(std::move(challenge->state), sent);
    EXPECT_EQ(done.has_value(), c.accepted) << c.keep << "+" << c.extra;
    if (!done) {
      EXPECT_EQ(done.error().display(), "the password was not accepted");
    }
  }
}

TEST(PasswordControllerLogin, MalformedChallengeIsRefused) {
  auto start = start_client_login(bytes_of(kPassword));
  ASSERT_TRUE(start);
  auto challenge = unattended_login(nullptr, device(0), hash_of(1), start->request);
  ASSERT_TRUE(challenge);
  const Bytes& good = challenge->challenge;
  Bytes identity_evaluated = good;
  std::fill(identity_evaluated.begin(), identity_evaluated.begin() + 32, 0);
  Bytes identity_keyshare = good;
  std::fill(identity_keyshare.begin() + 224, identity_keyshare.begin() + 256, 0);
  for (const Bytes& c : {Bytes(good.begin(), good.end() - 1), identity_evaluated, identity_keyshare,
                         Bytes{}}) {
    auto r = finish_client_login(start->state, SecretBytes(bytes_of(kPassword)), device(0),
                                 hash_of(1), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "password: malformed login challenge");
  }
}

TEST(PasswordAttemptsGuard, HoldSchedule) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {1, 0s},     {5, 0s},      {6, 30s},     {7, 60s},     {8, 120s},   {9, 240s},
      {10, 480s},  {11, 960s},   {12, 1920s},  {13, 3600s},  {14, 3600s}, {4294967295u, 3600s},
  };
  for (auto [count, hold] : table) EXPECT_EQ(PasswordAttempts::hold_after(count), hold) << count;

  const std::vector<std::pair<Clock::duration, std::uint32_t>> shown = {
      {400ms, 1}, {1ms, 1}, {29900ms, 29}, {30s, 30}, {std::chrono::hours(2000000), 4294967295u}};
  for (auto [remaining, seconds] : shown) EXPECT_EQ(lockout_seconds(remaining), seconds);
}

TEST(PasswordAttemptsGuard, AttemptsInVirtualTime) {
  struct Step {
    std::int64_t at_ms;
    std::int64_t held_ms;  // -1: the attempt goes ahead
    const char* why;
  };
  constexpr std::int64_t day = 86400000;
  const std::vector<Step> steps = {
      {0, -1, "1st"}, {1000, -1, "2nd"}, {2000, -1, "3rd"}, {3000, -1, "4th"}, {4000, -1, "5th"},
      {5000, -1, "6th goes ahead and sets 30 s"},
      {5100, 29900, "7th held, 29.9 s left"},
      {34600, 400, "held, 0.4 s left; held attempts do not lengthen the hold"},
      {35000, -1, "7th counted, sets 60 s"},
      {94999, 1, "held just before the end"},
      {95000, -1, "8th, 120 s"},
      {215000, -1, "9th, 240 s"},
      {455000, -1, "10th, 480 s"},
      {935000, -1, "11th, 960 s"},
      {1895000, -1, "12th, 1920 s"},
      {1896000, 1919000, "held for the 1920 s hold"},
      {3815000, -1, "13th, one hour"},
      {7415000, -1, "14th, still one hour"},
      {7416000, 3599000, "held for the capped hold"},
      {7415000 + day - 1, -1, "hold over, less than 24 h: 15th, one hour"},
      {7415000 + day - 1 + 1000, 3599000, "held"},
      {7415000 + 2 * day, -1, "24 h after the last counted attempt: count starts again"},
      {7415000 + 2 * day + 1, -1, "2nd"},
      {7415000 + 2 * day + 2, -1, "3rd"},
      {7415000 + 2 * day + 3, -1, "4th"},
      {7415000 + 2 * day + 4, -1, "5th"},
      {7415000 + 2 * day + 5, -1, "6th"},
      {7415000 + 2 * day + 6, 29999, "7th held again for 30 s"},
  };
  PasswordAttempts guard;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  for (const auto& s : steps) {
    auto held = guard.check(t0 + std::chrono::milliseconds(s.at_ms));
    if (s.held_ms < 0) {
      EXPECT_FALSE(held) << s.why;
    } else {
      ASSERT_TRUE(held) << s.why;
      EXPECT_EQ(*held, std::chrono::milliseconds(s.held_ms)) << s.why;
    }
  }
}

TEST(PasswordAttemptsGuard, ResetForgetsTheCount) {
  PasswordAttempts guard;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(5);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(guard.check(t0 + std::chrono::seconds(i)));
  EXPECT_TRUE(guard.check(t0 + 7s));
  guard.reset();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(guard.check(t0 + 8s + std::chrono::seconds(i))) << i;
  EXPECT_TRUE(guard.check(t0 + 20s));
}

}  // namespace
}  // namespace qfh::session
