// The tray icon (Ayatana AppIndicator, a StatusNotifierItem on the session bus) with its menu.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qfh::shell {

class Tray {
 public:
  struct Item {
    std::string id;
    std::string text;
  };
  using Chosen = std::function<void(const std::string& id)>;

  // Fails with the reason when no tray host can show the icon (no session bus, or no
  // status notifier host on it). `icon_folder`/`icon_name` name the icon file.
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      const std::string& id, const std::string& tooltip, const std::string& icon_folder,
      const std::string& icon_name, const std::vector<Item>& items, Chosen chosen);
  ~Tray();

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qfh::shell
