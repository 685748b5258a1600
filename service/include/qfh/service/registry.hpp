// The service manager as the commands see it: a ServiceRegistry registers, starts, queries,
// stops and removes the service QuillFernHarborHost. On real machines it is systemd (a unit in
// /etc/systemd/system driven through systemctl); when QFH_SERVICE_REGISTRY names a folder,
// a file-backed registry there (tests and CI) that starts the program itself.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qfh::service {

// Every failing call to the service manager reads the same.
inline constexpr const char* kServiceControlFailure = "a call to the service manager failed";
inline constexpr const char* kRegistryVariable = "QFH_SERVICE_REGISTRY";
// Set in the environment of a service started by the file registry: the registry's folder.
inline constexpr const char* kLaunchMarkerVariable = "QFH_SERVICE_LAUNCHED_BY";
inline constexpr const char* kUnitFile = "QuillFernHarborHost.service";
inline constexpr const char* kPidFile = "QuillFernHarborHost.pid";
inline constexpr const char* kStateFile = "QuillFernHarborHost.state";
inline constexpr const char* kDisplayName = "QuillFernHarbor unattended access";
inline constexpr const char* kDescription =
    "Lets this computer's trusted devices reach it while it is locked or signed out "
    "(QuillFernHarbor).";

enum class ServiceState { Stopped, Running, Pending };

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // The administrator test: effective uid 0 (the file registry also needs its folder
  // writable). The error is the service-control failure text.
  virtual std::expected<void, std::string> check_admin() = 0;
  // Whether the service is registered (its unit is in place).
  virtual bool exists() = 0;
  // Registers the service for `program` (an absolute path). Errors are texts.
  virtual std::expected<void, std::string> create(const std::filesystem::path& program) = 0;
  virtual std::expected<ServiceState, std::string> query() = 0;
  // Asks for a start or a stop and does not wait for it.
  virtual std::expected<void, std::string> start() = 0;
  virtual std::expected<void, std::string> stop() = 0;
  // Unregisters the service.
  virtual std::expected<void, std::string> remove() = 0;
};

// The unit text for `program`, or an error when the path cannot be written into a unit (not
// absolute, or holding a control character, a quote or a backslash, which systemd refuses in
// an executable name). The path is quoted and escaped so that systemd reads it back
// unchanged: no specifier or variable in it expands.
std::expected<std::string, std::string> render_unit(const std::filesystem::path& program);
// The program of a unit rendered by render_unit; nullopt for any other text.
std::optional<std::filesystem::path> unit_program(std::string_view unit);

struct SystemdPaths {
  std::filesystem::path unit_folder = "/etc/systemd/system";
  std::string systemctl = "systemctl";
};
std::unique_ptr<ServiceRegistry> make_systemd_registry(SystemdPaths paths = {});
std::unique_ptr<ServiceRegistry> make_file_registry(std::filesystem::path folder);
// The file registry when QFH_SERVICE_REGISTRY is set and not empty, else systemd.
std::unique_ptr<ServiceRegistry> make_service_registry();

// The file registry's record of a running service, written by the service itself.
// The pid file holds "<pid> <start time>" (the start time from /proc/<pid>/stat, so that a
// recycled pid is never taken for the service).
std::expected<void, std::string> write_launch_state(const std::filesystem::path& folder,
                                                    std::string_view state);

}  // namespace qfh::service
