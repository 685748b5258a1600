#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "qfh/audit/audit.hpp"
#include "recording/recording_fixture.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;

class VerifyRecording : public test_support::Recording {
 protected:
  // A stopped chunk recording of "abc"; its path.
  fs::path recorded() {
    open_session();
    auto started = call("recording_start", start_args("video/webm"));
    EXPECT_TRUE(started.ok) << started.payload;
    const auto id = started.value()["id"].get<std::uint64_t>();
    EXPECT_TRUE(chunk(id, 0, "abc").ok);
    EXPECT_TRUE(call("recording_stop", Json{{"id", id}, {"reason", "stopped by the user"}}).ok);
    return folder() / started.value()["file"].get<std::string>();
  }
  // The dialog answers `path`; the command's answer.
  test_support::Answer verify(const fs::path& path) {
    app_->answer = [path](std::function<void(OpenDialogAnswer)> done) {
      done(std::optional<std::string>(path.string()));
    };
    return call("verify_recording", Json::object());
  }
  std::uint64_t last_entry_ms() {
    return state().activity.with_log([](const audit::AuditLog& log) {
      return static_cast<std::uint64_t>(log.entries().back().timestamp_ms);
    });
  }
  static void edit_manifest(const fs::path& file, const std::function<void(Json&)>& change) {
    Json m = Json::parse(read_text(manifest_path(file)));
    change(m);
    std::ofstream(manifest_path(file), std::ios::trunc) << m.dump(2);
  }
};

TEST_F(VerifyRecording, DialogAnswersAndUnreadableChoices) {
  auto cancelled = call("verify_recording", Json::object());
  ASSERT_TRUE(cancelled.ok) << cancelled.payload;
  EXPECT_EQ(cancelled.payload, "null");
  ASSERT_EQ(app_->asked.size(), 1u);
  EXPECT_EQ(app_->asked[0].title, "Choose a recording to verify");
  ASSERT_EQ(app_->asked[0].filters.size(), 1u);
  EXPECT_EQ(app_->asked[0].filters[0].name, "Recordings");
  EXPECT_EQ(app_->asked[0].filters[0].extensions,
            (std::vector<std::string>{"mp4", "webm", "avi", "cast"}));
  EXPECT_EQ(app_->asked[0].start_folder, folder().string());

  app_->answer = [](std::function<void(OpenDialogAnswer)>) {};  // dropped unanswered
  EXPECT_EQ(call("verify_recording", Json::object()).error(), "channel closed");
  app_->answer = [](std::function<void(OpenDialogAnswer)> done) {
    done(std::unexpected(std::string("the chosen location is not a local file")));
  };
  EXPECT_EQ(call("verify_recording", Json::object()).error(),
            "the chosen location is not a local file");

  const fs::path absent = home_.path() / "absent.webm";
  EXPECT_EQ(verify(absent).error(),
            "cannot read " + absent.string() + ": No such file or directory");
  const fs::path fifo = home_.path() / "fifo.webm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(verify(fifo).error(), "cannot read " + fifo.string() + ": not a regular file");
}

TEST_F(VerifyRecording, ManifestAndLogVouchOnlyForTheRecordedFile) {
  const fs::path file = recorded();
  const std::uint64_t logged = last_entry_ms();
  const std::string abc_sha = test_support::kSha256Abc;
  const Json abd_manifest = {
      {"bytes", 3}, {"sha256", "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9"}};

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string manifest;
    bool logged;
  } cases[] = {
      {"just stopped", [] {}, "match", true},
      {"one byte changed", [&] { std::ofstream(file, std::ios::trunc) << "abd"; }, "differs",
       false},
      {"manifest edited to the changed file",
       [&] {
         edit_manifest(file, [&](Json& m) {
           m["sha256"] = abd_manifest["sha256"];
           m["bytes"] = abd_manifest["bytes"];
         });
       },
       "match", false},
      {"file and manifest restored",
       [&] {
         std::ofstream(file, std::ios::trunc) << "abc";
         edit_manifest(file, [&](Json& m) { m["sha256"] = abc_sha; });
       },
       "match", true},
      {"peer of the manifest edited",
       [&] { edit_manifest(file, [](Json& m) { m["session"]["peer"] = "203.0.113.9"; }); }, "match",
       false},
      {"a member removed", [&] { edit_manifest(file, [](Json& m) { m.erase("duration_ms"); }); },
       "differs", true},
      {"manifest removed", [&] { fs::remove(manifest_path(file)); }, "missing", true},
      {"manifest a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest_path(file).c_str(), 0600), 0); },
       "missing", true},
      {"manifest of 20 MiB",
       [&] {
         fs::remove(manifest_path(file));
         std::ofstream(manifest_path(file)) << "{";
         fs::resize_file(manifest_path(file), 20u << 20);
       },
       "missing", true},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto a = verify(file);
    ASSERT_TRUE(a.ok) << c.what << ": " << a.payload;
    Json r = a.value();
    EXPECT_EQ(r["file"], file.filename().string()) << c.what;
    EXPECT_EQ(r["manifest"], c.manifest) << c.what;
    EXPECT_EQ(r["logged_at_ms"], c.logged ? Json(logged) : Json(nullptr)) << c.what;
    EXPECT_EQ(r["log_intact"], true) << c.what;
  }
  // Members in their order.
  std::vector<std::string> keys;
  const Json last = verify(file).value();
  for (auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "bytes", "sha256", "manifest", "logged_at_ms",
                                            "log_intact"}));
}

// Other actions hold texts the user chose: an export named after a forged file's digest
// must not prove that file.
TEST_F(VerifyRecording, ExportNamedAfterADigestProvesNothing) {
  fs::create_directories(folder());
  const fs::path forged = folder() / "forged.webm";
  std::ofstream(forged) << "forged";
  auto digest = hash_recording_file(forged);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(export_activity_log(state().activity, home_.path() / (digest->sha256 + ".log")));
  auto a = verify(forged);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value()["sha256"], digest->sha256);
  EXPECT_EQ(a.value()["manifest"], "missing");
  EXPECT_EQ(a.value()["logged_at_ms"], Json(nullptr));
}

// The look-up sees only the entries held in memory: a recording logged before the window of
// a long log file is not found, though its line is in the file.
TEST_F(VerifyRecording, EntryBeforeTheWindowIsNotFound) {
  const fs::path file = recorded();
  auto digest = hash_recording_file(file);
  ASSERT_TRUE(digest);
  audit::AuditLog prepared;
  ASSERT_TRUE(audit::append_audit_entry(
      prepared, audit::AuditEvent::ControllerAction{
                    std::nullopt, recording_action_text("198.51.100.7:9000",
                                                        file.filename().string(), *digest)}));
  for (std::size_t i = 0; i <= audit::kAuditWindowMax; ++i)
    ASSERT_TRUE(audit::append_audit_entry(
        prepared, audit::AuditEvent::ControllerAction{std::nullopt, "filler"}));
  std::string lines;
  for (const auto& e : prepared.entries()) lines += *audit::audit_entry_json(e) + "\n";
  const fs::path log_file = home_.path() / "activity.log";
  std::ofstream(log_file) << lines;
  state().activity.start(log_file);
  ASSERT_EQ(state().activity.storage(), log_file.string());
  state().activity.with_log([](const audit::AuditLog& log) {
    EXPECT_LE(log.entries().size(), audit::kAuditWindowMax);
    EXPECT_GT(log.total(), audit::kAuditWindowMax);
  });

  auto a = verify(file);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value()["manifest"], "match");
  EXPECT_EQ(a.value()["logged_at_ms"], Json(nullptr));
  EXPECT_EQ(a.value()["log_intact"], true);
}

TEST_F(VerifyRecording, ListingSkipsFifosAndHugeFiles) {
  const fs::path file = recorded();
  ASSERT_EQ(::mkfifo((folder() / "fifo.json").c_str(), 0600), 0);
  std::ofstream(folder() / "huge.json") << "{";
  fs::resize_file(folder() / "huge.json", 20u << 20);
  auto listed = call("list_recordings", Json::object());
  ASSERT_TRUE(listed.ok) << listed.payload;
  Json entries = listed.value()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["file"], file.filename().string());
}

}  // namespace
}  // namespace qfh::app
