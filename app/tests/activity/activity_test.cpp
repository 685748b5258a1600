#include "activity/activity.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "file_size_limit.hpp"
#include "qfh/base/fs.hpp"
#include "scoped_env.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using audit::AuditEvent;
using qfh::testing::FileSizeLimit;
using qfh::testing::ScopedEnv;
using qfh::testing::TempDir;
using E = audit::AuditEvent;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

transport::DeviceId device(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  transport::DeviceId id;
  id.bytes = {a, b, c, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return id;
}

// A temporary folder as APPDATA, removed with its content afterwards.
class DataFolder {
 public:
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

// A data folder of its own; the recorder is started the way the set-up starts it.
class Activity : public ::testing::Test {
 protected:
  fs::path log_file() const { return base::app_data_path(kActivityLogFile); }
  void start() {
    ::testing::internal::CaptureStderr();
    recorder_.start(log_file());
    stderr_ = ::testing::internal::GetCapturedStderr();
  }
  std::uint64_t total() {
    return recorder_.with_log([](const audit::AuditLog& log) { return log.total(); });
  }

  DataFolder dir_;
  ActivityRecorder recorder_;
  std::string stderr_;
};

TEST(ActivityText, EachEvent) {
  admission::SessionId s;
  transport::Permissions view_only{true, false, true, true, false, false};
  transport::Permissions control{true, true, false, false, false, false};
  struct Case {
    AuditEvent event;
    std::string text;
  };
  const Case cases[] = {
      {E::SessionRequested{s, device(0x0a, 0x1b, 0x2c)}, "Session requested by 0a1b2c"},
      {E::ConsentGranted{s, view_only}, "Consent granted (view only)"},
      {E::ConsentGranted{s, control}, "Consent granted (full control)"},
      {E::ConsentDenied{s, device(1, 2, 3)}, "Consent denied for 010203"},
      {E::ConsentCancelled{s, device(1, 2, 3)}, "Request cancelled by 010203 before an answer"},
      {E::SessionStarted{s}, "Hosted session started"},
      {E::FileReceived{s, "a.txt", 1234, "ab"}, "Received file a.txt (1234 bytes)"},
      {E::FileRejected{s, "b.exe", "not allowed"}, "Refused file b.exe: not allowed"},
      {E::SessionEnded{s, "the controller left"}, "Hosted session ended: the controller left"},
      {E::ControllerAction{std::nullopt, "Forgot a host"}, "Forgot a host"},
      {E::ControllerAction{device(0xaa, 0xbb, 0xcc), "Connected"}, "Connected [aabbcc]"},
      {E::HostPolicyChanged{"Start with the system ON"}, "Start with the system ON"},
      {E::AuditLogReset{"cleared by the user", "/d/activity-5.log"},
       "The activity log was cleared; the entries so far were kept as /d/activity-5.log and a new "
       "chain was started"},
      {E::AuditLogReset{"Cleared by the user", "/d/x"},
       "The previous activity log failed verification (Cleared by the user); it was kept as /d/x "
       "and a new chain was started"},
      {E::AuditLogReset{"line 3: entry hash mismatch", "/d/a.log.broken-9"},
       "The previous activity log failed verification (line 3: entry hash mismatch); it was kept "
       "as /d/a.log.broken-9 and a new chain was started"},
      {E::RecordingChanged{s, true}, "The controller started recording this session"},
      {E::RecordingChanged{s, false}, "The controller stopped recording this session"},
      {E::FileSent{s, "c", 7, "00ff"}, "Sent file c to the controller (7 bytes, sha256 00ff)"},
      {E::FileSendFailed{s, "d", "gone"}, "Did not send file d: gone"},
      {E::PasswordLogin{s, device(1, 1, 1), true}, "Unrecognized event"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity_entry_text(c.event), c.text) << c.event.debug();
}

TEST_F(Activity, FreshInstallationAndTheView) {
  start();
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(recorder_.storage(), log_file().string());
  EXPECT_EQ(activity_log_path(recorder_), log_file());
  Json view = activity_log_view(recorder_);
  EXPECT_EQ(view.dump(),
            Json::parse(R"({"entries":[],"verified":true,"total":0,"persistent":true,"storage":")" +
                        log_file().string() + R"(","write_error":null})")
                .dump());

  for (int i = 0; i < 250; ++i) {
    AuditEvent e = i % 2 ? AuditEvent(E::ControllerAction{std::nullopt, "a" + std::to_string(i)})
                         : AuditEvent(E::HostPolicyChanged{"p" + std::to_string(i)});
    ASSERT_TRUE(record_activity(recorder_, std::move(e)));
  }
  view = activity_log_view(recorder_);
  ASSERT_EQ(view["entries"].size(), 200u);
  EXPECT_EQ(view["total"], 250);
  EXPECT_EQ(view["verified"], true);
  const Json& newest = view["entries"][0];
  EXPECT_EQ(newest["seq"], 249);
  EXPECT_EQ(newest["role"], "controller");
  EXPECT_EQ(newest["text"], "a249");
  EXPECT_EQ(view["entries"][1]["role"], "host");
  EXPECT_EQ(view["entries"][199]["seq"], 50);
  recorder_.with_log([&](const audit::AuditLog& log) {
    const auto& last = log.entries().back();
    EXPECT_EQ(newest["hash"], base::to_hex(base::ByteView(last.hash).first(8)));
    EXPECT_EQ(newest["time_ms"], static_cast<std::uint64_t>(last.timestamp_ms));
  });
  std::vector<std::string> keys;
  for (auto& [k, v] : newest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "time_ms", "role", "text", "hash"}));
}

TEST_F(Activity, TimeBeyond64BitsIsClamped) {
  // A stored entry whose time does not fit 64 bits.
  const audit::AuditTime far = audit::AuditTime{1} << 80;
  AuditEvent event = E::SessionStarted{};
  auto hash = audit::entry_hash(0, far, event, {});
  ASSERT_TRUE(hash.has_value());
  auto line = audit::audit_entry_json({0, far, event, {}, *hash});
  ASSERT_TRUE(base::write_file_atomic(log_file(), *line + "\n"));
  start();
  Json view = activity_log_view(recorder_);
  ASSERT_EQ(view["entries"].size(), 1u);
  EXPECT_EQ(view["entries"][0]["time_ms"].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Activity, UnusableFileKeepsTheRunInMemory) {
  fs::create_directories(log_file() / "in-the-way");  // a folder where the file belongs
  start();
  EXPECT_EQ(stderr_,
            "warning: activity log unavailable (audit file I/O failed: Is a directory); keeping it "
            "in memory\n");
  EXPECT_EQ(recorder_.storage(), "in memory only: audit file I/O failed: Is a directory");
  EXPECT_EQ(activity_log_path(recorder_), std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"x"}));
  Json view = activity_log_view(recorder_);
  EXPECT_EQ(view["persistent"], false);
  EXPECT_EQ(view["verified"], true);
  EXPECT_EQ(view["total"], 3);
  EXPECT_EQ(view["entries"].size(), 3u);
  EXPECT_TRUE(view["write_error"].is_null());

  // Clearing a log in memory only empties it and writes no reset entry.
  ASSERT_TRUE(activity_clear(recorder_, 1700000000).has_value());
  view = activity_log_view(recorder_);
  EXPECT_EQ(view["total"], 0);
  EXPECT_TRUE(view["entries"].empty());
  EXPECT_TRUE(fs::is_directory(log_file()));
}

TEST_F(Activity, LastWriteErrorStaysAfterLaterSuccesses) {
  start();
  ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"one"}));
  {
    FileSizeLimit limit(fs::file_size(log_file()));
    auto failed = record_activity(recorder_, E::HostPolicyChanged{"two"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "audit file I/O failed: File too large");
  }
  EXPECT_EQ(total(), 1u);  // the failed event is not held
  ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"three"}));
  Json view = activity_log_view(recorder_);
  EXPECT_EQ(view["write_error"], "audit file I/O failed: File too large");
  EXPECT_EQ(view["total"], 2);
  EXPECT_EQ(view["entries"][0]["text"], "three");
  EXPECT_EQ(view["entries"][0]["seq"], 1);
}

TEST_F(Activity, ClearingAFileBackedLog) {
  start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"x"}));
  const std::string before = read_text(log_file());
  ASSERT_TRUE(activity_clear(recorder_, 1700000000).has_value());
  const fs::path aside = log_file().parent_path() / "activity-1700000000.log";
  EXPECT_EQ(read_text(aside), before);
  Json view = activity_log_view(recorder_);
  EXPECT_EQ(view["total"], 1);
  EXPECT_EQ(view["persistent"], true);
  ASSERT_EQ(view["entries"].size(), 1u);
  EXPECT_EQ(view["entries"][0]["seq"], 0);
  EXPECT_EQ(view["entries"][0]["text"],
            "The activity log was cleared; the entries so far were kept as " + aside.string() +
                " and a new chain was started");

  // A second clear in the same second keeps the first set-aside file.
  ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"y"}));
  const std::string second = read_text(log_file());
  ASSERT_TRUE(activity_clear(recorder_, 1700000000).has_value());
  EXPECT_EQ(read_text(aside), before);
  const fs::path aside2 = log_file().parent_path() / "activity-1700000000-1.log";
  EXPECT_EQ(read_text(aside2), second);
  EXPECT_NE(
      activity_log_view(recorder_)["entries"][0]["text"].get<std::string>().find(aside2.string()),
      std::string::npos);

  // The new chain reopens on its own.
  auto reopened = audit::open_audit_log(log_file());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->total(), 1u);
}

// The application with a save dialog that answers from a script.
struct DialogApp : AppHandle {
  std::optional<SaveDialogAnswer> answer;  // none: the dialog ends without an answer
  std::vector<SaveDialogRequest> asked;

  std::string version() const override { return "0"; }
  void emit(const std::string&, const Json&) override {}
  std::expected<void, std::string> autostart_enable() override { return {}; }
  std::expected<void, std::string> autostart_disable() override { return {}; }
  std::expected<bool, std::string> autostart_enabled() override { return false; }
  void show_main_window() override {}
  std::shared_ptr<AppState> state() override { return nullptr; }
  void save_file_dialog(SaveDialogRequest request,
                        std::function<void(SaveDialogAnswer)> done) override {
    asked.push_back(std::move(request));
    if (answer) done(*answer);
  }
};

class ActivityExport : public Activity {
 protected:
  CommandResult run_export() {
    auto future = boost::asio::co_spawn(runtime_.executor(), activity_export(app_, recorder_),
                                        boost::asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }
  std::string newest_text() { return activity_log_view(recorder_)["entries"][0]["text"]; }

  base::Runtime runtime_{1, 1};
  DialogApp app_;
};

TEST_F(ActivityExport, DialogAnswers) {
  start();
  ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"x"}));
  struct Case {
    std::optional<SaveDialogAnswer> answer;
    std::string error;  // empty: answers null
  };
  const Case cases[] = {
      {SaveDialogAnswer(std::optional<std::string>()), ""},
      {std::nullopt, "channel closed"},
      {SaveDialogAnswer(std::unexpected(std::string("the chosen location is not a local file"))),
       "the chosen location is not a local file"},
  };
  for (const auto& c : cases) {
    app_.answer = c.answer;
    auto r = run_export();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(total(), 1u);  // nothing is recorded without an export
  }
  ASSERT_EQ(app_.asked.size(), 3u);
  EXPECT_EQ(app_.asked[0].title, "Export the activity log");
  EXPECT_EQ(app_.asked[0].file_name, "QuillFernHarbor activity.log");
  EXPECT_EQ(app_.asked[0].filter_name, "Activity log (JSON lines)");
  EXPECT_EQ(app_.asked[0].filter_extension, "log");
}

// The dialog opens in the user's Documents folder (as user-dirs.dirs names it), else the home
// folder; never in the folder the program was started from.
TEST_F(ActivityExport, DialogOpensInTheUsersOwnFolder) {
  start();
  ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"x"}));
  const fs::path home = dir_.path() / "home";
  const fs::path config = dir_.path() / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  app_.answer = SaveDialogAnswer(std::optional<std::string>());
  struct Step {
    std::optional<fs::path> make;  // a folder that exists from this step on
    std::optional<std::string> start;
  };
  const Step steps[] = {
      {std::nullopt, home.string()},  // no Documents folder yet: the home folder
      {home / "Papers", (home / "Papers").string()},
  };
  for (const auto& step : steps) {
    if (step.make) fs::create_directories(*step.make);
    ASSERT_TRUE(run_export().has_value());
    ASSERT_FALSE(app_.asked.empty());
    EXPECT_EQ(app_.asked.back().start_folder, step.start);
    EXPECT_NE(app_.asked.back().start_folder, fs::current_path().string());
  }
  ScopedEnv no_home("HOME", "relative/home");
  ScopedEnv no_config("XDG_CONFIG_HOME", (dir_.path() / "none").string());
  EXPECT_EQ(export_start_folder(), std::nullopt) << "the dialog then starts where it likes";
}

TEST_F(ActivityExport, FileBackedLogIsCopied) {
  start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"x"}));
  const std::string before = read_text(log_file());
  const fs::path target = dir_.path() / "export.log";
  std::ofstream(target) << "old content that is replaced";
  app_.answer = SaveDialogAnswer(std::optional<std::string>(target.string()));
  auto r = run_export();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, target.string());
  EXPECT_EQ(read_text(target), before);
  EXPECT_EQ(newest_text(), "Exported the activity log to " + target.string());
  EXPECT_EQ(activity_log_view(recorder_)["entries"][0]["role"], "controller");

  // The log itself is never the target: copying over it would empty it.
  const std::string with_export = read_text(log_file());
  app_.answer = SaveDialogAnswer(std::optional<std::string>(log_file().string()));
  r = run_export();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot export: the chosen file is the activity log itself");
  EXPECT_EQ(read_text(log_file()), with_export);

  // A folder that does not exist.
  app_.answer =
      SaveDialogAnswer(std::optional<std::string>((dir_.path() / "no" / "x.log").string()));
  r = run_export();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot export: No such file or directory");
}

TEST_F(ActivityExport, InMemoryLogIsWrittenAsLines) {
  fs::create_directories(log_file() / "in-the-way");
  start();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(record_activity(recorder_, E::HostPolicyChanged{"m" + std::to_string(i)}));
  const fs::path target = dir_.path() / "memory-export.log";
  app_.answer = SaveDialogAnswer(std::optional<std::string>(target.string()));
  ASSERT_TRUE(run_export().has_value());
  // One line per entry held, and the file opens as a verified log of its own.
  auto exported = audit::open_audit_log(target);
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  EXPECT_EQ(exported->total(), 4u);
  EXPECT_EQ(std::get<E::HostPolicyChanged>(exported->entries()[3].event.value).change, "m3");
  EXPECT_EQ(total(), 5u);  // the export itself was recorded after writing
}

TEST_F(Activity, PolicyChangesOfTheState) {
  ::testing::internal::CaptureStderr();
  base::Runtime runtime{1, 1};
  auto state = AppState::create(runtime.executor());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state->activity.storage(), log_file().string());
  record_policy_change(state->activity, "Trusted device 0a1b2c for unattended access");
  record_formatted_policy_change(state->activity, std::string("Unattended password removed"));
  Json view = activity_log_view(state->activity);
  ASSERT_EQ(view["entries"].size(), 2u);
  EXPECT_EQ(view["entries"][0]["text"], "Unattended password removed");
  EXPECT_EQ(view["entries"][1]["text"], "Trusted device 0a1b2c for unattended access");
}

}  // namespace
}  // namespace qfh::app
