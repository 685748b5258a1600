// The hosted session's side of app without a running engine: windows and their placement,
// consent, the event sink, the chat forwarder, host chat, received files and the folder
// picker.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "eventually.hpp"
#include "file_size_limit.hpp"
#include "hosting/hosting.hpp"
#include "log_capture.hpp"
#include "qfh/base/fs.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using audit::AuditEvent;
using test_support::FakeApp;
using test_support::FakeWindows;
using transport::DeviceId;
using transport::Permissions;

constexpr const char* kA = "00112233445566778899aabbccddeeff";
constexpr const char* kB = "ffeeddccbbaa99887766554433221100";
DeviceId device(const char* hex) { return *DeviceId::from_hex(hex); }

const Permissions kEverything{true, true, true, true, true, true};

// The shared poll with this file's bound and a 2 ms step.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
  return qfh::testing::eventually(condition, limit, 2ms);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostedSessionParts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-hosted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    appdata_.emplace("APPDATA", dir_.string());
    app_ = std::make_shared<FakeApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    handler_ = make_invoke_handler(app_, &runtime_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  AppState& state() { return *app_->app_state; }
  fs::path data() const { return dir_ / "QuillFernHarbor"; }
  std::vector<std::string> window_log() {
    return app_->on_windows([](FakeWindows& w) { return w.log; });
  }
  std::vector<std::string> activity_texts() {
    Json entries = activity_log_view(state().activity)["entries"];
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)["text"]);
    return out;
  }
  std::size_t count(const std::string& event) { return app_->payloads(event).size(); }
  void record_session(const char* controller = kA) {
    HostedSession s;
    s.controller = device(controller);
    state().hosted_session.set(std::move(s));
  }

  // A synchronous command; the answer arrives through the window thread's queue. Answers
  // whether it succeeded and the JSON text of its value, or the error text.
  std::pair<bool, std::string> call(const std::string& name, Json args) {
    struct Answer {
      bool got = false;
      bool ok = false;
      std::string payload;
    };
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, shell::Payload(std::move(args)), "main",
                  shell::Reply([answer](bool ok, std::string p) {
                    answer->got = true;
                    answer->ok = ok;
                    answer->payload = std::move(p);
                  })};
    EXPECT_TRUE(handler_(c)) << name;
    for (int i = 0; i < 3000 && !answer->got; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got) << name;
    if (!answer->ok) return {false, Json::parse(answer->payload).get<std::string>()};
    return {true, answer->payload};
  }

  // request_consent on the runtime; the context must outlive it.
  std::future<std::optional<ConsentDecision>> prompt(const ConsentContext& context,
                                                     const char* controller,
                                                     Permissions requested = kEverything) {
    auto task = request_consent(app_, context, device(controller), requested);
    return asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(task),
                          asio::use_future);
  }
  bool prompt_open(const char* controller) {
    return eventually([&] {
      return state().pending_consent.with([&](const std::optional<PendingConsent>& p) {
        return p && p->controller == device(controller);
      });
    });
  }
  // The number of the prompt that is open, as its "qfh://consent-request" told the page.
  std::uint64_t open_prompt() {
    return state().pending_consent.with(
        [](const std::optional<PendingConsent>& p) { return p ? p->prompt : 0; });
  }
  void answer(const char* controller, bool allow, bool remember,
              std::optional<std::uint64_t> prompt = std::nullopt) {
    auto a = call("answer_consent", Json{{"controller", controller},
                                         {"prompt", prompt.value_or(open_prompt())},
                                         {"allow", allow},
                                         {"remember", remember}});
    EXPECT_TRUE(a.first);
  }

  fs::path dir_;
  std::optional<qfh::testing::ScopedEnv> appdata_;
  base::Runtime runtime_{2, 1};
  std::shared_ptr<FakeApp> app_;
  shell::InvokeHandler handler_;
};

// ---- placement ----

TEST(HostedWindows, Placements) {
  struct Case {
    const char* name;
    MonitorInfo monitor;
    LogicalPosition indicator, session, collapsed, expanded;
  };
  const Case cases[] = {
      {"1920 at scale 1", {0, 0, 1920, 1080, 1}, {720, 12}, {1336, 84}, {870, 0}, {720, 12}},
      {"3840 at scale 2", {0, 0, 3840, 2160, 2}, {720, 12}, {1336, 84}, {870, 0}, {720, 12}},
      {"offset monitor at scale 2",
       {3840, 400, 2560, 1440, 2},
       {1920 + 400, 212},
       {1920 + 696, 284},
       {1920 + 550, 200},
       {1920 + 400, 212}},
      {"narrower than the window", {0, 0, 400, 300, 1}, {0, 12}, {0, 84}, {110, 0}, {0, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indicator_placement(c.monitor), c.indicator) << c.name;
    EXPECT_EQ(session_window_placement(c.monitor), c.session) << c.name;
    EXPECT_EQ(indicator_collapse_placement(c.monitor, kIndicatorCollapsedWidth, true), c.collapsed)
        << c.name;
    EXPECT_EQ(indicator_collapse_placement(c.monitor, kIndicatorWidth, false), c.expanded)
        << c.name;
  }
}

TEST(HostedWindows, Specs) {
  const MonitorInfo primary{0, 0, 1920, 1080, 1};
  WindowSpec indicator = indicator_window_spec(primary);
  EXPECT_EQ(indicator.label, "indicator");
  EXPECT_EQ(indicator.title, "QuillFernHarbor \u2014 session active");
  EXPECT_EQ(indicator.url, "index.html");
  EXPECT_EQ(indicator.width, 480);
  EXPECT_EQ(indicator.height, 56);
  EXPECT_EQ(indicator.position, (LogicalPosition{720, 12}));
  EXPECT_FALSE(indicator.decorations || indicator.resizable || indicator.minimizable ||
               indicator.maximizable || indicator.closable || indicator.focused ||
               indicator.skip_taskbar);
  EXPECT_TRUE(indicator.always_on_top);
  EXPECT_EQ(indicator_window_spec(std::nullopt).position, std::nullopt);

  for (bool focus : {true, false}) {
    WindowSpec session = session_window_spec(primary, focus);
    EXPECT_EQ(session.label, "session");
    EXPECT_EQ(session.title, "QuillFernHarbor \u2014 session");
    EXPECT_EQ(session.width, 560);
    EXPECT_EQ(session.height, 640);
    EXPECT_EQ(session.min_width, 420);
    EXPECT_EQ(session.min_height, 480);
    EXPECT_EQ(session.position, (LogicalPosition{1336, 84}));
    EXPECT_TRUE(session.decorations && session.resizable && session.closable);
    EXPECT_FALSE(session.always_on_top);
    EXPECT_EQ(session.focused, focus);
  }
  EXPECT_EQ(session_window_spec(std::nullopt, true).position, std::nullopt);
}

TEST_F(HostedSessionParts, IndicatorCollapseAndSessionWindow) {
  // No indicator: nothing is changed.
  Invocation inv{shell::Call{"indicator_collapse", shell::Payload(Json{{"collapsed", true}}),
                             "main", shell::Reply()},
                 app_, &runtime_};
  EXPECT_EQ(qfh::testing::run_task(runtime_, find_command("indicator_collapse")->async(inv)),
            CommandResult(Json(nullptr)));
  EXPECT_TRUE(window_log().empty());

  app_->on_windows([](FakeWindows& w) {
    w.open.insert("indicator");
    w.monitors["indicator"] = MonitorInfo{3840, 0, 3840, 2160, 2};
  });
  indicator_collapse(*app_, true);
  indicator_collapse(*app_, false);
  app_->on_windows([](FakeWindows& w) { w.monitors.clear(); });
  indicator_collapse(*app_, true);  // no monitor reported: resized only
  EXPECT_EQ(window_log(),
            (std::vector<std::string>{"size indicator 180x8", "move indicator 2790,0",
                                      "size indicator 480x56", "move indicator 2640,12",
                                      "size indicator 180x8"}));

  // The session window opens only while a session is recorded.
  app_->on_windows([](FakeWindows& w) {
    w.log.clear();
    w.primary = MonitorInfo{0, 0, 1920, 1080, 1};
  });
  open_session_window(*app_, true);
  EXPECT_TRUE(window_log().empty());
  record_session();
  open_session_window(*app_, false);
  auto created = app_->on_windows([](FakeWindows& w) { return w.created; });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], session_window_spec(MonitorInfo{0, 0, 1920, 1080, 1}, false));
  open_session_window(*app_, false);
  open_session_window(*app_, true);
  EXPECT_EQ(window_log(), (std::vector<std::string>{
                              "create session", "show session", "attention session informational",
                              "show session", "unminimize session", "focus session"}));
}

// No session is hosted without its sharing indicator: one that cannot be created, or whose
// page was given up, ends the session with the reason; the person's own end gives none.
TEST_F(HostedSessionParts, NoHostedSessionWithoutItsIndicator) {
  auto stop = std::make_shared<HostedStop>(runtime_.executor());
  end_session_without_indicator(state());  // no session: nothing to end
  state().hosted_stop.set(stop);
  app_->on_windows([](FakeWindows& w) { w.create_error = "no display"; });
  begin_hosted_session(*app_, device(kA), kEverything);
  EXPECT_TRUE(stop->stopped());
  EXPECT_EQ(stop->reason(), std::optional<std::string>(std::string(kIndicatorLost)));
  signal_hosted_session_end(state());
  EXPECT_EQ(stop->reason(), std::optional<std::string>(std::string(kIndicatorLost)))
      << "the first reason stays";

  auto ended_by_person = std::make_shared<HostedStop>(runtime_.executor());
  state().hosted_stop.set(ended_by_person);
  signal_hosted_session_end(state());
  EXPECT_TRUE(ended_by_person->stopped());
  EXPECT_EQ(ended_by_person->reason(), std::nullopt) << "ended by the host, as the person said";
}

TEST_F(HostedSessionParts, BeginHostedSessionKeepsAnOpenIndicator) {
  app_->on_windows([](FakeWindows& w) { w.primary = MonitorInfo{0, 0, 3840, 2160, 2}; });
  const Permissions granted{true, false, false, true, false, false};
  begin_hosted_session(*app_, device(kA), granted);
  auto first = state().hosted_session.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->controller, device(kA));
  EXPECT_EQ(first->permissions, granted);
  EXPECT_GT(first->since_ms, 1700000000000u);
  EXPECT_FALSE(first->recording);
  push_host_chat_entry(state(), {"message", 1, "hi", std::nullopt, 1});

  begin_hosted_session(*app_, device(kB), kEverything);
  auto second = state().hosted_session.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->controller, device(kB));
  EXPECT_TRUE(second->chat.empty()) << "a fresh record";
  EXPECT_EQ(window_log(), (std::vector<std::string>{"create indicator"}));
  auto created = app_->on_windows([](FakeWindows& w) { return w.created; });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].position, (LogicalPosition{720, 12}));
  auto statuses = app_->payloads(kHostStatusEvent);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["active"]["controller"], kB);
  EXPECT_EQ(statuses[1]["active"]["control"], true);

  close_hosted_session_windows(*app_);
  EXPECT_EQ(window_log(), (std::vector<std::string>{"create indicator", "close indicator"}));
}

// ---- consent ----

TEST(HostConsent, PolicyAndGrant) {
  struct Case {
    const char* name;
    bool allow_control, allow_files, allow_downloads, capture_ok;
    HostPolicy policy;
  };
  const Case cases[] = {
      {"everything", true, true, true, true, {true, true, true, true, true, true}},
      {"no capture", true, true, true, false, {true, false, true, true, true, true}},
      {"no control", false, true, true, true, {true, false, false, true, false, false}},
      {"downloads only", true, false, true, true, {true, true, true, true, true, true}},
      {"incoming only", true, true, false, true, {true, true, true, true, true, true}},
      {"no files", true, false, false, true, {true, true, true, false, true, true}},
      {"nothing", false, false, false, false, {true, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    HostSettings s;
    s.allow_control = c.allow_control;
    s.allow_files = c.allow_files;
    s.allow_downloads = c.allow_downloads;
    EXPECT_EQ(host_policy(s, c.capture_ok), c.policy) << c.name;
  }
  const HostPolicy all{true, true, true, true, true, true};
  const Permissions view_only{true, false, false, false, false, false};
  EXPECT_EQ(grant_permissions(view_only, all), view_only) << "never more than requested";
  EXPECT_EQ(grant_permissions(kEverything, HostPolicy{}), view_only);
  EXPECT_EQ(grant_permissions(Permissions{false, true, false, true, false, false},
                              HostPolicy{true, false, true, true, true, true}),
            (Permissions{false, false, false, true, false, false}));

  HostSettings s;
  s.trusted = {kA, "not hex", std::string(kB).substr(0, 30), " ", std::string(kB) + "00", kB};
  EXPECT_EQ(trusted_set(s), (std::unordered_set<DeviceId>{device(kA), device(kB)}));

  EXPECT_EQ(
      consent_request_payload(device(kA), Permissions{true, false, false, true, false, false}, 9)
          .dump(),
      R"({"controller":"00112233445566778899aabbccddeeff","control":false,"files":true,"timeout_s":60,"prompt":9})");
}

TEST_F(HostedSessionParts, TrustedWithUnattendedOnIsAdmittedWithoutAPrompt) {
  ConsentContext context{{device(kA)}, host_policy(HostSettings{}, false), true, 30s};
  auto granted = prompt(context, kA).get();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, (ConsentDecision{Permissions{true, false, true, true, true, true}, false}))
      << "no capture: no control";
  EXPECT_EQ(count(kConsentRequestEvent), 0u);
  EXPECT_EQ(count(kConsentClosedEvent), 0u);
  EXPECT_FALSE(state().hosted_session.get().has_value()) << "recorded once the session has started";
  EXPECT_EQ(count(kHostStatusEvent), 0u);
  hosted_session_started(*app_, device(kA), granted->grant, granted->remember);
  EXPECT_EQ(state().hosted_session.get()->controller, device(kA));
  EXPECT_EQ(state().hosted_session.get()->permissions, granted->grant);
  EXPECT_EQ(count(kHostStatusEvent), 1u);

  // admit_without_prompt masks the same way.
  EXPECT_EQ(admit_without_prompt(context, kEverything), granted->grant);
}

// An allowed prompt's first capture waits for the page's word that the prompt has left the
// screen: the word for that prompt ends the wait; none (or another prompt's) lets the bound
// end it; a refusal and an admission without a prompt wait for nothing.
TEST_F(HostedSessionParts, TheFirstCaptureWaitsForTheAllowedPromptToLeaveTheScreen) {
  const auto off_screen = [&](std::shared_ptr<PromptOffScreen> o) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), prompt_off_screen(std::move(o)),
                          asio::use_future);
  };
  ConsentContext context{{device(kA)}, host_policy(HostSettings{}, true), false, 30s};
  context.prompt_leave = 5s;
  {
    auto granted = prompt(context, kA);
    ASSERT_TRUE(prompt_open(kA));
    const std::uint64_t number = open_prompt();
    answer(kA, true, false);
    auto got = granted.get();
    ASSERT_TRUE(got && got->off_screen);
    auto waited = off_screen(got->off_screen);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "waits for the page";
    EXPECT_TRUE(call("consent_prompt_gone", Json{{"prompt", number + 1}}).first);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "another prompt's word";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(call("consent_prompt_gone", Json{{"prompt", number}}).first);
    EXPECT_TRUE(waited.get()) << "the page said so";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(state().prompt_leaving.with([](auto& l) { return l.has_value(); }));
  }
  {
    context.prompt_leave = 150ms;
    auto granted = prompt(context, kA);
    ASSERT_TRUE(prompt_open(kA));
    const auto asked = std::chrono::steady_clock::now();
    answer(kA, true, false);
    auto got = granted.get();
    ASSERT_TRUE(got && got->off_screen);
    EXPECT_FALSE(off_screen(got->off_screen).get()) << "no word: the bound ends the wait";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
  }
  {
    auto refused = prompt(context, kA);
    ASSERT_TRUE(prompt_open(kA));
    answer(kA, false, false);
    EXPECT_FALSE(refused.get());
    EXPECT_FALSE(state().prompt_leaving.with([](auto& l) { return l.has_value(); }))
        << "a refused prompt leaves nothing to wait for, and the next prompt forgot the last one";
  }
  ConsentContext unattended{{device(kA)}, host_policy(HostSettings{}, true), true, 30s};
  auto trusted = prompt(unattended, kA).get();
  ASSERT_TRUE(trusted);
  EXPECT_FALSE(trusted->off_screen) << "no prompt was shown";
  EXPECT_TRUE(off_screen(nullptr).get());
}

TEST_F(HostedSessionParts, PromptAnsweredAllowWithTheMaskedGrant) {
  HostSettings settings;
  settings.allow_control = false;
  settings.allow_files = false;
  // Trusted, but unattended access is off: prompted like any other device.
  ConsentContext context{{device(kA)}, host_policy(settings, true), false, 30s};
  auto granted = prompt(context, kA);
  ASSERT_TRUE(prompt_open(kA));
  // The prompt is held before it is announced and the window raised.
  ASSERT_TRUE(eventually([&] { return window_log().size() == 4u; }))
      << ::testing::PrintToString(window_log());
  auto requests = app_->payloads(kConsentRequestEvent);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].dump(),
      R"({"controller":"00112233445566778899aabbccddeeff","control":false,"files":true,"timeout_s":60,"prompt":)" +
          std::to_string(open_prompt()) + "}");
  EXPECT_EQ(window_log(), (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                                    "attention main critical"}));
  answer(kA, true, false);
  auto got = granted.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ConsentDecision{Permissions{true, false, false, true, false, false}, false}));
  EXPECT_EQ(app_->payloads(kConsentClosedEvent), (std::vector<Json>{Json(kA)}));
  EXPECT_FALSE(state().pending_consent.with([](auto& p) { return p.has_value(); }));
  EXPECT_FALSE(state().hosted_session.get().has_value()) << "recorded once the session has started";
  hosted_session_started(*app_, device(kA), got->grant, got->remember);
  EXPECT_TRUE(state().hosted_session.get().has_value());
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile)) << "no remember: nothing saved";
  EXPECT_TRUE(activity_texts().empty());
}

TEST_F(HostedSessionParts, RefusalsTimeOutAndASecondPrompt) {
  ConsentContext context{{}, host_policy(HostSettings{}, true), true, 30s};
  // Refused by the user.
  auto refused = prompt(context, kA);
  ASSERT_TRUE(prompt_open(kA));
  answer(kA, false, true);
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile)) << "remember without allow does nothing";

  // An answer for another controller changes nothing; the prompt then times out.
  ConsentContext short_wait{{}, host_policy(HostSettings{}, true), true, 400ms};
  auto timed_out = prompt(short_wait, kA);
  ASSERT_TRUE(prompt_open(kA));
  answer(kB, true, false);
  EXPECT_TRUE(state().pending_consent.with([](auto& p) { return p.has_value(); }));
  EXPECT_EQ(timed_out.get(), std::nullopt);
  EXPECT_FALSE(state().pending_consent.with([](auto& p) { return p.has_value(); }));

  // A second prompt ends the first at once and keeps its own slot.
  auto first = prompt(context, kA);
  ASSERT_TRUE(prompt_open(kA));
  auto second = prompt(context, kB);
  EXPECT_EQ(first.get(), std::nullopt);
  ASSERT_TRUE(prompt_open(kB));
  answer(kB, true, false);
  auto admitted = second.get();
  ASSERT_TRUE(admitted.has_value());
  hosted_session_started(*app_, device(kB), admitted->grant, admitted->remember);
  EXPECT_EQ(state().hosted_session.get()->controller, device(kB));

  EXPECT_EQ(app_->payloads(kConsentClosedEvent),
            (std::vector<Json>{Json(kA), Json(kA), Json(kA), Json(kB)}));
  EXPECT_EQ(count(kConsentRequestEvent), 4u);
  EXPECT_EQ(count(kHostStatusEvent), 1u) << "only the admitted session";
}

// The controller left while its prompt showed and asked again at once, for more: the click
// on the old prompt names the old number and grants nothing; the newer prompt waits on, and
// the page heard the old prompt close before the newer one was announced.
TEST_F(HostedSessionParts, AnAnswerToAReplacedPromptGrantsNothing) {
  qfh::testing::LogCapture log("app_lib::hosting=info");
  ConsentContext context{{}, host_policy(HostSettings{}, true), false, 30s};
  auto first = prompt(context, kA, Permissions{true, false, false, false, false, false});
  ASSERT_TRUE(prompt_open(kA));
  const std::uint64_t old_number = open_prompt();
  auto second = prompt(context, kA);
  ASSERT_TRUE(eventually([&] { return open_prompt() != old_number && open_prompt() != 0; }));
  EXPECT_EQ(first.get(), std::nullopt) << "replaced: refused";

  answer(kA, true, true, old_number);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the old click granted it";
  EXPECT_NE(open_prompt(), 0u);
  EXPECT_TRUE(host_settings_snapshot(state()).trusted.empty());
  EXPECT_EQ(log.count("a consent answer for a prompt that is no longer open was ignored"), 1u);

  std::vector<std::string> order;
  for (auto& [name, payload] : app_->events_copy())
    if (name == kConsentRequestEvent || name == kConsentClosedEvent)
      order.push_back(name == kConsentRequestEvent
                          ? "request " + std::to_string(payload["prompt"].get<std::uint64_t>())
                          : "closed");
  EXPECT_EQ(order, (std::vector<std::string>{"request " + std::to_string(old_number), "closed",
                                             "request " + std::to_string(open_prompt())}));

  answer(kA, false, false);
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(app_->payloads(kConsentClosedEvent), (std::vector<Json>{Json(kA), Json(kA)}))
      << "each prompt closed once";
}

TEST_F(HostedSessionParts, AllowAndRememberTrustsTheDevice) {
  const std::string trusted_line =
      "Trusted device " + std::string(kA).substr(0, 6) + " for unattended access";
  const std::string unattended_line =
      "Hosting settings: unattended access for trusted devices ON (a device was trusted from the "
      "consent prompt)";
  for (bool unattended_before : {false, true}) {
    SCOPED_TRACE(unattended_before);
    HostSettings settings;
    settings.unattended = unattended_before;
    state().host_settings.set(settings);
    state().activity.with_log([](audit::AuditLog& log) { log = audit::AuditLog(); });
    ConsentContext context{{}, host_policy(settings, true), unattended_before, 30s};
    auto granted = prompt(context, kA, Permissions{true, true, false, false, false, false});
    ASSERT_TRUE(prompt_open(kA));
    answer(kA, true, true);
    auto got = granted.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ConsentDecision{Permissions{true, true, false, false, false, false}, true}));
    EXPECT_TRUE(host_settings_snapshot(state()).trusted.empty())
        << "trusted once the session has started";
    EXPECT_TRUE(activity_texts().empty());
    hosted_session_started(*app_, device(kA), got->grant, got->remember);
    EXPECT_EQ(state().hosted_session.get()->controller, device(kA));
    HostSettings now = host_settings_snapshot(state());
    EXPECT_EQ(now.trusted, (std::vector<std::string>{kA}));
    EXPECT_TRUE(now.unattended);
    EXPECT_EQ(parse_host_settings(read_text(data() / kHostSettingsFile)), now);
    if (unattended_before) {
      EXPECT_EQ(activity_texts(), (std::vector<std::string>{trusted_line}));
    } else {
      EXPECT_EQ(activity_texts(), (std::vector<std::string>{trusted_line, unattended_line}));
    }
    fs::remove(data() / kHostSettingsFile);
  }
}

// ---- the event sink ----

TEST_F(HostedSessionParts, EventSink) {
  const admission::SessionId sid{};
  record_session();
  struct Case {
    AuditEvent event;
    std::optional<HostFileEvent> file;  // time_ms not compared
  };
  const Case cases[] = {
      {AuditEvent::FileReceived{sid, "a.txt", 3, "ab"},
       HostFileEvent{"received", "a.txt", 3, "ab", std::nullopt, 0}},
      {AuditEvent::FileRejected{sid, "b.exe", "incoming files are refused"},
       HostFileEvent{"refused", "b.exe", 0, std::nullopt, "incoming files are refused", 0}},
      {AuditEvent::FileSent{sid, "c.bin", 9, "cd"},
       HostFileEvent{"sent", "c.bin", 9, "cd", std::nullopt, 0}},
      {AuditEvent::FileSendFailed{sid, "d", "that is not a file"},
       HostFileEvent{"not_sent", "d", 0, std::nullopt, "that is not a file", 0}},
      {AuditEvent::SessionStarted{sid}, std::nullopt},
      {AuditEvent::HostPolicyChanged{"x"}, std::nullopt},
      {AuditEvent::SessionEnded{sid, "done"}, std::nullopt},
  };
  std::size_t files = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(emit_host_file_event(*app_, state(), c.event)) << c.event.debug();
    auto emitted = app_->payloads(kHostFileEvent);
    auto list = state().hosted_session.get()->files;
    if (c.file) ++files;
    ASSERT_EQ(emitted.size(), files) << c.event.debug();
    ASSERT_EQ(list.size(), files) << c.event.debug();
    if (!c.file) continue;
    HostFileEvent kept = list.back();
    EXPECT_GT(kept.time_ms, 1700000000000u);
    EXPECT_EQ(emitted.back(), serialize_host_file_event(kept));
    kept.time_ms = 0;
    EXPECT_EQ(kept, *c.file);
  }
  EXPECT_EQ(activity_texts().size(), std::size(cases)) << "every event is in the log";
  EXPECT_EQ(count(kHostStatusEvent), 0u) << "file events do not emit the status";

  // A recording switched on and off by the controller.
  ASSERT_TRUE(emit_host_file_event(*app_, state(), AuditEvent::RecordingChanged{sid, true}));
  EXPECT_TRUE(state().hosted_session.get()->recording);
  EXPECT_EQ(app_->payloads(kHostStatusEvent).back()["active"]["recording"], true);
  ASSERT_TRUE(emit_host_file_event(*app_, state(), AuditEvent::RecordingChanged{sid, false}));
  EXPECT_FALSE(state().hosted_session.get()->recording);
  EXPECT_EQ(count(kHostStatusEvent), 2u);

  // The list keeps the newest 1000; without a session the event still goes out.
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(emit_host_file_event(*app_, state(),
                                     AuditEvent::FileReceived{sid, std::to_string(i), 1, "ff"}));
  auto list = state().hosted_session.get()->files;
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().name, "0");
  EXPECT_EQ(list.back().name, "999");
  state().hosted_session.set(std::nullopt);
  const std::size_t before = count(kHostFileEvent);
  ASSERT_TRUE(emit_host_file_event(*app_, state(), AuditEvent::FileSent{sid, "late", 1, "ee"}));
  EXPECT_EQ(count(kHostFileEvent), before + 1);
}

TEST_F(HostedSessionParts, EventSinkReportsAFailedActivityLog) {
  const fs::path log_file = dir_ / "activity.log";
  state().activity.start(log_file);
  record_session();
  ASSERT_TRUE(record_activity(state().activity, AuditEvent::HostPolicyChanged{"first"}));
  qfh::testing::FileSizeLimit limit(fs::file_size(log_file));
  auto failed =
      emit_host_file_event(*app_, state(), AuditEvent::FileReceived{{}, "a.txt", 3, "ab"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "audit file I/O failed: File too large");
  EXPECT_EQ(count(kHostFileEvent), 0u);
  EXPECT_TRUE(state().hosted_session.get()->files.empty());
  auto recording = emit_host_file_event(*app_, state(), AuditEvent::RecordingChanged{{}, true});
  ASSERT_FALSE(recording);
  EXPECT_FALSE(state().hosted_session.get()->recording);
  EXPECT_EQ(count(kHostStatusEvent), 0u);
}

// ---- chat ----

TEST(HostChatEntries, FromTheEnginesReports) {
  using Ev = session::HostChatEvent;
  EXPECT_EQ(host_chat_entry(Ev::Message{3, "hi"}, 7),
            (HostChatEntry{"message", 3, "hi", std::nullopt, 7}));
  EXPECT_EQ(serialize_host_chat_entry(host_chat_entry(Ev::Delivered{4}, 8)).dump(),
            R"({"kind":"delivered","id":4,"text":null,"reason":null,"time_ms":8})");
  EXPECT_EQ(
      serialize_host_chat_entry(host_chat_entry(Ev::Failed{5, "the session has ended"}, 9)).dump(),
      R"({"kind":"failed","id":5,"text":null,"reason":"the session has ended","time_ms":9})");
}

TEST_F(HostedSessionParts, ChatForwarder) {
  using Ev = session::HostChatEvent;
  record_session();
  auto events =
      std::make_shared<session::HostChatEventQueue>(runtime_.executor(), session::kChatQueueLen);
  auto forwarder = base::spawn(runtime_.executor(), forward_host_chat(app_, events));

  ASSERT_TRUE(events->try_send(Ev::Delivered{1}));
  ASSERT_TRUE(eventually([&] { return count(kHostChatEvent) == 1; }));
  EXPECT_TRUE(window_log().empty()) << "a delivery report opens no window";
  ASSERT_TRUE(events->try_send(Ev::Message{2, "hello"}));
  ASSERT_TRUE(eventually([&] { return count(kHostChatEvent) == 2; }));
  EXPECT_EQ(window_log(), (std::vector<std::string>{"create session"}));
  auto created = app_->on_windows([](FakeWindows& w) { return w.created; });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(created[0].focused) << "a message does not steal the focus";
  ASSERT_TRUE(events->try_send(Ev::Failed{3, "the session has ended"}));
  ASSERT_TRUE(eventually([&] { return count(kHostChatEvent) == 3; }));

  auto chat = state().hosted_session.get()->chat;
  ASSERT_EQ(chat.size(), 3u);
  auto emitted = app_->payloads(kHostChatEvent);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(emitted[i], serialize_host_chat_entry(chat[i]));
  EXPECT_EQ(chat[1].text, "hello");
  EXPECT_EQ(chat[2].reason, "the session has ended");

  // After the record is gone an entry still goes out but is not kept; what is queued when the
  // session is over is still handled before the forwarder ends.
  state().hosted_session.set(std::nullopt);
  for (std::uint32_t id = 10; id < 10 + session::kChatQueueLen; ++id)
    ASSERT_TRUE(events->try_send(Ev::Delivered{id}));
  forwarder.stop();
  ASSERT_EQ(
      asio::co_spawn(asio::make_strand(runtime_.executor()), forwarder.join(), asio::use_future)
          .wait_for(10s),
      std::future_status::ready);
  EXPECT_EQ(count(kHostChatEvent), 3 + session::kChatQueueLen);
  EXPECT_EQ(app_->payloads(kHostChatEvent).back()["id"], 9 + session::kChatQueueLen);

  // The queue closed: the forwarder ends by itself.
  auto closed = base::spawn(runtime_.executor(), forward_host_chat(app_, events));
  events->close();
  EXPECT_EQ(asio::co_spawn(asio::make_strand(runtime_.executor()), closed.join(), asio::use_future)
                .wait_for(10s),
            std::future_status::ready);
}

// The session's end and a last report in the same turn of the runtime: the report the waiting
// receive took is still shown, every time.
TEST_F(HostedSessionParts, ChatForwarderKeepsAReportThatCameWithTheEnd) {
  using Ev = session::HostChatEvent;
  base::Runtime one(1, 1);  // one thread: nothing runs between the two steps of the turn
  for (std::uint32_t round = 1; round <= 20; ++round) {
    auto events =
        std::make_shared<session::HostChatEventQueue>(one.executor(), session::kChatQueueLen);
    auto forwarder = base::spawn(one.executor(), forward_host_chat(app_, events));
    const std::size_t before = count(kHostChatEvent);
    ASSERT_TRUE(events->try_send(Ev::Delivered{round}));
    // Back in its receive, waiting.
    ASSERT_TRUE(eventually([&] { return count(kHostChatEvent) == before + 1; }));
    asio::post(one.executor(), [&forwarder, events, round] {
      forwarder.stop();
      (void)events->try_send(Ev::Delivered{1000 + round});
    });
    ASSERT_EQ(asio::co_spawn(asio::make_strand(one.executor()), forwarder.join(), asio::use_future)
                  .wait_for(10s),
              std::future_status::ready);
    ASSERT_EQ(count(kHostChatEvent), before + 2) << "round " << round;
    EXPECT_EQ(app_->payloads(kHostChatEvent).back()["id"], 1000 + round);
  }
}

TEST_F(HostedSessionParts, ChatHistoryKeepsTheNewest1000) {
  record_session();
  for (std::uint32_t i = 1; i <= 1001; ++i)
    push_host_chat_entry(state(), {"message", i, "m", std::nullopt, i});
  auto chat = state().hosted_session.get()->chat;
  ASSERT_EQ(chat.size(), 1000u);
  EXPECT_EQ(chat.front().id, 2u);
  EXPECT_EQ(chat.back().id, 1001u);
}

TEST_F(HostedSessionParts, HostChatSend) {
  auto reject = [&](const std::string& text) {
    return call("host_chat_send", Json{{"text", text}});
  };
  EXPECT_EQ(reject("  \n\t "), (std::pair<bool, std::string>{false, "the message is empty"}));
  EXPECT_EQ(reject(std::string(4097, 'a')),
            (std::pair<bool, std::string>{false, "the message is over 4096 bytes"}));
  EXPECT_EQ(reject("hi"), (std::pair<bool, std::string>{false, "no session is being hosted"}));

  // A session whose chat task does not drain: 32 lines queue, the 33rd is refused.
  record_session();
  auto lines = std::make_shared<HostChatQueue>(runtime_.executor(), kHostChatQueueLen);
  state().host_chat_sender.with([&](HostChatSlot& slot) { slot.sender = lines; });
  for (std::uint32_t i = 1; i <= 32; ++i) {
    auto sent = call("host_chat_send", Json{{"text", "line " + std::to_string(i) + "  "}});
    ASSERT_EQ(sent, (std::pair<bool, std::string>{true, std::to_string(i)}));
  }
  EXPECT_EQ(reject("one more"),
            (std::pair<bool, std::string>{false, "too many messages are waiting to be sent"}));
  auto first = lines->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (HostChatLine{1, "line 1"}));
  auto chat = state().hosted_session.get()->chat;
  ASSERT_EQ(chat.size(), 32u);
  EXPECT_EQ(chat[0].kind, "sent");
  EXPECT_EQ(chat[0].text, "line 1");
  EXPECT_EQ(count(kHostChatEvent), 0u) << "the host's own line is not emitted";

  // The queue of an ended session is closed.
  lines->close();
  EXPECT_EQ(reject("late"), (std::pair<bool, std::string>{false, "the session has ended"}));
  // A later session goes on counting.
  auto next = std::make_shared<HostChatQueue>(runtime_.executor(), kHostChatQueueLen);
  state().host_chat_sender.with([&](HostChatSlot& slot) { slot.sender = next; });
  EXPECT_EQ(call("host_chat_send", Json{{"text", "again"}}),
            (std::pair<bool, std::string>{true, "35"}));
}

// ---- received files ----

TEST_F(HostedSessionParts, OpenIncomingFolder) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \""
                        << (dir_ / "opened").string() << ".tmp\"\n"
                        << "mv \"" << (dir_ / "opened").string() << ".tmp\" \""
                        << (dir_ / "opened").string() << "\"\n";
  ::chmod(opener.c_str(), 0755);
  const fs::path home = dir_ / "home";
  qfh::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  qfh::testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  {
    qfh::testing::ScopedEnv home_env("HOME", home.string());
    EXPECT_EQ(incoming_folder(), home / "Downloads" / "QuillFernHarbor");
    EXPECT_EQ(call("open_incoming_folder", Json::object()),
              (std::pair<bool, std::string>{true, "null"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "opened"); }));
    EXPECT_EQ(read_text(dir_ / "opened"),
              "1|" + (home / "Downloads" / "QuillFernHarbor").string() + "|");
    EXPECT_TRUE(fs::is_directory(home / "Downloads" / "QuillFernHarbor"));
  }
  {
    // No Downloads folder can be named: the folder in the data folder.
    qfh::testing::ScopedEnv home_env("HOME", std::nullopt);
    fs::remove(dir_ / "opened");
    EXPECT_EQ(incoming_folder(), data() / "incoming");
    EXPECT_EQ(call("open_incoming_folder", Json::object()),
              (std::pair<bool, std::string>{true, "null"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "opened"); }));
    EXPECT_EQ(read_text(dir_ / "opened"), "1|" + (data() / "incoming").string() + "|");
    EXPECT_TRUE(fs::is_directory(data() / "incoming"));
  }
  {
    qfh::testing::ScopedEnv home_env("HOME", home.string());
    qfh::testing::ScopedEnv no_opener("PATH", (dir_ / "empty").string());
    const std::string folder = (home / "Downloads" / "QuillFernHarbor").string();
    EXPECT_EQ(call("open_incoming_folder", Json::object()),
              (std::pair<bool, std::string>{
                  false, "cannot open " + folder + ": No such file or directory"}));
    // A folder that cannot be made answers the file system's text alone.
    fs::remove_all(home / "Downloads");
    std::ofstream(home / "Downloads") << "a file";
    EXPECT_EQ(call("open_incoming_folder", Json::object()),
              (std::pair<bool, std::string>{false, "Not a directory"}));
  }
}

// ---- the shared folder picker ----

TEST_F(HostedSessionParts, PickSharedFolder) {
  auto pick = [&] { return qfh::testing::run_task(runtime_, pick_shared_folder(*app_, state())); };
  const fs::path chosen = dir_ / "shared";
  fs::create_directories(chosen);

  // Cancelled: the status, nothing written.
  app_->folder_answers.push_back(std::optional<std::string>());
  auto cancelled = pick();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, serialize_host_status(build_host_status(state())));
  EXPECT_EQ(
      app_->folder_titles,
      (std::vector<std::string>{"Choose the folder controllers may browse and download from"}));
  EXPECT_EQ(count(kHostStatusEvent), 1u);
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile));

  // The data folder or one above it is refused; so is the dialog's own error and no answer.
  fs::create_directories(data());
  for (const fs::path& refused : {data(), dir_}) {
    app_->folder_answers.push_back(std::optional<std::string>(refused.string()));
    auto r = pick();
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().find("that folder contains this app's own settings"), std::string::npos);
  }
  app_->folder_answers.push_back(
      std::unexpected(std::string("the chosen location is not a local folder")));
  EXPECT_EQ(
      pick(),
      (CommandResult(std::unexpected(std::string("the chosen location is not a local folder")))));
  EXPECT_EQ(pick(), (CommandResult(std::unexpected(std::string("channel closed")))));
  EXPECT_FALSE(fs::exists(data() / kHostSettingsFile));
  EXPECT_TRUE(activity_texts().empty());

  // Chosen: saved, in force, recorded, emitted.
  app_->folder_answers.push_back(std::optional<std::string>(chosen.string()));
  auto picked = pick();
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["shared_dir"], chosen.string());
  EXPECT_EQ((*picked)["share_whole_computer"], false);
  Json file = Json::parse(read_text(data() / kHostSettingsFile));
  EXPECT_EQ(file["shared_dir"], chosen.string());
  EXPECT_EQ(file["share_whole_computer"], false);
  EXPECT_EQ(host_settings_snapshot(state()).shared_dir, chosen.string());
  EXPECT_EQ(activity_texts(),
            (std::vector<std::string>{"Hosting settings: controllers browse one folder, " +
                                      chosen.string()}));
  EXPECT_EQ(app_->payloads(kHostStatusEvent).back(), *picked);
}

TEST_F(HostedSessionParts, PickSharedFolderWithoutDialogs) {
  // A handle without dialogs answers the shell's text.
  struct NoDialogs : FakeApp {
    void pick_folder(std::string, std::function<void(FolderDialogAnswer)> done) override {
      AppHandle* base_handle = this;
      base_handle->AppHandle::pick_folder("", std::move(done));
    }
  };
  auto app = std::make_shared<NoDialogs>();
  app->app_state = app_->app_state;
  auto r = qfh::testing::run_task(runtime_, pick_shared_folder(*app, state()));
  EXPECT_EQ(r, (CommandResult(std::unexpected(std::string("file dialogs are not available")))));
}

}  // namespace
}  // namespace qfh::app
