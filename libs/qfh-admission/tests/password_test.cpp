#include "qfh/admission/password.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "qfh/base/log.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"
#include "log_capture.hpp"

namespace qfh::admission {
// Defined in opaque_test.cpp: counts freed heap blocks that still hold one of the needles.
namespace wipecheck {
void arm_wipe_check(std::vector<base::Bytes> needles);
int disarm_wipe_check();
}  // namespace wipecheck

namespace {

using namespace std::chrono_literals;
using Clock = PasswordAttempts::Clock;

DeviceId device(std::uint8_t first) {
  DeviceId id{};
  for (std::size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(first + i);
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

// The host identity's private key, as the host's login gets it.
const Bytes kHostSecret(32, 0x42);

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
    auto challenge =
        unattended_login(record, host_has, kHostSecret, hash_of(host_hash), start->request);
    EXPECT_TRUE(challenge);
    EXPECT_EQ(challenge->challenge.size(), 320u);
    auto finish =
        finish_client_login(start->state, SecretBytes(bytes_of(password)), controller_sees,
                            hash_of(controller_hash), challenge->challenge);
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
  const Bytes order =
      *base::from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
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
      {"setup length equals the rest", with([](Bytes& b) {
         b[1] = 0x01;
         b[2] = 0x40;
       })},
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
    auto r = unattended_login(nullptr, device(0), kHostSecret, hash_of(1), request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "password: malformed login request");
  }
  Bytes longer = start->request;
  longer.push_back(0x55);
  auto r = unattended_login(nullptr, device(0), kHostSecret, hash_of(1), longer);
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
  for (const Case c :
       {Case{63, 0, false}, Case{64, 1, true}, Case{64, 0, true}, Case{0, 0, false}}) {
    auto start = start_client_login(bytes_of(kPassword));
    ASSERT_TRUE(start);
    auto challenge = unattended_login(&*record, device(0), kHostSecret, hash_of(4), start->request);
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

// A repeated request gets the same evaluated element with a record and without one, so two
// attempts do not tell whether a password is set; the fake setup is fixed per host secret.
TEST_F(PasswordRecordTest, RepeatedRequestsAnswerAlikeWithAndWithoutARecord) {
  auto record = parse_password_record(file());
  ASSERT_TRUE(record);
  auto start = start_client_login(bytes_of(kPassword));
  ASSERT_TRUE(start);
  auto evaluated = [&](const PasswordRecord* r, ByteView secret) {
    auto challenge = unattended_login(r, device(0), secret, hash_of(1), start->request);
    EXPECT_TRUE(challenge);
    return challenge ? Bytes(challenge->challenge.begin(), challenge->challenge.begin() + 32)
                     : Bytes{};
  };
  const Bytes other_secret(32, 0x43);
  for (const PasswordRecord* r : {static_cast<const PasswordRecord*>(nullptr),
                                  static_cast<const PasswordRecord*>(&*record)}) {
    SCOPED_TRACE(r ? "with a record" : "without a record");
    const Bytes first = evaluated(r, kHostSecret);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(evaluated(r, kHostSecret), first);
  }
  // Another host answers from another fake setup.
  EXPECT_NE(evaluated(nullptr, other_secret), evaluated(nullptr, kHostSecret));
  EXPECT_NE(evaluated(nullptr, kHostSecret), evaluated(&*record, kHostSecret));

  const PasswordRecord a = fake_password_record(kHostSecret), b = fake_password_record(kHostSecret);
  EXPECT_EQ(a.server_public_key, b.server_public_key);
  EXPECT_EQ(a.dummy_public_key, b.dummy_public_key);
  EXPECT_EQ(text_of(a.oprf_seed.view()), text_of(b.oprf_seed.view()));
  EXPECT_EQ(text_of(a.registration.view()), text_of(b.registration.view()));
  EXPECT_EQ(opaque::public_key_of(a.server_private_key.view()).value(), a.server_public_key);
  EXPECT_NE(fake_password_record(other_secret).server_public_key, a.server_public_key);

  // Without a record the login still fails, whatever password is typed.
  EXPECT_FALSE(login(nullptr, kPassword, device(0), device(0), 1, 1));
}

TEST(PasswordControllerLogin, MalformedChallengeIsRefused) {
  auto start = start_client_login(bytes_of(kPassword));
  ASSERT_TRUE(start);
  auto challenge = unattended_login(nullptr, device(0), kHostSecret, hash_of(1), start->request);
  ASSERT_TRUE(challenge);
  const Bytes& good = challenge->challenge;
  Bytes identity_evaluated = good;
  std::fill(identity_evaluated.begin(), identity_evaluated.begin() + 32, 0);
  Bytes identity_keyshare = good;
  std::fill(identity_keyshare.begin() + 224, identity_keyshare.begin() + 256, 0);
  for (const Bytes& c :
       {Bytes(good.begin(), good.end() - 1), identity_evaluated, identity_keyshare, Bytes{}}) {
    auto r = finish_client_login(start->state, SecretBytes(bytes_of(kPassword)), device(0),
                                 hash_of(1), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "password: malformed login challenge");
  }
}

TEST(PasswordAttemptsGuard, HoldSchedule) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {1, 0s},    {5, 0s},    {6, 30s},    {7, 60s},    {8, 120s},   {9, 240s},
      {10, 480s}, {11, 960s}, {12, 1920s}, {13, 3600s}, {14, 3600s}, {4294967295u, 3600s},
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
      {0, -1, "1st"},
      {1000, -1, "2nd"},
      {2000, -1, "3rd"},
      {3000, -1, "4th"},
      {4000, -1, "5th"},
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

TEST(PasswordLoginErrorText, Texts) {
  const std::string locked = "too many failed password attempts on that computer; try again in ";
  const std::vector<std::pair<PasswordLoginError, std::string>> table = {
      {PasswordLoginError::rejected(), "the password was not accepted"},
      {PasswordLoginError::locked(45), locked + "45 seconds"},
      {PasswordLoginError::locked(1), locked + "1 seconds"},
      {PasswordLoginError::locked(119), locked + "119 seconds"},
      {PasswordLoginError::locked(120), locked + "2 minutes"},
      {PasswordLoginError::locked(121), locked + "3 minutes"},
      {PasswordLoginError::locked(1920), locked + "32 minutes"},
      {PasswordLoginError::locked(3600), locked + "60 minutes"},
      {PasswordLoginError::locked(4294967295u), locked + "71582789 minutes"},
      {PasswordLoginError::session_error(SessionError::timeout()),
       "timed out waiting for the peer"},
      {PasswordLoginError::session_error(SessionError::unexpected_packet()),
       "unexpected packet from peer"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.display(), text);
}

// ---- The phases over a channel ----

using transport::ChannelMessage;
using transport::ChannelPayload;
using transport::TransportError;
namespace asio = boost::asio;

// One end of an in-process message pipe. Every payload travels in its encoded wire form and is
// decoded on arrival, as on a real channel; closing makes reads on both ends fail with Closed.
class PipeEnd : public LoginChannel {
 public:
  PipeEnd(std::shared_ptr<base::BoundedQueue<Bytes>> in,
          std::shared_ptr<base::BoundedQueue<Bytes>> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  base::Task<std::expected<ChannelPayload, TransportError>> read_message() override {
    auto bytes = co_await in_->receive();
    if (!bytes) co_return std::unexpected(TransportError::closed());
    co_return transport::decode_payload(*bytes);
  }
  base::Task<std::expected<void, TransportError>> write_message(ChannelPayload payload) override {
    Bytes encoded;
    transport::encode_payload(payload, encoded);
    if (!co_await out_->send(std::move(encoded)))
      co_return std::unexpected(TransportError::closed());
    std::lock_guard lock(mutex_);
    written_.push_back(std::move(payload));
    co_return std::expected<void, TransportError>{};
  }
  void close() {
    in_->close();
    out_->close();
  }
  std::vector<ChannelPayload> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::shared_ptr<base::BoundedQueue<Bytes>> in_, out_;
  std::mutex mutex_;
  std::vector<ChannelPayload> written_;
};

struct Pipe {
  explicit Pipe(base::Executor ex)
      : up(std::make_shared<base::BoundedQueue<Bytes>>(ex, 8)),
        down(std::make_shared<base::BoundedQueue<Bytes>>(ex, 8)),
        controller(down, up),
        host(up, down) {}
  std::shared_ptr<base::BoundedQueue<Bytes>> up, down;
  PipeEnd controller;
  PipeEnd host;
};

struct RecordingAudit : PasswordAuditSink {
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<SessionError> fail_with;

  std::expected<void, SessionError> password_login(const SessionId&, const DeviceId& controller,
                                                   bool accepted) override {
    return note(std::string("PasswordLogin ") + (accepted ? "accepted " : "refused ") +
                controller.display());
  }
  std::expected<void, SessionError> consent_denied(const SessionId&,
                                                   const DeviceId& controller) override {
    return note("ConsentDenied " + controller.display());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

 private:
  std::expected<void, SessionError> note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
};

// Warnings and errors.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("warn") {}
};

template <class T>
T wait(std::future<T>& future) {
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();  // the task still refers to this test's objects
  }
  return future.get();
}

template <class T>
T run_on(base::Runtime& rt, base::Task<T> task) {
  auto future =
      asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  return wait(future);
}

template <class T>
const T* as(const ChannelPayload& p) {
  const auto* m = std::get_if<ChannelMessage>(&p.value);
  return m ? std::get_if<T>(&m->value) : nullptr;
}

bool is_refusal(const ChannelPayload& p) {
  const auto* r = as<ChannelMessage::ConsentResult>(p);
  return r && !r->granted;
}

ChannelPayload msg(ChannelMessage m) { return ChannelPayload(std::move(m)); }

using HostResult = std::expected<PasswordLoginOutcome, SessionError>;
using ControllerResult = std::expected<void, PasswordLoginError>;

const std::string kController = "404142434445464748494a4b4c4d4e4f";
const std::string kLoginWarning =
    "WARN qfh_session::host: unattended password login failed controller=" + kController +
    " login=";

class PasswordPhaseTest : public PasswordRecordTest {
 protected:
  PasswordPhaseTest() : rt_(2, 2) {
    record_ = std::make_shared<const PasswordRecord>(*parse_password_record(file()));
    attempts_ = std::make_shared<PasswordAttempts>();
    fresh_pipe();
  }
  void fresh_pipe() { pipe_ = std::make_unique<Pipe>(rt_.executor()); }

  PasswordPhase phase(bool with_record = true) {
    PasswordPhase p;
    p.admission = PasswordAdmission{attempts_, with_record ? record_ : nullptr};
    p.host = device(0);
    p.host_secret = SecretBytes(kHostSecret);
    p.controller = device(0x40);
    p.session = SessionId::random();
    p.handshake_hash = hash_of(5);
    p.first_message_limit = 5s;
    return p;
  }

  // The host reads the first message as the hosted session does, then runs the phase.
  static base::Task<HostResult> host_side(Pipe& pipe, PasswordPhase p, RecordingAudit& audit) {
    auto first = co_await pipe.host.read_message();
    if (!first) co_return std::unexpected(SessionError::transport(first.error()));
    const auto* start = as<ChannelMessage::PasswordLoginStart>(*first);
    if (!start) co_return std::unexpected(SessionError::unexpected_packet());
    co_return co_await run_password_phase(pipe.host, std::move(p), start->message, audit);
  }
  std::future<HostResult> start_host(PasswordPhase p) {
    return asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                          host_side(*pipe_, std::move(p), audit_), asio::use_future);
  }

  std::pair<HostResult, ControllerResult> both(PasswordPhase p, std::string_view password,
                                               DeviceId host_seen, std::uint8_t hash) {
    auto host = start_host(std::move(p));
    auto controller = run_on(rt_, login_with_password(pipe_->controller, password, host_seen,
                                                      hash_of(hash), rt_.blocking_pool()));
    return {wait(host), controller};
  }

  // Controller steps driven from the test thread.
  void send(ChannelMessage m) {
    ASSERT_TRUE(run_on(rt_, pipe_->controller.write_message(msg(std::move(m)))));
  }
  ChannelPayload receive() {
    auto r = run_on(rt_, pipe_->controller.read_message());
    EXPECT_TRUE(r);
    return r ? *r : ChannelPayload{};
  }

  base::Runtime rt_;
  std::unique_ptr<Pipe> pipe_;
  RecordingAudit audit_;
  std::shared_ptr<const PasswordRecord> record_;
  std::shared_ptr<PasswordAttempts> attempts_;
};

TEST_F(PasswordPhaseTest, RightPasswordIsAdmittedAndResetsTheGuard) {
  LogCapture log;
  const auto now = PasswordAttempts::Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(attempts_->check(now));
  auto [host, controller] = both(phase(), kPassword, device(0), 5);
  ASSERT_TRUE(controller) << controller.error().display();
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(*host, PasswordLoginOutcome::Accepted);
  EXPECT_EQ(audit_.seen(), std::vector<std::string>{"PasswordLogin accepted " + kController});
  // The login was the sixth attempt, which sets a hold; the success cleared it.
  EXPECT_FALSE(attempts_->check(PasswordAttempts::Clock::now()));

  const auto sent = pipe_->controller.written();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(as<ChannelMessage::PasswordLoginStart>(sent[0])->message.size(), 96u);
  EXPECT_EQ(as<ChannelMessage::PasswordLoginFinish>(sent[1])->message.size(), 64u);
  const auto answered = pipe_->host.written();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(as<ChannelMessage::PasswordLoginResponse>(answered[0])->message.size(), 320u);
  EXPECT_EQ(as<ChannelMessage::PasswordLoginResponse>(answered[0])->lockout_seconds, 0u);
  ASSERT_TRUE(log.installed());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PasswordPhaseTest, FailedLoginsSendAnEmptyFinishAndAreRefused) {
  struct Case {
    const char* name;
    std::string password;
    DeviceId host_seen;
    std::uint8_t controller_hash;
    bool with_record;
  };
  const std::vector<Case> cases = {
      {"wrong password", "correct horse battery staple", device(0), 5, true},
      {"another host id", std::string(kPassword), device(1), 5, true},
      {"another handshake hash", std::string(kPassword), device(0), 6, true},
      {"no password set", std::string(kPassword), device(0), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    fresh_pipe();
    audit_.events.clear();
    auto [host, controller] =
        both(phase(c.with_record), c.password, c.host_seen, c.controller_hash);
    ASSERT_FALSE(controller);
    EXPECT_EQ(controller.error(), PasswordLoginError::rejected());
    ASSERT_TRUE(host) << host.error().display();
    EXPECT_EQ(*host, PasswordLoginOutcome::Rejected);
    EXPECT_EQ(audit_.seen(), (std::vector<std::string>{"PasswordLogin refused " + kController,
                                                       "ConsentDenied " + kController}));
    const auto sent = pipe_->controller.written();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(as<ChannelMessage::PasswordLoginFinish>(sent[1])->message.empty());
    const auto answered = pipe_->host.written();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(as<ChannelMessage::PasswordLoginResponse>(answered[0])->message.size(), 320u);
    EXPECT_TRUE(is_refusal(answered[1]));
    ASSERT_TRUE(log.installed());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(kLoginWarning + "Rejected"), std::string::npos) << lines[0];
  }
}

TEST_F(PasswordPhaseTest, FinishOf63BytesIsRefusedAnd65Accepted) {
  for (const std::size_t length : {63u, 65u}) {
    SCOPED_TRACE(length);
    fresh_pipe();
    audit_.events.clear();
    auto host = start_host(phase());
    auto start = start_client_login(bytes_of(kPassword));
    ASSERT_TRUE(start);
    send(ChannelMessage::PasswordLoginStart{start->request});
    const ChannelPayload answer = receive();
    const auto* response = as<ChannelMessage::PasswordLoginResponse>(answer);
    ASSERT_TRUE(response);
    auto finish = finish_client_login(start->state, SecretBytes(bytes_of(kPassword)), device(0),
                                      hash_of(5), response->message);
    ASSERT_TRUE(finish);
    finish->resize(length, 0x77);
    send(ChannelMessage::PasswordLoginFinish{*finish});
    auto outcome = wait(host);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
              length == 65 ? PasswordLoginOutcome::Accepted : PasswordLoginOutcome::Rejected);
    if (length == 63) {
      EXPECT_TRUE(is_refusal(receive()));
    }
  }
}

TEST_F(PasswordPhaseTest, HeldAttemptIsAnsweredWithALockout) {
  LogCapture log;
  const auto now = PasswordAttempts::Clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(attempts_->check(now));
  auto [host, controller] = both(phase(), kPassword, device(0), 5);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, PasswordLoginOutcome::Locked);
  ASSERT_FALSE(controller);
  ASSERT_EQ(controller.error().kind, PasswordLoginError::Kind::Locked);
  EXPECT_GE(controller.error().lockout_seconds, 1u);
  EXPECT_LE(controller.error().lockout_seconds, 30u);
  const auto answered = pipe_->host.written();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_TRUE(as<ChannelMessage::PasswordLoginResponse>(answered[0])->message.empty());
  EXPECT_EQ(pipe_->controller.written().size(), 1u);  // no finish after a lockout
  EXPECT_EQ(audit_.seen(), std::vector<std::string>{"ConsentDenied " + kController});
  ASSERT_TRUE(log.installed());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(kLoginWarning + "Locked"), std::string::npos) << lines[0];
  // The held attempt was not counted: the hold is still the 30 s one of the sixth attempt.
  auto remaining = attempts_->check(now + 29s);
  ASSERT_TRUE(remaining);
  EXPECT_EQ(*remaining, 1s);
}

TEST_F(PasswordPhaseTest, MalformedRequestCountsAndIsRefusedSilently) {
  const auto now = PasswordAttempts::Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(attempts_->check(now));
  for (const std::size_t length : {0u, 95u}) {
    SCOPED_TRACE(length);
    fresh_pipe();
    audit_.events.clear();
    auto host = start_host(phase());
    send(ChannelMessage::PasswordLoginStart{Bytes(length, 0x11)});
    EXPECT_TRUE(is_refusal(receive()));
    auto outcome = wait(host);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PasswordLoginOutcome::Rejected);
    EXPECT_EQ(audit_.seen(), (std::vector<std::string>{"PasswordLogin refused " + kController,
                                                       "ConsentDenied " + kController}));
  }
  // Both counted: this is the seventh check, held by the sixth attempt's hold.
  EXPECT_TRUE(attempts_->check(PasswordAttempts::Clock::now()));
}

TEST_F(PasswordPhaseTest, WaitingForTheFinishEndsTheSession) {
  struct Case {
    const char* name;
    std::optional<ChannelMessage> instead;  // none: send nothing
    bool close;
    SessionError expected;
  };
  const std::vector<Case> cases = {
      {"nothing in time", std::nullopt, false, SessionError::timeout()},
      {"a consent request", ChannelMessage::ConsentRequest{device(0x40), {}}, false,
       SessionError::unexpected_packet()},
      {"a ping", ChannelMessage::Ping{1}, false, SessionError::unexpected_packet()},
      {"the channel closes", std::nullopt, true, SessionError::transport(TransportError::closed())},
  };
  int counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pipe();
    audit_.events.clear();
    PasswordPhase p = phase();
    p.first_message_limit = 100ms;
    auto host = start_host(std::move(p));
    auto start = start_client_login(bytes_of(kPassword));
    ASSERT_TRUE(start);
    send(ChannelMessage::PasswordLoginStart{start->request});
    ++counted;
    EXPECT_TRUE(as<ChannelMessage::PasswordLoginResponse>(receive()));
    if (c.instead) send(*c.instead);
    if (c.close) pipe_->controller.close();
    auto outcome = wait(host);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected) << outcome.error().display();
    EXPECT_TRUE(audit_.seen().empty());
  }
  // Every attempt stayed counted: the sixth check goes ahead, the seventh is held.
  EXPECT_EQ(counted, 4);
  const auto now = PasswordAttempts::Clock::now();
  EXPECT_FALSE(attempts_->check(now));
  EXPECT_FALSE(attempts_->check(now));
  EXPECT_TRUE(attempts_->check(now));
}

TEST_F(PasswordPhaseTest, AuditFailureEndsTheSessionWithIt) {
  audit_.fail_with = SessionError::audit("activity log is unavailable");
  auto [host, controller] = both(phase(), "wrong password here", device(0), 5);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().display(), "activity log is unavailable");
  EXPECT_EQ(audit_.seen().size(), 1u);  // nothing after the failed record
  EXPECT_FALSE(controller);
}

TEST_F(PasswordPhaseTest, NoAdmissionUsesAFreshGuardAndNoRecord) {
  PasswordPhase p = phase();
  p.admission.reset();
  auto [host, controller] = both(std::move(p), kPassword, device(0), 5);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, PasswordLoginOutcome::Rejected);
  EXPECT_EQ(controller.error(), PasswordLoginError::rejected());
  // The shared guard was not touched.
  const auto now = PasswordAttempts::Clock::now();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(attempts_->check(now)) << i;
}

// The controller against scripted host answers.
TEST_F(PasswordPhaseTest, ControllerAnswersTable) {
  struct Case {
    const char* name;
    std::optional<ChannelPayload> answer;  // none: no answer
    bool close;
    PasswordLoginError expected;
    bool sends_empty_finish;
  };
  transport::Permissions granted;
  granted.view_screen = true;
  transport::Chunk chunk;
  chunk.data = {1, 2, 3};
  using E = PasswordLoginError;
  const std::vector<Case> cases = {
      {"lockout 45", msg(ChannelMessage::PasswordLoginResponse{{}, 45}), false, E::locked(45),
       false},
      {"lockout 1920 with bytes", msg(ChannelMessage::PasswordLoginResponse{Bytes(320, 1), 1920}),
       false, E::locked(1920), false},
      {"refusal", msg(ChannelMessage::ConsentResult{std::nullopt}), false, E::rejected(), false},
      {"grant", msg(ChannelMessage::ConsentResult{granted}), false,
       E::session_error(SessionError::unexpected_packet()), false},
      {"pong", msg(ChannelMessage::Pong{1}), false,
       E::session_error(SessionError::unexpected_packet()), false},
      {"hello", msg(ChannelMessage::Hello::current(device(0))), false,
       E::session_error(SessionError::unexpected_packet()), false},
      {"a chunk", ChannelPayload(chunk), false, E::session_error(SessionError::unexpected_packet()),
       false},
      {"no answer", std::nullopt, false, E::session_error(SessionError::timeout()), false},
      {"channel closed", std::nullopt, true,
       E::session_error(SessionError::transport(TransportError::closed())), false},
      {"challenge of 319 bytes", msg(ChannelMessage::PasswordLoginResponse{Bytes(319, 1), 0}),
       false, E::rejected(), true},
      {"challenge with the identity as evaluated element",
       msg(ChannelMessage::PasswordLoginResponse{Bytes(320, 0), 0}), false, E::rejected(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pipe();
    auto controller =
        asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                       login_with_password(pipe_->controller, kPassword, device(0), hash_of(5),
                                           rt_.blocking_pool(), PasswordLoginTimings{100ms}),
                       asio::use_future);
    auto request = run_on(rt_, pipe_->host.read_message());
    ASSERT_TRUE(request);
    ASSERT_TRUE(as<ChannelMessage::PasswordLoginStart>(*request));
    if (c.answer) {
      ASSERT_TRUE(run_on(rt_, pipe_->host.write_message(*c.answer)));
    }
    if (c.close) pipe_->host.close();
    auto result = wait(controller);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().display();
    const auto sent = pipe_->controller.written();
    ASSERT_EQ(sent.size(), c.sends_empty_finish ? 2u : 1u);
    if (c.sends_empty_finish) {
      const auto* finish = as<ChannelMessage::PasswordLoginFinish>(sent[1]);
      ASSERT_TRUE(finish);
      EXPECT_TRUE(finish->message.empty());
    }
  }
}

TEST_F(PasswordPhaseTest, PasswordCopiesAreWipedAfterUse) {
  std::vector<Bytes> needles{Bytes(kPassword.begin(), kPassword.end())};
  wipecheck::arm_wipe_check(std::move(needles));
  {
    auto made = create_password_record(kPassword, device(0));
    EXPECT_TRUE(made);
    auto [host, controller] = both(phase(), kPassword, device(0), 5);
    EXPECT_TRUE(controller);
    EXPECT_TRUE(host);
    fresh_pipe();
    auto [host2, wrong] = both(phase(), kPassword, device(1), 5);  // the finish fails
    EXPECT_FALSE(wrong);
  }
  EXPECT_EQ(wipecheck::disarm_wipe_check(), 0) << "freed blocks still holding the password";
}

TEST_F(PasswordPhaseTest, ControllerRefusesUnusablePasswordsBeforeSending) {
  for (const std::string& password : {std::string(), std::string(1025, 'x')}) {
    auto result = run_on(rt_, login_with_password(pipe_->controller, password, device(0),
                                                  hash_of(5), rt_.blocking_pool()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PasswordLoginError::rejected());
  }
  EXPECT_TRUE(pipe_->controller.written().empty());
}

// Both phases over real secure channels: a Noise handshake on a local socket pair, then the
// login with the ids and the handshake hash the channel authenticated.
class SecureChannelLoginTest : public ::testing::Test {
 protected:
  SecureChannelLoginTest() : rt_(2, 2) {}

  static base::Task<std::expected<transport::SecureChannel, TransportError>> open(
      asio::local::stream_protocol::socket socket, const transport::Identity& identity,
      bool initiator) {
    auto stream = transport::make_unix_stream(std::move(socket));
    if (initiator) co_return co_await transport::secure_handshake(std::move(stream), identity);
    co_return co_await transport::respond_handshake(std::move(stream), identity);
  }

  static base::Task<HostResult> host_side(transport::SecureChannel& channel, PasswordPhase p,
                                          RecordingAudit& audit) {
    auto first = co_await transport::read_message(channel);
    if (!first) co_return std::unexpected(SessionError::transport(first.error()));
    const auto* start = as<ChannelMessage::PasswordLoginStart>(*first);
    if (!start) co_return std::unexpected(SessionError::unexpected_packet());
    Bytes request = start->message;
    co_return co_await run_password_phase(channel, std::move(p), std::move(request), audit);
  }

  std::pair<HostResult, ControllerResult> login(const transport::Identity& host_identity,
                                                std::string_view password) {
    asio::local::stream_protocol::socket a(rt_.context()), b(rt_.context());
    asio::local::connect_pair(a, b);
    const transport::Identity controller_identity = transport::Identity::generate();
    auto host_open = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                                    open(std::move(b), host_identity, false), asio::use_future);
    auto controller_channel = run_on(rt_, open(std::move(a), controller_identity, true));
    auto host_channel = wait(host_open);
    EXPECT_TRUE(controller_channel && host_channel);
    if (!controller_channel || !host_channel) return {};
    EXPECT_EQ(controller_channel->handshake_hash, host_channel->handshake_hash);

    PasswordPhase p;
    p.admission = PasswordAdmission{std::make_shared<PasswordAttempts>(), record_};
    p.host = host_identity.device_id();
    p.host_secret = SecretBytes(host_identity.private_key());
    p.controller = host_channel->peer;
    p.session = SessionId::random();
    p.handshake_hash = host_channel->handshake_hash;
    auto host = asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                               host_side(*host_channel, std::move(p), audit_), asio::use_future);
    auto controller =
        run_on(rt_, login_with_password(*controller_channel, password, controller_channel->peer,
                                        controller_channel->handshake_hash, rt_.blocking_pool()));
    return {wait(host), controller};
  }

  base::Runtime rt_;
  RecordingAudit audit_;
  std::shared_ptr<const PasswordRecord> record_;
};

TEST_F(SecureChannelLoginTest, LoginOverAHandshakenChannel) {
  // A record for the host's real identity.
  const transport::Identity host_identity = transport::Identity::generate();
  auto made = create_password_record(kPassword, host_identity.device_id());
  ASSERT_TRUE(made);
  auto parsed = parse_password_record(made->view());
  ASSERT_TRUE(parsed);
  record_ = std::make_shared<const PasswordRecord>(std::move(*parsed));

  auto [host, controller] = login(host_identity, kPassword);
  ASSERT_TRUE(controller) << controller.error().display();
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(*host, PasswordLoginOutcome::Accepted);

  auto [host2, wrong] = login(host_identity, "not the password at all");
  ASSERT_TRUE(host2) << host2.error().display();
  EXPECT_EQ(*host2, PasswordLoginOutcome::Rejected);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), PasswordLoginError::rejected());

  // The same record under another host identity: every login fails.
  auto [host3, other] = login(transport::Identity::generate(), kPassword);
  ASSERT_TRUE(host3);
  EXPECT_EQ(*host3, PasswordLoginOutcome::Rejected);
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace qfh::admission
