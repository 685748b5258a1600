// The application as commands and session code see it in tests: events recorded, a
// launch-at-login entry kept in memory, the state set by the test.
#pragma once
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "shell/bridge.hpp"

namespace qfh::app::test_support {

// A front-end binary channel that keeps what the back-end sent.
struct TestChannel : shell::Channel {
  explicit TestChannel(std::uint64_t channel_id) : id_(channel_id) {}
  bool send(base::ByteView message) override {
    if (!open) return false;
    messages.emplace_back(message.begin(), message.end());
    return true;
  }
  void close() override { open = false; }
  bool is_open() const override { return open; }
  std::size_t queued_bytes() const override { return 0; }
  std::uint64_t id() const override { return id_; }

  std::vector<base::Bytes> messages;
  bool open = true;

 private:
  std::uint64_t id_;
};

// Windows by label in memory: every operation is written to `log` ("create indicator",
// "attention main critical", "size indicator 180x8", "move indicator 870,0", ...).
struct FakeWindows : WindowOps {
  std::set<std::string> open{"main"};
  std::vector<std::string> log;
  std::vector<WindowSpec> created;
  std::optional<MonitorInfo> primary;
  std::map<std::string, MonitorInfo> monitors;  // monitor_of by label
  std::optional<std::string> create_error;

  bool has(const std::string& label) override { return open.contains(label); }
  std::expected<void, std::string> create(const WindowSpec& spec) override {
    log.push_back("create " + spec.label);
    if (create_error) return std::unexpected(*create_error);
    created.push_back(spec);
    open.insert(spec.label);
    return {};
  }
  bool close(const std::string& label) override {
    return step("close", label) && open.erase(label) > 0;
  }
  bool show(const std::string& label) override { return step("show", label); }
  bool unminimize(const std::string& label) override { return step("unminimize", label); }
  bool focus(const std::string& label) override { return step("focus", label); }
  bool request_attention(const std::string& label, Attention kind) override {
    log.push_back("attention " + label +
                  (kind == Attention::Critical ? " critical" : " informational"));
    return has(label);
  }
  bool set_inner_size(const std::string& label, double w, double h) override {
    log.push_back("size " + label + " " + number(w) + "x" + number(h));
    return has(label);
  }
  bool set_position(const std::string& label, LogicalPosition p) override {
    log.push_back("move " + label + " " + number(p.x) + "," + number(p.y));
    return has(label);
  }
  std::optional<MonitorInfo> primary_monitor() override { return primary; }
  std::optional<MonitorInfo> monitor_of(const std::string& label) override {
    auto it = monitors.find(label);
    if (it == monitors.end()) return std::nullopt;
    return it->second;
  }

  static std::string number(double v) {
    std::string t = std::to_string(v);
    t.erase(t.find_last_not_of('0') + 1);
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
  }

 private:
  bool step(const char* what, const std::string& label) {
    log.push_back(std::string(what) + " " + label);
    return has(label);
  }
};

struct FakeApp : AppHandle {
  std::shared_ptr<AppState> app_state;
  std::vector<std::pair<std::string, Json>> events;
  // Every emit_to, with its label; `windows` are the labels that count as attached.
  struct Targeted {
    std::string label;
    std::string event;
    Json payload;
  };
  std::vector<Targeted> targeted;
  std::vector<std::string> windows{"main"};
  std::mutex emit_mutex;
  bool entry = false;
  bool report_opposite = false;  // the facility reports the other state after a change
  std::optional<std::string> failure;
  int shown = 0;

  std::string version() const override { return "0.2.15"; }
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard guard(emit_mutex);  // commands may run on two runtime threads at once
    events.emplace_back(event, payload);
  }
  // The events so far, for tests whose events come from other threads.
  std::vector<std::pair<std::string, Json>> events_copy() {
    std::lock_guard lock(emit_mutex);
    return events;
  }
  // The payloads of one event, in order.
  std::vector<Json> payloads(const std::string& event) {
    std::vector<Json> out;
    for (auto& [name, payload] : events_copy()) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  void with_windows(std::function<void(WindowOps&)> work) override {
    std::lock_guard lock(windows_mutex);
    work(window_ops);
  }
  // Runs `f` on the windows with the lock held.
  template <class F>
  decltype(auto) on_windows(F&& f) {
    std::lock_guard lock(windows_mutex);
    return f(window_ops);
  }
  // The folder picker answers these in turn; with none left it ends without an answer.
  void pick_folder(std::string title, std::function<void(FolderDialogAnswer)> done) override {
    std::optional<FolderDialogAnswer> answer;
    {
      std::lock_guard lock(mutex);
      folder_titles.push_back(std::move(title));
      if (folder_answers.empty()) return;
      answer = std::move(folder_answers.front());
      folder_answers.pop_front();
    }
    done(std::move(*answer));
  }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    targeted.push_back({label, event, payload});
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }
  std::expected<void, std::string> autostart_enable() override {
    if (failure) return std::unexpected(*failure);
    entry = !report_opposite;
    return {};
  }
  std::expected<void, std::string> autostart_disable() override {
    if (failure) return std::unexpected(*failure);
    entry = report_opposite;
    return {};
  }
  std::expected<bool, std::string> autostart_enabled() override {
    if (failure) return std::unexpected(*failure);
    return entry;
  }
  void show_main_window() override { ++shown; }
  std::shared_ptr<AppState> state() override { return app_state; }
  // Channels are named as the page names them: {"__qfh_channel": <id>}.
  std::expected<std::shared_ptr<shell::Channel>, std::string> channel(
      const std::string&, const Json& argument) override {
    auto it = argument.find(shell::kChannelKey);
    if (it == argument.end() || !it->is_number_unsigned())
      return std::unexpected(std::string("not a channel"));
    auto made = std::make_shared<TestChannel>(it->get<std::uint64_t>());
    channels.push_back(made);
    return made;
  }
  std::vector<std::shared_ptr<TestChannel>> channels;

  std::mutex mutex;  // the folder picker
  std::deque<FolderDialogAnswer> folder_answers;
  std::vector<std::string> folder_titles;
  std::mutex windows_mutex;
  FakeWindows window_ops;
};

}  // namespace qfh::app::test_support
