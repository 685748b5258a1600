// The controller's transfers against a host on loopback: the real host session engine with
// incoming and shared folders in a temporary tree, or a host end the test plays itself for
// hostile listings and offers. The application records its events with their times and can
// hold the task that emits a chosen `qfh://transfer`, so that a transfer stops at a known point.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "client/session_loop.hpp"
#include "core/fake_app.hpp"
#include "eventually.hpp"
#include "loopback_channel.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/admission/acceptor.hpp"
#include "qfh/session/host.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "app_state.hpp"
#include "transfers/downloads.hpp"
#include "transfers/runner.hpp"
#include "transfers/uploads.hpp"

namespace qfh::app::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shared poll with these tests' bound and a 5 ms step.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 30s) {
  return qfh::testing::eventually(condition, limit, 5ms);
}

inline void write_bytes(const fs::path& file, std::size_t size, unsigned seed = 1) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::uint32_t x = seed * 2654435761u + 1;
  std::string block(65536, '\0');
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      block[i] = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest as the system's sha256sum prints it.
inline std::string sha256sum(const fs::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  char out[65] = {};
  const std::size_t n = std::fread(out, 1, 64, p);
  ::pclose(p);
  return std::string(out, n);
}

// The application of the tests: events with their times, a hold on one `qfh://transfer`, and
// a multiple-file picker answering from a list.
struct TransferApp : FakeApp {
  struct Timed {
    std::chrono::steady_clock::time_point at;
    Json record;
  };

  void emit(const std::string& event, const Json& payload) override {
    FakeApp::emit(event, payload);
    if (event != "qfh://transfer") return;
    std::unique_lock lock(hold_mutex_);
    timed_.push_back({std::chrono::steady_clock::now(), payload});
    if (!pick_ || !pick_(payload)) return;
    pick_ = nullptr;  // once
    held_ = true;
    held_record_ = payload;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // The next `qfh://transfer` that `pick` accepts holds its task until release(). Progress
  // then emits for every chunk, so that the hold comes at a known point.
  void hold_when(std::function<bool(const Json&)> pick) {
    app_state->transfer_records.set_progress_gap(std::chrono::nanoseconds(0));
    std::lock_guard lock(hold_mutex_);
    pick_ = std::move(pick);
    held_ = released_ = false;
  }
  // The held record, once held.
  std::optional<Json> wait_held(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(hold_mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return held_; })) return std::nullopt;
    return held_record_;
  }
  void release() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Timed> transfers() {
    std::lock_guard lock(hold_mutex_);
    return timed_;
  }

  void pick_files(std::string title, std::function<void(FilesDialogAnswer)> done) override {
    std::optional<FilesDialogAnswer> answer;
    {
      std::lock_guard lock(mutex);
      files_titles.push_back(std::move(title));
      if (files_answers.empty()) return;
      answer = std::move(files_answers.front());
      files_answers.pop_front();
    }
    done(std::move(*answer));
  }
  std::deque<FilesDialogAnswer> files_answers;
  std::vector<std::string> files_titles;

 private:
  std::mutex hold_mutex_;
  std::condition_variable changed_;
  std::function<bool(const Json&)> pick_;
  bool held_ = false;
  bool released_ = true;
  Json held_record_;
  std::vector<Timed> timed_;
};

// The host's audit events in memory.
struct HostEvents final : session::HostEventSink {
  std::expected<void, audit::AuditError> record_event(audit::AuditEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    return {};
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }
  std::mutex mutex;
  std::vector<audit::AuditEvent> events;
};

struct AllowEverything final : session::HostHooks {
  base::Task<std::optional<transport::Permissions>> request_consent(
      admission::DeviceId, transport::Permissions requested) override {
    co_return requested;
  }
  base::Task<std::optional<transport::Permissions>> admit_without_prompt(
      admission::DeviceId, transport::Permissions requested) override {
    co_return requested;
  }
};

struct NoInput final : input::InputSink {
  std::expected<void, std::string> inject(const transport::InputEvent&) override { return {}; }
};

inline transport::Identity copy_of(const transport::Identity& id) {
  auto bytes = id.to_bytes();
  return *transport::Identity::from_bytes(bytes.view());
}

class TransferRig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfh-transfers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"incoming", "shared", "local", "home", "config", "appdata", "outside"})
      fs::create_directories(root_ / d);
    env_.emplace_back("HOME", (root_ / "home").string());
    env_.emplace_back("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.emplace_back("APPDATA", (root_ / "appdata").string());
    app_->app_state = std::make_shared<AppState>(rt_.executor(), copy_of(controller_id_), false);
    timings_.tasks.probe_period = 1h;
    timings_.transfers.listing = 2s;
  }
  void TearDown() override {
    app_->release();
    stop_session();
    for (auto& h : hosts_) h.stop.set(true);
    for (auto& h : hosts_)
      if (h.result.valid()) {
        EXPECT_EQ(h.result.wait_for(30s), std::future_status::ready);
      }
    hosts_.clear();
    scripted_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  AppState& state() { return *app_->app_state; }
  ClientSessionSlots& slots() { return state().client_session; }
  fs::path incoming() const { return root_ / "incoming"; }
  fs::path shared() const { return root_ / "shared"; }
  fs::path local() const { return root_ / "local"; }
  fs::path default_downloads() const { return root_ / "home" / "Downloads" / "QuillFernHarbor"; }

  template <class T>
  T run(base::Task<T> task, std::chrono::seconds limit = 60s) {
    return qfh::testing::run_task(rt_, std::move(task), limit);
  }
  void run_void(base::Task<void> task) {
    auto boxed = [](base::Task<void> t) -> base::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    (void)run(boxed(std::move(task)));
  }
  // Starts a task and hands back its future, for commands that wait on what the test does.
  template <class T>
  std::future<T> start(base::Task<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), std::move(task),
                                 boost::asio::use_future);
  }

  // A session with the real host engine; answers its number.
  std::uint64_t connect() {
    auto channels = make_channels();
    hosts_.emplace_back(host_rt_.executor());
    Host& host = hosts_.back();
    session::HostSessionConfig c;
    c.host_secret = base::SecretBytes(host_id_.private_key());
    c.incoming_files = session::IncomingFilesSetting{incoming(), files::kMaxFileSize};
    c.shared_folder = session::SharedFolderSetting{session::SharedFolderSetting::Folder{shared()}};
    c.timings.bye_drain = 100ms;
    c.stop_signal = host.stop.subscribe();
    admission::AdmittedSession admitted{
        std::move(channels.host), std::nullopt,
        admission::BusyGuard(std::make_shared<std::atomic<bool>>(true))};
    auto capture = [] { return std::make_unique<media::SyntheticSource>(32, 24); };
    auto task =
        session::run_host_session(std::move(admitted), host_id_.device_id(), std::move(c), capture,
                                  std::make_unique<NoInput>(), std::make_shared<AllowEverything>(),
                                  host_events_, host_rt_.blocking_pool());
    host.result = boost::asio::co_spawn(boost::asio::make_strand(host_rt_.executor()),
                                        std::move(task), boost::asio::use_future);
    // The consent exchange that the connect would have made.
    auto consent = [this](transport::SecureChannel& ch) -> base::Task<bool> {
      transport::ChannelPayload request{transport::ChannelMessage{
          transport::ChannelMessage::ConsentRequest{controller_id_.device_id(), everything()}}};
      auto written = co_await transport::write_sealed_message(ch, std::move(request));
      if (!written) co_return false;
      auto answer = co_await transport::read_message(ch);
      co_return answer.has_value();
    };
    EXPECT_TRUE(run(consent(channels.controller)));
    const std::uint64_t number = open_session(std::move(channels.controller));
    // The host's Hello (1.10) has come once the upload target gate holds this session.
    EXPECT_TRUE(eventually([&] { return slots().upload_target_ready.load() == number; }));
    return number;
  }
  // A session whose host end the test plays (after the host's Hello 1.10).
  std::uint64_t connect_scripted() {
    auto channels = make_channels();
    scripted_.emplace(std::move(channels.host));
    const std::uint64_t number = open_session(std::move(channels.controller));
    host_send(transport::ChannelMessage::Hello{1, 10, host_id_.device_id(), {0}});
    EXPECT_TRUE(eventually([&] { return slots().upload_target_ready.load() == number; }));
    return number;
  }
  void disconnect() { (void)run(disconnect_client(*app_, state())); }
  // The host stops sharing: it says Bye and closes its end.
  void stop_host() { hosts_.back().stop.set(true); }
  bool session_open() {
    auto open = [](ClientSessionSlots& s) -> base::Task<bool> {
      auto guard = co_await s.record_lock.lock();
      co_return s.record.active();
    };
    return run(open(slots()));
  }

  // ---- the scripted host end
  void host_send(transport::ChannelMessage message) {
    auto write = [this](transport::ChannelPayload p) -> base::Task<bool> {
      auto sent = co_await transport::write_sealed_message(*scripted_, std::move(p));
      co_return sent.has_value();
    };
    ASSERT_TRUE(run(write(transport::ChannelPayload{std::move(message)})));
  }
  // The next message of kind T the scripted host reads, skipping others.
  template <class T>
  std::optional<T> host_next(std::chrono::milliseconds limit = 10s) {
    const auto until = base::Clock::now() + limit;
    auto read = [this](base::Clock::time_point deadline) -> base::Task<std::optional<T>> {
      while (base::Clock::now() < deadline) {
        auto reading = transport::read_message(*scripted_);
        auto r = co_await base::with_timeout(std::move(reading), deadline - base::Clock::now());
        if (!r || !*r) co_return std::nullopt;
        auto* m = std::get_if<transport::ChannelMessage>(&(*r)->value);
        if (!m) continue;
        if (auto* t = std::get_if<T>(&m->value)) co_return *t;
      }
      co_return std::nullopt;
    };
    return run(read(until));
  }

  // ---- the list
  std::vector<TransferRecord> records() { return state().transfer_records.records(); }
  std::optional<TransferRecord> record(std::uint64_t id) {
    for (auto& r : records())
      if (r.id == id) return r;
    return std::nullopt;
  }
  bool finished(std::uint64_t id, std::chrono::milliseconds limit = 60s) {
    const bool ended = eventually(
        [&] {
          auto r = record(id);
          return r && r->phase != TransferPhase::Queued && r->phase != TransferPhase::Running;
        },
        limit);
    if (!ended)
      for (const auto& r : records())
        ADD_FAILURE() << "record " << serialize_transfer_record(r).dump();
    return ended;
  }
  std::uint64_t last_id() { return records().empty() ? 0 : records().back().id; }
  static bool running_with_bytes(const Json& r, std::uint64_t id, std::uint64_t at_least) {
    return r["id"] == id && r["phase"] == "running" && r["done"].get<std::uint64_t>() >= at_least &&
           r["done"].get<std::uint64_t>() < r["size"].get<std::uint64_t>();
  }

  std::vector<std::string> activity() {
    return state().activity.with_log([](audit::AuditLog& log) {
      std::vector<std::string> out;
      for (const auto& e : log.entries())
        if (auto* a = std::get_if<audit::AuditEvent::ControllerAction>(&e.event.value))
          out.push_back(a->action);
      return out;
    });
  }

  static transport::Permissions everything() { return {true, true, true, true, true, true}; }

  base::Runtime host_rt_{2, 2};
  base::Runtime rt_{3, 4};
  std::shared_ptr<TransferApp> app_ = std::make_shared<TransferApp>();
  OwnSessionTimings timings_;
  HostEvents host_events_;
  fs::path root_;

 private:
  struct Host {
    explicit Host(base::Executor ex) : stop(ex, false) {}
    transport::Watched<bool>::Publisher stop;
    std::future<std::expected<void, admission::SessionError>> result;
  };

  qfh::testing::LoopbackChannels make_channels() {
    qfh::testing::LoopbackOptions options;
    options.host_identity = copy_of(host_id_);
    options.controller_identity = copy_of(controller_id_);
    auto made = qfh::testing::make_loopback_channels(host_rt_, std::move(options));
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  std::uint64_t open_session(transport::SecureChannel controller) {
    const std::uint64_t number = ++number_;
    slots().current_session.set(number);
    OwnConnection c{std::move(controller), "direct", 1, host_id_.device_id(), false, false,
                    everything()};
    auto started = run(own_session_start(app_, rt_, "127.0.0.1:9000", number, false, false,
                                         std::move(c), timings_));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return number;
  }
  // Ends the session and waits for its tasks, so none outlives the runtime.
  void stop_session() {
    auto stop = [](ClientSessionSlots& s) -> base::Task<std::vector<base::TaskHandle>> {
      auto guard = co_await s.record_lock.lock();
      std::vector<base::TaskHandle> tasks = s.record.tasks;
      if (s.record.main_task) tasks.push_back(*s.record.main_task);
      clear_session_slots(s, s.record);
      co_return tasks;
    };
    auto tasks = run(stop(slots()));
    for (auto& t : tasks) {
      auto joined = run([](base::TaskHandle task) -> base::Task<bool> {
        auto joining = task.join();
        co_return co_await base::with_timeout(std::move(joining), std::chrono::seconds(10));
      }(t));
      EXPECT_TRUE(joined);
    }
  }

  transport::Identity host_id_ = transport::Identity::generate();
  transport::Identity controller_id_ = transport::Identity::generate();
  std::deque<Host> hosts_;
  std::optional<transport::SecureChannel> scripted_;
  std::deque<qfh::testing::ScopedEnv> env_;
  std::uint64_t number_ = 0;
};

}  // namespace qfh::app::test_support
