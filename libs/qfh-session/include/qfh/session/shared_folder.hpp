// The host's file side of a session: files the controller sends to the host, the shared folder
// it may browse (paths resolved so that they cannot leave it), folder listings and downloads.
//
//   IncomingFilesSetting, SharedFolderSetting (Folder | WholeComputer), DriveRoots
//   resolve_shared_path(setting, components)        canonical path inside what is shared, or text
//   read_shared_listing / list_shared_folder        the listing worker (blocking), its handle
//   listing_lower_case / sort_folder_entries        the listing's order, shared with the app
//   spawn_outgoing_file -> OutgoingDownload         one download to the controller
//   download_result_event / download_failed_event   what the session records for a download
//   HostIncoming                                    uploads into the incoming or a shared folder
//
// Nothing here records an audit event: events come back to the session loop, which records them
// through its sink before it queues any reply.
#pragma once
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/files/outgoing.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::session {

using files::clean_peer_text;
using files::kPeerTextMaxChars;

// Where files sent by the controller go, and the largest one accepted (capped at 1 TiB).
struct IncomingFilesSetting {
  std::filesystem::path incoming_folder;
  std::uint64_t max_file_size = files::kMaxFileSize;
};

// A host path begins with a drive ("C:"); on this system a drive letter names a folder. A letter
// without an entry names a root that does not exist.
using DriveRoots = std::map<char, std::filesystem::path>;  // upper-case letter -> folder
DriveRoots default_drive_roots();                          // C: -> "/"

struct SharedFolderSetting {
  // One folder and everything below it.
  struct Folder {
    std::filesystem::path root;
  };
  // Every drive, except what lies inside a private folder.
  struct WholeComputer {
    std::vector<std::filesystem::path> private_folders;
    DriveRoots drive_roots = default_drive_roots();
  };
  std::variant<Folder, WholeComputer> value;
};

// The canonical path (every link resolved) that the controller's components name, checked to
// lie inside what is shared; else the text for the controller ("not a valid path", ...).
std::expected<std::filesystem::path, std::string> resolve_shared_path(
    const SharedFolderSetting& setting, const std::vector<std::string>& components);

// ---------------------------------------------------------------- folder listings

inline constexpr std::size_t kListingMaxEntries = 10000;  // entries read from one folder
inline constexpr std::size_t kListingBatchCost = 32768;   // name bytes + 24 per entry, per batch
inline constexpr std::size_t kListingEntryCost = 24;

// A name lower-cased code point by code point with the C.UTF-8 locale's mapping (never the
// process locale), for the listing's order.
std::string listing_lower_case(std::string_view name);
// Stable: folders first, then by lower-cased name compared byte by byte.
void sort_folder_entries(std::vector<qfh::transport::FolderEntry>& entries);

// The sorted entries the components name (the drives for a whole computer and no component),
// or the error text of the listing. Blocking.
std::expected<std::vector<qfh::transport::FolderEntry>, std::string> read_shared_listing(
    const SharedFolderSetting& setting, const std::vector<std::string>& components);

// The entries cut into batches whose cost stays within kListingBatchCost; at least one batch.
std::vector<std::vector<qfh::transport::FolderEntry>> listing_batches(
    std::vector<qfh::transport::FolderEntry> entries);

// The listing worker (blocking): reads the listing and sends its FolderListing batches, waiting
// for room in `outbound`. Stops when the queue is closed or, before a batch, when `abort` is set.
// Returns the number of messages sent. `answered` is set just before the last message is sent.
std::size_t list_shared_folder(const SharedFolderSetting& setting,
                               const std::vector<std::string>& components, std::uint32_t request_id,
                               qfh::base::BoundedQueue<qfh::transport::ChannelMessage>& outbound,
                               const std::atomic<bool>* abort = nullptr,
                               std::atomic<bool>* answered = nullptr);

// The session's listing slot: a worker running on the blocking pool.
class ListingHandle {
 public:
  ListingHandle() = default;
  bool finished() const;  // true for an empty handle
  void abort();           // the worker stops before its next batch
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend ListingHandle spawn_shared_listing(
      boost::asio::thread_pool&, SharedFolderSetting, std::vector<std::string>, std::uint32_t,
      std::shared_ptr<qfh::base::BoundedQueue<qfh::transport::ChannelMessage>>);
  struct State {
    std::atomic<bool> abort{false};
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

// Starts list_shared_folder on `pool` with its own copy of the setting and a clone of the
// outbound queue. The queue's executor must be running.
ListingHandle spawn_shared_listing(
    boost::asio::thread_pool& pool, SharedFolderSetting setting,
    std::vector<std::string> components, std::uint32_t request_id,
    std::shared_ptr<qfh::base::BoundedQueue<qfh::transport::ChannelMessage>> outbound);

// ---------------------------------------------------------------- downloads

// The session's one running download.
struct OutgoingDownload {
  std::uint32_t id = 0;
  std::string display;  // the requested components joined by "/", cleaned
  // The session forwards the controller's FileAnswer for `id` here (capacity 4).
  std::shared_ptr<qfh::base::BoundedQueue<qfh::transport::ChannelMessage>> replies;
  std::shared_ptr<files::OutgoingFileStatus> status;  // filled once the whole file is queued
  qfh::base::TaskHandle task;
};

// The display path of a FetchPath: its components joined by "/", made safe to log and record.
std::string download_display_path(const std::vector<std::string>& components);

// Starts, on the caller's executor, the task sending the file at `path` (a checked, resolved
// path; a link there now is refused) with no folders: control messages go to `outbound`, file
// data and what must follow it to `bulk`. Every failure is the task's to report. Pass named
// values, not temporaries (a g++ 12 coroutine pitfall).
qfh::base::Task<OutgoingDownload> spawn_outgoing_file(
    std::string display, std::filesystem::path path, std::uint32_t id,
    std::shared_ptr<qfh::base::BoundedQueue<qfh::transport::ChannelMessage>> outbound,
    std::shared_ptr<qfh::base::BoundedQueue<qfh::transport::ChannelPayload>> bulk,
    boost::asio::thread_pool& blocking_pool, files::OutgoingLimits limits = {});

inline constexpr std::string_view kNeverConfirmed = "the controller never confirmed it";
inline constexpr std::string_view kCancelledByController = "cancelled by the controller";
inline constexpr std::string_view kSessionEndedMidTransfer = "session ended mid-transfer";

// The event for the controller's FileResult of `download`: FileSent when the task's record is
// there and the result is ok, else FileSendFailed with the (cleaned) detail, or "not finished"
// for ok without a record. Logs INFO "download over" with the event.
audit::AuditEvent download_result_event(const admission::SessionId& session,
                                        const OutgoingDownload& download,
                                        const qfh::transport::msg::FileResult& result);
// FileSendFailed for the download with `reason` (one of the three texts above, or a refusal).
audit::AuditEvent download_failed_event(const admission::SessionId& session,
                                        std::string_view display, std::string_view reason);

// ---------------------------------------------------------------- uploads

inline constexpr std::string_view kNotPermitted = "file transfer is not permitted in this session";
inline constexpr std::string_view kNoIncomingFiles = "this host does not accept files";
inline constexpr std::string_view kIncomingFolderOnly =
    "this host lets no one browse its files, so files go to its incoming folder only";
inline constexpr std::string_view kNotAFolder = "not a folder";
inline constexpr std::string_view kStillArriving = "another file is still arriving";
inline constexpr std::string_view kCancelledBySender = "cancelled by the sender";
inline constexpr std::string_view kAbandoned = "abandoned: no data for too long";

// What one file step gives the session loop: the events to record first, in order, and the
// reply to queue once they are recorded.
struct HostFileStep {
  std::vector<audit::AuditEvent> events;
  std::optional<qfh::transport::ChannelMessage> reply;
};

// The host's receiving side of one session: its receive folder and the receiver writing into it.
class HostIncoming {
 public:
  // Without a setting the host accepts no files. The receiver is built for the incoming
  // folder, the controller's id in hex and `now`; its folder is swept here, or on `pool` beside
  // the session when one is given (a sweep walks up to 32 folder levels).
  HostIncoming(std::optional<IncomingFilesSetting> setting, admission::SessionId session,
               const admission::DeviceId& controller, files::Clock::time_point now,
               files::IncomingLimits limits = {}, boost::asio::thread_pool* pool = nullptr);

  // The folder files go to now; none without a setting.
  std::optional<std::filesystem::path> receive_folder() const;
  const files::IncomingFiles* receiver() const { return files_ ? &*files_ : nullptr; }

  // An offer (a FileOfferInto carries `target`). `refusal` is the session's own (the rights);
  // the rest of the refusal table follows in its order. Call expire_idle first. Everything that
  // touches the disk runs here: for callers that may block.
  HostFileStep answer_offer(const qfh::transport::msg::FileOffer& offer,
                            const std::optional<std::vector<std::string>>& target,
                            std::optional<std::string> refusal,
                            const std::optional<SharedFolderSetting>& shared_folder,
                            files::Clock::time_point now);
  // The same for a session that keeps answering meanwhile: the step at once when a check
  // refuses without the disk; else none, and the target's checks, the sweep of a new folder
  // and the opening of the file run on `pool`, which calls `ready` each time offer_ready holds.
  std::optional<HostFileStep> start_offer(const qfh::transport::msg::FileOffer& offer,
                                          const std::optional<std::vector<std::string>>& target,
                                          std::optional<std::string> refusal,
                                          const std::optional<SharedFolderSetting>& shared_folder,
                                          files::Clock::time_point now,
                                          boost::asio::thread_pool& pool,
                                          std::function<void()> ready);
  bool offer_pending() const { return pending_ != nullptr; }
  bool offer_ready() const;
  // The started offer's step once its work is done; none while it is still working.
  std::optional<HostFileStep> take_offer_step(files::Clock::time_point now);
  HostFileStep expire_idle(files::Clock::time_point now);
  void chunk(qfh::transport::Chunk chunk, files::Clock::time_point now);
  // The receiver's write queue is full: the session reads nothing more until it has room, at
  // most the stall limit, then fail_stalled gives the transfer up.
  bool write_queue_full() const { return files_ && files_->write_queue_full(); }
  std::chrono::milliseconds write_stall_limit() const { return limits_.write_stall_limit; }
  void fail_stalled();
  // On FileEnd. The step of a transfer that failed comes at once; one that arrived whole is
  // finished on a thread of its own, which calls `ready` when take_finished has its step.
  HostFileStep finish(std::uint32_t id, const qfh::transport::Digest32& digest,
                      std::function<void()> ready = {});
  bool finishing() const {
    return files_ && files_->state() == files::IncomingFiles::State::Finishing;
  }
  bool finish_ready() const { return files_ && files_->finish_ready(); }
  std::optional<HostFileStep> take_finished();
  HostFileStep cancel(std::uint32_t id);
  // A transfer still held when the session ends: FileRejected "session ended mid-transfer"; a
  // transfer finished meanwhile is recorded as it ended.
  HostFileStep end_of_session();

 private:
  HostFileStep report(const files::ReceiveDecision& decision);
  HostFileStep refuse(const qfh::transport::msg::FileOffer& offer, std::string reason);
  // The next stage of the started offer, with the folder it goes to (or why it cannot).
  std::optional<HostFileStep> offer_into_folder(std::expected<std::filesystem::path, std::string>,
                                                files::Clock::time_point now);
  // A new receiver for `folder`, swept on the pool when there is one.
  void replace_receiver(const std::filesystem::path& folder, files::Clock::time_point now);
  struct OfferWork;  // one stage of a started offer, shared with the pool
  struct PendingOffer;
  std::optional<HostFileStep> start_offer_on(
      const qfh::transport::msg::FileOffer& offer,
      const std::optional<std::vector<std::string>>& target, std::optional<std::string> refusal,
      const std::optional<SharedFolderSetting>& shared_folder, files::Clock::time_point now,
      boost::asio::thread_pool* pool, std::function<void()> ready);
  // Runs the offer's next stage on its pool (or here without one).
  void run_stage(std::function<void(OfferWork&)> job);
  // Lets go of the started offer; its display name, none without one.
  std::optional<std::string> drop_pending(bool keep_part);
  std::shared_ptr<PendingOffer> pending_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::optional<IncomingFilesSetting> setting_;
  admission::SessionId session_;
  std::string sender_;
  files::IncomingLimits limits_;
  std::optional<files::IncomingFiles> files_;
};

}  // namespace qfh::session
