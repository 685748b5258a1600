// The controller's list of uploads and downloads: one record per file, kept for the whole run
// so that a record outlives its session and can run again in a later one.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::app {

class AppHandle;

enum class TransferPhase { Queued, Running, Done, Failed, Cancelled };

// "queued", "running", "done", "failed", "cancelled".
std::string_view transfer_phase_text(TransferPhase phase);

// What the front-end sees of one transfer.
struct TransferRecord {
  std::uint64_t id = 0;
  bool upload = false;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  std::uint64_t resumed = 0;
  TransferPhase phase = TransferPhase::Queued;
  std::string detail;
  std::string sha256;
  std::uint64_t started_ms = 0;
  std::uint64_t ended_ms = 0;

  bool operator==(const TransferRecord&) const = default;
};

// {id, upload, name, size, done, resumed, phase, detail, sha256, started_ms, ended_ms}.
base::Json serialize_transfer_record(const TransferRecord& record);

// A local file to send; `folders` are the chosen folder's own name and the sub-folders below
// it (empty for a file chosen by itself); no target means the host's incoming folder.
struct UploadJob {
  std::filesystem::path path;
  std::vector<std::string> folders;
  std::optional<std::vector<std::string>> target;
};

// A remote file to fetch into `local_folder`, below the relative folders `folders`.
struct DownloadJob {
  std::vector<std::string> remote_path;
  std::vector<std::string> folders;
  std::filesystem::path local_folder;
};

using TransferJob = std::variant<UploadJob, DownloadJob>;

// A job as its builder hands it over, with the display name and the size it measured.
struct NewTransfer {
  TransferJob job;
  std::string name;
  std::uint64_t size = 0;
};

// How a transfer ended: success with its text, or failure with the error text.
struct TransferOutcome {
  bool ok = false;
  std::string text;
};

// A record with what it needs to run again; only the record is ever shown.
struct TransferEntry {
  TransferJob job;
  TransferRecord record;
  std::optional<std::uint32_t> wire_id;  // the FileOffer's or FetchPath's id while it runs
  std::optional<base::Clock::time_point> last_event;
  std::uint64_t session = 0;  // the session it was queued or last retried in
  bool cancel_requested = false;
};

// The application's transfer list. Its lock is held for in-memory changes only, never across
// a send, a wait or an event.
class TransferList {
 public:
  explicit TransferList(base::Executor ex) : wake_(ex) {}
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  // Appends the jobs as queued records with consecutive ids (the first ever is 1), then emits
  // `qfh://transfers-changed` and wakes the runner, also for an empty batch. Answers how many
  // records were added.
  std::size_t push_transfer_jobs(AppHandle& app, std::vector<NewTransfer> jobs,
                                 std::uint64_t session);
  // Ends the record with that id (nothing when it is gone): done with the success text,
  // cancelled when a cancel was asked for, else failed with the error; emits `qfh://transfer`.
  void finish_transfer(AppHandle& app, std::uint64_t id, TransferOutcome outcome);
  // Every record in list order.
  std::vector<TransferRecord> records() const;
  // Removes the finished records, keeps queued and running ones in order, emits
  // `qfh://transfers-changed`.
  void clear_transfers(AppHandle& app);

  // Raised when records were queued; the runner re-scans the list after each wake-up.
  base::Notify& wake() { return wake_; }

 private:
  mutable std::mutex mutex_;
  std::vector<TransferEntry> entries_;
  base::Notify wake_;
  std::atomic<std::uint64_t> counter_{0};
};

// Where files fetched from a host go by default: the folder QuillFernHarbor in the user's
// Downloads folder. Not created here; fails when no Downloads folder can be named.
std::expected<std::filesystem::path, std::string> default_download_dir();

// Milliseconds since 1970 by the system clock; 0 for a clock set before 1970.
std::uint64_t unix_time_ms();

}  // namespace qfh::app
