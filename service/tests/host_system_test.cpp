// Unattended access end to end: the real service role under the file registry starts the real
// host process on a private Xvfb; controllers made of the system's own pieces reach it through
// the test relay.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "program_fixture.hpp"
#include "qfh/media/reassembly.hpp"
#include "qfh/media/units.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/admission/password.hpp"
#include "relay_controller.hpp"
#include "run_task.hpp"
#include "test_relay.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::service::testing {
namespace {

using transport::Permissions;

constexpr unsigned long kColour = 0x3366CC;
const std::string kPassword = "unattended password 1";

Permissions all_rights() { return {true, true, true, true, true, true}; }
Permissions view_and_control() { return {true, true, false, false, false, false}; }

std::string text_of(const base::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.view().data()), bytes.view().size());
}

struct Shown {
  bool host_hello = false;
  bool lock_screen = false;
  std::optional<media::Frame> frame;
};

// Reads until a whole deflate picture has come (bounded), noting the host's Hello and
// LockScreenHost on the way.
base::Task<Shown> first_picture(SecureChannel& channel) {
  Shown shown;
  media::ChunkReassembler units;
  for (int i = 0; i < 400 && !shown.frame; ++i) {
    auto next = co_await receive(channel);
    if (!next) break;
    if (const auto* m = std::get_if<ChannelMessage>(&next->value)) {
      shown.host_hello |= std::holds_alternative<msg::Hello>(m->value);
      shown.lock_screen |= std::holds_alternative<msg::LockScreenHost>(m->value);
    } else if (auto* c = std::get_if<transport::Chunk>(&next->value)) {
      if (c->kind != transport::ChunkKind::DeflateFrame) continue;
      auto unit = units.push(c->id, c->index, c->last, std::move(c->data));
      if (unit && *unit) {
        auto frame = media::decode_deflate_frame(**unit);
        if (frame) shown.frame = std::move(*frame);
      }
    }
  }
  co_return shown;
}

class HostSystemTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(x_.ok());
    client_ = std::make_unique<qfh::testing::XClient>(x_.display());
    ASSERT_TRUE(client_->ok());
    win_ = client_->create_window(0, 0, 320, 240, kColour, KeyPressMask | KeyReleaseMask);
    client_->fill(win_, 0, 0, 320, 240, kColour);
    XSetInputFocus(client_->get(), win_, RevertToParent, CurrentTime);
    XSync(client_->get(), False);
    write_file(tmp_.path() / "console", "session=c1\ndisplay=" + x_.display() + "\n");
    env_["QFH_CONSOLE_SESSION"] = (tmp_.path() / "console").string();
    // The host passes no certificates of its own: the relay's CA comes through the environment.
    env_["SSL_CERT_FILE"] = relay_->ca_file().string();
    write_file(tmp_.path() / "host.key", text_of(host_.to_bytes()));
  }

  std::string host_log() { return read_file(data() / "logs" / "host.log"); }
  std::size_t host_log_count(const std::string& part) { return count_of(host_log(), part); }
  bool host_log_has(const std::string& part, std::size_t times = 1,
                    std::chrono::seconds limit = 30s) {
    return eventually([&] { return host_log_count(part) >= times; }, limit);
  }

  // The key presses and releases the window saw within `limit`, as keysyms (releases negative).
  std::vector<long> keys_seen(std::chrono::milliseconds limit) {
    std::vector<long> out;
    XEvent ev;
    while (client_->wait_event(
        [](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }, ev, limit)) {
      const long sym = static_cast<long>(XLookupKeysym(&ev.xkey, 0));
      out.push_back(ev.type == KeyPress ? sym : -sym);
    }
    return out;
  }

  std::expected<SecureChannel, std::string> join(const Identity& me) {
    auto joining = join_host(relay_->config(), me);
    return qfh::testing::run_task(rt_, std::move(joining), 30s);
  }
  bool say(SecureChannel& channel, ChannelMessage message) {
    auto sending = send(channel, std::move(message));
    return qfh::testing::run_task(rt_, std::move(sending));
  }
  std::optional<msg::ConsentResult> ask_consent(SecureChannel& channel, const Identity& me,
                                                Permissions asked) {
    if (!say(channel, ChannelMessage{msg::ConsentRequest{me.device_id(), asked}}))
      return std::nullopt;
    auto waiting = consent_result(channel);
    return qfh::testing::run_task(rt_, std::move(waiting), 30s);
  }
  std::expected<void, admission::PasswordLoginError> login(SecureChannel& channel,
                                                           const std::string& password) {
    const admission::HandshakeHash hash = channel.handshake_hash;
    auto logging_in = admission::login_with_password(channel, password, host_.device_id(), hash,
                                                     rt_.blocking_pool());
    return qfh::testing::run_task(rt_, std::move(logging_in), 60s);
  }
  // Ends a session from the controller's side (the host may have ended it already) and waits
  // until the host has ended it too.
  void leave(std::optional<SecureChannel>& channel) {
    ++served_;
    if (channel) (void)say(*channel, ChannelMessage{msg::Bye{"done"}});
    channel.reset();
    ASSERT_TRUE(host_log_has("qfh_service::host: session ended", served_)) << host_log();
  }

  void install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"install",
                                     "--identity",
                                     (tmp_.path() / "host.key").string(),
                                     "--relay",
                                     relay_->relay_line(),
                                     "--trust",
                                     trusted_.device_id().to_hex()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  qfh::testing::Xvfb x_{320, 240};
  std::unique_ptr<qfh::testing::XClient> client_;
  Window win_ = 0;
  std::unique_ptr<qfh::testing::TestRelay> relay_ = std::make_unique<qfh::testing::TestRelay>();
  base::Runtime rt_{2, 2};
  Identity host_ = Identity::generate();
  Identity trusted_ = Identity::generate();
  Identity stranger_ = Identity::generate();
  std::size_t served_ = 0;  // sessions the host has admitted so far
};

TEST_F(HostSystemTest, UnattendedAccessThroughTheRelay) {
  install();
  ASSERT_TRUE(host_log_has("INFO qfh_service::host: unattended host starting host_id=" +
                           host_.device_id().to_hex() + " trusted=1"))
      << host_log();
  ASSERT_TRUE(
      host_log_has("INFO qfh_service::host: reachable through the relay nook_id=\"123 456 789\"\n"))
      << host_log();

  // A trusted controller gets everything it asked for, and the Xvfb picture.
  {
    auto channel = join(trusted_);
    ASSERT_TRUE(channel) << channel.error();
    auto granted = ask_consent(*channel, trusted_, all_rights());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->granted, all_rights());
    ASSERT_TRUE(say(*channel, ChannelMessage{msg::Hello::current(trusted_.device_id())}));
    auto reading = first_picture(*channel);
    const Shown shown = qfh::testing::run_task(rt_, std::move(reading), 60s);
    EXPECT_TRUE(shown.host_hello);
    EXPECT_TRUE(shown.lock_screen);
    ASSERT_TRUE(shown.frame);
    EXPECT_EQ(shown.frame->width(), 320u);
    EXPECT_EQ(shown.frame->height(), 240u);
    const auto* px = shown.frame->pixels().data() + (120 * 320 + 160) * 4;
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0xCC, 0x66, 0x33}));
    EXPECT_TRUE(host_log_has("INFO qfh_service::host: trusted controller connected controller=" +
                             trusted_.device_id().to_hex() + " origin=\"via relay\"\n"));

    // Ctrl, Alt, Delete: the service's chord once, no Delete press from the host; A passes.
    using Key = transport::InputEvent::Key;
    for (const Key k : {Key{0x11, true}, Key{0x12, true}, Key{0x2E, true}, Key{0x2E, false},
                        Key{0x12, false}, Key{0x11, false}, Key{0x41, true}, Key{0x41, false}})
      ASSERT_TRUE(say(*channel, ChannelMessage{msg::Input{transport::InputEvent{k}}}));
    EXPECT_TRUE(host_log_has("INFO qfh_service::sas: Ctrl+Alt+Del sent to the service"));
    const auto keys = keys_seen(3s);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), static_cast<long>(XK_Delete)), 1)
        << ::testing::PrintToString(keys);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), static_cast<long>(XK_a)), 1)
        << ::testing::PrintToString(keys);
    EXPECT_NE(read_file(data() / "logs" / "service.log").find("secure attention sequence sent"),
              std::string::npos);
    std::optional<SecureChannel> held(std::move(*channel));
    leave(held);
  }
  EXPECT_TRUE(host_log_has("INFO qfh_service::host: session ended controller=" +
                           trusted_.device_id().to_hex()));

  // A stranger is turned away while no password file exists.
  {
    auto channel = join(stranger_);
    EXPECT_FALSE(channel);
    EXPECT_TRUE(
        host_log_has("relayed request from a device that is not admitted; ignored controller=\"" +
                     stranger_.device_id().to_hex() + "\""));
  }

  // With the password record installed the stranger may connect, yet consent refuses it without
  // the password; with the password it gets view and control only.
  auto record = admission::create_password_record(kPassword, host_.device_id());
  ASSERT_TRUE(record);
  write_file(tmp_.path() / "record", text_of(*record));
  install({"--password", (tmp_.path() / "record").string()});
  {
    auto channel = join(stranger_);
    ASSERT_TRUE(channel) << channel.error();
    auto refused = ask_consent(*channel, stranger_, all_rights());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->granted);
    std::optional<SecureChannel> held(std::move(*channel));
    leave(held);
  }
  {
    auto channel = join(stranger_);
    ASSERT_TRUE(channel) << channel.error();
    auto logged_in = login(*channel, kPassword);
    ASSERT_TRUE(logged_in) << logged_in.error().display();
    auto granted = ask_consent(*channel, stranger_, all_rights());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->granted, view_and_control());
    std::optional<SecureChannel> held(std::move(*channel));
    leave(held);
  }

  // A garbled record: the warning once per session, and the right password fails.
  const std::string unusable = "the unattended password record is unusable; password logins fail";
  // Each from a device of its own: the relayed acceptor limits the requests of one device.
  write_file(data() / kPasswordFile, "garbled");
  for (std::size_t session = 1; session <= 2; ++session) {
    const Identity other = Identity::generate();
    auto channel = join(other);
    ASSERT_TRUE(channel) << channel.error();
    auto logged_in = login(*channel, kPassword);
    ASSERT_FALSE(logged_in);
    EXPECT_EQ(logged_in.error().kind, admission::PasswordLoginError::Kind::Rejected);
    std::optional<SecureChannel> held(std::move(*channel));
    leave(held);
    EXPECT_EQ(host_log_count(unusable), session);
  }

  // Attempts count across sessions and controllers: two so far, the sixth sets the lock, the
  // seventh meets it.
  write_file(data() / kPasswordFile, text_of(*record));
  for (int attempt = 3; attempt <= 7; ++attempt) {
    const Identity other = Identity::generate();
    auto channel = join(other);
    ASSERT_TRUE(channel) << channel.error();
    auto logged_in = login(*channel, "not the password");
    ASSERT_FALSE(logged_in);
    const auto expected = attempt < 7 ? admission::PasswordLoginError::Kind::Rejected
                                      : admission::PasswordLoginError::Kind::Locked;
    EXPECT_EQ(logged_in.error().kind, expected) << attempt << ": " << logged_in.error().display();
    std::optional<SecureChannel> held(std::move(*channel));
    leave(held);
  }

  // Every session's events are in the audit log, whose chain holds when it is read again.
  {
    auto audit = audit::load_activity_log(data() / kAuditLogFile);
    ASSERT_TRUE(audit) << audit.error().display();
    EXPECT_TRUE(audit::verify_audit_chain(*audit));
    std::map<std::string, int> kinds;
    int accepted = 0;
    for (const auto& e : audit->entries()) {
      ++kinds[std::string(e.event.name())];
      if (const auto* p = std::get_if<audit::AuditEvent::PasswordLogin>(&e.event.value))
        accepted += p->accepted;
    }
    // Ten sessions: trusted, refused consent, password, two garbled, five wrong passwords; only
    // the two that were granted started (and ended), the other eight were denied.
    EXPECT_EQ(kinds["SessionRequested"], 10);
    EXPECT_EQ(kinds["ConsentGranted"], 2);
    EXPECT_EQ(kinds["SessionStarted"], 2);
    EXPECT_EQ(kinds["SessionEnded"], 2);
    EXPECT_EQ(kinds["ConsentDenied"], 8);
    EXPECT_EQ(kinds["PasswordLogin"], 7);  // the locked attempt is not one
    EXPECT_EQ(accepted, 1);
    for (const auto& entry : fs::directory_iterator(data()))
      EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos);
  }

  // The relay goes away: the host says so, with the reason.
  relay_.reset();
  EXPECT_TRUE(host_log_has("WARN qfh_service::host: relay offline; retrying why=\""));
}

}  // namespace
}  // namespace qfh::service::testing
