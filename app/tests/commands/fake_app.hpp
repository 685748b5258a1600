// The application as commands and session code see it in tests: events recorded, a
// launch-at-login entry kept in memory, the state set by the test.
#pragma once
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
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
};

}  // namespace qfh::app::test_support
