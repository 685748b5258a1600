// The host process's behaviour objects in-process: admission and consent from the data folder,
// screen capture on a private Xvfb or none, the session input sink, the password record of a
// session, the relay status lines and the outcome rule of the session loop.
#include "qfh/service/host.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "loopback_channel.hpp"
#include "program_fixture.hpp"
#include "qfh/service/sas.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/admission/password.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "stream_pair.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::service::testing {
namespace {

using namespace std::chrono_literals;
using transport::DeviceId;

const std::string kId = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

DeviceId id_of(const std::string& hex) { return *DeviceId::from_hex(hex); }

Permissions all_rights() { return {true, true, true, true, true, true}; }

class AdmissionTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  void trust(std::vector<std::string> entries) {
    Settings s;
    s.trusted = std::move(entries);
    ASSERT_TRUE(save_settings(s, dir()));
  }
  enum class PasswordFile { Missing, Regular, Folder, Link };
  void password_file(PasswordFile kind) {
    const fs::path p = dir() / kPasswordFile;
    fs::remove_all(p);
    switch (kind) {
      case PasswordFile::Missing:
        break;
      case PasswordFile::Regular:
        write_file(p, "anything");
        break;
      case PasswordFile::Folder:
        fs::create_directory(p);
        break;
      case PasswordFile::Link:
        write_file(dir() / "elsewhere", "anything");
        fs::create_symlink(dir() / "elsewhere", p);
        break;
    }
  }
  qfh::testing::TempDir tmp_;
};

TEST_F(AdmissionTest, TrustedEntriesAndThePasswordFile) {
  using PF = PasswordFile;
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    PF password;
    bool admitted;
    bool consented;
  };
  const Case cases[] = {
      {"exact entry", {kId}, PF::Missing, true, true},
      {"upper case with blanks", {" \t" + upper + "\u00a0\n"}, PF::Missing, true, true},
      {"undecodable entries skipped",
       {"zz", kId.substr(1), kId + "0", "  " + kId},
       PF::Missing,
       true,
       true},
      {"another device only", {kOther}, PF::Missing, false, false},
      {"nothing trusted", {}, PF::Missing, false, false},
      {"password file as a regular file", {kOther}, PF::Regular, true, false},
      {"password file as a folder", {kOther}, PF::Folder, false, false},
      {"password file as a link", {kOther}, PF::Link, false, false},
      {"trusted and a password file", {kId}, PF::Regular, true, true},
  };
  for (const auto& c : cases) {
    trust(c.trusted);
    password_file(c.password);
    EXPECT_EQ(may_connect_unattended(dir(), id_of(kId)), c.admitted) << c.name;
    auto granted = request_consent(dir(), id_of(kId), all_rights());
    EXPECT_EQ(granted.has_value(), c.consented) << c.name;
    if (granted) {
      EXPECT_EQ(*granted, all_rights()) << c.name;
    }
  }
}

TEST_F(AdmissionTest, NoSettingsFileAdmitsOnlyThroughThePasswordFile) {
  EXPECT_FALSE(may_connect_unattended(dir(), id_of(kId)));
  password_file(PasswordFile::Regular);
  EXPECT_TRUE(may_connect_unattended(dir(), id_of(kId)));
  EXPECT_FALSE(request_consent(dir(), id_of(kId), all_rights()));
  write_file(dir() / kSettingsFile, "{ damaged");
  EXPECT_TRUE(may_connect_unattended(dir(), id_of(kId)));
  EXPECT_FALSE(request_consent(dir(), id_of(kId), all_rights()));
}

TEST_F(AdmissionTest, GrantsByKindOfAdmission) {
  trust({kId});
  const Permissions cases[] = {
      {},
      {true, false, false, false, false, false},
      {false, true, false, false, false, false},
      {true, true, false, false, false, false},
      {true, false, true, false, true, false},
      {false, false, false, true, false, true},
      all_rights(),
  };
  for (const auto& asked : cases) {
    // A trusted device: exactly what it asked for.
    EXPECT_EQ(request_consent(dir(), id_of(kId), asked), asked) << asked.debug();
    // A password login: view and control as asked, nothing else, whoever asks.
    for (const auto& who : {kId, kOther}) {
      auto granted = admit_without_prompt(dir(), id_of(who), asked);
      ASSERT_TRUE(granted) << asked.debug();
      Permissions expected;
      expected.view_screen = asked.view_screen;
      expected.control_input = asked.control_input;
      EXPECT_EQ(*granted, expected) << asked.debug();
    }
  }
}

TEST_F(AdmissionTest, ATrustChangeAppliesAtTheNextCall) {
  EXPECT_FALSE(may_connect_unattended(dir(), id_of(kId)));
  trust({kOther, kId});
  EXPECT_TRUE(may_connect_unattended(dir(), id_of(kId)));
  EXPECT_TRUE(request_consent(dir(), id_of(kId), all_rights()));
  trust({kOther});
  EXPECT_FALSE(may_connect_unattended(dir(), id_of(kId)));
  EXPECT_FALSE(request_consent(dir(), id_of(kId), all_rights()));
  EXPECT_TRUE(request_consent(dir(), id_of(kOther), all_rights()));
}

// The acceptor asks the predicate again once the controller is authenticated: a device it
// refuses is declined there with "device not admitted".
TEST_F(AdmissionTest, TheAcceptorDeclinesWhomThePredicateRefuses) {
  LogLines log;
  base::Runtime rt(2, 2);
  const auto host = transport::Identity::generate();
  const auto trusted = transport::Identity::generate();
  const auto stranger = transport::Identity::generate();
  trust({trusted.device_id().to_hex()});
  auto queue = std::make_shared<admission::AdmittedQueue>(rt.executor(), kAdmittedQueueLen);
  admission::UnattendedAdmission admission = [d = dir()](const DeviceId& id) {
    return may_connect_unattended(d, id);
  };
  admission::AcceptTimings timings;
  timings.decline_read = 2s;
  auto acceptor = admission::Acceptor::make(host, admission, kHostAcceptLimits, queue, timings);

  // Connects `who` as a relayed controller announced for it would.
  auto connect = [&](const transport::Identity& who) {
    auto [host_end, controller_end] = qfh::testing::loopback_tcp_stream_pair(rt.executor());
    auto permit = acceptor->pending_permits()->try_acquire();
    EXPECT_TRUE(permit);
    auto serving =
        admission::serve_incoming_connection(acceptor, std::move(host_end), std::nullopt,
                                             std::move(*permit), std::nullopt, who.device_id());
    base::spawn(rt.executor(), std::move(serving));
    auto shaking = transport::secure_handshake(std::move(controller_end), who);
    return qfh::testing::run_task(rt, std::move(shaking));
  };

  // The stranger's consent request is answered with nothing granted.
  auto channel = connect(stranger);
  ASSERT_TRUE(channel);
  transport::ChannelPayload ask{transport::ChannelMessage{
      transport::msg::ConsentRequest{stranger.device_id(), all_rights()}}};
  auto writing = transport::write_sealed_message(*channel, std::move(ask));
  ASSERT_TRUE(qfh::testing::run_task(rt, std::move(writing)));
  auto reading = transport::read_message(*channel);
  auto answer = qfh::testing::run_task(rt, std::move(reading));
  ASSERT_TRUE(answer);
  const auto* m = std::get_if<transport::ChannelMessage>(&answer->value);
  ASSERT_NE(m, nullptr);
  const auto* declined = std::get_if<transport::msg::ConsentResult>(&m->value);
  ASSERT_NE(declined, nullptr);
  EXPECT_FALSE(declined->granted);
  EXPECT_TRUE(log.wait_for("connection declined origin=via relay remote=\"" +
                           stranger.device_id().to_hex() + "\" why=\"device not admitted\""))
      << log.text();
  EXPECT_FALSE(queue->try_receive());

  // The trusted device is handed to the session loop, still waiting for its answer.
  auto admitted_channel = connect(trusted);
  ASSERT_TRUE(admitted_channel);
  auto receiving = queue->receive();
  auto admitted = qfh::testing::run_task(rt, std::move(receiving));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->channel.peer, trusted.device_id());
}

// ---- the password record ----

TEST_F(AdmissionTest, ThePasswordRecordOfASession) {
  LogLines log;
  const std::string warning =
      "the unattended password record is unusable; password logins fail e=\"";
  EXPECT_EQ(read_session_password_record(dir()), nullptr);  // missing: silently none
  password_file(PasswordFile::Folder);
  EXPECT_EQ(read_session_password_record(dir()), nullptr);
  EXPECT_EQ(log.count(warning), 0u);

  auto made = admission::create_password_record("correct horse battery", id_of(kId));
  ASSERT_TRUE(made);
  const std::string good(reinterpret_cast<const char*>(made->view().data()), made->view().size());
  write_file(dir() / "elsewhere", good);
  password_file(PasswordFile::Missing);
  fs::create_symlink(dir() / "elsewhere", dir() / kPasswordFile);
  EXPECT_EQ(read_session_password_record(dir()), nullptr);  // never through a link
  EXPECT_EQ(log.count(warning), 0u);

  password_file(PasswordFile::Missing);
  write_file(dir() / kPasswordFile, good);
  EXPECT_NE(read_session_password_record(dir()), nullptr);

  for (const std::string& garbled :
       {std::string(), std::string("garbled"), good.substr(0, good.size() - 1)}) {
    write_file(dir() / kPasswordFile, garbled);
    EXPECT_EQ(read_session_password_record(dir()), nullptr);
  }
  EXPECT_EQ(log.count(warning), 3u);
  EXPECT_NE(log.text().find("WARN qfh_service::host: " + warning + "password: malformed record\""),
            std::string::npos)
      << log.text();
}

// ---- the screen ----

TEST(ScreenCapture, TheDisplaysSourceOrTheTestPattern) {
  LogLines log;
  qfh::testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto source = wait_for_screen_capture(x.display(), {3, 10ms});
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(dynamic_cast<media::SyntheticSource*>(source.get()), nullptr);
  EXPECT_EQ(source->size(), (media::CaptureSize{320, 240}));
  EXPECT_TRUE(source->capture());
  EXPECT_EQ(log.count("screen capture not ready"), 0u);
  source.reset();

  // No DISPLAY at all, as on a text console: every attempt fails.
  qfh::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto pattern = wait_for_screen_capture("", {20, 1ms});
  ASSERT_NE(dynamic_cast<media::SyntheticSource*>(pattern.get()), nullptr);
  EXPECT_EQ(pattern->size(), (media::CaptureSize{1280, 720}));
  EXPECT_EQ(log.count("DEBUG qfh_service::host: screen capture not ready; retrying e=\""), 20u);
  EXPECT_EQ(
      log.count("WARN qfh_service::host: no screen capture: the controller sees a test pattern and "
                "cannot control\n"),
      1u);
}

// ---- input ----

TEST(SessionInput, FilteredOnTheDisplayOrDiscarded) {
  using Key = input::InputEvent::Key;
  LogLines log;
  qfh::testing::TempDir tmp;  // no service socket in it
  qfh::testing::Xvfb x(200, 200);
  ASSERT_TRUE(x.ok());
  qfh::testing::XClient client(x.display());
  ASSERT_TRUE(client.ok());
  Window win = client.create_window(0, 0, 200, 200, 0, KeyPressMask | KeyReleaseMask);
  XSetInputFocus(client.get(), win, RevertToParent, CurrentTime);
  XSync(client.get(), False);

  {
    auto sink = make_session_input_sink(tmp.path(), x.display());
    ASSERT_NE(dynamic_cast<SasKeyFilter*>(sink.get()), nullptr);
    for (const Key k : {Key{0x11, true}, Key{0x12, true}, Key{0x2E, true}, Key{0x2E, false},
                        Key{0x12, false}, Key{0x11, false}, Key{0x41, true}, Key{0x41, false}})
      ASSERT_TRUE(sink->inject(k));
  }
  std::vector<long> seen;
  XEvent ev;
  while (seen.size() < 6 &&
         client.wait_event(
             [](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }, ev, 3s)) {
    const long sym = static_cast<long>(XLookupKeysym(&ev.xkey, 0));
    seen.push_back(ev.type == KeyPress ? sym : -sym);
  }
  // The Delete press became a request to the service (none runs here), the rest passed; the
  // server drops the release of a key that is not down.
  const std::vector<long> expected = {XK_Control_L,  XK_Alt_L, -XK_Alt_L,
                                      -XK_Control_L, XK_a,     -XK_a};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log.count("Ctrl+Alt+Del could not be sent"), 1u);

  // A fresh sink for every session: the filter's modifier state starts cleared.
  {
    auto first = make_session_input_sink(tmp.path(), x.display());
    ASSERT_TRUE(first->inject(Key{0x11, true}));
    ASSERT_TRUE(first->inject(Key{0x12, true}));
    auto second = make_session_input_sink(tmp.path(), x.display());
    ASSERT_TRUE(second->inject(Key{0x2E, true}));
    ASSERT_TRUE(second->inject(Key{0x2E, false}));
  }
  EXPECT_EQ(log.count("Ctrl+Alt+Del could not be sent"), 1u);

  qfh::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto none = make_session_input_sink(tmp.path());
  ASSERT_NE(dynamic_cast<DiscardingSink*>(none.get()), nullptr);
  EXPECT_TRUE(none->inject(Key{0x41, true}));
  EXPECT_TRUE(none->inject(input::InputEvent::MouseMove{5, 5}));
  EXPECT_EQ(log.count("WARN qfh_service::host: no input injection; sessions are view only e=\""),
            1u);
}

// ---- relay status ----

TEST(RelayStatusReport, OnlineAndOfflineAreLogged) {
  LogLines log;
  base::Runtime rt(2, 1);
  auto status = std::make_shared<base::Watch<admission::RelayStatus>>(rt.executor(),
                                                                      admission::RelayStatus{});
  auto reporter = base::spawn(rt.executor(), report_relay_status(status));
  status->set(admission::RelayStatus{admission::RelayStatus::Connecting{}});
  status->set(admission::RelayStatus{admission::RelayStatus::Online{123456789}});
  EXPECT_TRUE(log.wait_for(
      "INFO qfh_service::host: reachable through the relay nook_id=\"123 456 789\"\n"));
  status->set(admission::RelayStatus{admission::RelayStatus::Connecting{}});
  status->set(
      admission::RelayStatus{admission::RelayStatus::Offline{"the relay refused it: full"}});
  EXPECT_TRUE(log.wait_for(
      "WARN qfh_service::host: relay offline; retrying why=\"the relay refused it: full\"\n"));
  reporter.stop();
  EXPECT_TRUE(eventually([&] { return reporter.finished(); }));
  // Connecting is never reported.
  EXPECT_EQ(log.count("qfh_service::host"), 2u);
}

// ---- the session loop ----

class SessionLoopTest : public ::testing::Test {
 protected:
  // An admitted relayed session over a loopback channel, its busy flag set.
  admission::AdmittedSession admitted(std::shared_ptr<std::atomic<bool>> flag) {
    auto pair = qfh::testing::make_loopback_channels(rt_);
    EXPECT_TRUE(pair) << (pair ? "" : pair.error());
    controllers_.push_back(std::move(pair->controller));
    flag->store(true);
    return admission::AdmittedSession{std::move(pair->host), std::nullopt,
                                      admission::BusyGuard(flag)};
  }

  base::Runtime rt_{2, 2};
  std::vector<transport::SecureChannel> controllers_;
};

TEST_F(SessionLoopTest, OutcomesOfSessions) {
  LogLines log;
  using Result = std::expected<void, admission::SessionError>;
  const admission::SessionError audit =
      admission::SessionError::audit("audit log: no space left on device");
  const std::vector<Result> script = {Result{}, std::unexpected(admission::SessionError::timeout()),
                                      Result{}, std::unexpected(audit)};
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  auto queue = std::make_shared<admission::AdmittedQueue>(rt_.executor(), kAdmittedQueueLen);
  std::vector<admission::AdmittedSession> sessions;
  for (std::size_t i = 0; i < script.size() + 1; ++i) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    sessions.push_back(admitted(flags.back()));
  }
  const std::string first_controller = sessions[0].channel.peer.to_hex();

  auto feed = [](std::shared_ptr<admission::AdmittedQueue> q,
                 std::vector<admission::AdmittedSession> all) -> base::Task<void> {
    for (auto& s : all)
      if (!co_await q->send(std::move(s))) co_return;
  };
  auto feeding = feed(queue, std::move(sessions));
  auto feeder = base::spawn(rt_.executor(), std::move(feeding));

  std::size_t calls = 0;
  std::vector<bool> busy_while_running;
  SessionRunner runner = [&](admission::AdmittedSession s) -> base::Task<Result> {
    // The guard comes with the session: the host is busy while it runs, free once it has ended.
    busy_while_running.push_back(flags.at(calls)->load());
    EXPECT_FALSE(s.origin.has_value());
    co_return script.at(calls++);
  };
  auto serving = serve_admitted_sessions(queue, std::move(runner));
  auto ended = qfh::testing::run_task(rt_, std::move(serving), 30s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), audit.display());
  EXPECT_EQ(calls, script.size());  // the session after the audit failure is not served
  EXPECT_EQ(busy_while_running, std::vector<bool>(script.size(), true));
  for (std::size_t i = 0; i < script.size(); ++i) EXPECT_FALSE(flags[i]->load()) << i;
  queue->close();
  feeder.stop();

  EXPECT_EQ(log.count("INFO qfh_service::host: trusted controller connected controller="), 4u);
  EXPECT_EQ(log.count("INFO qfh_service::host: trusted controller connected controller=" +
                      first_controller + " origin=\"via relay\"\n"),
            1u);
  EXPECT_EQ(log.count("INFO qfh_service::host: session ended controller="), 2u);
  EXPECT_EQ(
      log.count("INFO qfh_service::host: session ended controller=" + first_controller + "\n"), 1u);
  EXPECT_EQ(log.count("WARN qfh_service::host: session ended with an error e=\"" +
                      admission::SessionError::timeout().display() + "\"\n"),
            1u);
  EXPECT_EQ(log.count("session ended with an error"), 1u);  // the audit failure is no warning
}

TEST_F(SessionLoopTest, AClosedQueueEndsTheLoopWithSuccess) {
  auto queue = std::make_shared<admission::AdmittedQueue>(rt_.executor(), kAdmittedQueueLen);
  queue->close();
  std::size_t calls = 0;
  SessionRunner runner =
      [&](admission::AdmittedSession) -> base::Task<std::expected<void, admission::SessionError>> {
    ++calls;
    co_return std::expected<void, admission::SessionError>{};
  };
  auto serving = serve_admitted_sessions(queue, std::move(runner));
  EXPECT_TRUE(qfh::testing::run_task(rt_, std::move(serving)));
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace qfh::service::testing
