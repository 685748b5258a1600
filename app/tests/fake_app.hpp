// The application as commands and session code see it in tests: events recorded, a
// launch-at-login entry kept in memory, the state set by the test.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace qfh::app::test_support {

struct FakeApp : AppHandle {
  std::shared_ptr<AppState> app_state;
  std::vector<std::pair<std::string, Json>> events;
  bool entry = false;
  bool report_opposite = false;  // the facility reports the other state after a change
  std::optional<std::string> failure;
  int shown = 0;

  std::string version() const override { return "0.2.15"; }
  void emit(const std::string& event, const Json& payload) override {
    events.emplace_back(event, payload);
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
};

}  // namespace qfh::app::test_support
