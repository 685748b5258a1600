// The recording tests' fixture: an app state with a home folder of its own, the command
// table over a fake application, and helpers to call commands and wait for their answers.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "commands/commands.hpp"
#include "core/fake_app.hpp"
#include "qfh/base/fs.hpp"
#include "recording/recording.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app::test_support {

namespace fs = std::filesystem;

inline constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr const char* kSha256Empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fake application with an open-file dialog whose answer the test scripts: `answer`
// runs with the dialog's callback (keep it to answer, drop it to close the channel).
struct RecordingApp : FakeApp {
  std::vector<OpenDialogRequest> asked;
  std::function<void(std::function<void(OpenDialogAnswer)>)> answer =
      [](std::function<void(OpenDialogAnswer)> done) { done(std::optional<std::string>()); };
  void open_file_dialog(OpenDialogRequest request,
                        std::function<void(OpenDialogAnswer)> done) override {
    asked.push_back(std::move(request));
    answer(std::move(done));
  }
};

struct Answer {
  bool got = false;
  bool ok = false;
  std::string payload;
  Json value() const { return Json::parse(payload); }
  std::string error() const {
    return ok ? std::string("(no error)") : Json::parse(payload).get<std::string>();
  }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line with stdout and stderr caught in files of `dir`.
struct Ran {
  int status = -1;
  std::string out, err;
};
inline Ran run(const fs::path& dir, const std::string& command) {
  const fs::path out = dir / "run.out", err = dir / "run.err";
  Ran r;
  r.status = std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<RecordingApp>();
    app_->app_state =
        std::make_shared<AppState>(runtime_.executor(), transport::Identity::generate(), true);
    handler_ = make_invoke_handler(app_, &runtime_);
  }
  void TearDown() override { state().client_session.record.main_task.reset(); }

  Answer call(const std::string& name, shell::Payload payload) {
    auto answer = std::make_shared<Answer>();
    shell::Call c{name, std::move(payload), "main", shell::Reply([answer](bool ok, std::string p) {
                    answer->got = true;
                    answer->ok = ok;
                    answer->payload = std::move(p);
                  })};
    EXPECT_TRUE(handler_(c)) << name << " is not a command";
    // Bounded by time, generously: hashing and file work run on a loaded machine too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answer->got && std::chrono::steady_clock::now() < give_up) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (!answer->got) g_usleep(1000);
    }
    EXPECT_TRUE(answer->got) << name << " was not answered";
    return *answer;
  }
  Answer call(const std::string& name, Json args) {
    return call(name, shell::Payload(std::move(args)));
  }

  Answer chunk(std::string id, std::string seq, std::string bytes) {
    shell::RawBody body;
    body.bytes.assign(bytes.begin(), bytes.end());
    body.headers["x-recording-id"] = std::move(id);
    body.headers["x-recording-seq"] = std::move(seq);
    return call("recording_chunk", shell::Payload(std::move(body)));
  }
  Answer chunk(std::uint64_t id, std::uint64_t seq, std::string bytes) {
    return chunk(std::to_string(id), std::to_string(seq), std::move(bytes));
  }

  static Json start_args(std::string media, std::optional<std::string> source = std::nullopt) {
    Json a = {{"mediaType", media},
              {"session",
               {{"protocol", "qfh"},
                {"peer", "198.51.100.7:9000"},
                {"peer_id", "abc"},
                {"security", "Noise XX"}}},
              {"stamp", "2026-12-13 23-44-29"}};
    if (source) a["source"] = *source;
    return a;
  }
  void open_session() {
    state().client_session.record.main_task =
        base::spawn(runtime_.executor(), []() -> base::Task<void> { co_return; }());
  }

  fs::path folder() const { return home_.path() / "Videos" / "QuillFernHarbor"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> activity_texts() {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries()) out.push_back(activity_entry_text(e.event));
      return out;
    });
  }

  AppState& state() { return *app_->app_state; }
  // The running recording's start instant (the time line of record_frame_at).
  std::chrono::steady_clock::time_point start_instant() {
    std::lock_guard lock(state().recording.mutex);
    return state().recording.current ? state().recording.current->start_instant
                                     : std::chrono::steady_clock::time_point{};
  }
  // The running recording's moments.
  std::vector<std::string> moments() {
    std::lock_guard lock(state().recording.mutex);
    std::vector<std::string> out;
    if (state().recording.current)
      for (const auto& m : state().recording.current->events) out.push_back(m.what);
    return out;
  }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  base::Runtime runtime_{2, 2};
  std::shared_ptr<RecordingApp> app_;
  shell::InvokeHandler handler_;
};

}  // namespace qfh::app::test_support
