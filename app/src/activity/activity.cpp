#include "activity/activity.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "qfh/base/bytes.hpp"
#include "qfh/base/fs.hpp"

namespace qfh::app {

namespace fs = std::filesystem;
using audit::AuditError;
using audit::AuditEvent;
using audit::AuditLog;

namespace {

constexpr const char* kClearedByUser = "cleared by the user";
constexpr const char* kExportTitle = "Export the activity log";
constexpr const char* kExportFileName = "QuillFernHarbor activity.log";
// How many "-N" names a clear tries when the set-aside name of this second is taken.
constexpr int kSetAsideAttempts = 1000;

std::string short_id(const transport::DeviceId& id) {
  return base::to_hex(base::ByteView(id.bytes).first(3));
}

}  // namespace

// ---- the recorder ----

void ActivityRecorder::start(const fs::path& path) {
  auto loaded = audit::load_activity_log(path);
  std::lock_guard lock(log_mutex_);
  if (loaded) {
    storage_ = path.string();
    log_ = std::move(*loaded);
    return;
  }
  const std::string reason = loaded.error().display();
  const std::string warning =
      "warning: activity log unavailable (" + reason + "); keeping it in memory\n";
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  storage_ = "in memory only: " + reason;
  log_ = AuditLog();
}

std::optional<std::string> ActivityRecorder::last_write_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void ActivityRecorder::set_last_write_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

std::expected<void, AuditError> record_activity(ActivityRecorder& recorder, AuditEvent event) {
  auto result = recorder.with_log(
      [&](AuditLog& log) { return audit::append_audit_entry(log, std::move(event)); });
  // The log lock is released before the error lock is taken.
  if (!result) recorder.set_last_write_error(result.error().display());
  return result;
}

void record_policy_change(ActivityRecorder& recorder, std::string_view change) {
  record_formatted_policy_change(recorder, std::string(change));
}

void record_formatted_policy_change(ActivityRecorder& recorder, std::string change) {
  (void)record_activity(recorder, AuditEvent::HostPolicyChanged{std::move(change)});
}

void record_controller_action(ActivityRecorder& recorder, std::optional<admission::DeviceId> peer,
                              std::string action) {
  (void)record_activity(recorder, AuditEvent::ControllerAction{peer, std::move(action)});
}

std::optional<fs::path> activity_log_path(const ActivityRecorder& recorder) {
  fs::path path = base::app_data_path(kActivityLogFile);
  if (path.string() == recorder.storage()) return path;
  return std::nullopt;
}

// ---- display ----

std::string activity_entry_text(const AuditEvent& event) {
  using E = AuditEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionRequested>) {
          return "Session requested by " + short_id(e.controller);
        } else if constexpr (std::is_same_v<T, E::ConsentGranted>) {
          return std::string("Consent granted (") +
                 (e.permissions.control_input ? "full control" : "view only") + ")";
        } else if constexpr (std::is_same_v<T, E::ConsentDenied>) {
          return "Consent denied for " + short_id(e.controller);
        } else if constexpr (std::is_same_v<T, E::ConsentCancelled>) {
          return "Request cancelled by " + short_id(e.controller) + " before an answer";
        } else if constexpr (std::is_same_v<T, E::SessionStarted>) {
          return "Hosted session started";
        } else if constexpr (std::is_same_v<T, E::FileReceived>) {
          return "Received file " + e.name + " (" + std::to_string(e.size) + " bytes)";
        } else if constexpr (std::is_same_v<T, E::FileRejected>) {
          return "Refused file " + e.name + ": " + e.reason;
        } else if constexpr (std::is_same_v<T, E::SessionEnded>) {
          return "Hosted session ended: " + e.reason;
        } else if constexpr (std::is_same_v<T, E::ControllerAction>) {
          if (e.peer) return e.action + " [" + short_id(*e.peer) + "]";
          return e.action;
        } else if constexpr (std::is_same_v<T, E::HostPolicyChanged>) {
          return e.change;
        } else if constexpr (std::is_same_v<T, E::AuditLogReset>) {
          if (e.reason == kClearedByUser)
            return "The activity log was cleared; the entries so far were kept as " +
                   e.preserved_as + " and a new chain was started";
          return "The previous activity log failed verification (" + e.reason +
                 "); it was kept as " + e.preserved_as + " and a new chain was started";
        } else if constexpr (std::is_same_v<T, E::RecordingChanged>) {
          return e.active ? "The controller started recording this session"
                          : "The controller stopped recording this session";
        } else if constexpr (std::is_same_v<T, E::FileSent>) {
          return "Sent file " + e.name + " to the controller (" + std::to_string(e.size) +
                 " bytes, sha256 " + e.sha256 + ")";
        } else if constexpr (std::is_same_v<T, E::FileSendFailed>) {
          return "Did not send file " + e.name + ": " + e.reason;
        } else {
          return "Unrecognized event";
        }
      },
      event.value);
}

Json activity_log_view(ActivityRecorder& recorder) {
  // The error lock first and on its own, then the log lock.
  const std::optional<std::string> write_error = recorder.last_write_error();
  Json entries = Json::array();
  bool verified = false;
  std::uint64_t total = 0;
  bool persistent = false;
  recorder.with_log([&](const AuditLog& log) {
    const auto& held = log.entries();
    for (auto it = held.rbegin(); it != held.rend() && entries.size() < kActivityViewEntries;
         ++it) {
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      Json entry = Json::object();
      entry["seq"] = it->seq;
      entry["time_ms"] =
          it->timestamp_ms > kMax ? kMax : static_cast<std::uint64_t>(it->timestamp_ms);
      entry["role"] = std::holds_alternative<AuditEvent::ControllerAction>(it->event.value)
                          ? "controller"
                          : "host";
      entry["text"] = activity_entry_text(it->event);
      entry["hash"] = base::to_hex(base::ByteView(it->hash).first(8));
      entries.push_back(std::move(entry));
    }
    verified = audit::verify_audit_chain(log).has_value();
    total = log.total();
    persistent = log.has_file();
  });
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["verified"] = verified;
  out["total"] = total;
  out["persistent"] = persistent;
  out["storage"] = recorder.storage();
  out["write_error"] = write_error ? Json(*write_error) : Json(nullptr);
  return out;
}

// ---- clearing ----

CommandResult activity_clear(ActivityRecorder& recorder, std::uint64_t now_s) {
  const auto path = activity_log_path(recorder);
  // The lock is held through the move, the reload and the reset entry, so nothing is
  // recorded between the old chain and the new one.
  return recorder.with_log([&](AuditLog& log) -> CommandResult {
    log = AuditLog();  // drops the entries and closes the file
    if (!path) return Json(nullptr);

    // Never over an earlier set-aside file (a second clear within the same second).
    const fs::path folder = path->parent_path();
    const std::string stem = "activity-" + std::to_string(now_s);
    fs::path aside;
    std::error_code moved;
    for (int n = 0; n < kSetAsideAttempts; ++n) {
      aside = folder / (n == 0 ? stem + ".log" : stem + "-" + std::to_string(n) + ".log");
      moved = audit::rename_without_replacing(*path, aside);
      if (moved != std::errc::file_exists) break;
    }

    auto reopened = audit::load_activity_log(*path);
    if (!reopened)
      return std::unexpected("cannot reopen the activity log: " + reopened.error().display());
    if (moved) {
      // The old file is still in place and keeps being the log.
      log = std::move(*reopened);
      return std::unexpected("cannot set the log aside: " + base::error_text(moved));
    }
    auto reset = audit::append_audit_entry(
        *reopened, AuditEvent::AuditLogReset{kClearedByUser, aside.string()});
    if (!reset) return std::unexpected(reset.error().display());
    log = std::move(*reopened);
    return Json(nullptr);
  });
}

// ---- export ----

CommandResult export_activity_log(ActivityRecorder& recorder, const fs::path& target) {
  const auto path = activity_log_path(recorder);
  auto written = recorder.with_log([&](const AuditLog& log) -> std::expected<void, std::string> {
    // Writing over the log itself would empty it before it is read.
    std::error_code same_ec;
    if (fs::equivalent(target, base::app_data_path(kActivityLogFile), same_ec))
      return std::unexpected(
          std::string("cannot export: the chosen file is the activity log itself"));
    std::error_code ec;
    if (path && log.has_file()) {
      fs::copy_file(*path, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected("cannot export: " + base::error_text(ec));
      return {};
    }
    // In memory only (from the start, or since a failed clear): the entries held are the log.
    std::string text;
    for (const auto& entry : log.entries()) {
      auto line = audit::audit_entry_json(entry);
      if (!line) return std::unexpected("cannot export: " + line.error().display());
      text += *line;
      text += '\n';
    }
    if (auto w = base::write_file_atomic(target, text); !w)
      return std::unexpected("cannot export: " + base::error_text(w.error()));
    return {};
  });
  if (!written) return std::unexpected(written.error());
  (void)record_activity(
      recorder, AuditEvent::ControllerAction{std::nullopt,
                                             "Exported the activity log to " + target.string()});
  return Json(target.string());
}

std::optional<std::string> export_start_folder() {
  std::error_code ec;
  // The user's own folders, never the program's working folder.
  if (auto documents = base::user_folder("DOCUMENTS", "Documents");
      documents && fs::is_directory(*documents, ec))
    return documents->string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute() && fs::is_directory(home, ec)) return home;
  return std::nullopt;
}

base::Task<CommandResult> activity_export(AppHandle& app, ActivityRecorder& recorder) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [sender, receiver] = base::OneShot<SaveDialogAnswer>::make(ex);
  auto shared_sender = std::make_shared<base::OneShot<SaveDialogAnswer>::Sender>(std::move(sender));
  app.save_file_dialog(
      SaveDialogRequest{kExportTitle, kExportFileName, "Activity log (JSON lines)", "log",
                        export_start_folder()},
      [shared_sender](SaveDialogAnswer answer) { shared_sender->send(std::move(answer)); });
  shared_sender.reset();  // only the dialog's callback keeps the sending side now
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(std::string("channel closed"));
  if (!*answer) co_return std::unexpected(answer->error());
  if (!**answer) co_return Json(nullptr);
  co_return export_activity_log(recorder, fs::path(***answer));
}

}  // namespace qfh::app
