// The activity log of app: the one recorder in AppState through which every part of the app
// records what happened, the words each entry is shown with, and the three commands of the
// activity panel (the view it polls, clearing into a set-aside file, and export).
//
// Two locks, never held together: the log lock serialises every operation on the chain
// (appends write and flush under it); the last-error lock keeps the most recent failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "state/device_state.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/audit/audit.hpp"

namespace qfh::app {

inline constexpr const char* kActivityLogFile = "activity.log";
// The view carries at most this many entries, the newest first.
inline constexpr std::size_t kActivityViewEntries = 200;
// Storage text of a recorder that start() has not opened (only states built by hand).
inline constexpr const char* kActivityNotOpened = "in memory only: no log file was opened";

class ActivityRecorder {
 public:
  ActivityRecorder() = default;
  ActivityRecorder(const ActivityRecorder&) = delete;
  ActivityRecorder& operator=(const ActivityRecorder&) = delete;

  // Once, while the state is built: opens the log at `path`. When that fails the reason goes
  // to the error stream and the run is recorded in memory only.
  void start(const std::filesystem::path& path);

  // The log file's path text, or "in memory only: <reason>"; fixed after start().
  const std::string& storage() const { return storage_; }

  // Runs `f` on the log with the log lock held.
  template <class F>
  decltype(auto) with_log(F&& f) {
    std::lock_guard lock(log_mutex_);
    return f(log_);
  }

  std::optional<std::string> last_write_error() const;
  void set_last_write_error(std::string text);

 private:
  std::string storage_ = kActivityNotOpened;
  std::mutex log_mutex_;
  audit::AuditLog log_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

// The activity area's state: the device's, and the hash-chained activity log, opened by
// AppState::create() after the network settings.
struct ActivityState : DeviceState {
  using DeviceState::DeviceState;
  ActivityRecorder activity;
};

// Appends the event to the chain (in memory only when there is no file). A failure is
// returned and also kept as the last write error until the end of the run.
std::expected<void, audit::AuditError> record_activity(ActivityRecorder& recorder,
                                                       audit::AuditEvent event);

// A changed host policy as a HostPolicyChanged entry; a failure to record is not reported
// (the recorder keeps it as its last write error).
void record_policy_change(ActivityRecorder& recorder, std::string_view change);
void record_formatted_policy_change(ActivityRecorder& recorder, std::string change);

// One ControllerAction entry; a failed write is kept by the recorder, not reported here.
void record_controller_action(ActivityRecorder& recorder, std::optional<admission::DeviceId> peer,
                              std::string action);

// The path of activity.log in the data folder when the recorder is backed by that file.
std::optional<std::filesystem::path> activity_log_path(const ActivityRecorder& recorder);

// The words an entry is shown with in the activity panel.
std::string activity_entry_text(const audit::AuditEvent& event);

// {entries (newest first, at most 200), verified, total, persistent, storage, write_error}.
Json activity_log_view(ActivityRecorder& recorder);

// Starts a new chain. A file-backed log is first moved aside to "activity-<now_s>.log" in its
// folder (an existing file of that name is never replaced: "-1", "-2", ... are tried), and
// the new chain begins with an AuditLogReset naming it. A log in memory only is emptied.
CommandResult activity_clear(ActivityRecorder& recorder, std::uint64_t now_s);

// Writes the log to `target`: a copy of activity.log when the log is backed by it, else the
// entries held in memory as log lines. Records the export; answers the target's text.
CommandResult export_activity_log(ActivityRecorder& recorder, const std::filesystem::path& target);

// Where the export dialog opens: the user's Documents folder, else the home folder, when it
// exists; none leaves the dialog where it starts by itself.
std::optional<std::string> export_start_folder();

// Asks for the target with the save dialog (opening in export_start_folder()), then exports;
// null when the user cancelled.
base::Task<CommandResult> activity_export(AppHandle& app, ActivityRecorder& recorder);

// Handlers of the command table.
CommandResult cmd_activity_log(Invocation& inv);
CommandResult cmd_activity_clear(Invocation& inv);
base::Task<CommandResult> cmd_activity_export(Invocation& inv);

}  // namespace qfh::app
