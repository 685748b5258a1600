#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>

#include "controller_driver.hpp"
#include "counted_screen.hpp"
#include "eventually.hpp"
#include "loopback_channel.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/media/units.hpp"
#include "qfh/session/host.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"
#include "log_capture.hpp"

namespace qfh::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using base::Task;
using testing::ControllerDriver;
using transport::ChannelMessage;
using transport::ChannelPayload;
using M = ChannelMessage;
using Result = std::expected<void, admission::SessionError>;

// The session library's lines from info up.
struct LogCapture : ::qfh::testing::LogCapture {
  LogCapture() : ::qfh::testing::LogCapture("qfh_session=info") {}
};

// An in-memory event sink that fails at the first event of a chosen kind.
class MemorySink final : public HostEventSink {
 public:
  std::expected<void, audit::AuditError> record_event(audit::AuditEvent event) override {
    std::lock_guard lock(mutex_);
    if (fail_kind_ && event.index() == *fail_kind_)
      return std::unexpected(audit::AuditError::io("disk full"));
    if (watched_busy && std::holds_alternative<audit::AuditEvent::SessionEnded>(event.value))
      busy_at_end = watched_busy->load();
    events_.push_back(std::move(event));
    return {};
  }
  template <class T>
  void fail_on() {
    std::lock_guard lock(mutex_);
    fail_kind_ = audit::AuditEvent(T{}).index();
  }
  // When set, the flag's value as the session's end is recorded.
  std::shared_ptr<std::atomic<bool>> watched_busy;
  std::optional<bool> busy_at_end;

  std::vector<audit::AuditEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.name());
    return out;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& e : events())
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<std::size_t> fail_kind_;
  std::vector<audit::AuditEvent> events_;
};

class FakeHooks final : public HostHooks {
 public:
  std::optional<admission::Permissions> answer;
  std::atomic<int> consent_calls{0};
  std::atomic<int> unattended_calls{0};
  std::optional<admission::Permissions> last_requested;

  // When set, nobody at the host answers: the wait ends only when the session gives it up.
  bool never_answers = false;
  std::atomic<bool> given_up{false};
  // When set, the answer waits (at most 10 s) until this holds.
  std::function<bool()> answer_when;

  Task<std::optional<admission::Permissions>> request_consent(
      admission::DeviceId, admission::Permissions requested) override {
    ++consent_calls;
    last_requested = requested;
    for (int i = 0; answer_when && !answer_when() && i < 2000; ++i)
      co_await base::sleep_for(std::chrono::milliseconds(5));
    if (never_answers) {
      struct GiveUp {
        std::atomic<bool>& flag;
        bool answered = false;
        ~GiveUp() {
          if (!answered) flag = true;
        }
      } mark{given_up};
      co_await base::sleep_for(std::chrono::hours(1));
      mark.answered = true;
    }
    co_return answer;
  }
  Task<std::optional<admission::Permissions>> admit_without_prompt(
      admission::DeviceId, admission::Permissions requested) override {
    ++unattended_calls;
    last_requested = requested;
    co_return answer;
  }
  void session_started(admission::DeviceId controller,
                       const admission::Permissions& granted) override {
    std::lock_guard lock(mutex_);
    started_.emplace_back(controller, granted);
  }
  // When set, the screen is clear of the prompt (at most 10 s) once this holds.
  std::function<bool()> clear_when;
  std::atomic<int> clear_calls{0};
  Task<void> before_first_capture() override {
    ++clear_calls;
    for (int i = 0; clear_when && !clear_when() && i < 2000; ++i)
      co_await base::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::pair<admission::DeviceId, admission::Permissions>> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<admission::DeviceId, admission::Permissions>> started_;
};

// Records every injected event; fails them all when asked.
class FakeInput final : public input::InputSink {
 public:
  explicit FakeInput(std::shared_ptr<std::vector<transport::InputEvent>> log, bool fail = false)
      : log_(std::move(log)), fail_(fail) {}
  std::expected<void, std::string> inject(const transport::InputEvent& event) override {
    if (fail_) return std::unexpected(std::string("simulating input failed: (test)"));
    std::lock_guard lock(mutex());
    log_->push_back(event);
    return {};
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

 private:
  std::shared_ptr<std::vector<transport::InputEvent>> log_;
  bool fail_;
};

admission::Permissions all_rights() {
  return admission::Permissions{true, true, true, true, true, true};
}
admission::Permissions view_only() {
  return admission::Permissions{true, false, false, false, false, false};
}

// The password record shared by the tests (Argon2id is slow: made once).
const admission::SecretBytes& record_file(const admission::DeviceId& host) {
  static std::map<admission::DeviceId, admission::SecretBytes> made;
  static std::mutex m;
  std::lock_guard lock(m);
  if (!made.contains(host))
    made.emplace(host, *admission::create_password_record("correct horse battery", host));
  return made.at(host);
}

// One hosted session between a real host side and the controller driver.
struct Rig {
  base::Runtime rt{2, 4};
  std::optional<testing::LoopbackChannels> made_;
  testing::LoopbackChannels& channels;
  std::unique_ptr<ControllerDriver> controller;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(true);
  MemorySink sink;
  HostEventSink* events = &sink;
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<std::vector<transport::InputEvent>> injected =
      std::make_shared<std::vector<transport::InputEvent>>();
  std::future<Result> result;
  admission::DeviceId host_id;
  admission::DeviceId controller_id;

  explicit Rig(testing::LoopbackOptions options = {}) : made_(make(options)), channels(*made_) {
    host_id = channels.host_identity.device_id();
    controller_id = channels.controller_identity.device_id();
    controller = std::make_unique<ControllerDriver>(rt, std::move(channels.controller), host_id);
  }
  std::optional<testing::LoopbackChannels> make(testing::LoopbackOptions options) {
    auto made = testing::make_loopback_channels(rt, options);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  ~Rig() {
    if (result.valid()) result.wait_for(60s);
    controller.reset();
  }

  HostSessionConfig config() {
    HostSessionConfig c;
    c.host_secret = base::SecretBytes(channels.host_identity.private_key());
    c.timings.screen.deflate_hold = 50ms;
    return c;
  }

  void start(HostSessionConfig config, CaptureFactory capture = {},
             std::unique_ptr<input::InputSink> input = nullptr) {
    if (!capture) capture = [] { return std::make_unique<media::SyntheticSource>(64, 48); };
    if (!input) input = std::make_unique<FakeInput>(injected);
    admission::AdmittedSession admitted{std::move(channels.host), std::nullopt,
                                        admission::BusyGuard(busy)};
    auto promise = std::make_shared<std::promise<Result>>();
    result = promise->get_future();
    auto task =
        run_host_session(std::move(admitted), host_id, std::move(config), std::move(capture),
                         std::move(input), hooks, *events, rt.blocking_pool());
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(task),
                   [promise](std::exception_ptr e, Result r) {
                     if (e)
                       promise->set_exception(e);
                     else
                       promise->set_value(std::move(r));
                   });
  }
  Result wait(std::chrono::seconds limit = 30s) {
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      std::abort();
    }
    return result.get();
  }
  bool ended_by(std::chrono::milliseconds limit) {
    return result.wait_for(limit) == std::future_status::ready;
  }
  // The controller's consent request and the host's answer; then reading starts.
  std::optional<admission::Permissions> consent(admission::Permissions requested = all_rights()) {
    controller->send(M::ConsentRequest{controller_id, requested});
    auto answer = controller->read(10s);
    if (!answer) return std::nullopt;
    auto* m = std::get_if<ChannelMessage>(&answer->value);
    auto* r = m ? std::get_if<M::ConsentResult>(&m->value) : nullptr;
    if (!r) return std::nullopt;
    return r->granted;
  }
  // Consent granted, reader running.
  void activate(HostSessionConfig c, admission::Permissions granted = all_rights(),
                CaptureFactory capture = {}, std::unique_ptr<input::InputSink> input = nullptr) {
    hooks->answer = granted;
    start(std::move(c), std::move(capture), std::move(input));
    auto got = consent();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, granted);
    controller->start_reading();
  }
  // Pings until the Pong of a fresh sequence number is back: everything posted before it has
  // been handled. Repeated, since a Pong is only offered to the outbound queue.
  bool sync() {
    const std::uint32_t seq = ++sync_seq;
    for (int i = 0; i < 100; ++i) {
      controller->post(M::Ping{seq});
      if (controller->wait_until(
              [&] {
                for (const auto& p : controller->all_of<M::Pong>())
                  if (p.sequence == seq) return true;
                return false;
              },
              200ms))
        return true;
    }
    return false;
  }
  std::uint32_t sync_seq = 1000000;
  void hello(std::uint16_t major, std::uint16_t minor) {
    controller->post(M::Hello{major, minor, controller_id, {0}});
  }
};

// ---------------------------------------------------------------- pure parts

TEST(HostSessionParts, SessionRecordMovesFromPendingToActiveOnce) {
  auto host = admission::DeviceId{}, controller = admission::DeviceId{};
  controller.bytes[0] = 7;
  auto a = admission::SessionRecord::create(host, controller);
  auto b = admission::SessionRecord::create(host, controller);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.state, admission::SessionRecord::State::Pending);
  EXPECT_EQ(a.require(&admission::Permissions::view_screen).error().display(),
            "invalid session state: session is not active");
  ASSERT_TRUE(a.grant_consent(view_only()));
  EXPECT_TRUE(a.allows(&admission::Permissions::view_screen));
  EXPECT_EQ(a.require(&admission::Permissions::control_input).error().display(),
            "permission denied: capability not granted for this session");
  EXPECT_EQ(a.grant_consent(all_rights()).error().display(),
            "invalid session state: consent on non-pending session");
  EXPECT_EQ(a.granted, view_only());
}

TEST(HostSessionParts, InputTrackerReleasesKeysAscendingThenButtons) {
  using E = transport::InputEvent;
  InputTracker t;
  for (E e :
       {E(E::Key{0x41, true}), E(E::Key{0x11, true}), E(E::MouseButton{E::Button::Middle, true}),
        E(E::MouseButton{E::Button::Left, true}), E(E::Key{300, true}), E(E::MouseMove{5, 5}),
        E(E::Key{0x41, false}), E(E::Key{0x10, true}), E(E::MouseButton{E::Button::Right, true}),
        E(E::MouseButton{E::Button::Right, false})})
    t.track(e);
  std::vector<E> want = {E::Key{0x10, false}, E::Key{0x11, false},
                         E::MouseButton{E::Button::Left, false},
                         E::MouseButton{E::Button::Middle, false}};
  EXPECT_EQ(t.release_all(), want);
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(t.release_all().empty());
}

TEST(HostSessionParts, WebRtcMessagesBecomeSignalsWithoutTheMid) {
  auto a = webrtc_signal_from_message(M::WebRtcAnswer{"v=0"});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, WebRtcSignal(WebRtcSignal::Answer{"v=0"}));
  auto c = webrtc_signal_from_message(
      M::WebRtcCandidate{"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0"});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, WebRtcSignal(WebRtcSignal::Candidate{"candidate:1 1 udp 1 10.0.0.1 9 typ host"}));
  auto s = webrtc_signal_from_message(M::WebRtcState{true});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WebRtcSignal(WebRtcSignal::State{true}));
  auto other = webrtc_signal_from_message(M::Ping{4});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ChannelMessage(M::Ping{4}));
}

Task<void> note_keep(std::shared_ptr<std::optional<bool>> seen, bool keep) {
  *seen = keep;
  co_return;
}

TEST(HostSessionParts, UpgradeStartsOnceFromVersionOneSix) {
  base::Runtime rt(1, 1);
  struct Case {
    std::uint16_t major, minor;
    bool starts, keep;
  };
  for (Case c : {Case{1, 5, false, false}, Case{2, 9, false, false}, Case{1, 6, true, false},
                 Case{1, 7, true, false}, Case{1, 8, true, true}, Case{1, 10, true, true}}) {
    auto seen_keep = std::make_shared<std::optional<bool>>();
    std::optional<P2pUpgrade> slot =
        P2pUpgrade([seen_keep](std::shared_ptr<MessageQueue>, std::shared_ptr<OutboundQueue>,
                               bool keep) { return note_keep(seen_keep, keep); });
    auto outbound = std::make_shared<OutboundQueue>(rt.executor(), 16);
    auto started = start_p2p_upgrade(rt.executor(), slot, c.major, c.minor, outbound);
    EXPECT_EQ(started.has_value(), c.starts) << c.major << "." << c.minor;
    if (!started) {
      EXPECT_TRUE(slot.has_value());
      continue;
    }
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(started->answers->capacity(), kAnswerQueueLen);
    auto again = start_p2p_upgrade(rt.executor(), slot, c.major, c.minor, outbound);
    EXPECT_FALSE(again.has_value());
    for (int i = 0; i < 500 && !started->task.finished(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(*seen_keep, std::optional<bool>(c.keep));
  }
}

// ---------------------------------------------------------------- opening

TEST(HostSessionOpening, FailuresBeforeConsentRecordAndSendNothing) {
  struct Case {
    const char* name;
    std::optional<ChannelMessage> first;
    bool fail_request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent", std::nullopt, false, "timed out waiting for the peer"},
      {"hello first", M::Hello{1, 10, admission::DeviceId{}, {0}}, false,
       "unexpected packet from peer"},
      {"sink fails", M::ConsentRequest{admission::DeviceId{}, all_rights()}, true, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto config = rig.config();
    config.login_timeout = 300ms;
    if (c.fail_request) rig.sink.fail_on<audit::AuditEvent::SessionRequested>();
    rig.start(std::move(config));
    if (c.first) {
      auto first = *c.first;
      if (auto* r = std::get_if<M::ConsentRequest>(&first.value)) r->device = rig.controller_id;
      rig.controller->send(first);
    }
    auto r = rig.wait();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    EXPECT_TRUE(rig.sink.events().empty());
    EXPECT_FALSE(rig.controller->read(300ms).has_value());  // nothing was sent
    EXPECT_EQ(rig.hooks->consent_calls, 0);
    EXPECT_FALSE(rig.busy->load());
  }
}

TEST(HostSessionOpening, ClaimedDeviceIdDifferingInOneByteIsRefused) {
  LogCapture logs;
  Rig rig;
  rig.hooks->answer = all_rights();
  rig.start(rig.config());
  admission::DeviceId claimed = rig.controller_id;
  claimed.bytes[15] ^= 1;
  rig.controller->send(M::ConsentRequest{claimed, all_rights()});
  auto answer = rig.controller->read(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, ChannelPayload(ChannelMessage(M::ConsentResult{std::nullopt})));
  auto r = rig.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "peer claimed a device id that does not match its authenticated key");
  EXPECT_EQ(rig.sink.names(), (std::vector<std::string>{"SessionRequested", "ConsentDenied"}));
  EXPECT_EQ(rig.hooks->consent_calls, 0);
  EXPECT_EQ(logs.with("consent request claimed a different device id").size(), 1u);
  EXPECT_FALSE(rig.busy->load());
}

TEST(HostSessionOpening, DeclinedConsentEndsWithSuccess) {
  Rig rig;
  rig.hooks->answer = std::nullopt;
  rig.start(rig.config());
  admission::Permissions asked{true, false, true, false, false, true};
  EXPECT_EQ(rig.consent(asked), std::nullopt);
  EXPECT_TRUE(rig.wait());
  EXPECT_EQ(rig.hooks->consent_calls, 1);
  EXPECT_EQ(rig.hooks->last_requested, asked);
  EXPECT_EQ(rig.sink.names(), (std::vector<std::string>{"SessionRequested", "ConsentDenied"}));
  EXPECT_TRUE(rig.hooks->started().empty());
  EXPECT_FALSE(rig.busy->load());
}

// While the host's person decides, the controller leaves (or sends what it may not send yet):
// the decision is given up at once, and nothing is admitted. A controller that left cancelled
// its request; one that spoke out of turn is refused.
TEST(HostSessionOpening, AControllerThatLeavesWhileConsentIsAskedEndsTheWait) {
  struct Case {
    const char* name;
    bool leaves;  // false: it sends a Ping before the answer
    admission::SessionError::Kind kind;
    const char* recorded;
  };
  for (const Case c :
       {Case{"leaves", true, admission::SessionError::Kind::Transport, "ConsentCancelled"},
        Case{"speaks out of turn", false, admission::SessionError::Kind::UnexpectedPacket,
             "ConsentDenied"}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rig.hooks->never_answers = true;
    rig.hooks->answer = all_rights();
    rig.start(rig.config());
    ASSERT_TRUE(rig.controller->send(M::ConsentRequest{rig.controller_id, all_rights()}));
    ASSERT_TRUE(rig.controller->wait_until([&] { return rig.hooks->consent_calls == 1; }));
    if (c.leaves)
      rig.controller->close();
    else
      ASSERT_TRUE(rig.controller->send(M::Ping{1}));
    ASSERT_TRUE(rig.ended_by(2000ms)) << "the wait ends with the connection";
    auto r = rig.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    EXPECT_TRUE(rig.hooks->given_up) << "the hooks' wait was cancelled";
    EXPECT_EQ(rig.sink.names(), (std::vector<std::string>{"SessionRequested", c.recorded}));
    EXPECT_TRUE(rig.hooks->started().empty()) << "nothing of a session for a refusal";
    EXPECT_EQ(log.count("the controller left while consent was being asked"), 1u) << log.all();
  }
}

TEST(HostSessionOpening, GrantGivesExactlyTheHooksRightsAndStartsTheSession) {
  LogCapture logs;
  Rig rig;
  rig.sink.watched_busy = rig.busy;
  const admission::Permissions granted{true, false, false, true, false, false};
  rig.activate(rig.config(), granted);
  rig.controller->post(M::Bye{"done"});
  ASSERT_TRUE(rig.wait());
  const auto events = rig.sink.events();
  ASSERT_EQ(rig.sink.names(), (std::vector<std::string>{"SessionRequested", "ConsentGranted",
                                                        "SessionStarted", "SessionEnded"}));
  const auto& requested = std::get<audit::AuditEvent::SessionRequested>(events[0].value);
  EXPECT_EQ(requested.controller, rig.controller_id);
  EXPECT_EQ(std::get<audit::AuditEvent::ConsentGranted>(events[1].value).permissions, granted);
  EXPECT_EQ(rig.hooks->started(),
            (std::vector<std::pair<admission::DeviceId, admission::Permissions>>{
                {rig.controller_id, granted}}));
  EXPECT_EQ(std::get<audit::AuditEvent::SessionEnded>(events[3].value).reason, "done");
  EXPECT_EQ(std::get<audit::AuditEvent::SessionEnded>(events[3].value).session, requested.session);
  EXPECT_EQ(logs.with("SESSION ACTIVE").size(), 1u);
  EXPECT_TRUE(rig.controller->all_of<M::Bye>().empty());  // no Bye back for the controller's
  EXPECT_EQ(rig.sink.busy_at_end, std::optional<bool>(false))
      << "the host was still busy as its session ended";
  EXPECT_FALSE(rig.busy->load());
}

// While the prompt is open the host opens its capture source and builds its H.264 encoder, but
// reads nothing from the screen. When no session with the screen follows (a refusal, a
// controller that leaves, rights without the screen), both are released before the call
// returns and the controller gets no picture.
TEST(HostSessionOpening, NoPictureAndNoCaptureLeftWithoutASessionThatShowsTheScreen) {
  enum class End { Refused, Left, WithoutTheScreen };
  for (const End end : {End::Refused, End::Left, End::WithoutTheScreen}) {
    SCOPED_TRACE(static_cast<int>(end));
    Rig rig;
    testing::CountedScreen made;
    auto c = rig.config();
    c.screen_encoder_factory = made.h264();
    auto ready = [&] { return made.encoders.load() == 1; };
    rig.hooks->answer_when = ready;
    rig.hooks->never_answers = end == End::Left;
    rig.hooks->answer =
        end == End::Refused
            ? std::nullopt
            : std::optional(admission::Permissions{false, true, true, false, false, false});
    rig.start(std::move(c), made.capture(std::make_shared<media::SyntheticSource>(64, 48)));
    if (end == End::Left) {
      ASSERT_TRUE(rig.controller->send(M::ConsentRequest{rig.controller_id, all_rights()}));
      ASSERT_TRUE(rig.controller->wait_until(ready, 10s));
      EXPECT_EQ(made.captures.load(), 0);
      rig.controller->close();
      EXPECT_FALSE(rig.wait());
    } else {
      EXPECT_EQ(rig.consent(), rig.hooks->answer);
      EXPECT_EQ(made.captures.load(), 0) << "nothing was read before the answer";
      if (end == End::WithoutTheScreen) {
        rig.controller->start_reading();
        rig.hello(1, 10);
        rig.controller->post(M::CodecChoice{transport::VideoCodec::H264});
        ASSERT_TRUE(rig.sync());
        rig.controller->post(M::Bye{"done"});
      }
      EXPECT_TRUE(rig.wait());
      EXPECT_TRUE(rig.controller->units().empty()) << "no picture was sent";
    }
    EXPECT_EQ(made.sources.load(), 1) << "the source was opened while asking";
    EXPECT_EQ(made.captures.load(), 0);
    EXPECT_EQ(made.sources_alive.load(), 0) << "no capture is left open";
    EXPECT_EQ(made.encoders_alive.load(), 0);
  }
}

// Allowed: the screen made ready is the one the session uses, and its first unit, a key frame,
// goes out as soon as the controller has chosen the codec, without waiting for its view size.
TEST(HostSessionOpening, AnAllowedSessionShowsTheScreenMadeReadyAtOnce) {
  Rig rig;
  testing::CountedScreen made;
  auto c = rig.config();
  c.screen_encoder_factory = made.h264();
  c.timings.screen.stream_wait = 30s;
  rig.hooks->answer_when = [&] { return made.encoders.load() == 1; };
  rig.activate(std::move(c), all_rights(),
               made.capture(std::make_shared<media::SyntheticSource>(64, 48)));
  rig.hello(1, 10);
  rig.controller->post(M::CodecChoice{transport::VideoCodec::H264});
  ASSERT_TRUE(rig.controller->wait_until([&] { return !rig.controller->units().empty(); }, 10s));
  const auto first = rig.controller->units().at(0);
  ASSERT_EQ(first.kind, transport::ChunkKind::H264Unit);
  ASSERT_GT(first.bytes.size(), media::H264Unit::kHeaderSize);
  EXPECT_EQ(first.bytes[0], 1) << "a key frame";
  EXPECT_EQ(made.sources.load(), 1);
  EXPECT_EQ(made.encoders.load(), 1);
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
  EXPECT_EQ(made.sources_alive.load(), 0);
  EXPECT_EQ(made.encoders_alive.load(), 0);
}

// Allowed while the prompt is still on the screen: nothing is read from the screen until the
// hooks say it is clear, however ready the controller is; then the first unit goes out. A
// refusal asks nothing of the kind.
TEST(HostSessionOpening, TheFirstCaptureWaitsUntilTheScreenIsClearOfThePrompt) {
  Rig rig;
  testing::CountedScreen made;
  auto c = rig.config();
  c.screen_encoder_factory = made.h264();
  std::atomic<bool> clear{false};
  rig.hooks->clear_when = [&] { return clear.load(); };
  rig.activate(std::move(c), all_rights(),
               made.capture(std::make_shared<media::SyntheticSource>(64, 48)));
  rig.hello(1, 10);
  rig.controller->post(M::CodecChoice{transport::VideoCodec::H264});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.hooks->clear_calls.load(), 1);
  EXPECT_EQ(made.captures.load(), 0) << "read while the prompt may still show";
  EXPECT_TRUE(rig.controller->units().empty());
  clear = true;
  ASSERT_TRUE(rig.controller->wait_until([&] { return !rig.controller->units().empty(); }, 10s));
  EXPECT_GE(made.captures.load(), 1);
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());

  Rig refused;
  refused.hooks->answer = std::nullopt;
  refused.start(refused.config());
  EXPECT_EQ(refused.consent(), std::nullopt);
  EXPECT_TRUE(refused.wait());
  EXPECT_EQ(refused.hooks->clear_calls.load(), 0);
}

// The host logs each step of the first picture once, in the order they happen, every line with
// its milliseconds since the consent request.
TEST(HostSessionOpening, TheFirstPictureIsLoggedStepByStep) {
  ::qfh::testing::LogCapture logs("qfh_session::first_picture=debug");
  Rig rig;
  auto c = rig.config();
  c.screen_encoder_factory = media::VideoEncoderFactory(media::make_h264_encoder);
  c.timings.screen.deflate_hold = 30s;  // the first unit is the stream's
  rig.activate(std::move(c));
  rig.hello(1, 10);
  rig.controller->post(M::ViewSize{64, 48});
  rig.controller->post(M::CodecChoice{transport::VideoCodec::H264});
  ASSERT_TRUE(logs.wait_for("first picture: first unit sent"));
  std::map<std::string, testing::LogCapture::Clock::time_point> at;
  for (const char* step : {"consent asked", "consent answered", "session started", "capture opened",
                           "first frame captured", "encoder built", "first unit sent"}) {
    const std::string line = std::string("first picture: ") + step + " ms=";
    ASSERT_EQ(logs.count(line), 1u) << step << "\n" << logs.all();
    at[step] = logs.times_of(line).at(0);
  }
  const std::pair<const char*, const char*> before[] = {
      {"consent asked", "consent answered"},       {"consent answered", "session started"},
      {"session started", "first frame captured"}, {"capture opened", "first frame captured"},
      {"first frame captured", "first unit sent"}, {"encoder built", "first unit sent"}};
  for (const auto& [first, then] : before) EXPECT_LE(at[first], at[then]) << first << " / " << then;
  EXPECT_NE(logs.with("first unit sent").at(0).find("kind=\"h264\""), std::string::npos)
      << logs.all();
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
}

struct PasswordCase {
  const char* name;
  const char* password;  // what the controller types
  bool with_record;      // the host holds a record
  bool locked;           // the guard is locked before the login
  bool consent_after;    // the controller asks for consent after an accepted login
};

TEST(HostSessionOpening, PasswordLogins) {
  const std::vector<PasswordCase> cases = {
      {"right password", "correct horse battery", true, false, true},
      {"wrong password", "wrong horse battery!", true, false, false},
      {"no record", "correct horse battery", false, false, false},
      {"locked guard", "correct horse battery", true, true, false},
      {"accepted, no consent request", "correct horse battery", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto config = rig.config();
    config.login_timeout = 2s;
    auto attempts = std::make_shared<admission::PasswordAttempts>();
    if (c.locked)
      for (int i = 0; i < 8; ++i) (void)attempts->check(admission::PasswordAttempts::Clock::now());
    std::shared_ptr<const admission::PasswordRecord> record;
    if (c.with_record)
      record = std::make_shared<const admission::PasswordRecord>(
          *admission::parse_password_record(record_file(rig.host_id).view()));
    if (std::string(c.name) != "no record")
      config.password_login = admission::PasswordAdmission{attempts, record};
    rig.hooks->answer = view_only();
    rig.start(std::move(config));
    auto login = rig.controller->login(c.password, rig.rt.blocking_pool());
    const bool right =
        c.with_record && !c.locked && std::string(c.password) == "correct horse battery";
    if (right) {
      ASSERT_TRUE(login) << login.error().display();
      if (c.consent_after) {
        auto granted = rig.consent(admission::Permissions{true, true, true, true, true, true});
        EXPECT_EQ(granted, view_only());
        rig.controller->start_reading();
        rig.controller->post(M::Bye{"done"});
        EXPECT_TRUE(rig.wait());
        EXPECT_EQ(rig.hooks->unattended_calls, 1);
        EXPECT_EQ(rig.hooks->consent_calls, 0);
        EXPECT_EQ(rig.sink.names(),
                  (std::vector<std::string>{"SessionRequested", "PasswordLogin", "ConsentGranted",
                                            "SessionStarted", "SessionEnded"}));
      } else {
        auto r = rig.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "timed out waiting for the peer");
        EXPECT_EQ(rig.sink.names(),
                  (std::vector<std::string>{"SessionRequested", "PasswordLogin"}));
        EXPECT_TRUE(rig.sink.all<audit::AuditEvent::PasswordLogin>().at(0).accepted);
      }
    } else if (c.locked) {
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().kind, admission::PasswordLoginError::Kind::Locked);
      EXPECT_GE(login.error().lockout_seconds, 1u);
      EXPECT_TRUE(rig.wait());
      EXPECT_EQ(rig.sink.names(), (std::vector<std::string>{"SessionRequested", "ConsentDenied"}));
    } else {
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().kind, admission::PasswordLoginError::Kind::Rejected)
          << login.error().display();
      EXPECT_TRUE(rig.wait());
      EXPECT_EQ(rig.sink.names(),
                (std::vector<std::string>{"SessionRequested", "PasswordLogin", "ConsentDenied"}));
      EXPECT_FALSE(rig.sink.all<audit::AuditEvent::PasswordLogin>().at(0).accepted);
    }
    if (!right || !c.consent_after) {
      EXPECT_EQ(rig.hooks->unattended_calls + rig.hooks->consent_calls, 0);
    }
    EXPECT_EQ(rig.hooks->started().size(), right && c.consent_after ? 1u : 0u);
    EXPECT_FALSE(rig.busy->load());
  }
}

// ---------------------------------------------------------------- loop

HostSessionConfig quick(Rig& rig) {
  auto c = rig.config();
  c.timings.bye_drain = 500ms;
  return c;
}

TEST(HostSessionLoop, VersionNegotiation) {
  {
    SCOPED_TRACE("1.0 with the screen shared: no Hello, deflate frames");
    Rig rig;
    rig.activate(quick(rig));
    rig.hello(1, 0);
    ASSERT_TRUE(rig.controller->wait_until([&] { return !rig.controller->units().empty(); }));
    for (const auto& u : rig.controller->units())
      EXPECT_EQ(u.kind, transport::ChunkKind::DeflateFrame);
    EXPECT_TRUE(rig.controller->all_of<M::Hello>().empty());
    rig.controller->post(M::Bye{"done"});
    EXPECT_TRUE(rig.wait());
  }
  for (std::uint16_t minor : {10, 9}) {
    SCOPED_TRACE("two Hellos 1." + std::to_string(minor));
    Rig rig;
    auto c = quick(rig);
    c.offer_lock_screen = true;
    rig.activate(std::move(c));
    rig.hello(1, minor);
    rig.hello(1, minor);
    ASSERT_TRUE(rig.sync());
    auto hellos = rig.controller->all_of<M::Hello>();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0], (M::Hello{1, 10, rig.host_id, {0}}));
    EXPECT_EQ(rig.controller->all_of<M::LockScreenHost>().size(), minor >= 10 ? 1u : 0u);
    rig.controller->post(M::Bye{"done"});
    EXPECT_TRUE(rig.wait());
  }
}

Task<void> fake_upgrade(std::shared_ptr<std::atomic<int>> answers_seen,
                        std::shared_ptr<std::atomic<bool>> cancelled,
                        std::shared_ptr<MessageQueue> answers) {
  struct OnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnExit() { flag->store(true); }
  } on_exit{cancelled};
  for (;;) {
    auto got = co_await answers->receive();
    if (!got) co_return;
    ++*answers_seen;
  }
}

TEST(HostSessionLoop, WithoutTheScreenAP2pContextStillGetsTheHostHelloAndOneUpgrade) {
  for (std::uint16_t minor : {5, 6}) {
    SCOPED_TRACE("1." + std::to_string(minor));
    Rig rig;
    auto c = quick(rig);
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto answers_seen = std::make_shared<std::atomic<int>>(0);
    auto over = std::make_shared<std::atomic<bool>>(false);
    c.p2p_context = HostP2pContext{{},
                                   P2pUpgrade([=](std::shared_ptr<MessageQueue> answers,
                                                  std::shared_ptr<OutboundQueue>, bool) {
                                     ++*starts;
                                     return fake_upgrade(answers_seen, over, std::move(answers));
                                   })};
    rig.activate(std::move(c), admission::Permissions{false, true, true, true, false, false});
    rig.hello(1, minor);
    rig.hello(1, minor);
    rig.controller->post(M::P2pAnswer{});
    ASSERT_TRUE(rig.sync());
    EXPECT_EQ(rig.controller->all_of<M::Hello>().size(), minor >= 6 ? 1u : 0u);
    EXPECT_EQ(starts->load(), minor >= 6 ? 1 : 0);
    if (minor >= 6) {
      EXPECT_TRUE(rig.controller->wait_until([&] { return answers_seen->load() == 1; }));
    }
    rig.controller->post(M::Bye{"done"});
    EXPECT_TRUE(rig.wait());
    if (minor >= 6) {
      EXPECT_TRUE(rig.controller->wait_until([&] { return over->load(); }));  // cancelled
    }
    EXPECT_TRUE(rig.controller->units().empty());
    EXPECT_TRUE(rig.controller->all_of<M::CursorImage>().empty());
  }
}

TEST(HostSessionLoop, PingsRecordingAndSilence) {
  LogCapture logs;
  Rig rig;
  auto c = quick(rig);
  c.silence_timeout = 800ms;
  rig.activate(std::move(c), admission::Permissions{false, false, false, false, false, false});
  // Keepalives keep the session going well past the silence time-out.
  for (int i = 0; i < 8; ++i) {
    rig.controller->post(M::Keepalive{});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(rig.ended_by(1ms));
  ASSERT_TRUE(rig.sync());
  rig.controller->post(M::RecordingState{true});
  rig.controller->post(M::RecordingState{false});
  auto r = rig.wait();  // then silence
  ASSERT_TRUE(r);
  auto recorded = rig.sink.all<audit::AuditEvent::RecordingChanged>();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0].active);
  EXPECT_FALSE(recorded[1].active);
  EXPECT_EQ(rig.sink.all<audit::AuditEvent::SessionEnded>().at(0).reason,
            "controller went silent (no keepalive)");
  EXPECT_EQ(logs.with("the controller is RECORDING this session").size(), 1u);
  EXPECT_EQ(logs.with("session ended").size(), 1u);
  EXPECT_FALSE(rig.busy->load());
}

TEST(HostSessionLoop, Chat) {
  LogCapture logs;
  Rig rig;
  auto c = quick(rig);
  c.timings.chat_window = 3000ms;
  auto chat = ChatChannels::make(rig.rt.executor());
  c.chat_channels = chat;
  rig.activate(std::move(c));
  rig.hello(1, 10);
  rig.controller->post(M::Chat{1, "hello 1"});
  ASSERT_TRUE(rig.controller->wait_for<M::ChatAck>(1));
  // The host's window began when it took message 1, before its acknowledgement arrived here; a
  // time taken when posting could come before that on a busy machine.
  const auto window_start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 2; i <= 31; ++i)
    rig.controller->post(M::Chat{i, "hello " + std::to_string(i)});
  ASSERT_TRUE(rig.sync());
  auto acks = rig.controller->all_of<M::ChatAck>();
  ASSERT_EQ(acks.size(), 30u);
  EXPECT_EQ(acks.back().message_id, 30u);
  EXPECT_EQ(logs.with("chat: more than 30 messages in 3s from the controller; dropping").size(),
            1u);
  std::vector<HostChatEvent> seen;
  while (auto e = chat.events->try_receive()) seen.push_back(*e);
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_EQ(seen[0], HostChatEvent(HostChatEvent::Message{1, "hello 1"}));

  // An unknown acknowledgement.
  rig.controller->post(M::ChatAck{12345});
  ASSERT_TRUE(rig.sync());
  EXPECT_TRUE(rig.controller->wait_until([&] {
    while (auto e = chat.events->try_receive()) seen.push_back(*e);
    return !seen.empty() && seen.back() == HostChatEvent(HostChatEvent::Delivered{12345});
  }));

  // After the window a message is delivered again.
  std::this_thread::sleep_until(window_start + 3100ms);
  rig.controller->post(M::Chat{50, "later"});
  ASSERT_TRUE(rig.controller->wait_for<M::ChatAck>(31));
  EXPECT_EQ(rig.controller->all_of<M::ChatAck>().back().message_id, 50u);
  // A refused text: a warning, no acknowledgement.
  rig.controller->post(M::Chat{40, " \r\n "});
  ASSERT_TRUE(rig.sync());
  EXPECT_EQ(logs.with("chat: a message from the controller was refused").size(), 1u);

  // An application that takes nothing: warning, no acknowledgement.
  for (std::size_t i = 0; i < kChatQueueLen; ++i)
    chat.events->try_send(HostChatEvent::Delivered{0});
  rig.controller->post(M::Chat{60, "unheard"});
  ASSERT_TRUE(rig.sync());
  EXPECT_EQ(logs.with("chat: the application is not taking messages; one dropped").size(), 1u);
  EXPECT_EQ(rig.controller->all_of<M::ChatAck>().size(), 31u);

  // A host line goes out as Chat.
  chat.lines->try_send(HostChatLine{7, "from the host"});
  ASSERT_TRUE(rig.controller->wait_for<M::Chat>());
  EXPECT_EQ(rig.controller->all_of<M::Chat>().at(0), (M::Chat{7, "from the host"}));
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
  EXPECT_TRUE(chat.events->is_open());  // the engine never closes the program's queues
}

TEST(HostSessionLoop, WithoutChatChannelsChatIsIgnored) {
  Rig rig;
  rig.activate(quick(rig));
  rig.hello(1, 10);
  rig.controller->post(M::Chat{1, "hello"});
  rig.controller->post(M::ChatAck{1});
  ASSERT_TRUE(rig.sync());
  EXPECT_TRUE(rig.controller->all_of<M::ChatAck>().empty());
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
}

TEST(HostSessionLoop, InputWithoutTheRightIsDroppedWithOneWarning) {
  LogCapture logs;
  Rig rig;
  rig.activate(quick(rig), view_only());
  for (int i = 0; i < 1000; ++i)
    rig.controller->post(M::Input{transport::InputEvent::MouseMove{i, i}});
  ASSERT_TRUE(rig.sync());
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
  EXPECT_EQ(logs.with("input received without control permission; ignoring").size(), 1u);
  EXPECT_TRUE(rig.injected->empty());
}

// ---------------------------------------------------------------- files

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qfh-host-session-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_file(const std::filesystem::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 % 251));
}

TEST(HostSessionFiles, UploadsDownloadsAndRefusals) {
  TempDir incoming, shared, local, downloads;
  write_file(local.path / "up.bin", 200000);
  write_file(shared.path / "down.bin", 150000);
  std::filesystem::create_directory(shared.path / "folder");
  Rig rig;
  auto c = quick(rig);
  c.incoming_files = IncomingFilesSetting{incoming.path, files::kMaxFileSize};
  c.shared_folder = SharedFolderSetting{SharedFolderSetting::Folder{shared.path}};
  rig.activate(std::move(c));
  rig.hello(1, 10);

  auto up = rig.controller->upload(local.path / "up.bin", rig.rt.blocking_pool());
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(std::filesystem::exists(incoming.path / "up.bin"));
  auto received = rig.sink.all<audit::AuditEvent::FileReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 200000u);

  rig.controller->accept_downloads(downloads.path);
  rig.controller->post(M::FetchPath{21, {"down.bin"}});
  ASSERT_TRUE(rig.controller->wait_until(
      [&] { return !rig.sink.all<audit::AuditEvent::FileSent>().empty(); }));
  EXPECT_EQ(rig.sink.all<audit::AuditEvent::FileSent>().at(0).size, 150000u);
  ASSERT_EQ(rig.controller->downloaded().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(rig.controller->downloaded()[0]), 150000u);

  rig.controller->post(M::FetchPath{22, {"folder"}});
  ASSERT_TRUE(rig.controller->wait_until([&] {
    for (auto& r : rig.controller->all_of<M::FileResult>())
      if (r.id == 22) return true;
    return false;
  }));
  for (auto& r : rig.controller->all_of<M::FileResult>())
    if (r.id == 22) {
      EXPECT_EQ(r, (M::FileResult{22, false, "that is not a file"}));
    }
  auto failed = rig.sink.all<audit::AuditEvent::FileSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "that is not a file");
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
}

TEST(HostSessionFiles, ListingWithoutASharedFolderIsRefused) {
  Rig rig;
  rig.activate(quick(rig));
  rig.controller->post(M::ListFolder{3, {}});
  ASSERT_TRUE(rig.controller->wait_for<M::FolderListing>());
  EXPECT_EQ(rig.controller->all_of<M::FolderListing>().at(0),
            (M::FolderListing{3, {}, "this host shares no files in this session", false}));
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
}

// ---------------------------------------------------------------- end

TEST(HostSessionEnd, HeldInputIsReleasedInOrderBeforeSessionEnded) {
  Rig rig;
  rig.activate(quick(rig));
  using E = transport::InputEvent;
  rig.controller->post(M::Input{E::Key{0x11, true}});
  rig.controller->post(M::Input{E::MouseButton{E::Button::Left, true}});
  ASSERT_TRUE(rig.sync());
  rig.controller->close();  // vanishes
  ASSERT_TRUE(rig.wait());
  std::vector<E> want = {E::Key{0x11, true}, E::MouseButton{E::Button::Left, true},
                         E::Key{0x11, false}, E::MouseButton{E::Button::Left, false}};
  {
    std::lock_guard lock(FakeInput::mutex());
    EXPECT_EQ(*rig.injected, want);
  }
  // The vanished controller is met by the reader (end of stream) or, on a busy machine, first by
  // a picture send that fails on the closed socket.
  const auto reason = rig.sink.all<audit::AuditEvent::SessionEnded>().at(0).reason;
  EXPECT_TRUE(reason == "peer closed connection" || reason.starts_with("the connection failed: "))
      << reason;
  EXPECT_FALSE(rig.busy->load());
}

TEST(HostSessionEnd, HostStopSaysByeAndEndsAfterTheDrain) {
  // The embedding program's reason, when it gives one, is both the end and the controller's Bye.
  const std::string lost = "the host could not show its sharing indicator; the session was ended";
  for (bool before : {false, true})
    for (const auto& reason : {std::optional<std::string>(), std::optional<std::string>(lost)}) {
      SCOPED_TRACE(before ? "stop set before the session" : "stop during the session");
      SCOPED_TRACE(reason.value_or("no reason"));
      Rig rig;
      transport::Watched<bool>::Publisher stop(rig.rt.executor(), before);
      auto c = quick(rig);
      c.stop_signal = stop.subscribe();
      if (reason) c.stop_reason = [reason] { return reason; };
      rig.activate(std::move(c));
      if (!before) {
        rig.hello(1, 10);
        ASSERT_TRUE(rig.sync());
        stop.set(true);
      }
      // The controller keeps its side open: the call still ends, after the drain.
      ASSERT_TRUE(rig.controller->wait_for<M::Bye>());
      EXPECT_EQ(rig.controller->all_of<M::Bye>().at(0).reason,
                reason.value_or("sharing was stopped on the host"));
      ASSERT_TRUE(rig.wait());
      EXPECT_EQ(rig.sink.all<audit::AuditEvent::SessionEnded>().at(0).reason,
                reason.value_or("ended by the host"));
      EXPECT_FALSE(rig.busy->load());
    }
}

// The end reason and its log line say what happened: the host's own send timed out, the
// connection broke under a send of the host, or the controller closed it.
TEST(HostSessionEnd, TheEndReasonSaysWhatHappened) {
  struct Case {
    const char* name;
    bool screen;  // a 1280x720 QFHC stream, read until the controller acts
    testing::LoopbackOptions options;
    std::chrono::milliseconds send_timeout;
    std::function<void(Rig&, ::qfh::testing::LogCapture&)> act;
    std::string reason;
    const char* host_line;  // what the host's log says besides "session ended"
  };
  testing::LoopbackOptions small_resetting;
  small_resetting.socket_buffer = 65536;
  small_resetting.controller_resets = true;
  const std::vector<Case> cases = {
      {"the controller stops reading",
       true,
       {},
       1000ms,
       [](Rig& rig, auto&) { rig.controller->pause(true); },
       "send timed out",
       "controller stopped reading (send timed out); ending session"},
      {"the connection is reset under a blocked send", true, small_resetting, 30s,
       [](Rig& rig, ::qfh::testing::LogCapture& logs) {
         rig.controller->pause(true);
         logs.clear();
         // Skipped pictures step the quality down: the queue stayed full, as the sender was
         // held in a send by the controller's full buffers.
         ASSERT_TRUE(logs.wait_for("QFHC quality"));
         rig.controller->reset();
       },
       "the connection failed: Connection reset by peer", "send failed; ending session"},
      {"the controller closes",
       false,
       {},
       30s,
       [](Rig& rig, auto&) { rig.controller->close(); },
       "peer closed connection",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::qfh::testing::LogCapture logs("qfh_session=debug");
    Rig rig(c.options);
    auto config = quick(rig);
    config.send_timeout = c.send_timeout;
    if (c.screen) {
      rig.activate(std::move(config), all_rights(),
                   [] { return std::make_unique<media::SyntheticSource>(1280, 720); });
      rig.hello(1, 10);
      rig.controller->post(M::CodecChoice{transport::VideoCodec::Qfhc});
      ASSERT_TRUE(rig.controller->wait_until([&] { return !rig.controller->units().empty(); }));
    } else {
      rig.activate(std::move(config), admission::Permissions{false, true, true, true, true, true});
      rig.hello(1, 10);
      ASSERT_TRUE(rig.sync());
    }
    c.act(rig, logs);
    ASSERT_TRUE(rig.wait(60s));
    EXPECT_EQ(rig.sink.all<audit::AuditEvent::SessionEnded>().at(0).reason, c.reason)
        << ::testing::PrintToString(logs.with("ending session"))
        << ::testing::PrintToString(logs.with("session loop"));
    auto ended = logs.with("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find(c.reason), std::string::npos) << ended[0];
    if (c.host_line) {
      EXPECT_EQ(logs.count(c.host_line), 1u) << logs.all();
    }
    EXPECT_FALSE(rig.busy->load());
  }
}

TEST(HostSessionEnd, TransfersUnderWayAreRecordedAsEndedMidTransfer) {
  TempDir incoming, shared;
  write_file(shared.path / "big.bin", 3000000);
  Rig rig;
  auto c = quick(rig);
  c.incoming_files = IncomingFilesSetting{incoming.path, files::kMaxFileSize};
  c.shared_folder = SharedFolderSetting{SharedFolderSetting::Folder{shared.path}};
  rig.activate(std::move(c));
  rig.hello(1, 10);
  rig.controller->post(M::FileOffer{9, "half.bin", 1000000, {}, {}});
  ASSERT_TRUE(rig.controller->wait_for<M::FileAnswer>());
  ASSERT_TRUE(rig.controller->all_of<M::FileAnswer>().at(0).accepted);
  rig.controller->post(
      transport::Chunk{transport::ChunkKind::FileData, 9, 0, false, base::Bytes(1000, 1)});
  rig.controller->post(M::FetchPath{4, {"big.bin"}});  // never answered by this controller
  ASSERT_TRUE(rig.controller->wait_until([&] {
    for (auto& o : rig.controller->all_of<M::FileOffer>())
      if (o.id == 4) return true;
    return false;
  }));
  rig.controller->post(M::Bye{"done"});
  ASSERT_TRUE(rig.wait());
  auto rejected = rig.sink.all<audit::AuditEvent::FileRejected>();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].reason, "session ended mid-transfer");
  auto failed = rig.sink.all<audit::AuditEvent::FileSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "session ended mid-transfer");
  EXPECT_EQ(rig.sink.names().back(), "SessionEnded");
}

// A disk that takes nothing: the receiver's writer thread waits at the gate until it opens.
struct StalledDisk {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(false);
  bool open = false;
  ~StalledDisk() { release(); }
  void release() {
    if (!std::exchange(open, true)) gate.set_value();
  }
  std::function<void()> hook() const {
    return [opened = opened, holding = holding] {
      holding->store(true);
      opened.wait();
    };
  }
};

TEST(HostSessionEnd, AStalledDiskHoldsNeitherTheEndNorTheSession) {
  enum class Stall { HostStops, TransferGivenUp, AtTheFileEnd };
  for (Stall stall : {Stall::HostStops, Stall::TransferGivenUp, Stall::AtTheFileEnd}) {
    SCOPED_TRACE(stall == Stall::HostStops         ? "the host stops the session"
                 : stall == Stall::TransferGivenUp ? "the transfer is given up"
                                                   : "the disk stalls at the file's end");
    TempDir incoming;
    StalledDisk disk;
    Rig rig;
    transport::Watched<bool>::Publisher stop(rig.rt.executor(), false);
    auto c = quick(rig);
    c.timings.bye_drain = 100ms;
    c.stop_signal = stop.subscribe();
    c.incoming_files = IncomingFilesSetting{incoming.path, files::kMaxFileSize};
    c.timings.incoming.write_queue_bytes = stall == Stall::AtTheFileEnd ? 1000000 : 100000;
    c.timings.incoming.write_stall_limit = stall == Stall::TransferGivenUp ? 300ms : 60s;
    c.timings.incoming.before_write = disk.hook();
    rig.activate(std::move(c));
    rig.hello(1, 10);
    if (stall == Stall::AtTheFileEnd) {
      // The whole file fits the write queue; its end finds the disk taking nothing.
      rig.controller->post(M::FileOffer{9, "stalled.bin", 120000, {}, {}});
      ASSERT_TRUE(rig.controller->wait_for<M::FileAnswer>());
      const base::Bytes half(60000, 1);
      for (std::uint16_t i = 0; i < 2; ++i)
        rig.controller->post(transport::Chunk{transport::ChunkKind::FileData, 9, i, i == 1, half});
      base::Sha256 whole;
      whole.update(half);
      whole.update(half);
      rig.controller->post(M::FileEnd{9, whole.digest()});
      ASSERT_TRUE(rig.controller->wait_until([&] { return disk.holding->load(); }));
      // The session goes on while the file waits for the disk.
      ASSERT_TRUE(rig.sync());
      stop.set(true);
      EXPECT_TRUE(rig.ended_by(1000ms)) << "the end waited for the disk";
      ASSERT_TRUE(rig.wait());
      EXPECT_TRUE(rig.controller->all_of<M::FileResult>().empty());
      EXPECT_TRUE(rig.sink.all<audit::AuditEvent::FileReceived>().empty());
      auto rejected = rig.sink.all<audit::AuditEvent::FileRejected>();
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].reason, "session ended mid-transfer");
      // Once the disk answers, the file that nobody was told of is not stored after all.
      disk.release();
      EXPECT_TRUE(::qfh::testing::eventually(
          [&] { return std::filesystem::is_empty(incoming.path); }, 10s, 1ms))
          << "what arrived stayed in the incoming folder";
      continue;
    }
    rig.controller->post(M::FileOffer{9, "stalled.bin", 600000, {}, {}});
    ASSERT_TRUE(rig.controller->wait_for<M::FileAnswer>());
    // One chunk held by the writer, two filling its queue, one more in the socket: the
    // session's sockets hold little unsent, so a controller posting more would wait here.
    for (std::uint16_t i = 0; i < 4; ++i)
      rig.controller->post(
          transport::Chunk{transport::ChunkKind::FileData, 9, i, false, base::Bytes(60000, 1)});
    if (stall == Stall::HostStops) {
      // The writer holds the first chunks and the rest fill its queue.
      ASSERT_TRUE(rig.controller->wait_until([&] { return disk.holding->load(); }));
      stop.set(true);
      EXPECT_TRUE(rig.ended_by(1000ms)) << "the end waited for the disk";
      ASSERT_TRUE(rig.wait());
      auto rejected = rig.sink.all<audit::AuditEvent::FileRejected>();
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].reason, "session ended mid-transfer");
    } else {
      // Past the stall limit the transfer is given up and the session reads on.
      ASSERT_TRUE(rig.sync());
      rig.controller->post(M::FileEnd{9, {}});
      ASSERT_TRUE(rig.controller->wait_for<M::FileResult>());
      EXPECT_EQ(rig.controller->all_of<M::FileResult>().at(0),
                (M::FileResult{9, false, std::string(files::kWriteStalled)}));
      rig.controller->post(M::Bye{"done"});
      ASSERT_TRUE(rig.wait());
    }
    disk.release();
  }
}

TEST(HostSessionFiles, AnOfferWhoseFileIsHeldByTheDiskHoldsNothingElse) {
  TempDir incoming;
  StalledDisk disk;
  Rig rig;
  auto c = quick(rig);
  c.incoming_files = IncomingFilesSetting{incoming.path, files::kMaxFileSize};
  c.timings.incoming.before_open = disk.hook();
  rig.activate(std::move(c));
  rig.hello(1, 10);
  rig.controller->post(M::FileOffer{9, "held.bin", 3, {}, {}});
  ASSERT_TRUE(rig.controller->wait_until([&] { return disk.holding->load(); }));
  // While the disk holds the opening: input is injected, pings are answered, and a second
  // offer is refused, all before the first offer's answer.
  rig.controller->post(M::Input{transport::InputEvent::MouseMove{7, 8}});
  rig.controller->post(M::FileOffer{10, "second.bin", 1, {}, {}});
  ASSERT_TRUE(rig.sync()) << "the session stopped answering while the disk held the file";
  ASSERT_TRUE(rig.controller->wait_for<M::FileAnswer>());
  auto answers = rig.controller->all_of<M::FileAnswer>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (M::FileAnswer{10, false, "another transfer is in progress", 0, {}}));

  disk.release();
  ASSERT_TRUE(rig.controller->wait_until(
      [&] { return rig.controller->all_of<M::FileAnswer>().size() == 2; }));
  EXPECT_TRUE(rig.controller->all_of<M::FileAnswer>().at(1).accepted);
  const base::Bytes data{'a', 'b', 'c'};
  rig.controller->post(transport::Chunk{transport::ChunkKind::FileData, 9, 0, true, data});
  base::Sha256 digest;
  digest.update(data);
  rig.controller->post(M::FileEnd{9, digest.digest()});
  ASSERT_TRUE(rig.controller->wait_for<M::FileResult>());
  EXPECT_EQ(rig.controller->all_of<M::FileResult>().at(0), (M::FileResult{9, true, "held.bin"}));
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
  EXPECT_EQ(rig.injected->size(), 1u);
  EXPECT_EQ(rig.sink.all<audit::AuditEvent::FileReceived>().size(), 1u);
}

TEST(HostSessionEnd, AFailingSessionEndedRecordIsTheResult) {
  LogCapture logs;
  Rig rig;
  rig.sink.fail_on<audit::AuditEvent::SessionEnded>();
  rig.activate(quick(rig));
  rig.controller->post(M::Bye{"done"});
  auto r = rig.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), audit::AuditError::io("disk full").display());
  EXPECT_TRUE(logs.with("session ended").empty());
  EXPECT_FALSE(rig.busy->load());
}

TEST(HostSessionEnd, AHugeByeReasonKeepsTheActivityLogIntact) {
  TempDir dir;
  const auto path = dir.path / "activity.log";
  {
    auto log = audit::load_activity_log(path);
    ASSERT_TRUE(log);
    AuditLogSink file_sink(*log);
    Rig rig;
    rig.events = &file_sink;
    rig.activate(quick(rig));
    // As large as one frame carries; control characters would grow sixfold as JSON escapes.
    std::string reason;
    while (reason.size() < 60000) reason += "x\x01";
    ASSERT_TRUE(rig.controller->post(M::Bye{reason}));
    ASSERT_TRUE(rig.wait());
  }
  auto reloaded = audit::load_activity_log(path);
  ASSERT_TRUE(reloaded);
  std::vector<std::string> names;
  for (const auto& e : reloaded->entries()) names.emplace_back(e.event.name());
  EXPECT_EQ(names, (std::vector<std::string>{"SessionRequested", "ConsentGranted", "SessionStarted",
                                             "SessionEnded"}));
  const auto& ended =
      std::get<audit::AuditEvent::SessionEnded>(reloaded->entries().back().event.value);
  EXPECT_LE(ended.reason.size(), 1024u * 4);
  EXPECT_EQ(ended.reason.substr(0, 1), "x");
}

// ---------------------------------------------------------------- tasks

Task<void> fake_peer(std::shared_ptr<webrtc::WebRtcSignalQueue> signals, StopSubscriber stop,
                     std::shared_ptr<std::vector<WebRtcSignal>> got,
                     std::shared_ptr<std::atomic<int>> stop_seen) {
  for (;;) {
    auto s = co_await signals->receive();
    if (!s) break;
    got->push_back(*s);
  }
  *stop_seen = stop.get() ? 1 : 2;
}

TEST(HostSessionTasks, TheWebRtcSeamGetsSignalsAndIsStoppedAndAwaited) {
  Rig rig;
  auto c = quick(rig);
  auto got = std::make_shared<std::vector<WebRtcSignal>>();
  auto stop_seen = std::make_shared<std::atomic<int>>(0);
  auto spawned = std::make_shared<std::atomic<int>>(0);
  auto ex = rig.rt.executor();
  c.webrtc_video = HostWebRtcVideo{
      {}, [=](WebRtcVideoConfig, std::shared_ptr<OutboundQueue>, StopSubscriber stop) {
        ++*spawned;
        WebRtcPeer peer;
        peer.state = std::make_shared<media::WebRtcShared>();
        peer.signals = std::make_shared<webrtc::WebRtcSignalQueue>(ex, 32);
        peer.task = base::spawn(ex, fake_peer(peer.signals, stop, got, stop_seen));
        peer.video = media::WebRtcPeerHandle{std::chrono::steady_clock::now(), peer.state,
                                             std::make_shared<media::WebRtcFrameQueue>(ex, 2),
                                             media::make_h264_encoder, 30};
        return peer;
      }};
  rig.activate(std::move(c));
  rig.controller->post(M::WebRtcAnswer{"v=0"});
  rig.controller->post(M::WebRtcCandidate{"candidate:1", "mid0"});
  rig.controller->post(M::WebRtcState{true});
  ASSERT_TRUE(rig.sync());
  rig.controller->post(M::Bye{"done"});
  ASSERT_TRUE(rig.wait());
  EXPECT_EQ(spawned->load(), 1);
  EXPECT_EQ(stop_seen->load(), 1);  // stop true, and the task had ended when the call returned
  std::vector<WebRtcSignal> want = {WebRtcSignal::Answer{"v=0"},
                                    WebRtcSignal::Candidate{"candidate:1"},
                                    WebRtcSignal::State{true}};
  EXPECT_EQ(*got, want);
}

TEST(HostSessionTasks, WithoutViewScreenNoScreenNoPeerButReportsAndChatFlow) {
  Rig rig;
  auto c = quick(rig);
  auto spawned = std::make_shared<std::atomic<int>>(0);
  c.webrtc_video =
      HostWebRtcVideo{{}, [=](WebRtcVideoConfig, std::shared_ptr<OutboundQueue>, StopSubscriber) {
                        ++*spawned;
                        return WebRtcPeer{};
                      }};
  auto chat = ChatChannels::make(rig.rt.executor());
  c.chat_channels = chat;
  rig.activate(std::move(c), admission::Permissions{false, true, true, true, true, true});
  rig.hello(1, 10);
  ASSERT_TRUE(rig.controller->wait_for<M::HostReport>(2));
  rig.controller->post(M::Chat{1, "hi"});
  ASSERT_TRUE(rig.controller->wait_for<M::ChatAck>());
  rig.controller->post(M::Bye{"done"});
  ASSERT_TRUE(rig.wait());
  EXPECT_EQ(spawned->load(), 0);
  EXPECT_EQ(rig.controller->chunk_count(), 0u);
  EXPECT_TRUE(rig.controller->all_of<M::CursorImage>().empty());
  EXPECT_TRUE(rig.controller->all_of<M::CursorPosition>().empty());
}

// ---------------------------------------------------------------- the screen and input on Xvfb

CaptureFactory x11_capture(const std::string& display) {
  return [display] { return media::make_capture_source(media::X11CaptureConfig{display}); };
}

// Decodes the H.264 units in order; the size of the first decoded picture.
std::optional<std::pair<int, int>> decode_h264(const std::vector<ControllerDriver::Unit>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (avcodec_open2(ctx, codec, nullptr) != 0) return std::nullopt;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::optional<std::pair<int, int>> size;
  for (const auto& u : units) {
    if (u.kind != transport::ChunkKind::H264Unit || u.bytes.size() <= media::H264Unit::kHeaderSize)
      continue;
    const std::size_t n = u.bytes.size() - media::H264Unit::kHeaderSize;
    av_new_packet(packet, static_cast<int>(n));
    std::memcpy(packet->data, u.bytes.data() + media::H264Unit::kHeaderSize, n);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    if (avcodec_receive_frame(ctx, frame) == 0) {
      size = std::pair{frame->width, frame->height};
      av_frame_unref(frame);
      break;
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return size;
}

TEST(HostSessionScreen, XvfbPicturesInDeflateFramesThenH264AndQfhc) {
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  testing::XClient client(x.display());
  ASSERT_TRUE(client.ok());
  Window win = client.create_window(0, 0, 320, 240, 0xFF0000);
  client.fill(win, 0, 0, 320, 240, 0xFF0000);

  Rig rig;
  auto c = quick(rig);
  c.screen_encoder_factory = media::VideoEncoderFactory(media::make_h264_encoder);
  rig.activate(std::move(c), all_rights(), x11_capture(x.display()));
  rig.hello(1, 0);
  ASSERT_TRUE(rig.controller->wait_until([&] { return !rig.controller->units().empty(); }));
  auto first = rig.controller->units().at(0);
  ASSERT_EQ(first.kind, transport::ChunkKind::DeflateFrame);
  auto picture = media::decode_deflate_frame(first.bytes);
  ASSERT_TRUE(picture) << picture.error().display();
  ASSERT_EQ(picture->width(), 320u);
  ASSERT_EQ(picture->height(), 240u);
  const std::uint8_t* px = picture->pixels().data() + (120 * picture->stride() + 160 * 4);
  EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}),
            (std::array<int, 3>{0, 0, 255}));  // red, as BGR

  auto count_of = [&](transport::ChunkKind kind) {
    std::size_t n = 0;
    for (const auto& u : rig.controller->units()) n += u.kind == kind;
    return n;
  };
  rig.hello(1, 10);
  rig.controller->post(M::ViewSize{320, 240});
  rig.controller->post(M::CodecChoice{transport::VideoCodec::H264});
  ASSERT_TRUE(
      rig.controller->wait_until([&] { return count_of(transport::ChunkKind::H264Unit) >= 1; }));
  client.fill(win, 0, 0, 160, 240, 0x00FF00);  // a change, for a second unit
  ASSERT_TRUE(
      rig.controller->wait_until([&] { return count_of(transport::ChunkKind::H264Unit) >= 2; }));
  auto decoded = decode_h264(rig.controller->units());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::pair{320, 240}));

  rig.controller->post(M::CodecChoice{transport::VideoCodec::Qfhc});
  client.fill(win, 0, 0, 320, 240, 0x0000FF);
  ASSERT_TRUE(
      rig.controller->wait_until([&] { return count_of(transport::ChunkKind::QfhcUnit) >= 1; }));
  for (const auto& u : rig.controller->units()) {
    if (u.kind != transport::ChunkKind::QfhcUnit) continue;
    auto split = media::split_qfhc_unit(u.bytes);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->source_width, 320u);
    EXPECT_EQ(split->source_height, 240u);
  }
  rig.controller->post(M::Bye{"done"});
  EXPECT_TRUE(rig.wait());
}

std::pair<int, int> pointer_of(testing::XClient& client) {
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(client.get(), client.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

bool any_key_down(testing::XClient& client) {
  char keys[32] = {};
  XQueryKeymap(client.get(), keys);
  for (char k : keys)
    if (k) return true;
  return false;
}

TEST(HostSessionInput, ControllerInputReachesXvfbOnlyWithTheRight) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "control_input granted" : "view only");
    testing::Xvfb x(320, 240);
    ASSERT_TRUE(x.ok());
    testing::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    Window win = client.create_window(0, 0, 320, 240, 0x000000, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(client.get(), win, RevertToParent, CurrentTime);
    client.warp_pointer(10, 10);
    auto sink = input::make_input_sink({x.display()});
    ASSERT_TRUE(sink) << sink.error();

    Rig rig;
    auto rights = allowed ? all_rights() : view_only();
    rig.activate(
        quick(rig), rights, [] { return std::make_unique<media::SyntheticSource>(64, 48); },
        std::move(*sink));
    using E = transport::InputEvent;
    rig.controller->post(M::Input{E::MouseMove{200, 150}});
    rig.controller->post(M::Input{E::Key{0x41, true}});
    rig.controller->post(M::Input{E::Key{0x41, false}});
    rig.controller->post(M::Input{E::Key{0x11, true}});  // Ctrl left held
    ASSERT_TRUE(rig.sync());
    XEvent ev;
    const bool pressed = client.wait_event([](const XEvent& e) { return e.type == KeyPress; }, ev,
                                           allowed ? 5000ms : 300ms);
    if (allowed) {
      ASSERT_TRUE(pressed);
      EXPECT_EQ(XLookupKeysym(&ev.xkey, 0), static_cast<KeySym>(XK_a));
      EXPECT_EQ(pointer_of(client), (std::pair{200, 150}));
      EXPECT_TRUE(any_key_down(client));
    } else {
      EXPECT_FALSE(pressed);
      EXPECT_EQ(pointer_of(client), (std::pair{10, 10}));
    }
    rig.controller->close();  // vanishes with Ctrl held
    ASSERT_TRUE(rig.wait());
    EXPECT_FALSE(any_key_down(client));
  }
}

// On a relayed session the socket's peer is the relay: its end without a closing handshake, a
// reset or a broken TLS stream is the relay going away; an orderly close, a torn-down socket
// and errors of other kinds are not.
TEST(HostSessionEnd, WhatCountsAsTheRelayGoingAway) {
  using transport::IoError;
  using transport::TransportError;
  const auto os = [](std::errc e) { return TransportError::io(std::make_error_code(e)); };
  struct Case {
    TransportError error;
    bool relay_gone;
  };
  const Case cases[] = {
      {os(std::errc::connection_reset), true},
      {os(std::errc::connection_aborted), true},
      {os(std::errc::broken_pipe), true},
      {TransportError::io(IoError::other("early eof")), true},
      {TransportError::io(IoError{boost::asio::error::make_error_code(boost::asio::error::eof),
                                  "the relay closed the connection without a closing handshake"}),
       true},
      {TransportError::closed(), false},
      {TransportError::io(IoError::torn_down()), false},
      {os(std::errc::timed_out), false},
      {TransportError::io(IoError::other("WebSocket protocol error: invalid close frame")), false},
      {TransportError::timeout(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_went_away(c.error), c.relay_gone) << c.error.debug();
}

}  // namespace
}  // namespace qfh::session
