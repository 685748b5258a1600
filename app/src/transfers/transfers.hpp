// The controller's list of uploads and downloads: one record per file, kept for the whole run
// so that a record outlives its session and can run again in a later one.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/messages.hpp"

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

// At most one progress event per record in this time.
inline constexpr auto kProgressEventGap = std::chrono::milliseconds(150);
// A host listing holds at most this many entries.
inline constexpr std::size_t kMaxListingEntries = 100000;

// The open remote listing requests: the entries gathered so far and the reply, by request id.
class ListingWaiters {
 public:
  using Reply = std::expected<std::vector<transport::FolderEntry>, std::string>;
  using Waiter = base::OneShot<Reply>;

  // A waiter for `id`, replacing (and so closing) an older waiter of the same id. `top_level`:
  // the request lists the host's top level, where a whole computer shows its drives.
  Waiter::Receiver add(base::Executor ex, std::uint32_t id, bool top_level = false);
  void remove(std::uint32_t id);
  // One batch of the host's answer: an error ends the request at once, the last batch answers
  // it with everything gathered. Entries whose name is not a safe single file name are dropped:
  // they would become local folder and file names of a folder download. The one exception is
  // a drive of the top level ("C:", a folder): a name to browse into, not a file name.
  void batch(transport::msg::FolderListing listing);

 private:
  struct Open {
    std::vector<transport::FolderEntry> entries;
    Waiter::Sender reply;
    bool top_level = false;
  };
  std::mutex mutex_;
  std::map<std::uint32_t, Open> open_;
};

// The record that the runner takes next, with its job.
struct NextTransfer {
  std::uint64_t id = 0;
  TransferJob job;
};

// A running download by its FetchPath id: its record and job.
struct RunningDownload {
  std::uint64_t id = 0;
  DownloadJob job;
};

// The application's transfer list. Its lock is held for in-memory changes only, never across
// a send, a wait or an event.
class TransferList {
 public:
  explicit TransferList(base::Executor ex) : wake_(ex, 0) {}
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  // Appends the jobs as queued records with consecutive ids (the first ever is 1), then emits
  // `qfh://transfers-changed` and wakes the runner, also for an empty batch. Answers how many
  // records were added.
  std::size_t push_transfer_jobs(AppHandle& app, std::vector<NewTransfer> jobs,
                                 std::uint64_t session);
  // Ends the record with that id (nothing when it is gone): done with the success text,
  // cancelled when a cancel was asked for, else failed with the error; emits `qfh://transfer`.
  // `keep_done`: a record already done stays as it is.
  void finish_transfer(AppHandle& app, std::uint64_t id, TransferOutcome outcome,
                       bool keep_done = false);
  // A download whose file was stored as its session `session` ended: done, with the success
  // text, whatever the session's end made of it; nothing when it was retried in another
  // session meanwhile.
  void stored_after_end(AppHandle& app, std::uint64_t id, std::uint64_t session, std::string text);
  // Every record in list order.
  std::vector<TransferRecord> records() const;
  // Removes the finished records, keeps queued and running ones in order, emits
  // `qfh://transfers-changed`.
  void clear_transfers(AppHandle& app);

  // ---- the runner of session `session`
  // Fails the queued records of other sessions, then takes the first queued record of this
  // one (running from now on); emits `qfh://transfers-changed` when anything changed.
  std::optional<NextTransfer> take_next(AppHandle& app, std::uint64_t session);
  // The wake-up count: raised when records were queued or retried. A runner reads it before
  // it scans the list and waits for it to move on, so no wake-up between the two is lost.
  std::uint64_t wake_count() const { return wake_.version(); }
  base::Task<void> wait_for_wake(std::uint64_t seen);

  // ---- updates of one record (nothing when the id is gone)
  // A file starts: its channel transfer id and size; always emits.
  void start_file(AppHandle& app, std::uint64_t id, std::uint32_t wire_id, std::uint64_t size);
  // The receiver's resume offset: `resumed` = `done` = offset; always emits.
  void resume_answer(AppHandle& app, std::uint64_t id, std::uint64_t offset);
  // Bytes so far; emits only when the record's last event is at least 150 ms old.
  void progress(AppHandle& app, std::uint64_t id, std::uint64_t done,
                base::Clock::time_point now = base::Clock::now());
  // The least time between two progress events of a record (tests shorten it).
  void set_progress_gap(std::chrono::nanoseconds gap) { progress_gap_ = gap; }
  void set_transfer_sha256(AppHandle& app, std::uint64_t id, std::string text);
  // The download's FetchPath id, before it is sent; always emits.
  void set_wire_id(AppHandle& app, std::uint64_t id, std::uint32_t wire_id);
  // True when the user cancelled the record or it is gone.
  bool cancel_requested(std::uint64_t id) const;

  // The first record whose channel transfer id is `wire_id`.
  std::optional<std::uint64_t> find_transfer_by_wire_id(std::uint32_t wire_id) const;
  // The running download whose FetchPath id is `wire_id`.
  std::optional<RunningDownload> running_download(std::uint32_t wire_id) const;

  // ---- the user
  // A failed or cancelled record is queued again for `session`; any other is left as it is.
  // Emits the record when it exists, and wakes the runner.
  void retry(AppHandle& app, std::uint64_t id, std::uint64_t session);
  // Marks the record cancelled: a queued one ends at once, a running upload stops before its
  // next chunk. Answers the FetchPath id of a running download.
  std::optional<std::uint32_t> cancel(AppHandle& app, std::uint64_t id);

  ListingWaiters& listing_waiters() { return listings_; }

 private:
  void wake();
  TransferEntry* find(std::uint64_t id);

  mutable std::mutex mutex_;
  std::vector<TransferEntry> entries_;
  base::Watch<std::uint64_t> wake_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::chrono::nanoseconds> progress_gap_{kProgressEventGap};
  ListingWaiters listings_;
};

// `qfh://transfer` with the record to every window.
void emit_transfer_event(AppHandle& app, const TransferRecord& record);

// {name, is_dir, size, modified}.
base::Json remote_entry_json(const transport::FolderEntry& entry);

// The host folder that uploads go into when a command names none, and the session it was set
// in: ignored once that session is no longer the current one. No target: the host's incoming
// folder.
struct UploadTarget {
  std::uint64_t session = 0;
  std::optional<std::vector<std::string>> target;
};

// Where files fetched from a host go by default: the folder QuillFernHarbor in the user's
// Downloads folder (else in Downloads of the home folder). Not created here; "unknown path"
// when neither can be named.
std::expected<std::filesystem::path, std::string> default_download_dir();

// Milliseconds since 1970 by the system clock; 0 for a clock set before 1970.
std::uint64_t unix_time_ms();

}  // namespace qfh::app
