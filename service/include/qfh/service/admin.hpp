// The command words install, uninstall, status, trust and untrust, and the protection of the
// data folder: owner root over the tree, the folder and `logs` 0755, settings and policy file
// 0644 (status runs unelevated), key files 0600; every change made through a descriptor that
// was opened without following a link.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/service/registry.hpp"

namespace qfh::service {

// The identity and the password record are small; a bigger file is not one of them.
inline constexpr std::size_t kInputFileLimit = 64 * 1024;

struct UninstallTimings {
  std::chrono::milliseconds stop_wait{15000};  // after the stop request
  std::chrono::milliseconds poll{250};
};

struct AdminContext {
  std::filesystem::path data_dir;
  ServiceRegistry& registry;
  std::ostream& out;
  std::ostream& err;
  // The program the service runs; empty: this program (/proc/self/exe).
  std::filesystem::path program;
  UninstallTimings timings;
};

std::expected<void, std::string> install(const std::vector<std::string>& args, AdminContext& ctx);
std::expected<void, std::string> uninstall(AdminContext& ctx);
// The compact, key-sorted status object; never fails.
std::string status_line(AdminContext& ctx);
std::expected<void, std::string> change_trust(std::string_view arg, bool add, AdminContext& ctx);

// Owner root:root for the folder and everything below it, links themselves included but never
// followed, going on past failures; the first failure gives
// "could not take ownership of {}: {}".
std::expected<void, std::string> take_ownership_of_data_dir(const std::filesystem::path& dir);
// The modes above; missing files are skipped. "could not protect {}: {}".
std::expected<void, std::string> protect_data_dir(const std::filesystem::path& dir);

}  // namespace qfh::service
